// The outgoing connections of an engine.

#include <chrono>
#include <utility>

#include <qz/core/clock.h>

#include "engine/engine.h"
#include "engine/node_socket.h"
#include "engine/shared_buffer_output.h"
#include "engine/shm_connector.h"
#include "transport/frame_header.h"
#include "transport/handshake.h"
#include "transport/socket.h"
#include "transport/url.h"
#include "transport/web_socket_client.h"

namespace QZ {
namespace {

constexpr std::chrono::seconds kShmPatience{60};

// The probe made before the waiting loop counts as the first try, so an unreachable URL costs 25
// probes and 24 sleeps.
constexpr int kProxyTries = 25;
constexpr int kFirstProxyDelayMs = 100;
constexpr double kProxyDelayGrowth = 1.1;

std::shared_ptr<Output> openSocket(const std::string& host, int port, bool secure) {
  std::unique_ptr<Socket> socket = connectAndPing(host, static_cast<unsigned>(port), secure);
  return socket ? std::make_shared<NodeSocket>(std::move(socket), false) : nullptr;
}

std::shared_ptr<Output> openWebSocket(const std::string& url, const WebSocketOptions& options) {
  std::unique_ptr<Socket> socket = connectWebSocket(url, options);
  return socket ? std::make_shared<NodeWebSocket>(std::move(socket), NodeWebSocket::Side::kClient) : nullptr;
}

// A null transport leaves both the client and the set as they were. Otherwise the client gets its
// transport before it enters the set, so that nobody finds it there without one.
bool join(ClientSet& clients, const Client& client, std::shared_ptr<Output> transport) {
  if (!transport) return false;
  client.SetTransport(std::move(transport));
  clients.Add(client);
  return true;
}

Client joinAs(ClientSet& clients, ClientId id, std::shared_ptr<Output> transport) {
  Client client = Client::Create(id);
  // On failure the new client is dropped, having never entered the set, and the caller gets a
  // default-constructed one.
  return join(clients, client, std::move(transport)) ? client : Client();
}

// Only the connection decides the answer: the result of sending the close frame is ignored, and
// the socket is destroyed on return.
bool answersOnWebSocket(const std::string& url) {
  const std::unique_ptr<Socket> socket = connectWebSocket(url);
  if (socket) socket->SendAll(kEmptyCloseFrame.data(), kEmptyCloseFrame.size(), kPeerPatience);
  return socket != nullptr;
}

}  // namespace

Client Engine::ConnectInProcess(ClientId id, Engine* peer, ClientId idAtPeer) {
  if (peer == nullptr) return {};
  const auto ours = std::make_shared<SharedBufferOutput>();
  Client client = Client::Create(id, ours);
  // With itself as peer, an engine needs one output and one client: what goes out through the
  // client comes back in under that same client, and idAtPeer is not used.
  if (peer == this) {
    ours->Attach(*this, client);
  } else {
    const auto theirs = std::make_shared<SharedBufferOutput>();
    const Client usAtPeer = Client::Create(idAtPeer, theirs);
    // The outputs are attached crosswise: ours leads to the peer under the client that stands for
    // us there, theirs leads here under our client. Both are attached before either client enters
    // a set, where others can find it.
    ours->Attach(*peer, usAtPeer);
    theirs->Attach(*this, client);
    peer->clients_.Add(usAtPeer);
  }
  clients_.Add(client);
  return client;
}

Client Engine::ConnectShm(ClientId id, std::uint32_t rendezvousSeed) {
  // Passed along with the 60-second patience, so that the connector can notice an engine that has
  // stopped or been asked to.
  const auto cancelled = [this] { return IsStopped() || IsStopRequested(); };
  return joinAs(clients_, id, ShmConnector::Connect(rendezvousSeed, kShmPatience, cancelled));
}

Client Engine::AddClient(ClientId id, const std::string& host, int port, bool secure) {
  return joinAs(clients_, id, openSocket(host, port, secure));
}

Client Engine::ConnectWebSocket(ClientId id, const std::string& url, const WebSocketOptions& options,
                                std::string_view peerAddress) {
  std::shared_ptr<Output> transport = openWebSocket(url, options);
  // Set before the client joins, so that it is not found in the set without its address.
  if (transport) transport->SetPeerAddress(peerAddress);
  return joinAs(clients_, id, std::move(transport));
}

bool Engine::ConnectSocketUrl(const Client& client, const std::string& url) {
  const Url parts = parseUrl(url);
  return join(clients_, client, openSocket(parts.host, parts.port, parts.secure));
}

bool Engine::ConnectWebSocketFor(const Client& client, const std::string& url,
                                 const WebSocketOptions& options) {
  return join(clients_, client, openWebSocket(url, options));
}

bool Engine::PingReverseProxy(const std::string& url, std::string& report) {
  const auto start = std::chrono::steady_clock::now();
  bool reached = answersOnWebSocket(url);
  for (int tries = 1, delayMs = kFirstProxyDelayMs; !reached && tries < kProxyTries; ++tries) {
    sleep(delayMs);
    // The cast drops the fraction, so the delays run 100, 110, 121, 133, 146 and so on.
    delayMs = static_cast<int>(delayMs * kProxyDelayGrowth);
    reached = answersOnWebSocket(url);
  }
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
  report = std::string("ReverseProxy ping ") + (reached ? "succeeded" : "failed") + " to the URL " + url +
           " in " + std::to_string(elapsed.count()) + " milliseconds";
  return reached;
}

}  // namespace QZ
