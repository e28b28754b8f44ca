// Peers that send a few megabytes of deflate stream that would inflate to 2 GiB, to every port that inflates
// and to one that must not.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <qz/core/binary.h>
#include <qz/node/private_services.h>

#include "footprint.h"
#include "platform/file_system.h"
#include "platform/kernel_text.h"
#include "platform/send_queue.h"
#include "support/cas_server.h"
#include "support/hypervisor_process.h"
#include "support/named_node.h"
#include "support/raw_peer.h"
#include "support/wait.h"
#include "transport/deflate.h"
#include "transport/frame_header.h"
#include "transport/header_word.h"
#include "transport/message_buffer.h"
#include "transport/socket.h"
#include "transport/stranger_bounds.h"
#include "transport/stranger_budget.h"
#include "web_socket_worker.h"

namespace QZ {
namespace {

using namespace Testing;

constexpr std::uint64_t kAllowedGrowth = (std::uint64_t{64} << 20) + kSanitizerSlack;
constexpr std::size_t kInflatedSize = std::size_t{2} << 30;
/// The zeros of one piece of the stream.
constexpr std::size_t kPieceSize = std::size_t{1} << 20;
/// What a peer sends between two looks at its victims: about 16 MiB once inflated.
constexpr std::size_t kStep = 16 * 1024;
/// Besides the one that sends its whole frame, these keep back the last bytes of theirs.
constexpr int kHoldingPeers = 3;
constexpr std::size_t kHeldBack = 16;

constexpr uint8_t kFinal = 0x82, kFinalCompressed = 0xC2, kFirstOfMore = 0x02, kLastOfMore = 0x80;

constexpr char kPool[] = "victim";
constexpr char kOversized[] = "The hypervisor received an oversized message from websocket";
constexpr char kUpgradeRequest[] =
    "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n";

/// A piece of deflate stream that stands alone: a header word and kPieceSize zeros, ended by a flush.
std::string zeroPiece() {
  Binary zeros = Binary::Copy(std::string(kPieceSize, '\0'));
  if (!Deflater::InitDeflate(15, false)->CompressMessage(HeaderWord::Make(false), zeros))
    throw std::runtime_error("cannot compress");
  return zeros.ToString() + std::string("\0\0\xFF\xFF", 4);  // The end of the flush, which a sender drops.
}

/// The payload of a compressed frame that inflates to 2 GiB: copies of one piece, which refers to nothing
/// before it.
const std::string& zeroBomb() {
  static const std::string bomb = [] {
    const std::string piece = zeroPiece();
    std::string all;
    all.reserve(piece.size() * (kInflatedSize / kPieceSize));
    for (std::size_t i = 0; i < kInflatedSize / kPieceSize; ++i) all += piece;
    all.resize(all.size() - 4);
    return all;
  }();
  return bomb;
}

/// Bytes of this connection that have reached the other end and that its process has not read yet. 0 once
/// the connection is gone.
std::size_t unreadByPeer(const Socket& socket) {
  sockaddr_in ours{}, theirs{};
  socklen_t size = sizeof ours;
  if (getsockname(socket.GetHandle(), reinterpret_cast<sockaddr*>(&ours), &size) != 0) return 0;
  size = sizeof theirs;
  if (getpeername(socket.GetHandle(), reinterpret_cast<sockaddr*>(&theirs), &size) != 0) return 0;

  // Their end is the line whose local address is theirs and whose remote one is ours.
  const std::string ends = fmt::format("{:08X}:{:04X} {:08X}:{:04X}", theirs.sin_addr.s_addr,
                                       ntohs(theirs.sin_port), ours.sin_addr.s_addr, ntohs(ours.sin_port));
  constexpr std::size_t kQueuesField = 4;  // "tx_queue:rx_queue", in hexadecimal.
  const std::string table = Platform::readWholeFile("/proc/net/tcp").value_or("");
  for (const std::string_view line : Platform::splitFields(table, "\n")) {
    if (line.find(ends) == std::string_view::npos) continue;
    const std::string_view queues = Platform::splitFields(line).at(kQueuesField);
    return std::stoul(std::string(queues.substr(queues.find(':') + 1)), nullptr, 16);
  }
  return 0;
}

/// A WebSocket, but opened as a stranger would: by hand, and asking for compression.
void upgradeWithCompression(Socket& socket) {
  if (!socket.SendAll(kUpgradeRequest, sizeof kUpgradeRequest - 1, kPatience))
    throw std::runtime_error("cannot ask for the upgrade");
  std::string answer;
  while (answer.find("\r\n\r\n") == std::string::npos) {
    char byte = 0;
    if (socket.RecvWaiting(&byte, 1, kPatience) != 1) throw std::runtime_error("no upgrade: " + answer);
    answer += byte;
  }
  if (answer.find("permessage-deflate") == std::string::npos)
    throw std::runtime_error("compression refused: " + answer);
}

/// The header of a data frame whose first byte is `firstByte`.
std::string frameHeader(uint8_t firstByte, std::size_t payloadLength) {
  std::array<uint8_t, kMaxFrameHeaderSize> header{};
  const size_t size = writeWebSocketHeader(header.data(), payloadLength, false);
  header[0] = firstByte;
  return {header.begin(), header.begin() + size};
}

/// Whether the other side ends the connection, which it may do before it has read all.
[[nodiscard]] bool waitUntilClosedByPeer(Socket& socket) {
  std::array<char, 4096> buffer;
  for (;;) {
    const int count = socket.RecvWaiting(buffer.data(), buffer.size(), kPatience);
    if (count <= 0) return count < 0;
  }
}

/// A peer that sends zeroBomb in one frame, after an upgrade that agrees to compression unless it goes to a
/// plain socket port, which agrees to nothing.
class Bomber {
 public:
  enum class Port { kWebSocket, kSocket };

