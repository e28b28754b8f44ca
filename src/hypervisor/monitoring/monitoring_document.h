#pragma once

#include <cstdint>

#include <qz/core/json/jostream.h>
#include <qz/system/cpu.h>

#include "system/network_information.h"

namespace QZ {

class AdminRequests;
class ElasticScaling;
class HypervisorGrid;
class NodeGraph;
class PoolScheduler;
class Simulation;
class WebSocketPort;
struct HypervisorCore;

/// Describes this hypervisor to monitoring tools. Compute thread only.
class MonitoringDocument {
 public:
  struct Needs {
    HypervisorCore& core;
    NodeGraph& graph;
    PoolScheduler& scheduler;
    HypervisorGrid& grid;
    ElasticScaling& elasticScaling;
    Simulation& simulation;
    WebSocketPort& webSocketPort;
    AdminRequests& admin;
  };

  explicit MonitoringDocument(const Needs& needs);

  /// What is always shown, and what the "graph" `request` asks for; nothing that depends on who asks.
  JSON::JOStream Write(const JSON::JIStream& request);

 private:
  void WriteIdentity(JSON::JOStream& out) const;
  void WriteGraph(JSON::JOStream& out, bool withReservedPools) const;
  void WriteMemory(JSON::JOStream& out) const;
  void WriteNetwork(JSON::JOStream& out);
  void WriteHostDetails(JSON::JOStream& out) const;

  Needs parts_;
  const uint32_t startSeconds_;
  Cpu cpu_;
  NetworkUsageState networkUsage_;
};

}  // namespace QZ
