#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "engine/client.h"
#include "engine/watch.h"

namespace QZ {

class Reactor;

/// The peers of an engine, in the order of their arrival. Being in the set is what gets a peer's transport
/// read. Thread-safe; lookups that find nothing give an empty record.
class ClientSet {
 public:
  explicit ClientSet(std::shared_ptr<Reactor> reactor) : reactor_(std::move(reactor)) {}

  /// Adding a client again, after it has been given a transport, keeps its place.
  void Add(const Client& client);
  /// Adds an accepted connection as an anonymous client.
  Client AddConnection(std::shared_ptr<Output> transport);
  void Remove(const Client& client);
  bool Contains(const Client& client) const {
    const std::lock_guard lock(mutex_);
    return places_.contains(client);
  }
  /// Closes and removes every client, for good: those added later are closed at once.
  void CloseAll();

  Client Find(ClientId id) const;
  Client FindByChannelUid(const ChannelUid& uid) const;
  /// The first open connection with the node `uid`, whatever selection it was made for.
  Client FindByPeerUid(const NodeUid& uid) const;
  /// The first client, in the order of arrival, for which `matches` holds. It is called under the set's lock,
  /// so it must not use the set.
  Client FindMatching(const std::function<bool(const Client&)>& matches) const;

  /// Whether there is a client besides hypervisors, `except` and those with the address `exceptId`.
  bool HasOtherPeers(const Client& except, ClientId exceptId) const;
  /// Whether every client that is not a hypervisor has the close-announced (web peer) mark.
  bool AllPeersCloseAnnounced() const;

  std::vector<Client> GetAll() const;
  /// Calls `visit` for the present clients, with no lock held, until it returns true.
  void VisitClients(const std::function<bool(const Client&)>& visit) const;

 private:
  struct Member {
    Client client;
    Watch watch;
  };

  /// Under the lock.
  template <class Predicate>
  const std::pair<const std::uint64_t, Member>* FindFirst(Predicate matches) const;
  template <class Predicate>
  Client FindClient(Predicate matches) const;

  const std::shared_ptr<Reactor> reactor_;

  mutable std::mutex mutex_;
  std::map<std::uint64_t, Member> members_;  ///< By place.
  std::unordered_map<Client, std::uint64_t> places_;
  /// Where an address was last found. Addresses change without the set knowing, so a hint is verified.
  mutable std::unordered_map<ClientId, std::uint64_t> hints_;
  std::uint64_t nextPlace_ = 0;
  bool closed_ = false;
};

}  // namespace QZ
