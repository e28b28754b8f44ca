#include "node/node_dispatcher.h"

#include <utility>

#include <qz/node/node.h>

#include "auth/secret_masking.h"
#include "core/printable.h"
#include "engine/channel_impl.h"
#include "engine/control_names.h"
#include "node/node_parts.h"

namespace QZ {
namespace {

bool isUserTraffic(HeaderType type, const Client& sender) {
  return sender.IsNode() && type != HeaderType::kLocalNotification;
}

/// What the hypervisor sends to the tools among its nodes, whose own handlers read it.
bool isForTools(std::string_view name) {
  return name == "load!" || name == "stopAnswer" || name == "status?";
}

}  // namespace

struct NodeDispatcher::Control {
  const JSON::JIStream& message;
  StringView text;
  const Client& sender;
  Channel& channel;
};

bool NodeDispatcher::HandleBeforeAuthentication(const Client& sender, const Binary& payload,
                                                Channel& channel) {
  if (sender.IsClosed()) {
    // Nothing of a rejected peer is handled. If it had left before, though, no "clientRejected" will remove
    // it.
    if (HeaderWord::GetType(ChannelImpl::Of(channel)->GetHeader()) == HeaderType::kLocalNotification)
      parts_.connections.OnClientClosed(sender);
    return true;
  }
  return parts_.gate.Holds(sender) && parts_.gate.HandleUnauthenticatedText(sender, payload, channel);
}

ResultCode NodeDispatcher::HandleBinaryMessage(HeaderType type, const Client& sender, const Binary& payload,
                                               Channel& channel) {
  Node* user = GetListeningUser();
  return user && isUserTraffic(type, sender) ? user->OnBinary(payload, channel) : kOk;
}

ResultCode NodeDispatcher::HandleTextMessage(HeaderType type, const Client& sender, const StringView& text,
                                             Channel& channel) {
  if (!isUserTraffic(type, sender)) return HandleControlMessage(sender, text, channel);
  Node* user = GetListeningUser();
  return user ? user->OnText(text, channel) : kOk;
}

bool NodeDispatcher::HandleSubscription(const StringView& topic) {
  Node* user = GetListeningUser();
  return user && user->OnSubscribe(topic);
}

void NodeDispatcher::OnConnectionRemoved(const Client& peer) { parts_.connections.OnConnectionRemoved(peer); }

void NodeDispatcher::OnHypervisorStopping(std::uint32_t delayedTimeout) {
  // The peers first: the user's handler may stop the node, which then sends nothing.
  for (const auto& pool : parts_.selections.GetPools()) pool->SendNodeStopping(delayedTimeout);
  parts_.core.GetEngine().PostText(JSON::JOStream()
                                       .Add("_", "callOnHypervisorStopping")
                                       .Add("delayedTimeout", delayedTimeout)
                                       .ToMessage());
}

bool NodeDispatcher::TrustsStoppingNotice(const Client& sender) { return !parts_.gate.Holds(sender); }

NodeDispatcher::Route NodeDispatcher::FindRoute(std::string_view name) {
  using Self = NodeDispatcher;
  static constexpr std::pair<std::string_view, Route> kRoutes[] = {
      // Connections and selections.
      {ControlName::kId,
       [](Self& self, const Control& in) {
         self.parts_.selections.CompleteSelection(in.message, in.sender);
       }},
      {ControlName::kConnect,
       [](Self& self, const Control& in) { self.parts_.connections.ConnectToPeer(in.message); }},
      {ControlName::kSetPool,
       [](Self& self, const Control& in) {
         self.parts_.connections.AcceptPeer(in.message, in.sender, in.channel);
       }},
      {ControlName::kCloseId,
       [](Self& self, const Control& in) { self.parts_.connections.OnCloseId(in.text, in.sender); }},
      {"webAdded", [](Self& self, const Control& in) { self.parts_.connections.OnWebAdded(in.message); }},
      {ControlName::kClientClosed,
       [](Self& self, const Control& in) { self.parts_.connections.OnClientClosed(in.sender); }},
      {"clientRemoved",
       [](Self& self, const Control& in) { self.parts_.connections.OnClientRemoved(in.message); }},
      {"clientRejected",
       [](Self& self, const Control& in) { self.parts_.connections.OnClientRejected(in.text); }},
      {"listen?", [](Self& self, const Control& in) { self.OnListenRequest(in.message, in.channel); }},
      // Timers.
      {"callback",
       [](Self& self, const Control& in) { self.parts_.callbacks.Fire(in.message.ReadUint64("cbId")); }},
      {ControlName::kSelectTimeout,
       [](Self& self, const Control& in) { self.parts_.selections.OnSelectTimeout(in.message); }},
      {"unusedTimeout", [](Self& self, const Control&) { self.parts_.peerEvents.OnUnusedTimeout(); }},
      // The node itself.
      {"setId", [](Self& self, const Control& in) { self.OnSetId(in.message); }},
      {ControlName::kDeclarationRefused,
       [](Self& self, const Control& in) {
         if (in.sender.IsHypervisor())
           self.parts_.errors.PublishError(printable(in.message.ReadStringView("error")));
       }},
      {"setIdentifier",
       [](Self& self, const Control& in) {
         self.parts_.core.SetIdentifier(in.message.ReadStdString("identifier"));
       }},
      {"ping", [](Self&, const Control& in) { in.channel.AnswerText(R"({"_":"pong"})"); }},
      {"monitorMessages", [](Self& self, const Control&) { self.parts_.core.StartMonitoring(); }},
      {"softMemLimitReached", [](Self& self, const Control& in) { self.OnSoftMemoryLimit(in.message); }},
      {"callOnHypervisorStopping", [](Self& self, const Control& in) { self.OnStopAnnounced(in.message); }},
      {"callOnNodeStopping",
       [](Self& self, const Control& in) { self.OnPeerStopping(in.message, in.sender); }},
      {"stop", [](Self& self, const Control&) { self.parts_.core.GetEngine().PostCloseOrStop(); }},
      {"close", [](Self& self, const Control&) { self.OnClose(); }},
  };
  for (const auto& [routeName, route] : kRoutes) {
    if (routeName == name) return route;
  }
  return nullptr;
}

ResultCode NodeDispatcher::HandleControlMessage(const Client& sender, const StringView& text,
                                                Channel& channel) {
  JSON::JIStream message;
  if (!message.ParseView(text)) {
    // Escaped: a peer's bytes must not start a line that passes for one of ours.
    parts_.errors.PublishError("received an invalid message: " + printable(maskSecrets(text)));
    return kNothingDone;
  }

  const StringView name = message.ReadStringView("_");
  if (const Route route = FindRoute(name)) {
    route(*this, {message, text, sender, channel});
  } else if (Node* user = parts_.core.GetNode(); user && isForTools(name)) {
    return user->OnText(text, channel);
  } else {
    parts_.errors.PublishError("received an unknown message: " + printable(maskSecrets(text)));
  }
  return kOk;
}

Node* NodeDispatcher::GetListeningUser() const {
  return disconnectNotified_ ? nullptr : parts_.core.GetNode();
}

void NodeDispatcher::OnSetId(const JSON::JIStream& message) {
  Engine& engine = parts_.core.GetEngine();
  const Client hypervisor = parts_.link.GetClient();
  const bool isFirst = parts_.link.AcceptId(message);
  if (const auto ticket = parts_.gate.AnswerCredentials(hypervisor, message)) {
    engine.QueueOutgoingFirst(hypervisor, HeaderWord::Make(false), ticket->ToMessage());
  }
  engine.ReleaseHeldMessages();
  if (message.ReadBoolean("monitor")) parts_.core.StartMonitoring();
  if (Node* user = GetListeningUser(); user && isFirst) user->OnHypervisorConnect();
}

void NodeDispatcher::OnListenRequest(const JSON::JIStream& request, Channel& channel) {
  parts_.audience.Narrow(request);
  JSON::JOStream descriptor;
  const auto type = static_cast<ConnectionType>(static_cast<std::uint8_t>(request.ReadInt32("type")));
  const ResultCode result = parts_.listeners.Listen(type, request, descriptor);
  if (result != kNothingDone) channel.AnswerText(descriptor.ToMessage());
  // A node that cannot be reached is of no use to its pool.
  if (failed(result)) parts_.link.SignOff();
}

void NodeDispatcher::OnSoftMemoryLimit(const JSON::JIStream& message) {
  if (Node* user = GetListeningUser()) {
    user->OnSoftMemoryLimitReached(
        {message.ReadInt32("pid"), message.ReadUint64("mem"), message.ReadUint64("limit")});
  }
}

void NodeDispatcher::OnStopAnnounced(const JSON::JIStream& message) {
  if (Node* user = GetListeningUser()) user->OnHypervisorStopping({message.ReadUint32("delayedTimeout")});
}

void NodeDispatcher::OnPeerStopping(const JSON::JIStream& message, const Client& peer) {
  if (Node* user = GetListeningUser()) {
    user->OnNodeStopping(parts_.core.GetChannelId(peer), {message.ReadUint32("delayedTimeout")});
  }
}

void NodeDispatcher::OnClose() {
  Node* user = GetListeningUser();
  parts_.link.SetMayReconnect(false);
  for (const auto& pool : parts_.selections.GetPools()) pool->Clear(true);
  parts_.core.GetEngine().Stop([user](const ChannelId& peer) {
    if (user) user->OnNodeDisconnect(peer);
  });
  disconnectNotified_ = true;
  if (user) user->OnHypervisorDisconnect();
}

}  // namespace QZ
