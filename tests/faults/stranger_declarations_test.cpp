// Strangers who declare nodes on a hypervisor's WebSocket port with names far longer than any node's cost it
// a bounded share of its memory, and of what every monitoring document shows: an honest page beside them
// gets a graph of a few megabytes at once, and an honest client is served by a worker meanwhile.
// FAULT_TEST_STRANGERS caps the number of strangers.

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <qz/core/json/jostream.h>
#include <qz/core/node_uid.h>

#include "footprint.h"
#include "idle_crowd.h"
#include "limited_worker.h"
#include "strangers.h"
#include "support/hypervisor_process.h"
#include "support/raw_peer.h"
#include "support/wait.h"
#include "transport/header_word.h"
#include "transport/stranger_bounds.h"

namespace QZ {
namespace {

using namespace Testing;
using namespace std::chrono_literals;

/// The strangers by default, each on a connection of its own from the same address.
constexpr std::size_t kStrangers = 2000;
/// The length of each name that a stranger declares: together they fill the longest text that a WebSocket
/// peer may send.
constexpr std::size_t kLongName = 32'000;
/// What a victim may hold at most while the strangers attack it.
constexpr std::uint64_t kMostHeld = (std::uint64_t{320} << 20) + kSanitizerSlack;
/// The largest monitoring document that an honest page may be given.
constexpr std::size_t kLargestGraph = std::size_t{8} << 20;
/// How often the honest peers are served while the strangers come.
constexpr std::size_t kStrangersBetweenRounds = 250;

constexpr std::string_view kGraphRequest = R"({"_":"graph","errors":true})";

/// A name of `length` bytes that no other `index` has.
std::string longName(std::string_view prefix, std::size_t index, std::size_t length) {
  std::string name = fmt::format("{}{:06}-", prefix, index);
  name.resize(length, 'x');
  return name;
}

/// A web node's declaration, with `members` added.
std::string declarationOf(std::string_view pool, JSON::JOStream members = {}) {
  const std::string uid = NodeUid().GetStringView();
  return members.Add("_", "createNode")
      .Add("pool", pool)
      .Add("uuid", uid)
      .Add("uniqueName", uid + "/1")
      .ToString();
}

std::string declarationOf(std::string_view pool, std::string_view identifier) {
  return declarationOf(pool, JSON::JOStream().Add("identifier", identifier));
}

/// Connections from one loopback address that each upgrade and declare a node at once, and then only read
/// what they are sent.
class DeclaringCrowd {
 public:
  explicit DeclaringCrowd(const char* source) : source_(source) {}
  DeclaringCrowd(const DeclaringCrowd&) = delete;
  DeclaringCrowd& operator=(const DeclaringCrowd&) = delete;
  ~DeclaringCrowd() { Leave(); }

  /// False when the connection cannot be made.
  bool Declare(int port, std::string_view declaration) {
    const int socket = connectFrom(source_, port);
    if (socket < 0) return false;
    const std::string request =
        std::string(IdleCrowd::kUpgradeRequest) + webSocketFrame(HeaderWord::Make(false), declaration);
    if (::send(socket, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      ::close(socket);
      return false;
    }
    ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_NONBLOCK);
    members_.push_back({socket, {}});
    return true;
  }

  /// How many have been sent `text` past their upgrade, reading what has come.
  std::size_t CountSent(std::string_view text) {
    std::size_t count = 0;
    for (Member& member : members_) {
      char bytes[4096];
      ssize_t size = 0;
      while ((size = ::recv(member.socket, bytes, sizeof bytes, 0)) > 0 && member.input.size() < kKept)
        member.input.append(bytes, static_cast<std::size_t>(size));
      const std::size_t upgraded = member.input.find("\r\n\r\n");
      if (upgraded != std::string::npos && member.input.find(text, upgraded) != std::string::npos) ++count;
    }
    return count;
  }

