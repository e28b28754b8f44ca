#pragma once

#include <cstdint>

namespace QZ {

/// 64 bits from the calling thread's own generator, which the system seeds. Not for secrets.
std::uint64_t threadRandom64();

}  // namespace QZ
