/*
 * Supplies the peers that transport tests talk to: text helpers, a blocking FramePeer and a
 * threaded TestServer. FramePeer passes what it reads to its decoder, which reports messages and
 * pings to the sink, and Receive takes messages from the sink's front. TestServer accepts on one
 * thread and serves each connection on another, until its destruction breaks the connections and
 * joins the threads.
 */
#include "transport/test_peers.h"

#include <array>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/poller.h"
#include "support/certificates.h"
#include "transport/handshake.h"
#include "transport/header_word.h"
#include "transport/tcp.h"
#include "transport/tls_library.h"

namespace QZ::Testing {

using Platform::Interest;

std::string fromHex(std::string_view hex) {
  std::istringstream words{std::string(hex)};
  std::string bytes;
  // The loop ends at the end of the text or at the first word that is not hexadecimal.
  for (unsigned byte = 0; words >> std::hex >> byte;) bytes.push_back(static_cast<char>(byte));
  return bytes;
}

std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string noise(size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  // The extra word covers the remainder: 125 bytes need 125 / 8 + 1 = 16 words, of which 125 of
  // the 128 bytes are used.
  std::vector<uint64_t> words(size / sizeof(uint64_t) + 1);
  for (uint64_t& word : words) word = random();
  return {reinterpret_cast<const char*>(words.data()), size};
}

bool sendText(Socket& socket, std::string_view bytes) {
  return socket.SendAll(bytes.data(), bytes.size(), kPatience);
}

std::string receive(Socket& socket, size_t size) {
  std::string bytes;
  std::array<char, 65536> buffer;
  while (bytes.size() < size) {
    const int count =
        socket.RecvWaiting(buffer.data(), std::min(buffer.size(), size - bytes.size()), kPatience);
    if (count <= 0) break;
    bytes.append(buffer.data(), count);
  }
  return bytes;
}

bool isClosedByPeer(Socket& socket) {
  char byte = 0;
  // A byte that arrives gives 1 and running out of patience gives 0, so neither passes for a
  // close.
  return socket.RecvWaiting(&byte, 1, kPatience) < 0;
}

int readPortAfter(ChildProcess& program, std::string_view prefix) {
  while (const std::optional<std::string> line = program.ReadLine()) {
    if (const size_t at = line->find(prefix); at != std::string::npos)
      return std::stoi(line->substr(at + prefix.size()));
  }
  return 0;
}

void setUpTls() {
  const ServerCertificate& files = localhostCertificate();
  if (!TlsLibrary::InitServer(files.certificate, files.privateKey)) throw std::runtime_error("no TLS");
}

void RecordingSink::OnMessageInPlace(std::span<const uint8_t> message) {
  messages.emplace_back(message.begin(), message.end());
  ++inPlace;
}

bool FramePeer::AcceptUpgrade() {
  ServerHandshake handshake;
  ServerHandshake::Status status{};
  while ((status = handshake.Step(socket_)) == ServerHandshake::Status::kPending) {
    // Bytes that the socket has already buffered do not make its handle readable, so waiting is
    // right only when there are none. Running out of patience leaves the status pending, and the
    // method returns false.
    if (!socket_.HasBufferedInput() && !waitUntilReady(socket_.GetHandle(), Interest::kRead, kPatience))
      break;
  }
  Upgrade upgrade = handshake.TakeUpgrade();
  deflater_ = std::move(upgrade.deflater);
  if (upgrade.inflation) decoder_.SetInflation(*upgrade.inflation);
  return status == ServerHandshake::Status::kUpgraded;
}

bool FramePeer::Send(uint64_t headerWord, std::string_view payload) {
  Binary body = Binary::Copy(payload);
  if (deflater_ && !deflater_->CompressMessage(headerWord, body)) return false;
  // With a deflater the word is handed to CompressMessage along with the body, so it is not sent
  // again in front. It is still written into `head`, but lies past the bytes that are sent.
  const size_t wordSize = deflater_ ? 0 : HeaderWord::EncodedSize(headerWord);
  std::array<uint8_t, kMaxFrameHeaderSize + HeaderWord::kMaxEncodedSize> head{};
  const size_t headerSize =
      writeWebSocketHeader(head.data(), wordSize + body.GetSize(), deflater_ != nullptr);
  HeaderWord::Write(headerWord, &head[headerSize]);
  return socket_.SendAll(head.data(), headerSize + wordSize) && sendText(socket_, body.View());
}

std::optional<std::string> FramePeer::Receive() {
  std::array<uint8_t, 4096> buffer;
  while (sink_.messages.empty()) {
    // When the decoder offers room, the bytes are read straight into it and merely committed;
    // otherwise they pass through `buffer` and Feed. The call after the read must match the place
    // that was read into.
    const std::span<uint8_t> room = decoder_.GetPayloadRoom();
    const std::span<uint8_t> place = room.empty() ? buffer : room;
    const int count = socket_.RecvWaiting(place.data(), place.size(), kPatience);
    if (count <= 0) return std::nullopt;
    const FrameError error =
        room.empty() ? decoder_.Feed(place.first(count), sink_) : decoder_.CommitPayload(count, sink_);
    if (error != FrameError::kNone) {
      sendText(socket_, makeCloseFrame(closeStatusOf(error)));
      return std::nullopt;
    }
    // Emptying the list as it is taken answers each ping once, even while the message is still
    // incomplete.
    for (const std::string& ping : std::exchange(sink_.pings, {}))
      sendText(socket_, makePongFrame(bytesOf(ping)));
  }
  std::string message = std::move(sink_.messages.front());
  sink_.messages.pop_front();
  return message;
}

void FramePeer::Echo() {
  while (const std::optional<std::string> message = Receive()) {
    const uint64_t word = HeaderWord::Parse(bytesOf(*message).data(), message->size());
    // A message without a valid header word is skipped, and the loop goes on.
    if (word != HeaderWord::Invalid())
      Send(word, std::string_view(*message).substr(HeaderWord::EncodedSize(word)));
  }
}

TestServer::TestServer(Serve serve, bool secure)
    : serve_(std::move(serve)),
      acceptor_(Acceptor::Create(0, secure, true)),
      thread_([this](const std::stop_token& stop) { AcceptConnections(stop); }) {}

// Members die in reverse order, so thread_ is stopped and joined while the acceptor and `serve_`
// that it uses still exist.
TestServer::~TestServer() = default;

void TestServer::AcceptConnections(const std::stop_token& stop) {
  // A list keeps its elements in place, so the references held by the threads survive later
  // connections. Declared before `threads`, the sockets also outlive them.
  std::list<std::unique_ptr<Socket>> sockets;
  std::list<std::jthread> threads;
  while (!stop.stop_requested()) {
    // The stop request does not interrupt this wait, so its 20 ms bound how long a stop can go
    // unnoticed here.
    waitUntilReady(acceptor_->GetHandle(), Interest::kRead, std::chrono::milliseconds(20));
    std::unique_ptr<Socket> accepted = acceptor_->Accept();
    if (!accepted) continue;
    ++connectionCount_;
    threads.emplace_back([this, &socket = *sockets.emplace_back(std::move(accepted))] {
      serve_(socket);
      // The Socket object stays in the list until the server ends, so the connection is broken
      // here for the peer to see its end now.
      breakConnection(socket.GetHandle());
    });
  }
  // This wakes threads that are blocked reading, which are joined when `threads` goes out of
  // scope.
  for (const auto& socket : sockets) breakConnection(socket->GetHandle());
}

void echoFrames(Socket& socket) { FramePeer(socket).Echo(); }

void echoWebSocket(Socket& socket) {
  FramePeer peer(socket);
  if (peer.AcceptUpgrade()) peer.Echo();
}

void staySilent(Socket& socket) { receive(socket); }

bool echoes(Socket& socket) {
  FramePeer peer(socket);
  // The echo comes back with its header word in front, here the single byte 0x80.
  return peer.Send(HeaderWord::Make(true), "secret") && peer.Receive() == "\x80secret";
}

}  // namespace QZ::Testing
