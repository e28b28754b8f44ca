// Strangers who ask a hypervisor's WebSocket port for nodes of pools that have none, with names as long as a
// text may carry or by thousands, cost it a bounded share of its memory: the selections past it are refused,
// while an honest page beside them asks for the graph, has its own selection wait and served, and an honest
// client is served by a worker.

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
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

/// Each stranger's connections, and the selections that each of them makes.
constexpr std::size_t kConnections = 10;
constexpr std::size_t kLongSelections = 200;
constexpr std::size_t kManySelections = 300;
/// A name and a command line that together nearly fill the longest text that a WebSocket peer may send.
constexpr std::size_t kLongText = 30'000;
/// A name as long as a stranger's selection may give.
constexpr std::size_t kFittingName = StrangerBounds::kMaxSelectedNameBytes;

std::string textOf(char letter, std::size_t index, std::size_t length) {
  std::string text = fmt::format("{}{:06}-", letter, index);
  text.resize(length, letter);
  return text;
}

std::string selectionOf(std::size_t index, std::size_t nameLength, std::size_t commandLength) {
  JSON::JOStream selection;
  selection.Add("_", "id?")
      .Add("pool", fmt::format("none-{}", index))
      .Add("uniqueId", static_cast<int32_t>(index + 1))
      .Add("timeout", -1)
      .Add("name", textOf('n', index, nameLength));
  if (commandLength != 0) selection.Add("cmdLine", textOf('c', index, commandLength));
  return selection.ToString();
}

/// Connections from one loopback address that each declare a node and then ask for nodes of pools that
/// have none, reading what they are answered.
class SelectingCrowd {
 public:
  SelectingCrowd(const char* source, int port, std::size_t selections, std::size_t nameLength,
                 std::size_t commandLength) {
    for (std::size_t c = 0; c < kConnections; ++c) {
      const int socket = connectFrom(source, port);
      if (socket < 0) throw std::runtime_error("a stranger cannot connect");
      ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_NONBLOCK);
      Member& member = members_.emplace_back(Member{socket});
      const std::string uid = NodeUid().GetStringView();
      member.output = std::string(IdleCrowd::kUpgradeRequest) +
                      webSocketFrame(HeaderWord::Make(false), JSON::JOStream()
                                                                  .Add("_", "createNode")
                                                                  .Add("pool", "stranger")
                                                                  .Add("uuid", uid)
                                                                  .Add("uniqueName", uid + "/1")
                                                                  .ToString());
      for (std::size_t s = 0; s < selections; ++s) {
        member.output += webSocketFrame(HeaderWord::Make(false),
                                        selectionOf(c * selections + s, nameLength, commandLength));
      }
    }
  }
  SelectingCrowd(const SelectingCrowd&) = delete;
  SelectingCrowd& operator=(const SelectingCrowd&) = delete;
  ~SelectingCrowd() { Leave(); }

  /// Writes what the hypervisor takes and reads what it answers, for a moment; true once all is written.
  bool Step() {
    bool written = true;
    std::vector<pollfd> watched;
    for (Member& member : members_) {
      const bool writing = member.sent < member.output.size();
      watched.push_back({member.socket, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0});
    }
    ::poll(watched.data(), watched.size(), 10);
    for (Member& member : members_) {
      while (member.sent < member.output.size()) {
        const ssize_t size = ::send(member.socket, member.output.data() + member.sent,
                                    member.output.size() - member.sent, MSG_NOSIGNAL);
        if (size <= 0) break;
        member.sent += static_cast<std::size_t>(size);
      }
      written = written && member.sent == member.output.size();
      char bytes[65536];
      for (ssize_t size = 0; (size = ::recv(member.socket, bytes, sizeof bytes, 0)) > 0;) {
        member.tail.append(bytes, static_cast<std::size_t>(size));
        refused_ += countIn(member.tail, "\"status\"");
        // What may hold the start of a match with the next bytes.
        member.tail.erase(0, member.tail.size() - std::min<std::size_t>(member.tail.size(), 16));
      }
    }
    return written;
  }

  std::size_t Refused() const { return refused_; }

  void Leave() {
    for (const Member& member : members_) ::close(member.socket);
    members_.clear();
  }

 private:
  struct Member {
    int socket;
    std::string output;
    std::size_t sent = 0;
    /// What has been read and not yet searched whole.
    std::string tail;
  };

  /// Counts the matches of `text` in `input`, and drops what they end.
  static std::size_t countIn(std::string& input, std::string_view text) {
    std::size_t count = 0;
    std::size_t last = 0;
    for (std::size_t at = input.find(text); at != std::string::npos; at = input.find(text, at + 1)) {
      ++count;
      last = at + text.size();
    }
    input.erase(0, last);
    return count;
  }

  std::vector<Member> members_;
  std::size_t refused_ = 0;
};

