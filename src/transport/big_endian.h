/*
 * Converts integers between big-endian bytes and native values, by shifts for 16 bits and by an
 * unconditional byte swap for wider ones, which presumes a little-endian processor.
 */
#pragma once

#include <cstdint>
#include <cstring>

namespace QZ {

// Network byte order at a pointer of any alignment.

inline uint16_t readBigEndian16(const uint8_t* bytes) {
  // The bytes 0x12 and 0x34 give 0x1200 | 0x34 = 0x1234.
  return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

inline uint32_t readBigEndian32(const uint8_t* bytes) {
  uint32_t value = 0;
  std::memcpy(&value, bytes, sizeof value);
  return __builtin_bswap32(value);
}

inline uint64_t readBigEndian64(const uint8_t* bytes) {
  uint64_t value = 0;
  std::memcpy(&value, bytes, sizeof value);
  return __builtin_bswap64(value);
}

inline void writeBigEndian16(uint8_t* out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value >> 8);
  out[1] = static_cast<uint8_t>(value);
}

inline void writeBigEndian64(uint8_t* out, uint64_t value) {
  value = __builtin_bswap64(value);
  std::memcpy(out, &value, sizeof value);
}

}  // namespace QZ
