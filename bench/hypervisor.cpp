#include <fmt/format.h>
#include <sys/resource.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <stdexcept>

#include "bench.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"
#include "links.h"
#include "support/child_process.h"
#include "support/named_node.h"
#include "support/test_hypervisor.h"

namespace QZ::Bench {
namespace {

using namespace Testing;
using Sampler = std::function<double()>;

constexpr int kTurns = 10;
constexpr int kSamplesPerTurn = 100;

void keepDefaultPeriod(HypervisorSettingsImpl& settings) {
  settings.loopPeriodInSeconds = HypervisorSettingsImpl().loopPeriodInSeconds;
}

/// The two take turns, so that the machine's other work weighs on both alike.
void compare(const std::string& work, const Sampler& ours, const std::string& yardstick,
             const Sampler& theirs, Target target) {
  std::vector<double> ourSamples;
  std::vector<double> theirSamples;
  for (int turn = 0; turn < kTurns; ++turn) {
    for (int i = 0; i < kSamplesPerTurn; ++i) ourSamples.push_back(ours() * 1e6);
    for (int i = 0; i < kSamplesPerTurn; ++i) theirSamples.push_back(theirs() * 1e6);
  }
  report({work, "us", median(ourSamples), yardstick, median(theirSamples), target,
          fmt::format("p99 {:.0f} against {:.0f}", percentile(ourSamples, 0.99),
                      percentile(theirSamples, 0.99))});
}

QZ_ROLE(SelectionHypervisor) {
  const TestHypervisor hypervisor("{}", keepDefaultPeriod);
  std::printf("%u\n", hypervisor.Port());
  return std::getchar();
}

QZ_ROLE(SelectionWorker) {
  NodesLauncher launcher{Context(std::stoi(arguments[0]))};
  NamedNode::Launch(launcher, "worker", "worker");
  std::puts("ready");
  return launcher.WaitAll();
}

/// Three processes, and a new connection between client and worker for every sample.
void measureFirstAnswer() {
  ChildProcess hypervisor(role("SelectionHypervisor"));
  const std::string port = hypervisor.ReadLine().value();
  ChildProcess worker(role("SelectionWorker", {port}));
  worker.ReadLine().value();
  NodesLauncher launcher{Context(std::stoi(port))};
  NamedNode& client = NamedNode::Launch(launcher, "client");

  const auto selectAndAsk = [&] {
    NodeId id;
    const double seconds = secondsOf([&] {
      id = client.Select("worker");
      if (client.AskName(id) != "worker") throw std::runtime_error("the worker has not answered");
    });
    id.Close();
    // By this answer the hypervisor has undone the link.
    client.GetNbHypervisors();
    return seconds;
  };
  const auto zeroMq = makeZeroMqLink("tcp");
  const std::string text(64, 'x');
  compare(
      "Select to first answer", selectAndAsk, "ZeroMQ tcp round trip",
      [&] { return secondsOf([&] { zeroMq->Call(text); }); }, atMost(25));
}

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
    for (int i = 0; i < crowd.busyNodes; ++i) others_.SendSelection("w");
    for (int i = 0; i < crowd.waitingRequests; ++i) others_.SendSelection("elsewhere");
    others_.Discard();
    client_.Declare("client");
  }

  double SelectAndGiveBack() {
    int32_t worker = 0;
    const double seconds = secondsOf([&] { worker = client_.Select("w").value(); });
    client_.Send(JSON::JOStream().Add("_", "closeId").Add("hypervisorId", 0).Add("id", worker));
    client_.Discard();
    return seconds;
  }

 private:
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

/// Both ends of a thousand connections are in this process.
void raiseDescriptorLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

QZ_BENCH_GROUP(hypervisor) {
  raiseDescriptorLimit();
  measureFirstAnswer();
  measureCrowd("id? among 1,000 free nodes", {.freeNodes = 1000});
  measureCrowd("id? among 1,000 nodes, 999 busy", {.freeNodes = 1, .busyNodes = 999});
  measureCrowd("id? with 10,000 requests waiting", {.waitingRequests = 10'000});
}

}  // namespace
}  // namespace QZ::Bench
