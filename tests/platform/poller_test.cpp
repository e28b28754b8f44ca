/*
 * Runs a Poller against a Wakeup, an Alarm and one end of a socket pair. A descriptor is added
 * under a number that comes back in its events, followed by three flags: readable, writable and
 * hung up. Readiness is a state and not a one-time event, so a source that has not been drained
 * ends the next wait too.
 */
#include "platform/poller.h"

#include <gmock/gmock.h>
#include <sys/socket.h>

#include <thread>

#include "platform/alarm.h"
#include "platform/wakeup.h"

namespace QZ::Platform {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::FieldsAre;
using testing::IsEmpty;

std::vector<PollEvent> eventsOf(Poller& poller, std::chrono::microseconds timeout = 0us) {
  const auto events = poller.Wait(timeout);
  return {events.begin(), events.end()};
}

TEST(Poller, AWakeupEndsTheWaitAndLastsUntilDrained) {
  Poller poller;
  Wakeup wakeup;
  ASSERT_TRUE(poller.Add(wakeup.GetDescriptor(), Interest::kRead, 7));
  const std::jthread waker([&] { wakeup.Signal(); });

  EXPECT_THAT(eventsOf(poller, kForever), ElementsAre(FieldsAre(7, true, false, false)));
  EXPECT_EQ(eventsOf(poller).size(), 1u);
  EXPECT_TRUE(wakeup.Drain());
  EXPECT_FALSE(wakeup.Drain());

  const auto start = std::chrono::steady_clock::now();
  // Two waits of 1.5 ms must take 3 ms together. Timeouts cut to whole milliseconds would end
  // after 2.
  EXPECT_THAT(eventsOf(poller, 1500us), IsEmpty());
  EXPECT_FALSE(waitUntilReady(wakeup.GetDescriptor(), Interest::kRead, 1500us));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3ms);
}

TEST(Poller, AnAlarmEndsTheWaitOnceItRingsAndLastsUntilDrained) {
  Poller poller;
  Alarm alarm;
  ASSERT_TRUE(poller.Add(alarm.GetDescriptor(), Interest::kRead, 7));
  EXPECT_FALSE(alarm.Drain());

  // A later setting replaces an earlier one.
  alarm.Ring(1h);
  alarm.Ring(1ms);
  EXPECT_THAT(eventsOf(poller, kForever), ElementsAre(FieldsAre(7, true, false, false)));
  EXPECT_TRUE(alarm.Drain());
  EXPECT_THAT(eventsOf(poller), IsEmpty());

  // Zero has to ring at once; if it switched the alarm off, the next wait would never end.
  alarm.Ring(0ns);
  EXPECT_THAT(eventsOf(poller, kForever), ElementsAre(FieldsAre(7, true, false, false)));
  EXPECT_TRUE(alarm.Drain());
}

TEST(Poller, FollowsChangesOfInterestAndAlwaysReportsAHangUp) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  const Descriptor ours(ends[0]);
  Descriptor theirs(ends[1]);
  Poller poller;

  ASSERT_TRUE(poller.Add(ours.Get(), Interest::kRead, 1));
  EXPECT_THAT(eventsOf(poller), IsEmpty());
  ASSERT_TRUE(poller.Modify(ours.Get(), Interest::kReadWrite, 2));
  EXPECT_THAT(eventsOf(poller), ElementsAre(FieldsAre(2, false, true, false)));
  // Without any interest the hang-up still gets through, and the number is by now that of the last
  // Modify.
  ASSERT_TRUE(poller.Modify(ours.Get(), Interest::kNone, 3));
  theirs.Reset();
  EXPECT_THAT(eventsOf(poller), ElementsAre(FieldsAre(3, true, true, true)));
  ASSERT_TRUE(poller.Remove(ours.Get()));
  EXPECT_THAT(eventsOf(poller), IsEmpty());
}

}  // namespace
}  // namespace QZ::Platform
