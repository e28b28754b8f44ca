#pragma once

#include <qz/core/json/jistream.h>
#include <qz/core/json/jostream.h>
#include <qz/engine/channel.h>

#include "engine/client.h"

namespace QZ {

class AuthenticationGate;
class HypervisorLink;
class NodeCore;
class NodePoolImpl;
class PeerDialer;
class PeerEvents;
class PeerRecords;
class Registration;
class Selections;

/// The life of the connections between a node and its peers. Belongs to the compute thread, except where
/// said.
///
/// On "connect!" the node dials the peer and introduces itself with "setPool". The hypervisor completes the
/// selections and decides when a connection ends. One that was made by URL has no such arbiter: the peer
/// answers with "id!", and the connection ends with its transport.
class DirectConnections {
 public:
  DirectConnections(NodeCore& core, HypervisorLink& link, const PeerRecords& peers,
                    Registration& registration, const PeerDialer& dialer, Selections& selections,
                    PeerEvents& peerEvents, AuthenticationGate& gate);

  /// "connect!"
  void ConnectToPeer(const JSON::JIStream& order);
  /// "setPool"
  void AcceptPeer(const JSON::JIStream& introduction, const Client& peer, Channel& channel);

  void OnCloseId(const Message& text, const Client& sender);
  void OnWebAdded(const JSON::JIStream& message);
  void OnClientClosed(const Client& peer);
  void OnClientRemoved(const JSON::JIStream& message);
  void OnClientRejected(const Message& text);
  /// On the I/O thread: the peer's transport is lost.
  void OnConnectionRemoved(const Client& peer) const;

 private:
  bool AddCredentials(const JSON::JIStream& order, const Client& peer, JSON::JOStream& introduction);
  void GiveUp(const Client& peer, ClientId id, JSON::JOStream rejection);
  void Join(NodePoolImpl& pool, const Client& peer);
  void IdentifyByHost(const Client& peer);
  void OnHypervisorClosed(const Client& hypervisor);
  bool AwaitsRemovalByHypervisor(const Client& peer) const;
  /// Whether the hypervisor may hear of `peer` under its address.
  bool IsReportable(const Client& peer) const;
  /// Whether "closeId" names a connection between the sender's node and this one, which no other connection
  /// claims.
  bool IsOwnConnection(const JSON::JIStream& closeId, const Client& sender) const;
  /// `vouched` connects to the node whose address they claim.
  void DismissImpostorsOf(const Client& vouched);
  void RemoveConnection(const Client& peer);

  NodeCore& core_;
  HypervisorLink& link_;
  const PeerRecords& peers_;
  Registration& registration_;
  const PeerDialer& dialer_;
  Selections& selections_;
  PeerEvents& peerEvents_;
  AuthenticationGate& gate_;
};

}  // namespace QZ
