#include "node/peer_dialer.h"

#include <utility>

#include "auth/connection_infos.h"
#include "node/audience.h"
#include "node/context_impl.h"
#include "node/error_publisher.h"
#include "node/hypervisor_link.h"
#include "node/node_core.h"
#include "node/peer_quoting.h"

namespace QZ {

WebSocketOptions webSocketOptionsOf(const NodeSettings::Values& settings) {
  return {settings.proxy, settings.headers, settings.proxyAuthentication};
}

Client PeerDialer::Dial(ClientId id, const JSON::JIStream& order) const {
  switch (static_cast<ConnectionType>(order.ReadUint8("type"))) {
    case ConnectionType::kInProcess:
      return DialInProcess(id, order);
    case ConnectionType::kSharedMemory:
      return ReportIfFailed(core_.GetEngine().ConnectShm(id, order.ReadUint32("shm")), order,
                            "via shared memory");
    case ConnectionType::kSocket:
      return DialSocket(id, order);
    case ConnectionType::kWebSocket:
      return DialWebSocket(id, order);
  }
  return {};
}

Client PeerDialer::DialInProcess(ClientId id, const JSON::JIStream& order) const {
  ContextImpl* context = core_.GetContext();
  const ClientId target = readClientId(isConnectedByUrl(id) ? order.ReadObject("ctxName") : order);
  const std::shared_ptr<Engine> peer = context ? context->GetStartedNodes().FindEngine(target) : nullptr;
  if (!peer) return {};
  return core_.GetEngine().ConnectInProcess(id, peer.get(), readClientId(order.ReadObject("name")));
}

Client PeerDialer::DialSocket(ClientId id, const JSON::JIStream& order) const {
  const std::string host = order.ReadStdString("ip");
  const int port = order.ReadInt32("port");
  if (port < 1) return {};
  return ReportIfFailed(core_.GetEngine().AddClient(id, host, port, order.ReadBoolean("ssl")), order,
                        "on " + quotePeerValue(host) + ":" + std::to_string(port));
}

Client PeerDialer::DialWebSocket(ClientId id, const JSON::JIStream& order) const {
  const std::string url = order.ReadStdString("url");
  if (url.ends_with(":-1")) return {};  // The peer could not listen.

  const std::string tenant = audience_.GetLimits().tenant;
  Client peer = core_.GetEngine().ConnectWebSocket(id, url, webSocketOptionsOf(core_.GetSettings()), tenant);
  if (peer.IsIdentified() && !tenant.empty()) {
    if (const std::string forwarded = normalizeTenantId(peer.GetPeerAddress()); forwarded != tenant) {
      errors_.PublishError("Impossible to modify tenant to (" + quotePeerValue(tenant) +
                           "). Already set by X-Forwarded-Host header to (" + quotePeerValue(forwarded) +
                           ")");
    }
  }
  return ReportIfFailed(std::move(peer), order, "on " + quotePeerValue(url));
}

/// The order comes from the hypervisor, which relays what the peer's own node and hypervisor declared: the
/// pool and the way are quoted, as `way` is by its maker.
Client PeerDialer::ReportIfFailed(Client peer, const JSON::JIStream& order, const std::string& way) const {
  if (!peer.IsIdentified()) {
    errors_.PublishError("can't connect to the node from pool '" +
                         quotePeerValue(order.ReadStringView("pool")) + "' " + way);
  }
  return peer;
}

}  // namespace QZ
