#include <random>
#include <stdexcept>

#include <qz/core/clock.h>
#include <qz/core/environment.h>
#include <qz/core/random.h>

#include "core/thread_random.h"

namespace QZ {
namespace {

std::uint32_t systemSeed(const void* address) try {
  return std::random_device()();
} catch (const std::runtime_error&) {
  return generateSeed(address);
}

}  // namespace

std::uint32_t generateSeed(const void* address) {
  const auto salt = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(address) ^ getPid());
  std::uint32_t seconds = 0;
  std::uint32_t microseconds = 0;
  getCurrentTime(seconds, microseconds);
  const std::uint32_t seed = microseconds ^ salt;
  return seed == 0 || seed == UINT32_MAX ? seed ^ 1 : seed;
}

int safeRand(std::uint32_t& state) {
  std::uint32_t result = 0;
  for (const std::uint32_t mask : {0x7FFu, 0x3FFu, 0x3FFu}) {
    state = state * 1103515245 + 12345;
    result = (result << 10) ^ ((state >> 16) & mask);
  }
  return static_cast<int>(result);
}

std::uint64_t threadRandom64() {
  thread_local std::mt19937_64 generator(systemSeed(&generator));
  return generator();
}

struct Random::Twister {
  explicit Twister(std::uint32_t seed) : engine(seed) {}
  std::mt19937 engine;
};

Random::Random() : Random(systemSeed(this)) {}

Random::Random(std::uint32_t seed) : twister_(std::make_unique<Twister>(seed)) {}

Random::Random(const Random& other) : twister_(std::make_unique<Twister>(*other.twister_)) {}

Random& Random::operator=(const Random& other) {
  *twister_ = *other.twister_;
  return *this;
}

Random::~Random() = default;

Random::result_type Random::operator()() { return static_cast<result_type>(twister_->engine()); }

}  // namespace QZ
