#include "node/peer_records.h"

#include "node/hypervisor_link.h"
#include "node/node_core.h"

namespace QZ {
namespace {

/// The address without the generation of the hypervisor link that handed it out.
constexpr ClientId withoutGeneration(ClientId id) {
  return makeClientId(clientIdHypervisor(id), clientIdNumber(id));
}

/// Whether `name` can be that of a connection of node `self`: `self` opened it or is its other end, or the
/// other end is not named.
bool isAbout(const UniqueName& name, const NodeUid& self) {
  const NodeUid& initiator = name.GetChannelUid().GetInitiator();
  if (initiator == self) return true;
  const std::optional<NodeUid> other = name.GetPeerUid(initiator);
  return !other || *other == self;
}

}  // namespace

void PeerRecords::GrantClaim(const Client& peer, const JSON::JIStream& introduction) const {
  if (peer.IsVouchedFor() || !peer.IdEquals(kAnonymousClientId)) return;
  const NodeUid& self = core_.GetUid();
  const UniqueName name = UniqueName::From(introduction);
  const ClientId claim = withoutGeneration(readClientId(introduction));
  // The hypervisor numbers its nodes from 1, and addresses by URL are ours to give.
  const bool granted = clientIdNumber(claim) > 0 && !isConnectedByUrl(claim) &&
                       claim != link_.GetOwnClientId() && isAbout(name, self) && !IsTaken(peer, claim);
  const ClientId id = granted ? claim : makeClientId(kNoHypervisorNumber, nextConnectionNumber());
  peer.SetIdentity(id, name, self);
}

Client PeerRecords::Find(ClientId id) const {
  const ClientSet& clients = core_.GetEngine().GetClients();
  const Client first = clients.Find(id);
  if (!first.IsIdentified() || first.IsVouchedFor()) return first;
  // An impostor may have come before the node that it claims to be, until that node's arrival dismisses it.
  const Client vouched = clients.FindMatching(
      [id](const Client& client) { return client.IdEquals(id) && client.IsVouchedFor(); });
  return vouched.IsIdentified() ? vouched : first;
}

Client PeerRecords::FindArranged(ClientId id, const UniqueName& name) const {
  const Client found = Find(id);
  return found.IsIdentified() && IsArranged(found, name) ? found : Client();
}

bool PeerRecords::IsArranged(const Client& peer, const UniqueName& name) const {
  if (peer.IsVouchedFor()) return true;
  const NodeUid& self = core_.GetUid();
  const std::optional<NodeUid> node = name.GetPeerUid(self);
  return name.GetChannelUid().GetInitiator() == self && node && peer.GetPeerUid() == node &&
         peer.GetChannelUid().GetInitiator() == self;
}

bool PeerRecords::SharesNode(const Client& peer) const {
  const std::optional<NodeUid> node = peer.GetPeerUid();
  if (!node) return false;
  const Client other = core_.GetEngine().GetClients().FindMatching([&](const Client& client) {
    return client != peer && !client.IsClosing() && client.IsNode() && client.GetPeerUid() == node;
  });
  return !other.IsClosing();
}

std::vector<Client> PeerRecords::FindImpostorsOf(const Client& vouched) const {
  const ClientId id = withoutGeneration(vouched.GetId());
  std::vector<Client> impostors;
  core_.GetEngine().GetClients().VisitClients([&](const Client& client) {
    if (client != vouched && !client.IsVouchedFor() && !client.IsClosing() && client.IsNode() &&
        withoutGeneration(client.GetId()) == id) {
      impostors.push_back(client);
    }
    return false;
  });
  return impostors;
}

bool PeerRecords::IsTaken(const Client& peer, ClientId id) const {
  const Client holder = core_.GetEngine().GetClients().FindMatching([&](const Client& other) {
    return other != peer && !other.IsClosing() && withoutGeneration(other.GetId()) == id;
  });
  return !holder.IsClosing();
}

}  // namespace QZ
