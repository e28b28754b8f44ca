#pragma once

#include <cstddef>
#include <cstdint>

#include "transport/big_endian.h"

namespace QZ {

/// What a message is for. Values above kNodeStopping are invalid.
enum class HeaderType : uint8_t {
  kMessage = 0,
  kLocalNotification = 1,  ///< From an engine to its own owner; never sent.
  kControl = 2,            ///< Connection control between engines.
  kRequest = 3,
  kAnswer = 4,
  kEndOfRequest = 5,
  kLocalCompletion = 6,  ///< Inside one process; never sent.
  kInterrupt = 7,
  kOnDisconnection = 8,  ///< Kept by the receiver until the sender's connection ends.
  kSubscribe = 9,
  kUnsubscribe = 10,
  kHypervisorStop = 11,
  kNodeStopping = 12,
};

/// The 64-bit word in front of every message between engines.
///
///     63      62    61     60..56  55..32          31..0
///     binary  long  trace  type    request number  value of the long form
///
/// It travels big-endian, cut to its first 1, 4 or 8 bytes; the first byte tells which.
namespace HeaderWord {

inline constexpr size_t kMaxEncodedSize = 8;
inline constexpr uint32_t kMaxNumber = 0xFFFFFF;

inline constexpr uint64_t kBinaryBit = uint64_t{1} << 63;
inline constexpr uint64_t kLongBit = uint64_t{1} << 62;
inline constexpr uint64_t kTraceBit = uint64_t{1} << 61;
inline constexpr uint64_t kTypeMask = 31;
inline constexpr int kTypeShift = 56;
inline constexpr int kNumberShift = 32;

constexpr uint64_t Make(bool binary, HeaderType type = HeaderType::kMessage) {
  return (binary ? kBinaryBit : 0) | (static_cast<uint64_t>(type) & kTypeMask) << kTypeShift;
}

/// Keeps the low 24 bits of `number`.
constexpr uint64_t Make(bool binary, uint32_t number, HeaderType type) {
  return Make(binary, type) | uint64_t{number & kMaxNumber} << kNumberShift;
}

/// The low 32 bits of `word` must be 0.
constexpr uint64_t MakeLong(uint64_t word, uint32_t value) { return word | value | kLongBit; }

/// What Parse gives for malformed input.
constexpr uint64_t Invalid() { return Make(false, HeaderType::kLocalNotification); }

constexpr HeaderType GetType(uint64_t word) {
  return static_cast<HeaderType>(word >> kTypeShift & kTypeMask);
}
constexpr uint32_t GetNumber(uint64_t word) {
  return static_cast<uint32_t>(word >> kNumberShift) & kMaxNumber;
}
constexpr uint32_t GetLongValue(uint64_t word) { return static_cast<uint32_t>(word); }
constexpr bool IsBinary(uint64_t word) { return (word & kBinaryBit) != 0; }
constexpr bool IsLong(uint64_t word) { return (word & kLongBit) != 0; }
constexpr bool HasTrace(uint64_t word) { return (word & kTraceBit) != 0; }
constexpr uint64_t SetTrace(uint64_t word) { return word | kTraceBit; }
constexpr uint64_t ClearTrace(uint64_t word) { return word & ~kTraceBit; }

/// False for the engines' own notifications and control messages.
constexpr bool IsRegular(uint64_t word) {
  return GetType(word) != HeaderType::kLocalNotification && GetType(word) != HeaderType::kControl;
}

/// 1, 4 or 8; 0 for a type that never travels.
constexpr size_t EncodedSize(uint64_t word) {
  switch (GetType(word)) {
    case HeaderType::kMessage:
    case HeaderType::kControl:
    case HeaderType::kOnDisconnection:
    case HeaderType::kSubscribe:
    case HeaderType::kUnsubscribe:
    case HeaderType::kHypervisorStop:
    case HeaderType::kNodeStopping:
      return IsLong(word) ? kMaxEncodedSize : 1;
    case HeaderType::kRequest:
    case HeaderType::kAnswer:
    case HeaderType::kEndOfRequest:
    case HeaderType::kInterrupt:
      return IsLong(word) ? kMaxEncodedSize : 4;
    default:
      return 0;
  }
}

/// Stores all 8 bytes; only the first EncodedSize(word) of them are to be sent.
inline void Write(uint64_t word, uint8_t* out) { writeBigEndian64(out, word); }

/// The word at the front of a frame's payload, or Invalid().
inline uint64_t Parse(const uint8_t* bytes, size_t length) {
  if (bytes == nullptr || length == 0) return Invalid();
  const uint64_t firstByte = uint64_t{bytes[0]} << kTypeShift;
  const size_t size = EncodedSize(firstByte);
  if (size == 0 || size > length) return Invalid();
  if (size == 1) return firstByte;
  return size == kMaxEncodedSize ? readBigEndian64(bytes) : uint64_t{readBigEndian32(bytes)} << kNumberShift;
}

}  // namespace HeaderWord
}  // namespace QZ
