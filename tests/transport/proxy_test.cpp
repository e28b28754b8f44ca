/*
 * Opens WebSocket connections through proxies and checks how the client chooses them,
 * authenticates to them and tunnels through them. A proxy list sets the order of attempts, a
 * tinyproxy process serves as the ordinary proxy, and test servers play the target or a proxy that
 * refuses. In the last test socat ends the TLS to the proxy and records what the client sent,
 * which shows what a proxy gets to see.
 */
#include <gmock/gmock.h>
#include <netinet/in.h>

#include <qz/transport/basic_authentication.h>

#include "platform/descriptor.h"
#include "support/certificates.h"
#include "transport/big_endian.h"
#include "transport/test_peers.h"
#include "transport/web_socket_client.h"

namespace QZ::Testing {
namespace {

using testing::ElementsAre;

/// A loopback port that refuses connections, and that only a program which is told its number can take.
class HeldPort {
 public:
  HeldPort() {
    const int on = 1;
    // The socket is bound but does not listen, so connections are refused while the number stays
    // taken. SO_REUSEADDR lets a program that sets it too bind the same port beside this one.
    setsockopt(holder_.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in name{.sin_family = AF_INET, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    socklen_t size = sizeof name;
    EXPECT_EQ(bind(holder_.Get(), reinterpret_cast<sockaddr*>(&name), size), 0);
    getsockname(holder_.Get(), reinterpret_cast<sockaddr*>(&name), &size);
    number_ = ntohs(name.sin_port);
  }

  int Number() const { return number_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(number_); }

 private:
  Platform::Descriptor holder_{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  int number_ = 0;
};

class TinyProxy {
 public:
  explicit TinyProxy(const std::string& settings = "")
      : program_({"tinyproxy", "-d", "-c",
                  folder_.Write("conf", "Listen 127.0.0.1\nPort " + std::to_string(port_.Number()) + "\n" +
                                            settings)}) {
    EXPECT_TRUE(waitUntil([this] { return connectSocket("127.0.0.1", port_.Number(), false) != nullptr; }))
        << program_.Output();
  }

  std::string Address() const { return port_.Address(); }

 private:
  // The program's arguments use the folder and the port, so both have to be declared before it;
  // they also outlive it.
  TempDir folder_;
  HeldPort port_;
  ChildProcess program_;
};

// A record has a type from 20 to 23, a major version of 3 and its length in bytes 3 and 4: 17 03
// 03 00 05 is followed by 5 bytes, 10 in all. Empty input passes, a record cut short does not.
bool isWholeTlsRecords(std::string_view bytes) {
  constexpr size_t kHeaderSize = 5;
  while (bytes.size() >= kHeaderSize && bytes[0] >= 20 && bytes[0] <= 23 && bytes[1] == 3) {
    const size_t size = kHeaderSize + readBigEndian16(&bytesOf(bytes)[3]);
    if (size > bytes.size()) return false;
    bytes.remove_prefix(size);
  }
  return bytes.empty();
}

TEST(Proxy, ListsKeepTheirOrderAndDropSocks) {
  EXPECT_THAT(parseProxyList("PROXY p1:3128; DIRECT"), ElementsAre("p1:3128", "DIRECT"));
  EXPECT_THAT(parseProxyList(" HTTPS p2:443;;p3 SOCKS s:1 HTTP p4"),
              ElementsAre("https://p2:443", "p3", "p4"));
  EXPECT_THAT(parseProxyList("SOCKS5 s:1080"), ElementsAre("DIRECT"));
  EXPECT_THAT(parseProxyList(""), ElementsAre("DIRECT"));
}

TEST(Proxy, AChallengeIsMetOnTheSecondAttempt) {
  setUpTls();
  const TinyProxy proxy("BasicAuth alice sesame\n");
  for (const bool secure : {false, true}) {
    const TestServer server(echoWebSocket, secure);
    const std::string url = (secure ? "wss://" : "ws://") + server.Address();
    std::vector<std::string> schemes;
    const auto withPassword = [&](const char* password) {
      return WebSocketOptions{.proxyList = "PROXY " + proxy.Address(),
                              .authenticate = [&schemes, password](const StringView& scheme) {
                                schemes.push_back(scheme.ToString());
                                return BasicAuthentication("alice", password);
                              }};
    };

    const auto socket = connectWebSocket(url, withPassword("sesame"));
    ASSERT_TRUE(socket);
    EXPECT_TRUE(echoes(*socket));
    EXPECT_THAT(schemes, ElementsAre("Basic"));

    EXPECT_FALSE(connectWebSocket(url, withPassword("wrong")));
    EXPECT_FALSE(connectWebSocket(url, {.proxyList = proxy.Address()}));
    // Only the first of the three attempts got through to the server.
    EXPECT_EQ(server.ConnectionCount(), 1) << "there is no fallback to a direct connection";
  }
}

TEST(Proxy, EntriesAreTriedInOrder) {
  const HeldPort dead;
  const TestServer server(echoWebSocket);
  const TestServer refusing([&](Socket& socket) {
    const std::string request = "CONNECT " + server.Address() + " HTTP/1.1\r\n\r\n";
    EXPECT_EQ(receive(socket, request.size()), request);
    sendText(socket, "HTTP/1.1 403 Forbidden\r\n\r\n");
  });
  const auto socket = connectWebSocket("ws://" + server.Address(),
                                       {.proxyList = dead.Address() + ";" + refusing.Address() + ";DIRECT"});
  EXPECT_TRUE(socket && echoes(*socket));
  // The client connects to this proxy twice before the connection succeeds, and must send the same
  // request both times.
  EXPECT_EQ(refusing.ConnectionCount(), 2);
}

TEST(Proxy, BehindTlsItStillSeesOnlyTlsRecordsInTheTunnel) {
  setUpTls();
  const TempDir folder;
  const TinyProxy proxy;
  const ServerCertificate& files = localhostCertificate();
  // Listens on a port of the system's choice, which is read from its log below; -r writes the
  // bytes going towards the proxy to a file.
  ChildProcess front(
      {"socat", "-d", "-d", "-r", folder.Path("seen"),
       "OPENSSL-LISTEN:0,bind=127.0.0.1,verify=0,cert=" + files.certificate + ",key=" + files.privateKey,
       "TCP:" + proxy.Address()});
  const int frontPort = readPortAfter(front, "listening on AF=2 127.0.0.1:");
  const TestServer server(echoWebSocket, true);

  auto socket = connectWebSocket("wss://" + server.Address(),
                                 {.proxyList = "HTTPS localhost:" + std::to_string(frontPort)});
  ASSERT_TRUE(socket) << front.Output();
  FramePeer peer(*socket);
  const std::string payload = noise(3'000'000);
  ASSERT_TRUE(peer.Send(0, payload));
  EXPECT_TRUE(peer.Receive() == '\0' + payload);
  socket.reset();
  // The recording is complete only once socat has ended, which closing the socket brings about.
  ASSERT_NE(front.Wait(), ChildProcess::kStillRunning);

  const std::string seen = folder.Read("seen");
  const std::string request = "CONNECT " + server.Address() + " HTTP/1.1\r\n\r\n";
  ASSERT_TRUE(seen.starts_with(request));
  // Makes sure that the payload did pass this way; otherwise an empty tunnel would satisfy the
  // record check.
  EXPECT_GT(seen.size(), payload.size());
  EXPECT_TRUE(isWholeTlsRecords(std::string_view(seen).substr(request.size())));
}

}  // namespace
}  // namespace QZ::Testing
