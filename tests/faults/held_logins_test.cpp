// What a page sends right behind its login waits for the verdict and is then answered, in order, however much
// it is: past a bound, a guarded worker and the hypervisor read such a page no further meanwhile, rather than
// refuse or drop what it sends, and a page that its verdict refuses is closed. A crowd of strangers with a
// login under way and as much behind each costs its victim no more than the strangers' budget, while honest
// peers are served. FAULT_TEST_STRANGERS caps the crowd.

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "footprint.h"
#include "logins.h"
#include "strangers.h"
#include "support/cas_server.h"
#include "support/hypervisor_process.h"
#include "support/raw_peer.h"
#include "support/wait.h"
#include "transport/header_word.h"
#include "transport/stranger_bounds.h"
#include "transport/stranger_budget.h"
#include "web_page.h"

namespace QZ {
namespace {

using namespace Testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = kKiB * kKiB;
/// A CAS server that takes its time, so that much arrives before the verdict.
constexpr auto kSlowCas = 2s;

/// The members of the settings of a hypervisor that asks the CAS server at `url` itself, or through its
/// authentication node.
std::string authenticationAt(const std::string& url, bool throughNode = false) {
  return R"("authentication":{"useSubProcess":)" + std::string(throughNode ? "true" : "false") +
         R"(,"keywardURL":")" + url + R"(","monitoringUsers":["ann"]})";
}

/// The "setPool" with which a page that claims the number `id` logs in to a worker with `ticket`.
std::string setPoolWith(const std::string& ticket, int id) {
  return members(R"({"_":"setPool","pool":"page","hypervisorId":0})")
      .Add("id", id)
      .Add("subMessage", validationOf(ticket))
      .ToString();
}

/// Logs `page` in to the guarded worker as "ann", and returns once the worker has answered behind it.
void logInToWorker(WebPage& page, CasServer& cas, int id) {
  ASSERT_TRUE(page.Send(setPoolWith(cas.IssueServiceTicket("ann", kPage), id), HeaderType::kControl));
  ASSERT_EQ(page.Ask(std::string(kEchoQuestion) + "in"), "in");
}

struct Behind {
  const char* name;
  std::size_t asks;
  /// Of each; kLargest for the largest message that a worker takes.
  std::size_t bytes;
};
constexpr std::size_t kLargest = 0;
/// What the sanitizers check a tenth of.
constexpr std::size_t kHeavy = 64 * kMiB;

/// What pages send behind their login: more than a megabyte in many asks, or in one, as much as a worker
/// takes in one, and more than the strangers' budget would hold if the worker read it all before the verdict.
const Behind kBehind[] = {{"ManyAsks", 24, 60 * kKiB},
                          {"OneLargeAsk", 1, 3'000'000},
                          {"TheLargestAsk", 1, kLargest},
                          {"ALot", 160, kMiB}};

class WhatFollowsALogin : public testing::TestWithParam<Behind> {
 protected:
  WhatFollowsALogin() { cas.Http().SetLatency(kSlowCas); }

  /// The sanitizers make the worker take so long to read a hundred megabytes that the page, which reads
  /// nothing while it sends, misses its ping round: they check a tenth of it.
  static std::size_t Scaled(std::size_t count) {
    const bool heavy = GetParam().bytes == kLargest || GetParam().asks * GetParam().bytes > kHeavy;
    return kUnderSanitizers && heavy ? std::max<std::size_t>(count / 10, 1) : count;
  }
  static std::size_t AskBytes() {
    if (GetParam().bytes != kLargest) return GetParam().bytes;
    const std::size_t word = HeaderWord::EncodedSize(HeaderWord::Make(false, 1, HeaderType::kRequest));
    return Scaled(StrangerBudget::OfProcess().GetLimit() - word);
  }
  /// Asks of the echoing worker to weigh them, each its own.
  static std::vector<std::string> Asks() {
    std::vector<std::string> asks;
    for (std::size_t i = 0; i < Scaled(GetParam().asks); ++i) {
      std::string ask = std::string(kWeighQuestion) + std::to_string(i) + ' ';
      asks.push_back(ask.append(AskBytes() - ask.size(), static_cast<char>('a' + i % 26)));
    }
    return asks;
  }

