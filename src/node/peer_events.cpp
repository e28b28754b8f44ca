#include "node/peer_events.h"

#include <qz/core/clock.h>
#include <qz/node/node.h>

#include "core/compatibility.h"
#include "log/forwarders.h"
#include "node/hypervisor_link.h"
#include "node/node_core.h"

namespace QZ {
namespace {

constexpr std::string_view kUnusedTimeout = "unusedTimeout";
constexpr int kNoTimeout = -1;

}  // namespace

ResultCode PeerEvents::NotifyNodeConnect(const Client& peer) {
  const ChannelId channel = core_.GetChannelId(peer);
  if (core_.LogsErrors()) Log::qzProcessConnection(channel.GetStringView());
  core_.GetEngine().CancelDelayedMessage(kUnusedTimeout);
  peer.SetConnectNotified(true);

  Node* node = core_.GetNode();
  return node ? node->OnNodeConnect(channel, ChannelInfos(peer.GetConnectionInfos().get())) : kOk;
}

void PeerEvents::NotifyNodeDisconnect(const Client& peer) {
  if (!peer.SetConnectNotified(false)) return;
  const ChannelId channel = core_.GetChannelId(peer);
  if (core_.LogsErrors()) Log::qzProcessDisconnection(channel.GetStringView());
  ArmUnusedTimeout(peer);
  if (Node* node = core_.GetNode()) node->OnNodeDisconnect(channel);
}

void PeerEvents::OnUnusedTimeout() {
  if (IsUnused(core_.GetEngine().GetLocalClient())) link_.SignOff();
}

bool PeerEvents::IsUnused(const Client& except) const {
  return !core_.GetEngine().GetClients().HasOtherPeers(except, link_.GetOwnClientId());
}

void PeerEvents::ArmUnusedTimeout(const Client& leaving) {
  const int seconds = core_.GetSettings().timeoutInSeconds;
  // A hypervisor normally retires idle nodes itself.
  if (seconds == kNoTimeout || (core_.ExpectsHypervisor() && !compatUnusedTimeout()) || !IsUnused(leaving))
    return;
  core_.GetEngine().CancelDelayedMessage(kUnusedTimeout);
  core_.GetEngine().PushDelayedCommand(kUnusedTimeout, getCurrentTime() + seconds);
}

}  // namespace QZ
