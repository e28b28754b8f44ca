#include "transport/deflate.h"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <array>
#include <utility>

#include <qz/core/binary.h>

#include "transport/frame_header.h"
#include "transport/header_word.h"
#include "transport/message_buffer.h"

namespace QZ {
namespace {

constexpr int kMinWindowBits = 8;
constexpr int kMaxWindowBits = 15;
/// zlib's default. The state costs 256 KiB; at 9 it costs half as much again, for little gain on messages.
constexpr int kMemoryLevel = 8;
constexpr size_t kOutputStep = 4096;
/// What an inflater holds besides its window: zlib's state, some 7 KiB, and ours.
constexpr size_t kInflateStateBytes = 8 * 1024;

/// Ends every flush. The sender leaves it out and the receiver puts it back.
constexpr std::array<uint8_t, 4> kFlushTail{0x00, 0x00, 0xFF, 0xFF};

int windowBitsOf(int windowBits) {
  return windowBits >= kMinWindowBits && windowBits <= kMaxWindowBits ? windowBits : kMaxWindowBits;
}

/// Negative, which tells zlib to do without its own header and checksum.
int rawWindowBits(int windowBits) { return -windowBitsOf(windowBits); }

void setInput(z_stream& stream, std::span<const uint8_t> input) {
  stream.next_in = input.data();
  stream.avail_in = static_cast<uInt>(input.size());
}

/// Runs `codec` (deflate or inflate) once, appending to `output`. Returns zlib's result.
int produce(int (*codec)(z_stream*, int), z_stream& stream, int flush, MessageBuffer& output) {
  if (!output.Reserve(std::min(kOutputStep, output.GetAllowance()))) return Z_MEM_ERROR;

  // A full buffer is an error only if there is more to put in it, which one spare byte reveals.
  uint8_t spare = 0;
  const bool full = output.GetAllowance() == 0;
  const std::span<uint8_t> room = full ? std::span(&spare, 1) : output.GetRoom();
  stream.next_out = room.data();
  stream.avail_out = static_cast<uInt>(room.size());
  const int result = codec(&stream, flush);

  const size_t produced = room.size() - stream.avail_out;
  if (full && produced > 0) return Z_MEM_ERROR;
  output.Commit(produced);
  return result == Z_BUF_ERROR ? Z_OK : result;  // It only says that there was nothing to do.
}

bool initDeflate(z_stream& stream, int rawBits) {
  return deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, rawBits, kMemoryLevel,
                      Z_DEFAULT_STRATEGY) == Z_OK;
}

bool deflateAll(z_stream& stream, std::span<const uint8_t> input, int flush, MessageBuffer& output) {
  setInput(stream, input);
  do {
    if (produce(deflate, stream, flush, output) != Z_OK) return false;
  } while (stream.avail_out == 0);
  return true;
}

/// The header word and the message, then a flush that ends on a byte boundary.
bool compress(z_stream& stream, uint64_t headerWord, const Binary& message, MessageBuffer& output) {
  std::array<uint8_t, HeaderWord::kMaxEncodedSize> word{};
  HeaderWord::Write(headerWord, word.data());
  if (!deflateAll(stream, {word.data(), HeaderWord::EncodedSize(headerWord)}, Z_NO_FLUSH, output))
    return false;
  for (const Binary& piece : message.GetPieces()) {
    if (!deflateAll(stream, {static_cast<const uint8_t*>(piece.GetData()), piece.GetSize()}, Z_NO_FLUSH,
                    output))
      return false;
  }
  return deflateAll(stream, {}, Z_SYNC_FLUSH, output);
}

/// The deflate state of a thread, for the messages that stand alone: reset after each, and made again for
/// another window. A thread that compresses for thousands of connections thus holds one state, not one
/// for each of them.
class ThreadDeflater {
 public:
  ThreadDeflater() = default;
  ThreadDeflater(const ThreadDeflater&) = delete;
  ThreadDeflater& operator=(const ThreadDeflater&) = delete;
  ~ThreadDeflater() { End(); }

