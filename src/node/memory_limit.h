#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace JSON {
class JIStream;
}

namespace QZ {

/// The error text when `object` holds both keys.
std::optional<std::string> checkExclusiveKeys(const JSON::JIStream& object, const char* first,
                                              const char* second);

/// The two keys by which the settings give one memory limit: in MB, or as a share of the machine's memory.
struct MemoryLimitKeys {
  const char* megabytes;
  const char* percent;

  /// Each gives an error text when `object` breaks the rule.
  std::optional<std::string> CheckExclusive(const JSON::JIStream& object) const;
  std::optional<std::string> CheckRange(const JSON::JIStream& object) const;

  /// The limit in MB; 0, meaning none, also for a value that is out of range.
  std::uint64_t Read(const JSON::JIStream& object) const;
  std::uint32_t Read32(const JSON::JIStream& object) const;
};

}  // namespace QZ
