#include "hypervisor/message_router.h"

#include <algorithm>
#include <array>
#include <cassert>

#include <qz/core/json/jistream.h>
#include <qz/core/json/jostream.h>

#include "auth/secret_masking.h"
#include "engine/channel_impl.h"
#include "engine/engine.h"
#include "engine/outputs.h"
#include "hypervisor/graph/node_graph.h"
#include "hypervisor/grid/hypervisor_grid.h"
#include "hypervisor/hypervisor_core.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"

namespace QZ {
namespace {

constexpr std::string_view kUnknownSender = "The hypervisor received a message from an unknown sender: ";

/// With these a hypervisor speaks for one of its nodes, or for a request that it passes on.
constexpr std::array kLinkMembers{"distant", "distantId", "origin", "nodeToSetIdentifier"};
constexpr std::array kLinkMessages{"dispatch", "dispatch_elasticScalability",
                                   "dispatch_elasticScalability_answer"};

bool isForLinksOnly(const JSON::JIStream& json) {
  const std::string_view name = json.ReadStringView("_");
  return std::ranges::find(kLinkMessages, name) != kLinkMessages.end() ||
         (name == "id!" && json.Exist("status")) ||
         std::ranges::any_of(kLinkMembers, [&](const char* member) { return json.Exist(member); }) ||
         std::ranges::any_of(json.ReadObjects("listen"),
                             [](const auto& listen) { return listen.Exist("distant"); });
}

}  // namespace

void IncomingMessage::Answer(const JSON::JOStream& answer) const { channel.AnswerText(answer.ToMessage()); }

void IncomingMessage::Answer(std::string_view plainText) const { channel.AnswerText(Message(plainText)); }

void IncomingMessage::AnswerIfAsked(std::string_view plainText) const {
  const ChannelImpl* request = ChannelImpl::Of(channel);
  if (request != nullptr && request->IsRequest()) Answer(plainText);
}

void MessageRouter::AddDocument(std::string_view name, Handler handler) {
  Add(Senders::kAnyone, name, [this, handler = std::move(handler)](const IncomingMessage& message) {
    if (MayMakeDocument(message)) handler(message);
  });
}

/// The answer is small beside a document, and waits for the sender like any other, within its bounds.
bool MessageRouter::MayMakeDocument(const IncomingMessage& message) {
  const DocumentRefusal refusal =
      documentGate_ ? documentGate_(message.sender) : CheckStrangerDocument(message.sender);
  if (refusal == DocumentRefusal::kNone) return true;
  if (const std::string& why = StrangerDocuments::Explain(refusal); !why.empty())
    message.Answer(JSON::JOStream().Add("status", "error").Add("message", why));
  return false;
}

DocumentRefusal MessageRouter::CheckStrangerDocument(const Client& sender) {
  const bool loggedIn = core_.settings.HasAuthentication() && sender.IsAuthenticated();
  return strangerDocuments_.Check(core_.engine.GetOutputs(), sender, loggedIn);
}

MessageRouter::Routes& MessageRouter::RoutesOf(std::string_view name) { return routes_[std::string(name)]; }

void MessageRouter::Add(Senders senders, std::string_view name, Handler handler) {
  Routes& routes = RoutesOf(name);
  Handler& slot = senders == Senders::kLocal  ? routes.local
                  : senders == Senders::kPeer ? routes.peer
                                              : routes.anyone;
  assert(!slot);
  slot = std::move(handler);
}

void MessageRouter::AddWhenPresent(std::string_view name, std::string_view member, Handler handler) {
  Add(Senders::kAnyone, name, std::move(handler));
  RoutesOf(name).memberRequiredOfAnyone = member;
}

void MessageRouter::AddForNodes(std::string_view name, NodeHandler handler) {
  NodeHandler& slot = RoutesOf(name).node;
  assert(!slot);
  slot = std::move(handler);
}

bool MessageRouter::RefuseOversized(const Client& sender, std::string_view text) {
  if (text.size() <= StrangerBounds::kHypervisorTextBytes || !sender.IsWebSocket()) return false;
  core_.errors.PublishError(std::string(kOversizedReport));
  sender.Close();
  // Only a connection that is lost announces its end, and the vertex must not outlive this one.
  core_.engine.PushInput(sender, HeaderWord::Make(false, HeaderType::kLocalNotification),
                         makeMessage("clientClosed").ToMessage());
  return true;
}

bool MessageRouter::RefuseForged(const IncomingMessage& message) {
  if (!message.sender.IsWebSocket() || !isForLinksOnly(message.json)) return false;
  Report(kUnknownSender, message);
  return true;
}

void MessageRouter::Reject(const IncomingMessage& message) {
  Report("The hypervisor rejects the message: ", message, graph_.DescribeSender(message.sender));
}

ResultCode MessageRouter::HandleText(const Client& sender, std::string_view text, Channel& channel) {
  const ErrorReporter::StrangerTurn turn(core_.errors, sender);
  if (RefuseOversized(sender, text)) return kNothingDone;
  JSON::JIStream json;
  if (!json.Parse(text)) {
    Report("The hypervisor received an invalid message: ", sender, text);
    return kNothingDone;
  }

  const std::string_view name = json.ReadStringView("_");
  const IncomingMessage message{text, json, sender, channel};
  if (core_.runState.stopping) {
    RouteWhileStopping(name, sender);
  } else if (!RefuseForged(message)) {
    Route(name, message);
  }
  return kOk;
}

void MessageRouter::RouteWhileStopping(std::string_view name, const Client& sender) {
  // A peer that is gone never answers, so the stop waits for it no longer.
  if (name == "clientClosed") core_.engine.CancelPendingAnswers(sender);
  if (sender.IsWebSocket()) return;
  // An engine that is stopped from another thread posts "stop" and relies on us to take the next step.
  if (name == "timeoutForStop" || (name == "stop" && core_.engine.IsStopped()))
    core_.engine.PostCloseOrStop();
  if (name == "close") core_.engine.Stop();
}

void MessageRouter::Route(std::string_view name, const IncomingMessage& message) {
  const auto found = routes_.find(name);
  const Routes* routes = found == routes_.end() ? nullptr : &found->second;
  if (const Handler* handler = routes ? FindHandler(*routes, message) : nullptr) return (*handler)(message);

  if (GraphNode* node = FindSenderNode(message)) {
    if (routes && routes->node) return routes->node(*node, message);
    return Report("The hypervisor received an unknown message: ", message);
  }
  // Both are expected: the last words of a removed client, and a second proof of identity.
  if (message.sender.IsClosing() || (name == "proxyValidate" && message.sender.IsAuthenticated())) return;
  Report(kUnknownSender, message);
}

const MessageRouter::Handler* MessageRouter::FindHandler(const Routes& routes,
                                                         const IncomingMessage& message) {
  const Client& sender = message.sender;
  if (routes.local && sender.IsLocal() && !sender.IsHypervisor()) return &routes.local;
  if (routes.peer && !sender.IsWebSocket()) return &routes.peer;
  const std::string& required = routes.memberRequiredOfAnyone;
  if (routes.anyone && (required.empty() || message.json.Exist(required))) return &routes.anyone;
  return nullptr;
}

GraphNode* MessageRouter::FindSenderNode(const IncomingMessage& message) const {
  if (!message.json.Exist("distant")) return graph_.FindNodeByClient(message.sender);
  return graph_.FindNodeById(grid_.ReadHypervisorInfo(message.json.ReadObject("distant")));
}

void MessageRouter::Report(std::string_view complaint, const IncomingMessage& message,
                           std::string_view description) {
  Report(complaint, message.sender, message.text, description);
}

/// A trusted peer's message is quoted whole, a stranger's briefly.
void MessageRouter::Report(std::string_view complaint, const Client& sender, std::string_view text,
                           std::string_view description) {
  const std::string masked = maskSecrets(text);
  const std::string quote = sender.IsWebSocket() ? ErrorReporter::QuoteStranger(masked) : masked;
  core_.errors.PublishError(std::string(complaint) + quote + std::string(description));
}

}  // namespace QZ
