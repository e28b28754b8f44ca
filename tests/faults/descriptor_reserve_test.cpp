// Strangers from four addresses, each holding all that one address may, take every descriptor that strangers
// may hold at a hypervisor. What the reserve is kept for must still work: the socket port, a worker launched
// for a new client of that port and the client's connection to it; and once one of them goes, a page's login,
// for which the hypervisor dials the CAS server.

#include <gmock/gmock.h>
#include <sys/resource.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <list>
#include <span>
#include <string>

#include "footprint.h"
#include "idle_crowd.h"
#include "logins.h"
#include "support/cas_server.h"
#include "support/child_process.h"
#include "support/grid.h"
#include "support/hypervisor_process.h"
#include "support/named_node.h"
#include "support/raw_peer.h"
#include "support/wait.h"
#include "transport/connection_quota.h"
#include "transport/stranger_bounds.h"
#include "web_socket_worker.h"

namespace QZ {
namespace {

using namespace Testing;
using namespace std::chrono_literals;

constexpr rlim_t kVictimLimit = 1024;
constexpr std::array kStrangers = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
constexpr char kNewcomer[] = "127.0.0.6";

void setSoftLimit(int pid, rlim_t descriptors) {
  rlimit limit{};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &limit), 0);
  limit.rlim_cur = descriptors;
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);
}

std::size_t strangersPart(std::size_t limit) {
  return limit - limit / StrangerBounds::kReservedDescriptorsDivisor;
}
/// Each address's tries: RESERVE_ATTACK_TRIES, else as many as strangers may hold.
std::size_t triesPerAddress() {
  const char* text = std::getenv("RESERVE_ATTACK_TRIES");
  return text != nullptr ? std::stoul(text) : strangersPart(kVictimLimit);
}

TEST(DescriptorReserve, StrangersThatHoldTheirWholePartLeaveTheTrustedUsesServed) {
  CasServer cas;
  HypervisorProcess hypervisor(
      {.settings = provisioningOf({namedWorkerPool("w", "", R"("timeoutInSeconds":600)")}) +
                   R"(,"authentication":{"useSubProcess":false,"keywardURL":")" + cas.Url() +
                   R"(","monitoringUsers":["ann"]})",
       .webSocket = true});
  const int pid = hypervisor.Process().Pid();
  setSoftLimit(pid, kVictimLimit);

  // The first fills its own share before the others come, and the refusals name the bound that each meets.
  std::list<IdleCrowd> crowds;
  crowds.emplace_back(kStrangers[0])
      .Attack(hypervisor.WebSocketPort(), triesPerAddress(), IdleCrowd::kUpgradeRequest);
  std::vector<std::future<void>> attacks;
  for (const char* source : std::span(kStrangers).subspan(1)) {
    IdleCrowd& crowd = crowds.emplace_back(source);
    attacks.push_back(std::async(std::launch::async, [&crowd, &hypervisor] {
      crowd.Attack(hypervisor.WebSocketPort(), triesPerAddress(), IdleCrowd::kUpgradeRequest);
    }));
  }
  for (auto& attack : attacks) attack.get();
  const auto held = [&] {
    std::size_t count = 0;
    for (IdleCrowd& crowd : crowds) count += crowd.Held();
    return count;
  };
  ASSERT_TRUE(waitUntil([&] { return held() <= strangersPart(kVictimLimit); }));
  std::cout << "the strangers hold " << held() << " connections; the hypervisor holds "
            << countDescriptors(pid) << " descriptors of " << kVictimLimit << "\n";

  // The same listener tells one refusal a second: a newcomer keeps trying until its own is told.
  const auto told = [&](const std::string& why) {
    return waitUntil([&] {
      IdleCrowd(kNewcomer).Attack(hypervisor.WebSocketPort(), 1, IdleCrowd::kUpgradeRequest);
      return hypervisor.Process().Output().find(why) != std::string::npos;
    });
  };
  EXPECT_TRUE(
      told("The hypervisor's WebSocket port refuses a connection from 127.0.0.2, since that address "
           "holds " +
           std::to_string(strangersPart(kVictimLimit) / StrangerBounds::kDescriptorSharesPerAddress) +
           " connections already, all that one address may of the " +
           std::to_string(strangersPart(kVictimLimit)) + " left to strangers"));
  EXPECT_TRUE(
      told("The hypervisor's WebSocket port refuses a connection from 127.0.0.6, since the peers of ports "
           "open to strangers hold " +
           std::to_string(strangersPart(kVictimLimit)) + " connections already, all that they may"));

  RawPeer(hypervisor.Port()).Sync();
  {
    NodesLauncher launcher(Context(hypervisor.Port()));
    NamedNode& client = NamedNode::Launch(launcher, "client");
    EXPECT_NE(client.AskName(client.Select("w")), "");
  }
  // Once one of them has gone, a page comes in and logs in, which the hypervisor validates at the CAS server.
  crowds.front().Leave();
  RawPeer page(hypervisor.WebSocketPort(), RawPeer::Link::kWebSocket);
  sendLogin(page, cas, "ann");
  EXPECT_EQ(graphOnceLoggedIn(page).ReadStdString("casuser"), "ann");
}

TEST(DescriptorReserve, AWorkerSaysWhyItRefusesAStrangersConnection) {
  HypervisorProcess hypervisor({.webSocket = true});
  ChildProcess worker(role("CrowdedWorker"), hypervisor.ClientVariables());
  const int port = webSocketPortOf(worker);
  setSoftLimit(worker.Pid(), kVictimLimit);

  IdleCrowd crowd(kStrangers[0]);
  crowd.Attack(port, triesPerAddress(), IdleCrowd::kUpgradeRequest);
  // Its hypervisor keeps the reports of its workers, and shows each once to the same watcher.
  const std::string why =
      "on its WebSocket port refuses a connection from 127.0.0.2, since that address holds " +
      std::to_string(strangersPart(kVictimLimit) / StrangerBounds::kDescriptorSharesPerAddress) +
      " connections already";
  RawPeer watcher(hypervisor.WebSocketPort(), RawPeer::Link::kWebSocket);
  EXPECT_TRUE(waitUntil([&] {
    for (const JSON::JIStream& entry : watcher.Ask(R"({"_":"graph","errors":true})").ReadObjects("errors")) {
      if (entry.ReadStdString("message").find(why) != std::string::npos) return true;
    }
    return false;
  }));
}

}  // namespace
}  // namespace QZ
