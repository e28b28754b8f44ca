// Strangers from a few addresses keep hundreds of connections each waiting for the verdict on a bad ticket,
// from a CAS server that is slow to answer: an honest page from another address still logs in within about
// one answer of the CAS server, since addresses take turns, not connections.

#include <gmock/gmock.h>

#include <chrono>
#include <iostream>
#include <string>

#include "footprint.h"
#include "logins.h"
#include "strangers.h"
#include "support/cas_server.h"
#include "support/hypervisor_process.h"
#include "support/raw_peer.h"
#include "support/wait.h"
#include "transport/header_word.h"

namespace QZ {
namespace {

using namespace Testing;
using Clock = std::chrono::steady_clock;

/// The strangers' addresses, 127.0.0.2 and on.
constexpr int kStrangerAddresses = 8;
/// Their connections together: LOGIN_TURN_CONNECTIONS, else 200.
std::size_t strangerConnections() { return countFromEnvironment("LOGIN_TURN_CONNECTIONS", 200); }
/// A connection from `source` that upgrades and asks for one login, and then waits; -1 on failure.
int waitingLogin(const std::string& source, int port) {
  return upgradeAndSend(
      source.c_str(), port,
      webSocketFrame(HeaderWord::Make(false, HeaderType::kMessage), validationOf(kBadTicket).ToString()));
}

/// Whether the hypervisor's authentication node validates the tickets.
class LoginTurns : public testing::TestWithParam<bool>, protected SlowCas {};

TEST_P(LoginTurns, AnHonestLoginWaitsForOneTurnWhateverTheStrangersConnectionsAre) {
  const std::string throughNode = GetParam() ? "true" : "false";
  HypervisorProcess hypervisor({.settings = R"("authentication":{"useSubProcess":)" + throughNode +
                                            R"(,"keywardURL":")" + cas.Url() +
                                            R"(","monitoringUsers":["ann"]})",
                                .webSocket = true});
  for (std::size_t i = 0; i < strangerConnections(); ++i) {
    const std::string source = "127.0.0." + std::to_string(2 + i % kStrangerAddresses);
    const int socket = waitingLogin(source, hypervisor.WebSocketPort());
    ASSERT_GE(socket, 0) << source;
    strangers.push_back(socket);
  }
  // The validating threads are all busy with the strangers' tickets.
  ASSERT_TRUE(waitUntil([&] { return StrangersValidations() >= 16; }));

  const Clock::time_point start = Clock::now();
  RawPeer page(hypervisor.WebSocketPort(), RawPeer::Link::kWebSocket);
  sendLogin(page, cas, "ann");
  EXPECT_EQ(graphOnceLoggedIn(page).ReadStdString("casuser"), "ann");
  const auto took = Clock::now() - start;
  std::cout << "honest login beside " << strangers.size() << " waiting logins from " << kStrangerAddresses
            << " addresses: " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms; " << StrangersValidations() << " of theirs validated\n";
  EXPECT_LT(took, kCasLatency + kTurnWait);
}

INSTANTIATE_TEST_SUITE_P(Hypervisor, LoginTurns, testing::Bool(),
                         [](const auto& info) { return info.param ? "ThroughItsNode" : "Itself"; });

}  // namespace
}  // namespace QZ
