
/*
 * Times selection in two ways: the whole path from a select to the first answer, with hypervisor,
 * worker and client in three processes, and the bare request for an id at a crowded hypervisor
 * inside this process. The child processes report on standard output, and the parent reads their
 * lines before it goes on. A crowded hypervisor is compared with a quiet one, so those rows show
 * how the cost grows with the crowd rather than how fast it is.
 */
#include <cstdio>
#include <deque>
#include <stdexcept>

#include "bench.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"
#include "links.h"
#include "platform/descriptor.h"
#include "selection.h"
#include "support/child_process.h"
#include "support/named_node.h"
#include "support/test_hypervisor.h"

namespace QZ::Bench {
namespace {

using namespace Testing;

// Takes the period from default-constructed settings, whatever value `settings` holds at this
// point.
void keepDefaultPeriod(HypervisorSettingsImpl& settings) {
  settings.loopPeriodInSeconds = HypervisorSettingsImpl().loopPeriodInSeconds;
}

QZ_ROLE(SelectionHypervisor) {
  const TestHypervisor hypervisor("{}", keepDefaultPeriod);
  std::printf("%u\n", hypervisor.Port());
  // Blocks until a byte arrives or the input ends, which keeps the hypervisor alive while the
  // parent needs it.
  return std::getchar();
}

QZ_ROLE(SelectionWorker) {
  NodesLauncher launcher{Context(std::stoi(arguments[0]))};
  NodeSettings settings;
  if (arguments[1] == "socket") settings.SetContainerized();
  NamedNode::Launch(launcher, "worker", "worker", settings);
  std::puts("ready");
  return launcher.WaitAll();
}

/// Three processes, and a new connection between client and worker for every sample.
void measureFirstAnswer(const std::string& transport) {
  ChildProcess hypervisor(role("SelectionHypervisor"));
  const std::string port = hypervisor.ReadLine().value();
  ChildProcess worker(role("SelectionWorker", {port, transport}));
  // Waits for the worker's "ready", so no sample includes its start; `value` throws if there was
  // no line.
  worker.ReadLine().value();
  NodesLauncher launcher{Context(std::stoi(port))};
  NamedNode& client = NamedNode::Launch(launcher, "client");

  const auto selectAndAsk = [&] { return secondsToFirstAnswer(client, "worker"); };
  const auto zeroMq = makeZeroMqLink("tcp");
  const std::string text(64, 'x');
  compare(
      "Select to first answer, " + transport, selectAndAsk, "ZeroMQ tcp round trip",
      [&] { return secondsOf([&] { zeroMq->Call(text); }); }, atMost(25));
}

// The defaults are the quiet yardstick. A crowd names only the counts that it changes, so
// `{.freeNodes = 1000}` still has ten waiting requests.
struct Crowd {
  int freeNodes = 10;
  int busyNodes = 0;
  int waitingRequests = 10;
};

/// A hypervisor whose pool "w" has nodes that take one client each and do nothing but declare themselves.
class CrowdedHypervisor {
 public:
  explicit CrowdedHypervisor(Crowd crowd) {
    for (int i = 0; i < crowd.freeNodes + crowd.busyNodes; ++i)
      workers_.emplace_back(hypervisor_.Port()).Declare("w");
    others_.Declare("others");
    // With one connection per node, 999 selections among 1,000 nodes leave exactly one free.
    for (int i = 0; i < crowd.busyNodes; ++i) others_.SendSelection("w");
    // No node here declares "elsewhere", so these requests stay unanswered.
    for (int i = 0; i < crowd.waitingRequests; ++i) others_.SendSelection("elsewhere");
    others_.Discard();
    client_.Declare("client");
  }

  double SelectAndGiveBack() {
    int32_t worker = 0;
    const double seconds = secondsOf([&] { worker = client_.Select("w").value(); });
    // Gives the worker back outside the timed part. Where only one node is free, the next sample
    // would otherwise find none.
    client_.Send(JSON::JOStream().Add("_", "closeId").Add("hypervisorId", 0).Add("id", worker));
    client_.Discard();
    return seconds;
  }

 private:
  // Declared before the peers, which connect to it, and so destroyed after them.
  TestHypervisor hypervisor_{R"({"processProvisioning":{"strategy":"cloud","pools":[
                                 {"names":["w"],"launcher":{"executable":"false"},"maxNumConnectionsPerNode":1}]}})",
                             keepDefaultPeriod};
  std::deque<RawPeer> workers_;
  RawPeer others_ = hypervisor_.Connect();
  RawPeer client_ = hypervisor_.Connect();
};

void measureCrowd(const std::string& work, Crowd crowd) {
  CrowdedHypervisor crowded(crowd);
  CrowdedHypervisor quiet({});
  compare(
      work, [&] { return crowded.SelectAndGiveBack(); }, "ten of each",
      [&] { return quiet.SelectAndGiveBack(); }, atMost(2));
}

QZ_BENCH_GROUP(hypervisor) {
  Platform::raiseDescriptorLimit();  // Both ends of a thousand connections are in this process.
  measureFirstAnswer("shared memory");
  measureFirstAnswer("socket");
  measureCrowd("id? among 1,000 free nodes", {.freeNodes = 1000});
  measureCrowd("id? among 1,000 nodes, 999 busy", {.freeNodes = 1, .busyNodes = 999});
  measureCrowd("id? with 10,000 requests waiting", {.waitingRequests = 10'000});
}

}  // namespace
}  // namespace QZ::Bench
