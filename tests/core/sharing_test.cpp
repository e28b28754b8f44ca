/*
 * Checks the queue, the semaphore and the reference-counted handle where threads meet: blocked
 * waits are released, and the last handle deletes its object exactly once.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <qz/core/concurrent_queue.h>
#include <qz/core/ref.h>
#include <qz/core/semaphore.h>

namespace QZ {
namespace {

using namespace std::chrono_literals;

TEST(ConcurrentQueue, ABlockedConsumerIsWokenByPushAndByStop) {
  details::ConcurrentQueue queue(true);
  void* element = nullptr;
  const auto pop = [&] { return queue.Pop(element); };

  auto popped = std::async(std::launch::async, pop);
  // The time-out shows that the consumer is still blocked, so it is the push that wakes it.
  EXPECT_EQ(popped.wait_for(20ms), std::future_status::timeout);
  queue.Push(&queue);
  EXPECT_TRUE(popped.get());
  EXPECT_EQ(element, &queue);

  popped = std::async(std::launch::async, pop);
  EXPECT_EQ(popped.wait_for(20ms), std::future_status::timeout);
  queue.Stop();
  EXPECT_FALSE(popped.get());
  EXPECT_EQ(element, nullptr);
  EXPECT_FALSE(pop());
}

TEST(ConcurrentQueue, AStoppedQueueRefusesElementsButHandsOutItsOwn) {
  // Made with false, the queue does not block: Pop on an empty queue returns at once and sets the
  // element to 0.
  ConcurrentQueue<int> queue(false);
  int element = -1;
  EXPECT_TRUE(queue.Pop(element));
  EXPECT_EQ(element, 0);

  queue.Push(2);
  queue.PushFront(1);
  EXPECT_TRUE(queue.Stop());
  EXPECT_FALSE(queue.Stop());
  EXPECT_FALSE(queue.Push(3));
  // After Stop, Pop returns false even when it hands out an element, so only the element tells 1
  // and 2 from the final empty 0.
  for (const int expected : {1, 2, 0}) {
    EXPECT_FALSE(queue.Pop(element));
    EXPECT_EQ(element, expected);
  }
}

TEST(Semaphore, CountsItsUnits) {
  Semaphore semaphore;
  EXPECT_EQ(semaphore.TimedWait(0), kAborted);
  const std::jthread signaller([&] {
    semaphore.Signal();
    semaphore.Signal();
  });
  EXPECT_EQ(semaphore.Wait(), kOk);
  // The second signal may not have come yet, hence the long limit.
  EXPECT_EQ(semaphore.TimedWait(60'000), kOk);
  EXPECT_EQ(semaphore.TimedWait(1), kAborted);
}

struct Link : RefCounted {
  Link(int& counter, Ref<Link> following) : deletions(counter), next(std::move(following)) {}
  ~Link() override { ++deletions; }

  int& deletions;
  Ref<Link> next;
};

TEST(Ref, TheLastHandleDeletesTheObject) {
  int deletions = 0;
  Ref<Link> head = makeRef<Link>(deletions, makeRef<Link>(deletions, nullptr));
  head = head->next;  // the source belongs to the object that the assignment deletes
  EXPECT_EQ(deletions, 1);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([held = Ref<const RefCounted>(head)] {
        for (int n = 0; n < 1000; ++n) EXPECT_TRUE(Ref(held.Get()) == held);
      });
    }
    // The threads still hold handles. The last of them is gone when the vector joins its threads
    // at the end of the block, which is why the count is read after it.
    head.Reset();
  }
  EXPECT_EQ(deletions, 2);
}

}  // namespace
}  // namespace QZ
