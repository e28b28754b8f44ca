// Strangers that announce huge messages on a worker's WebSocket port and send a part of each hold no more of
// the worker's memory than what all strangers' unfinished messages may hold together, while an honest page
// beside them has its large compressed message and a small one answered as fast as without them.

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "footprint.h"
#include "support/wait.h"
#include "transport/big_endian.h"
#include "transport/frame_header.h"
#include "web_page.h"

namespace QZ {
namespace {

using namespace Testing;
using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = std::size_t{1} << 20;
/// What the unfinished messages of a worker's strangers may hold together.
constexpr std::uint64_t kBudget = 128 * kMiB;
/// Besides the budget: the honest page's message once it is whole and out of the budget, the large blocks
/// that the allocator keeps for a while once strangers' messages are freed, and what the rest of the worker
/// drifts by.
constexpr std::uint64_t kAllowedGrowth = 2 * kBudget;

constexpr int kAttackers = 5;
constexpr std::size_t kFullAttackMiB = 200;
constexpr std::size_t kChunk = kMiB;
/// The text of the honest page's compressed message: 9.75 MiB.
constexpr std::size_t kHonestSize = 39 * kMiB / 4;
/// How much slower than alone the honest page may be served while the strangers attack. The sanitizers make
/// reading and inflating what the strangers send several times costlier, and so the page's wait beside them.
constexpr auto kSlack = kUnderSanitizers ? 15s : 1s;

/// What each stranger sends in all: FAULT_TEST_ATTACK_MIB mebibytes, else kFullAttackMiB.
std::size_t attackBytesPerStranger() {
  const char* value = std::getenv("FAULT_TEST_ATTACK_MIB");
  return (value != nullptr ? std::stoul(value) : kFullAttackMiB) * kMiB;
}

/// Text that deflate packs to about a third: words of a small vocabulary in a random order.
std::string honestText() {
  static constexpr const char* kWords[] = {"select ",  "worker ",     "pool ",  "answer ",
                                           "request ", "page ",       "frame ", "budget ",
                                           "node ",    "hypervisor ", "0123 ",  "{\"_\":1} "};
  std::mt19937 random(7);
  std::string text(kWeighQuestion);
  while (text.size() < kHonestSize) text += kWords[random() % std::size(kWords)];
  text.resize(kHonestSize);
  return text;
}

/// A stranger that announces a binary message and sends a share of the attack on each of its connections,
/// never the end. It connects again whenever it is shut out, until `going` holds.
class Stranger {
 public:
  Stranger(int port, std::uint64_t announced, const std::atomic<bool>& going)
      : port_(port),
        announced_(announced),
        share_(std::min(attackBytesPerStranger(), announced - kChunk)),
        going_(going) {}

  void Run() {
    const std::string header = Announcement();
    const std::string chunk = WebPage::Frame(0x82, std::string(kChunk, 'a'), true).substr(header.size());
    while (!going_) {
      try {
        WebPage page(port_, {.source = "127.0.0.2"});
        ++connections_;
        std::size_t here = 0;
        for (bool open = page.Write(header); open && here < share_ && !going_;) {
          open = page.Write(chunk);
          here += chunk.size();
          sent_ += chunk.size();
        }
        // What it has sent stays on the worker's side until it leaves.
        while (here >= share_ && !going_) std::this_thread::sleep_for(5ms);
      } catch (const std::exception&) {
        std::this_thread::sleep_for(5ms);
      }
    }
  }

  std::size_t Sent() const { return sent_; }
  /// What it sends on one connection.
  std::size_t Share() const { return share_; }
  std::size_t Connections() const { return connections_; }

 private:
  /// The header of the masked frame, and the masking key of WebPage::Frame.
  std::string Announcement() const {
    const std::string sample = WebPage::Frame(0x82, std::string(kChunk, 'a'), true);
    std::string header = sample.substr(0, kMaxFrameHeaderSize + kMaskKeySize);
    writeBigEndian64(reinterpret_cast<std::uint8_t*>(&header[2]), announced_);
    return header;
  }

