// Strangers on many connections that each keep an unfinished message smaller than the honest page's large
// compressed message, more of them than the budget holds, so that the page's becomes the largest as it nears
// its end: the page must still be answered, and the strangers lose their shares instead.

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

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kBudget = 128 * kMiB;
/// The text of the honest page's compressed message: 9.75 MiB, as large as a page is known to send.
constexpr std::size_t kHonestSize = 39 * kMiB / 4;
/// What each stranger keeps: less than the honest message once inflated.
constexpr std::size_t kStrangerHolds = std::size_t{4} << 20;
/// More than the budget holds together, each on a connection of its own, from a few addresses.
constexpr int kStrangers = 40;
constexpr const char* kStrangerAddresses[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
constexpr std::size_t kChunk = 256 * 1024;
/// How much slower than alone the honest page may be served beside them. The sanitizers make reading and
/// inflating what the strangers send several times costlier, and so the page's wait beside them.
constexpr auto kSlack = kUnderSanitizers ? 15s : 1s;
/// A page on a slow link sends its compressed message in pieces of this size, this far apart: for some
/// 400 ms in all, longer than strangers who are shut out take to come back with the budget's worth.
constexpr std::size_t kSlowPiece = 64 * 1024;
constexpr auto kSlowPause = 20ms;
/// How many times the honest page sends its message beside them: FAULT_TEST_CYCLES, else this.
constexpr std::size_t kFullRounds = 10;

std::size_t rounds() {
  const char* value = std::getenv("FAULT_TEST_CYCLES");
  return value != nullptr ? std::stoul(value) : kFullRounds;
}

/// Text that deflate packs to about a third.
std::string honestText() {
  static constexpr const char* kWords[] = {"select ", "worker ", "pool ", "answer ", "request ",  "page ",
                                           "frame ",  "budget ", "node ", "0123 ",   "{\"_\":1} "};
  std::mt19937 random(11);
  std::string text(kWeighQuestion);
  while (text.size() < kHonestSize) text += kWords[random() % std::size(kWords)];
  text.resize(kHonestSize);
  return text;
}

/// Announces a message of 64 MiB, which a worker takes, sends kStrangerHolds of it and holds them until it is
/// shut out, then connects again, until `going` holds. The honest page's two requests on a connection of its
/// own, and how long the worker took to take the connection and answer them; what went wrong, if anything.
/// The page deflates its message before the clock runs: on a busy machine its own deflating of 9.75 MiB, on
/// processors that the strangers' threads share, was most of that time, and no part of the worker's service.
std::chrono::milliseconds serve(int port, const std::string& text, bool slow, std::string& failure) {
  using Clock = std::chrono::steady_clock;
  Clock::duration waited{};
  try {
    auto start = Clock::now();
    WebPage page(port, {.compression = true});
    waited += Clock::now() - start;
    const std::string request = page.NextCompressedRequest(text);
    // On a slow link all pieces but the last go out here; the page sends that one as its request.
    const auto frame = [&](std::string_view) {
      std::size_t sent = 0;
      for (; slow && request.size() - sent > kSlowPiece; sent += kSlowPiece) {
        page.Write(std::string_view(request).substr(sent, kSlowPiece));
        std::this_thread::sleep_for(kSlowPause);
      }
      return request.substr(sent);
    };
    start = Clock::now();
    if (page.AskFramed(text, frame) != weightOf(text)) failure = "a wrong weight";
    if (page.Ask("echo small") != "small") failure = "a wrong echo";
    waited += Clock::now() - start;
  } catch (const std::exception& error) {
    failure = error.what();
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(waited);
}

class Holder {
 public:
  Holder(int port, const char* source, bool compressed, const std::atomic<bool>& going)
      : port_(port), source_(source), compressed_(compressed), going_(going) {}

  void Run() { compressed_ ? RunCompressed() : RunPlain(); }

  std::size_t Full() const { return full_; }
  std::size_t ShutOut() const { return shutOut_; }

 private:
  void RunPlain() {
    const std::string sample = WebPage::Frame(0x82, std::string(kChunk, 'a'), true);
    std::string header = sample.substr(0, kMaxFrameHeaderSize + kMaskKeySize);
    writeBigEndian64(reinterpret_cast<std::uint8_t*>(&header[2]), std::uint64_t{64} << 20);
    const std::string chunk = sample.substr(header.size());
    while (!going_) {
      try {
        WebPage page(port_, {.source = source_});
        bool open = page.Write(header);
        for (std::size_t here = 0; open && here < kStrangerHolds && !going_; here += chunk.size()) {
          open = page.Write(chunk);
        }
        Keep(page, open);
      } catch (const std::exception&) {
        std::this_thread::sleep_for(5ms);
      }
    }
  }

  /// The first fragment of a compressed message, which inflates to kStrangerHolds from a few kilobytes.
  void RunCompressed() {
    while (!going_) {
      try {
        WebPage page(port_, {.source = source_, .compression = true});
        const std::string zeros(kStrangerHolds, '\0');
        Keep(page, page.Write(page.Frame(0x42, page.CompressedPayload(zeros))));
      } catch (const std::exception&) {
        std::this_thread::sleep_for(5ms);
      }
    }
  }

  /// Nothing more of the message comes from it, only pings, until the worker shuts it out.
  void Keep(WebPage& page, bool open) {
    if (open) ++full_;
    const std::string ping = page.Frame(0x89, "");
    while (open && !going_) {
      std::this_thread::sleep_for(5ms);
      open = page.Write(ping);
    }
    if (!open) ++shutOut_;
  }

  const int port_;
  const char* const source_;
  const bool compressed_;
  const std::atomic<bool>& going_;
  std::atomic<std::size_t> full_ = 0;
  std::atomic<std::size_t> shutOut_ = 0;
};

struct Attack {
  /// Whether the strangers' messages are compressed.
  bool compressed;
  /// Whether the honest page is on a slow link.
  bool slowPage;
};

class BudgetShares : public testing::TestWithParam<Attack> {};

TEST_P(BudgetShares, AnHonestPageIsServedBesideMoreStrangersThanTheBudgetHoldsWhoEachKeepLessThanIt) {
  const bool slow = GetParam().slowPage;
  EchoingWorker worker;
  const std::string text = honestText();
  std::string failure;
  // The slowest of as many rounds as are made beside them: on a busy machine one round may take twice as long
  // as the next, and the slowest of many beside the strangers against a single one alone would measure that.
  std::chrono::milliseconds alone{0};
  for (std::size_t round = 0; round < rounds() && failure.empty(); ++round)
    alone = std::max(alone, serve(worker.Port(), text, slow, failure));
  ASSERT_EQ(failure, "");

  std::atomic<bool> going = false;
  std::vector<std::unique_ptr<Holder>> holders;
  std::vector<std::thread> threads;
  for (int i = 0; i < kStrangers; ++i) {
    const char* source = kStrangerAddresses[i % std::size(kStrangerAddresses)];
    holders.push_back(std::make_unique<Holder>(worker.Port(), source, GetParam().compressed, going));
    threads.emplace_back([&holder = *holders.back()] { holder.Run(); });
  }
  const auto count = [&](std::size_t (Holder::*of)() const) {
    std::size_t all = 0;
    for (const auto& holder : holders) all += ((*holder).*of)();
    return all;
  };
  // The budget is full, and strangers come back as fast as they are shut out.
  EXPECT_TRUE(waitUntil([&] { return count(&Holder::ShutOut) >= kStrangers; }));

  std::size_t served = 0;
  std::chrono::milliseconds slowest{0};
  for (std::size_t round = 0; round < rounds(); ++round) {
    std::string wrong;
    slowest = std::max(slowest, serve(worker.Port(), text, slow, wrong));
    if (wrong.empty()) ++served;
    if (!wrong.empty()) failure = wrong;
  }
  going = true;
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(served, rounds()) << failure;
  EXPECT_LE(slowest, alone + kSlack) << "alone it took " << alone.count() << " ms";
  std::printf(
      "the page was served %zu times of %zu, in %lld ms at most against %lld ms alone, beside %d "
      "strangers, who filled %zu connections and were shut out of %zu\n",
      served, rounds(), static_cast<long long>(slowest.count()), static_cast<long long>(alone.count()),
      kStrangers, count(&Holder::Full), count(&Holder::ShutOut));
}

const auto attackName = [](const testing::TestParamInfo<Attack>& info) {
  return std::string(info.param.compressed ? "Compressed" : "Plain");
};

INSTANTIATE_TEST_SUITE_P(Strangers, BudgetShares, testing::Values(Attack{false, false}, Attack{true, false}),
                         attackName);
// Strangers who are shut out come back with new messages faster than a page on a slow link sends its own, so
// that its message becomes the one that began first: the strangers' addresses still hold more than the
// page's.
INSTANTIATE_TEST_SUITE_P(SlowPage, BudgetShares, testing::Values(Attack{false, true}, Attack{true, true}),
                         attackName);

}  // namespace
}  // namespace QZ
