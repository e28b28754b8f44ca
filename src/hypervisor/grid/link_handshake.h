#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <qz/engine/channel.h>

#include "engine/client.h"
#include "hypervisor/grid/link_dialer.h"
#include "transport/hypervisor_address.h"

namespace QZ {

class DistantNodes;
class ElasticScaling;
class HypervisorGrid;
class LinkKeeper;
class MessageRouter;
class NodeLifecycle;
class PoolTable;
struct HypervisorCore;
struct IncomingMessage;

/// Links two hypervisors over a connection that the linking one opens to the target:
///
///     "doLink"                   ->
///                                <-  "newHypervisor"            the target's settings, which are checked
///     "newHypervisorAdded"       ->                             the linker's pools and nodes
///                                <-  "addDistantNodesToNewHyp"  the target's
///
/// Compute thread only.
class LinkHandshake {
 public:
  struct Needs {
    HypervisorCore& core;
    NodeLifecycle& lifecycle;
    PoolTable& pools;
    HypervisorGrid& grid;
    DistantNodes& distantNodes;
    LinkKeeper& keeper;
    ElasticScaling& elasticScaling;
  };

  explicit LinkHandshake(const Needs& needs);

  /// The four above, "link", "removeLink" and the own message "linkConnected".
  void AddRoutes(MessageRouter& router);

  /// Starts a link that nobody waits for. False when the target cannot be reached. Any thread: it blocks
  /// only its caller while it connects, and leaves the rest to the compute thread.
  bool DoLink(const std::string& host, uint32_t port);
  bool IsLinkPending() const { return pending_.has_value(); }
  /// Answers the pending request if its connection has been lost half way.
  void EndLostLink();

 private:
  /// After a fast repair, the side that stayed in the grid shows it to the side that has come back.
  enum class Mode { kOrdinary, kLinkerCameBack, kTargetCameBack };

  /// The "link" request that is being served; there is at most one.
  struct PendingLink {
    Channel requester;
    HypervisorAddress target;
    double startTime = 0;
    Mode mode = Mode::kOrdinary;
    /// Set until the attempt to connect is over.
    std::optional<LinkDialer::Number> dial;
    Client connection;
  };

  // The linking side.
  void HandleLink(const IncomingMessage& message);
  void AbortStaleLink();
  /// Where to dial `host`: the target must be able to reach back to the address that we give it.
  std::string DialedHost(const std::string& host) const;
  void HandleLinkConnected(const IncomingMessage& message);
  /// The new peer; not identified without a socket.
  Client Attach(std::unique_ptr<Socket> socket) const;
  void ContinuePendingLink(Client connection);
  void SendDoLink(const Client& connection, Mode mode) const;
  void HandleNewHypervisor(const IncomingMessage& message);
  /// Why the target that sent `description` cannot be linked; empty when it can.
  std::string_view FindIncompatibility(const JSON::JIStream& description) const;
  bool PoolsCompatible(const JSON::JIStream& description) const;
  void HandleAddDistantNodesToNewHyp(const IncomingMessage& message);
  bool IsPendingOn(const Client& connection) const { return pending_ && pending_->connection == connection; }
  void AnswerPendingLink(const Client& connection, std::string_view answer);

  // The target.
  void HandleDoLink(const IncomingMessage& message);
  void HandleNewHypervisorAdded(const IncomingMessage& message);
  bool SettleCrossedLinks(const HypervisorAddress& linker, const Client& connection);

  // Both.
  JSON::JOStream Introduce(std::string_view messageName) const;
  bool IsUnclaimed(const Client& connection) const;
  void HandleRemoveLink(const IncomingMessage& message);
  void EndLink(Client connection, std::string_view answer);
  void FailLink(const Client& connection, const std::string& reason);

  Needs parts_;
  /// Declared before what it dials for, so that no dial outlives it unabandoned.
  LinkDialer dialer_;
  std::optional<PendingLink> pending_;
  /// The connection of the last linker that said it has come back.
  Client returningLinker_;
};

}  // namespace QZ