  /// Null when zlib refuses the window.
  z_stream* For(int rawBits) {
    if (ready_ && rawBits_ == rawBits) return &stream_;
    End();
    stream_ = {};
    ready_ = initDeflate(stream_, rawBits);
    rawBits_ = rawBits;
    return ready_ ? &stream_ : nullptr;
  }

 private:
  void End() {
    if (std::exchange(ready_, false)) deflateEnd(&stream_);
  }

  z_stream stream_{};
  int rawBits_ = 0;
  bool ready_ = false;
};

ThreadDeflater& threadDeflater() {
  thread_local ThreadDeflater deflater;
  return deflater;
}

}  // namespace

Deflater::Deflater(int rawBits, std::unique_ptr<z_stream_s> stream)
    : rawWindowBits_(rawBits), stream_(std::move(stream)) {}

Deflater::~Deflater() {
  if (stream_) deflateEnd(stream_.get());
}

std::unique_ptr<Deflater> Deflater::InitDeflate(int windowBits, bool noContextTakeover) {
  const int rawBits = rawWindowBits(windowBits);
  if (noContextTakeover) {
    if (threadDeflater().For(rawBits) == nullptr) return nullptr;
    return std::unique_ptr<Deflater>(new Deflater(rawBits, nullptr));
  }
  auto stream = std::make_unique<z_stream>();
  if (!initDeflate(*stream, rawBits)) return nullptr;
  return std::unique_ptr<Deflater>(new Deflater(rawBits, std::move(stream)));
}

bool Deflater::CompressMessage(uint64_t headerWord, Binary& message) {
  if (message.GetSize() > kMaxMessageSize) return false;
  z_stream* stream = stream_ ? stream_.get() : threadDeflater().For(rawWindowBits_);
  if (stream == nullptr) return false;

  MessageBuffer output(kMaxMessageSize);
  const bool compressed = compress(*stream, headerWord, message, output);
  // Whether or not it failed, the next message finds the thread's state as new.
  if (!stream_) deflateReset(stream);
  if (!compressed) return false;

  output.DropLast(std::min(kFlushTail.size(), output.GetSize()));
  message = output.Take();
  return true;
}

size_t InflateTerms::GetStateBytes() const {
  return kInflateStateBytes + (size_t{1} << windowBitsOf(windowBits));
}

Inflater::Inflater() : stream_(std::make_unique<z_stream>()) {}

Inflater::~Inflater() { inflateEnd(stream_.get()); }

std::unique_ptr<Inflater> Inflater::InitInflate(int windowBits) {
  std::unique_ptr<Inflater> inflater(new Inflater());
  const int result = inflateInit2(inflater->stream_.get(), rawWindowBits(windowBits));
  return result == Z_OK ? std::move(inflater) : nullptr;
}

bool Inflater::Inflate(std::span<const uint8_t> input, MessageBuffer& output) {
  while (!input.empty()) {
    if (!InflateUntilStreamEnd(input, output)) return false;
  }
  return true;
}

bool Inflater::Finish(MessageBuffer& output) {
  // With no block to close, the tail would be taken for the start of the next message.
  if (!blockOpen_) return true;
  std::span<const uint8_t> tail = kFlushTail;
  const bool inflated = InflateUntilStreamEnd(tail, output);
  blockOpen_ = false;
  return inflated;
}

/// Leaves in `input` what follows the end of the stream, if there is one.
bool Inflater::InflateUntilStreamEnd(std::span<const uint8_t>& input, MessageBuffer& output) {
  setInput(*stream_, input);
  int result = Z_OK;
  do {
    result = produce(inflate, *stream_, Z_NO_FLUSH, output);
  } while (result == Z_OK && stream_->avail_out == 0);

  input = input.last(stream_->avail_in);
  blockOpen_ = result != Z_STREAM_END;
  return (blockOpen_ ? result : inflateReset(stream_.get())) == Z_OK;
}

}  // namespace QZ
