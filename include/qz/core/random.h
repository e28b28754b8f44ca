#pragma once

#include <cstdint>
#include <memory>

#include <qz/core/export.h>

namespace QZ {

/// A seed made of the time, the process id and `address`; never 0 or 0xFFFFFFFF. Not for secrets.
QZ_API std::uint32_t generateSeed(const void* address);
/// The next pseudo-random number in [0, 2^31) of the sequence that `state` stands in. Not for secrets.
QZ_API int safeRand(std::uint32_t& state);

/// A 32-bit Mersenne Twister that `std::shuffle` and the standard distributions accept. A copy goes on with
/// the same sequence. Not thread-safe.
class QZ_API Random {
 public:
  using result_type = std::uint32_t;

  /// Seeded by the system.
  Random();
  explicit Random(std::uint32_t seed);
  Random(const Random& other);
  Random& operator=(const Random& other);
  ~Random();

  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return UINT32_MAX; }
  result_type operator()();

 private:
  struct Twister;
  std::unique_ptr<Twister> twister_;
};

}  // namespace QZ
