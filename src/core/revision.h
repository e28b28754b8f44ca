#pragma once

#include <cstdint>

namespace QZ {

/// The number of this build, as nodes declare it and hypervisors and the command line report it.
inline constexpr std::int32_t kBuildRevision = 428251126;

}  // namespace QZ
