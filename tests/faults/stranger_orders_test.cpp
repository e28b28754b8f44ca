// WebSocket peers may watch a hypervisor but give it no orders: unless they have logged in as monitoring
// users they neither stop its scaling, start an upgrade nor reset its usage figures; none of them speaks for
// its operator, and none of their text starts a line of its console or of its error history. Its trusted
// peers keep all of these rights, and count their usage under names as long as they like, however many
// names strangers report.

#include <gmock/gmock.h>

#include <sstream>

#include "hypervisor/settings/usage_statistics.h"
#include "support/cas_server.h"
#include "support/hypervisor_process.h"
#include "support/json_text.h"
#include "support/raw_peer.h"
#include "support/wait.h"
#include "transport/stranger_bounds.h"

namespace QZ {
namespace {

using namespace Testing;
using testing::Contains;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

constexpr char kScaling[] = R"("group":"g","usage":["counted"],
    "elasticScalability":{"pool":"p","function":"f","version":4,"updateInSeconds":3600},
    "elasticScalabilityFrom0":{"version":4,"updateInSeconds":3600,"groups":[{"group":"h","pools":["r"]}]})";

/// What a forger would have the console show, after a line break of its own.
constexpr char kForgedLine[] = "2026-12-29 06:00:00.000000 [QZ] [pid: 1] ERROR: forged";
constexpr char kRejected[] = "The hypervisor rejects the message: ";

constexpr char kStop[] = R"({"_":"elasticScalability","action":"-stop"})";
constexpr char kUpgrade[] =
    R"({"_":"elasticScalability","action":"-rollingUpgrade","newPodDefVersion":"v9"})";
constexpr char kStopFrom0[] = R"({"_":"elasticScalabilityFrom0","action":"-stop"})";
constexpr const char* kScalingOrders[] = {kStop, kUpgrade, kStopFrom0};
constexpr const char* kResets[] = {R"({"_":"usage?","mode":2})", R"({"_":"usage?","mode":4})",
                                   R"({"_":"usage?","mode":8})", R"({"_":"usage?","mode":15})"};

std::string forgedError(const std::string& flags) {
  return members(R"({"_":"publishError")" + flags + "}")
      .Add("message", std::string("peer text\n") + kForgedLine)
      .ToString();
}

class StrangerOrders : public testing::Test {
 protected:
  void Start(const std::string& more = {}) {
    // A hypervisor that is still linked waits for its grid before it stops.
    trusted_.reset();
    standIn_.reset();
    hypervisor_ = std::make_unique<HypervisorProcess>(
        HypervisorOptions{.settings = std::string(kScaling) + more, .webSocket = true});
    standIn_ = linkStandIn(hypervisor_->Port());
    trusted_ = std::make_unique<RawPeer>(hypervisor_->Port());
    trusted_->Send(R"({"_":"usage!","pool":"counted","usage":"hits","increment":1})");
    trusted_->Sync();
  }

  void StartGuarded() {
    Start(R"(,"authentication":{"useSubProcess":false,"keywardURL":")" + cas_.Url() +
          R"(","monitoringUsers":["ops-*"]})");
  }

  std::unique_ptr<RawPeer> Stranger() {
    return std::make_unique<RawPeer>(hypervisor_->WebSocketPort(), RawPeer::Link::kWebSocket);
  }

  std::unique_ptr<RawPeer> LogIn(const std::string& user) {
    auto page = Stranger();
    page->Send(members(R"({"_":"proxyValidate","serviceURL":"http://page"})")
                   .Add("serviceTicket", cas_.IssueServiceTicket(user, "http://page")));
    page->Sync();
    return page;
  }

  std::string ScalingStatus() const {
    return parseJson(hypervisor_->Ask(R"({"_":"graph","scalability":true})"))
        .ReadStdString("scalabilityStatus");
  }

  /// The hits counted since the last reset, which a reset takes.
  int32_t TakeHits() const {
    return trusted_->Ask(R"({"_":"usage?","mode":2})")
        .ReadObject("currentUsage")
        .ReadObject("")
        .ReadObject("counted")
        .ReadInt32("hits");
  }

  /// Whether the linked hypervisor has been told such a message by now.
  bool GridHeard(std::string_view name) {
    standIn_->Sync();
    return standIn_->HasReceived(name);
  }

  /// The console once it has shown everything up to now.
  std::vector<std::string> ConsoleLines() {
    static int marks = 0;
    const std::string mark = "mark " + std::to_string(++marks);
    trusted_->Send(members(R"({"_":"publishError","fromController":true})").Add("message", mark));
    EXPECT_TRUE(hypervisor_->WaitForOutput(mark));
    std::vector<std::string> lines;
    std::istringstream output(hypervisor_->Process().Output());
    for (std::string line; std::getline(output, line);) lines.push_back(line);
    return lines;
  }

  void ExpectNoForgedLine() {
    for (const std::string& line : ConsoleLines()) EXPECT_FALSE(line.starts_with(kForgedLine)) << line;
  }

  size_t CountOnConsole(const std::string& text) {
    const std::vector<std::string> lines = ConsoleLines();
    return std::ranges::count_if(lines,
                                 [&](const std::string& line) { return line.find(text) != line.npos; });
  }

  CasServer cas_;
  std::unique_ptr<HypervisorProcess> hypervisor_;
  std::unique_ptr<RawPeer> standIn_;
  std::unique_ptr<RawPeer> trusted_;
};

