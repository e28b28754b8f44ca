#include "engine/control_filter.h"

#include <algorithm>
#include <optional>

#include <qz/core/clock.h>
#include <qz/core/json/jistream.h>
#include <qz/core/json/jostream.h>
#include <qz/engine/stop_options.h>

#include "engine/control_names.h"
#include "engine/delayed_messages.h"
#include "engine/engine.h"
#include "engine/interruption_registry.h"

namespace QZ {
namespace {

/// How long a peer that the hypervisor has announced may take to connect.
constexpr double kConnectionPatience = 10.0;

Message renamed(const JSON::JIStream& object, std::string_view name) {
  return JSON::JOStream(object).Add("_", name).ToMessage();
}

bool keepAsNotification(QueuedMessage& message) {
  message.header = HeaderWord::Make(false, HeaderType::kLocalNotification);
  message.payload.SetText();
  return true;
}

/// Tells the hypervisor at once that we expect the peer, and later if it has not come.
void expectPeer(Engine& engine, const Client& hypervisor, const JSON::JIStream& object) {
  engine.GetDelayedMessages().Schedule(
      "checkId", kUnassignedClientId,
      {HeaderWord::Make(false, HeaderType::kControl), renamed(object, "checkId")},
      getCurrentTime() + kConnectionPatience);
  engine.QueueOutgoing(hypervisor, HeaderWord::Make(false), renamed(object, ControlName::kId));
}

/// A later selection between the same two nodes is served by the connection that they have, which keeps the
/// name of the selection that it was made for: that connection is the link that the hypervisor means.
bool hasPeerCome(Engine& engine, const UniqueName& name) {
  if (engine.FindClientByChannelUid(name.GetChannelUid()).IsIdentified()) return true;
  const std::optional<NodeUid> peer = name.GetPeerUid(engine.GetUid());
  return peer && engine.GetClients().FindByPeerUid(*peer).IsIdentified();
}

void checkPeerCame(Engine& engine, const JSON::JIStream& object) {
  if (hasPeerCome(engine, UniqueName::From(object))) return;
  engine.SendText(engine.FindClient(kHypervisorClientId), renamed(object, ControlName::kConnectionRemoved));
}

/// Gives a sender that is vouched for the address that it claims. Nothing vouches for a WebSocket peer: its
/// owner decides about its claim, once it has admitted the peer. The negative numbers are not for peers to
/// take, nor is the top byte, which tells apart the generations of the owner's hypervisor links.
bool identifySender(Engine& engine, const Client& sender, const JSON::JIStream& object) {
  const ClientId claim = readClientId(object);
  if (clientIdNumber(claim) < 0) return false;
  if (!sender.IsVouchedFor()) return true;
  const std::uint32_t hypervisor = clientIdHypervisor(claim);
  const std::int32_t number =
      hypervisor == kNoHypervisorNumber ? nextConnectionNumber() : clientIdNumber(claim);
  sender.SetIdentity(makeClientId(hypervisor, number), UniqueName::From(object), engine.GetUid());
  return true;
}

bool handleConnectionControl(Engine& engine, const Client& sender, QueuedMessage& message,
                             const JSON::JIStream& object) {
  const StringView name = object.ReadStringView("_");
  if (name == ControlName::kSetPool && !engine.GetOptions().acceptsNodeControl) return false;
  if (sender.IsHypervisor()) {
    if (name != ControlName::kIdQuery) return true;
    expectPeer(engine, sender, object);
    return false;
  }
  if (name == ControlName::kSetPool)
    return identifySender(engine, sender, object) && keepAsNotification(message);
  if (name == ControlName::kCloseId || name == ControlName::kId) return keepAsNotification(message);
  if (name == "checkId" && sender.IdEquals(kLocalClientId)) {
    checkPeerCame(engine, object);
    return false;
  }
  return true;
}

void obeyStop(Engine& engine, EngineHandler& handler, const JSON::JIStream& object) {
  engine.RequestStop();
  if (StopOptions(object.ReadUint32("stopOptions")).Delayed()) {
    handler.OnHypervisorStopping(std::max(object.ReadUint32("delayedTimeout"), std::uint32_t{1}));
  } else {
    engine.PostCloseOrStop();
  }
}

}  // namespace

bool handleControlMessage(Engine& engine, const Client& sender, QueuedMessage& message,
                          EngineHandler* handler) {
  const HeaderType type = HeaderWord::GetType(message.header);
  if (type == HeaderType::kInterrupt) {
    engine.GetInterruptionRegistry().Interrupt(HeaderWord::GetNumber(message.header), sender);
    return false;
  }

  // What is not JSON reads as an empty object.
  JSON::JIStream object;
  if (!object.Parse(message.payload)) object = {};
  if (type == HeaderType::kControl) return handleConnectionControl(engine, sender, message, object);
  if (!engine.GetOptions().acceptsNodeControl) return false;

  if (type == HeaderType::kHypervisorStop) {
    if (handler != nullptr && sender.IdEquals(kHypervisorClientId)) obeyStop(engine, *handler, object);
    return false;
  }
  if (object.ReadStringView("_") != "callOnNodeStopping") return false;
  if (handler != nullptr && !handler->TrustsStoppingNotice(sender)) return false;
  // The notice is the sender's word about itself: it interrupts what the sender asked of this node, and
  // the owner hears of it once per connection. The node goes on serving everybody else.
  if (sender.MarkStopAnnounced()) return false;
  engine.GetInterruptionRegistry().InterruptSender(sender);
  return keepAsNotification(message);
}

}  // namespace QZ
