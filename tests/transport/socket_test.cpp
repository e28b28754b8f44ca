/*
 * Drives sockets through connecting, partial writes, buffered reads and closing, mostly once over
 * plain TCP and once over TLS, and checks that handshakes give up in time. The parameter of
 * PlainOrTls selects the transport, and ConnectPair leaves a connected client and server in the
 * fixture. Where a real peer has to die, the FrameEchoServer role runs as a child process that
 * prints its port and is then signalled.
 */
#include <fcntl.h>
#include <gmock/gmock.h>

#include <ctime>
#include <future>

#include "platform/poller.h"
#include "support/certificates.h"
#include "transport/handshake.h"
#include "transport/header_word.h"
#include "transport/test_peers.h"
#include "transport/tls_library.h"
#include "transport/web_socket_client.h"

namespace QZ::Testing {
namespace {

using namespace std::chrono_literals;

/// Arguments: none, or a certificate and a key.
QZ_ROLE(FrameEchoServer) {
  if (!arguments.empty() && !TlsLibrary::InitServer(arguments[0], arguments[1])) return 1;
  const TestServer server(echoFrames, !arguments.empty());
  std::printf("port %d\n", server.Port());
  // Blocks to keep the server alive until the parent signals the process.
  return std::getchar();
}

class PlainOrTls : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) setUpTls();
  }

  /// Connects client_ to server_, through with any handshake.
  void ConnectPair() {
    // The listener lasts just for this call; the two connected sockets outlive it.
    const auto acceptor = Acceptor::Create(0, GetParam(), true);
    client_ = connectSocket("", acceptor->GetPort(), GetParam());
    ASSERT_TRUE(client_ && waitUntil([&] { return (server_ = acceptor->Accept()) != nullptr; }));
    EXPECT_EQ(client_->IsHandshaking(), GetParam());
    // A TLS handshake needs both ends to move, so the client sends on its own thread while this
    // one receives. The byte's arrival shows that the handshake is through.
    const std::jthread greeting([this] { sendText(*client_, "!"); });
    ASSERT_EQ(receive(*server_, 1), "!");
  }

  std::unique_ptr<Socket> client_;
  std::unique_ptr<Socket> server_;
};

INSTANTIATE_TEST_SUITE_P(Socket, PlainOrTls, testing::Bool());