TEST_F(StrangerOrders, AnonymousPeerWatchesButGivesNoOrder) {
  Start();
  const auto stranger = Stranger();
  for (const char* order : kScalingOrders) EXPECT_THAT(stranger->Request(order), IsEmpty()) << order;
  for (const char* reset : kResets) EXPECT_THAT(stranger->Request(reset), IsEmpty()) << reset;
  stranger->Send(forgedError(R"(,"fromController":true,"fromVEVeduvavAriredazivo":true)"));
  stranger->Send(std::string("not JSON\n") + kForgedLine);

  EXPECT_EQ(ScalingStatus(), "running");
  EXPECT_FALSE(GridHeard("dispatch_elasticScalability"));
  EXPECT_FALSE(GridHeard("rollingUpgradeStart"));
  EXPECT_EQ(TakeHits(), 1);
  EXPECT_EQ(CountOnConsole(kRejected), std::size(kScalingOrders) + std::size(kResets));
  EXPECT_EQ(CountOnConsole("peer text"), 0U);
  EXPECT_EQ(CountOnConsole(std::string("not JSON\\n") + kForgedLine), 1U);
  ExpectNoForgedLine();

  // Watching is still allowed, and the peer's error is kept as any peer's is.
  EXPECT_TRUE(stranger->Ask(R"({"_":"usage?","mode":1})").Exist("cumulativeUsage"));
  EXPECT_TRUE(stranger->Ask(R"({"_":"revision"})").Exist("answer"));
  // A linked hypervisor that never answers would hold the document back.
  standIn_.reset();
  ASSERT_TRUE(waitUntil([&] { return hypervisor_->Graph().ReadObjects("links").empty(); }));
  const std::vector<std::string> history = stranger->Request(R"({"_":"graph","errors":true})");
  EXPECT_THAT(history, Contains(HasSubstr(R"(peer text\\n2026-12-29)")));
  EXPECT_THAT(history, Not(Contains(HasSubstr(R"(peer text\n2026-12-29)"))));
}

TEST_F(StrangerOrders, OnlyMonitoringUsersGiveScalingOrdersOrResetUsageAndNobodySpeaksForTheOperator) {
  StartGuarded();
  const auto eve = LogIn("eve");
  for (const char* reset : kResets) EXPECT_THAT(eve->Request(reset), IsEmpty()) << reset;
  EXPECT_TRUE(eve->Ask(R"({"_":"usage?","mode":1})").Exist("cumulativeUsage"));
  EXPECT_EQ(CountOnConsole(kRejected), std::size(kResets));
  const auto bob = LogIn("bob");
  EXPECT_THAT(bob->Request(kStop), IsEmpty());
  EXPECT_TRUE(bob->WaitUntilClosed());
  EXPECT_EQ(ScalingStatus(), "running");
  EXPECT_FALSE(GridHeard("dispatch_elasticScalability"));

  // A monitoring page reads the current figures, which starts them afresh.
  const auto ann = LogIn("ops-ann");
  const JSON::JIStream usage = ann->Ask(R"({"_":"usage?","mode":15})");
  EXPECT_EQ(usage.ReadObject("currentUsage").ReadObject("").ReadObject("counted").ReadInt32("hits"), 1);
  for (const char* part : {"cumulativeUsage", "currentSessions", "currentStats"})
    EXPECT_TRUE(usage.Exist(part)) << part;
  for (const char* reset : kResets) EXPECT_FALSE(ann->Ask(reset).GetMembers().empty()) << reset;
  ann->Send(forgedError(R"(,"fromController":true)"));
  EXPECT_EQ(TakeHits(), 0);
  EXPECT_EQ(CountOnConsole(kRejected), std::size(kResets));
  EXPECT_EQ(CountOnConsole("peer text"), 0U);

  EXPECT_EQ(ann->Ask(kStop).ReadStdString("status"), "stopped");
  EXPECT_EQ(ScalingStatus(), "stopped");
  EXPECT_TRUE(GridHeard("dispatch_elasticScalability"));
  EXPECT_EQ(ann->Ask(kStopFrom0).ReadStdString("status"), "stopped");
  EXPECT_THAT(ann->Request(kUpgrade), IsEmpty());
  EXPECT_TRUE(GridHeard("rollingUpgradeStart"));
  ExpectNoForgedLine();
}

