#include <memory>
#include <string>
#include <string_view>

#include <qz/core/json/jistream.h>

#include "cli/authentication_node.h"
#include "cli/commands.h"
#include "cli/target.h"
#include "hypervisor/client/console.h"
#include "hypervisor/hypervisor_core.h"
#include "node/context_impl.h"

namespace QZ {
namespace {

constexpr char kLoopback[] = "127.0.0.1";

bool isLoopback(std::string_view address) {
  return address.starts_with("127.") || address == "::1" || address == "localhost";
}

/// A node that listens on a port of its own may be reached from a network only when the hypervisor that it
/// serves is: without `onlyLocalConnection`, at a private address of its settings that is not a loopback
/// one. Settings that cannot be read keep it on loopback.
bool servesPrivateNetwork(const ContextImpl& context) {
  const Reply reply =
      askHypervisor(context.GetHypervisorAddress(), makeMessage("settings?"), Errors::kSilent);
  JSON::JIStream settings;
  if (!reply.Succeeded() || !settings.Parse(StringView(reply.text))) return false;
  const JSON::JIStream network = settings.ReadObject("network");
  const std::string privateAddress = network.ReadStdString("privateIP");
  return !network.ReadBoolean("onlyLocalConnection") && !privateAddress.empty() &&
         !isLoopback(privateAddress);
}

}  // namespace

int commandAuthentication(const HypervisorCommandLine& line) {
  const auto context = std::make_shared<ContextImpl>(getTargetAddress(line));
  context->RegisterErrors(printAnswer);
  NodeSettings settings;
  if (line.GetPort() > 0) {
    // Whoever reaches the port may connect, although only the hypervisor's nodes are served.
    settings.SetConnectionType(ConnectionType::kSocket)
        .SetSocketPort(line.GetPort())
        .SetContainerized()
        .SetSocketPortForStrangers();
    // The hypervisor dials the address that the node declares.
    if (!servesPrivateNetwork(*context)) settings.SetOnlyLocal().SetPrivateIp(kLoopback);
  }

  AuthenticationNode node(settings);
  if (failed(node.Start(*context))) return ExitCode::kWrongUse;
  node.WatchUntilStopped();
  return ExitCode::kSuccess;
}

}  // namespace QZ