  /// What the first member was sent past its upgrade.
  std::string FirstAnswer() const {
    if (members_.empty()) return {};
    const std::string& input = members_.front().input;
    const std::size_t upgraded = input.find("\r\n\r\n");
    return upgraded == std::string::npos ? std::string() : input.substr(upgraded + 4);
  }
  /// The object of the first message that the last member was sent, once it has come: the text of an
  /// unmasked frame, past its header word.
  JSON::JIStream LastAnswer() const {
    const std::string& input = members_.back().input;
    std::size_t at = input.find("\r\n\r\n") + 4;
    JSON::JIStream answer;
    if (at < 4 || input.size() < at + 2) return answer;
    std::size_t length = static_cast<std::uint8_t>(input[at + 1]) & 0x7F;
    at += 2;
    for (const std::size_t extended : {std::size_t{126}, std::size_t{127}}) {
      if (length != extended) continue;
      const std::size_t bytes = extended == 126 ? 2 : 8;
      length = 0;
      for (std::size_t i = 0; i < bytes && at + i < input.size(); ++i)
        length = length << 8 | static_cast<std::uint8_t>(input[at + i]);
      at += bytes;
    }
    const std::size_t object = input.find('{', at);
    if (object != std::string::npos && at + length <= input.size())
      answer.Parse(std::string_view(input).substr(object, at + length - object));
    return answer;
  }

  std::size_t Size() const { return members_.size(); }

  void Leave() {
    for (const Member& member : members_) ::close(member.socket);
    members_.clear();
  }

 private:
  /// What is kept of what a member is sent: enough for the answer to its declaration.
  static constexpr std::size_t kKept = 64 * 1024;

  struct Member {
    int socket;
    std::string input;
  };