  CasServer cas;
};

TEST_P(WhatFollowsALogin, IsAnsweredInOrderByAGuardedWorker) {
  EchoingWorker worker(authenticationAt(cas.Url()));
  const std::vector<std::string> asks = Asks();
  const std::uint64_t before = privateBytesOf(worker.Pid());
  PeakMemory peak(worker.Pid());
  // All of it right behind the "setPool", as a page that has it ready sends it.
  const auto sendBehindLogin = [&](WebPage& page, const std::string& ticket, int id) {
    std::vector<std::uint32_t> numbers(asks.size());
    std::vector<std::string> frames;
    for (std::size_t i = 0; i < asks.size(); ++i) frames.push_back(page.NextRequest(asks[i], numbers[i]));
    bool sent = page.Send(setPoolWith(ticket, id), HeaderType::kControl);
    for (const std::string& frame : frames) sent = sent && page.Write(frame);
    return sent ? numbers : std::vector<std::uint32_t>();
  };
  WebPage page(worker.Port(), {});
  const Clock::time_point start = Clock::now();
  const std::vector<std::uint32_t> numbers = sendBehindLogin(page, cas.IssueServiceTicket("ann", kPage), 7);
  ASSERT_EQ(numbers.size(), asks.size()) << "the page could not send it all";
  for (std::size_t i = 0; i < asks.size(); ++i) EXPECT_EQ(page.AnswerTo(numbers[i]), weightOf(asks[i])) << i;
  const auto took = Clock::now() - start;

  // A page whose ticket is refused, and that sends the same, is closed.
  WebPage refused(worker.Port(), {});
  (void)sendBehindLogin(refused, kBadTicket, 8);
  EXPECT_TRUE(refused.WaitUntilClosed());
  // Each is read no further than one ask past its bound until its verdict, and then as it is served.
  const std::uint64_t during = peak.Stop();
  const std::uint64_t allowance = StrangerBounds::kLoginHoldBytes + AskBytes() + kGrowthAllowance;
  EXPECT_LE(during, before + allowance) << (during - before) / kKiB << " KiB more";
  fmt::print(
      "{} asks of {} bytes behind a login that the CAS server confirms in {} s, answered in {} ms; the "
      "worker grew by at most {} KiB\n",
      asks.size(), AskBytes(), kSlowCas / 1s, took / 1ms, (during - std::min(during, before)) / kKiB);
}

INSTANTIATE_TEST_SUITE_P(Pages, WhatFollowsALogin, testing::ValuesIn(kBehind),
                         [](const auto& info) { return std::string(info.param.name); });

/// Whether the hypervisor's authentication node validates the tickets.
class GraphsBehindALogin : public testing::TestWithParam<bool> {
 protected:
  GraphsBehindALogin() { cas.Http().SetLatency(kSlowCas); }
  CasServer cas;
};

TEST_P(GraphsBehindALogin, AreAllAnsweredByTheHypervisor) {
  constexpr int kAsks = 40;
  HypervisorProcess hypervisor({.settings = authenticationAt(cas.Url(), GetParam()), .webSocket = true});
  const std::string ask = members(R"({"_":"graph"})").Add("pad", std::string(60 * kKiB, 'p')).ToString();
  auto refused = std::async(std::launch::async, [&] {
    RawPeer page(hypervisor.WebSocketPort(), RawPeer::Link::kWebSocket);
    page.Send(validationOf(kBadTicket));
    for (int i = 0; i < kAsks; ++i) (void)page.SendRequest(ask);
    return page.WaitUntilClosed();
  });

  RawPeer page(hypervisor.WebSocketPort(), RawPeer::Link::kWebSocket);
  const Clock::time_point start = Clock::now();
  sendLogin(page, cas, "ann");
  std::vector<std::uint32_t> numbers;
  for (int i = 0; i < kAsks; ++i) numbers.push_back(page.SendRequest(ask));
  int answered = 0;
  for (int i = 0; i < kAsks; ++i) {
    const std::vector<std::string> answers = page.AnswersTo(numbers[i]);
    ASSERT_FALSE(answers.empty()) << "ask " << i;
    JSON::JIStream graph;
    graph.Parse(answers.back());
    // Through the authentication node, the first is answered before the verdict, with where to log in.
    if (i == 0 && GetParam() && graph.Exist("credentials")) continue;
    EXPECT_EQ(graph.ReadStdString("casuser"), "ann") << "ask " << i;
    ++answered;
  }
  const auto took = Clock::now() - start;
  EXPECT_TRUE(refused.get());
  fmt::print("{} graphs of {} KiB asked behind a login, answered in {} ms\n", answered, ask.size() / kKiB,
             took / 1ms);
}

INSTANTIATE_TEST_SUITE_P(Hypervisor, GraphsBehindALogin, testing::Bool(),
                         [](const auto& info) { return info.param ? "ThroughItsNode" : "Itself"; });

enum class Victim { kHypervisor, kWorker };

/// The crowd's connections, from two addresses.
constexpr std::size_t kPendingLogins = 2000;
constexpr const char* kCrowdAddresses[] = {"127.0.0.2", "127.0.0.3"};
/// What each sends behind its login, in texts that the hypervisor takes too.
constexpr std::size_t kTextsBehindEach = 16;
constexpr std::size_t kTextBehind = 64'000;
/// How often the honest peers are asked while the crowd grows.
constexpr std::size_t kCheckEvery = 100;

/// A login with a ticket that the CAS server refuses, and about a megabyte behind it.
std::shared_ptr<const std::string> pendingLogin(Victim victim) {
  auto bytes = std::make_shared<std::string>(
      victim == Victim::kHypervisor
          ? webSocketFrame(HeaderWord::Make(false), validationOf(kBadTicket).ToString())
          : webSocketFrame(HeaderWord::Make(false, HeaderType::kControl), setPoolWith(kBadTicket, 9)));
  constexpr std::string_view kHead = R"({"_":"later","pad":")";
  constexpr std::string_view kTail = R"("})";
  const std::string text =
      std::string(kHead).append(kTextBehind - kHead.size() - kTail.size(), 'p').append(kTail);
  for (std::size_t i = 0; i < kTextsBehindEach; ++i) *bytes += webSocketFrame(HeaderWord::Make(false), text);
  return bytes;
}

