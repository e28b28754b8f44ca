#pragma once

#include <cstdint>

namespace QZ {

/// The process-wide counter that numbers both criteria and channel uids: 1, 2, ...
std::int32_t nextUniqueNumber();

}  // namespace QZ
