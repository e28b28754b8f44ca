/*
 * Checks that a reserved or just-used port can be listened on again, and that listeners given back
 * with connections pending return without them. The recycling cases each run the ListenerRecycler
 * role with their own environment variables, and the test compares its exit code and output. The
 * role reports through its exit code whether both strays were cut off.
 */
#include "transport/socket_pool.h"

#include <gmock/gmock.h>

#include "platform/poller.h"
#include "transport/test_peers.h"

namespace QZ::Testing {
namespace {

TEST(SocketPool, AReservedPortWaitsForItsListener) {
  SocketPool& pool = SocketPool::GetInstance();
  int port = 0;
  ASSERT_TRUE(pool.ReservePort(port, false));
  // The first call wrote the port it chose into `port`, so this asks for that same number again
  // while it is reserved.
  EXPECT_FALSE(pool.ReservePort(port, false));
  EXPECT_TRUE(pool.Take(port, true).IsEmpty()) << "it listens on more than loopback";

  auto acceptor = Acceptor::Create(port, false, false);
  ASSERT_TRUE(acceptor);
  EXPECT_EQ(acceptor->GetPort(), port);
  EXPECT_FALSE(Acceptor::Create(port, false, false)) << "a port has one listener";
  EXPECT_FALSE(Acceptor::Create(port, false, true));
}

TEST(SocketPool, APortIsFreeAgainAtOnceDespiteItsPastConnections) {
  auto acceptor = Acceptor::Create(0, false, true);
  const int port = acceptor->GetPort();
  const auto client = connectSocket("127.0.0.1", port, false);
  // The accepted socket is a temporary that dies within this statement, so the server's end closes
  // first, while the client is still open.
  ASSERT_TRUE(waitUntil([&] { return acceptor->Accept() != nullptr; }));
  acceptor.reset();
  EXPECT_FALSE(connectSocket("127.0.0.1", port, false));
  EXPECT_TRUE(Acceptor::Create(port, false, true));
}

/// Gives back two listeners that each have a connection pending, then takes two.
QZ_ROLE(ListenerRecycler) {
  std::vector<std::unique_ptr<Socket>> strays;
  std::vector<std::unique_ptr<Acceptor>> acceptors(2);
  for (auto& acceptor : acceptors) {
    acceptor = Acceptor::Create(0, false, true);
    strays.push_back(connectSocket("127.0.0.1", acceptor->GetPort(), false));
    // The connection must have reached the listener before the listener is given back, or there
    // would be nothing to drain.
    waitUntilReady(acceptor->GetHandle(), Platform::Interest::kRead, kPatience);
  }
  // Both go back before either is taken again. A pool of size 1 can thus keep just one, which is
  // why that case expects one drained line and not two.
  for (auto& acceptor : acceptors) acceptor.reset();
  for (auto& acceptor : acceptors) acceptor = Acceptor::Create(0, false, true);
  return isClosedByPeer(*strays[0]) && isClosedByPeer(*strays[1]) && !acceptors[0]->Accept() ? 0 : 1;
}

TEST(SocketPool, OnlyATestEnvironmentRecyclesListenersAndItDrainsThem) {
  const std::string drained = "SocketPool::Take: Closing unexpected connection request\n";
  const std::pair<Variables, std::string> cases[] = {
      {{{"QZ_SOCKET_POOL_SIZE", "5"}}, ""},
      {{{"YRL_QTE_TMP", "x"}}, drained + drained},
      {{{"YRL_QTE_TMP", "x"}, {"QZ_SOCKET_POOL_SIZE", "1"}}, drained},
      // A size that is no number brought the process down, and -1 kept every socket.
      {{{"YRL_QTE_TMP", "x"}, {"QZ_SOCKET_POOL_SIZE", "abc"}},
       "QZ_SOCKET_POOL_SIZE must be a whole number, not 'abc': 25 idle sockets are kept\n" + drained +
           drained},
      {{{"YRL_QTE_TMP", "x"}, {"QZ_SOCKET_POOL_SIZE", "-1"}},
       "QZ_SOCKET_POOL_SIZE must be a whole number, not '-1': 25 idle sockets are kept\n" + drained +
           drained},
  };
  for (const auto& [variables, output] : cases) {
    const Outcome outcome = run(role("ListenerRecycler"), variables);
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.output, output);
  }
}

}  // namespace
}  // namespace QZ::Testing
