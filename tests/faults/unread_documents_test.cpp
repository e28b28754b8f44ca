// Strangers that ask a hypervisor for any of the documents that it makes for anybody, and never read them,
// cost it a bounded share of its memory and of its compute thread: an honest page beside them is answered
// within a second, and is made every large document that it asks for and reads. A page refused a document
// is told why at once, and a page that has logged in is not held to what others of its address leave unread.
// FAULT_TEST_STRANGERS caps the number of strangers.

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <qz/core/json/jostream.h>

#include "footprint.h"
#include "hypervisor/settings/usage_statistics.h"
#include "logins.h"
#include "support/cas_server.h"
#include "support/hypervisor_process.h"
#include "support/json_text.h"
#include "support/raw_peer.h"
#include "support/wait.h"
#include "transport/frame_header.h"
#include "transport/header_word.h"
#include "transport/stranger_bounds.h"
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
  name.resize(StrangerBounds::kUsageNameBytes, '.');
  return name;
}

/// `count` counts, each under two long names of its own, which makes the usage figures large.
std::vector<std::string> usageCounts(std::size_t count) {
  std::vector<std::string> counts;
  for (std::size_t i = 0; i < count; ++i) {
    counts.push_back(JSON::JOStream()
                         .Add("_", "usage!")
                         .Add("pool", nameOf("calc", i))
                         .Add("usage", nameOf("page", i))
                         .Add("increment", 1)
                         .ToString());
  }
  return counts;
}

/// Has a stranger count under as many long names as it may keep.
void fillUsageNames(int port) {
  WebPage counter(port, {.source = kStrangerAddress});
  std::string frames;
  for (const std::string& count : usageCounts(StrangerBounds::kUsageNamesForStrangers))
    frames += binaryFrame(WebPage::MessagePayload(count));
  ASSERT_TRUE(counter.Write(frames));
  ASSERT_THAT(counter.Ask(kRevision), testing::HasSubstr("answer"));
}

/// Makes the usage figures about as large through the socket port, for a hypervisor at whose WebSocket port
/// everybody must log in: a trusted peer's counts are all kept.
void fillUsageNamesAsPeer(int port) {
  RawPeer counter(port);
  for (const std::string& count : usageCounts(StrangerBounds::kUsageNamesForStrangers / 4))
    counter.Send(count);
  counter.Sync();
}

/// The reason of a refusal, {"status":"error","message":reason}; empty for any other answer.
std::string refusalIn(const std::string& answer) {
  JSON::JIStream json;
  if (!json.Parse(StringView(answer)) || json.ReadStdString("status") != "error") return {};
  return json.ReadStdString("message");
}

constexpr std::string_view kNeighboursUnread = "other connections from its address have more than";
constexpr std::string_view kOwnAnswersUnread = "of its answers wait unread";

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
  // The whole crowd is in before it asks: under the sanitizers, the upgrades of its last members would
  // otherwise wait behind the requests of its first for longer than an upgrade may take.
  std::vector<std::unique_ptr<WebPage>> deaf;
  for (std::size_t i = 0; i < strangers; ++i) {
    const std::string address = crowd.AddressOf(i);
    deaf.push_back(
        std::make_unique<WebPage>(port, WebPage::Options{.source = address.c_str(), .receiveBuffer = 4096}));
  }
  for (const std::unique_ptr<WebPage>& stranger : deaf) ASSERT_TRUE(stranger->Write(requests));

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

/// Pages of one address, as behind a proxy, that ask for the large usage figures and read none of them.
std::vector<std::unique_ptr<WebPage>> pagesThatDoNotRead(int port,
                                                         const std::function<void(WebPage&)>& first = {}) {
  std::vector<std::unique_ptr<WebPage>> pages;
  for (int i = 0; i < 2; ++i) {
    auto page =
        std::make_unique<WebPage>(port, WebPage::Options{.source = kStrangerAddress, .receiveBuffer = 4096});
    if (first) first(*page);
    // The figures have begun to come: they were made for the page.
    if (!page->Write(requestFrame(kUsage, 1)) || !page->WaitForInput())
      throw std::runtime_error("no figures");
    pages.push_back(std::move(page));
  }
  return pages;
}

