#include "strangers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <qz/core/binary.h>

#include "transport/deflate.h"
#include "transport/frame_header.h"
#include "transport/header_word.h"

namespace QZ::Testing {
namespace {

constexpr const char* kMessages[] = {
    R"({"_":"createNode","pool":"stranger","pid":5000000})",
    R"({"_":"id?","pool":"shared","criterion":{"uniqueId":1}})",
    R"({"_":"closeId","id":3,"uniqueId":1})",
    R"({"_":"removeNode","id":2})",
    R"({"_":"clientClosed"})",
    R"({"_":"doLink","origin":{"hostname":"127.0.0.1","port":1}})",
    R"({"_":"stop"})",
    R"({"_":"graph"})",
    R"({"_":[[[[[[[[{"_":1e999)",
};

constexpr std::size_t kHeaderTypes = 16;
/// An Asker's receive buffer, which the answers that it never reads soon fill.
constexpr int kAskerReceiveBuffer = 4096;

sockaddr_in addressOf(const char* host, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host, &address.sin_addr) != 1)
    throw std::runtime_error("bad address " + std::string(host));
  return address;
}

}  // namespace

std::string webSocketFrame(std::uint64_t word, std::string_view text) {
  std::array<std::uint8_t, kMaxFrameHeaderSize + HeaderWord::kMaxEncodedSize> head{};
  const std::size_t wordSize = HeaderWord::EncodedSize(word);
  const std::size_t frameHeaderSize = writeWebSocketHeader(head.data(), wordSize + text.size(), false);
  HeaderWord::Write(word, &head[frameHeaderSize]);
  return std::string(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(frameHeaderSize + wordSize))
      .append(text);
}

int connectFrom(const char* source, int port, int receiveBuffer) {
  const sockaddr_in from = addressOf(source, 0);
  const sockaddr_in to = addressOf("127.0.0.1", port);
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return -1;
  // Before the connection, so that the window it offers is sized for it.
  if (receiveBuffer != 0) ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(socket, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(socket);
    return -1;
  }
  return socket;
}

void Strangers::Act(int port) {
  std::unique_ptr<Socket>& socket = sockets_[Below(sockets_.size())];
  std::string bytes;
  if (!socket || Below(6) == 0) {
    socket = connectSocket("127.0.0.1", port, false);
    bytes = Spoil(std::string(kWebSocketUpgrade));
  } else {
    for (std::size_t frames = 1 + Below(3); frames > 0; --frames) bytes += Spoil(Frame());
  }
  if (socket && socket->SendSome(bytes.data(), bytes.size()) < 0) socket.reset();
}

std::string Strangers::Noise() {
  std::string noise(1 + Below(2000), '\0');
  for (char& byte : noise) byte = static_cast<char>(random_());
  return noise;
}

/// Most is left whole, so that strangers also get past the first checks.
std::string Strangers::Spoil(std::string bytes) {
  switch (Below(12)) {
    case 0:
      return Noise();
    case 1:
      return bytes.substr(0, Below(bytes.size()));
    case 2:
      bytes[Below(bytes.size())] = static_cast<char>(random_());
      return bytes;
    default:
      return bytes;
  }
}

std::string Strangers::Frame() {
  const auto type = static_cast<HeaderType>(Below(2) == 0 ? 0 : Below(kHeaderTypes));
  const std::uint64_t word = HeaderWord::Make(Below(8) == 0, Below(4), type);
  return webSocketFrame(word, Spoil(kMessages[Below(std::size(kMessages))]));
}

namespace {

sockaddr_in loopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

int upgradeAndSend(const char* source, int port, std::string_view frames) {
  const std::string bytes = std::string(kWebSocketUpgrade).append(frames);
  const int socket = connectFrom(source, port);
  if (socket < 0) return -1;
  if (::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    ::close(socket);
    return -1;
  }
  return socket;
}

void connectAndReset(int port) {
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = loopbackAddress(port);
  const bool connected = ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  const linger abortive{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  ::close(socket);
  if (!connected) throw std::runtime_error("connect");
}

Deaf::Deaf(int port) : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
  const int small = 4096;
  ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const timeval patience{.tv_sec = 2, .tv_usec = 0};
  ::setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  const sockaddr_in address = loopbackAddress(port);
  if (::connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(socket_);
    throw std::runtime_error("connect");
  }
  Write(kWebSocketUpgrade);
}

Deaf::~Deaf() { ::close(socket_); }

bool Deaf::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

bool Deaf::Frame(HeaderType type, std::string_view text, std::uint32_t number) {
  return Write(webSocketFrame(HeaderWord::Make(false, number, type), text));
}

Asker::Asker(int port, std::string_view requests, const char* source)
    : socket_(connectFrom(source, port, kAskerReceiveBuffer)),
      pending_(std::string(kWebSocketUpgrade).append(requests)) {
  if (socket_ < 0) throw std::runtime_error("cannot connect from " + std::string(source));
  WriteOn();
}

Asker::Asker(int port, std::shared_ptr<const std::string> requests, const char* source)
    : Asker(port, std::string_view(), source) {
  shared_ = std::move(requests);
  WriteOn();
}

Asker::~Asker() { ::close(socket_); }

void Asker::WriteOn() {
  const std::string_view shared = shared_ ? std::string_view(*shared_) : std::string_view();
  while (written_ < pending_.size() + shared.size()) {
    const std::string_view rest = written_ < pending_.size() ? std::string_view(pending_).substr(written_)
                                                             : shared.substr(written_ - pending_.size());
    const ssize_t sent = ::send(socket_, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent <= 0) return;
    written_ += static_cast<std::size_t>(sent);
  }
}

std::string readUpgradeAnswer(int socket) {
  std::string answer;
  std::array<char, 1024> bytes{};
  while (answer.find("\r\n\r\n") == std::string::npos) {
    const ssize_t count = ::recv(socket, bytes.data(), bytes.size(), 0);
    if (count <= 0) throw std::runtime_error("no upgrade: " + answer);
    answer.append(bytes.data(), static_cast<std::size_t>(count));
  }
  return answer;
}

namespace {

/// The payload of a compressed frame whose message is a header word and `text`, without the end of the
/// flush that a sender drops.
std::string compressed(std::string_view text) {
  Binary payload = Binary::Copy(text);
  if (!Deflater::InitDeflate(15, false)->CompressMessage(HeaderWord::Make(false), payload))
    throw std::runtime_error("cannot compress");
  return payload.ToString();
}

}  // namespace

std::string compressionBomb(std::size_t inflated) {
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  constexpr std::uint8_t kFinalCompressed = 0xC2;
  std::string payload;
  if (inflated <= kPiece) {
    payload = compressed(R"({"_":"nothing","pad":")" + std::string(inflated, 'a') + R"("})");
  } else {
    const std::string piece = compressed(std::string(kPiece, 'a')) + std::string("\0\0\xFF\xFF", 4);
    for (std::size_t i = 0; i < inflated / kPiece; ++i) payload += piece;
    payload.resize(payload.size() - 4);
  }
  std::array<std::uint8_t, kMaxFrameHeaderSize> header{};
  const std::size_t size = writeWebSocketHeader(header.data(), payload.size(), false);
  header[0] = kFinalCompressed;
  return std::string(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(size)) + payload;
}

}  // namespace QZ::Testing
