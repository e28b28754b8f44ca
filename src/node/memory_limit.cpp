#include "node/memory_limit.h"

#include <fmt/format.h>

#include <utility>

#include <qz/core/json/jistream.h>

#include "system/system_information.h"

namespace QZ {

std::optional<std::string> checkExclusiveKeys(const JSON::JIStream& object, const char* first,
                                              const char* second) {
  if (!object.Exist(first) || !object.Exist(second)) return std::nullopt;
  return fmt::format("The keys {} and {} are mutually exclusive", first, second);
}

std::optional<std::string> MemoryLimitKeys::CheckExclusive(const JSON::JIStream& object) const {
  return checkExclusiveKeys(object, megabytes, percent);
}

std::optional<std::string> MemoryLimitKeys::CheckRange(const JSON::JIStream& object) const {
  const double share = object.ReadDouble(percent);
  if (share >= 0 && share <= 100) return std::nullopt;
  return fmt::format("The key {} must be in the range [0, 100]", percent);
}

std::uint64_t MemoryLimitKeys::Read(const JSON::JIStream& object) const {
  if (object.Exist(megabytes)) return object.ReadUint64(megabytes);
  const double share = object.ReadDouble(percent);
  if (share == 0 || CheckRange(object)) return 0;
  unsigned availableInMB = 0;
  unsigned totalInMB = 0;
  getPhysicalMemoryInMB(availableInMB, totalInMB);
  // One more, so that no share rounds down to "no limit".
  return static_cast<std::uint64_t>(share / 100 * totalInMB) + 1;
}

std::uint32_t MemoryLimitKeys::Read32(const JSON::JIStream& object) const {
  const std::uint64_t limit = Read(object);
  return std::in_range<std::uint32_t>(limit) ? static_cast<std::uint32_t>(limit) : 0;
}

}  // namespace QZ
