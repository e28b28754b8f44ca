#include <memory>

#include "cli/authentication_node.h"
#include "cli/commands.h"
#include "cli/target.h"
#include "hypervisor/client/console.h"
#include "node/context_impl.h"

namespace QZ {

int commandAuthentication(const HypervisorCommandLine& line) {
  const auto context = std::make_shared<ContextImpl>(getTargetAddress(line));
  context->RegisterErrors(printAnswer);
  NodeSettings settings;
  if (line.GetPort() > 0)
    settings.SetConnectionType(ConnectionType::kSocket).SetSocketPort(line.GetPort()).SetContainerized();

  AuthenticationNode node(settings);
  if (failed(node.Start(*context))) return ExitCode::kWrongUse;
  node.WatchUntilStopped();
  return ExitCode::kSuccess;
}

}  // namespace QZ
