/*
 * Opens the link to the hypervisor, reserves and opens the node's endpoints, and queues the
 * message that describes the node. A start runs through `Register`; a dropped link comes back
 * through `Reconnect`, which begins a new link generation and leaves ports and endpoints alone.
 * Both share `OpenLink` and `Declare`. Failures travel up as text, and the public call that began
 * the attempt publishes them. `linkChange_` keeps reconnecting and dropping apart.
 */
#include "node/registration.h"

#include <qz/core/environment.h>
#include <qz/node/node.h>

#include "core/json/optional_members.h"
#include "core/revision.h"
#include "core/whole_number.h"
#include "node/audience.h"
#include "node/context_impl.h"
#include "node/hypervisor_link.h"
#include "node/listeners.h"
#include "node/node_core.h"
#include "node/peer_dialer.h"
#include "system/system_information.h"
#include "transport/tls_library.h"
#include "transport/url.h"

namespace QZ {
namespace {

/// `QZ_NODE_INDEX` is "pool:number" in a process that the hypervisor launched for that pool.
std::optional<int> launchIndexOf(std::string_view pool) {
  const std::string value = getEnvAsString("QZ_NODE_INDEX");
  // The last colon splits the value, so the pool name may contain colons: for pool "a:b", the
  // value "a:b:3" gives 3. A value for another pool gives no index.
  const std::size_t colon = value.rfind(':');
  if (colon == std::string::npos || value.compare(0, colon, pool) != 0) return std::nullopt;
  return parseWholeNumber(value.substr(colon + 1));
}

}  // namespace

Registration::Registration(NodeCore& core, HypervisorLink& link, Listeners& listeners,
                           const Audience& audience)
    : core_(core),
      link_(link),
      listeners_(listeners),
      audience_(audience),
      index_(launchIndexOf(core.GetName())) {}

ResultCode Registration::ConnectToHypervisor(ContextImpl& context) {
  if (core_.IsStopped()) return kFail;
  // Stored before the attempt, because `EnsureHypervisorLink` later takes the context from the
  // core.
  core_.SetContext(context);
  if (const std::string error = Register(context); !error.empty()) {
    context.PublishError(error);
    return kFail;
  }
  core_.MarkStarted();
  return kOk;
}

Client Registration::EnsureHypervisorLink() {
  std::unique_lock lock(linkChange_);
  // Check and reconnection share the lock, so that two callers cannot both reconnect after one
  // drop.
  const std::string error = link_.IsReconnectionDue() ? Reconnect(*core_.GetContext()) : "";
  Client client = link_.GetClient();
  lock.unlock();

  // Published after unlocking, so that reporting never holds up other users of the link. The
  // client is returned even after a failure; `IsReconnectionDue` then tells callers of it.
  if (!error.empty()) core_.GetContext()->PublishError(error);
  return client;
}

void Registration::DropLinkIf(const std::function<bool()>& isIdle) {
  const std::lock_guard lock(linkChange_);
  // Without a transport there is nothing to drop, and `isIdle` is not asked. It runs under the
  // lock, so it must not call `EnsureHypervisorLink`, which locks the same non-recursive mutex.
  if (link_.GetClient().GetTransport() && isIdle()) link_.Drop();
}

std::string Registration::Register(ContextImpl& context) {
  // Comes first, so that a port that cannot be had ends the start before a link is opened.
  if (const std::string error = listeners_.ReservePorts(); !error.empty()) return CannotStart(error);

  if (!context.NoHypervisor()) {
    if (std::string error = OpenLink(context); !error.empty()) return error;
  } else if (!link_.HasClientNumber()) {
    // No hypervisor will assign a number, so the node draws its own. A repeated start finds it and
    // skips this step.
    link_.DrawOwnNumber();
    if (Node* node = core_.GetNode()) node->OnHypervisorConnect();
  }

  if (std::string error = listeners_.OpenConfigured(); !error.empty()) return error;
  // Has to follow `OpenConfigured`, as the message lists the endpoints.
  if (!context.NoHypervisor()) Declare(context);
  return {};
}

std::string Registration::Reconnect(ContextImpl& context) {
  link_.BeginGeneration();
  std::string error = OpenLink(context);
  if (error.empty()) Declare(context);
  return error;
}

std::string Registration::OpenLink(ContextImpl& context) {
  const Client hypervisor = link_.GetClient();
  if (hypervisor.GetTransport()) return {};  // Left by a start that failed later on.

  const std::string address = context.GetHypervisorAddress();
  const std::string& proxy = core_.GetSettings().proxy;
  // Checked before connecting, so that the error names the missing library instead of an
  // unreachable hypervisor.
  if (isSecureUrl(address, proxy) && !TlsLibrary::IsAvailable()) {
    return CannotStart("QZSSL/QZCrypto libraries can't be loaded");
  }

  const NodeUid& self = core_.GetUid();
  const ChannelUid channel(self, ChannelUid::generate{});
  // Set before connecting; `Declare` later sends the channel uid drawn here.
  hypervisor.SetIdentity(kHypervisorClientId, UniqueName::From(channel, self, std::nullopt), self);

  Engine& engine = core_.GetEngine();
  const bool bySocket = context.IsSocketLink();
  if (bySocket ? engine.ConnectSocketUrl(hypervisor, address)
               : engine.ConnectWebSocketFor(hypervisor, address, webSocketOptionsOf(core_.GetSettings()))) {
    return {};
  }
  const std::string route = bySocket || proxy.empty() ? "" : " through proxy " + proxy;
  const std::string fault = context.DescribeAddressFault();
  return CannotStart("No Hypervisor was found listening on " + address + route + (fault.empty() ? "" : ": ") +
                     fault);
}

void Registration::Declare(const ContextImpl& context) {
  const NodeSettings::Values& settings = core_.GetSettings();
  const Audience::Limits limits = audience_.GetLimits();
  const Client hypervisor = link_.GetClient();

  JSON::JOStream message;
  message.Add("_", "createNode").Add("revision", kBuildRevision).Add("user", getUsername());
  message.Add("pool", core_.GetName()).Add("identifier", core_.GetIdentifier());
  message.Add("uuid", core_.GetUid().GetStringView());
  UniqueName::Serialize(message, hypervisor.GetChannelUid(), std::nullopt);
  addIfSet(message, "containerized", settings.containerized);
  addIfSet(message, "direct", settings.directConnection);
  addIfSet(message, "podId", settings.podId);
  addIfSet(message, "hostname", settings.privateIp);
  addIfSet(message, "tenant", limits.tenant);
  addIfSet(message, "lft", limits.limitToTenant);
  addIfSet(message, "lfu", limits.limitToCASUser);
  if (index_) message.Add("index", *index_);
  if (context.IsSocketLink()) message.Add("pid", getPid());
  if (const auto endpoints = listeners_.Declare(); !endpoints.empty()) message.Add("listen", endpoints);

  // Goes ahead of messages that were queued while the link was down, so that the hypervisor learns
  // of the node before it reads them.
  core_.GetEngine().QueueOutgoingFirst(hypervisor, HeaderWord::Make(false), message.ToMessage());
}

std::string Registration::CannotStart(const std::string& reason) const {
  return "A node from pool '" + core_.GetName() + "' can't start. " + reason;
}

}  // namespace QZ
