#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace QZ {

/// Precedes each piece of a buffer on a parallel socket. The listener answers each piece with a 64-bit
/// big-endian status.
struct PieceHeader {
  static constexpr size_t kMaxEncodedSize = 36;

  /// Reads a header from the front of `bytes` and drops it there; nothing while it is incomplete.
  static std::optional<PieceHeader> Take(std::span<const uint8_t>& bytes);

  /// The four numbers, each in 1, 3 or 9 bytes.
  std::vector<uint8_t> Encode() const;

  bool LiesWithinBuffer() const { return length <= totalSize && offset <= totalSize - length; }
  bool operator==(const PieceHeader&) const = default;

  uint64_t totalSize = 0;
  uint64_t id = 0;
  uint64_t length = 0;
  uint64_t offset = 0;
};

}  // namespace QZ
