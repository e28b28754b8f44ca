// A stranger that sends a guarded worker bad messages before it logs in makes the worker report at most so
// many a second to its hypervisor, and one line for the rest, so that the hypervisor's history keeps its own
// errors; the stranger's connection and an honest client's selection of the worker stay open.
// FAULT_TEST_CYCLES scales the attack down; by default it runs at full size.

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <chrono>
#include <regex>

#include <qz/auth/granting.h>
#include <qz/node/nodes_launcher.h>

#include "footprint.h"
#include "logins.h"
#include "node/stranger_reports.h"
#include "strangers.h"
#include "support/cas_server.h"
#include "support/child_process.h"
#include "support/grid.h"
#include "support/hypervisor_process.h"
#include "support/named_node.h"
#include "support/raw_peer.h"
#include "support/wait.h"
#include "transport/stranger_bounds.h"
#include "web_page.h"

namespace QZ {
namespace {

using namespace Testing;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBadMessages = 5000;
constexpr char kInvalid[] = "received, before Authentication, an invalid message: ";
constexpr char kHonestError[] = "an honest worker's own error";
constexpr std::uint8_t kTextFrame = 0x81;

struct Reports {
  std::size_t quoted = 0;
  std::size_t leftOut = 0;
  bool honestKept = false;
};

/// Adds the entries of the history that `document` shows; each is shown once to the same reader.
void addReports(const JSON::JIStream& document, Reports& reports) {
  static const std::regex kLeftOut("did not report ([0-9]+) more");
  for (const JSON::JIStream& entry : document.ReadObjects("errors")) {
    const std::string message = entry.ReadStdString("message");
    reports.quoted += message.find(kInvalid) != message.npos ? 1 : 0;
    reports.honestKept |= message == kHonestError;
    if (std::smatch match; std::regex_search(message, match, kLeftOut))
      reports.leftOut += std::stoul(match[1]);
  }
}

TEST(GuardedNodeReports, OfAStrangersBadMessagesAreBoundedPerSecond) {
  CasServer cas;
  HypervisorProcess hypervisor(
      {.settings = R"("authentication":{"keywardURL":")" + cas.Url() + R"(","monitoringUsers":["ann"]})",
       .webSocket = true});
  ChildProcess worker(namedWorker("w", "w"), hypervisor.ClientVariables());
  ASSERT_TRUE(worker.WaitForOutput("ready"));
  const std::string workerName = "w " + std::to_string(worker.Pid());

  RawPeer page(hypervisor.WebSocketPort(), RawPeer::Link::kWebSocket);
  logIn(page, cas, "ann");
  ASSERT_EQ(page.Ask(R"({"_":"graph"})").ReadStdString("casuser"), "ann");
  RawPeer honestWorker(hypervisor.Port());
  honestWorker.Send(JSON::JOStream().Add("_", "publishError").Add("message", kHonestError));
  honestWorker.Sync();
  NodesLauncher local(Context(hypervisor.Port()));
  NamedNode& client = NamedNode::Launch(local, "local");
  const NodeId selected = client.Select("w");
  ASSERT_EQ(client.AskName(selected), workerName);

  // A page that logs in to the worker when it selects it, which opens the worker's WebSocket port.
  NodesLauncher web(Context(hypervisor.WebSocketAddress(), false,
                            [&cas](const Granting&, ZRTUnicodeString& serviceUrl, ZRTUnicodeString& ticket) {
                              serviceUrl = ZRTUnicodeString(kPage);
                              ticket = ZRTUnicodeString(cas.IssueServiceTicket("ann", kPage));
                              return kOk;
                            }));
  NamedNode& webClient = NamedNode::Launch(web, "page");
  const NodeId webSelected = webClient.Select("w");
  ASSERT_EQ(webClient.AskName(webSelected), workerName);
  const int port = hypervisor.NodesOf("w").at(0).ReadInt32("websocket");
  ASSERT_GT(port, 0);
  const std::size_t badMessages = faultTestCycles(kBadMessages);
  const auto attack = Clock::now();
  WebPage stranger(port, {.source = kStrangerAddress});
  for (std::size_t message = 0; message < badMessages; ++message)
    ASSERT_TRUE(stranger.Write(stranger.Frame(kTextFrame, WebPage::MessagePayload("{bad\nforged"))));
  EXPECT_EQ(client.AskName(selected), workerName);

  // Every bad message is accounted for: quoted, or counted among those left out.
  Reports reports;
  EXPECT_TRUE(waitUntil([&] {
    addReports(page.Ask(R"({"_":"graph","errors":true})"), reports);
    return reports.quoted + reports.leftOut >= badMessages;
  })) << reports.quoted
      << " + " << reports.leftOut << " of " << badMessages;
  const double seconds = std::chrono::duration<double>(Clock::now() - attack).count();
  const auto secondsTouched = static_cast<std::size_t>(seconds) + 2;
  EXPECT_LE(reports.quoted, StrangerBounds::kReportsPerPeriod * secondsTouched);
  EXPECT_TRUE(reports.honestKept);
  // Bounded reports close nothing: the stranger may still log in, and the honest client is served.
  EXPECT_TRUE(stranger.Write(stranger.Frame(kTextFrame, WebPage::MessagePayload("{bad"))));
  EXPECT_EQ(client.AskName(selected), workerName);
  EXPECT_EQ(webClient.AskName(webSelected), workerName);

  fmt::print("{} bad messages from {} to a guarded worker: {} reported, {} told as left out, in {:.2f} s.\n",
             badMessages, kStrangerAddress, reports.quoted, reports.leftOut, seconds);
}

}  // namespace
}  // namespace QZ
