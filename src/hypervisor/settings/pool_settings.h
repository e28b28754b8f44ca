#pragma once

#include <cstdint>

#include <qz/hypervisor/hypervisor_settings.h>
#include <qz/node/auto_scaling.h>
#include <qz/node/execute_auto_scaling_options.h>

namespace QZ {

/// How one pool is configured. What the pool does at run time (nodes, providers, box) is kept elsewhere.
struct PoolSettings {
  ExecuteAutoScalingOptions launcher;
  AutoScalingCriterion criterion;

  /// What one node is expected to use, unless its requester knows better.
  std::uint32_t estimatedMemoryInMB = 0;
  std::uint32_t estimatedGPUMemoryInMB = 0;
  /// The limit of all the pool's processes together; 0 means none.
  std::uint32_t hardMemoryLimitInMBForPool = 0;

  /// Counts of nodes on this hypervisor.
  int minNumberOfNodes = HypervisorSettings::defaultMinNumberOfNodes;
  int maxNumberOfNodes = HypervisorSettings::defaultMaxNumberOfNodes;
  int minNumberOfAvailableNodes = 0;

  bool limitConnectionToFirstCASUser = false;
  bool limitConnectionToFirstTenant = false;
  /// A launch skips the load check.
  bool ignoreOverload = false;
  /// Idle nodes are killed rather than asked to stop.
  bool forceKill = false;
  /// Usage statistics are collected.
  bool usage = false;
  bool noWebSocket = false;
  bool noProcessCreationForWebSocket = false;
  /// The pool is the library's own, and its nodes count in no load figure.
  bool internal = false;

  /// Adds the members of a pool object of the settings, all but "names".
  void Write(JSON::JOStream& out) const;
  /// Adds only the flags, estimates and limits, as far as they differ from the defaults.
  void WriteLimits(JSON::JOStream& out, int defaultMinNumberOfAvailableNodes) const;

  /// Adds the members by which the pool is declared to linked hypervisors, all but "poolName".
  void WriteDeclaration(JSON::JOStream& out) const;
  /// The pool that such a declaration describes. It has no launcher and a maximum of 0 nodes.
  static PoolSettings FromDeclaration(const JSON::JIStream& declaration);
  /// Whether a hypervisor that declares the pool so may be linked with this one.
  bool IsCompatible(const JSON::JIStream& declaration) const;
};

}  // namespace QZ
