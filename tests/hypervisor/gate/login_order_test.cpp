#include <string>
#include <vector>

#include "gate_fixture.h"

namespace QZ::Testing {
namespace {

using LoginOrder = GateFixture;

/// A message that the router reports, since nobody is meant to receive it, and so shows the order.
std::string numbered(int number, std::size_t padding = 0) {
  return JSON::JOStream().Add("_", "n").Add("n", number).Add("pad", std::string(padding, 'p')).ToString();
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
  std::vector<std::string> expected;
  for (int number = 0; number < kMessages; ++number)
    page.Send(expected.emplace_back(numbered(number, number < kLargeMessages ? kLargePadding : 0)));
  // The CAS server keeps silent, yet the others are served.
  insider.Sync();
  RawPeer local = hypervisor->Connect();
  local.Sync();

  const std::string report = "The hypervisor received a message from an unknown sender: ";
  cas.Http().Release();
  ASSERT_TRUE(waitUntil([&] { return Errors().Lines(report).size() >= expected.size(); }));
  page.Send(expected.emplace_back(numbered(kMessages)));
  page.Sync();
  EXPECT_EQ(Errors().Lines(report), expected);
}

}  // namespace
}  // namespace QZ::Testing
