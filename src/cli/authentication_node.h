#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <qz/core/json/jistream.h>
#include <qz/core/json/jostream.h>
#include <qz/engine/signaler_data.h>

#include "cli/timed_lru_cache.h"
#include "engine/client.h"
#include "node/library_node.h"

namespace QZ {

struct HttpResponse;

/// Makes the slow HTTP calls of authentication for a hypervisor and its nodes, one at a time: it validates
/// tickets at CAS servers and looks services up in registries. It serves no other peer.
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

  void ValidateTicket(const JSON::JIStream& request, JSON::JOStream& answer);
  void LookupRegistry(const JSON::JIStream& request, JSON::JOStream& answer);
  std::string AskRegistry(const Service& service, int timeoutMs);
  HttpResponse GuardedGet(std::string url, int timeoutMs);
  void CheckWatchdog() const;

  /// The last second that the running call is granted; 0 between calls.
  std::atomic<std::int64_t> deadline_ = 0;
  TimedLruCache<Service, std::string> cache_;
  SignalerData stopped_;
};

}  // namespace QZ
