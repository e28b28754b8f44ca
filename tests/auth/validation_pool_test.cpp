#include "auth/validation_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "support/wait.h"

namespace QZ::Testing {
namespace {

constexpr ValidationPool::Key kBusy = 0;
constexpr std::size_t kRunning = ValidationPool::kMaxRunning;

/// Jobs that note when they begin, and wait for the test to let them end.
class Gate {
 public:
  ValidationPool::Job JobOf(ValidationPool::Key key) {
    return [this, key] {
      std::unique_lock lock(mutex_);
      begun_.push_back(key);
      peak_ = std::max(peak_, ++running_);
      open_.wait(lock, [this] { return opened_; });
      --running_;
    };
  }
  void Open() {
    const std::lock_guard lock(mutex_);
    opened_ = true;
    open_.notify_all();
  }
  std::vector<ValidationPool::Key> Begun() {
    const std::lock_guard lock(mutex_);
    return begun_;
  }
  std::size_t Peak() {
    const std::lock_guard lock(mutex_);
    return peak_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable open_;
  bool opened_ = false;
  std::size_t running_ = 0;
  std::size_t peak_ = 0;
  std::vector<ValidationPool::Key> begun_;
};

TEST(ValidationPool, RunsOneJobOfAConnectionAtATimeAndNoMoreThanItsBound) {
  Gate gate;
  ValidationPool pool("test");
  const std::size_t connections = 2 * kRunning;
  for (ValidationPool::Key key = 0; key < connections; ++key) ASSERT_TRUE(pool.Submit(key, gate.JobOf(key)));
  ASSERT_TRUE(waitUntil([&] { return pool.CountRunning() == kRunning; }));
  // The busy connection may have one more waiting, behind the others.
  EXPECT_TRUE(pool.Submit(kBusy, gate.JobOf(kBusy)));
  EXPECT_FALSE(pool.Submit(kBusy, gate.JobOf(kBusy)));
  EXPECT_EQ(pool.CountWaiting(), connections - kRunning + 1);
  // A connection that goes takes what waits for it along.
  const ValidationPool::Key gone = connections - 1;
  pool.Cancel(gone);
  EXPECT_EQ(pool.CountWaiting(), connections - kRunning);

  gate.Open();
  ASSERT_TRUE(waitUntil([&] { return pool.CountWaiting() == 0 && pool.CountRunning() == 0; }));
  const std::vector<ValidationPool::Key> begun = gate.Begun();
  ASSERT_EQ(begun.size(), connections);
  EXPECT_EQ(std::count(begun.begin(), begun.end(), gone), 0);
  EXPECT_EQ(std::count(begun.begin(), begun.end(), kBusy), 2);
  EXPECT_EQ(gate.Peak(), kRunning);

  pool.Stop();
  EXPECT_FALSE(pool.Submit(kBusy, gate.JobOf(kBusy)));
}

}  // namespace
}  // namespace QZ::Testing
