#pragma once

#include <memory>
#include <string>
#include <utility>

#include "transport/http_head.h"
#include "transport/upgrade.h"

// The exchanges that open a connection, before any frame.

namespace QZ {

class Socket;

/// The server side of the WebSocket handshake, in steps that never block.
class ServerHandshake {
 public:
  enum class Status { kPending, kUpgraded, kFailed };

  /// `mayCompress` decides whether compression may be agreed to, as `answerUpgradeRequest` says.
  explicit ServerHandshake(CompressionCheck mayCompress = {}) : mayCompress_(std::move(mayCompress)) {}

  /// Reads what has arrived and answers once the request is whole. Call it whenever the socket has input,
  /// until it is no longer pending. Bytes behind the request stay in the socket (see
  /// Socket::HasBufferedInput).
  [[nodiscard]] Status Step(Socket& socket);

  /// What was agreed, once upgraded.
  Upgrade TakeUpgrade() { return std::move(upgrade_); }

 private:
  Status Answer(Socket& socket);

  const CompressionCheck mayCompress_;
  HttpHeadReader request_;
  Upgrade upgrade_;
};

// The functions below block, and give up on a peer that is silent for kPeerPatience.

/// Asks for the upgrade. Bytes behind the answer stay in the socket.
bool webSocketClientHandshake(Socket& socket, const std::string& host, unsigned port, const std::string& path,
                              const std::string& extraHeaders);

/// Whether the peer answers a ping as an engine does, and says nothing else.
bool pingCheck(Socket& socket);

/// A socket that passed pingCheck, or null.
std::unique_ptr<Socket> connectAndPing(const std::string& host, unsigned port, bool tls);

}  // namespace QZ
