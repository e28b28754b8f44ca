#pragma once

#include <string>

#include <qz/core/json/jistream.h>
#include <qz/node/node_settings.h>

#include "engine/client.h"
#include "transport/web_socket_client.h"

namespace QZ {

class Audience;
class ErrorPublisher;
class NodeCore;

WebSocketOptions webSocketOptionsOf(const NodeSettings::Values& settings);

/// Opens the transport that a "connect!" describes.
class PeerDialer {
 public:
  PeerDialer(const NodeCore& core, const ErrorPublisher& errors, const Audience& audience)
      : core_(core), errors_(errors), audience_(audience) {}

  /// Blocks. The new client has the address `id`; it is an empty record when the order names nothing to
  /// connect to, or after a failure, which is published.
  Client Dial(ClientId id, const JSON::JIStream& order) const;

 private:
  Client DialInProcess(ClientId id, const JSON::JIStream& order) const;
  Client DialSocket(ClientId id, const JSON::JIStream& order) const;
  Client DialWebSocket(ClientId id, const JSON::JIStream& order) const;
  Client ReportIfFailed(Client peer, const JSON::JIStream& order, const std::string& way) const;

  const NodeCore& core_;
  const ErrorPublisher& errors_;
  const Audience& audience_;
};

}  // namespace QZ
