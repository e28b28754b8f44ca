// A client's write that waits at its master ends as the master ends it: a success when it was applied, a
// failure when the master went away first.

#include <csignal>
#include <future>

#include <qz/store/batch.h>

#include "store_fixtures.h"
#include "support/hypervisor_process.h"

namespace QZ::Testing {
namespace {

/// A store "s" of a real hypervisor, and a peer of its master that can make it hold writes.
class WaitingWrite : public ::testing::Test {
 protected:
  /// Announces itself as another master that knows of a third, which the master then awaits before it
  /// serves any request.
  void HoldWrites() { ASSERT_EQ(peer.Ask(wire(U8{3}, U32{1}, U32{0}, identity(3, "third"))).at(0), 4); }

  /// A write on another thread.
  std::future<ResultCode> WriteMeanwhile() {
    return std::async(std::launch::async, [this] { return store.Put(1, bytes("b")); });
  }

  HypervisorProcess hypervisor;
  const Context context{hypervisor.Port()};
  Store store{context, "s"};
  RawStoreNode peer{context};
};

TEST_F(WaitingWrite, SucceedsWhenTheMasterAppliesIt) {
  Batch batch(store);
  batch.Put(2, bytes("c"));
  EXPECT_EQ(batch.Commit(), kOk);
  EXPECT_EQ(WriteMeanwhile().get(), kOk);
  EXPECT_EQ(valueOf(store, 1), "b");
  EXPECT_EQ(valueOf(store, 2), "c");
}

TEST_F(WaitingWrite, FailsWhenTheMasterGoesAwayMeanwhile) {
  HoldWrites();
  std::future<ResultCode> write = WriteMeanwhile();
  // Whether it is still on its way or waits at the master, it cannot end before the master has gone.
  ASSERT_EQ(write.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  hypervisor.Process().Signal(SIGKILL);
  EXPECT_EQ(write.get(), kFail);
}

}  // namespace
}  // namespace QZ::Testing
