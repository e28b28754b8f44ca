#include <memory>

#include <qz/core/json/jistream.h>

#include "cli/authentication_node.h"
#include "cli/commands.h"
#include "cli/target.h"
#include "hypervisor/client/console.h"
#include "hypervisor/hypervisor_core.h"
#include "node/context_impl.h"

namespace QZ {
namespace {

/// A node that listens on a port of its own keeps to the loopback interface when the hypervisor that it
/// serves does, since that hypervisor refuses any other listener. The settings of the running hypervisor say
/// so, which only its settings file can decide.
bool servesLocalOnlyHypervisor(const ContextImpl& context) {
  const Reply reply =
      askHypervisor(context.GetHypervisorAddress(), makeMessage("settings?"), Errors::kSilent);
  JSON::JIStream settings;
  return reply.Succeeded() && settings.Parse(StringView(reply.text)) &&
         settings.ReadObject("network").ReadBoolean("onlyLocalConnection");
}

}  // namespace

int commandAuthentication(const HypervisorCommandLine& line) {
  const auto context = std::make_shared<ContextImpl>(getTargetAddress(line));
  context->RegisterErrors(printAnswer);
  NodeSettings settings;
  if (line.GetPort() > 0) {
    settings.SetConnectionType(ConnectionType::kSocket).SetSocketPort(line.GetPort()).SetContainerized();
    if (servesLocalOnlyHypervisor(*context)) settings.SetOnlyLocal();
  }

  AuthenticationNode node(settings);
  if (failed(node.Start(*context))) return ExitCode::kWrongUse;
  node.WatchUntilStopped();
  return ExitCode::kSuccess;
}

}  // namespace QZ
