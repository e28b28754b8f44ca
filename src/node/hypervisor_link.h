#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include <qz/core/json/jistream.h>
#include <qz/core/json/jostream.h>
#include <qz/core/result_code.h>
#include <qz/log/trace_context.h>

#include "engine/client.h"

namespace QZ {

class NodeCore;

/// A node's connection to its hypervisor, and what the hypervisor has told the node about itself.
/// Thread-safe.
///
/// A WebSocket client may drop the link while it needs none. Each link is a new generation, and the addresses
/// that it hands out are tagged with it, so that they never match a peer from an earlier one.
class HypervisorLink {
 public:
  explicit HypervisorLink(NodeCore& core) : core_(core) {}

  /// Without a transport before the node has connected and after `Drop`; what is sent to it then is held.
  Client GetClient() const;
  /// `kFail` when the node has stopped or the link is lost. Without a hypervisor the message is discarded.
  ResultCode Send(const Message& message, const TraceContext& trace = TraceContext::none) const;
  /// Sends {"_": command} with the address of a peer.
  void SendAbout(ClientId peer, std::string_view command, JSON::JOStream message = {}) const;
  /// Tells the hypervisor that the node leaves, and starts stopping it. `kNothingDone` when already stopped.
  ResultCode SignOff();

  /// Takes what "setId" says. True when the node had no number before.
  bool AcceptId(const JSON::JIStream& setId);
  /// Numbers a node that has no hypervisor to do so.
  void DrawOwnNumber() { clientNumber_ = nextConnectionNumber(); }
  bool HasClientNumber() const { return clientNumber_ != kUnassignedClientNumber; }
  ClientId GetOwnClientId() const;
  /// Whether `peer` is the node's connection to itself.
  bool IsOwnClient(const Client& peer) const;
  std::string GetHypervisorUuid() const;

  bool IsUsageEnabled() const { return usageEnabled_; }
  /// An increment of 0 only declares the name.
  void ReportUsage(std::string_view usage, int increment) const;

  /// The address in a message of the current link.
  ClientId ReadPeerId(const JSON::JIStream& message) const;

  bool MayReconnect() const { return mayReconnect_; }
  void SetMayReconnect(bool allowed) { mayReconnect_ = allowed; }
  /// Lets go of the connection, and ends the requests that were made on it.
  void Drop();
  bool IsReconnectionDue() const;
  void BeginGeneration() { ++reconnections_; }

 private:
  NodeCore& core_;
  std::atomic<std::int32_t> clientNumber_ = kUnassignedClientNumber;
  std::atomic<std::uint32_t> reconnections_ = 0;
  std::atomic<bool> usageEnabled_ = true;
  std::atomic<bool> mayReconnect_ = false;
  std::atomic<bool> signedOff_ = false;

  mutable std::mutex mutex_;
  Client client_ = Client::Create(kHypervisorClientId);
  std::string hypervisorUuid_;
};

/// Whether the connection to the peer with this address was made by URL, so that no hypervisor knows of it.
constexpr bool isConnectedByUrl(ClientId peer) { return clientIdHypervisor(peer) == kNoHypervisorNumber; }

}  // namespace QZ
