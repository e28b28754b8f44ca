/*
 * Links two hypervisors over one connection by an exchange of four messages. The linking side
 * dials and sends "doLink", the target describes itself in "newHypervisor", the linking side
 * checks that, enters the target and sends "newHypervisorAdded", and the target enters the linker
 * and closes with "addDistantNodesToNewHyp". The linking side holds at most one requested link in
 * pending_, from the start of the dial until its requester is answered. While pending_->dial is
 * set there is no connection yet; once it is reset, the handshake runs on pending_->connection.
 */
#include "hypervisor/grid/link_handshake.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <qz/core/clock.h>

#include "auth/authentication_settings_impl.h"
#include "core/json/optional_members.h"
#include "engine/engine.h"
#include "engine/node_socket.h"
#include "hypervisor/grid/distant_nodes.h"
#include "hypervisor/grid/hypervisor_grid.h"
#include "hypervisor/grid/link_keeper.h"
#include "hypervisor/hypervisor_core.h"
#include "hypervisor/message_router.h"
#include "hypervisor/monitoring/elastic_scaling.h"
#include "hypervisor/nodes/node_lifecycle.h"
#include "hypervisor/pools/pool_table.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"
#include "log/forwarders.h"
#include "transport/socket.h"

namespace QZ {
namespace {

constexpr std::string_view kSucceeded = "SUCCEEDED";
constexpr std::string_view kBusy = "BUSY";
constexpr std::string_view kError = "ERROR";
// Counted from the start of the dial, and looked at only when another "link" request comes in.
constexpr double kMaxHandshakeInSeconds = 60;

// Either both sides use authentication or neither does. When both do, their URLs have to agree.
bool hasSameAuthentication(const HypervisorSettingsImpl& settings, const JSON::JIStream& description) {
  if (!settings.HasAuthentication()) return !description.Exist("credentials");
  return description.Exist("credentials") &&
         settings.authentication->HasSameUrls(description.ReadObject("credentials"));
}

}  // namespace

// The callback runs on a dialling thread under the dialer's lock, so it only posts a message;
// HandleLinkConnected does the work. It holds the core by reference, so the core must outlive the
// dialer.
LinkHandshake::LinkHandshake(const Needs& needs)
    : parts_(needs), dialer_([&core = needs.core] { core.Post(makeMessage("linkConnected")); }) {}

void LinkHandshake::AddRoutes(MessageRouter& router) {
  router.Add(Senders::kPeer, "link", this, &LinkHandshake::HandleLink);
  router.Add(Senders::kLocal, "linkConnected", this, &LinkHandshake::HandleLinkConnected);
  router.Add(Senders::kPeer, "doLink", this, &LinkHandshake::HandleDoLink);
  router.Add(Senders::kPeer, "newHypervisor", this, &LinkHandshake::HandleNewHypervisor);
  router.Add(Senders::kPeer, "newHypervisorAdded", this, &LinkHandshake::HandleNewHypervisorAdded);
  router.Add(Senders::kPeer, "addDistantNodesToNewHyp", this, &LinkHandshake::HandleAddDistantNodesToNewHyp);
  router.Add(Senders::kPeer, "removeLink", this, &LinkHandshake::HandleRemoveLink);
}

// The linking side.

void LinkHandshake::HandleLink(const IncomingMessage& message) {
  const JSON::JIStream& request = message.json;
  // The links are taken over whatever becomes of the request, even if it ends in an error or BUSY.
  parts_.grid.Links().AddLinks(request.ReadObjects("links"));
  // These two come before the test of pending_, so that a link that is lost or stuck does not make
  // the new request BUSY.
  EndLostLink();
  AbortStaleLink();

  const bool reversed = request.ReadBoolean("reverseLink");
  const HypervisorAddress target = readAddress(request.ReadObject("linkto"));
  const HypervisorAddress myself =
      reversed ? parts_.core.ownAddress : readAddress(request.ReadObject("myself"));
  if (target == HypervisorAddress()) {
    return message.Answer("ERROR: Link failed to " + request.ReadStdString("links") + ", linkto is unknown");
  }
  if (target == myself) return message.Answer(kSucceeded);
  // Tested before the existing links, so a request for a hypervisor that is already linked still
  // gets BUSY while another link is being made.
  if (pending_) return message.Answer(kBusy);
  if (parts_.grid.HasPeer(target)) return message.Answer(kSucceeded);

  Log::qzHypervisorLinkRequest_v2(parts_.core.ownAddress, target);
  Mode mode = Mode::kOrdinary;
  // Without "fastRepair" the mode stays ordinary, whether the link is reversed or not. With it, a
  // reversed request means that the target came back, any other that the linker did.
  if (request.ReadBoolean("fastRepair")) mode = reversed ? Mode::kTargetCameBack : Mode::kLinkerCameBack;
  // Returns at once. The outcome waits in the dialer under this number until "linkConnected" is
  // handled, and pending_ keeps the number to recognise it.
  const LinkDialer::Number dial =
      dialer_.Start(DialedHost(target.hostname), target.port, parts_.core.settings.sslForSocket);
  pending_ = PendingLink{message.channel, target, getCurrentTime(), mode, dial};
}

void LinkHandshake::EndLostLink() {
  // During the dial there is no connection to lose. After that, one the engine no longer holds has
  // closed, and no further message will come to end the pending link.
  if (!pending_ || pending_->dial || parts_.core.engine.GetClients().Contains(pending_->connection)) return;
  // The target may have dropped it in favour of a connection of its own.
  AnswerPendingLink(pending_->connection, parts_.grid.HasPeer(pending_->target) ? kSucceeded : kError);
}

void LinkHandshake::AbortStaleLink() {
  // A dial is left to end by itself: if it fails, it comes back without a socket and
  // HandleLinkConnected answers the requester.
  if (!pending_ || pending_->dial) return;
  const bool abandoned = pending_->requester.GetStatus() == Status::kClosed;
  // With the requester gone nobody waits for the answer, so the link ends at once, whatever its
  // age. Otherwise it is kept up to and including 60 seconds and ended by the first request after
  // that.
  if (!abandoned && getCurrentTime() - pending_->startTime <= kMaxHandshakeInSeconds) return;
  FailLink(pending_->connection, "Abort link. Hypervisors are connected but can't send messages to " +
                                     pending_->connection.GetPeerAddress() +
                                     ". Check the network configuration.");
}

// Blocks until the target has answered the ping. True means only that the target was reached: the
// handshake follows later, and since nothing becomes pending, its outcome is not reported to the
// caller.
bool LinkHandshake::DoLink(const std::string& host, uint32_t port) {
  std::unique_ptr<Socket> socket =
      LinkDialer::Dial(DialedHost(host), port, parts_.core.settings.sslForSocket);
  if (!socket) return false;
  dialer_.Deliver(std::move(socket));
  return true;
}

std::string LinkHandshake::DialedHost(const std::string& host) const {
  // A loopback name is replaced by our own host name for the dial only; pending_ keeps the target
  // as it was requested.
  return isLoopbackName(host) ? parts_.core.ownAddress.hostname : host;
}

void LinkHandshake::HandleLinkConnected(const IncomingMessage& message) {
  if (!message.sender.IdEquals(kLocalClientId)) return;
  // Takes all finished dials at once, so one message may find several and the next none. A dial
  // whose number is neither delivered nor pending is dropped, and its socket closes with the list.
  for (LinkDialer::Dialled& dialled : dialer_.TakeDialled()) {
    if (dialled.number == LinkDialer::kDelivered) {
      SendDoLink(Attach(std::move(dialled.socket)), Mode::kOrdinary);
    } else if (pending_ && pending_->dial == dialled.number) {
      // Marks the step from dialling to the handshake; from here on EndLostLink and AbortStaleLink
      // look after the link.
      pending_->dial.reset();
      // The connection is stored before the call, because AnswerPendingLink answers only for the
      // connection that is pending.
      ContinuePendingLink(pending_->connection = Attach(std::move(dialled.socket)));
    }
  }
}

Client LinkHandshake::Attach(std::unique_ptr<Socket> socket) const {
  // A failed dial becomes an empty client, which IsUnclaimed turns down in ContinuePendingLink.
  if (!socket) return {};
  return parts_.core.engine.GetClients().AddConnection(
      std::make_shared<NodeSocket>(std::move(socket), false));
}

// Takes the connection by value, because answering clears pending_, which holds the original.
void LinkHandshake::ContinuePendingLink(Client connection) {
  if (!IsUnclaimed(connection)) {
    AnswerPendingLink(connection, "ERROR: Link failed to " + pending_->target.ToString());
  } else if (parts_.grid.HasPeer(pending_->target)) {
    // The target may have linked with us during the dial. The request is then fulfilled and the
    // new connection is surplus.
    EndLink(connection, kSucceeded);
  } else {
    SendDoLink(connection, pending_->mode);
  }
}

void LinkHandshake::SendDoLink(const Client& connection, Mode mode) const {
  const HypervisorCore& core = parts_.core;
  JSON::JOStream opening = makeMessage("doLink").Add("origin", toJson(core.ownAddress));
  UniqueName::Serialize(opening, core.localClient.GetChannelUid(), std::nullopt);
  // The value 1 asks the target to invite us to repair, 0 asks for nothing. When the target came
  // back the field is left out, since this side sends the invitation in
  // HandleAddDistantNodesToNewHyp.
  if (mode != Mode::kTargetCameBack) opening.Add("fastRepair", mode == Mode::kLinkerCameBack ? 1 : 0);
  core.Send(connection, opening);
}

void LinkHandshake::HandleNewHypervisor(const IncomingMessage& message) {
  const JSON::JIStream& description = message.json;
  const Client& connection = message.sender;
  if (!IsUnclaimed(connection)) return;
  if (description.Exist("busy")) return EndLink(connection, kBusy);

  const HypervisorAddress target = readAddress(description);
  // The table takes an address only once, so a second connection to the same target is ended
  // before AddPeer.
  if (parts_.grid.HasPeer(target)) return EndLink(connection, kSucceeded);
  // Checked before the target is entered, so an incompatible hypervisor does not get into the
  // table.
  if (const std::string_view obstacle = FindIncompatibility(description); !obstacle.empty()) {
    return FailLink(connection, "IMPOSSIBLE TO CONNECT to " + target.ToString() + std::string(obstacle));
  }

  // The id has to exist first: it goes into the acceptance and tells WriteDistantNodes whom the
  // nodes are written for.
  const uint32_t id = parts_.grid.AddPeer(connection, description);
  JSON::JOStream acceptance = Introduce("newHypervisorAdded").Add("index", id);
  // Our last command goes into the acceptance only if merging theirs returns false; the target
  // then merges it in HandleNewHypervisorAdded.
  if (!parts_.elasticScaling.MergeLastCommand(description))
    parts_.elasticScaling.WriteLastCommand(acceptance);
  parts_.distantNodes.WriteDistantNodes(id, acceptance);
  // The requester is not answered yet: pending_ stays until the target's "addDistantNodesToNewHyp"
  // arrives.
  parts_.core.Send(connection, acceptance);
}

// Returns the first obstacle as the end of a sentence that begins with the target's address, or an
// empty view when there is none. The views refer to string literals and so outlive the call.
std::string_view LinkHandshake::FindIncompatibility(const JSON::JIStream& description) const {
  const HypervisorSettingsImpl& settings = parts_.core.settings;
  if (!PoolsCompatible(description)) {
    return ". The processProvisioning settings are not compatible, check this section of both hypervisors' "
           "settings.";
  }
  if (!hasSameAuthentication(settings, description)) {
    return ". The authentication settings are not compatible, check this section of both hypervisors' "
           "settings.";
  }
  if (description.ReadInt32("maxNodesByTenant") != settings.maxNodesByTenant ||
      description.ReadInt32("maxNodesByTenantByUser") != settings.maxNodesByTenantByUser) {
    return ". The gridLimits settings are not compatible, check this section of both hypervisors' settings.";
  }
  // One side with the feature is enough to forbid the link; the same goes for distant provisioning
  // below.
  if (settings.processServices || description.Exist("processServices")) {
    return ". Process Services is activated: Hypervisor link is forbidden.";
  }
  if (settings.HasDistantProvisioning() || description.ReadBoolean("distantProvisioning")) {
    return ". There is Distant Provisioning: Hypervisor link is forbidden.";
  }
  return {};
}

bool LinkHandshake::PoolsCompatible(const JSON::JIStream& description) const {
  // Only pools that both sides have under the same name are compared. A pool known to one side is
  // no obstacle, nor is an empty list.
  return std::ranges::all_of(description.ReadObjects("autoScalingPools"), [&](const JSON::JIStream& theirs) {
    const PoolResource* ours = parts_.pools.FindPoolResource(theirs.ReadStringView("poolName"));
    return !ours || ours->settings.IsCompatible(theirs);
  });
}

void LinkHandshake::HandleAddDistantNodesToNewHyp(const IncomingMessage& message) {
  const Client& connection = message.sender;
  // False when the connection is not in the table; the message is then ignored.
  if (!parts_.grid.HandlePeerInfos(connection, message.json)) return;
  parts_.distantNodes.ReadPeerPoolsAndNodes(message.json, connection);
  parts_.grid.Links().SetResult(readAddress(message.json), LinkResult::kSucceeded);
  // Has to come before the answer, which clears pending_ and the mode with it.
  if (IsPendingOn(connection) && pending_->mode == Mode::kTargetCameBack)
    parts_.keeper.InviteToRepair(connection);
  AnswerPendingLink(connection, kSucceeded);
}

void LinkHandshake::AnswerPendingLink(const Client& connection, std::string_view answer) {
  // Callers need not know whether a request waits on this connection: on the target's side, or for
  // a link made by DoLink, nothing happens here.
  if (!IsPendingOn(connection)) return;
  pending_->requester.AnswerText(Message(answer));
  pending_.reset();
}

// The target.

void LinkHandshake::HandleDoLink(const IncomingMessage& message) {
  // Entry 0 carries our own address, so this also turns away a connection that we opened to
  // ourselves.
  if (parts_.grid.HasPeer(readAddress(message.json.ReadObject("origin")))) {
    return message.Answer(makeMessage("newHypervisor").Add("busy", true));
  }
  // "newHypervisorAdded" is not read for this flag, so the connection is remembered until that
  // message arrives on it.
  if (message.json.ReadInt32("fastRepair") == 1) returningLinker_ = message.sender;

  const HypervisorSettingsImpl& settings = parts_.core.settings;
  // The linker is not entered yet. It compares this description with its own settings, and only
  // its acceptance makes this side add it.
  JSON::JOStream description = Introduce("newHypervisor")
                                   .Add("maxNodesByTenant", settings.maxNodesByTenant)
                                   .Add("maxNodesByTenantByUser", settings.maxNodesByTenantByUser)
                                   .Add("distantProvisioning", settings.HasDistantProvisioning());
  addIfSet(description, "processServices", settings.processServices);
  // The name that came with "doLink" goes back in the description, where the linker's AddPeer
  // reads it to identify the connection.
  UniqueName::From(message.json).Serialize(description);
  parts_.pools.WriteAutoScalingPools(description);
  parts_.grid.WriteProbes(description);
  parts_.elasticScaling.WriteLastCommand(description);
  if (settings.HasAuthentication()) {
    JSON::JOStream credentials;
    settings.authentication->Serialize(credentials, /*full=*/false);
    description.Add("credentials", credentials);
  }
  message.Answer(description);
}

void LinkHandshake::HandleNewHypervisorAdded(const IncomingMessage& message) {
  const JSON::JIStream& acceptance = message.json;
  const Client& connection = message.sender;
  const HypervisorAddress linker = readAddress(acceptance);
  // The order matters: crossed links are settled only for a connection that is still free, and on
  // false that connection has already been ended. Once they are settled, AddPeer can enter the
  // linker.
  if (!IsUnclaimed(connection) || !SettleCrossedLinks(linker, connection)) return;

  const uint32_t id = parts_.grid.AddPeer(connection, acceptance);
  parts_.grid.Links().SetResult(linker, LinkResult::kSucceeded);
  parts_.elasticScaling.MergeLastCommand(acceptance);

  JSON::JOStream completion = makeMessage("addDistantNodesToNewHyp");
  parts_.core.ownAddress.Serialize(completion);
  parts_.distantNodes.WriteDistantNodes(id, completion);
  parts_.core.Send(connection, completion);
  if (connection == returningLinker_) {
    // Forgotten before the invitation, so that one return leads to one invitation.
    returningLinker_ = Client();
    parts_.keeper.InviteToRepair(connection);
  }

  // Finds the entry by its connection, so it has to follow AddPeer, which does not read the probes
  // and the monitoring users.
  parts_.grid.HandlePeerInfos(connection, acceptance);
  parts_.distantNodes.ReadPeerPoolsAndNodes(acceptance, connection);
}

/// When two hypervisors link with each other at the same moment, both keep the connection that the one with
/// the smaller address opened. False when that is not `connection`.
bool LinkHandshake::SettleCrossedLinks(const HypervisorAddress& linker, const Client& connection) {
  const Client ours = parts_.grid.FindNodeId(linker);
  if (!ours.IsIdentified()) return true;
  // Suppose A is smaller than B. On B the linker A wins, and B ends the connection it opened
  // itself; on A the linker B loses, and A ends B's connection. Both are left with the one that A
  // opened.
  const bool theirsWins = linker < parts_.core.ownAddress;
  // Ending either connection counts as success for a waiting requester, since the two hypervisors
  // are linked all the same.
  EndLink(theirsWins ? ours : connection, kSucceeded);
  return theirsWins;
}

// Both.

JSON::JOStream LinkHandshake::Introduce(std::string_view messageName) const {
  const HypervisorSettingsImpl& settings = parts_.core.settings;
  // AddPeer on the other side reads these keys, so both messages that begin here can serve it as
  // an introduction.
  JSON::JOStream message = makeMessage(messageName)
                               .Add("group", settings.group)
                               .Add("vmInstanceId", settings.vmInstanceId)
                               .Add("vmInstanceNumber", settings.vmInstanceNumber);
  addIfSet(message, "simulController", settings.IsSimulationController());
  parts_.core.ownAddress.Serialize(message);
  return message;
}

/// Only a connection that is nobody's yet can become a hypervisor's. One that has been removed would never be
/// heard of again, so its entry would stay.
bool LinkHandshake::IsUnclaimed(const Client& connection) const {
  return connection.IdEquals(kAnonymousClientId) && parts_.core.engine.GetClients().Contains(connection);
}

void LinkHandshake::HandleRemoveLink(const IncomingMessage& message) {
  // Ignored while a link is being made, whichever connection the message came on.
  if (pending_) return;
  FailLink(message.sender, "Remove link. Hypervisors are connected but can't send messages to " +
                               message.sender.GetPeerAddress() + ".");
}

// By value, because AbortStaleLink passes pending_->connection down to here and the answer clears
// pending_ before the connection is removed.
void LinkHandshake::EndLink(Client connection, std::string_view answer) {
  AnswerPendingLink(connection, answer);
  parts_.lifecycle.RemoveClient(std::move(connection));
}

void LinkHandshake::FailLink(const Client& connection, const std::string& reason) {
  // The full reason goes to the published errors, while a waiting requester gets only "ERROR".
  parts_.core.errors.PublishError(reason);
  EndLink(connection, kError);
}

}  // namespace QZ
