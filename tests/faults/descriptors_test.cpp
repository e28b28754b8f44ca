#include <gmock/gmock.h>
#include <sys/resource.h>

#include <array>
#include <future>
#include <list>

#include "footprint.h"
#include "idle_crowd.h"
#include "platform/descriptor.h"
#include "support/grid.h"
#include "support/named_node.h"
#include "support/raw_peer.h"
#include "transport/socket.h"

namespace QZ {
namespace {

using namespace Testing;
using namespace std::chrono_literals;

constexpr rlim_t kUsualSoftLimit = 1024;

rlimit descriptorLimitOf(int pid) {
  rlimit limit{};
  EXPECT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &limit), 0);
  return limit;
}

void setSoftLimit(int pid, rlim_t descriptors) {
  const rlimit limit{descriptors, descriptorLimitOf(pid).rlim_max};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);
}

/// The pid of a worker that has answered a new client.
int servingWorker(const Context& context) {
  NodesLauncher launcher(context);
  NamedNode& client = NamedNode::Launch(launcher, "client");
  return std::atoi(client.AskName(client.Select("w")).c_str());
}

/// Upgraded and idle, spread over several addresses, since one address may hold only a share of what
/// strangers may take. Many at a time: on a busy machine each handshake waits for two turns on a processor.
std::list<IdleCrowd> openWebSockets(int port, std::size_t count) {
  constexpr std::array kSources = {"127.0.0.1", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  std::list<IdleCrowd> crowds;
  std::vector<std::future<void>> shares;
  for (const char* source : kSources) {
    IdleCrowd& crowd = crowds.emplace_back(source);
    shares.push_back(std::async(std::launch::async, [&crowd, port, count, &kSources] {
      crowd.Attack(port, count / kSources.size(), IdleCrowd::kUpgradeRequest);
    }));
  }
  for (auto& share : shares) share.get();
  return crowds;
}

HypervisorOptions withWorkers() {
  return {.settings = provisioningOf({namedWorkerPool("w", "", R"("timeoutInSeconds":600)")}),
          .webSocket = true};
}

TEST(Descriptors, ThousandsOfIdleWebSocketsLeaveRoomForANewClient) {
  constexpr std::size_t kIdle = 5000;
  if (descriptorLimitOf(0).rlim_max < kIdle + kUsualSoftLimit) GTEST_SKIP() << "The hard limit is too low";
  setSoftLimit(0, kUsualSoftLimit);
  HypervisorProcess hypervisor(withWorkers());
  Platform::raiseDescriptorLimit();
  const int pid = hypervisor.Process().Pid();
  RawPeer late(hypervisor.WebSocketPort(), RawPeer::Link::kWebSocket);
  const std::size_t atStart = countDescriptors(pid);

  std::list<IdleCrowd> idle = openWebSockets(hypervisor.WebSocketPort(), kIdle);
  const int worker = servingWorker(Context(hypervisor.WebSocketAddress(), false));
  ASSERT_NE(worker, 0);
  EXPECT_EQ(descriptorLimitOf(worker).rlim_cur, kUsualSoftLimit);
  EXPECT_GT(countDescriptors(pid), atStart + kIdle);
  late.Declare("late");

  idle.clear();
  EXPECT_TRUE(waitUntil([&] { return countDescriptors(pid) < atStart + 10; })) << countDescriptors(pid);
}

TEST(Descriptors, HypervisorThatHasNoneLeftRefusesNewcomersAndRecovers) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "UBSan opens a pipe to check an object's type, and blames the object when it cannot";
#endif
  constexpr std::size_t kRoom = 20;
  HypervisorProcess hypervisor(withWorkers());
  const int pid = hypervisor.Process().Pid();
  RawPeer regular(hypervisor.Port());
  regular.Declare("regular");
  const std::size_t atStart = countDescriptors(pid);
  setSoftLimit(pid, atStart + kRoom);

  std::vector<std::unique_ptr<Socket>> crowd;
  while (crowd.size() < 2 * kRoom) crowd.push_back(connectSocket("127.0.0.1", hypervisor.Port(), false));
  for (const int port : {hypervisor.Port(), hypervisor.WebSocketPort(), hypervisor.Port()}) {
    const auto newcomer = connectSocket("127.0.0.1", port, false);
    char byte = 0;
    ASSERT_EQ(newcomer->RecvWaiting(&byte, 1, kPatience), -1);
  }

  // A busy machine can only make this figure smaller.
  const auto before = processorTimeOf(pid);
  std::this_thread::sleep_for(1s);
  EXPECT_LT(processorTimeOf(pid) - before, 500ms);
  // Those who are in are still answered, although no worker can be launched for them.
  EXPECT_EQ(regular.Select("w"), std::nullopt);

  crowd.clear();
  ASSERT_TRUE(waitUntil([&] { return countDescriptors(pid) <= atStart; }));
  EXPECT_NE(servingWorker(Context(hypervisor.WebSocketAddress(), false)), 0);
}

}  // namespace
}  // namespace QZ
