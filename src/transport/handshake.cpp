/*
 * Carries out the exchanges that come before any message. The server side moves forward by a step
 * whenever input arrives, gathering the request head in request_ and answering once it is whole.
 * The client side and the ping check instead block until they succeed, fail or run out of time.
 */
#include "transport/handshake.h"

#include <array>

#include "transport/socket.h"
#include "transport/socket_deadline.h"

namespace QZ {
namespace {

constexpr std::string_view kCheckPing = "\x89\x04ping";
constexpr std::string_view kCheckPong = "\x8A\x04ping";

}  // namespace

ServerHandshake::Status ServerHandshake::Step(Socket& socket) {
  const HttpHeadReader::Status status = request_.Read(socket);
  // An empty text means that nothing has arrived yet. Once there is a first byte, anything but G
  // fails at once instead of waiting for a blank line.
  const bool mayBeGet = request_.GetText().empty() || request_.GetText().starts_with('G');
  if (status == HttpHeadReader::Status::kFailed || !mayBeGet) return Status::kFailed;
  return status == HttpHeadReader::Status::kComplete ? Answer(socket) : Status::kPending;
}

ServerHandshake::Status ServerHandshake::Answer(Socket& socket) {
  std::optional<Upgrade> upgrade = answerUpgradeRequest(request_.GetText(), mayCompress_);
  // Must come after the call above, which reads this text.
  request_ = {};
  // The answer is the first thing we write and far smaller than any socket buffer: there is nothing to wait
  // for.
  if (!upgrade ||
      !socket.SendAll(upgrade->answer.data(), upgrade->answer.size(), std::chrono::milliseconds{0})) {
    return Status::kFailed;
  }
  upgrade_ = std::move(*upgrade);
  return Status::kUpgraded;
}

bool webSocketClientHandshake(Socket& socket, const std::string& host, unsigned port, const std::string& path,
                              const std::string& extraHeaders) {
  HttpHeadReader answer;
  return answer.Ask(socket, makeUpgradeRequest(host, port, path, extraHeaders)) &&
         isUpgradeAccepted(answer.GetText());
}

bool pingCheck(Socket& socket) {
  if (!socket.SendAll(kCheckPing.data(), kCheckPing.size(), kPeerPatience)) return false;

  // One deadline covers all the reads, so a peer that sends a byte at a time gains no extra time.
  const SocketDeadline deadline(kPeerPatience);
  std::array<char, kCheckPong.size() + 1> answer{};  // The extra byte shows a peer that says more.
  size_t size = 0;
  // Reads may split the pong. Four bytes and then three make seven, which ends the loop and fails
  // the comparison with the six expected.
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
