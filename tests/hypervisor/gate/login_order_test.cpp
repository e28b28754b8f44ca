#include <string>
#include <vector>

#include "gate_fixture.h"

namespace QZ::Testing {
namespace {

using LoginOrder = GateFixture;

constexpr char kAnswer[] = "nbHypervisors!";

/// A request that the hypervisor answers once it reaches the router, which shows the order.
std::string requestOf(std::size_t padding) {
  return JSON::JOStream().Add("_", "nbHypervisors").Add("pad", std::string(padding, 'p')).ToString();
}

TEST_F(LoginOrder, WhileTheHypervisorValidatesATicketItServesOthersAndKeepsWhatThePageSaysInOrder) {
  // As much as the gate keeps for one connection: a thousand messages, of which some are of the largest size.
  constexpr int kMessages = 1000;
  constexpr int kLargeMessages = 15;
  constexpr std::size_t kLargePadding = 60'000;
  Start(InProcess());
  RawPeer insider = hypervisor->ConnectWebSocket();
  LogIn(insider);

  cas.Http().Hold();
  RawPeer page = hypervisor->ConnectWebSocket();
  page.Send(ProofFor("bob"));
  ASSERT_TRUE(WaitForValidations(2));
  std::vector<uint32_t> expected;
  for (int number = 0; number < kMessages; ++number)
    expected.push_back(page.SendRequest(requestOf(number < kLargeMessages ? kLargePadding : 0)));
  // The CAS server keeps silent, yet the others are served.
  insider.Sync();
  RawPeer local = hypervisor->Connect();
  local.Sync();
  EXPECT_FALSE(page.HasWaiting(kAnswer));

  cas.Http().Release();
  // The first answer shows that the verdict has come, and that what is sent now goes behind the rest.
  std::vector<uint32_t> answered{page.ReceiveAnswer(kAnswer)};
  expected.push_back(page.SendRequest(requestOf(0)));
  while (answered.size() < expected.size()) answered.push_back(page.ReceiveAnswer(kAnswer));
  EXPECT_EQ(answered, expected);
}

}  // namespace
}  // namespace QZ::Testing
