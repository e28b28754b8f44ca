#pragma once

#include <gmock/gmock.h>

#include <string>

#include <qz/node/select_options.h>

#include "support/grid.h"
#include "support/named_node.h"
#include "support/raw_peer.h"
#include "support/recording_node.h"

namespace QZ::Testing {

/// Members of a pool object.
inline constexpr char kOneClientEach[] = R"("maxNumConnectionsPerNode":1,"timeoutInSeconds":600)";

/// A node in this process that is a client of `hypervisor`.
class GridClient {
 public:
  explicit GridClient(const HypervisorProcess& hypervisor) : GridClient(Context(hypervisor.Port())) {}
  explicit GridClient(const Context& context)
      : launcher_(context), node_(NamedNode::Launch(launcher_, "client")) {}

  NamedNode* operator->() { return &node_; }
  NamedNode& operator*() { return node_; }

  /// The name of the node that a selection gives, which stays held; empty when there is none.
  std::string NameOf(StringView pool, const Criterion& criterion = {}) {
    return node_.AskName(held_.emplace_back(node_.Select(pool, criterion)));
  }
  /// The label of that node, if it is a `namedWorker`.
  std::string LabelOf(StringView pool, const Criterion& criterion = {}) {
    const std::string name = NameOf(pool, criterion);
    return name.substr(0, name.find(' '));
  }

  bool CanProvision(StringView pool, const Criterion& criterion = {}) {
    return node_.IsPoolProvisionable(pool, {.criterion = criterion});
  }

 private:
  NodesLauncher launcher_;
  NamedNode& node_;
  std::vector<NodeId> held_;
};

/// A hypervisor in test mode that provides these pool objects.
inline HypervisorOptions providing(const std::vector<std::string>& pools,
                                   const std::string& moreSettings = {}) {
  return inTestMode({.settings = provisioningOf(pools, "linearDistribution") +
                                 (moreSettings.empty() ? "" : "," + moreSettings)});
}

inline size_t countInOutput(HypervisorProcess& hypervisor, const std::string& text) {
  const std::string output = hypervisor.Process().Output();
  size_t count = 0;
  for (size_t at = 0; (at = output.find(text, at)) != std::string::npos; ++at) ++count;
  return count;
}

inline size_t countLaunches(HypervisorProcess& hypervisor) { return countInOutput(hypervisor, "worker "); }

/// Its own nodes of the pool and those that it knows of on other hypervisors.
[[nodiscard]] inline bool waitForNodes(const HypervisorProcess& hypervisor, const std::string& pool,
                                       size_t count) {
  return waitUntil([&] { return hypervisor.NodesOf(pool).size() == count; });
}

inline void kill(HypervisorProcess& hypervisor) {
  hypervisor.Process().Signal(SIGKILL);
  hypervisor.Process().Wait();
}

}  // namespace QZ::Testing