TEST(UnreadDocumentsOfNeighbours, APageBehindTheirAddressIsToldWhyAtOnceAndServedOnceTheyHaveGone) {
  HypervisorProcess hypervisor({.settings = R"("usage":["calc*"])", .webSocket = true});
  const int port = hypervisor.WebSocketPort();
  fillUsageNames(port);
  std::vector<std::unique_ptr<WebPage>> neighbours = pagesThatDoNotRead(port);

  WebPage page(port, {.source = kStrangerAddress});
  std::string answer;
  const Clock::duration took = timed([&] { answer = page.Ask(kUsage); });
  EXPECT_THAT(refusalIn(answer), testing::HasSubstr(kNeighboursUnread)) << answer.substr(0, 256);
  EXPECT_LT(took, kHonestPatience);

  neighbours.clear();
  EXPECT_TRUE(waitUntil([&] { return page.Ask(kUsage).size() > kLargeDocument; }));
  fmt::print("A page behind an address whose two other pages read nothing was told why in {} ms.\n",
             took / 1ms);
}

TEST(UnreadDocumentsOfItsOwn, APageThatAsksForMoreThanItReadsIsAnsweredEveryRequest) {
  HypervisorProcess hypervisor({.settings = R"("usage":["calc*"])", .webSocket = true});
  const int port = hypervisor.WebSocketPort();
  fillUsageNames(port);
  // Far more than the system's buffers take of the figures, which it asks for all at once.
  constexpr std::uint32_t kQuestions = 100;
  WebPage page(port, {.receiveBuffer = 4096});
  std::string requests;
  for (std::uint32_t number = 1; number <= kQuestions; ++number) requests += requestFrame(kUsage, number);
  ASSERT_TRUE(page.Write(requests));
  // Handled in the order read: all the page's requests have been, and it has read nothing yet.
  RawPeer(hypervisor.Port()).Sync();

  std::size_t documents = 0;
  std::size_t refusals = 0;
  std::vector<std::string> others;
  for (const std::string& answer : page.AnswersTo(1, kQuestions)) {
    if (answer.size() > kLargeDocument) {
      ++documents;
    } else if (refusalIn(answer).find(kOwnAnswersUnread) != std::string::npos) {
      ++refusals;
    } else {
      others.push_back(answer.substr(0, 256));
    }
  }
  EXPECT_THAT(others, testing::IsEmpty()) << "neither the figures nor why not";
  EXPECT_GE(documents, 1U);
  EXPECT_GE(refusals, 1U);
  // Read, the page is served again.
  EXPECT_GT(page.Ask(kUsage).size(), kLargeDocument);
  fmt::print("Of {} requests for the figures sent at once, {} were made and {} refused with the reason.\n",
             kQuestions, documents, refusals);
}

TEST(UnreadDocumentsOfNeighbours, AMonitoringUserWhoHasLoggedInIsServedWhateverTheyLeaveUnread) {
  CasServer cas;
  HypervisorProcess hypervisor({.settings = R"("usage":["calc*"],"authentication":{"keywardURL":")" +
                                            cas.Url() + R"(","monitoringUsers":["ann"]})",
                                .webSocket = true});
  const int port = hypervisor.WebSocketPort();
  fillUsageNamesAsPeer(hypervisor.Port());
  // What a page sends behind its login waits for the verdict.
  const auto logIn = [&](const std::string& user) {
    return [&cas, user](WebPage& page) {
      const std::string login = validationOf(cas.IssueServiceTicket(user, kPage)).ToString();
      if (!page.Write(binaryFrame(WebPage::MessagePayload(login)))) throw std::runtime_error("no login");
    };
  };
  const std::vector<std::unique_ptr<WebPage>> neighbours = pagesThatDoNotRead(port, logIn("bob"));

  WebPage page(port, {.source = kStrangerAddress});
  logIn("ann")(page);
  const std::string graph = page.Ask(R"({"_":"graph"})");
  JSON::JIStream document;
  document.Parse(StringView(graph));
  EXPECT_EQ(document.ReadStdString("casuser"), "ann") << graph.substr(0, 256);
  EXPECT_GT(page.Ask(kUsage).size(), kLargeDocument);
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
