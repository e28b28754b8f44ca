#include "transport/frame_decoder.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>

#include <qz/core/binary.h>

#include "core/utf8.h"
#include "transport/stranger_bounds.h"

namespace QZ {
namespace {

/// The most address space that a peer obtains by announcing a length; beyond it, the buffer grows as it
/// fills.
constexpr size_t kMaxReservationAhead = size_t{16} << 20;
/// A stranger's is `StrangerBounds::kReservationAheadBytes`.
constexpr size_t kUnmaskStep = 8192;

/// The most that deflate makes of `size` bytes, with room to spare: a stored block costs 5 bytes for each
/// 65,535, and a flush a few more.
constexpr size_t deflatedBound(size_t size) { return size + size / 1024 + 64; }

/// The first bytes of a frame's header, which tell how long the rest is.
constexpr size_t kLeadingHeaderBytes = 2;
constexpr size_t kHeaderWith16BitLength = 4;

/// The size of a frame's header with its masking key, from the second byte of the header.
size_t headerSizeWithKey(uint8_t secondByte) {
  const uint8_t length = secondByte & FrameBits::kLength;
  const size_t size = length == FrameBits::kLengthIn64Bits   ? kMaxFrameHeaderSize
                      : length == FrameBits::kLengthIn16Bits ? kHeaderWith16BitLength
                                                             : kLeadingHeaderBytes;
  return size + ((secondByte & FrameBits::kMasked) != 0 ? kMaskKeySize : 0);
}

/// Whether the payload is a complete binary message as it stands. A text must be checked first.
bool isPlainMessage(const FrameHeader& frame) {
  return frame.firstByte == (FrameBits::kFinal | static_cast<uint8_t>(Opcode::kBinary)) && !frame.masked;
}

bool isUtf8(std::span<const uint8_t> bytes) {
  return isValidUtf8({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

}  // namespace

CloseStatus closeStatusOf(FrameError error) {
  switch (error) {
    case FrameError::kRejectedHeader:
    case FrameError::kNotNegotiated:
      return CloseStatus::kProtocolError;
    case FrameError::kTooLarge:
      return CloseStatus::kTooLarge;
    case FrameError::kInflateFailed:
    case FrameError::kInvalidText:
      return CloseStatus::kInvalidData;
    default:
      return CloseStatus::kNormal;
  }
}

FrameDecoder::FrameDecoder(size_t maxMessageSize)
    : maxMessageSize_(maxMessageSize),
      maxCompressedSize_(deflatedBound(maxMessageSize)),
      message_(maxMessageSize),
      inflated_(maxMessageSize) {}

FrameDecoder::~FrameDecoder() = default;

void FrameDecoder::ShareBudget(StrangerBudget& budget, const std::string& address) {
  share_ = std::make_unique<StrangerBudget::Share>(budget, address);
}

void FrameDecoder::Drop() {
  DropUnfinished();
  if (share_) (void)share_->Hold(0);
}

void FrameDecoder::DropUnfinished() {
  message_.Take();
  inflated_.Take();
  inflater_.reset();
  inMessage_ = false;
  payloadMissing_ = 0;
  headerBytesKept_ = 0;
}

FrameError FrameDecoder::Feed(std::span<const uint8_t> bytes, FrameSink& sink) {
  for (;;) {
    if (!IsMidMessage() && IsFastPathOpen()) bytes = DeliverInPlace(bytes, sink);
    if (bytes.empty()) return FrameError::kNone;
    const FrameError error = payloadMissing_ > 0 ? ConsumePayload(bytes, sink) : ConsumeHeader(bytes, sink);
    if (error != FrameError::kNone) return error;
  }
}

size_t FrameDecoder::GetBytesWithinFrame() const {
  if (payloadMissing_ > 0) return payloadMissing_;
  if (headerBytesKept_ < kLeadingHeaderBytes) return kLeadingHeaderBytes - headerBytesKept_;
  return headerSizeWithKey(headerBytes_[1]) - headerBytesKept_;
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
  if (!frame_.IsControl()) {
    message_.Commit(count);
    if (!HoldUnfinished()) return FrameError::kTooLarge;
  }
  return Advance(count, sink);
}

/// The path of nearly all small messages. Returns the bytes from the first frame that needs more than this.
std::span<const uint8_t> FrameDecoder::DeliverInPlace(std::span<const uint8_t> bytes, FrameSink& sink) const {
  for (FrameHeader frame;;) {
    const int headerSize = readFrameHeader(bytes, frame);
    if (headerSize == kFrameHeaderIncomplete || !isPlainMessage(frame)) return bytes;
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

  const int headerSize = readFrameHeader({headerBytes_.data(), kept + copied}, frame_);
  const size_t sizeWithKey = headerSize + (frame_.masked ? kMaskKeySize : 0);
  if (headerSize == kFrameHeaderIncomplete || sizeWithKey > kept + copied) {
    headerBytesKept_ += copied;
    bytes = bytes.subspan(copied);
    return FrameError::kNone;
  }

  if (frame_.masked) std::memcpy(maskKey_.data(), &headerBytes_[headerSize], kMaskKeySize);
  headerBytesKept_ = 0;
  bytes = bytes.subspan(sizeWithKey - kept);
  FrameError error = CheckFrame();
  if (error == FrameError::kNone) error = BeginFrame();
  return error == FrameError::kNone ? Advance(0, sink) : error;
}

/// Whether RFC 6455 allows the frame here, and whether we agreed to what it uses.
FrameError FrameDecoder::CheckFrame() {
  if (!CheckMasking() || !frame_.IsKnownOpcode() || frame_.HasUnusedReservedBits()) {
    return FrameError::kRejectedHeader;
  }
  if (frame_.IsControl()) {
    const bool whole = frame_.IsFinal() && frame_.payloadLength <= kMaxControlPayloadSize;
    return whole && !frame_.IsCompressed() ? FrameError::kNone : FrameError::kRejectedHeader;
  }
  if (frame_.GetOpcode() == Opcode::kContinuation) {
    return inMessage_ && !frame_.IsCompressed() ? FrameError::kNone : FrameError::kRejectedHeader;
  }
  if (inMessage_) return FrameError::kRejectedHeader;
  return frame_.IsCompressed() && !inflation_ ? FrameError::kNotNegotiated : FrameError::kNone;
}

/// A rule that follows the first frame becomes the first frame's own.
bool FrameDecoder::CheckMasking() {
  if (masking_ == Masking::kAsTheFirst) masking_ = frame_.masked ? Masking::kRequired : Masking::kForbidden;
  return masking_ == Masking::kUnchecked || frame_.masked == (masking_ == Masking::kRequired);
}

FrameError FrameDecoder::BeginFrame() {
  if (!frame_.IsControl()) {
    if (frame_.GetOpcode() != Opcode::kContinuation) {
      compressed_ = frame_.IsCompressed();
      text_ = frame_.GetOpcode() == Opcode::kText;
      if (compressed_ && !inflater_ && !(inflater_ = Inflater::InitInflate(inflation_->windowBits))) {
        return FrameError::kTooLarge;
      }
    }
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
  if (!inflater_->Inflate(bytes, inflated_)) return GetInflateError();
  return HoldUnfinished() ? Advance(bytes.size(), sink) : FrameError::kTooLarge;
}

bool FrameDecoder::HoldUnfinished() {
  return !share_ || share_->Hold(message_.GetSize() + inflated_.GetSize());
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
  const size_t ahead = share_ ? StrangerBounds::kReservationAheadBytes : kMaxReservationAhead;
  return message_.Reserve(std::min(payloadMissing_, ahead)) ? FrameError::kNone : FrameError::kTooLarge;
}

FrameError FrameDecoder::EndFrame(FrameSink& sink) {
  switch (frame_.GetOpcode()) {
    case Opcode::kPing:
      sink.OnPing({controlPayload_.data(), frame_.payloadLength});
      return FrameError::kNone;
    case Opcode::kPong:
      sink.OnPong();
      return FrameError::kNone;
    case Opcode::kClose:
      return ReadClose();
    default:
      return frame_.IsFinal() ? EndMessage(sink) : FrameError::kNone;
  }
}

FrameError FrameDecoder::EndMessage(FrameSink& sink) {
  if (compressed_ && !inflater_->Finish(inflated_)) return GetInflateError();
  // Without context takeover, the next message needs nothing of this one.
  if (compressed_ && inflation_->noContextTakeover) inflater_.reset();
  if (!HoldUnfinished()) return FrameError::kTooLarge;
  Binary message = (compressed_ ? inflated_ : message_).Take();
  if (share_) (void)share_->Hold(0);
  if (text_ && !isUtf8({static_cast<const uint8_t*>(message.GetData()), message.GetSize()})) {
    return FrameError::kInvalidText;
  }
  inMessage_ = false;
  compressed_ = false;
  compressedReceived_ = 0;
  sink.OnMessage(std::move(message));
  return FrameError::kNone;
}

/// A close frame holds nothing, or a status to send and a reason in UTF-8.
FrameError FrameDecoder::ReadClose() const {
  const std::span<const uint8_t> payload(controlPayload_.data(), frame_.payloadLength);
  if (payload.empty()) return FrameError::kClosed;
  if (payload.size() < sizeof(uint16_t) || !isValidCloseStatus(readBigEndian16(payload.data()))) {
    return FrameError::kRejectedHeader;
  }
  return isUtf8(payload.subspan(sizeof(uint16_t))) ? FrameError::kClosed : FrameError::kInvalidText;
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
