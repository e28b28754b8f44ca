/*
 * Takes the listeners that nodes declare, checks them, writes them into the node's vertex and has
 * the broker complete the links that were pending for that kind. A "listen!" goes through
 * HandleListen, which removes the node, rejects its peer or passes on to Record. A WebSocket
 * listener may need a URL first: from the declaration, from the settings, or from a mapper program
 * whose answer comes later as "transmit". A delayed message bounds that wait. Both messages find
 * the node again by port and host, so the port has to be set before either is handled.
 */
#include "hypervisor/nodes/listen_declarations.h"

#include <fmt/format.h>

#include <qz/core/json/jistream.h>

#include "engine/engine.h"
#include "hypervisor/graph/connection_broker.h"
#include "hypervisor/graph/node_description.h"
#include "hypervisor/graph/node_graph.h"
#include "hypervisor/hypervisor_core.h"
#include "hypervisor/message_router.h"
#include "hypervisor/monitoring/monitoring.h"
#include "hypervisor/nodes/link_requests.h"
#include "hypervisor/nodes/listen_check.h"
#include "hypervisor/nodes/node_lifecycle.h"
#include "hypervisor/nodes/stranger_declarations.h"
#include "hypervisor/pools/process_supervisor.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"
#include "node/context_impl.h"
#include "system/command_line.h"
#include "system/process_registry.h"
#include "system/processes.h"

