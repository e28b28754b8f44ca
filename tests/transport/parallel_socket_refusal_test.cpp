// A sender whose pieces no connection could carry says so, rather than reporting them delivered.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <qz/transport/parallel_socket.h>

#include "platform/descriptor.h"

namespace QZ {
namespace {

/// A loopback port on which something listens for now, and nothing once `Close` has run.
class ClosingPort {
 public:
  ClosingPort() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{.sin_family = AF_INET, .sin_port = 0};
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    socklen_t size = sizeof address;
    if (::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_.Get(), SOMAXCONN) != 0 ||
        ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
  }

  int Number() const { return port_; }
  /// The connections that have come are closed unread.
  void Close() { listener_.Reset(); }

 private:
  Platform::Descriptor listener_;
  int port_ = 0;
};

TEST(ParallelSocketRefused, WaitIsFalseWhenNobodyListens) {
  const std::string bytes(1000, 'x');
  ClosingPort port;
  const int number = port.Number();
  port.Close();

  ParallelSocket sender;
  EXPECT_FALSE(sender.Connect("127.0.0.1", number, 4, 100));
  EXPECT_FALSE(sender.SendBuffer(1, bytes.data(), bytes.size()));
  EXPECT_FALSE(sender.Wait(0));
  EXPECT_FALSE(sender.Wait(-1));
}

TEST(ParallelSocketRefused, WaitIsFalseWhenTheListenerGoesBeforeThePiecesAreAcknowledged) {
  const std::string bytes(100'000, 'x');
  ClosingPort port;
  ParallelSocket sender;
  ASSERT_TRUE(sender.Connect("127.0.0.1", port.Number(), 4, 100));
  port.Close();

  ASSERT_TRUE(sender.SendBuffer(1, bytes.data(), bytes.size()));
  EXPECT_FALSE(sender.Wait(-1));
  EXPECT_FALSE(sender.Wait(0));
  EXPECT_FALSE(sender.SendBuffer(2, bytes.data(), bytes.size()));
}

}  // namespace
}  // namespace QZ
