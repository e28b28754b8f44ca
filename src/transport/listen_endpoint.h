#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "transport/peer_address.h"

namespace QZ {

struct ContextListen {
  uint64_t contextId = 0;
};

struct ShmListen {
  uint32_t seed = 0;
};

struct SocketListen {
  int port = 0;
  bool ssl = false;
};

struct WebSocketListen {
  int port = 0;
  bool ssl = false;
  /// Where clients reach the listener, behind a reverse proxy for example; may be empty.
  std::string url;
  /// Tells the hypervisor not to try the url itself.
  bool noSelfConnect = false;
};

/// What a node listens on.
class ListenEndpoint {
 public:
  /// In the order of EndpointKind.
  using Alternatives = std::variant<ContextListen, ShmListen, SocketListen, WebSocketListen>;

  explicit ListenEndpoint(Alternatives value) : value_(std::move(value)) {}

  EndpointKind GetKind() const { return static_cast<EndpointKind>(value_.index()); }
  const Alternatives& GetValue() const { return value_; }

  /// Adds the members that declare the endpoint to the hypervisor.
  void Serialize(JSON::JOStream& json) const;
  /// A text that PeerAddress::Parse turns into the address of this endpoint.
  std::string GetUrl() const;

 private:
  Alternatives value_;
};

}  // namespace QZ
