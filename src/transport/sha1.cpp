/*
 * Hashes a text held in memory into 20 bytes. The text is copied into padded 64-byte blocks,
 * absorb folds these one after another into five 32-bit words, and the words are written out most
 * significant byte first. Each block starts from the words that the one before left, so the blocks
 * must be taken in order.
 */
#include "transport/sha1.h"

#include <bit>
#include <vector>

#include "transport/big_endian.h"

namespace QZ {
namespace {

constexpr size_t kBlockSize = 64;
constexpr size_t kRounds = 80;

using State = std::array<uint32_t, 5>;

/// The text, a one bit, zeros and the text's length in bits, in whole blocks.
std::vector<uint8_t> pad(std::string_view text) {
  std::vector<uint8_t> blocks(text.begin(), text.end());
  blocks.push_back(0x80);
  // Rounds up to whole blocks with room for the 8-byte length: 55 bytes of text give (56 + 8 + 63)
  // / 64 = 1 block, 56 bytes give 2.
  blocks.resize((blocks.size() + sizeof(uint64_t) + kBlockSize - 1) / kBlockSize * kBlockSize);
  writeBigEndian64(&blocks[blocks.size() - sizeof(uint64_t)], uint64_t{text.size()} * 8);
  return blocks;
}

/// The round's function plus its constant.
uint32_t mix(size_t round, uint32_t b, uint32_t c, uint32_t d) {
  if (round < 20) return ((b & c) | (~b & d)) + 0x5A827999;
  if (round < 40) return (b ^ c ^ d) + 0x6ED9EBA1;
  if (round < 60) return ((b & c) | (b & d) | (c & d)) + 0x8F1BBCDC;
  return (b ^ c ^ d) + 0xCA62C1D6;
}

void absorb(State& state, const uint8_t* block) {
  std::array<uint32_t, kRounds> w{};
  State working = state;
  for (size_t t = 0; t < kRounds; ++t) {
    w[t] =
        t < 16 ? readBigEndian32(block + 4 * t) : std::rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    const auto [a, b, c, d, e] = working;
    working = {std::rotl(a, 5) + mix(t, b, c, d) + e + w[t], a, std::rotl(b, 30), c, d};
  }
  for (size_t i = 0; i < state.size(); ++i) state[i] += working[i];
}

}  // namespace

std::array<uint8_t, 20> sha1(std::string_view text) {
  State state{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  const std::vector<uint8_t> blocks = pad(text);
  for (size_t offset = 0; offset < blocks.size(); offset += kBlockSize) absorb(state, &blocks[offset]);

  std::array<uint8_t, 20> digest{};
  // Byte 5, for example, is state[1] >> 16, the second highest byte of the second word.
  for (size_t i = 0; i < digest.size(); ++i)
    digest[i] = static_cast<uint8_t>(state[i / 4] >> (24 - 8 * (i % 4)));
  return digest;
}

}  // namespace QZ
