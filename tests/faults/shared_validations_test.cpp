// A process that hosts two guarded nodes waits for no more CAS validations at once than one that hosts a
// single one: strangers who log in to both with bad tickets, against a CAS server that is slow to answer,
// keep the process's bound of validations busy, never twice that, and an honest login to either waits for one
// turn.

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <array>
#include <chrono>
#include <string>

#include "auth/validation_pool.h"
#include "claimant.h"
#include "footprint.h"
#include "logins.h"
#include "strangers.h"
#include "support/cas_server.h"
#include "support/child_process.h"
#include "support/hypervisor_process.h"
#include "support/raw_peer.h"
#include "support/wait.h"
#include "transport/header_word.h"
#include "web_socket_worker.h"

namespace QZ {
namespace {

using namespace Testing;
using Clock = std::chrono::steady_clock;

constexpr std::array<const char*, 2> kPools = {"guarded.first", "guarded.second"};
/// The strangers' addresses, 127.0.0.2 and on.
constexpr int kStrangerAddresses = 4;
/// Each node's: twice what the process may validate at once, so that each node alone would keep that many
/// busy.
constexpr std::size_t kStrangersPerNode = 2 * ValidationPool::kMaxRunning;

QZ_ROLE(TwoGuardedNodes) {
  return serveOnWebSocket(new PoolNamingNode(kPools[0]), new PoolNamingNode(kPools[1]));
}

/// A connection from `source` that upgrades, logs in to a worker's node with a bad ticket and then waits
/// without reading; -1 on failure.
int waitingLogin(const std::string& source, int port) {
  return upgradeAndSend(source.c_str(), port,
                        webSocketFrame(HeaderWord::Make(false, HeaderType::kControl),
                                       members(R"({"_":"setPool","pool":"eve","hypervisorId":0,"id":7})")
                                           .Add("subMessage", validationOf(kBadTicket))
                                           .ToString()));
}

class SharedValidations : public testing::Test, protected SlowCas {};

TEST_F(SharedValidations, TwoGuardedNodesOfOneProcessWaitForNoMoreValidationsThanOne) {
  HypervisorProcess hypervisor(
      {.settings = R"("authentication":{"keywardURL":")" + cas.Url() + R"(","monitoringUsers":["ann"]})"});
  ChildProcess worker(role("TwoGuardedNodes"), hypervisor.ClientVariables());
  const std::array<int, 2> ports = {webSocketPortOf(worker), webSocketPortOf(worker)};

  for (std::size_t i = 0; i < kStrangersPerNode; ++i) {
    const std::string source = fmt::format("127.0.0.{}", 2 + i % kStrangerAddresses);
    for (const int port : ports) {
      const int socket = waitingLogin(source, port);
      ASSERT_GE(socket, 0) << source;
      strangers.push_back(socket);
    }
  }
  // What the process may validate at once is busy with the strangers' tickets.
  ASSERT_TRUE(waitUntil([&] { return StrangersValidations() >= ValidationPool::kMaxRunning; }));

  const Clock::time_point start = Clock::now();
  Claimant page(ports[1]);
  page.Claim(members(R"({"pool":"page","hypervisorId":0,"id":50})")
                 .Add("subMessage", validationOf(cas.IssueServiceTicket("ann", kPage))));
  EXPECT_EQ(page.Ask(kPoolQuestion), kPools[1]);
  const auto took = Clock::now() - start;
  EXPECT_LT(took, kCasLatency + kTurnWait);

  ASSERT_TRUE(waitUntil([&] { return StrangersValidations() == strangers.size(); }))
      << StrangersValidations() << " of " << strangers.size();
  const std::size_t peak = cas.Http().PeakUnanswered();
  EXPECT_LE(peak, ValidationPool::kMaxRunning);
  fmt::print(
      "{} strangers' logins to two guarded nodes of one process: at most {} validations at once; an honest "
      "login took {} ms\n",
      strangers.size(), peak, std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
}

}  // namespace
}  // namespace QZ