TEST_F(StrangerOrders, TrustedPeerKeepsEveryRight) {
  for (const bool guarded : {false, true}) {
    SCOPED_TRACE(guarded);
    guarded ? StartGuarded() : Start();
    EXPECT_EQ(trusted_->Ask(kStop).ReadStdString("status"), "stopped");
    EXPECT_EQ(ScalingStatus(), "stopped");
    EXPECT_TRUE(GridHeard("dispatch_elasticScalability"));
    EXPECT_EQ(trusted_->Ask(kStopFrom0).ReadStdString("status"), "stopped");
    trusted_->Send(kUpgrade);
    EXPECT_TRUE(GridHeard("rollingUpgradeStart"));
    EXPECT_EQ(TakeHits(), 1);
    EXPECT_EQ(TakeHits(), 0);

    trusted_->Send(forgedError(R"(,"fromController":true)"));
    EXPECT_EQ(CountOnConsole(std::string("ERROR: peer text\\n") + kForgedLine), 1U);
    ExpectNoForgedLine();
    EXPECT_EQ(CountOnConsole(kRejected), 0U);
  }
}

TEST_F(StrangerOrders, TrustedPeersCountUnderLongNamesAndStrangersUnderShortOnes) {
  Start();
  const std::string longName(StrangerBounds::kUsageNameBytes + 1, 'n');
  const std::string shortName(StrangerBounds::kUsageNameBytes, 's');
  const auto count = [](RawPeer& peer, const std::string& counter) {
    peer.Send(members(R"({"_":"usage!","pool":"counted","increment":1})").Add("usage", counter));
    peer.Sync();
  };
  const auto stranger = Stranger();
  count(*stranger, "stranger " + longName);
  count(*stranger, shortName);
  count(*trusted_, longName);
  const JSON::JIStream counters = trusted_->Ask(R"({"_":"usage?","mode":2})")
                                      .ReadObject("currentUsage")
                                      .ReadObject("")
                                      .ReadObject("counted");
  EXPECT_EQ(counters.ReadInt32(longName), 1);
  EXPECT_EQ(counters.ReadInt32(shortName), 1);
  EXPECT_FALSE(counters.Exist("stranger " + longName));
  EXPECT_EQ(CountOnConsole("count nothing under a name longer than 128 bytes"), 1U);
}

TEST_F(StrangerOrders, StrangersFillOnlyTheirShareOfTheUsageNames) {
  Start();
  // As many new counters as the statistics hold names: the stranger's first ones are counted, its last ones
  // are not, and the trusted peer's new counter after them is.
  const auto stranger = Stranger();
  for (std::size_t counter = 0; counter < StrangerBounds::kUsageNames; ++counter) {
    stranger->Send(members(R"({"_":"usage!","pool":"counted","increment":1})")
                       .Add("usage", "stranger " + std::to_string(counter)));
  }
  stranger->Sync();
  trusted_->Send(R"({"_":"usage!","pool":"counted","usage":"honest","increment":1})");
  trusted_->Sync();
  const JSON::JIStream counters = trusted_->Ask(R"({"_":"usage?","mode":1})")
                                      .ReadObject("cumulativeUsage")
                                      .ReadObject("")
                                      .ReadObject("counted");
  EXPECT_EQ(counters.ReadInt32("honest"), 1);
  EXPECT_EQ(counters.ReadInt32("stranger 0"), 1);
  EXPECT_FALSE(counters.Exist("stranger " + std::to_string(StrangerBounds::kUsageNames - 1)));
}

}  // namespace
}  // namespace QZ
