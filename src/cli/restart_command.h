#pragma once

#include <string>
#include <vector>

#include "transport/hypervisor_address.h"

namespace QZ {

/// The command line that replaces a hypervisor: the one that started it, set to wait for its ports and to
/// join the hypervisors that it is linked with now.
std::string makeRestartCommandLine(const std::string& startCommandLine,
                                   const std::vector<HypervisorAddress>& links);

}  // namespace QZ
