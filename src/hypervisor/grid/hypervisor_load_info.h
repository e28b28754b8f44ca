#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

/// The load of one hypervisor, as it tells the others. Memory is in MB.
struct HypervisorLoadInfo {
  static HypervisorLoadInfo Read(const JSON::JIStream& json);
  void Write(JSON::JOStream& out) const;

  /// The share of memory in use, in percent, once `estimateInMB` more are taken; 0 while the total is
  /// unknown.
  double RamPercent(uint32_t estimateInMB) const;

  bool operator==(const HypervisorLoadInfo&) const = default;

  double cpuLoad = 0;
  uint32_t availableMemory = 0;
  uint32_t totalMemory = 0;
  double hypervisorLoad = 0;
  double nodesLoad = 0;
  std::map<std::string, double> nodesLoadPerPool;
  bool hasNodes = false;
  bool freeze = false;
  std::string podDefVersion;
};

}  // namespace QZ
