#include "transport/frame_decoder.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>

#include <qz/core/binary.h>

namespace QZ {
namespace {

/// The most address space that a peer obtains by announcing a length; beyond it, the buffer grows as it
/// fills.
constexpr size_t kMaxReservationAhead = size_t{16} << 20;
constexpr size_t kUnmaskStep = 8192;

/// The most that deflate makes of `size` bytes, with room to spare: a stored block costs 5 bytes for each
/// 65,535, and a flush a few more.
constexpr size_t deflatedBound(size_t size) { return size + size / 1024 + 64; }

/// Whether the payload is a complete message as it stands.
bool isPlainMessage(const FrameHeader& frame) {
  return frame.IsFinal() && !frame.IsCompressed() && !frame.masked && !frame.IsControl();
}

}  // namespace

FrameDecoder::FrameDecoder(size_t maxMessageSize)
    : maxMessageSize_(maxMessageSize),
      maxCompressedSize_(deflatedBound(std::min(maxMessageSize, kMaxInflatedMessageSize))),
      message_(maxMessageSize),
      inflated_(std::min(maxMessageSize, kMaxInflatedMessageSize)) {}

FrameDecoder::~FrameDecoder() = default;

void FrameDecoder::SetInflater(std::unique_ptr<Inflater> inflater) { inflater_ = std::move(inflater); }

FrameError FrameDecoder::Feed(std::span<const uint8_t> bytes, FrameSink& sink) {
  for (;;) {
    if (!IsMidMessage()) bytes = DeliverInPlace(bytes, sink);
    if (bytes.empty()) return FrameError::kNone;
    const FrameError error = payloadMissing_ > 0 ? ConsumePayload(bytes, sink) : ConsumeHeader(bytes, sink);
    if (error != FrameError::kNone) return error;
  }
}

std::span<uint8_t> FrameDecoder::GetPayloadRoom() {
  if (payloadMissing_ == 0) return {};
  if (frame_.IsControl()) return std::span(controlPayload_).subspan(GetPayloadReceived(), payloadMissing_);
  if (compressed_) return {};
  const std::span<uint8_t> room = message_.GetRoom();
  return room.first(std::min(room.size(), payloadMissing_));
}

FrameError FrameDecoder::CommitPayload(size_t count, FrameSink& sink) {
  if (count == 0) return FrameError::kNone;
  assert(count <= GetPayloadRoom().size());
  if (frame_.masked) Unmask(GetPayloadRoom().first(count));
  if (!frame_.IsControl()) message_.Commit(count);
  return Advance(count, sink);
}

/// The path of nearly all small messages. Returns the bytes from the first frame that needs more than this.
std::span<const uint8_t> FrameDecoder::DeliverInPlace(std::span<const uint8_t> bytes, FrameSink& sink) const {
  for (FrameHeader frame;;) {
    const int headerSize = parseFrameHeader(bytes, frame);
    if (headerSize <= 0 || !isPlainMessage(frame)) return bytes;
    const std::span<const uint8_t> rest = bytes.subspan(headerSize);
    if (frame.payloadLength > std::min(rest.size(), maxMessageSize_)) return bytes;
    sink.OnMessageInPlace(rest.first(frame.payloadLength));
    bytes = rest.subspan(frame.payloadLength);
  }
}

FrameError FrameDecoder::ConsumeHeader(std::span<const uint8_t>& bytes, FrameSink& sink) {
  const size_t kept = headerBytesKept_;
  const size_t copied = std::min(bytes.size(), headerBytes_.size() - kept);
  std::memcpy(&headerBytes_[kept], bytes.data(), copied);

  const int headerSize = parseFrameHeader({headerBytes_.data(), kept + copied}, frame_);
  if (headerSize == kFrameHeaderRejected) return FrameError::kRejectedHeader;
  const size_t sizeWithKey = headerSize + (frame_.masked ? kMaskKeySize : 0);
  if (headerSize == kFrameHeaderIncomplete || sizeWithKey > kept + copied) {
    headerBytesKept_ += copied;
    bytes = bytes.subspan(copied);
    return FrameError::kNone;
  }

  if (frame_.masked) std::memcpy(maskKey_.data(), &headerBytes_[headerSize], kMaskKeySize);
  headerBytesKept_ = 0;
  bytes = bytes.subspan(sizeWithKey - kept);
  const FrameError error = BeginFrame();
  return error == FrameError::kNone ? Advance(0, sink) : error;
}

FrameError FrameDecoder::BeginFrame() {
  if (!frame_.IsControl()) {
    if (frame_.GetOpcode() != Opcode::kContinuation) compressed_ = frame_.IsCompressed();
    if (compressed_ && !inflater_) return FrameError::kNotNegotiated;
    const size_t allowance = compressed_ ? maxCompressedSize_ - compressedReceived_ : message_.GetAllowance();
    if (frame_.payloadLength > allowance) return FrameError::kTooLarge;
    if (compressed_) compressedReceived_ += frame_.payloadLength;
    inMessage_ = true;
  }
  payloadMissing_ = frame_.payloadLength;
  return FrameError::kNone;
}

FrameError FrameDecoder::ConsumePayload(std::span<const uint8_t>& bytes, FrameSink& sink) {
  const std::span<uint8_t> room = GetPayloadRoom();
  const size_t wanted = room.empty() ? std::min(payloadMissing_, kUnmaskStep) : room.size();
  const std::span<const uint8_t> part = bytes.first(std::min(bytes.size(), wanted));
  bytes = bytes.subspan(part.size());

  if (room.empty()) return InflatePayload(part, sink);
  std::memcpy(room.data(), part.data(), part.size());
  return CommitPayload(part.size(), sink);
}

FrameError FrameDecoder::InflatePayload(std::span<const uint8_t> bytes, FrameSink& sink) {
  std::array<uint8_t, kUnmaskStep> clear;
  if (frame_.masked) {
    std::memcpy(clear.data(), bytes.data(), bytes.size());
    Unmask({clear.data(), bytes.size()});
    bytes = {clear.data(), bytes.size()};
  }
  return inflater_->Inflate(bytes, inflated_) ? Advance(bytes.size(), sink) : GetInflateError();
}

/// An inflater fails when the output would pass its bound, and on corrupt input.
FrameError FrameDecoder::GetInflateError() const {
  return inflated_.GetAllowance() == 0 ? FrameError::kTooLarge : FrameError::kInflateFailed;
}

/// Counts `count` bytes of payload as received, then ends the frame or makes room for its next bytes.
FrameError FrameDecoder::Advance(size_t count, FrameSink& sink) {
  payloadMissing_ -= count;
  return payloadMissing_ == 0 ? EndFrame(sink) : ReservePayload();
}

FrameError FrameDecoder::ReservePayload() {
  if (frame_.IsControl() || compressed_ || !message_.GetRoom().empty()) return FrameError::kNone;
  return message_.Reserve(std::min(payloadMissing_, kMaxReservationAhead)) ? FrameError::kNone
                                                                           : FrameError::kTooLarge;
}

FrameError FrameDecoder::EndFrame(FrameSink& sink) {
  if (frame_.GetOpcode() == Opcode::kPing) {
    sink.OnPing({controlPayload_.data(), frame_.payloadLength});
  } else if (frame_.GetOpcode() == Opcode::kPong) {
    sink.OnPong();
  } else if (frame_.IsFinal()) {
    if (compressed_ && !inflater_->Finish(inflated_)) return GetInflateError();
    MessageBuffer& whole = compressed_ ? inflated_ : message_;
    inMessage_ = false;
    compressed_ = false;
    compressedReceived_ = 0;
    sink.OnMessage(whole.Take());
  }
  return FrameError::kNone;
}

/// `bytes` are the next ones of the payload.
void FrameDecoder::Unmask(std::span<uint8_t> bytes) const {
  std::array<uint8_t, sizeof(uint64_t)> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = maskKey_[(GetPayloadReceived() + i) % kMaskKeySize];
  uint64_t wideKey = 0;
  std::memcpy(&wideKey, key.data(), sizeof wideKey);

  size_t done = 0;
  for (uint64_t word = 0; done + sizeof word <= bytes.size(); done += sizeof word) {
    std::memcpy(&word, &bytes[done], sizeof word);
    word ^= wideKey;
    std::memcpy(&bytes[done], &word, sizeof word);
  }
  for (; done < bytes.size(); ++done) bytes[done] ^= key[done % key.size()];
}

}  // namespace QZ
