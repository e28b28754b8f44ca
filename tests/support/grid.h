#pragma once

#include <string>
#include <vector>

#include "support/hypervisor_process.h"

namespace QZ::Testing {

/// The same, in test mode: a supervision pass every half second, and no watch on silent hypervisors.
HypervisorOptions inTestMode(HypervisorOptions options = {});

/// Runs the link command for `hypervisor` and `others`; throws when it fails.
void link(const HypervisorProcess& hypervisor, const std::vector<const HypervisorProcess*>& others);

/// Its answer to "nbHypervisors".
int countHypervisors(const HypervisorProcess& hypervisor);
[[nodiscard]] bool waitForGridOf(const HypervisorProcess& hypervisor, int count);

/// A pool object for workers that are `NamedNode`s. Each is called `label`, a blank and its pid, and prints
/// "worker " and that name when it starts.
std::string namedWorkerPool(const std::string& pool, const std::string& label,
                            const std::string& members = {});
/// The command that starts such a worker by hand, given `HypervisorProcess::ClientVariables`. It prints
/// "ready" once it is accepted.
Arguments namedWorker(const std::string& pool, const std::string& label);

}  // namespace QZ::Testing
