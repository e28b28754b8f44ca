// A selection that may not wait, made by a node that has no hypervisor or has lost it, is refused at once:
// its id is closed and a waiting send on it fails, rather than both waiting for a hypervisor to answer.

#include <gmock/gmock.h>

#include <csignal>

#include <qz/node/nodes_launcher.h>
#include <qz/node/private_services.h>

#include "support/hypervisor_process.h"
#include "support/named_node.h"
#include "support/recording_node.h"
#include "support/wait.h"

namespace QZ {
namespace {

using namespace Testing;

constexpr ResultCode kFailure = static_cast<ResultCode>(0x80004005);
constexpr int kSendLimitInMilliseconds = 5000;

void expectRefusedAtOnce(NamedNode& node, NodePool& pool) {
  for (const Criterion& criterion : {Criterion::Timeout(0), Criterion().WithTimeout(-5)}) {
    NodeId id;
    EXPECT_EQ(pool.Select(id, criterion), kFailure);
    EXPECT_TRUE(waitForStatus(id, Status::kClosed));
    EXPECT_EQ(node.SendTextAndWaitWithTimeout(id, Message("hello"), kSendLimitInMilliseconds), kFailure);
  }
}

TEST(UnlinkedSelection, ThatMayNotWaitIsRefusedAtOnceByANodeWhoseHypervisorIsGone) {
  HypervisorProcess hypervisor(HypervisorOptions{});
  NodesLauncher launcher(Context(hypervisor.Port()));
  NamedNode& node = NamedNode::Launch(launcher, "lonely");
  NodePool pool;
  ASSERT_EQ(node.Connect("w", pool), kOk);
  hypervisor.Process().Signal(SIGKILL);
  ASSERT_TRUE(waitUntil([&] { return node.WasDisconnected(); }));
  expectRefusedAtOnce(node, pool);
}

TEST(UnlinkedSelection, ThatMayNotWaitIsRefusedAtOnceByANodeWithoutHypervisor) {
  const std::unique_ptr<Context> context = PrivateServices::CreateNoHypervisorContext();
  NodesLauncher launcher(*context);
  NamedNode& node = NamedNode::Launch(launcher, "lonely");
  NodePool pool;
  ASSERT_EQ(node.Connect("w", pool), kOk);
  expectRefusedAtOnce(node, pool);
}

}  // namespace
}  // namespace QZ
