/*
 * Builds 25-character identifiers from a 'c', the time in milliseconds, a process-wide count, a
 * host and process fingerprint and a random draw, each part in base 36 at a fixed width. The time
 * comes from `getCurrentTime`, so it follows the simulated clock and the mock offset.
 */
#include <atomic>
#include <bit>
#include <cstdint>

#include <qz/core/clock.h>
#include <qz/core/cuid.h>
#include <qz/core/environment.h>

#include "core/thread_random.h"

namespace QZ {
namespace {

std::uint64_t fnv1a(StringView bytes) {
  std::uint64_t hash = 0xcbf29ce484222325;
  // Without the cast, a byte above 0x7f could be sign-extended and would change the upper bits of
  // the hash.
  for (const char byte : bytes) hash = (hash ^ static_cast<unsigned char>(byte)) * 0x100000001b3;
  return hash;
}

std::uint64_t currentMilliseconds() {
  std::uint32_t seconds = 0;
  std::uint32_t microseconds = 0;
  getCurrentTime(seconds, microseconds);
  // Widening before the multiplication keeps it from wrapping at 32 bits. 5 s and 678,900 us give
  // 5678.
  return std::uint64_t{seconds} * 1000 + microseconds / 1000;
}

std::uint32_t nextCount() {
  static std::atomic<std::uint32_t> counter{0};
  // Relaxed order is enough, since only the distinctness of the counts matters.
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::uint32_t hostFingerprint() {
  static const auto fingerprint =
      static_cast<std::uint32_t>(fnv1a(getHostname(false))) + static_cast<std::uint32_t>(getPid());
  return fingerprint;
}

/// xoroshiro128+, one generator for each thread.
std::uint64_t nextDraw() {
  thread_local std::uint64_t s0 = threadRandom64();
  thread_local std::uint64_t s1 = threadRandom64();
  const std::uint64_t draw = s0 + s1;
  const std::uint64_t mixed = s1 ^ s0;
  s0 = std::rotl(s0, 55) ^ mixed ^ (mixed << 14);
  s1 = std::rotl(mixed, 36);
  return draw;
}

/// Writes the lowest `width` digits of `value` and returns their end.
char* putBase36(char* out, std::uint64_t value, int width) {
  // Fills from the right, so 37 at width 4 gives "0011". Higher digits are dropped: a count at
  // width 4 repeats after 36^4 = 1,679,616 values.
  for (int i = width; i-- > 0; value /= 36) out[i] = "0123456789abcdefghijklmnopqrstuvwxyz"[value % 36];
  return out + width;
}

}  // namespace

Cuid Cuid::Generate() {
  Cuid cuid;
  char* out = cuid.text_.data();
  *out++ = 'c';
  out = putBase36(out, currentMilliseconds(), 8);
  out = putBase36(out, nextCount(), 4);
  out = putBase36(out, hostFingerprint(), 4);
  putBase36(out, nextDraw(), 8);
  return cuid;
}

std::size_t Cuid::Hash() const noexcept { return fnv1a(GetStringView()); }

}  // namespace QZ
