#include "cli/commands.h"
#include "hypervisor/client/console.h"

namespace QZ {

int commandProbes(const HypervisorCommandLine&) {
  printLine("ERROR: This build has no probes node");
  return ExitCode::kWrongUse;
}

}  // namespace QZ
