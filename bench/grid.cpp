/*
 * Links sixteen hypervisor processes into one grid and times a client on one of them as it selects
 * workers that belong to others. Sorting by port puts the client on a middle port, with one worker
 * at the lowest port, one at the highest and one at its own. Each remote pool is then compared
 * with the worker on the client's own hypervisor.
 */
#include "support/grid.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "selection.h"
#include "support/named_node.h"

namespace QZ::Bench {
namespace {

using namespace Testing;

constexpr size_t kGridSize = 16;

/// Links each with each, and returns them by port.
std::vector<const HypervisorProcess*> linkAll(const std::array<HypervisorProcess, kGridSize>& hypervisors) {
  std::vector<const HypervisorProcess*> linked;
  for (const HypervisorProcess& hypervisor : hypervisors) {
    // Each hypervisor links to all those before it, so every pair is linked once: 0 + 1 + ... + 15
    // = 120 links.
    if (!linked.empty()) link(hypervisor, linked);
    linked.push_back(&hypervisor);
  }
  if (!std::ranges::all_of(hypervisors, [](const auto& each) { return waitForGridOf(each, kGridSize); })) {
    throw std::runtime_error("the grid is not complete");
  }
  std::ranges::sort(linked, {}, &HypervisorProcess::Port);
  return linked;
}

/// The order of two hypervisors decides which of their nodes listens, so both cases are measured.
QZ_BENCH_GROUP(grid) {
  const std::array<HypervisorProcess, kGridSize> hypervisors;
  const std::vector<const HypervisorProcess*> byPort = linkAll(hypervisors);
  // Index 8 of 16 leaves eight lower ports and seven higher ones, so both orders exist.
  const HypervisorProcess& home = *byPort[kGridSize / 2];
  ChildProcess own(namedWorker("own", "worker"), home.ClientVariables());
  ChildProcess lower(namedWorker("lower", "worker"), byPort.front()->ClientVariables());
  ChildProcess higher(namedWorker("higher", "worker"), byPort.back()->ClientVariables());
  for (ChildProcess* worker : {&own, &lower, &higher}) {
    // Waiting here keeps the start of the workers out of the first samples.
    if (!worker->WaitForOutput("ready")) throw std::runtime_error("a worker has not started");
  }

  NodesLauncher launcher{Context(home.Port())};
  NamedNode& client = NamedNode::Launch(launcher, "client");
  for (const std::string pool : {"lower", "higher"}) {
    compare(
        "Select to first answer, " + pool + " port of 16", [&] { return secondsToFirstAnswer(client, pool); },
        "own hypervisor", [&] { return secondsToFirstAnswer(client, "own"); }, atMost(3));
  }
}

}  // namespace
}  // namespace QZ::Bench
