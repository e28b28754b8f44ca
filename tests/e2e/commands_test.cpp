// The commands that look at a real hypervisor or hand it something to keep.

#include <gmock/gmock.h>

#include <functional>

#include "hypervisor/client/requests.h"
#include "support/cas_server.h"
#include "support/hypervisor_process.h"
#include "support/json_text.h"
#include "support/raw_peer.h"

namespace QZ {
namespace {

using namespace Testing;
using testing::ElementsAre;
using testing::Eq;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

// The tests with these settings need no CAS server. The URL names port 1 of this machine, and
// neither of them has a ticket validated.
constexpr char kAuthentication[] = R"("authentication":{"keywardURL":"http://127.0.0.1:1"})";

TEST(Commands, UsageCountsTheSelectionsOfAPool) {
  HypervisorProcess hypervisor({.settings = provisioningOf({echoPool(R"("usage":true)")})});
  // This run makes the one selection that is counted below. Without it the count would mean
  // nothing, hence the ASSERT.
  ASSERT_EQ(run({"echo_client", "hi"}, hypervisor.ClientVariables()).exitCode, 0);
  const Outcome usage = hypervisor.Command("usage");
  EXPECT_EQ(usage.exitCode, 0);
  // The counts are nested by tenant and then by pool, and the client selected without a tenant.
  const JSON::JIStream noTenant = parseJson(usage.output).ReadObject("cumulativeUsage").ReadObject("");
  EXPECT_EQ(noTenant.ReadObject("echo").ReadInt32("selects"), 1) << usage.output;
}

TEST(Commands, TransmitGivesAWebPortItsUrl) {
  HypervisorProcess hypervisor;
  RawPeer worker(hypervisor.Port());
  // The worker only declares port 9000 and opens nothing there. The number is what ties the URL in
  // the command below to this node.
  worker.Declare("w", members(R"({"listen":[{"type":3,"port":9000,"onlyLocal":true}]})"));
  EXPECT_EQ(hypervisor.Command("transmit", {"ws://proxy/a", "9000"}).exitCode, 0);
  EXPECT_EQ(hypervisor.NodesOf("w").at(0).ReadStdString("url"), "ws://proxy/a");
}

TEST(Commands, SecretReachesTheCredentialsNodeAndNoOutput) {
  HypervisorProcess hypervisor({.settings = kAuthentication});
  const Outcome sent = hypervisor.Command("secret", {"service", "hush"});
  EXPECT_EQ(sent.exitCode, 0);
  // The peer takes the name of the credentials node only after the command has ended, so the
  // hypervisor must have kept the secret until somebody asked for it.
  RawPeer credentials(hypervisor.Port());
  credentials.Declare("qz.local.credentials");
  EXPECT_EQ(credentials.Ask(R"({"_":"secret?"})").ReadStdString("key"), "hush");
  // The secret must show neither in the answer to the command that brought it, nor in the graph,
  // the settings or what the hypervisor itself has printed.
  EXPECT_THAT(sent.output + hypervisor.Command("graph").output + hypervisor.Command("settings").output +
                  hypervisor.Process().Output(),
              Not(HasSubstr("hush")));
}

TEST(Commands, MonitoringUsersComeAndGo) {
  HypervisorProcess hypervisor({.settings = kAuthentication});
  EXPECT_EQ(hypervisor.Command("addMonitoringUsers", {"ann", "b*", "cy"}).exitCode, 0);
  // The names go in another order than they came, and two at once: ann, b* and cy without cy and
  // ann leave b*, which is kept as it was written.
  EXPECT_EQ(hypervisor.Command("removeMonitoringUsers", {"cy", "ann"}).exitCode, 0);
  EXPECT_THAT(hypervisor.Graph().ReadStdStrings("monitoringUsers"), ElementsAre("b*"));
}

TEST(Commands, EachPrintsTheAnswerAndHasItsEffect) {
  const ReservedPort webSocketPort;
  HypervisorProcess hypervisor(
      {.settings = R"("network":{"onlyLocalConnection":true,"webSocketPort":)" + webSocketPort.Text() + "}"});
  const std::string port = std::to_string(hypervisor.Port());
  const std::string output = hypervisor.Folder().Path("output");
  const std::string script = hypervisor.Folder().WriteScript("script", "echo ran");
  // The arguments are whole command lines with the port spelled out, since `-q` has to stand
  // before the name of the command. All rows share one hypervisor, so a row sees what earlier rows
  // have done to it.
  const struct {
    Arguments arguments;
    int exitCode;
    testing::Matcher<std::string> output;
    /// Null when the answer is all there is to see.
    std::function<bool()> effect;
  } cases[] = {
      {{"elasticScalability", port, "-status"},
       0,
       Eq(R"({"message":"ElasticScalability is not defined into Hypervisor settings","status":"error"})"
          "\n"),
       nullptr},
      {{"listenOnWebSocket", port},
       0,
       Eq("Listening on websocket port '" + webSocketPort.Text() + "'\n"),
       [&] { return isListening(localAddress(webSocketPort.Number())); }},
      {{"execute", port, "-o", output, script}, 0, IsEmpty(), [&] { return contentsOf(output) == "ran\n"; }},
      {{"graph", port, "-watchdog"}, 0, HasSubstr(R"("port":)" + port), nullptr},
      {{"-q", "graph", port}, 0, IsEmpty(), nullptr},
      // Last, as it ends the hypervisor.
      {{"stopIfNoNodes", port}, 0, IsEmpty(), [&] { return hypervisor.Process().Wait() == 0; }},
  };
  for (const auto& [arguments, exitCode, printed, effect] : cases) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    const Outcome outcome = runCommand(arguments);
    EXPECT_EQ(outcome.exitCode, exitCode);
    EXPECT_THAT(outcome.output, printed);
    if (effect) {
      // The effect is polled for, so it may also come after the command has ended, as the file
      // that the script writes can.
      EXPECT_TRUE(waitUntil(effect));
    }
  }
}

TEST(Commands, AuthenticationNodeOfTheHypervisorValidatesTickets) {
  // One server serves both rounds, so its list of requests adds up over them.
  CasServer cas;
  const ReservedPort fixed;
  // Under process services the node listens on a port of its own, within what the network settings allow.
  for (const std::string more : {"", R"("processServices":{},)"}) {
    SCOPED_TRACE(more);
    // `more` is put in front of the other members and therefore brings its own comma when it isn't
    // empty.
    HypervisorProcess hypervisor(
        {.settings = more + R"("authentication":{"useSubProcess":true,"authNodePort":)" + fixed.Text() +
                     R"(,"keywardURL":")" + cas.Url() + R"(","monitoringUsers":["ann"]})",
         .webSocket = true});
    RawPeer page(hypervisor.WebSocketPort(), RawPeer::Link::kWebSocket);
    // CAS ties a ticket to the service it was issued for, so both URLs have to be the same.
    page.Send(members(R"({"_":"proxyValidate","serviceURL":"http://page"})")
                  .Add("serviceTicket", cas.IssueServiceTicket("ann", "http://page")));
    page.Sync();
    // The graph is asked for on the link that sent the ticket, after it. Its `casuser` shows whom
    // the ticket made of this page.
    const JSON::JIStream graph = page.Ask(R"({"_":"graph","debug":true})");
    EXPECT_EQ(graph.ReadStdString("casuser"), "ann");

    // The ticket went through a process of its own.
    const std::vector<JSON::JIStream> nodes = graph.ReadObjects("nodes");
    // The projection makes `find` compare the pool of each node with the name.
    const auto node = std::ranges::find(nodes, "qz.local.authentication", [](const JSON::JIStream& node) {
      return node.ReadStdString("pool");
    });
    ASSERT_NE(node, nodes.end());
    // A node inside the hypervisor would have the hypervisor's own pid, so a different one proves
    // the subprocess.
    EXPECT_NE(node->ReadInt32("pid"), hypervisor.Process().Pid());
    EXPECT_THAT(hypervisor.Process().Output(), Not(HasSubstr("ERROR")));
  }
  // Two rounds with one ticket each make two validations.
  EXPECT_EQ(cas.Http().Requests("/proxyValidate").size(), 2U);
}

}  // namespace
}  // namespace QZ