  Bomber(int port, Port kind, std::size_t heldBack)
      : socket_(connectSocket("127.0.0.1", port, false)), end_(zeroBomb().size() - heldBack) {
    if (!socket_) throw std::runtime_error("cannot connect");
    if (kind == Port::kWebSocket) upgradeWithCompression(*socket_);
    const std::string header = frameHeader(kFinalCompressed, zeroBomb().size());
    if (!socket_->SendAll(header.data(), header.size(), kPatience)) throw std::runtime_error("cannot send");
  }

  /// Sends the next step. False once it has sent what it means to send, or the connection is lost.
  bool SendMore() {
    const std::size_t count = std::min(kStep, end_ - sent_);
    if (count == 0 || !socket_->SendAll(zeroBomb().data() + sent_, count, kPatience)) return false;
    sent_ += count;
    return sent_ < end_;
  }

  /// Whether the other side has read all that was sent, or will never read more.
  [[nodiscard]] bool IsDrained() const {
    return Platform::countUnsentBytes(socket_->GetHandle()) == 0 && unreadByPeer(*socket_) == 0;
  }

  [[nodiscard]] bool WaitUntilClosedByPeer() { return waitUntilClosedByPeer(*socket_); }

 private:
  const std::unique_ptr<Socket> socket_;
  const std::size_t end_;
  std::size_t sent_ = 0;
};

/// One peer sends its whole frame and others all but the end, all at once. Each must lose its connection,
/// and no victim may grow by more than `allowedGrowth` meanwhile.
void bombard(int port, Bomber::Port kind, const std::vector<int>& victims,
             std::uint64_t allowedGrowth = kAllowedGrowth) {
  std::vector<std::uint64_t> atStart;
  for (const int pid : victims) atStart.push_back(privateBytesOf(pid));
  const auto expectSmall = [&] {
    for (std::size_t i = 0; i < victims.size(); ++i) {
      EXPECT_LT(privateBytesOf(victims[i]), atStart[i] + allowedGrowth) << "process " << victims[i];
    }
  };

  std::vector<std::unique_ptr<Bomber>> bombers;
  bombers.push_back(std::make_unique<Bomber>(port, kind, 0));
  for (int i = 0; i < kHoldingPeers; ++i) bombers.push_back(std::make_unique<Bomber>(port, kind, kHeldBack));
  // The victims must have read each step before they are weighed, or the kernel would hide what they do.
  const auto drained = [&] { return std::ranges::all_of(bombers, &Bomber::IsDrained); };
  for (bool sending = true; sending && !testing::Test::HasFailure();) {
    sending = false;
    for (const auto& bomber : bombers) sending |= bomber->SendMore();
    EXPECT_TRUE(waitUntil(drained));
    expectSmall();
  }
  if (testing::Test::HasFailure()) return;  // Bombs that went off need not keep the test waiting.
  for (const auto& bomber : bombers) EXPECT_TRUE(bomber->WaitUntilClosedByPeer());
  expectSmall();
}

/// A worker of kPool that listens on WebSocket, and says where.
QZ_ROLE(WebSocketWorker) {
  NodesLauncher launcher{Context()};
  NamedNode& node = NamedNode::Launch(
      launcher, kPool, kPool, NodeSettings().SetConnectionType(ConnectionType::kWebSocket).SetOnlyLocal());
  std::printf("%s%s\n", kListeningOn, PrivateServices::GetUrl(node, ConnectionType::kWebSocket).c_str());
  launcher.WaitAll();
  return 0;
}

TEST(Inflation, TheBombIsAFewMegabytesOfPiecesThatInflateOneAfterTheOther) {
  const std::size_t pieceSize = zeroPiece().size();
  EXPECT_LT(zeroBomb().size(), std::size_t{4} << 20);
  MessageBuffer inflated(4 * kPieceSize);
  const auto* bytes = reinterpret_cast<const uint8_t*>(zeroBomb().data());
  EXPECT_TRUE(Inflater::InitInflate(15)->Inflate({bytes, 3 * pieceSize}, inflated));
  EXPECT_EQ(inflated.GetSize(), 3 * (kPieceSize + 1));
}

/// With and without an authentication section, which decides what a peer may do before it has logged in.
class HypervisorWebSocketPort : public testing::TestWithParam<bool> {
 protected:
  std::string Settings() const {
    if (!GetParam()) return {};
    return R"("authentication":{"keywardURL":")" + cas.Url() + R"("})";
  }