TEST_P(PlainOrTls, TwoProcessesExchangeMessagesUntilOneDies) {
  ChildProcess server(role("FrameEchoServer", GetParam() ? Arguments{localhostCertificate().certificate,
                                                                     localhostCertificate().privateKey}
                                                         : Arguments{}));
  const auto socket = connectAndPing("localhost", readPortAfter(server, "port "), GetParam());
  ASSERT_TRUE(socket);

  FramePeer peer(*socket);
  const uint64_t request = HeaderWord::Make(true, 77, HeaderType::kRequest);
  for (const uint64_t word : {HeaderWord::Make(false), request, HeaderWord::MakeLong(request, 5)}) {
    // These sizes reach the three ways a WebSocket frame writes its length: directly up to 125, in
    // 16 bits up to 65,535, and in 64 bits beyond, as for 70,000. The header word counts towards
    // that length too.
    for (const size_t size : {0, 125, 126, 70'000}) {
      ASSERT_TRUE(peer.Send(word, noise(size)));
      const std::string echo = peer.Receive().value_or("");
      ASSERT_EQ(HeaderWord::Parse(bytesOf(echo).data(), echo.size()), word);
      EXPECT_TRUE(echo.substr(HeaderWord::EncodedSize(word)) == noise(size)) << size;
    }
  }

  server.Signal();
  server.Wait();
  // The first writes after the peer's death may still succeed, because the kernel takes bytes
  // until it learns of the loss. Hence the retries until one fails.
  EXPECT_TRUE(waitUntil([&] { return !socket->SendAll("anybody?", 8); }));
  EXPECT_FALSE(socket->SendAll("again", 5)) << "this is the write that would raise SIGPIPE";
  EXPECT_TRUE(isClosedByPeer(*socket));
}

TEST_P(PlainOrTls, WhatAFullSocketRefusesLeavesNoTrace) {
  ASSERT_NO_FATAL_FAILURE(ConnectPair());
  // More buffers than one system call takes, of every size, and other bytes at each try.
  std::string sent;
  for (unsigned round = 0, refusals = 0; refusals < 3; ++round) {
    // The round is the seed, so bytes left behind by a refused try would differ from those of the
    // next and show up in the final comparison.
    const std::string bytes = noise(300'000, round);
    std::vector<ConstBuffer> buffers;
    for (size_t at = 0, size = 0; at < bytes.size(); at += size) {
      // Sizes cycle through 0 to 89 by index, except that index 1500 gets 40,000. An empty buffer
      // does not stall the loop, since the next index gives another size.
      size = std::min(buffers.size() == 1500 ? 40'000 : buffers.size() % 90, bytes.size() - at);
      buffers.push_back({&bytes[at], size});
    }
    const int taken = client_->SendSome(buffers);
    ASSERT_GE(taken, 0);
    // A short count means that a prefix was taken, so just that prefix is expected at the other
    // end. Zero means the whole try was refused.
    sent += bytes.substr(0, taken);
    refusals += taken == 0;
  }
  // Over TLS, bytes reported as taken may still wait in the socket as encrypted output; over plain
  // TCP they are with the kernel already.
  EXPECT_EQ(client_->HasBufferedOutput(), GetParam());

  // The reader has to run alongside, since Flush cannot finish while the connection is full and
  // nobody reads.
  auto received = std::async(std::launch::async, [&] { return receive(*server_, sent.size()); });
  EXPECT_TRUE(waitUntil([&] { return client_->Flush() && !client_->HasBufferedOutput(); }));
  EXPECT_TRUE(received.get() == sent);
}

TEST_P(PlainOrTls, InputIsEitherPollableOrAnnounced) {
  ASSERT_NO_FATAL_FAILURE(ConnectPair());
  char byte = 0;
  EXPECT_EQ(server_->Recv(&byte, 1), 0);
  EXPECT_FALSE(server_->HasBufferedInput());

  ASSERT_TRUE(sendText(*client_, "ab") && sendText(*client_, "cd"));
  // Unread puts its bytes ahead of what has yet to be read, so "<" must come out before "abcd".
  server_->Unread("<");
  std::string received;
  while (received.size() < 5) {
    // TLS decrypts a whole record at once: after "a" is read, "b" may sit in the library while the
    // handle shows nothing to read. HasBufferedInput must announce such bytes, or a caller that
    // polls would wait for them in vain.
    ASSERT_TRUE(server_->HasBufferedInput() ||
                waitUntilReady(server_->GetHandle(), Platform::Interest::kRead, kPatience));
    if (server_->Recv(&byte, 1) == 1) received += byte;
  }
  EXPECT_EQ(received, "<abcd");
  EXPECT_FALSE(server_->HasBufferedInput());

  ASSERT_TRUE(sendText(*client_, "last words"));
  // Closing must not discard what was sent before it: the peer reads the words first and then sees
  // the end.
  client_->Close();
  EXPECT_EQ(receive(*server_), "last words");
  EXPECT_TRUE(isClosedByPeer(*server_));
}

TEST(Socket, KnowsItsEndsAndIsNotInherited) {
  const auto acceptor = Acceptor::Create(0, false, false);
  Socket client;
  ASSERT_TRUE(client.Connect("127.0.0.1", acceptor->GetPort(), false));
  std::unique_ptr<Socket> server;
  ASSERT_TRUE(waitUntil([&] { return (server = acceptor->Accept()) != nullptr; }));
  EXPECT_EQ(client.GetLocalAddress(), "127.0.0.1");
  EXPECT_EQ(server->GetLocalAddress(), "127.0.0.1");
  EXPECT_TRUE(server->IsPeerLocal());
  for (const int handle : {client.GetHandle(), server->GetHandle(), acceptor->GetHandle()}) {
    // Without this flag a program started with exec would inherit the handle and could hold the
    // connection or port open.
    EXPECT_TRUE(fcntl(handle, F_GETFD) & FD_CLOEXEC);
  }

  client.Close();
  client.Close();
  EXPECT_EQ(client.GetHandle(), Socket::kNoHandle);
  EXPECT_EQ(client.SendSome("x", 1), -1);
}

TEST(Socket, PortsOutOfRangeDoNotWrap) {
  const TestServer server(staySilent);
  // Cut to 16 bits, the last value is the live server's port: 40000 + 65536 = 105536 would become
  // 40000 again, and the connection would succeed.
  for (const int port : {0, -1, server.Port() + 65536})
    EXPECT_FALSE(Socket().Connect("127.0.0.1", port, false));
  EXPECT_FALSE(Acceptor::Create(65536, false, true));
}

TEST(PingCheck, WantsExactlyThePong) {
  // Three near misses of a pong frame, where 0x8A marks a final pong and 0x04 its length: another
  // payload, one byte too many, and a payload that never comes.
  for (const char* answer : {"\x8A\x04pong", "\x8A\x04ping!", "\x8A\x04"}) {
    const TestServer server([answer](Socket& socket) {
      receive(socket, 6);
      sendText(socket, answer);
    });
    EXPECT_FALSE(connectAndPing("127.0.0.1", server.Port(), false)) << answer;
  }
}

TEST(Handshakes, GiveUpOnASilentPeerWithoutSpinning) {
  setUpTls();
  const TestServer silent(staySilent);
  const std::function<std::unique_ptr<Socket>()> ways[] = {
      [&] { return connectAndPing("127.0.0.1", silent.Port(), false); },
      [&] { return connectAndPing("127.0.0.1", silent.Port(), true); },
      [&] { return connectWebSocket("ws://" + silent.Address()); },
      [&] { return connectWebSocket("wss://" + silent.Address()); },
      [&] {
        std::string authorization;
        auto proxy = connectSocket("127.0.0.1", silent.Port(), true);
        return connectTunnel(*proxy, "localhost", 1, authorization, {}) ? std::move(proxy) : nullptr;
      },
  };
  const std::clock_t processorTimeBefore = std::clock();
  std::list<std::jthread> threads;
  for (const auto& connect : ways) {
    // The waits overlap on separate threads, so the test takes about as long as the slowest way
    // and not the sum of the five.
    threads.emplace_back([&connect] {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_FALSE(connect());
      // Dividing by 1s drops the fraction, so 9.9 seconds count as 9.
      EXPECT_THAT((std::chrono::steady_clock::now() - start) / 1s,
                  testing::AllOf(testing::Ge(9), testing::Lt(20)));
    });
  }
  // Clearing the list joins the threads, so the processor time read next covers their whole wait.
  // A single thread that spun for nine seconds would exceed the limit of three.
  threads.clear();
  EXPECT_LT(std::clock() - processorTimeBefore, 3 * CLOCKS_PER_SEC);
}

}  // namespace
}  // namespace QZ::Testing
