#pragma once

#include <string_view>

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

class Binary;
class Channel;
class Client;
class MessageRouter;
class Monitoring;
class NodeGraph;
class NodeLifecycle;
class ProcessSupervisor;
struct HypervisorCore;

/// Keeps a WebSocket peer away from the router until it has proved a CAS identity. Without an authentication
/// section it lets everything through. Compute thread only, except where a member says otherwise.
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
  /// Stops and joins the authentication client's node.
  ~ConnectionGate();

  /// "authTimeout", "registryTimeout", "rejectUnauthenticatedByTimeout", "authenticationAnswer" and
  /// "registryAnswer".
  void AddRoutes(MessageRouter& router);

  /// Starts what the settings ask for: the authentication client and program, and the message-bus client.
  void Start();
  /// False until the authentication client, if there is one, is connected. Safe from any thread.
  bool IsReady() const;

  /// Sees every message, of whatever header type, before the router does. True when it is consumed here.
  bool HandleUnauthenticatedText(const Client& client, const Binary& payload, Channel& channel);

  /// Adds "credentials" to the answer to a declaration; `waiting` tells the peer to authenticate. False when
  /// the registry should be asked first and cannot be.
  bool RequestCredentials(JSON::JOStream& answer, const Client& client, bool waiting, std::string_view pool,
                          const JSON::JIStream& request);
  /// Whether the declaration of an unauthenticated peer has to wait for the registry.
  bool UsesRegistryLookup() const;

  /// Drops the held messages and the time-outs of a connection that is being removed.
  void OnClientRemoved(const Client& client);

 private:
  Needs parts_;
};

}  // namespace QZ
