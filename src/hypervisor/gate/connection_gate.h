#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/identity_services.h"
#include "auth/validation_pool.h"
#include "hypervisor/gate/applicants.h"
#include "hypervisor/gate/ticket_turns.h"

namespace QZ {

class AuthenticationClient;
class Channel;
class MessageRouter;
class Monitoring;
class NodeGraph;
class NodeLifecycle;
class ProcessSupervisor;
struct AuthenticationSettingsImpl;
struct HypervisorCore;
struct IncomingMessage;
struct TicketQuery;

/// Keeps a WebSocket peer away from the router until it has proved a CAS identity. Without an authentication
/// section it lets everything through. Compute thread only, except where a member says otherwise.
///
/// Until then a peer can declare a node, ask where to log in, and show one ticket. Tickets are validated by
/// the authentication node or by threads of the process, never on the compute thread, whose other peers go
/// on being served meanwhile. While its ticket is with the authentication node, what a peer says is kept for
/// later; while it is with the gate's threads, everything it says is, so that it is handled in the order
/// sent.
class ConnectionGate {
 public:
  struct Needs {
    HypervisorCore& core;
    MessageRouter& router;
    NodeGraph& graph;
    NodeLifecycle& lifecycle;
    ProcessSupervisor& processes;
    Monitoring& monitoring;
  };

  explicit ConnectionGate(const Needs& needs);
  /// Stops and joins the authentication client's node, and returns once the validating calls of this gate
  /// have.
  ~ConnectionGate();

  /// "authTimeout", "registryTimeout", "rejectUnauthenticatedByTimeout", "authenticationAnswer" and
  /// "registryAnswer".
  void AddRoutes(MessageRouter& router);

  /// Starts what the settings ask for: the authentication client and program, and the message-bus client.
  void Start();
  /// False until the authentication client, if there is one, is connected. Safe from any thread.
  bool IsReady() const;

  /// Whether `client` has yet to pass the gate.
  bool Holds(const Client& client) const { return settings_ && client.IsUnauthenticatedWebSocket(); }
  /// For each message, of whatever header type, of a client that the gate holds. True when the router must
  /// not see it.
  bool HandleUnauthenticatedText(const Client& client, const Binary& payload, Channel& channel);

  /// Adds "credentials" to the answer to a declaration or, with an empty `pool`, to a monitoring page: they
  /// tell a client that the gate holds to authenticate. False when the registry has to be asked first: the
  /// answer is then not to be sent, and the gate takes the request up again.
  [[nodiscard]] bool RequestCredentials(JSON::JOStream& answer, const Client& client, std::string_view pool,
                                        const JSON::JIStream& request);

  /// Drops the held messages and the time-outs of a connection that is being removed.
  void OnClientRemoved(const Client& client);

 private:
  // What a peer says.
  void HandleCreateNode(const IncomingMessage& message);
  void HandleGraph(const IncomingMessage& message);
  void HandleProxyValidate(const IncomingMessage& message);
  bool ValidateBeside(const Applicant& applicant, const TicketQuery& query);
  void SendTickets(std::optional<TicketTurns::Turn> turn);
  bool IsValidatingBeside(const Client& client);
  /// `payload` is the message's own.
  void Hold(const IncomingMessage& message, const Binary& payload);

  // What the authentication node and the timers say.
  void HandleAuthenticationAnswer(Applicant& applicant, const JSON::JIStream& answer);
  void HandleAuthTimeout(Applicant& applicant, const JSON::JIStream& timer);
  /// A registry lookup of a connection for a pool, or for none, which waits for its turn.
  struct Lookup {
    ServiceQuery query;
    JSON::JIStream request;
  };
  using LookupTurns = SourceTurns<std::pair<ClientId, std::string>, Lookup>;
  void SendLookups(std::optional<LookupTurns::Turn> turn);
  void EndLookup(ClientId key, const std::string& pool);
  /// An answer or a timer of a connection that has gone ends the turn that it kept.
  void EndTurnOfDeparted(const JSON::JIStream& message);
  void HandleRegistryAnswer(Applicant& applicant, const JSON::JIStream& answer);
  void HandleRegistryTimeout(Applicant& applicant, const JSON::JIStream& timer);
  void HandleCredentialsTimeout(Applicant& applicant, const JSON::JIStream& timer);

  std::string GetRegistryTenant(const Client& client, const JSON::JIStream& request) const;
  std::string GetKeywardUrl(const Client& client) const;
  void SetTimer(const Applicant& applicant, JSON::JOStream timer) const;
  void AwaitCredentials(const Client& client);

  bool OnAuthenticationResult(std::shared_ptr<ConnectionInfos> identity, const Client& client,
                              const Applicant::Validation& validation, int code);
  void ReleaseHeldMessages(Applicant& applicant) const;
  void FailLookup(const Client& client, const std::string& pool, const std::string& tenant) const;
  void RejectAndClose(const Client& client, std::string_view offendingText) const;

  Needs parts_;
  /// Null without an authentication section.
  const std::shared_ptr<const AuthenticationSettingsImpl> settings_;
  /// Null when tickets are validated in this process.
  const std::unique_ptr<AuthenticationClient> authenticationClient_;
  Applicants applicants_;
  /// Used with an authentication node.
  TicketTurns ticketTurns_;
  LookupTurns lookupTurns_;
  /// Used without an authentication node; shares the process's validating threads. Last, so that its calls
  /// have returned before the rest goes.
  ValidationPool validations_{"qz.validation"};
};

}  // namespace QZ
