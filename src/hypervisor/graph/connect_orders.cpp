/*
 * Writes the messages that open, cancel or announce a direct connection, and returns each as JSON
 * for the caller to send. The listen request comes first; once the listener has declared its
 * endpoint, makeConnectOrder passes that endpoint to the connector. Whether the receiver is
 * distant decides the name of the message and its content: one for another hypervisor also
 * describes the node at the other end, through writeDistant.
 */
#include "hypervisor/graph/connect_orders.h"

#include "auth/authentication_settings_impl.h"
#include "auth/connection_infos.h"
#include "core/json/optional_members.h"
#include "engine/control_names.h"
#include "hypervisor/graph/graph_node.h"
#include "hypervisor/graph/node_description.h"
#include "hypervisor/hypervisor_core.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"

namespace QZ {
namespace {

void writeKind(ConnectionKind kind, JSON::JOStream& out) { out.Add("type", static_cast<int32_t>(kind)); }

void writeOnBehalf(const ConnectionInfos* identity, JSON::JOStream& out) {
  // Without an identity the member is left out altogether.
  if (!identity) return;
  JSON::JOStream onBehalf;
  identity->OnBehalfStream(onBehalf);
  out.Add("onBehalf", onBehalf);
}

/// Tells the listener whom it is reserved for, or that the first to come will be that one.
void writeLimits(const GraphNode& listener, JSON::JOStream& out) {
  // One of the two members is written, not both: "lfu" as true while there is no first user, and
  // "casTag" with the user afterwards. The limits to a user and to a tenant are independent, so a
  // listener can get both.
  const auto writeLimit = [&](const char* tag, const std::string& first, const char* flag) {
    first.empty() ? out.Add(flag, true) : out.Add(tag, first);
  };
  if (listener.LimitsToFirstCasUser()) writeLimit("casTag", listener.GetFirstCasUser(), "lfu");
  if (listener.LimitsToFirstTenant()) writeLimit("hostTag", listener.GetFirstHost(), "lft");
}

void writeEndpoint(const GraphNode& listener, ConnectionKind kind, const HypervisorSettingsImpl& settings,
                   JSON::JOStream& out) {
  const NodeListeners& endpoints = listener.Listeners();
  switch (kind) {
    // A shared buffer has no address to pass on; the type in the order is enough.
    case ConnectionKind::kSharedBuffer:
      break;
    case ConnectionKind::kSharedMemory:
      out.Add("shm", endpoints.shmSeed);
      break;
    case ConnectionKind::kSocket:
      out.Add("ip", listener.GetIdentity().hostname).Add("port", endpoints.socketPort);
      addIfSet(out, "ssl", endpoints.socketSsl);
      break;
    case ConnectionKind::kWebSocket:
      out.Add("url", !endpoints.webSocketUrl.empty()
                         ? endpoints.webSocketUrl
                         : (endpoints.webSsl ? "wss://" : "ws://") + settings.publicAddress + ':' +
                               std::to_string(endpoints.webPort));
      break;
  }
}

/// Where the connector gets the ticket that the listener will ask for.
JSON::JOStream makeCredentialsRequest(const GraphNode& listener, const ConnectionInfos* identity,
                                      const AuthenticationSettingsImpl& authentication) {
  JSON::JOStream request;
  request.Add("waitingCredentials", true).Add("from", listener.GetPool());
  // Without a registry or an identity, the connector gets the authentication settings themselves,
  // serialized with full off. Otherwise it gets a single place to ask: the keyward of the identity
  // or, when that is empty, the registry.
  if (authentication.registryURL.empty() || !identity) {
    authentication.Serialize(request, /*full=*/false);
    return request;
  }
  const std::string& keywardURL = identity->StdKeywardURL();
  keywardURL.empty() ? request.Add("registryURL", authentication.registryURL)
                     : request.Add("keywardURL", keywardURL);
  request.Add("timeoutInSeconds", authentication.timeoutInSeconds)
      .Add("onPremiseMode", authentication.onPremiseMode);
  return request;
}

/// Names the peer to `node`, and tells `node` by which id the peer's hypervisor knows it.
JSON::JOStream startConnectOrder(const GraphNode& node, const GraphNode& peer, std::string_view uniqueName) {
  JSON::JOStream name;
  name.Add("id", clientIdNumber(node.GetId())).Add("hypervisorId", peer.GetDistantId());
  JSON::JOStream order = makeMessage("connect!");
  order.Add("name", name).Add("pool", peer.GetPool()).Add("uniqueName", uniqueName);
  writeClientId(order, peer.GetId());
  return order;
}

}  // namespace

JSON::JOStream makeListenRequest(const GraphNode& listener, const GraphNode& connector, ConnectionKind kind,
                                 const HypervisorSettingsImpl& settings) {
  // The receiver is a hypervisor, so the request has to say which of its nodes is meant and who is
  // going to connect.
  if (listener.IsDistant()) {
    JSON::JOStream request = makeMessage("id?");
    writeClientId(request, listener.GetId());
    writeDistant(connector, settings.privateIP, request);
    // A WebSocket connector is expected to show a ticket instead, so its identity is not passed on
    // ahead.
    if (kind != ConnectionKind::kWebSocket)
      writeOnBehalf(connector.GetClient().GetConnectionInfos().get(), request);
    return request;
  }

  JSON::JOStream request = makeMessage("listen?");
  writeKind(kind, request);
  if (kind == ConnectionKind::kSocket) settings.WriteSocketListenSettings(request);
  if (kind == ConnectionKind::kWebSocket) {
    settings.WriteWebSocketListenSettings(request);
    // Names the connector that caused the request. Later connectors of the same kind use the
    // endpoint once it is declared, without a request of their own.
    writeClientId(request, connector.GetId());
  }
  addIfSet(request, "tenant", connector.GetTenant());
  writeLimits(listener, request);
  return request;
}

// The listener must have declared its endpoint of this kind before the call, because the order
// copies it.
JSON::JOStream makeConnectOrder(const GraphNode& listener, const PendingConnection& connection,
                                const HypervisorSettingsImpl& settings) {
  const GraphNode& connector = *connection.peer;
  JSON::JOStream order = connector.IsDistant()
                             ? makeMessage("listen!")
                             : startConnectOrder(connector, listener, connection.uniqueName);
  writeKind(connection.kind, order);
  writeEndpoint(listener, connection.kind, settings, order);

  if (connector.IsDistant()) {
    writeDistant(listener, settings.privateIP, order);
  } else if (connection.kind != ConnectionKind::kWebSocket) {
    // The identity is the copy kept in the table entry, not the present one of the client. An
    // order that had to wait for the declaration thus still carries the identity with which the
    // link was made.
    writeOnBehalf(connection.credentials.get(), order);
  } else if (settings.authentication) {
    // Without an authentication section, a local WebSocket connector gets neither an identity nor
    // a place to log in.
    order.Add("credentials",
              makeCredentialsRequest(listener, connection.credentials.get(), *settings.authentication));
  }
  return order;
}

// Starts like a real connect order, but has the cancelled type in place of a kind, an empty unique
// name and no endpoint.
JSON::JOStream makeDropOrder(const GraphNode& node, const GraphNode& peer) {
  JSON::JOStream order = startConnectOrder(node, peer, "");
  order.Add("type", ControlName::kCancelledConnectType);
  return order;
}

// The id is that of the node, while the pool, the description and the identity are those of the
// peer. The receiving hypervisor so learns which of its nodes is to meet whom.
JSON::JOStream makeIntroduction(const GraphNode& node, const GraphNode& peer, std::string_view uniqueName,
                                const HypervisorSettingsImpl& settings) {
  JSON::JOStream introduction = makeMessage("id!");
  introduction.Add("pool", peer.GetPool()).Add("uniqueName", uniqueName);
  writeClientId(introduction, node.GetId());
  writeDistant(peer, settings.privateIP, introduction);
  writeOnBehalf(peer.GetClient().GetConnectionInfos().get(), introduction);
  return introduction;
}

}  // namespace QZ
