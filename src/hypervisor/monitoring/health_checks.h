#pragma once

#include <string>
#include <string_view>

namespace QZ {

class ElasticScaling;
class HypervisorGrid;
class NodeGraph;
class PoolScheduler;
class PoolTable;
struct HypervisorCore;

/// The short probes of "checkInternals". Compute thread only.
class HealthChecks {
 public:
  struct Needs {
    HypervisorCore& core;
    NodeGraph& graph;
    PoolTable& pools;
    PoolScheduler& scheduler;
    HypervisorGrid& grid;
    ElasticScaling& elasticScaling;
  };

  explicit HealthChecks(const Needs& needs) : parts_(needs) {}

  /// "OK", a figure, or the name of what is amiss. A name that is not known asks whether the hypervisor is at
  /// rest.
  std::string Run(std::string_view check);

 private:
  void ForgetLink(std::string_view port);
  std::string CheckAtRest(std::string_view check) const;

  Needs parts_;
};

}  // namespace QZ
