// Crowds of strangers from several addresses that agree to compression and each send one message that
// inflates to far more than its victim takes, or to a size that it takes, at the hypervisor and at a worker:
// the victim holds no more than its bounds let them make it hold, and honest peers are served meanwhile.

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <qz/core/binary.h>

#include "claimant.h"
#include "footprint.h"
#include "limited_worker.h"
#include "strangers.h"
#include "support/raw_peer.h"
#include "support/wait.h"
#include "transport/deflate.h"
#include "transport/frame_header.h"
#include "transport/header_word.h"
#include "transport/stranger_bounds.h"

namespace QZ {
namespace {

using namespace Testing;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kFinalCompressed = 0xC2;

/// Strangers spread over kCrowdSources that each upgrade with compression and send one frame, as fast as the
/// victim reads, never reading themselves.
class CompressedCrowd {
 public:
  CompressedCrowd(int port, std::size_t strangers, const std::string& frame) : frame_(frame) {
    for (std::size_t i = 0; i < strangers; ++i) {
      const int socket = connectFrom(kCrowdSources[i % kCrowdSources.size()], port);
      if (socket < 0) throw std::runtime_error("cannot connect");
      ::send(socket, kCompressedWebSocketUpgrade.data(), kCompressedWebSocketUpgrade.size(), MSG_NOSIGNAL);
      const std::string answer = readUpgradeAnswer(socket);
      if (answer.find("permessage-deflate") != std::string::npos) ++compressing_;
      ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_NONBLOCK);
      members_.push_back({socket, 0});
    }
  }
  CompressedCrowd(const CompressedCrowd&) = delete;
  CompressedCrowd& operator=(const CompressedCrowd&) = delete;
  ~CompressedCrowd() { Leave(); }

  /// Writes what the victim takes now; false once every member has sent all or lost its connection.
  bool WriteOn() {
    bool more = false;
    for (Member& member : members_) {
      if (member.socket < 0 || member.sent == frame_.size()) continue;
      const ssize_t sent =
          ::send(member.socket, frame_.data() + member.sent, frame_.size() - member.sent, MSG_NOSIGNAL);
      if (sent > 0) member.sent += static_cast<std::size_t>(sent);
      if (sent < 0 && errno != EAGAIN) {
        ::close(member.socket);
        member.socket = -1;
        continue;
      }
      more |= member.sent < frame_.size();
    }
    return more;
  }
  /// Those that agreed to compression.
  std::size_t Compressing() const { return compressing_; }

  void Leave() {
    for (const Member& member : members_)
      if (member.socket >= 0) ::close(member.socket);
    members_.clear();
  }

 private:
  struct Member {
    int socket;
    std::size_t sent;
  };

  const std::string& frame_;
  std::vector<Member> members_;
  std::size_t compressing_ = 0;
};

enum class Victim { kHypervisor, kWorker };

struct Bomb {
  const char* name;
  Victim victim;
  std::size_t strangers;
  /// What the message of each inflates to.
  std::size_t inflated;
};

class CompressedCrowds : public testing::TestWithParam<Bomb> {
 protected:
  /// Besides the page and the client, a peer of the worker's WebSocket port asks it for its name.
  void ServeHonestPeers() {
    honest_.Serve("WebSocket peer",
                  [&] { EXPECT_EQ(peer_.Ask(LimitedWorker::kNameQuestion), std::to_string(worker_.Pid())); });
  }

  HonestPeers honest_;
  LimitedWorker& worker_ = honest_.Worker();
  HypervisorProcess& hypervisor_ = honest_.Hypervisor();
  Claimant peer_{worker_.Port()};
};

TEST_P(CompressedCrowds, HoldNoMoreThanTheirBounds) {
  const Bomb& bomb = GetParam();
  const bool atWorker = bomb.victim == Victim::kWorker;
  const int pid = atWorker ? worker_.Pid() : hypervisor_.Process().Pid();
  const int port = atWorker ? worker_.Port() : hypervisor_.WebSocketPort();
  const std::size_t strangers = strangersAtMost(bomb.strangers);
  const std::string frame = compressionBomb(bomb.inflated);

  ServeHonestPeers();
  const std::uint64_t start = privateBytesOf(pid);
  PeakMemory peak(pid);
  std::uint64_t held = 0;
  {
    CompressedCrowd crowd(port, strangers, frame);
    // The victim reads on long after the crowd has written all.
    const auto read = [&] {
      return std::ranges::none_of(kCrowdSources,
                                  [&](const char* source) { return unreadFrom(source, port) != 0; });
    };
    while ((crowd.WriteOn() || !read()) && !HasFailure()) ServeHonestPeers();
    ServeHonestPeers();
    ASSERT_TRUE(isRunning(pid)) << hypervisor_.Process().Output();
    held = privateBytesOf(pid);
    fmt::print("{} of {} strangers agreed to compression\n", crowd.Compressing(), strangers);
  }
  const std::uint64_t during = std::max(peak.Stop(), held);
  // The messages that the worker takes are as long as any, and those that the hypervisor takes are its
  // longest text; what the inflaters keep between messages comes besides.
  const std::size_t message =
      atWorker ? StrangerBounds::kUnfinishedBytes : StrangerBounds::kHypervisorTextBytes;
  const std::uint64_t allowance =
      crowdAllowance(strangers, message, message, 3) + StrangerBounds::kCompressionStateBytes;
  EXPECT_LE(during, start + allowance) << (during - start) / 1024 << " KiB more";
  EXPECT_TRUE(waitUntil([&] { return privateBytesOf(pid) <= start + kGrowthAllowance; }))
      << (privateBytesOf(pid) - start) / 1024 << " KiB more";
  ServeHonestPeers();
  EXPECT_FALSE(worker_.WasKilled());
  fmt::print(
      "{} strangers each sent {} bytes that inflate to {} KiB to the {}: it went from {} KiB to {} KiB at "
      "most (allowed {} KiB more), {} KiB at the end and {} KiB after; the honest peers waited {} ms at "
      "most.\n",
      strangers, frame.size(), bomb.inflated >> 10, atWorker ? "worker" : "hypervisor", start >> 10,
      during >> 10, allowance >> 10, held >> 10, privateBytesOf(pid) >> 10,
      std::chrono::duration_cast<std::chrono::milliseconds>(honest_.Slowest()).count());
}

INSTANTIATE_TEST_SUITE_P(Strangers, CompressedCrowds,
                         testing::Values(Bomb{"HypervisorLarge", Victim::kHypervisor, 1000,
                                              std::size_t{64} << 20},
                                         Bomb{"HypervisorModerate", Victim::kHypervisor, 2000, 60 * 1024},
                                         Bomb{"WorkerLarge", Victim::kWorker, 40, std::size_t{512} << 20},
                                         Bomb{"WorkerModerate", Victim::kWorker, 1000, 900 * 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace QZ
