/*
 * Joins real hypervisor processes by command, by raw JSON message or through the library, then
 * checks the size of the grids, the answers and the logged lines. Raw peers send single messages
 * of the protocol, and scripted hypervisors play a partner that stops partway through the
 * handshake. The processes run on their own, so the tests wait for a state or a line of output
 * before they take the next step that depends on it.
 */
#include <poll.h>

#include <filesystem>
#include <future>
#include <optional>

#include <qz/hypervisor/hypervisor.h>

#include "grid_fixture.h"
#include "node/context_impl.h"
#include "support/locations.h"
#include "support/scripted_hypervisor.h"
#include "transport/acceptor.h"
#include "transport/socket.h"

namespace QZ {
namespace {

using namespace Testing;
using testing::ElementsAre;
using testing::HasSubstr;

std::string linkRequest(int port) {
  return R"({"_":"link","linkto":{"hostname":"127.0.0.1","port":)" + std::to_string(port) + "}}";
}

/// Has the hypervisor run supervision passes now, rather than waiting for them.
void runPasses(const HypervisorProcess& hypervisor, int count) {
  RawPeer tool(hypervisor.Port());
  for (int i = 0; i < count; ++i) tool.Send(R"({"_":"loop"})");
  // Callers look at counts and output right after this function, so it has to meet the hypervisor
  // once more on the same connection before it returns.
  tool.Sync();
}

class GridLinks : public testing::Test {
 protected:
  GridLinks() {
    // The link gives the library the name libQZEvents.so in the test's folder. It takes effect
    // through the LD_LIBRARY_PATH that Logging sets; the two belong together.
    std::filesystem::create_symlink(binPath("libgrid_events.so"), folder.Path("libQZEvents.so"));
  }

  /// The events of the grid appear in its output.
  HypervisorOptions Logging(HypervisorOptions options) const {
    // These are added to the variables already present, so options that bring their own PATH keep
    // it.
    options.variables.insert({{"QZLOG", "COUT"}, {"LD_LIBRARY_PATH", folder.Path()}});
    return options;
  }