std::chrono::milliseconds timeToGraph(RawPeer& page) {
  const auto took = timeOf([&] { page.Request(R"({"_":"graph"})"); });
  return std::chrono::duration_cast<std::chrono::milliseconds>(took);
}

TEST(WaitingSelections, StrangersWhoAskForNodesThatNoneServesHoldTheirShareAndHonestPagesWaitAndAreServed) {
  ServedClient served;
  HypervisorProcess& hypervisor = served.Hypervisor();
  const int pid = hypervisor.Process().Pid();
  const int port = hypervisor.WebSocketPort();
  RawPeer page(port, RawPeer::Link::kWebSocket);
  page.Declare("page");
  timeToGraph(page);
  const std::uint64_t start = privateBytesOf(pid);

  PeakMemory peak(pid);
  std::chrono::milliseconds slowestClient{};
  std::chrono::milliseconds slowestGraph{};
  // One address sends selections as long as a text may carry, the other many that fit.
  SelectingCrowd longer("127.0.0.2", port, kLongSelections, kLongText, kLongText);
  SelectingCrowd many("127.0.0.3", port, kManySelections, kFittingName, 0);
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  for (bool written = false; !written && std::chrono::steady_clock::now() < deadline;) {
    for (int i = 0; i < 20; ++i) written = longer.Step() & many.Step();
    slowestClient = std::max(slowestClient, served.TimeToServe());
    slowestGraph = std::max(slowestGraph, timeToGraph(page));
  }
  // Every long selection is refused; of the many, those past the address's share.
  const std::size_t manyFitting = StrangerBounds::kWaitingSelectionBytes /
                                  StrangerBounds::kWaitingSelectionSharesPerAddress /
                                  (StrangerBounds::kWaitingSelectionOverheadBytes +
                                   StrangerBounds::kWaitingSelectionTextWeight * (kFittingName + 8));
  const auto answered = [&] {
    longer.Step();
    many.Step();
    return longer.Refused() == kConnections * kLongSelections &&
           many.Refused() >= kConnections * kManySelections - manyFitting;
  };
  EXPECT_TRUE(waitUntil(answered)) << longer.Refused() << " long and " << many.Refused()
                                   << " short selections refused";
  // As many wait as the address's share takes, give or take the digits of their numbers.
  const std::size_t waiting =
      kConnections * kManySelections - std::min(many.Refused(), kConnections * kManySelections);
  EXPECT_LE(waiting, manyFitting + 1);
  EXPECT_GE(waiting, manyFitting - manyFitting / 50);

  // The honest page's selection waits for a node of its pool, and gets it once one comes.
  const int32_t selection = page.SendSelection("later");
  RawPeer later(port, RawPeer::Link::kWebSocket);
  later.Declare("later");
  JSON::JIStream answer;
  do answer = page.Receive("id!");
  while (answer.ReadInt32("uniqueId") != selection);
  EXPECT_FALSE(answer.Exist("status")) << "the honest page's selection is served";
  slowestClient = std::max(slowestClient, served.TimeToServe());
  slowestGraph = std::max(slowestGraph, timeToGraph(page));
  const std::uint64_t highest = peak.Stop();

  EXPECT_LE(highest, start + kAttackAllowance) << (highest - start) / 1024 << " KiB more";
  EXPECT_LT(slowestClient, kHonestPatience);
  EXPECT_LT(slowestGraph, kHonestPatience);
  const std::string output = hypervisor.Process().Output();
  EXPECT_THAT(output, testing::HasSubstr("refuses a selection made through a WebSocket port"));

  longer.Leave();
  many.Leave();
  EXPECT_TRUE(memoryBackTo(pid, start));
  fmt::print(
      "Beside {} long and {} short selections of strangers, {} and {} of them refused, the hypervisor held "
      "{} "
      "KiB before, {} KiB at most, and {} KiB after; the client was served in {} ms at most, the page's "
      "graph "
      "given in {} ms at most.\n",
      kConnections * kLongSelections, kConnections * kManySelections, longer.Refused(), many.Refused(),
      start >> 10, highest >> 10, privateBytesOf(pid) >> 10, slowestClient.count(), slowestGraph.count());
}

}  // namespace
}  // namespace QZ
