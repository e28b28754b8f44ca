// Strangers that ask a hypervisor for any of the documents that it makes for anybody, and never read them,
// cost it a bounded share of its memory and of its compute thread: an honest page beside them is answered
// within a second, and is made every large document that it asks for and reads.
// FAULT_TEST_STRANGERS caps the number of strangers.

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <qz/core/json/jostream.h>

#include "footprint.h"
#include "hypervisor/settings/usage_statistics.h"
#include "support/hypervisor_process.h"
#include "support/json_text.h"
#include "support/raw_peer.h"
#include "support/wait.h"
#include "transport/frame_header.h"
#include "transport/header_word.h"
#include "web_page.h"

namespace QZ {
namespace {

using namespace Testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kStrangerAddress[] = "127.0.0.2";
/// The requests that each stranger writes at once: some 100 KB, which the hypervisor reads in one round,
/// and whose answers would hold gigabytes.
constexpr std::size_t kRequestsPerStranger = 3000;
/// The strangers by default, each from a port of its own on the same address. Each costs the compute
/// thread one document, which the names that strangers may count under make 0.7 MB long.
constexpr std::size_t kStrangers = 100;
/// The large documents that an honest page asks for, one after the other.
constexpr std::size_t kPageQuestions = 4;
/// A document of the usage figures holds the names that strangers count under; it is larger than what may
/// wait for a stranger.
constexpr std::size_t kLargeDocument = 512 * 1024;
constexpr std::string_view kUsage = R"({"_":"usage?","mode":1})";
constexpr std::string_view kRevision = R"({"_":"revision"})";

std::string binaryFrame(std::string_view payload) {
  return WebPage::Frame(FrameBits::kFinal | static_cast<std::uint8_t>(Opcode::kBinary), payload, true);
}

std::string requestFrame(std::string_view text, std::uint32_t number) {
  const std::uint64_t word = HeaderWord::Make(false, number, HeaderType::kRequest);
  std::string payload(HeaderWord::kMaxEncodedSize, '\0');
  HeaderWord::Write(word, reinterpret_cast<std::uint8_t*>(payload.data()));
  payload.resize(HeaderWord::EncodedSize(word));
  return binaryFrame(payload += text);
}

/// A name of the longest length kept, distinct for each `index`.
std::string nameOf(std::string_view prefix, std::size_t index) {
  std::string name = fmt::format("{}{:06}", prefix, index);
  name.resize(UsageStatistics::kMaxNameLength, '.');
  return name;
}

/// Has a stranger count under as many long names as it may keep, which makes the usage figures large.
void fillUsageNames(int port) {
  WebPage counter(port, {.source = kStrangerAddress});
  std::string frames;
  for (std::size_t i = 0; i < UsageStatistics::kMaxNamesForStrangers; ++i) {
    const std::string count = JSON::JOStream()
                                  .Add("_", "usage!")
                                  .Add("pool", nameOf("calc", i))
                                  .Add("usage", nameOf("page", i))
                                  .Add("increment", 1)
                                  .ToString();
    frames += binaryFrame(WebPage::MessagePayload(count));
  }
  ASSERT_TRUE(counter.Write(frames));
  ASSERT_THAT(counter.Ask(kRevision), testing::HasSubstr("answer"));
}

/// Strangers, each on a connection of its own, from `sources` loopback addresses after the honest page's.
/// Each would cost the compute thread a document, which the names that strangers may count under make
/// 0.7 MB long.
struct Crowd {
  std::size_t strangers;
  std::size_t sources;

  std::string AddressOf(std::size_t stranger) const {
    return fmt::format("127.0.0.{}", 2 + stranger % sources);
  }
};

std::ostream& operator<<(std::ostream& out, const Crowd& crowd) {
  return out << crowd.strangers << " strangers from " << crowd.sources << " addresses";
}

template <typename Ask>
Clock::duration timed(Ask ask) {
  const auto start = Clock::now();
  ask();
  return Clock::now() - start;
}

class UnreadDocuments : public testing::TestWithParam<Crowd> {};

TEST_P(UnreadDocuments, StrangersThatNeverReadThemLeaveHonestPagesAnsweredAtOnce) {
  const Crowd crowd = GetParam();
  const std::size_t strangers = strangersAtMost(crowd.strangers);
  HypervisorProcess hypervisor({.settings = R"("usage":["calc*"])",
                                .webSocket = true,
                                .variables = {{"GLIBC_TUNABLES", kReturningAllocator}}});
  const int pid = hypervisor.Process().Pid();
  const int port = hypervisor.WebSocketPort();
  fillUsageNames(port);
  RawPeer page(port, RawPeer::Link::kWebSocket);
  const std::size_t document = page.AnswersTo(page.SendRequest(kUsage)).back().size();
  ASSERT_GT(document, kLargeDocument);
  const std::uint64_t start = privateBytesOf(pid);

  std::string requests;
  for (std::uint32_t number = 1; number <= kRequestsPerStranger; ++number)
    requests += requestFrame(kUsage, number);
  std::vector<std::unique_ptr<WebPage>> deaf;
  for (std::size_t i = 0; i < strangers; ++i) {
    const std::string address = crowd.AddressOf(i);
    deaf.push_back(
        std::make_unique<WebPage>(port, WebPage::Options{.source = address.c_str(), .receiveBuffer = 4096}));
    ASSERT_TRUE(deaf.back()->Write(requests));
  }

  Clock::duration slowest{};
  std::uint64_t highest = 0;
  for (int round = 0; round < 5; ++round) {
    slowest = std::max(slowest, timed([&] { EXPECT_TRUE(page.Ask(kRevision).Exist("answer")); }));
    highest = std::max(highest, privateBytesOf(pid));
  }
  for (std::size_t i = 0; i < kPageQuestions; ++i) {
    const std::vector<std::string> answers = page.AnswersTo(page.SendRequest(kUsage));
    ASSERT_FALSE(answers.empty()) << "the page lost its connection";
    EXPECT_GT(answers.back().size(), kLargeDocument);
  }
  EXPECT_LT(slowest, kHonestPatience);
  // The page comes besides; a document of the usage figures is the largest answer.
  const std::uint64_t allowance = crowdAllowance(strangers, kUsage.size(), document, 1);
  EXPECT_LE(highest, start + allowance) << (highest - start) / 1024 << " KiB more, of " << allowance / 1024;

  deaf.clear();
  const auto back = [&] { return privateBytesOf(pid) <= start + kGrowthAllowance; };
  EXPECT_TRUE(waitUntil(back)) << (privateBytesOf(pid) - start) / 1024 << " KiB more";
  fmt::print(
      "Beside {} strangers from {} addresses the page was answered in {} ms at most; the hypervisor went "
      "from {} KiB to at most {} KiB, where {} KiB more are allowed.\n",
      strangers, crowd.sources, slowest / 1ms, start >> 10, highest >> 10, allowance >> 10);
}

const auto crowdName = [](const testing::TestParamInfo<Crowd>& info) {
  return fmt::format("{}From{}", info.param.strangers, info.param.sources);
};

INSTANTIATE_TEST_SUITE_P(Crowds, UnreadDocuments,
                         testing::Values(Crowd{.strangers = 20, .sources = 1},
                                         Crowd{.strangers = 100, .sources = 1}),
                         crowdName);

}  // namespace
}  // namespace QZ
