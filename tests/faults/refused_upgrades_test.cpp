// A stranger whose request to a WebSocket port is no proper upgrade is answered 400 before its connection is
// closed, as RFC 6455 asks, at the hypervisor and at a worker, and an honest page beside it is served.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "support/hypervisor_process.h"
#include "support/raw_peer.h"
#include "web_page.h"

namespace QZ {
namespace {

using namespace Testing;

constexpr char kStrangerAddress[] = "127.0.0.2";
constexpr char kBadRequest[] = "HTTP/1.1 400 Bad Request\r\n";

const std::string kRequests[] = {
    "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: short\r\nSec-WebSocket-Version: 13\r\n\r\n",
    "POST / HTTP/1.1\r\nHost: localhost\r\n\r\n",
};

/// Sends `request` from the stranger's address and returns all that comes back until the connection ends.
std::string answerTo(int port, const std::string& request) {
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {}, .sin_zero = {}};
  ::inet_pton(AF_INET, kStrangerAddress, &from.sin_addr);
  sockaddr_in to{
      .sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port)), .sin_addr = {}, .sin_zero = {}};
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  const timeval patience{.tv_sec = kPatience.count(), .tv_usec = 0};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(socket, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
      ::send(socket, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(socket);
    throw std::runtime_error("cannot ask");
  }
  std::string answer;
  char buffer[512];
  for (ssize_t count; (count = ::recv(socket, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, count);
  ::close(socket);
  return answer;
}

TEST(RefusedUpgrades, AreAnsweredBadRequestAtTheHypervisorAndAtAWorker) {
  HypervisorProcess hypervisor({.webSocket = true});
  RawPeer page(hypervisor.WebSocketPort(), RawPeer::Link::kWebSocket);
  const EchoingWorker worker;
  WebPage workerPage(worker.Port(), {});
  for (const std::string& request : kRequests) {
    SCOPED_TRACE(request);
    EXPECT_THAT(answerTo(hypervisor.WebSocketPort(), request), testing::StartsWith(kBadRequest));
    EXPECT_THAT(answerTo(worker.Port(), request), testing::StartsWith(kBadRequest));
    EXPECT_TRUE(page.Ask(R"({"_":"revision"})").Exist("answer"));
    EXPECT_EQ(workerPage.Ask("echo hi"), "hi");
  }
}

}  // namespace
}  // namespace QZ
