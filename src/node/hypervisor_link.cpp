#include "node/hypervisor_link.h"

#include <utility>

#include "node/node_core.h"

namespace QZ {
namespace {

constexpr int kGenerationShift = 56;

}  // namespace

Client HypervisorLink::GetClient() const {
  const std::lock_guard lock(mutex_);
  return client_;
}

ResultCode HypervisorLink::Send(const Message& message, const TraceContext& trace) const {
  // Held for a hypervisor that will never come, messages would pile up.
  if (!core_.ExpectsHypervisor()) return core_.IsStopped() ? kFail : kOk;
  return core_.GetEngine().SendText(GetClient(), message, trace);
}

void HypervisorLink::SendAbout(ClientId peer, std::string_view command, JSON::JOStream message) const {
  writeClientId(message, peer);
  Send(message.Add("_", command).ToMessage());
}

ResultCode HypervisorLink::SignOff() {
  if (core_.IsStopped() || signedOff_.exchange(true)) return kNothingDone;
  Send(R"({"_":"clientRemoved"})");
  core_.GetEngine().PostCloseOrStop();
  return kOk;
}

bool HypervisorLink::AcceptId(const JSON::JIStream& setId) {
  const StringView uuid = setId.ReadStringView("uuid");
  const NodeUid& self = core_.GetUid();
  const std::lock_guard lock(mutex_);
  client_.SetIdentity(client_.GetId(),
                      UniqueName::From(client_.GetChannelUid(), self, NodeUid::FromText(uuid)), self);
  hypervisorUuid_ = uuid.ToString();
  usageEnabled_ = setId.ReadBoolean("usage");
  return clientNumber_.exchange(setId.ReadInt32("id")) == kUnassignedClientNumber;
}

ClientId HypervisorLink::GetOwnClientId() const {
  return makeClientId(core_.ExpectsHypervisor() ? 0 : kNoHypervisorNumber, clientNumber_);
}

bool HypervisorLink::IsOwnClient(const Client& peer) const {
  return !core_.IsStopped() && peer.IdEquals(GetOwnClientId());
}

std::string HypervisorLink::GetHypervisorUuid() const {
  const std::lock_guard lock(mutex_);
  return hypervisorUuid_;
}

void HypervisorLink::ReportUsage(std::string_view usage, int increment) const {
  if (!usageEnabled_) return;
  JSON::JOStream message;
  message.Add("_", "usage!").Add("usage", usage).Add("pool", core_.GetName());
  if (increment != 0) message.Add("increment", increment);
  Send(message.ToMessage());
}

ClientId HypervisorLink::ReadPeerId(const JSON::JIStream& message) const {
  const ClientId id = readClientId(message);
  // Addresses that no hypervisor gave out are unique in the process, and stay valid across links.
  return isConnectedByUrl(id) ? id : id | ClientId{reconnections_} << kGenerationShift;
}

void HypervisorLink::Drop() {
  Engine& engine = core_.GetEngine();
  const Client dropped = GetClient();
  // Holding starts first: a message for the new record must not be taken for undeliverable.
  engine.DropClient(dropped);
  {
    const std::lock_guard lock(mutex_);
    client_ = Client::Create(kHypervisorClientId);
  }
  engine.CancelPendingAnswers(dropped);
}

bool HypervisorLink::IsReconnectionDue() const {
  return mayReconnect_ && core_.IsStarted() && !core_.IsStopped() && !GetClient().GetTransport();
}

}  // namespace QZ
