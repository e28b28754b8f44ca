#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace QZ {

class MessageRouter;
class ProcessSupervisor;
class SimulLoadNode;
struct HypervisorCore;

struct SimulatedLoad {
  double cpuLoad = 0;
  uint32_t availableMemoryInMB = 0;
  uint32_t totalMemoryInMB = 0;
};

/// Takes the machine's load from a simulation server, for tests of scaling. It does nothing unless the
/// settings choose a simulation mode. Compute thread only.
class Simulation {
 public:
  struct Needs {
    HypervisorCore& core;
    ProcessSupervisor& processes;
  };

  explicit Simulation(const Needs& needs);
  /// Stops and joins the client node.
  ~Simulation();

  /// "getSimulLoad!".
  void AddRoutes(MessageRouter& router);

  /// Starts the client node and, as the controller of a simulation, the server.
  void Start();
  /// Once in each supervision pass: selects a server if there is none, and asks it for new figures.
  void RequestLoad();

  /// The figures to use in place of the machine's, all 0 before the first answer; nothing when the load is
  /// not simulated.
  std::optional<SimulatedLoad> GetLoad() const;

 private:
  Needs parts_;
  SimulatedLoad load_;
  /// Null outside a simulation.
  std::unique_ptr<SimulLoadNode> client_;
};

}  // namespace QZ