  /// A peer that does what it may, on its own connection.
  std::unique_ptr<RawPeer> Honest(int port) {
    auto peer = std::make_unique<RawPeer>(port, RawPeer::Link::kWebSocket);
    if (GetParam()) {
      peer->Send(members(R"({"_":"proxyValidate","serviceURL":"http://page"})")
                     .Add("serviceTicket", cas.IssueServiceTicket("ann", "http://page")));
    }
    peer->Sync();
    return peer;
  }

  CasServer cas;
};

TEST_P(HypervisorWebSocketPort, StopsInflatingAtTheLongestTextItTakes) {
  HypervisorProcess hypervisor({.settings = Settings(), .webSocket = true});
  const std::unique_ptr<RawPeer> early = Honest(hypervisor.WebSocketPort());
  bombard(hypervisor.WebSocketPort(), Bomber::Port::kWebSocket, {hypervisor.Process().Pid()});
  EXPECT_TRUE(hypervisor.WaitForOutput(kOversized));
  early->Sync();
  Honest(hypervisor.WebSocketPort());
}

TEST_P(HypervisorWebSocketPort, RefusesALongerTextOnTheHeaderThatAnnouncesIt) {
  HypervisorProcess hypervisor({.settings = Settings(), .webSocket = true});
  const std::string start = std::string(1, '\0') + R"({"_":")";
  const std::string fragment = start + std::string(40'000 - start.size(), 'a');
  // The rest of each never comes.
  for (const std::string& stream :
       {frameHeader(kFinal, kInflatedSize) + start, frameHeader(kFirstOfMore, fragment.size()) + fragment +
                                                        frameHeader(kLastOfMore, fragment.size()) + "aaaa"}) {
    const auto socket = connectSocket("127.0.0.1", hypervisor.WebSocketPort(), false);
    upgradeWithCompression(*socket);
    ASSERT_TRUE(socket->SendAll(stream.data(), stream.size(), kPatience));
    EXPECT_TRUE(waitUntilClosedByPeer(*socket));
  }
  EXPECT_TRUE(hypervisor.WaitForOutput(kOversized));
  Honest(hypervisor.WebSocketPort());
}

INSTANTIATE_TEST_SUITE_P(Inflation, HypervisorWebSocketPort, testing::Bool());

TEST(Inflation, TheSocketPortTakesNoCompressionThatNobodyAgreedTo) {
  HypervisorProcess hypervisor;
  RawPeer early(hypervisor.Port());
  early.Sync();
  bombard(hypervisor.Port(), Bomber::Port::kSocket, {hypervisor.Process().Pid()});
  early.Sync();
  RawPeer(hypervisor.Port()).Sync();
}

TEST(Inflation, AWorkersWebSocketPortInflatesNoFurtherThanItsBound) {
  HypervisorProcess hypervisor({.webSocket = true});
  ChildProcess worker(role("WebSocketWorker"), hypervisor.ClientVariables());
  const int port = webSocketPortOf(worker);
  NodesLauncher launcher(Context(hypervisor.WebSocketAddress(), false));
  NamedNode& client = NamedNode::Launch(launcher, "client");
  const NodeId selected = client.Select(kPool);
  ASSERT_EQ(client.AskName(selected), kPool);

  // A compressed message may be as large as any other, and what all of them hold is the strangers' budget.
  bombard(port, Bomber::Port::kWebSocket, {worker.Pid(), hypervisor.Process().Pid()},
          StrangerBounds::kUnfinishedBytes + kAllowedGrowth);
  EXPECT_EQ(client.AskName(selected), kPool);
  NamedNode& late = NamedNode::Launch(launcher, "late");
  EXPECT_EQ(late.AskName(late.Select(kPool)), kPool);
}

}  // namespace
}  // namespace QZ
