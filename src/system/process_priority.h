#pragma once

#include <cstdint>
#include <optional>

/// Priority classes, as settings and messages carry them. Any other value counts as normal.
namespace QZ::ProcessPriority {

inline constexpr uint32_t kNormal = 0x20;
inline constexpr uint32_t kBelowNormal = 0x4000;
inline constexpr uint32_t kIdle = 0x40;

inline constexpr int kBelowNormalNiceValue = 10;
inline constexpr int kIdleNiceValue = 19;

/// The least nice value of a class. A normal process keeps its launcher's, whatever that is.
constexpr std::optional<int> toNiceValue(uint32_t priority) {
  if (priority == kIdle) return kIdleNiceValue;
  if (priority == kBelowNormal) return kBelowNormalNiceValue;
  return std::nullopt;
}

constexpr uint32_t fromNiceValue(int niceValue) {
  if (niceValue >= kIdleNiceValue) return kIdle;
  return niceValue >= kBelowNormalNiceValue ? kBelowNormal : kNormal;
}

}  // namespace QZ::ProcessPriority
