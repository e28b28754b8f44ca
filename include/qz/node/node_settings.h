#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include <qz/core/export.h>
#include <qz/core/string_view.h>
#include <qz/node/connection_type.h>

namespace QZ {

/// What a node is constructed with. A plain value: the node keeps a copy, so later changes don't reach it.
///
///     NodeSettings().SetIdentifier("render-1").SetConnectionType(ConnectionType::kSocket).SetOnlyLocal()
class QZ_API NodeSettings {
 public:
  /// Given the scheme that a proxy asks for, returns the text that is to follow "Proxy-Authorization: ".
  using ProxyAuthenticationCallback = std::function<std::string(const StringView& scheme)>;

  // ---- How the node presents itself to its hypervisor

  /// Tells the node from the others of its pool; see `Criterion::Identifier`.
  NodeSettings& SetIdentifier(StringView identifier);
  /// The address at which other machines reach the node's socket.
  NodeSettings& SetPrivateIp(StringView address);
  NodeSettings& SetPodId(StringView podId);
  /// The node cannot share memory with its peers, which therefore use sockets.
  NodeSettings& SetContainerized();
  /// A node that reaches its hypervisor by WebSocket may still use plain sockets with its peers.
  NodeSettings& SetDirectConnection();
  NodeSettings& SetEstimatedMemoryInMB(std::uint32_t megabytes);
  NodeSettings& SetEstimatedGPUMemoryInMB(std::uint32_t megabytes);

  // ---- Where it listens

  /// The endpoints opened at start. By default there are none: the hypervisor asks for those it needs.
  /// `Set` replaces the earlier choices and `Add` keeps them. `kInProcess` fails the start in a context that
  /// has a hypervisor.
  NodeSettings& SetConnectionType(ConnectionType type);
  NodeSettings& AddConnectionType(ConnectionType type);
  /// Names the shared-memory endpoint; 0 lets the library choose.
  NodeSettings& SetShmSeed(std::uint32_t seed);
  /// Ports such as "2000-2010,3000", where 0 is any. The first free one is reserved when the node starts,
  /// and the start fails if there is none.
  NodeSettings& SetSocketRange(StringView ports);
  NodeSettings& SetSocketPort(int port);
  NodeSettings& SetWebSocketRange(StringView ports);
  NodeSettings& SetWebSocketPort(int port);
  /// Listen on the loopback address only.
  NodeSettings& SetOnlyLocal();
  /// Anybody may reach the socket port, as any WebSocket port: its peers together hold a bounded part of
  /// the process's descriptors, and one address a share of that.
  NodeSettings& SetSocketPortForStrangers();
  /// The files that make both listeners speak TLS. A process has one server identity: the first one used.
  NodeSettings& SetCertificate(StringView path);
  NodeSettings& SetPrivateKey(StringView path);
  /// The URL that clients are given for the WebSocket endpoint or, failing that, only its host name.
  NodeSettings& SetPublicAddress(StringView url);
  NodeSettings& SetHostname(StringView hostname);

  // ---- How it opens WebSocket connections

  /// Each call adds one line to the upgrade request.
  NodeSettings& AddWebsocketHeader(StringView name, StringView value);
  NodeSettings& SetAuthorizationHeader(StringView value);
  NodeSettings& SetProxyUrl(StringView proxies);
  NodeSettings& SetProxyAuthenticationCallback(ProxyAuthenticationCallback callback);
  void SetCallback(ProxyAuthenticationCallback callback);
  /// Whether a WebSocket client may drop its hypervisor link while it needs none; true by default.
  NodeSettings& SetCanDisconnectFromHypervisor(bool allowed);

  // ---- Whom it serves, and for how long

  /// Only this CAS user, or only the first one who connects.
  NodeSettings& SetLimitToCASUser(StringView user);
  NodeSettings& SetLimitToFirstCASUser();
  /// Keeps what precedes the first '-', in upper case. Ignored once the node is limited to a tenant.
  NodeSettings& SetTenant(StringView tenant);
  /// Only this tenant, or only the first one that connects.
  NodeSettings& SetLimitToTenant(StringView tenant);
  NodeSettings& SetLimitToFirstTenant();
  /// Without a hypervisor, the node stops this long after its last peer has left; -1, the default, is never.
  NodeSettings& SetTimeoutInSeconds(int seconds);

  const ProxyAuthenticationCallback& GetCallback() const { return values_.proxyAuthentication; }
  const std::string& GetHeaders() const { return values_.headers; }
  const std::string& GetProxy() const { return values_.proxy; }
  const std::string& GetTenant() const { return values_.tenant; }
  std::uint32_t GetEstimatedMemoryInMB() const { return values_.estimatedMemoryInMB; }
  std::uint32_t GetEstimatedGPUMemoryInMB() const { return values_.estimatedGPUMemoryInMB; }

  /// For the library's own use.
  struct Values {
    std::string identifier;
    std::string privateIp;
    std::string podId;
    bool containerized = false;
    bool directConnection = false;
    std::uint32_t estimatedMemoryInMB = 0;
    std::uint32_t estimatedGPUMemoryInMB = 0;

    std::array<bool, 4> listensOn{};  ///< By `ConnectionType`.
    std::uint32_t shmSeed = 0;
    std::string socketRange;
    std::string webSocketRange;
    bool onlyLocal = false;
    bool socketPortForStrangers = false;
    std::string certificate;
    std::string privateKey;
    std::string publicAddress;
    std::string hostname;

    std::string headers;
    std::string proxy;
    ProxyAuthenticationCallback proxyAuthentication;
    bool canDisconnectFromHypervisor = true;

    std::string casUser;
    std::string tenant;
    bool limitToCASUser = false;
    bool limitToTenant = false;
    int timeoutInSeconds = -1;
  };
  const Values& GetValues() const { return values_; }

 private:
  Values values_;
};

}  // namespace QZ
