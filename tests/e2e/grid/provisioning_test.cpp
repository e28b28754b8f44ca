/*
 * Adds pools to running hypervisors and removes them by command, across groups and links, and
 * judges the effect by the figures for each pool, by which hypervisor serves a selection and by
 * the number of launches. The helpers write the request to a file, run the command and poll the
 * figures, since a change takes time to reach the other processes. In the last two tests a script
 * that records its arguments takes the place of whatever would launch the nodes, and its record is
 * read once the hypervisor has stopped.
 */
#include <set>
#include <sstream>

#include "grid_fixture.h"
#include "support/json_text.h"

namespace QZ {
namespace {

using namespace Testing;
using testing::ElementsAre;
using testing::MatchesRegex;

/// `refused` when the request carries a pool that the hypervisor refuses, or names a group that nobody is in.
void addProvisioning(const HypervisorProcess& target, const std::string& pools, Arguments options = {},
                     bool refused = false) {
  // The pools come as JSON objects joined by commas; the brackets are added here. The file goes
  // last, after the options.
  options.push_back(target.Folder().Write("pools.json", R"({"pools":[)" + pools + "]}"));
  const Outcome outcome = target.Command("addProvisioning", options);
  // A failed ASSERT leaves only this function, not the test that called it.
  ASSERT_EQ(outcome.exitCode, refused ? 2 : 0) << outcome.output;
  ASSERT_EQ(outcome.output.starts_with("ERROR: "), refused) << outcome.output;
}

std::string nodesPerPool(const HypervisorProcess& hypervisor) {
  const JSON::JIStream answer = RawPeer(hypervisor.Port()).Ask(R"({"_":"nbOfNodesPerPool?"})");
  // The clients of the tests count as nodes too and would blur the comparison, so their pool is
  // dropped. What is left reads as nodes and maximum: {"w":[1,5]} is one node where five are
  // allowed.
  return JSON::JOStream(answer.ReadObject("pools")).Delete("client").ToString();
}

bool becomes(const HypervisorProcess& hypervisor, const std::string& figures) {
  return waitUntil([&] { return nodesPerPool(hypervisor) == figures; });
}

TEST(GridProvisioning, GroupGainsAndLosesAPoolThatAnotherHypervisorProvidesToo) {
  HypervisorProcess a(providing({namedWorkerPool("w", "A", kOneClientEach)}, R"("group":"old")"));
  HypervisorProcess b(providing({}, R"("group":"new")"));
  HypervisorProcess c(providing({}, R"("group":"third")"));
  link(a, {&b});
  link(c, {&a, &b});
  GridClient onB(b);
  GridClient onC(c);
  // At this point only a provides w, so b can offer it from elsewhere but not by itself.
  EXPECT_TRUE(onB.CanProvision("w", Criterion::NotMyHypervisor()));
  EXPECT_FALSE(onB.CanProvision("w", Criterion::OnlyMyHypervisor()));

  const std::string limits =
      R"(,"minNumberOfNodesForThisHypervisor":1,"maxNumberOfNodesForThisHypervisor":5)";
  // The command goes to c but is meant for the group of b. The figures of b have to change, while
  // c merely learns of the pools.
  addProvisioning(c, namedWorkerPool("w", "B", kOneClientEach + limits) + "," + namedWorkerPool("fresh", "B"),
                  {"-group", "new"});
  // The one node of w is there because of the minimum of 1. No maximum was given for fresh, which
  // shows as 1000.
  ASSERT_TRUE(becomes(b, R"({"fresh":[0,1000],"w":[1,5]})")) << nodesPerPool(b);
  ASSERT_TRUE(becomes(c, R"({"fresh":[0,0],"w":[0,0]})")) << nodesPerPool(c);
  EXPECT_EQ(onC.LabelOf("fresh"), "B");
  const NodeId running = onB->Select("w", Criterion::OnlyMyHypervisor());
  const std::string name = onB->AskName(running);
  EXPECT_THAT(name, testing::StartsWith("B "));

  for (const char* pool : {"w", "fresh"})
    ASSERT_EQ(a.Command("removeProvisioning", {"-group", "new", pool}).exitCode, 0);
  // The running nodes outlive their pools: one of each is left, and the maximum drops to 0.
  ASSERT_TRUE(becomes(b, R"({"fresh":[1,0],"w":[1,0]})")) << nodesPerPool(b);
  EXPECT_TRUE(waitUntil([&] { return !onC.CanProvision("fresh"); }));
  EXPECT_EQ(onB->AskName(running), name);
  // The node on b is still held by the first selection, so three new requests must all go to a,
  // the one provider left.
  EXPECT_EQ(onB.LabelOf("w") + onB.LabelOf("w") + onB.LabelOf("w"), "AAA");

  // Nor is its minimum kept any more.
  ::kill(std::stoi(name.substr(2)), SIGKILL);
  ASSERT_TRUE(b.WaitForOutput("ERROR"));
  EXPECT_TRUE(becomes(b, R"({"fresh":[1,0],"w":[0,0]})")) << nodesPerPool(b);
  // One w for the minimum and one fresh for the selection. A replacement for the killed node would
  // make three.
  EXPECT_EQ(countLaunches(b), 2);
  EXPECT_EQ(countLaunches(c), 0);
}

TEST(GridProvisioning, NodesThatOutliveTheirPoolCountWhenItComesBack) {
  const std::string pool =
      namedWorkerPool("w", "A", std::string(kOneClientEach) + R"(,"maxNumberOfNodesForThisHypervisor":1)");
  HypervisorProcess a(providing({pool}));
  GridClient client(a);
  ASSERT_EQ(client.LabelOf("w"), "A");
  ASSERT_EQ(a.Command("removeProvisioning", {"w"}).exitCode, 0);
  addProvisioning(a, pool);
  // The node left from the first pool counts against the maximum of the second, so 1 of 1 is
  // already used.
  ASSERT_TRUE(becomes(a, R"({"w":[1,1]})"));
  // Another launch would exceed the maximum, and waiting is not allowed, so the selection ends
  // with no node and the label is empty.
  EXPECT_EQ(client.LabelOf("w", Criterion::NoQueuing()), "");
}

TEST(GridProvisioning, RefusedPoolSpoilsNeitherItsNeighboursNorLaterRequests) {
  HypervisorProcess a(providing({}));
  HypervisorProcess b(providing({}));
  link(a, {&b});
  // Two of the four entries are refused, the distant one and the second use of a name. The command
  // fails as a whole, yet the other two pools are added.
  addProvisioning(a,
                  namedWorkerPool("before", "A") + R"(,{"names":["far"],"distant":"ws://127.0.0.1:1"},)" +
                      namedWorkerPool("after", "A") + "," + namedWorkerPool("before", "twice"),
                  {}, /*refused=*/true);
  EXPECT_TRUE(a.WaitForOutput("Add Distant Provisioning is unauthorized"));
  EXPECT_TRUE(a.WaitForOutput("Duplicated provisioning pool: before"));
  addProvisioning(a, namedWorkerPool("later", "A"));
  ASSERT_TRUE(becomes(b, R"({"after":[0,0],"before":[0,0],"later":[0,0]})")) << nodesPerPool(b);
  // The label tells which entry won: the first one, not the one labelled twice.
  EXPECT_EQ(GridClient(b).LabelOf("before"), "A");
}

TEST(GridProvisioning, EmptyDistantRemovesAPoolOnlyWhereTheRequestIsMeant) {
  HypervisorProcess a(providing({namedWorkerPool("w", "A")}, R"("group":"here")"));
  HypervisorProcess b(providing({namedWorkerPool("w", "B")}, R"("group":"there")"));
  link(a, {&b});
  const std::string removal = R"({"names":["w"],"distant":""})";
  addProvisioning(a, removal, {"-group", "nowhere"}, /*refused=*/true);
  EXPECT_TRUE(a.WaitForOutput("No hypervisors belonging to group nowhere were found"));
  addProvisioning(a, removal, {"-group", "there"});
  // The pool is still listed by b because a goes on providing it, but without nodes or a maximum
  // of its own.
  EXPECT_TRUE(becomes(b, R"({"w":[0,0]})"));
  EXPECT_EQ(nodesPerPool(a), R"({"w":[0,1000]})");

  // With the last provider gone, the pool disappears from both lists.
  addProvisioning(a, removal, {"-group", "here"});
  EXPECT_TRUE(becomes(a, "{}"));
  EXPECT_TRUE(becomes(b, "{}"));
}

class ProcessServices : public testing::Test {
 protected:
  // One entry for each recorded argument. Complete only after the hypervisor has stopped, since
  // its scripts may still be writing before that.
  std::vector<std::string> RecordedLines() const {
    std::vector<std::string> lines;
    std::istringstream record(folder.Read("record"));
    for (std::string line; std::getline(record, line);) lines.push_back(line);
    return lines;
  }