class PendingLogins : public testing::TestWithParam<Victim> {
 protected:
  PendingLogins() { cas.Http().SetLatency(kCasLatency); }
  CasServer cas;
};

TEST_P(PendingLogins, CostAVictimNoMoreThanTheStrangersBudget) {
  const std::size_t strangers = strangersAtMost(kPendingLogins);
  EchoingWorker worker(authenticationAt(cas.Url()), {{"GLIBC_TUNABLES", kReturningAllocator}});
  HypervisorProcess& hypervisor = worker.Hypervisor();
  // A page logged in to the hypervisor that watches it, and one logged in to the worker that asks it.
  RawPeer watcher(hypervisor.WebSocketPort(), RawPeer::Link::kWebSocket);
  logIn(watcher, cas, "ann");
  const auto watch = [&] { EXPECT_EQ(graphOnceLoggedIn(watcher).ReadStdString("casuser"), "ann"); };
  watch();
  WebPage client(worker.Port(), {});
  logInToWorker(client, cas, 7);
  Clock::duration slowest{};
  const auto serveHonestPeers = [&] {
    slowest = std::max({slowest, timeOf(watch),
                        timeOf([&] { EXPECT_EQ(client.Ask(std::string(kEchoQuestion) + "hi"), "hi"); })});
  };

  const bool atHypervisor = GetParam() == Victim::kHypervisor;
  const int pid = atHypervisor ? hypervisor.Process().Pid() : worker.Pid();
  const int port = atHypervisor ? hypervisor.WebSocketPort() : worker.Port();
  const std::uint64_t before = privateBytesOf(pid);
  PeakMemory peak(pid);
  const auto logins = pendingLogin(GetParam());
  std::vector<std::unique_ptr<Asker>> crowd;
  for (std::size_t i = 0; i < strangers; ++i) {
    crowd.push_back(std::make_unique<Asker>(port, logins, kCrowdAddresses[i % std::size(kCrowdAddresses)]));
    if ((i + 1) % kCheckEvery != 0) continue;
    for (const auto& asker : crowd) asker->WriteOn();
    serveHonestPeers();
  }
  for (int round = 0; round < 3; ++round) {
    for (const auto& asker : crowd) asker->WriteOn();
    serveHonestPeers();
  }
  const std::uint64_t during = peak.Stop();
  // What the strangers' budget lets them hold, and what the victim's other bounds on strangers allow.
  const std::uint64_t allowance = StrangerBudget::OfProcess().GetLimit() + kAttackAllowance;
  EXPECT_LE(during, before + allowance) << (during - before) / kMiB << " MiB more";
  EXPECT_LT(slowest, kHonestPatience);

  // What they made the victim keep goes with them, and their logins with it.
  crowd.clear();
  EXPECT_TRUE(waitUntil([&] { return privateBytesOf(pid) <= before + kGrowthAllowance; }))
      << (privateBytesOf(pid) - before) / kMiB << " MiB more";
  serveHonestPeers();
  fmt::print(
      "{} pending logins with {} KiB behind each at the {}: {} MiB before, at most {} MiB during, "
      "{} MiB after; honest peers served within {} ms\n",
      strangers, kTextsBehindEach * kTextBehind / kKiB, atHypervisor ? "hypervisor" : "worker", before / kMiB,
      during / kMiB, privateBytesOf(pid) / kMiB, slowest / 1ms);
}

INSTANTIATE_TEST_SUITE_P(Crowds, PendingLogins, testing::Values(Victim::kHypervisor, Victim::kWorker),
                         [](const auto& info) {
                           return info.param == Victim::kHypervisor ? "AtTheHypervisor" : "AtAWorker";
                         });

}  // namespace
}  // namespace QZ
