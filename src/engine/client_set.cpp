#include "engine/client_set.h"

#include <algorithm>
#include <utility>

#include "engine/output.h"
#include "engine/reactor.h"

namespace QZ {

void ClientSet::Add(const Client& client) {
  const std::shared_ptr<Output> transport = client.GetTransport();
  const Watch watch = transport ? reactor_->Register({client, transport}) : Watch();
  Watch obsolete = watch;
  bool closed = false;
  {
    const std::lock_guard lock(mutex_);
    closed = closed_;
    if (!closed) {
      const std::uint64_t place = places_.try_emplace(client, nextPlace_++).first->second;
      obsolete = std::exchange(members_.try_emplace(place, Member{client}).first->second.watch, watch);
    }
  }
  obsolete.Stop();
  if (closed) {
    client.Close();
  } else if (transport) {
    transport->AttachToSet(watch);
  }
}

Client ClientSet::AddConnection(std::shared_ptr<Output> transport) {
  Client client = Client::CreateAccepted(std::move(transport));
  Add(client);
  return client;
}

void ClientSet::Remove(const Client& client) {
  decltype(members_)::node_type removed;
  {
    const std::lock_guard lock(mutex_);
    const auto place = places_.find(client);
    if (place == places_.end()) return;
    removed = members_.extract(place->second);
    places_.erase(place);
    hints_.erase(client.GetId());
  }
  removed.mapped().watch.Stop();
}

void ClientSet::CloseAll() {
  decltype(members_) members;
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    members.swap(members_);
    places_.clear();
    hints_.clear();
  }
  for (const auto& [place, member] : members) {
    member.client.Close();
    member.watch.Stop();
  }
}

template <class Predicate>
const std::pair<const std::uint64_t, ClientSet::Member>* ClientSet::FindFirst(Predicate matches) const {
  const auto found = std::find_if(members_.begin(), members_.end(),
                                  [&](const auto& entry) { return matches(entry.second.client); });
  return found != members_.end() ? &*found : nullptr;
}

template <class Predicate>
Client ClientSet::FindClient(Predicate matches) const {
  const std::lock_guard lock(mutex_);
  const auto* found = FindFirst(matches);
  return found != nullptr ? found->second.client : Client();
}

Client ClientSet::Find(ClientId id) const {
  const std::lock_guard lock(mutex_);
  if (const auto hint = hints_.find(id); hint != hints_.end()) {
    const auto member = members_.find(hint->second);
    if (member != members_.end() && member->second.client.IdEquals(id)) return member->second.client;
    hints_.erase(hint);
  }
  const auto* found = FindFirst([id](const Client& client) { return client.IdEquals(id); });
  if (found == nullptr) return {};
  hints_.emplace(id, found->first);
  return found->second.client;
}

Client ClientSet::FindByChannelUid(const ChannelUid& uid) const {
  return FindClient([&](const Client& client) { return client.GetChannelUid() == uid; });
}

Client ClientSet::FindByPeerUid(const NodeUid& uid) const {
  return FindClient([&](const Client& client) {
    return client.IsNode() && !client.IsClosing() && client.GetPeerUid() == uid;
  });
}

Client ClientSet::FindMatching(const std::function<bool(const Client&)>& matches) const {
  return FindClient(matches);
}

bool ClientSet::HasOtherPeers(const Client& except, ClientId exceptId) const {
  const std::lock_guard lock(mutex_);
  return FindFirst([&](const Client& client) {
           return !client.IsHypervisor() && client != except && !client.IdEquals(exceptId);
         }) != nullptr;
}

bool ClientSet::AllPeersCloseAnnounced() const {
  const std::lock_guard lock(mutex_);
  return !FindFirst(
      [](const Client& client) { return !client.IsHypervisor() && !client.IsCloseAnnounced(); });
}

std::vector<Client> ClientSet::GetAll() const {
  const std::lock_guard lock(mutex_);
  std::vector<Client> clients;
  clients.reserve(members_.size());
  for (const auto& [place, member] : members_) clients.push_back(member.client);
  return clients;
}

void ClientSet::VisitClients(const std::function<bool(const Client&)>& visit) const {
  for (const Client& client : GetAll()) {
    if (visit(client)) return;
  }
}

}  // namespace QZ