  /// The stop at the end of the hypervisor's scope then waits for whatever the pass has started.
  static void RunAnotherPass(const HypervisorProcess& hypervisor) {
    RawPeer tool(hypervisor.Port());
    tool.Send(R"({"_":"loop"})");
    tool.Sync();
  }

  const TempDir folder;
  // printf repeats its format for each argument, so each gets its own line, and the quoted "$@"
  // keeps spaces inside one argument. Appending lets several runs add up. The folder must be
  // declared above, since this initializer uses it.
  const std::string recordArguments = "printf '%s\\n' \"$@\" >> '" + folder.Path("record") + "'";
  const std::string settings =
      R"("processServices":{},)" + provisioningOf({R"({"names":["w"],"minNumberOfNodesForThisHypervisor":2,
                                                       "minNumberOfAvailableNodesForThisHypervisor":0})"});
};

TEST_F(ProcessServices, ScalerIsAskedOnceForTheMinimum) {
  folder.WriteScript("curl", recordArguments);
  {
    // The folder comes first, so its curl is found before any other; the rest of PATH stays for
    // the tools that scripts need.
    HypervisorProcess hypervisor({.settings = settings,
                                  .variables = {{"PATH", folder.Path() + ':' + getenv("PATH")},
                                                {"SC_SCALER_HOST", "the scaler"},
                                                {"SC_SCALER_PORT", "8080"}}});
    RunAnotherPass(hypervisor);
  }
  // The list is exact, so a second request from the extra pass would make it fail. The number
  // follows from the settings: a minimum of 2, with no nodes and none pending, leaves 2 to launch.
  // The space in the host shows that the address arrives as one argument.
  EXPECT_THAT(
      RecordedLines(),
      ElementsAre("-X", "PATCH", "the scaler:8080/scale", "-H", "Content-Type:application/json", "-H",
                  "Accept:application/json", "-d",
                  MatchesRegex(R"(\{ "Action": "scaleout", "Number": 2, "Pool": "w", "Reason": "LaunchNodes )"
                               R"x(\(minAvail=0, avail=0, nodes=0, pending=0, toLaunch=2\)", )x"
                               R"("Timestamp": [0-9.]+, "Count": 1 \})")));
}

TEST_F(ProcessServices, InTestModeAScriptIsRunForEachNode) {
  folder.Write("the scripts/launchMinAvailNodes.sh", recordArguments);
  {
    HypervisorProcess hypervisor(
        inTestMode({.settings = settings, .variables = {{"YRL_QTE_IN", folder.Path("the scripts")}}}));
    RunAnotherPass(hypervisor);
  }
  const std::vector<std::string> pods = RecordedLines();
  // The minimum of 2 gives two runs with one argument each, and the extra pass adds none.
  ASSERT_THAT(pods, ElementsAre(MatchesRegex("podId[0-9]+"), MatchesRegex("podId[0-9]+")));
  EXPECT_NE(pods[0], pods[1]);
}

}  // namespace
}  // namespace QZ