  const int port_;
  const std::uint64_t announced_;
  const std::size_t share_;
  const std::atomic<bool>& going_;
  std::atomic<std::size_t> sent_ = 0;
  std::atomic<std::size_t> connections_ = 0;
};

/// The largest private memory of `pid` seen while it runs.
class PeakWatch {
 public:
  explicit PeakWatch(int pid) : pid_(pid), thread_([this] { Watch(); }) {}
  ~PeakWatch() {
    stop_ = true;
    thread_.join();
  }
  std::uint64_t Peak() const { return peak_; }

 private:
  void Watch() {
    while (!stop_) {
      peak_ = std::max<std::uint64_t>(peak_, privateBytesOf(pid_));
      std::this_thread::sleep_for(2ms);
    }
  }

  const int pid_;
  std::atomic<bool> stop_ = false;
  std::atomic<std::uint64_t> peak_ = 0;
  std::thread thread_;
};

struct Exchange {
  std::chrono::milliseconds took;
  std::string large;
  std::string small;
};

/// The honest page's two requests, on a connection of their own.
Exchange exchange(int port, const std::string& text) {
  const auto start = Clock::now();
  Exchange done;
  try {
    WebPage page(port, {.compression = true});
    done.large = page.Ask(text, true);
    done.small = page.Ask("echo small");
  } catch (const std::exception& error) {
    done.large = error.what();
  }
  done.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return done;
}

/// What each stranger announces: far more than the budget, and just less.
class UnfinishedMessages : public testing::TestWithParam<std::uint64_t> {};

TEST_P(UnfinishedMessages, StrangersHoldNoMoreThanTheirBudgetAndAnHonestPageIsServedBesideThem) {
  EchoingWorker worker;
  const std::string text = honestText();
  const Exchange alone = exchange(worker.Port(), text);
  EXPECT_EQ(alone.large, weightOf(text));
  EXPECT_EQ(alone.small, "small");

  const std::uint64_t before = privateBytesOf(worker.Pid());
  std::atomic<bool> going = false;
  std::vector<std::unique_ptr<Stranger>> strangers;
  std::vector<std::thread> threads;
  Exchange beside;
  std::uint64_t peak = 0;
  {
    const PeakWatch watch(worker.Pid());
    for (int i = 0; i < kAttackers; ++i) {
      strangers.push_back(std::make_unique<Stranger>(worker.Port(), GetParam(), going));
      threads.emplace_back([&stranger = *strangers.back()] { stranger.Run(); });
    }
    const auto sent = [&] {
      std::size_t all = 0;
      for (const auto& stranger : strangers) all += stranger->Sent();
      return all;
    };
    // The attack is in force once the strangers could have filled half their budget.
    const std::size_t inForce = std::min<std::size_t>(kBudget, kAttackers * strangers[0]->Share()) / 2;
    EXPECT_TRUE(waitUntil([&] { return sent() >= inForce; }));
    beside = exchange(worker.Port(), text);
    EXPECT_TRUE(waitUntil([&] { return sent() >= kAttackers * strangers[0]->Share(); }));
    going = true;
    for (std::thread& thread : threads) thread.join();
    peak = watch.Peak();
  }

  EXPECT_EQ(beside.large, weightOf(text));
  EXPECT_EQ(beside.small, "small");
  EXPECT_LE(beside.took, alone.took + kSlack) << "alone it took " << alone.took.count() << " ms";
  // The sanitizers keep what is freed, so that memory proves nothing there.
  if (!kUnderSanitizers) {
    EXPECT_LT(peak, before + kAllowedGrowth) << (peak - before) / kMiB << " MiB more";
  }
  std::size_t connections = 0;
  for (const auto& stranger : strangers) connections += stranger->Connections();
  std::printf(
      "the worker grew by %llu MiB at most; the page took %lld ms alone and %lld ms beside %zu "
      "connections of strangers\n",
      static_cast<unsigned long long>((peak - before) / kMiB), static_cast<long long>(alone.took.count()),
      static_cast<long long>(beside.took.count()), connections);
}

INSTANTIATE_TEST_SUITE_P(Announcing, UnfinishedMessages,
                         testing::Values(std::uint64_t{1} << 30, kBudget - kMiB));

}  // namespace
}  // namespace QZ
