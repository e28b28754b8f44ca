#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "transport/big_endian.h"

// The base framing of RFC 6455, which carries messages over sockets, web sockets and shared memory alike.

namespace QZ {

enum class Opcode : uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

/// The bound on a frame, on a message joined from fragments and on an inflated message.
inline constexpr size_t kMaxMessageSize = 0x7FFFFFFF;
inline constexpr size_t kMaxControlPayloadSize = 125;
/// Without the masking key, which we never write.
inline constexpr size_t kMaxFrameHeaderSize = 10;
inline constexpr size_t kMaskKeySize = 4;

// Control frames. Like any frame, they may be written only between two others.
inline constexpr std::string_view kEmptyPingFrame{"\x89\x00", 2};
/// Status 1000: the answer to a peer that closes, and what a peer is told when its connection ends.
inline constexpr std::string_view kCloseFrame{"\x88\x02\x03\xE8", 4};
inline constexpr std::string_view kEmptyCloseFrame{"\x88\x00", 2};

/// The statuses of a close frame that we send (RFC 6455, section 7.4.1).
enum class CloseStatus : uint16_t {
  kNormal = 1000,
  kProtocolError = 1002,
  kInvalidData = 1007,  ///< A text that is not UTF-8, or a compressed message that does not inflate.
  kTooLarge = 1009,
};

/// The answer to a ping with that payload (at most kMaxControlPayloadSize bytes).
std::string makePongFrame(std::span<const uint8_t> payload);
std::string makeCloseFrame(CloseStatus status);
/// Whether a peer may close with `status`: one that RFC 6455 defines for that use, or one of the ranges
/// left to libraries and applications.
bool isValidCloseStatus(uint16_t status);

namespace FrameBits {
inline constexpr uint8_t kFinal = 0x80;
inline constexpr uint8_t kCompressed = 0x40;
/// RSV2 and RSV3, which no extension that we agree to uses.
inline constexpr uint8_t kUnusedReserved = 0x30;
inline constexpr uint8_t kOpcode = 0x0F;
inline constexpr uint8_t kMasked = 0x80;
inline constexpr uint8_t kLength = 0x7F;
inline constexpr uint8_t kLengthIn16Bits = 126;
inline constexpr uint8_t kLengthIn64Bits = 127;
}  // namespace FrameBits

struct FrameHeader {
  uint8_t firstByte = 0;
  bool masked = false;
  uint64_t payloadLength = 0;

  Opcode GetOpcode() const { return static_cast<Opcode>(firstByte & FrameBits::kOpcode); }
  bool IsControl() const { return GetOpcode() >= Opcode::kClose; }
  bool IsFinal() const { return (firstByte & FrameBits::kFinal) != 0; }
  bool IsCompressed() const { return (firstByte & FrameBits::kCompressed) != 0; }
  bool HasUnusedReservedBits() const { return (firstByte & FrameBits::kUnusedReserved) != 0; }
  bool IsKnownOpcode() const {
    const Opcode opcode = GetOpcode();
    return opcode <= Opcode::kBinary || (opcode >= Opcode::kClose && opcode <= Opcode::kPong);
  }
};

/// 2, 4 or 10.
constexpr size_t webSocketHeaderSize(uint64_t payloadLength) {
  if (payloadLength < FrameBits::kLengthIn16Bits) return 2;
  return payloadLength <= UINT16_MAX ? 4 : kMaxFrameHeaderSize;
}

/// Writes the header of an unmasked, final, binary frame and returns its size.
inline size_t writeWebSocketHeader(uint8_t* out, uint64_t payloadLength, bool compressed) {
  out[0] =
      FrameBits::kFinal | (compressed ? FrameBits::kCompressed : 0) | static_cast<uint8_t>(Opcode::kBinary);
  const size_t size = webSocketHeaderSize(payloadLength);
  if (size == 2) {
    out[1] = static_cast<uint8_t>(payloadLength);
  } else if (size == 4) {
    out[1] = FrameBits::kLengthIn16Bits;
    writeBigEndian16(out + 2, static_cast<uint16_t>(payloadLength));
  } else {
    out[1] = FrameBits::kLengthIn64Bits;
    writeBigEndian64(out + 2, payloadLength);
  }
  return size;
}

inline constexpr int kFrameHeaderIncomplete = 0;
inline constexpr int kFrameHeaderRejected = -1;

/// Fills `header` and returns its size (2, 4 or 10; a masking key is not counted) or kFrameHeaderIncomplete,
/// whatever the frame holds.
inline int readFrameHeader(std::span<const uint8_t> bytes, FrameHeader& header) {
  if (bytes.size() < 2) return kFrameHeaderIncomplete;
  header.firstByte = bytes[0];
  header.masked = (bytes[1] & FrameBits::kMasked) != 0;
  header.payloadLength = bytes[1] & FrameBits::kLength;
  if (header.payloadLength < FrameBits::kLengthIn16Bits) return 2;

  const bool wide = header.payloadLength == FrameBits::kLengthIn64Bits;
  const size_t size = wide ? kMaxFrameHeaderSize : 4;
  if (bytes.size() < size) return kFrameHeaderIncomplete;
  header.payloadLength = wide ? readBigEndian64(&bytes[2]) : readBigEndian16(&bytes[2]);
  return static_cast<int>(size);
}

/// As readFrameHeader, or kFrameHeaderRejected: a close frame, an unknown opcode or an oversized ping or
/// pong. The length of a data frame is not bounded here.
inline int parseFrameHeader(std::span<const uint8_t> bytes, FrameHeader& header) {
  const int size = readFrameHeader(bytes, header);
  if (size == kFrameHeaderIncomplete) return size;
  if (const Opcode opcode = header.GetOpcode(); opcode > Opcode::kBinary) {
    if (opcode != Opcode::kPing && opcode != Opcode::kPong) return kFrameHeaderRejected;
    if (header.payloadLength > kMaxControlPayloadSize) return kFrameHeaderRejected;
  }
  return size;
}

}  // namespace QZ
