#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace QZ {

/// What the placeholders of a launcher stand for in one launch. All but the pool may come from a stranger.
struct LaunchValues {
  std::string_view pool;
  std::string_view identifier;
  bool limitToFirstUser = false;
  bool limitToFirstTenant = false;
  std::uint32_t estimatedMemoryInMB = 0;
  std::uint32_t estimatedGPUMemoryInMB = 0;
  std::string_view casUser;
  std::string_view tenantId;
  std::string_view cmdLine;
};

/// The command line for a template. No value can change how the rest of the template is split.
std::string expandCommandLine(std::string_view pattern, const LaunchValues& values);

/// The output file for a template. No value but the pool can add or climb a directory.
std::string expandOutputFile(std::string_view pattern, const LaunchValues& values);

}  // namespace QZ
