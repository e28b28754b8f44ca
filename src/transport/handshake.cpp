#include "transport/handshake.h"

#include <array>

#include "transport/socket.h"
#include "transport/socket_deadline.h"

namespace QZ {
namespace {

constexpr std::string_view kCheckPing = "\x89\x04ping";
constexpr std::string_view kCheckPong = "\x8A\x04ping";
/// The answer to a request that is no proper upgrade, as RFC 6455 asks, so that whoever sent it is told
/// rather than left with a connection that ends without a word.
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// An answer is the first thing we write and far smaller than any socket buffer: there is nothing to wait for.
bool sendAnswer(Socket& socket, std::string_view answer) {
  return socket.SendAll(answer.data(), answer.size(), std::chrono::milliseconds{0});
}

}  // namespace

ServerHandshake::Status ServerHandshake::Step(Socket& socket) {
  const HttpHeadReader::Status status = request_.Read(socket);
  const bool mayBeGet = request_.GetText().empty() || request_.GetText().starts_with('G');
  if (status == HttpHeadReader::Status::kFailed || !mayBeGet) return Refuse(socket);
  return status == HttpHeadReader::Status::kComplete ? Answer(socket) : Status::kPending;
}

ServerHandshake::Status ServerHandshake::Answer(Socket& socket) {
  std::optional<Upgrade> upgrade = answerUpgradeRequest(request_.GetText());
  if (!upgrade) return Refuse(socket);
  request_ = {};
  if (!sendAnswer(socket, upgrade->answer)) return Status::kFailed;
  upgrade_ = std::move(*upgrade);
  return Status::kUpgraded;
}

/// A peer that has sent nothing yet, and so has hung up, is told nothing.
ServerHandshake::Status ServerHandshake::Refuse(Socket& socket) {
  if (!request_.GetText().empty()) (void)sendAnswer(socket, kBadRequest);
  request_ = {};
  return Status::kFailed;
}

bool webSocketClientHandshake(Socket& socket, const std::string& host, unsigned port, const std::string& path,
                              const std::string& extraHeaders) {
  HttpHeadReader answer;
  return answer.Ask(socket, makeUpgradeRequest(host, port, path, extraHeaders)) &&
         isUpgradeAccepted(answer.GetText());
}

bool pingCheck(Socket& socket) {
  if (!socket.SendAll(kCheckPing.data(), kCheckPing.size(), kPeerPatience)) return false;

  const SocketDeadline deadline(kPeerPatience);
  std::array<char, kCheckPong.size() + 1> answer{};  // The extra byte shows a peer that says more.
  size_t size = 0;
  while (size < kCheckPong.size()) {
    const int count = socket.RecvWaiting(&answer[size], answer.size() - size, deadline.GetRemaining());
    if (count <= 0) return false;
    size += count;
  }
  return std::string_view(answer.data(), size) == kCheckPong;
}

std::unique_ptr<Socket> connectAndPing(const std::string& host, unsigned port, bool tls) {
  std::unique_ptr<Socket> socket = connectSocket(host, port, tls);
  return socket && pingCheck(*socket) ? std::move(socket) : nullptr;
}

}  // namespace QZ
