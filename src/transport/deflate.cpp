#include "transport/deflate.h"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <array>

#include <qz/core/binary.h>

#include "transport/frame_header.h"
#include "transport/header_word.h"
#include "transport/message_buffer.h"

namespace QZ {
namespace {

constexpr int kMinWindowBits = 8;
constexpr int kMaxWindowBits = 15;
constexpr int kMemoryLevel = 9;
constexpr size_t kOutputStep = 4096;

/// Ends every flush. The sender leaves it out and the receiver puts it back.
constexpr std::array<uint8_t, 4> kFlushTail{0x00, 0x00, 0xFF, 0xFF};

/// Negative, which tells zlib to do without its own header and checksum.
int rawWindowBits(int windowBits) {
  return windowBits >= kMinWindowBits && windowBits <= kMaxWindowBits ? -windowBits : -kMaxWindowBits;
}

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

}  // namespace

Deflater::Deflater(bool noContextTakeover)
    : stream_(std::make_unique<z_stream>()), noContextTakeover_(noContextTakeover) {}

Deflater::~Deflater() { deflateEnd(stream_.get()); }

std::unique_ptr<Deflater> Deflater::InitDeflate(int windowBits, bool noContextTakeover) {
  std::unique_ptr<Deflater> deflater(new Deflater(noContextTakeover));
  const int result = deflateInit2(deflater->stream_.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED,
                                  rawWindowBits(windowBits), kMemoryLevel, Z_DEFAULT_STRATEGY);
  return result == Z_OK ? std::move(deflater) : nullptr;
}

bool Deflater::CompressMessage(uint64_t headerWord, Binary& message) {
  if (message.GetSize() > kMaxMessageSize) return false;
  std::array<uint8_t, HeaderWord::kMaxEncodedSize> word{};
  HeaderWord::Write(headerWord, word.data());

  MessageBuffer output(kMaxMessageSize);
  if (!Deflate({word.data(), HeaderWord::EncodedSize(headerWord)}, Z_NO_FLUSH, output)) return false;
  for (const Binary& piece : message.GetPieces()) {
    if (!Deflate({static_cast<const uint8_t*>(piece.GetData()), piece.GetSize()}, Z_NO_FLUSH, output)) {
      return false;
    }
  }
  // A full flush also forgets the dictionary, so that the next message stands on its own.
  if (!Deflate({}, noContextTakeover_ ? Z_FULL_FLUSH : Z_SYNC_FLUSH, output)) return false;

  output.DropLast(std::min(kFlushTail.size(), output.GetSize()));
  message = output.Take();
  return true;
}

bool Deflater::Deflate(std::span<const uint8_t> input, int flush, MessageBuffer& output) {
  setInput(*stream_, input);
  do {
    if (produce(deflate, *stream_, flush, output) != Z_OK) return false;
  } while (stream_->avail_out == 0);
  return true;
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
