// Anybody may reach the port of an authentication node, so a stranger's idle connections there take only a
// share of its descriptors, and another peer is still answered.

#include <gmock/gmock.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "footprint.h"
#include "idle_crowd.h"
#include "support/hypervisor_process.h"
#include "support/raw_peer.h"
#include "support/wait.h"
#include "transport/connection_quota.h"
#include "transport/stranger_bounds.h"

namespace QZ {
namespace {

using namespace Testing;
using namespace std::chrono_literals;

constexpr rlim_t kNodeLimit = 1024;

std::size_t strangerConnections() {
  const char* text = std::getenv("STRANGER_CONNECTIONS");
  return text != nullptr ? std::stoul(text) : 3000;
}

TEST(AuthenticationNodeDescriptors, IdleConnectionsOfAStrangerLeaveRoomForAnotherPeer) {
  const HypervisorProcess hypervisor;
  const ReservedPort port;
  ChildProcess node({"QZHypervisor", "authentication", "-port", port.Text()}, hypervisor.ClientVariables());
  ASSERT_TRUE(waitUntil([&] {
    try {
      RawPeer probe(static_cast<std::uint32_t>(port.Number()));
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }));
  rlimit limit{};
  ASSERT_EQ(prlimit(node.Pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
  limit.rlim_cur = kNodeLimit;
  ASSERT_EQ(prlimit(node.Pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

  IdleCrowd crowd("127.0.0.2");
  crowd.Attack(port.Number(), strangerConnections(), {});
  const std::size_t share = (kNodeLimit - kNodeLimit / StrangerBounds::kReservedDescriptorsDivisor) /
                            StrangerBounds::kDescriptorSharesPerAddress;
  EXPECT_TRUE(waitUntil([&] { return crowd.Held() <= share; }));
  std::cout << "Of " << crowd.Tried() << " connections the stranger holds " << crowd.Held()
            << "; the node holds " << countDescriptors(node.Pid()) << " descriptors\n";

  const auto start = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(RawPeer(static_cast<std::uint32_t>(port.Number())));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace QZ
