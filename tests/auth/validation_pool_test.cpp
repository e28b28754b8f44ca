#include "auth/validation_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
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
      open_.wait(lock, [this] { return opened_ || passes_ > 0; });
      if (!opened_) --passes_;
      --running_;
    };
  }
  void Open() {
    const std::lock_guard lock(mutex_);
    opened_ = true;
    open_.notify_all();
  }
  /// Lets one running job end.
  void Pass() {
    const std::lock_guard lock(mutex_);
    ++passes_;
    open_.notify_one();
  }
  /// Lets one running job end, and waits until the next has begun; false when none begins in time.
  bool PassToNext() {
    const std::size_t before = Begun().size();
    Pass();
    return waitUntil([&] { return Begun().size() > before; });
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
  std::size_t passes_ = 0;
  std::size_t running_ = 0;
  std::size_t peak_ = 0;
  std::vector<ValidationPool::Key> begun_;
};

/// The connections of a crowded source: four times as many as may run at once.
constexpr ValidationPool::Key kCrowd = 4 * kRunning;

/// Submits to `pool` the jobs of kCrowd connections of one source, keys 0 on, and waits until as many as may
/// run have begun; fails when one is refused or they do not begin in time.
testing::AssertionResult crowdIn(ValidationPool& pool, Gate& gate) {
  for (ValidationPool::Key key = 0; key < kCrowd; ++key) {
    if (!pool.Submit(key, "127.0.0.2", gate.JobOf(key)))
      return testing::AssertionFailure() << "the job of connection " << key << " is refused";
  }
  // A job counts as running once a thread has taken it, a little before it begins.
  if (!waitUntil([&] { return gate.Begun().size() == kRunning; }))
    return testing::AssertionFailure() << gate.Begun().size() << " jobs have begun";
  return testing::AssertionSuccess();
}

/// Lets every job end when a test leaves, before the pools declared ahead of it wait for their jobs.
struct OpenWhenLeaving {
  ~OpenWhenLeaving() { gate.Open(); }
  Gate& gate;
};

TEST(ValidationPool, RunsOneJobOfAConnectionAtATimeAndNoMoreThanItsBound) {
  Gate gate;
  ValidationPool pool("test");
  const OpenWhenLeaving leaving{gate};
  const std::size_t connections = 2 * kRunning;
  for (ValidationPool::Key key = 0; key < connections; ++key)
    ASSERT_TRUE(pool.Submit(key, std::to_string(key), gate.JobOf(key)));
  // A job counts as running once a thread has taken it, a little before it begins.
  ASSERT_TRUE(waitUntil([&] { return pool.CountRunning() == kRunning && gate.Begun().size() == kRunning; }));
  // The busy connection may have one more waiting, behind the others.
  EXPECT_TRUE(pool.Submit(kBusy, std::to_string(kBusy), gate.JobOf(kBusy)));
  EXPECT_FALSE(pool.Submit(kBusy, std::to_string(kBusy), gate.JobOf(kBusy)));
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
  EXPECT_FALSE(pool.Submit(kBusy, std::to_string(kBusy), gate.JobOf(kBusy)));
}

TEST(ValidationPool, LetsSourcesTakeTurnsWhateverTheirConnections) {
  Gate gate;
  ValidationPool pool("test");
  const OpenWhenLeaving leaving{gate};
  ASSERT_TRUE(crowdIn(pool, gate));
  const ValidationPool::Key honest = kCrowd;
  ASSERT_TRUE(pool.Submit(honest, "127.0.0.1", gate.JobOf(honest)));

  // The crowd's next connection had its turn first, and the honest one comes right after it.
  for (int next = 0; next < 2; ++next) ASSERT_TRUE(gate.PassToNext());
  const std::vector<ValidationPool::Key> begun = gate.Begun();
  EXPECT_EQ(begun[kRunning], kRunning);
  EXPECT_EQ(begun[kRunning + 1], honest);
  gate.Open();
}

TEST(ValidationPool, AllPoolsOfAProcessRunNoMoreThanOneBoundTogether) {
  Gate gate;
  ValidationPool first("first");
  ValidationPool second("second");
  const OpenWhenLeaving leaving{gate};
  // The same keys in both: each pool's connections are its own.
  const std::size_t connections = 2 * kRunning;
  for (ValidationPool::Key key = 0; key < connections; ++key) {
    ASSERT_TRUE(first.Submit(key, std::to_string(key), gate.JobOf(key)));
    ASSERT_TRUE(second.Submit(key, std::to_string(key), gate.JobOf(key)));
  }
  ASSERT_TRUE(waitUntil([&] { return gate.Begun().size() >= kRunning; }));
  EXPECT_EQ(first.CountRunning() + second.CountRunning(), kRunning);
  EXPECT_EQ(first.CountWaiting() + second.CountWaiting(), 2 * connections - kRunning);

  gate.Open();
  ASSERT_TRUE(waitUntil([&] { return first.CountWaiting() + first.CountRunning() == 0; }));
  ASSERT_TRUE(waitUntil([&] { return second.CountWaiting() + second.CountRunning() == 0; }));
  EXPECT_EQ(gate.Begun().size(), 2 * connections);
  EXPECT_EQ(gate.Peak(), kRunning);
}

TEST(ValidationPool, SourcesTakeTurnsAcrossThePoolsOfAProcess) {
  Gate gate;
  ValidationPool crowded("crowded");
  const OpenWhenLeaving leaving{gate};
  ASSERT_TRUE(crowdIn(crowded, gate));
  // Another pool of the process, whose own threads would have served it at once.
  ValidationPool quiet("quiet");
  const OpenWhenLeaving quietLeaving{gate};
  const ValidationPool::Key honest = kCrowd;
  ASSERT_TRUE(quiet.Submit(honest, "127.0.0.1", gate.JobOf(honest)));
  EXPECT_EQ(quiet.CountWaiting(), 1U);

  for (int next = 0; next < 2; ++next) ASSERT_TRUE(gate.PassToNext());
  EXPECT_EQ(gate.Begun()[kRunning + 1], honest);
  gate.Open();
  // A pool that stops waits for its running jobs and drops those that wait; the other goes on.
  quiet.Stop();
  EXPECT_EQ(quiet.CountRunning(), 0U);
  EXPECT_FALSE(quiet.Submit(honest, "127.0.0.1", gate.JobOf(honest)));
  ASSERT_TRUE(waitUntil([&] { return crowded.CountWaiting() + crowded.CountRunning() == 0; }));
  EXPECT_EQ(gate.Begun().size(), kCrowd + 1);
}

}  // namespace
}  // namespace QZ::Testing