  // Counted in the output of hypervisors started through Logging. A space and an address after it
  // narrow the count to one target.
  static constexpr char kRepairAttempt[] = "Repairing";
  const TempDir folder;
  // Serves as a target that must fail to link, and as the fixed port of a hypervisor that has to
  // come back at the same address.
  const ReservedPort port;
};

TEST_F(GridLinks, OneCommandJoinsThree) {
  const HypervisorProcess a(inTestMode());
  const HypervisorProcess b(inTestMode());
  const HypervisorProcess c(inTestMode());
  const Outcome outcome = a.Command("link", {b.Address(), "localhost:" + std::to_string(c.Port())});
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_THAT(outcome.output, HasSubstr("Trying to link to " + c.Address() + ": ok"));
  EXPECT_EQ(countHypervisors(a), 3);
  // Only a was given any targets, yet b and c must each come to count all three.
  EXPECT_TRUE(waitForGridOf(b, 3));
  EXPECT_TRUE(waitForGridOf(c, 3));
  const std::string progress = folder.Path("progress");
  // Linking what is already linked succeeds too. With -o the progress goes to the file, so the
  // command itself prints nothing.
  const Outcome again = b.Command("link", {a.Address(), "-o", progress});
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_EQ(again.output, "");
  EXPECT_THAT(contentsOf(progress), HasSubstr("Trying to link to " + a.Address() + ": ok"));
  // One link for each partner: the repeated request from b has added none.
  EXPECT_EQ(a.Graph().ReadObjects("links").size(), 2);
}

TEST_F(GridLinks, UnlikeSettingsAreNamedAndNothingIsLinked) {
  const struct {
    // Settings for a and, below, for b, written without the outer braces.
    std::string ours;
    std::string theirs;
    // Starts with a full stop because the expected text has it directly after the target's
    // address.
    std::string sentence;
  } cases[] = {
      {R"("gridLimits":{"maxNodesByTenant":2})", R"("gridLimits":{"maxNodesByTenant":3})",
       ". The gridLimits settings are not compatible, check this section of both hypervisors' settings."},
      {provisioningOf({echoPool()}, "cloud"), provisioningOf({echoPool()}, "on-premise"),
       ". The processProvisioning settings are not compatible"},
      {"", R"("authentication":{"keywardURL":"http://127.0.0.1:1"})",
       ". The authentication settings are not compatible"},
      {"", R"("processServices":{})", ". Process Services is activated: Hypervisor link is forbidden."},
      {"", provisioningOf({R"({"names":["far"],"distant":"ws://127.0.0.1:1"})"}),
       ". There is Distant Provisioning: Hypervisor link is forbidden."},
  };
  for (const auto& [ours, theirs, sentence] : cases) {
    SCOPED_TRACE(sentence);
    HypervisorProcess a({.settings = ours});
    HypervisorProcess b({.settings = theirs});
    EXPECT_EQ(a.Command("link", {b.Address(), "-maxTries", "1"}).exitCode, 2);
    // The one with the smaller port has done the linking; now the other tries.
    auto [linker, target] = a.Port() < b.Port() ? std::pair(&a, &b) : std::pair(&b, &a);
    // With a on port 5001 and b on 5002, a is the linker: its output must name b's address and the
    // reason. The request below then goes to b and names 5001, so the refusal is checked from both
    // sides.
    EXPECT_TRUE(linker->WaitForOutput("IMPOSSIBLE TO CONNECT to " + target->Address() + sentence));
    EXPECT_THAT(RawPeer(target->Port()).Request(linkRequest(linker->Port())), ElementsAre("ERROR"));
    // Each counts itself alone, 1 + 1. Had they linked, the sum would be 4.
    EXPECT_EQ(countHypervisors(a) + countHypervisors(b), 2);
  }
}

TEST_F(GridLinks, HypervisorsThatLinkEachOtherAtOnceKeepOneConnection) {
  for (int round = 0; round < 5; ++round) {
    HypervisorProcess a;
    HypervisorProcess b;
    RawPeer toA(a.Port());
    RawPeer toB(b.Port());
    // Both requests leave before any answer is read, so that the two handshakes can overlap. How
    // they cross is a matter of timing, hence several rounds with fresh processes.
    toA.Send(linkRequest(b.Port()));
    toB.Send(linkRequest(a.Port()));
    for (RawPeer* peer : {&toA, &toB}) peer->Declare(peer == &toA ? "onA" : "onB");
    // Each peer is a node of its own hypervisor, so seeing it from the other side shows that nodes
    // are made known in both directions.
    ASSERT_TRUE(waitForNodes(a, "onB", 1) && waitForNodes(b, "onA", 1));
    // Asked repeatedly, since a may still be busy with a link when the first of these arrives.
    EXPECT_TRUE(waitUntil([&] { return toA.Request(linkRequest(b.Port())).at(0) == "SUCCEEDED"; }));
    runPasses(a, 1);
    runPasses(b, 1);
    EXPECT_TRUE(waitForGridOf(a, 2) && waitForGridOf(b, 2));
    EXPECT_EQ(countInOutput(a, "ERROR") + countInOutput(b, "ERROR"), 0)
        << a.Process().Output() << b.Process().Output();
  }
}

TEST_F(GridLinks, TargetThatSaysNothingHoldsUpOnlyOtherLinks) {
  HypervisorProcess a;
  HypervisorProcess b;
  HypervisorProcess c;
  RawPeer tool(a.Port());
  // A stopped process keeps its listening socket: the system still completes the connection, but
  // nobody reads from it, and a is left in the middle of its link.
  b.Process().Signal(SIGSTOP);
  tool.Send(linkRequest(b.Port()));
  // The second link is turned away with an answer, so a itself is not blocked by the first.
  EXPECT_THAT(tool.Request(linkRequest(c.Port())), ElementsAre("BUSY"));
  b.Process().Signal(SIGCONT);
  EXPECT_TRUE(waitForGridOf(b, 2));

  // This one accepts the connection, and that is all. It is given up once nobody waits for it.
  ScriptedHypervisor mute;
  // The link to b has to be over before mute has its turn, or the next request would be answered
  // BUSY on b's account.
  ASSERT_TRUE(waitUntil([&] { return tool.Request(linkRequest(b.Port())).at(0) == "SUCCEEDED"; }));
  RawPeer impatient(a.Port());
  impatient.Send(linkRequest(mute.SocketContext().GetImpl()->GetHypervisorPort()));
  // Once doLink has arrived, a is known to be inside the handshake. It gets no reply.
  mute.Take("doLink");
  EXPECT_THAT(tool.Request(linkRequest(c.Port())), ElementsAre("BUSY"));
  // The attempt ends because the peer that asked for it goes away. The request for c is repeated
  // until a has noticed.
  impatient.Close();
  EXPECT_TRUE(waitUntil([&] { return tool.Request(linkRequest(c.Port())).at(0) == "SUCCEEDED"; }));
  EXPECT_TRUE(a.WaitForOutput("Abort link. Hypervisors are connected but can't send messages to "));
}

TEST_F(GridLinks, LinkToATargetThatNeverAnswersHoldsUpNoStop) {
  // It takes the connection into its backlog, and that is all: the dial waits for an answer to its ping.
  const auto silent = Acceptor::Create(0, /*secure=*/false, /*loopback=*/true);
  const std::string pidFile = folder.Path("pid");
  HypervisorProcess a({.arguments = {"-p", pidFile}});
  RawPeer tool(a.Port());
  tool.Send(linkRequest(silent->GetPort()));
  // A listening socket becomes readable when a connection waits in its queue, and the zero timeout
  // makes each poll a mere look. If the stop came before that, no dial would be pending and the
  // test would show nothing.
  ASSERT_TRUE(waitUntil([&] {
    pollfd entry{.fd = silent->GetHandle(), .events = POLLIN, .revents = 0};
    return ::poll(&entry, 1, 0) == 1;
  }));

  EXPECT_EQ(a.Command("stop").exitCode, 0);
  // The process has to leave of its own accord, with status 0, well before the patience of a peer
  // runs out.
  EXPECT_EQ(a.Process().Wait(kPeerPatience / 2), 0);
  EXPECT_FALSE(std::filesystem::exists(pidFile));
}

TEST_F(GridLinks, LinkThatHangsForAMinuteGivesWayToTheNext) {
  // A minute passes in two seconds.
  HypervisorProcess a({.variables = {{"QZ_SIMULATION", "30"}}});
  HypervisorProcess c;
  ScriptedHypervisor mute;
  RawPeer patient(a.Port());
  // The request blocks until it is answered, so it runs on its own thread. The future is declared
  // after patient and mute, which the thread uses: its destructor waits for the thread before they
  // are destroyed.
  auto hanging = std::async(std::launch::async, [&] {
    return patient.Request(linkRequest(mute.SocketContext().GetImpl()->GetHypervisorPort()));
  });
  mute.Take("doLink");
  RawPeer tool(a.Port());
  EXPECT_THAT(tool.Request(linkRequest(c.Port())), ElementsAre("BUSY"));
  // Here the asker stays connected, so it is the simulated minute that ends the attempt. Until
  // then c is answered BUSY; afterwards its link goes through and the patient asker gets ERROR.
  EXPECT_TRUE(waitUntil([&] { return tool.Request(linkRequest(c.Port())).at(0) == "SUCCEEDED"; }));
  EXPECT_THAT(hanging.get(), ElementsAre("ERROR"));
  EXPECT_TRUE(a.WaitForOutput("Abort link. Hypervisors are connected but can't send messages to "));
  EXPECT_EQ(countHypervisors(a), 2);
}

TEST_F(GridLinks, HypervisorThatComesBackIsShownTheGridAndActsOnIt) {
  HypervisorProcess a;
  HypervisorProcess b;
  link(a, {&b});
  RawPeer linker(a.Port());
  // The peer plays a hypervisor at port 1. Its doLink is answered by newHypervisor, and
  // newHypervisorAdded completes its part.
  linker.Send(R"({"_":"doLink","fastRepair":1,"origin":{"hostname":"127.0.0.1","port":1}})");
  linker.Receive("newHypervisor");
  linker.Send(R"({"_":"newHypervisorAdded","hostname":"127.0.0.1","port":1})");
  JSON::JIStream invitation;
  // The loop sends infos as well, marked fromLoop. Those are skipped until the one that belongs to
  // the handshake turns up.
  do invitation = linker.Receive("infos");
  while (invitation.Exist("fromLoop"));
  // The grid has three members by now, a, b and the one at port 1, and the list has as many
  // entries.
  EXPECT_EQ(invitation.ReadObjects("knownLinks").size(), 3);

  // Frozen, it starts no repair of its own accord.
  HypervisorProcess returning;
  RawPeer messenger(returning.Port());
  // The invitation is passed on as received to a hypervisor that has no links yet. What it says
  // has to be enough for joining the grid.
  messenger.Send(JSON::JOStream(invitation));
  messenger.Send(R"({"_":"freeze","status":true})");
  EXPECT_TRUE(waitForGridOf(returning, 3));
}

TEST_F(GridLinks, FastRepairAskedInReverseIsCompletedByTheLinker) {
  const struct {
    std::string options;
    // Value expected in doLink; nullopt means that the key must be absent, which is not the same
    // as 0.
    std::optional<int> fastRepair;
    // Whether a itself is to send a message with "repair":true.
    bool invites;
  } cases[] = {
      {"", 0, false},
      {R"(,"fastRepair":true)", 1, false},
      {R"(,"fastRepair":true,"reverseLink":true)", std::nullopt, true},
  };
  for (const auto& [options, fastRepair, invites] : cases) {
    SCOPED_TRACE(options);
    HypervisorProcess a(inTestMode());
    ScriptedHypervisor b;
    const int port = b.SocketContext().GetImpl()->GetHypervisorPort();
    const std::string address = R"("hostname":"127.0.0.1","port":)" + std::to_string(port);
    RawPeer tool(a.Port());
    // The answer comes only when the handshake is over, so the request runs aside while this
    // thread plays b. The init capture gives the lambda a plain reference to options, which is a
    // structured binding.
    auto answer = std::async(std::launch::async, [&, &options = options] {
      return tool.Request(R"({"_":"link","linkto":{)" + address + "}" + options + "}");
    });

    const ScriptedHypervisor::Received opening = b.Take("doLink");
    const JSON::JIStream& doLink = opening.message;
    EXPECT_EQ(doLink.Exist("fastRepair") ? std::optional(doLink.ReadInt32("fastRepair")) : std::nullopt,
              fastRepair);
    // The steps have to keep this order: doLink is answered on its own channel, a replies with
    // newHypervisorAdded, and the sender of that gets addDistantNodesToNewHyp. Then the link is
    // reported as done.
    opening.channel.AnswerText(R"({"_":"newHypervisor",)" + address + "}");
    const ScriptedHypervisor::Received acceptance = b.Take("newHypervisorAdded");
    b.Send(acceptance.sender, R"({"_":"addDistantNodesToNewHyp",)" + address + "}");
    EXPECT_THAT(answer.get(), ElementsAre("SUCCEEDED"));
    // Whatever the handshake sent comes before the first exchange of the loop.
    ASSERT_TRUE(b.Log().WaitFor(R"("fromLoop":true)"));
    EXPECT_EQ(b.Log().Count(R"("repair":true)"), invites ? 1 : 0);
  }
}

TEST_F(GridLinks, FacadeLinksAHypervisorOfItsOwnProcess) {
  const HypervisorProcess other(providing({namedWorkerPool("w", "other")}));
  const Context context(0);
  Hypervisor hypervisor(context, HypervisorSettings().SetOnlyLocalConnection().SetPrivateIP("127.0.0.1"));
  ASSERT_EQ(hypervisor.Start(), kOk);
  // The failure comes first on purpose of the check below: a link that fails must leave the
  // hypervisor able to make the next one.
  EXPECT_EQ(hypervisor.Link("localhost", port.Number()), kFail);
  ASSERT_EQ(hypervisor.Link("localhost", other.Port()), kOk);
  // Nothing in this process provides w, so the label shows that the selection went over the new
  // link.
  EXPECT_EQ(GridClient(context).LabelOf("w"), "other");
}

TEST_F(GridLinks, MessagesOutOfTurnChangeNothing) {
  HypervisorProcess a(inTestMode());
  RawPeer node(a.Port());
  node.Declare("w");
  for (const std::string name :
       {"newHypervisor", "newHypervisorAdded", "addDistantNodesToNewHyp", "addDistantNode", "declarePools",
        "removePool", "connectWith", "doScaling", "linkConnected", "resumeScaling", "hypStop", "repairStatus",
        "infos", "grid"}) {
    // One body serves all the names, with the fields for a host, a node and pools together. Only
    // the name changes.
    node.Send(members(R"({"hostname":"h","port":1,"id":7,"pool":"w","autoScalingPools":[{"poolName":"p"}]})")
                  .Add("_", name));
  }
  EXPECT_THAT(node.Request(R"({"_":"link"})"), ElementsAre("ERROR: Link failed to , linkto is unknown"));
  EXPECT_THAT(node.Request(linkRequest(port.Number())),
              ElementsAre("ERROR: Link failed to 127.0.0.1:" + port.Text()));
  EXPECT_EQ(countHypervisors(a), 1);
  // One node, the peer itself, and a maximum of 0 since no pool is provided here. The pool p from
  // the messages must not appear.
  EXPECT_EQ(node.Ask(R"({"_":"nbOfNodesPerPool?"})").ReadRawObject("pools").ToString(), R"({"w":[1,0]})");

  // A hypervisor that believes in a link which this one does not know is told so, and obeys.
  node.Send(R"({"_":"infos","fromLoop":true})");
  // The peer first receives removeLink and then sends it, so both directions are covered: a tells
  // the other side, and closes the connection when it is told.
  node.Receive("removeLink");
  node.Send(R"({"_":"removeLink"})");
  EXPECT_TRUE(node.WaitUntilClosed());
  EXPECT_TRUE(a.WaitForOutput("Remove link. Hypervisors are connected but can't send messages to "));
}

TEST_F(GridLinks, KilledHypervisorIsDroppedAndRepairedButAStoppedOneIsLeftAlone) {
  HypervisorOptions options = providing({namedWorkerPool("w", "B")});
  // A fixed port gives the second process the address that a goes on trying after the first has
  // died.
  options.port = port.Number();
  HypervisorProcess a(Logging(inTestMode()));
  std::optional<HypervisorProcess> b(options);
  link(a, {&*b});
  GridClient client(a);
  const NodeId worker = client->Select("w");
  ASSERT_NE(client->AskName(worker), "");

  // The optional still holds the object after the kill, so its address can be asked for below.
  kill(*b);
  EXPECT_TRUE(a.WaitForOutput("UNWANTED DISCONNECTION from hypervisor " + b->Address()));
  EXPECT_TRUE(waitForStatus(worker, Status::kClosed));
  EXPECT_TRUE(a.NodesOf("w").empty());
  EXPECT_FALSE(client.CanProvision("w"));

  // The old object is destroyed before the new one is built. No link command follows: it is a's
  // own repair that has to bring b back.
  b.emplace(options);
  ASSERT_TRUE(waitForGridOf(a, 2));
  EXPECT_EQ(client.LabelOf("w"), "B");

  ASSERT_EQ(b->Command("stop").exitCode, 0);
  ASSERT_TRUE(a.WaitForOutput("DISCONNECTED from hypervisor " + b->Address()));
  // So far b has been the only target, so the count of all attempts is also the count of those on
  // b.
  const size_t attempts = countInOutput(a, kRepairAttempt);
  EXPECT_GE(attempts, 1);

  // A link that is added later is repaired in the first round in which the stopped one would be.
  const ReservedPort absent;
  RawPeer(a.Port()).Request(R"({"_":"link","links":[{"hostname":"127.0.0.1","port":)" + absent.Text() +
                            "}]}");
  const std::string attemptOnAbsent = std::string(kRepairAttempt) + " 127.0.0.1:" + absent.Text();
  // Two attempts on the absent one mean that a whole round has gone by, in which b would have had
  // its turn as well.
  ASSERT_TRUE(waitUntil([&] { return countInOutput(a, attemptOnAbsent) >= 2; }));
  EXPECT_EQ(countInOutput(a, std::string(kRepairAttempt) + ' ' + b->Address()), attempts);
}

TEST_F(GridLinks, GridCommandSetsTheLinksToKeep) {
  const HypervisorProcess a(inTestMode());
  const HypervisorProcess b(inTestMode());
  // Only a is told, and the link has to follow from the setting alone.
  ASSERT_EQ(a.Command("grid", {"-set", "localhost:" + std::to_string(b.Port())}).exitCode, 0);
  EXPECT_TRUE(waitForGridOf(b, 2));
}

TEST_F(GridLinks, RepairThatCannotBeStartedIsTriedAgain) {
  // Once its program is gone, the hypervisor finds the tool neither on PATH nor beside itself.
  const std::string program = folder.Path("bin/QZHypervisor");
  std::filesystem::create_directory(folder.Path("bin"));
  std::filesystem::copy_file(binPath("QZHypervisor"), program);
  HypervisorOptions options =
      Logging(inTestMode({.variables = {{"PATH", folder.Path("bin")}}, .program = program}));
  HypervisorProcess a(options);
  const HypervisorProcess b(inTestMode());
  // The running process is not disturbed by the new name, but from now on looking the program up
  // by its old name fails.
  std::filesystem::rename(program, program + ".away");

  ASSERT_EQ(a.Command("grid", {"-set", b.Address()}).exitCode, 0);
  // Told once, however often it fails again.
  const std::string failure = "The hypervisor can't execute 'QZHypervisor -q link ";
  ASSERT_TRUE(a.WaitForOutput(failure));
  // Three attempts have to be on record before the message is counted, or a single one would prove
  // nothing.
  ASSERT_TRUE(waitUntil([&] { return countInOutput(a, kRepairAttempt) >= 3; }));
  EXPECT_EQ(countInOutput(a, failure), 1);
  EXPECT_EQ(countHypervisors(a), 1);
  // No new command is given: the next attempt finds the program again and makes the link.
  std::filesystem::rename(program + ".away", program);
  EXPECT_TRUE(waitForGridOf(a, 2));
}

TEST_F(GridLinks, TargetOfALinkForgetsItsEarlierFailures) {
  HypervisorProcess target(Logging(inTestMode()));
  HypervisorProcess linker(inTestMode());
  // As many as are tolerated in test mode: the next attempt would be half a minute after the last.
  RawPeer tool(target.Port());
  // Tells the target that its link to the linker has failed.
  const std::string failure = R"({"_":"repairStatus","links":[{"hostname":"127.0.0.1","port":)" +
                              std::to_string(linker.Port()) + "}]}";
  for (int i = 0; i < 6; ++i) tool.Send(failure);
  tool.Sync();
  // The link is made from the other side, so it is the target of the request that has to forget
  // what it has counted.
  ASSERT_THAT(RawPeer(linker.Port()).Request(linkRequest(target.Port())), ElementsAre("SUCCEEDED"));

  // One more would have the link given up.
  kill(linker);
  ASSERT_TRUE(target.WaitForOutput("UNWANTED DISCONNECTION"));
  const size_t attempts = countInOutput(target, kRepairAttempt);
  // With the six failures still counted, the attempts would soon end. Two more than at the
  // disconnection show that counting has started afresh.
  EXPECT_TRUE(waitUntil([&] { return countInOutput(target, kRepairAttempt) >= attempts + 2; }));
}

TEST_F(GridLinks, SilentHypervisorIsReportedOnceAndNoLongerWaitedFor) {
  // Ninety seconds pass in three.
  HypervisorProcess a({.settings = provisioningOf({namedWorkerPool("w", "A")}, "linearDistribution"),
                       .variables = {{"QZ_SIMULATION", "30"}}});
  HypervisorProcess b;
  link(a, {&b});
  GridClient client(a);
  // Silence counts from the first answer to a ping, which comes before that to the exchange for an
  // identifier.
  runPasses(a, 1);
  // Both identifiers are asked for while b still answers, so a has heard from it before the
  // silence begins.
  ASSERT_EQ(client.LabelOf("w", Criterion::Identifier("first")), "A");
  ASSERT_EQ(client.LabelOf("w", Criterion::Identifier("second")), "A");

  b.Process().Signal(SIGSTOP);
  // The request names an identifier, about which b would be asked. It still has to be served by A
  // while b is stopped.
  EXPECT_EQ(client.LabelOf("w", Criterion::Identifier("third")), "A");
  const std::string silent = "Hypervisor " + b.Address() + " is not responding since ";
  ASSERT_TRUE(a.WaitForOutput(silent));
  // These passes give the report a chance to be repeated. The silent hypervisor stays a member of
  // the grid, so the count is still 2.
  runPasses(a, 3);
  EXPECT_EQ(countHypervisors(a), 2);

  b.Process().Signal(SIGCONT);
  const std::string back = "Hypervisor " + b.Address() + " is responsive again";
  ASSERT_TRUE(a.WaitForOutput(back));
  runPasses(a, 3);
  // Counted only now, after passes in both states, so that a repetition in either would show.
  EXPECT_EQ(countInOutput(a, silent), 1);
  EXPECT_EQ(countInOutput(a, back), 1);
}

}  // namespace
}  // namespace QZ
