#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace JSON {
class JOStream;
}

namespace QZ {

/// The ways to reach a node. The values travel as the JSON member "type".
enum class EndpointKind : uint8_t { kContext = 0, kShm = 1, kSocket = 2, kWebSocket = 3 };

/// What a node connects to.
class PeerAddress {
 public:
  /// Reads "qz+ctx://id", "qz+shm://seed", "[qz+ssl://]host:port", "ws://..." or "wss://..."; null otherwise.
  static std::unique_ptr<PeerAddress> Parse(std::string_view url);

  virtual ~PeerAddress() = default;
  virtual EndpointKind GetKind() const = 0;
  /// Adds the address's members to an object.
  virtual void Serialize(JSON::JOStream& json) const = 0;
  virtual std::string GetUrl() const = 0;
};

struct ContextAddress final : PeerAddress {
  explicit ContextAddress(uint64_t id) : contextId(id) {}
  EndpointKind GetKind() const override { return EndpointKind::kContext; }
  void Serialize(JSON::JOStream& json) const override;
  std::string GetUrl() const override;

  uint64_t contextId;
};

struct ShmAddress final : PeerAddress {
  explicit ShmAddress(uint32_t rendezvousSeed) : seed(rendezvousSeed) {}
  EndpointKind GetKind() const override { return EndpointKind::kShm; }
  void Serialize(JSON::JOStream& json) const override;
  std::string GetUrl() const override;

  uint32_t seed;
};

struct SocketAddress final : PeerAddress {
  SocketAddress(std::string host, int portNumber, bool secure)
      : ip(std::move(host)), port(portNumber), ssl(secure) {}
  EndpointKind GetKind() const override { return EndpointKind::kSocket; }
  void Serialize(JSON::JOStream& json) const override;
  std::string GetUrl() const override;

  std::string ip;  ///< A name or an address; empty for the local machine.
  int port;
  bool ssl;
};

struct WebSocketAddress final : PeerAddress {
  explicit WebSocketAddress(std::string text) : url(std::move(text)) {}
  EndpointKind GetKind() const override { return EndpointKind::kWebSocket; }
  void Serialize(JSON::JOStream& json) const override;
  std::string GetUrl() const override { return url; }

  std::string url;
};

}  // namespace QZ
