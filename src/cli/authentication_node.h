#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include <qz/core/json/jistream.h>
#include <qz/core/json/jostream.h>
#include <qz/engine/signaler_data.h>

#include "auth/validation_pool.h"
#include "cli/timed_lru_cache.h"
#include "engine/client.h"
#include "node/library_node.h"

namespace QZ {

struct HttpResponse;

/// Makes the slow HTTP calls of authentication for a hypervisor and its nodes: it validates tickets at CAS
/// servers and looks services up in registries. It serves no other peer.
///
/// Tickets are validated on threads of its own, several at once, and one at a time for each requester, who
/// take turns; each answer is given on the compute thread. Registry lookups, which the cache spares, are made
/// one at a time on the compute thread.
class AuthenticationNode final : public LibraryNode {
 public:
  explicit AuthenticationNode(const NodeSettings& settings);
  ~AuthenticationNode() override { StopAndJoin(); }

  /// Returns once the node has stopped. If a call hangs far beyond its time-out meanwhile, this ends the
  /// process, so that the hypervisor starts a fresh one.
  void WatchUntilStopped();

 private:
  struct Service {
    bool operator==(const Service&) const = default;

    std::string registry;
    std::string tenant;
    std::string name;
  };

  static bool Serves(const Client& peer);
  using LibraryNode::OnText;
  ResultCode OnText(const StringView& text, Channel& channel) override;
  void OnHypervisorDisconnect() override { stopped_.Signal(0); }

  struct Ticket {
    std::string keywardUrl;
    std::string serviceUrl;
    std::string ticket;
    int timeoutMs;
  };

  void ValidateBeside(const JSON::JIStream& request, JSON::JOStream answer, Channel& channel);
  /// On a validating thread.
  void ValidateTicket(const Ticket& ticket, JSON::JOStream& answer);
  void Answer(std::uint64_t validation, const std::string& answer);
  void LookupRegistry(const JSON::JIStream& request, JSON::JOStream& answer);
  std::string AskRegistry(const Service& service, int timeoutMs);
  /// Any thread.
  HttpResponse GuardedGet(std::string url, int timeoutMs);
  void CheckWatchdog() const;
  bool IsCalling() const;

  TimedLruCache<Service, std::string> cache_;
  SignalerData stopped_;
  /// The channels of the validations under way, by number. The compute thread only.
  std::unordered_map<std::uint64_t, Channel> validating_;
  std::uint64_t lastValidation_ = 0;

  mutable std::mutex callsMutex_;  ///< Guards what follows.
  /// The last second that each running call is granted.
  std::multiset<std::int64_t> deadlines_;

  /// Last, so that its threads are joined before the rest goes.
  ValidationPool validations_{"qz.validation"};
};

}  // namespace QZ
