#include "support/grid.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "support/named_node.h"
#include "support/raw_peer.h"
#include "system/command_line.h"

namespace QZ::Testing {

QZ_ROLE(NamedWorker) {
  const std::string name = arguments[1] + ' ' + std::to_string(getpid());
  std::printf("worker %s\n", name.c_str());
  NodeSettings settings;
  if (const auto id = std::ranges::find(arguments, "-id"); id != arguments.end())
    settings.SetIdentifier(id[1]);
  NodesLauncher launcher{Context()};
  try {
    NamedNode::Launch(launcher, arguments[0], name, settings);
  } catch (const std::runtime_error&) {
    return 1;
  }
  std::puts("ready");
  launcher.WaitAll();
  return 0;
}

Arguments namedWorker(const std::string& pool, const std::string& label) {
  return role("NamedWorker", {pool, label});
}

std::string namedWorkerPool(const std::string& pool, const std::string& label, const std::string& members) {
  return launchedPool(pool, joinCommandLine(namedWorker(pool, label)) + " <QZ_OPTIONS>", members);
}

HypervisorOptions inTestMode(HypervisorOptions options) {
  options.variables["MKQTE_PID"] = std::to_string(getpid());
  return options;
}

void link(const HypervisorProcess& hypervisor, const std::vector<const HypervisorProcess*>& others) {
  Arguments addresses;
  for (const HypervisorProcess* other : others) addresses.push_back(other->Address());
  const Outcome outcome = hypervisor.Command("link", addresses);
  if (outcome.exitCode != 0) throw std::runtime_error("The link command failed:\n" + outcome.output);
}

int countHypervisors(const HypervisorProcess& hypervisor) {
  return RawPeer(hypervisor.Port()).Ask(R"({"_":"nbHypervisors"})").ReadInt32("answer");
}

bool waitForGridOf(const HypervisorProcess& hypervisor, int count) {
  return waitUntil([&] { return countHypervisors(hypervisor) == count; });
}

}  // namespace QZ::Testing