namespace QZ {
namespace {

constexpr std::string_view kMapperTimer = "checkReverseProxyTimeout";

// Port -1, or a shared memory seed of 0, is how a node says that listening failed. A declaration
// with "distant" is never taken that way, whatever its numbers are, and neither is a type that
// matches none of these kinds.
bool reportsNoListener(const JSON::JIStream& declaration) {
  if (declaration.Exist("distant")) return false;
  const std::optional<ConnectionKind> kind = toConnectionKind(declaration.ReadInt32("type"));
  if (kind == ConnectionKind::kSharedMemory) return declaration.ReadUint32("shm") == 0;
  return (kind == ConnectionKind::kSocket || kind == ConnectionKind::kWebSocket) &&
         declaration.ReadInt32("port") == -1;
}

}  // namespace

void ListenDeclarations::AddRoutes(MessageRouter& router) {
  router.AddForNodes("listen!", [this](GraphNode& node, const IncomingMessage& message) {
    HandleListen(node, message.json);
  });
  router.Add(Senders::kLocal, "transmit", this, &ListenDeclarations::HandleTransmit);
  // The delayed message that RunMapper posts comes back through the router under this name.
  router.Add(Senders::kLocal, kMapperTimer, this, &ListenDeclarations::HandleReverseProxyTimeout);
}

void ListenDeclarations::HandleListen(GraphNode& node, const JSON::JIStream& declaration) {
  // Comes first and returns at once, because the removal can destroy the vertex behind `node`.
  if (reportsNoListener(declaration)) return parts_.lifecycle.RemoveClient(node.GetClient());

  auto complaint = checkListenDeclaration(declaration, node.GetPool(), parts_.core.settings);
  // Runs only when the general check has passed, since it may charge the stranger for the URL.
  if (!complaint) complaint = CheckStranger(node, declaration);
  if (!complaint) return Record(node, declaration);

  const std::string report =
      "Failed to validate connection settings for " + describeNode(node) + ": " + *complaint;
  parts_.monitoring.RecordHypervisorEvent(report, kFail);
  parts_.core.errors.PublishError(report);
  parts_.links.RejectPeer(node, declaration);
}

/// A stranger's URL is short, and counts among what strangers hold while it is kept.
std::optional<std::string> ListenDeclarations::CheckStranger(const GraphNode& node,
                                                             const JSON::JIStream& declaration) {
  const Client& client = node.GetClient();
  if (client.IsVouchedFor() || declaration.Exist("distant")) return std::nullopt;
  if (std::string complaint = findOverlongListenerMember(declaration); !complaint.empty()) return complaint;
  const bool keepsUrl = toConnectionKind(declaration.ReadInt32("type")) == ConnectionKind::kWebSocket;
  // The call itself does the counting, so it stands last: a declaration turned down for its length
  // is not charged, and neither is a listener that is not a WebSocket.
  if (keepsUrl && !parts_.lifecycle.HoldStrangerUrl(client, declaration.ReadStringView("url").size()))
    return "the nodes declared through WebSocket ports would hold more than they may";
  return std::nullopt;
}

void ListenDeclarations::Record(GraphNode& node, const JSON::JIStream& declaration) {
  const std::optional<ConnectionKind> kind = toConnectionKind(declaration.ReadInt32("type"));
  if (!kind) return;
  NodeListeners& listeners = node.Listeners();
  switch (*kind) {
    case ConnectionKind::kSharedBuffer:
      break;
    case ConnectionKind::kSharedMemory:
      // The first seed that is not 0 stays: after 5, a declaration of 7 leaves 5 and still
      // completes what is pending. As long as there is no seed, the links go on waiting.
      if (listeners.shmSeed == 0) listeners.shmSeed = declaration.ReadUint32("shm");
      if (listeners.shmSeed == 0) return;
      break;
    case ConnectionKind::kSocket:
      listeners.socketPort = declaration.ReadInt32("port");
      listeners.socketSsl = declaration.ReadBoolean("ssl");
      break;
    case ConnectionKind::kWebSocket:
      // Leaves before the common completion below, because the URL may still have to come from the
      // mapper. SetWebSocketUrl completes the links instead.
      return RecordWebSocket(node, declaration);
  }
  parts_.broker.CompletePendingOfKind(node, *kind);
}

void ListenDeclarations::RecordWebSocket(GraphNode& node, const JSON::JIStream& declaration) {
  const HypervisorSettingsImpl& settings = parts_.core.settings;
  const int32_t port = declaration.ReadInt32("port");
  std::string url = declaration.ReadStdString("url");

  // A URL in the declaration wins, and then neither the mapper nor the settings are consulted.
  // Without one the mapper goes first, then the URI that the settings give for the port. If there
  // is none either, the port is recorded with an empty URL and the links are completed all the
  // same.
  if (url.empty() && !declaration.Exist("distant")) {
    if (!settings.reverseProxyMapper.empty()) return RunMapper(node, declaration);
    url = settings.GetReverseProxyURI(port).value_or("");
    if (!url.empty() && !declaration.Exist("noSelfConnect")) ProbeReverseProxy(url);
  }
  node.SetWebPort(port, declaration.ReadBoolean("ssl"));
  SetWebSocketUrl(node, std::move(url));
}

/// The listener counts as declared only once the mapper has sent its URL with "transmit".
void ListenDeclarations::RunMapper(GraphNode& node, const JSON::JIStream& declaration) {
  const HypervisorSettingsImpl& settings = parts_.core.settings;
  const int32_t port = declaration.ReadInt32("port");
  const std::string& hostname = node.GetIdentity().hostname;
  // Only these arguments go through joinCommandLine. The mapper setting is put in front of them as
  // it stands, so it can carry options of its own.
  const std::string arguments = joinCommandLine(
      {parts_.core.context.GetHypervisorAddress(), std::to_string(port), node.GetFirstHost(), hostname});
  const ExecuteOutcome mapper = parts_.processes.RunCommand(settings.reverseProxyMapper + ' ' + arguments, "",
                                                            LaunchFlag::kInternalsBox);
  if (failed(mapper.result)) return parts_.links.RejectPeer(node, declaration);
  // FindPortOwner recognises the node by this port when "transmit" or the time-out arrives. It is
  // not set for a mapper that failed to start.
  node.SetWebPort(port, declaration.ReadBoolean("ssl"));

  // The node must not get to name the process that the time-out kills.
  JSON::JOStream timer(declaration);
  // The copied "port" and this "privateIP" are the two members that FindPortOwner reads when the
  // time-out is handled.
  timer.Add("_", kMapperTimer).Add("privateIP", hostname).Delete("name").Delete("pid");
  if (std::string name; getProcessName(mapper.pid, name)) timer.Add("name", name).Add("pid", mapper.pid);
  parts_.core.PostDelayedFor(node.GetId(), timer, settings.reverseProxyTimeoutInSeconds);
}

void ListenDeclarations::ProbeReverseProxy(const std::string& url) {
  std::string report;
  // The outcome is only reported. RecordWebSocket records the URL even if the ping fails.
  const bool reached = Engine::PingReverseProxy(url, report);
  parts_.monitoring.RecordHypervisorEvent(report, reached ? kOk : kFail);
  if (!reached) parts_.core.errors.PublishError(report);
}

void ListenDeclarations::SetWebSocketUrl(GraphNode& node, std::string url) {
  node.Listeners().webSocketUrl = std::move(url);
  parts_.broker.CompletePendingOfKind(node, ConnectionKind::kWebSocket);
}

void ListenDeclarations::Unmap(const GraphNode& node) {
  // The timer is filed under the node's id, and a node without a web port has never started one.
  if (node.Listeners().webPort != 0) parts_.core.CancelDelayedFor(node.GetId(), kMapperTimer);
  const std::string& unmapper = parts_.core.settings.reverseProxyUnmapper;
  const std::string& url = node.Listeners().webSocketUrl;
  // A node that leaves while its mapper is still awaited has no URL yet, so the unmapper is not
  // run for it.
  if (unmapper.empty() || url.empty()) return;
  parts_.processes.RunCommand(unmapper + ' ' + quoteArgument(url), "", LaunchFlag::kInternalsBox);
}

GraphNode* ListenDeclarations::FindPortOwner(const JSON::JIStream& message) const {
  const int32_t port = message.ReadInt32("port");
  const std::string_view host = message.ReadStringView("privateIP");
  // Searches one sort of client at a time. If a socket node and a WebSocket node both own port
  // 8080 on the same host, the socket node is found and the second search does not take place.
  const auto findOwner = [&](bool byWebSocket) {
    return parts_.graph.FindNode([&](const GraphNode& node) {
      return !node.IsDistant() && node.GetClient().IsWebSocket() == byWebSocket &&
             node.OwnsWebPort(port, host);
    });
  };
  // A stranger can declare any port, and must not get the URL or the time-out that is meant for a node.
  GraphNode* owner = findOwner(/*byWebSocket=*/false);
  return owner ? owner : findOwner(/*byWebSocket=*/true);
}

void ListenDeclarations::HandleTransmit(const IncomingMessage& message) {
  std::string url = message.json.ReadStdString("url");
  if (message.json.ReadInt32("rc") != 0)
    parts_.core.errors.PublishError("ReverseProxy ping failed to the URL " + url);
  GraphNode* node = FindPortOwner(message.json);
  if (!node) return;
  // Any "transmit" that finds its node ends the wait, even one whose URL is turned down below.
  parts_.core.CancelDelayedFor(node->GetId(), kMapperTimer);

  const NodeListeners& listeners = node->Listeners();
  // The first URL stays. Receiving the same one again is no error and merely completes whatever is
  // pending by now.
  if (listeners.webSocketUrl.empty() || listeners.webSocketUrl == url)
    return SetWebSocketUrl(*node, std::move(url));
  parts_.core.errors.PublishError(
      fmt::format("A different url has already been transmitted for the web port {}\n{} != {}",
                  listeners.webPort, url, listeners.webSocketUrl));
}

void ListenDeclarations::HandleReverseProxyTimeout(const IncomingMessage& message) {
  GraphNode* node = FindPortOwner(message.json);
  if (!node) return;
  const int32_t pid = message.json.ReadInt32("pid");
  std::string name;
  // The pid may belong to another process by now, so the name noted at the launch has to match
  // before anything is killed.
  if (getProcessName(pid, name) && name == message.json.ReadStringView("name") && killProcess(pid)) {
    parts_.core.errors.PublishError(
        fmt::format("The reverse proxy script {} (pid={}) has been killed by the hypervisor.", name, pid));
  }
  // The peer is rejected whether or not there was a process left to kill: no URL has come in time.
  parts_.links.RejectPeer(*node, message.json);
}

}  // namespace QZ
