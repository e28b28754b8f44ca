#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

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
/// Tickets are validated, and registries asked what the cache does not know, on shared threads, several
/// at once, and one at a time for each requester, who take turns; each answer is given on the compute
/// thread, which never waits for a remote server: a stranger may make a page ask for a tenant of its choice.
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
    std::string Name() const;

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
  void LookupBeside(const JSON::JIStream& request, JSON::JOStream answer, Channel& channel);
  /// The channel and the first members of an answer to a lookup that is under way.
  struct Lookup {
    Channel channel;
    JSON::JOStream answer;
    JSON::JOStream createNode;
  };
  /// On the compute thread, with what the registry answered.
  void AnswerLookups(const Service& service, const HttpResponse& response);
  static void AnswerLookup(Lookup& lookup, const std::string& url);
  std::string ReadRegistryAnswer(const Service& service, const HttpResponse& response);
  /// Any thread.
  HttpResponse GuardedGet(std::string url, int timeoutMs);
  void CheckWatchdog() const;
  bool IsCalling() const;

  TimedLruCache<Service, std::string> cache_;
  SignalerData stopped_;
  /// The channels of the validations under way, by number. The compute thread only.
  std::unordered_map<std::uint64_t, Channel> validating_;
  std::uint64_t lastValidation_ = 0;
  /// Those who wait for the registry, by the service that it is asked for: a second asker of the same joins
  /// the first. The compute thread only.
  std::unordered_map<std::string, std::vector<Lookup>> lookingUp_;

  mutable std::mutex callsMutex_;  ///< Guards what follows.
  /// The last second that each running call is granted.
  std::multiset<std::int64_t> deadlines_;

  /// They share the process's validating threads. Last, so that their calls have returned before the rest
  /// goes.
  ValidationPool validations_{"qz.validation"};
  ValidationPool lookups_{"qz.lookup"};
};

}  // namespace QZ
