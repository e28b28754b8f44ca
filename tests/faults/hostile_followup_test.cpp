// A stranger on the hypervisor's WebSocket port wastes at most its own connection: it gives none of the
// orders of the socket port, and what it asks for and never reads costs nothing beyond a bound.

#include <gmock/gmock.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "footprint.h"
#include "strangers.h"
#include "support/hypervisor_process.h"
#include "support/json_text.h"
#include "support/raw_peer.h"
#include "support/wait.h"
#include "transport/header_word.h"

namespace QZ {
namespace {

using namespace Testing;
using testing::IsEmpty;

/// The orders that only the socket port's peers may give.
constexpr const char* kOrders[] = {
    R"({"_":"stop"})",
    R"({"_":"stopDelayed"})",
    R"({"_":"hypStop"})",
    R"({"_":"close"})",
    R"({"_":"freeze"})",
    R"({"_":"freezeHypervisor"})",
    R"({"_":"killProcesses"})",
    R"({"_":"execute","command":"touch /tmp/hostile-followup"})",
    R"({"_":"secret?"})",
    R"({"_":"secret!","secret":"x"})",
    R"({"_":"settings?"})",
    R"({"_":"addProvisioning","pools":[{"name":"evil","commandLine":"true"}]})",
    R"({"_":"removeProvisioning","pools":["echo"]})",
    R"({"_":"removePool","pool":"echo"})",
    R"({"_":"link","hostname":"127.0.0.1","port":1})",
    R"({"_":"removeLink","hostname":"127.0.0.1","port":1})",
    R"({"_":"restart"})",
    R"({"_":"listenOnWebSocket","port":1})",
    R"({"_":"addMonitoringUsers","users":["*"]})",
    R"({"_":"removeMonitoringUsers","users":["*"]})",
    R"({"_":"maxFreezeDelay","delay":1})",
    R"({"_":"stopTimeout","timeout":1})",
    R"({"_":"checkInternals"})",
    R"({"_":"infos"})",
    R"({"_":"grid"})",
    R"({"_":"probes"})",
    R"({"_":"pingNode","id":0})",
    R"({"_":"transmit","id":0,"message":{"_":"stop"}})",
    R"({"_":"doScaling"})",
    R"({"_":"resumeScaling"})",
    R"({"_":"scale?"})",
    R"({"_":"declarePools","pools":["x"]})",
    R"({"_":"processEnd","pid":1})",
    R"({"_":"getPrivateIP"})",
};

TEST(HostileFollowup, WebSocketPeerGivesNoOrderOfTheSocketPort) {
  HypervisorProcess hypervisor({.settings = provisioningOf({echoPool()}), .webSocket = true});
  for (const bool declared : {false, true}) {
    SCOPED_TRACE(declared);
    for (const char* order : kOrders) {
      SCOPED_TRACE(order);
      RawPeer stranger(hypervisor.WebSocketPort(), RawPeer::Link::kWebSocket);
      if (declared) stranger.Declare("stranger");
      EXPECT_THAT(stranger.Request(order), IsEmpty());
      stranger.Send(order);
      stranger.Sync();
      // The hypervisor still runs, with what it had.
      RawPeer trusted(hypervisor.Port());
      EXPECT_TRUE(trusted.Ask(R"({"_":"revision"})").Exist("answer"));
    }
  }
  EXPECT_EQ(::access("/tmp/hostile-followup", F_OK), -1);
  const std::string settings = hypervisor.Ask(R"({"_":"settings?"})");
  EXPECT_EQ(settings.find("evil"), std::string::npos);
  EXPECT_NE(settings.find("echo"), std::string::npos);
}

/// Each request costs the peer 40 bytes, and its answer the hypervisor about 900.
constexpr std::size_t kFlood = 200'000;
/// How often the flood stops for the honest peer to ask.
constexpr std::size_t kHonestAskEvery = 20'000;
constexpr std::uint64_t kMemoryAllowance = 8 * 1024 * 1024;
constexpr auto kHonestPatience =
    kUnderSanitizers ? std::chrono::milliseconds(kPatience) : std::chrono::seconds(1);

/// Whether the peer is answered in time.
bool answeredPromptly(RawPeer& peer) {
  const auto start = std::chrono::steady_clock::now();
  const bool answered = peer.Ask(R"({"_":"revision"})").Exist("answer");
  return answered && std::chrono::steady_clock::now() - start < kHonestPatience;
}

// Under the sanitizers freed blocks wait in a quarantine, and a slower dispatch leaves the requests waiting
// to be handled rather than their answers waiting to be sent, so the memory of these two proves nothing.

// The hypervisor may stop reading from such a peer, give it up, or read on and make it no more answers: in
// every case what it costs stays bounded and the honest peer is answered at once, while the stranger is
// still connected and asking.
TEST(HostileFollowup, PeerThatAsksAndNeverReadsCostsABoundedShare) {
  if (kUnderSanitizers) GTEST_SKIP() << "the sanitizers keep what is freed and slow the dispatch";
  HypervisorProcess hypervisor({.settings = provisioningOf({echoPool()}), .webSocket = true});
  const int pid = hypervisor.Process().Pid();
  constexpr char kAsk[] = R"({"_":"graph","errors":true,"pools":true})";
  RawPeer trusted(hypervisor.Port());
  ASSERT_TRUE(trusted.Ask(R"({"_":"revision"})").Exist("answer"));
  const std::uint64_t before = privateBytesOf(pid);
  const std::size_t descriptors = countDescriptors(pid);

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::size_t sent = 0;
    {
      Deaf deaf(hypervisor.WebSocketPort());
      while (sent < kFlood && deaf.Ask(kAsk, static_cast<std::uint32_t>(sent + 1))) {
        if (++sent % kHonestAskEvery == 0) {
          EXPECT_TRUE(answeredPromptly(trusted)) << "after " << sent;
        }
      }
      EXPECT_TRUE(answeredPromptly(trusted));
      EXPECT_TRUE(waitUntil([&] { return privateBytesOf(pid) < before + kMemoryAllowance; }))
          << privateBytesOf(pid) - before << " bytes more with the peer still there after " << sent;
    }
    EXPECT_TRUE(waitUntil([&] { return privateBytesOf(pid) < before + kMemoryAllowance; }))
        << privateBytesOf(pid) - before << " bytes more after " << sent << " requests";
    EXPECT_TRUE(waitUntil([&] { return countDescriptors(pid) == descriptors; }));
  }
}

TEST(HostileFollowup, PeerKeepsABoundedLastWill) {
  if (kUnderSanitizers) GTEST_SKIP() << "the sanitizers keep what is freed";
  HypervisorProcess hypervisor({.settings = provisioningOf({echoPool()}), .webSocket = true});
  const int pid = hypervisor.Process().Pid();
  RawPeer trusted(hypervisor.Port());
  // Counts for a pool that is not counted, which the hypervisor ignores without a word.
  const std::string padded = R"({"_":"usage!","pool":"none","pad":")" + std::string(1000, 'a') + R"("})";
  const std::uint64_t before = privateBytesOf(pid);
  for (int round = 0; round < 2; ++round) {
    Deaf deaf(hypervisor.WebSocketPort());
    // 50 MB, which the hypervisor would keep until the connection ends.
    int sent = 0;
    while (sent < 50'000 && deaf.Frame(HeaderType::kOnDisconnection, padded, 0)) ++sent;
    EXPECT_EQ(sent, 50'000);
    EXPECT_TRUE(trusted.Ask(R"({"_":"revision"})").Exist("answer"));
    EXPECT_LT(privateBytesOf(pid), before + 8 * 1024 * 1024);
  }
}

}  // namespace
}  // namespace QZ
