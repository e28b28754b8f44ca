#include "cli/commands.h"
#include "hypervisor/client/console.h"

namespace QZ {

int commandAuthentication(const HypervisorCommandLine&) {
  printLine("ERROR: This build has no authentication node");
  return ExitCode::kWrongUse;
}

}  // namespace QZ