  const char* const source_;
  std::vector<Member> members_;
};

/// The size of the graph that `page` is given for itself, and how long it took.
struct GraphAnswer {
  std::size_t size;
  std::chrono::milliseconds took;
};

GraphAnswer askGraph(RawPeer& page) {
  std::vector<std::string> answers;
  const auto took = timeOf([&] { answers = page.Request(kGraphRequest); });
  if (answers.empty()) throw std::runtime_error("the page was not given a graph");
  return {answers.back().size(), std::chrono::duration_cast<std::chrono::milliseconds>(took)};
}

TEST(StrangerDeclarations, LongNamesOfACrowdLeaveTheHypervisorSmallAndTheGraphOfAPageShort) {
  ServedClient served;
  HypervisorProcess& hypervisor = served.Hypervisor();
  const int pid = hypervisor.Process().Pid();
  const int port = hypervisor.WebSocketPort();
  RawPeer page(port, RawPeer::Link::kWebSocket);
  const GraphAnswer quiet = askGraph(page);
  const std::uint64_t start = privateBytesOf(pid);

  const std::size_t strangers = strangersAtMost(kStrangers);
  DeclaringCrowd crowd(kStrangerAddress);
  PeakMemory peak(pid);
  std::chrono::milliseconds slowestClient{};
  GraphAnswer largest{};
  const auto serveHonestPeers = [&] {
    slowestClient = std::max(slowestClient, served.TimeToServe());
    const GraphAnswer graph = askGraph(page);
    largest = {std::max(largest.size, graph.size), std::max(largest.took, graph.took)};
  };
  for (std::size_t i = 0; i < strangers; ++i) {
    ASSERT_TRUE(crowd.Declare(
        port, declarationOf(longName("pool", i, kLongName), longName("identifier", i, kLongName))));
    if ((i + 1) % kStrangersBetweenRounds == 0) serveHonestPeers();
  }
  // Every declaration has been handled once each has been answered, accepted or not.
  const auto answered = [&] {
    return crowd.CountSent("setId") + crowd.CountSent("createNodeRefused") == strangers;
  };
  EXPECT_TRUE(waitUntil(answered));
  serveHonestPeers();
  const std::uint64_t during = privateBytesOf(pid);
  const std::uint64_t highest = peak.Stop();

  EXPECT_EQ(crowd.CountSent("setId"), 0u) << crowd.FirstAnswer();
  EXPECT_LE(highest, kMostHeld) << (highest - start) / 1024 << " KiB more";
  EXPECT_LE(largest.size, kLargestGraph);
  EXPECT_LT(largest.took, kHonestPatience);
  EXPECT_LT(slowestClient, kHonestPatience);

  crowd.Leave();
  EXPECT_TRUE(memoryBackTo(pid, start));
  fmt::print(
      "Beside {} strangers that declared names of {} bytes, the hypervisor held {} KiB before, {} KiB at "
      "most and {} KiB at the end of the attack, and {} KiB after; the page's graph went from {} to {} bytes "
      "at most, given in {} ms at most, and the client was served in {} ms at most.\n",
      strangers, kLongName, start >> 10, highest >> 10, during >> 10, privateBytesOf(pid) >> 10, quiet.size,
      largest.size, largest.took.count(), slowestClient.count());
}

/// A member of a declaration, of the longest length that a stranger may give it.
struct LongMember {
  const char* name;
  std::size_t most;
};

std::ostream& operator<<(std::ostream& out, const LongMember& member) { return out << member.name; }

/// The declaration of a node of pool `pool` whose `member` has `length` bytes.
std::string declarationWith(const std::string& pool, const LongMember& member, std::size_t length) {
  const std::string value = longName(member.name, length, length);
  if (std::string_view(member.name) == "pool") return declarationOf(value);
  if (std::string_view(member.name) != "url")
    return declarationOf(pool, JSON::JOStream().Add(member.name, value));
  const std::vector<JSON::JOStream> listeners{
      JSON::JOStream().Add("type", 3).Add("port", 40000).Add("onlyLocal", true).Add("url", value)};
  return declarationOf(pool, JSON::JOStream().Add("listen", listeners));
}

/// Whether the graph that `page` is given shows `text`, errors aside.
bool graphShows(RawPeer& page, std::string_view text) {
  return page.Request(R"({"_":"graph"})").back().find(text) != std::string::npos;
}

/// What the graph shows of the pool of `declarationWith`.
std::string poolShown(const std::string& pool, const LongMember& member, std::size_t length) {
  return std::string_view(member.name) == "pool" ? longName(member.name, length, 32) : pool;
}

class LongMembers : public testing::TestWithParam<LongMember> {};

TEST_P(LongMembers, AreRefusedWithTheirBoundJustPastItAndTakenUpToIt) {
  const LongMember member = GetParam();
  HypervisorProcess hypervisor({.webSocket = true});
  const int port = hypervisor.WebSocketPort();
  RawPeer page(port, RawPeer::Link::kWebSocket);
  RawPeer monitor(port, RawPeer::Link::kWebSocket);

  // The honest page declares it as long as it may be.
  page.Send(declarationWith("honest", member, member.most));
  page.Receive("setId");
  EXPECT_TRUE(graphShows(monitor, poolShown("honest", member, member.most)));

  DeclaringCrowd stranger(kStrangerAddress);
  ASSERT_TRUE(stranger.Declare(port, declarationWith("stranger", member, member.most + 1)));
  ASSERT_TRUE(waitUntil([&] { return stranger.CountSent("createNodeRefused") == 1; }))
      << stranger.FirstAnswer();
  const std::string error = stranger.LastAnswer().ReadStdString("error");
  EXPECT_THAT(error, testing::HasSubstr(fmt::format("\"{}\" has {} bytes", member.name, member.most + 1)));
  EXPECT_THAT(error, testing::HasSubstr(fmt::format("more than the {}", member.most)));
  EXPECT_THAT(hypervisor.Process().Output(), testing::HasSubstr(error));
  EXPECT_FALSE(graphShows(monitor, poolShown("stranger", member, member.most + 1)));
  // The connection stays, and a declaration that fits is taken.
  ASSERT_TRUE(stranger.Declare(port, declarationOf("stranger")));
  EXPECT_TRUE(waitUntil([&] { return stranger.CountSent("setId") == 1; })) << stranger.FirstAnswer();
}

INSTANTIATE_TEST_SUITE_P(Members, LongMembers,
                         testing::Values(LongMember{"pool", StrangerBounds::kMaxDeclaredNameBytes},
                                         LongMember{"identifier", StrangerBounds::kMaxDeclaredNameBytes},
                                         LongMember{"hostname", StrangerBounds::kMaxDeclaredIdentityBytes},
                                         LongMember{"podId", StrangerBounds::kMaxDeclaredIdentityBytes},
                                         LongMember{"user", StrangerBounds::kMaxDeclaredIdentityBytes},
                                         LongMember{"tenant", StrangerBounds::kMaxDeclaredIdentityBytes},
                                         LongMember{"url", StrangerBounds::kMaxDeclaredUrlBytes}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StrangerDeclarations, PoolsOfTheSettingsAndTrustedPeersMayHaveLongerNames) {
  const std::string configured = longName("configured", 0, 3 * StrangerBounds::kMaxDeclaredNameBytes);
  HypervisorProcess hypervisor(
      {.settings = provisioningOf({launchedPool(configured, "true")}), .webSocket = true});
  RawPeer page(hypervisor.WebSocketPort(), RawPeer::Link::kWebSocket);
  page.Declare(configured);
  RawPeer trusted(hypervisor.Port());
  trusted.Declare(longName("trusted", 0, 4 * StrangerBounds::kMaxDeclaredNameBytes),
                  JSON::JOStream().Add("identifier",
                                       longName("identifier", 0, 4 * StrangerBounds::kMaxDeclaredNameBytes)));
  const std::string graph = RawPeer(hypervisor.Port()).Request(kGraphRequest).back();
  EXPECT_THAT(graph, testing::HasSubstr(configured));
  EXPECT_THAT(graph, testing::HasSubstr(longName("trusted", 0, 4 * StrangerBounds::kMaxDeclaredNameBytes)));
}

/// The longest declaration that a stranger may make, but for its URL.
std::string largestDeclaration(std::size_t index) {
  using namespace StrangerBounds;
  JSON::JOStream members;
  members.Add("identifier", longName("identifier", index, kMaxDeclaredNameBytes));
  for (const char* member : {"hostname", "podId", "user", "tenant"})
    members.Add(member, longName(member, index, kMaxDeclaredIdentityBytes));
  return declarationOf(longName("pool", index, kMaxDeclaredNameBytes), members);
}

TEST(StrangerDeclarations, CrowdsFillTheShareOfTheirAddressAndLeaveTheGraphOfAPageWithinItsBound) {
  HypervisorProcess hypervisor({.webSocket = true, .variables = {{"GLIBC_TUNABLES", kReturningAllocator}}});
  const int pid = hypervisor.Process().Pid();
  const int port = hypervisor.WebSocketPort();
  RawPeer monitor(port, RawPeer::Link::kWebSocket);
  monitor.Request(kGraphRequest);
  const std::uint64_t start = privateBytesOf(pid);

  // Two addresses, each of which holds all that it may: together more than a graph shows of strangers.
  using namespace StrangerBounds;
  const std::size_t perStranger =
      kDeclarationOverheadBytes + kDeclarationTextWeight * largestDeclaration(0).size();
  const std::size_t fitting = kDeclaredBytesOfAddress / perStranger;
  const std::size_t strangers = fitting + 50;
  std::vector<std::unique_ptr<DeclaringCrowd>> crowds;
  std::size_t accepted = 0;
  PeakMemory peak(pid);
  for (const char* address : {"127.0.0.2", "127.0.0.3"}) {
    DeclaringCrowd& crowd = *crowds.emplace_back(std::make_unique<DeclaringCrowd>(address));
    for (std::size_t i = 0; i < strangers; ++i)
      ASSERT_TRUE(crowd.Declare(port, largestDeclaration(accepted + i)));
    const auto answered = [&] {
      return crowd.CountSent("setId") + crowd.CountSent("createNodeRefused") == strangers;
    };
    ASSERT_TRUE(waitUntil(answered));
    EXPECT_EQ(crowd.CountSent("setId"), fitting) << address;
    EXPECT_THAT(crowd.LastAnswer().ReadStdString("error"),
                testing::HasSubstr(fmt::format("declared from {} would hold more than", address)));
    accepted += crowd.CountSent("setId");
  }

  // An honest page of another address declares its own, and a graph of a few megabytes is given at once.
  RawPeer page(port, RawPeer::Link::kWebSocket);
  page.Declare("honest");
  std::vector<std::string> answers;
  const auto took = timeOf([&] { answers = monitor.Request(kGraphRequest); });
  const std::uint64_t highest = peak.Stop();
  EXPECT_LT(took, kHonestPatience);
  EXPECT_LE(answers.back().size(), kLargestGraph);
  JSON::JIStream graph;
  ASSERT_TRUE(graph.Parse(answers.back()));
  const std::uint32_t leftOut = graph.ReadUint32("nodesLeftOut");
  EXPECT_GT(leftOut, 0u);
  EXPECT_EQ(graph.ReadObjects("nodes").size() + leftOut, accepted + 1);

  crowds.clear();
  EXPECT_TRUE(memoryBackTo(pid, start));
  fmt::print(
      "Of {} strangers from each of two addresses that declared nodes counted for {} bytes, {} were taken; "
      "the "
      "hypervisor held {} KiB before, {} KiB at most, and {} KiB after; the graph of {} bytes, which left {} "
      "nodes out, was given in {} ms.\n",
      strangers, perStranger, accepted, start >> 10, highest >> 10, privateBytesOf(pid) >> 10,
      answers.back().size(), leftOut, std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
}

}  // namespace
}  // namespace QZ
