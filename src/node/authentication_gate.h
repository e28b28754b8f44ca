#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <qz/auth/granting.h>
#include <qz/core/json/jistream.h>
#include <qz/core/json/jostream.h>
#include <qz/engine/channel.h>

#include "auth/validation_pool.h"
#include "engine/client.h"
#include "engine/login_hold.h"
#include "node/stranger_reports.h"

namespace QZ {

class Audience;
class ConnectionInfos;
class ContextImpl;
class DelayedCallbacks;
class ErrorPublisher;
class HypervisorLink;
class NodeCore;
class PeerEvents;
class PeerRecords;
class Registration;
class Selections;

/// Once the hypervisor has asked for authentication, a WebSocket peer gets nothing through before a "setPool"
/// with a valid CAS ticket. Also gives the node's own ticket to those who ask for it. Belongs to the compute
/// thread, except where a member says otherwise.
///
/// The registry and the CAS server are asked by threads of the process, so that the compute thread goes on
/// serving the other peers meanwhile; the verdict comes back to it as a callback. Until then, everything that
/// the peer says waits behind its "setPool", as `LoginHold` keeps it. So a peer has one login at a time under
/// way, and no more once it has gone.
class AuthenticationGate {
 public:
  AuthenticationGate(NodeCore& core, HypervisorLink& link, const PeerRecords& peers,
                     const ErrorPublisher& errors, Audience& audience, const Registration& registration,
                     Selections& selections, PeerEvents& peerEvents, DelayedCallbacks& callbacks);
  /// Returns once the validating calls of this gate have.
  ~AuthenticationGate();

  /// Whether `peer` has yet to pass the gate. Thread-safe.
  bool Holds(const Client& peer) const { return guarded_ && peer.IsUnauthenticatedWebSocket(); }
  /// For each message of a peer that the gate holds. True when it must not be dispatched.
  bool HandleUnauthenticatedText(const Client& sender, const Binary& payload, Channel& channel);

  /// Takes the "credentials" of `message`, if any. When `asker` waits for a ticket and the user supplies one,
  /// `asker` is trusted from now on and the "proxyValidate" to send it is returned.
  std::optional<JSON::JOStream> AnswerCredentials(const Client& asker, const JSON::JIStream& message);
  /// Installs the identity on whose behalf a trusted peer acts. False when the node may not serve it.
  bool AdmitOnBehalf(const Client& peer, const JSON::JIStream& onBehalf);

  /// Drops the login of a peer that has gone, with what it said meanwhile.
  void Forget(const Client& peer);

 private:
  /// What the threads are to ask, copied from the granting and the peer's ticket.
  struct Query {
    std::string keywardUrl;
    std::string registryUrl;
    bool onPremiseMode;
    std::string tenant;
    std::string serviceUrl;
    std::string ticket;
    double timeoutInSeconds;
  };
  struct Verdict {
    std::string keywardUrl;
    std::string casAnswer;
    /// The result of the HTTP request; none was made without a Keyward URL or a ticket.
    int status = 0;
    std::vector<std::string> errors{};
  };
  /// A peer whose "setPool" waits for its verdict.
  struct Login {
    ValidationPool::Key key;
    /// That of the "setPool", on which the peer is rejected.
    Channel channel;
    /// The "setPool" first, which goes on to the usual dispatch once the peer is admitted.
    LoginHold held;
  };

  bool BeginLogin(const Client& peer, const JSON::JIStream& setPool, const Binary& payload, Channel& channel);
  void OnVerdict(ValidationPool::Key key, const Query& query, const Verdict& verdict);
  void ReleaseHeld(const Client& peer, Login& login);
  void RejectLogin(const Client& peer, Login& login);

  bool Admit(const Client& peer, const JSON::JIStream& setPool, std::shared_ptr<ConnectionInfos> identity);
  /// On a validating thread.
  static Verdict Validate(ContextImpl& context, const Query& query);
  static std::string FindKeywardUrl(ContextImpl& context, const Query& query,
                                    std::vector<std::string>& errors);
  bool AskUser(const Client& peer);

  NodeCore& core_;
  HypervisorLink& link_;
  const PeerRecords& peers_;
  const ErrorPublisher& errors_;
  Audience& audience_;
  const Registration& registration_;
  Selections& selections_;
  PeerEvents& peerEvents_;
  DelayedCallbacks& callbacks_;
  /// What peers that have not logged in cause this node to report.
  StrangerReports strangerReports_{errors_, callbacks_};
  std::unique_ptr<Granting> granting_;
  std::atomic<bool> guarded_ = false;  ///< Whether there is a granting.
  std::unordered_map<Client, Login> logins_;
  std::unordered_map<ValidationPool::Key, Client> loginsByKey_;
  ValidationPool::Key lastLogin_ = 0;
  /// The process's validating threads, which this gate shares with the others. Last, so that its calls
  /// have returned before the rest goes.
  ValidationPool validations_{"qz.validation"};
};

}  // namespace QZ
