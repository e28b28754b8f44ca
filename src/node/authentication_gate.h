#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <qz/auth/granting.h>
#include <qz/core/json/jistream.h>
#include <qz/core/json/jostream.h>
#include <qz/engine/channel.h>

#include "engine/client.h"

namespace QZ {

class Audience;
class ConnectionInfos;
class ErrorPublisher;
class HypervisorLink;
class NodeCore;
class PeerEvents;
class PeerRecords;
class Registration;
class Selections;

/// Once the hypervisor has asked for authentication, a WebSocket peer gets nothing through before a "setPool"
/// with a valid CAS ticket. Also gives the node's own ticket to those who ask for it. Belongs to the compute
/// thread, which the validation blocks.
class AuthenticationGate {
 public:
  AuthenticationGate(NodeCore& core, HypervisorLink& link, const PeerRecords& peers,
                     const ErrorPublisher& errors, Audience& audience, const Registration& registration,
                     Selections& selections, PeerEvents& peerEvents);

  /// Whether `peer` has yet to pass the gate. Thread-safe.
  bool Holds(const Client& peer) const { return guarded_ && peer.IsUnauthenticatedWebSocket(); }
  /// For each message of a peer that the gate holds. True when it must not be dispatched.
  bool HandleUnauthenticatedText(const Client& sender, const Binary& payload, Channel& channel);

  /// Takes the "credentials" of `message`, if any. When `asker` waits for a ticket and the user supplies one,
  /// `asker` is trusted from now on and the "proxyValidate" to send it is returned.
  std::optional<JSON::JOStream> AnswerCredentials(const Client& asker, const JSON::JIStream& message);
  /// Installs the identity on whose behalf a trusted peer acts. False when the node may not serve it.
  bool AdmitOnBehalf(const Client& peer, const JSON::JIStream& onBehalf);

 private:
  bool Admit(const Client& peer, const JSON::JIStream& setPool);
  std::shared_ptr<ConnectionInfos> Validate(const Client& peer, const JSON::JIStream& credentials);
  std::string FindKeywardUrl(const std::string& tenant) const;
  bool AskUser(const Client& peer);

  NodeCore& core_;
  HypervisorLink& link_;
  const PeerRecords& peers_;
  const ErrorPublisher& errors_;
  Audience& audience_;
  const Registration& registration_;
  Selections& selections_;
  PeerEvents& peerEvents_;
  std::unique_ptr<Granting> granting_;
  std::atomic<bool> guarded_ = false;  ///< Whether there is a granting.
};

}  // namespace QZ
