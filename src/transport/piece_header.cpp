#include "transport/piece_header.h"

#include <array>

#include "transport/big_endian.h"

namespace QZ {
namespace {

constexpr uint8_t kMarks16Bits = 254;
constexpr uint8_t kMarks64Bits = 255;

size_t sizeOfNumber(uint8_t firstByte) {
  if (firstByte < kMarks16Bits) return 1;
  return 1 + (firstByte == kMarks16Bits ? sizeof(uint16_t) : sizeof(uint64_t));
}

bool takeNumber(std::span<const uint8_t>& bytes, uint64_t& number) {
  if (bytes.empty() || bytes.size() < sizeOfNumber(bytes[0])) return false;
  number = bytes[0];
  if (bytes[0] == kMarks16Bits) number = readBigEndian16(&bytes[1]);
  if (bytes[0] == kMarks64Bits) number = readBigEndian64(&bytes[1]);
  bytes = bytes.subspan(sizeOfNumber(bytes[0]));
  return true;
}

void appendNumber(std::vector<uint8_t>& bytes, uint64_t number) {
  std::array<uint8_t, 1 + sizeof number> encoded{static_cast<uint8_t>(number)};
  if (number > UINT16_MAX) {
    encoded[0] = kMarks64Bits;
    writeBigEndian64(&encoded[1], number);
  } else if (number >= kMarks16Bits) {
    encoded[0] = kMarks16Bits;
    writeBigEndian16(&encoded[1], static_cast<uint16_t>(number));
  }
  bytes.insert(bytes.end(), encoded.begin(), encoded.begin() + sizeOfNumber(encoded[0]));
}

}  // namespace

std::optional<PieceHeader> PieceHeader::Take(std::span<const uint8_t>& bytes) {
  PieceHeader header;
  std::span<const uint8_t> rest = bytes;
  for (uint64_t* number : {&header.totalSize, &header.id, &header.length, &header.offset}) {
    if (!takeNumber(rest, *number)) return std::nullopt;
  }
  bytes = rest;
  return header;
}

std::vector<uint8_t> PieceHeader::Encode() const {
  std::vector<uint8_t> bytes;
  for (const uint64_t number : {totalSize, id, length, offset}) appendNumber(bytes, number);
  return bytes;
}

}  // namespace QZ
