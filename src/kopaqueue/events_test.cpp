/*
 * Checks the listener table and the waiter built on it, first on one thread and then with fires
 * coming from another. The single-threaded tests count listener calls or use short deadlines, so a
 * true result from Wait has to come from the fire count. The threaded ones use deadlines of 30
 * seconds, which are reached only if a wake-up is lost.
 */
#include "kopaqueue/events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kopa::kopaqueue {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

TEST(EventsTest, ListenersRunOncePerFireUntilRemoved) {
  DBEvents events;
  events.NewEvent("q/reserve");
  int a = 0;
  int b = 0;
  ASSERT_TRUE(events.Register("q/reserve", "a", [&] { ++a; }).ok());
  ASSERT_TRUE(events.Register("q/reserve", "a", [&] { a += 10; }).ok()) << "replaces the first";
  ASSERT_TRUE(events.Register("q/reserve", "b", [&] { ++b; }).ok());
  events.Fire("q/reserve");
  events.Fire("q/reserve");
  // Two fires at 10 each: the replaced listener would have added 2 more. The third fire, after b
  // is removed, brings a to 30.
  EXPECT_EQ(a, 20);
  EXPECT_EQ(b, 2);
  events.UnRegister("q/reserve", "b");
  events.UnRegister("q/reserve", "unknown");
  events.Fire("q/reserve");
  EXPECT_EQ(b, 2);
  EXPECT_EQ(a, 30);
}

TEST(EventsTest, UnknownEventsAndReplacedEvents) {
  DBEvents events;
  events.Fire("nothing");  // does nothing
  events.UnRegister("nothing", "a");
  EXPECT_EQ(events.Register("q/query", "a", [] {}).Message(), "event \"q/query\" not found");

  events.NewEvent("q/query");
  int fired = 0;
  ASSERT_TRUE(events.Register("q/query", "a", [&] { ++fired; }).ok());
  // The listener belonged to the old event object, and Fire looks the name up afresh, so fired
  // stays 0.
  events.NewEvent("q/query");  // a new event without the old listeners
  events.Fire("q/query");
  EXPECT_EQ(fired, 0);
}

TEST(EventWaiterTest, AFireAfterTheWaiterWasMadeIsNotLost) {
  DBEvents events;
  events.NewEvent("q/reserve");
  events.Fire("q/reserve");  // before the waiter: not for it
  EventWaiter waiter(events, "q/reserve", "proc");
  ASSERT_TRUE(waiter.registerError().ok());
  // The first Wait uses up this deadline, so the later calls start at or after it. They can still
  // return true, because the fire count is checked before giving up.
  auto soon = SteadyClock::now() + milliseconds(50);
  EXPECT_FALSE(waiter.Wait(soon));
  events.Fire("q/reserve");
  events.Fire("q/reserve");
  EXPECT_TRUE(waiter.Wait(soon));
  EXPECT_FALSE(waiter.Wait(soon)) << "fires before a wait wake it once";
  events.Fire("q/reserve");
  EXPECT_TRUE(waiter.Wait(soon));
}

TEST(EventWaiterTest, AWaiterLeavesNoListenerBehind) {
  DBEvents events;
  events.NewEvent("q/reserve");
  int others = 0;
  ASSERT_TRUE(events.Register("q/reserve", "other", [&] { ++others; }).ok());
  {
    EventWaiter waiter(events, "q/reserve", "proc");
    events.Fire("q/reserve");
    EXPECT_TRUE(waiter.Wait(SteadyClock::now() + milliseconds(50)));
  }
  // Gone with the waiter; the other listener stays.
  events.Fire("q/reserve");
  // One fire inside the block and one after it. The waiter's destructor removes only its own id.
  EXPECT_EQ(others, 2);
}

TEST(EventWaiterTest, AFireFromAnotherThreadEndsTheWaitAndNoneMeansTheDeadline) {
  DBEvents events;
  events.NewEvent("q/reserve");
  EventWaiter waiter(events, "q/reserve", "proc");
  auto start = SteadyClock::now();
  EXPECT_FALSE(waiter.Wait(start + milliseconds(100)));
  EXPECT_GE(SteadyClock::now() - start, milliseconds(100));

  std::thread firer([&] {
    std::this_thread::sleep_for(milliseconds(50));
    events.Fire("q/reserve");
  });
  // This Wait uses the listener that the timed-out Wait registered, and should end after about 50
  // ms.
  EXPECT_TRUE(waiter.Wait(SteadyClock::now() + std::chrono::seconds(30)));
  firer.join();
}

TEST(EventWaiterTest, AWaiterOnAnUnknownEventReportsItAndOnlyTimesOut) {
  DBEvents events;
  EventWaiter waiter(events, "q/reserve", "proc");
  EXPECT_EQ(waiter.registerError().Message(), "event \"q/reserve\" not found");
  EXPECT_FALSE(waiter.Wait(SteadyClock::now() + milliseconds(10)));
}

TEST(EventWaiterTest, WaitersComingAndGoingWhileFiresRunNeverMissAFireAfterRegistering) {
  DBEvents events;
  events.NewEvent("q/reserve");
  std::atomic<bool> stop{false};
  std::thread firer([&] {
    while (!stop) events.Fire("q/reserve");
  });
  std::vector<std::thread> waiters;
  std::atomic<int> woken{0};
  for (int t = 0; t < 8; ++t) {
    waiters.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Each thread has its own id, so no waiter replaces another's listener; within a thread
        // the previous waiter is destroyed before the id is used again.
        EventWaiter waiter(events, "q/reserve", "proc-" + std::to_string(t));
        if (waiter.Wait(SteadyClock::now() + std::chrono::seconds(30))) ++woken;
      }
    });
  }
  for (auto& w : waiters) w.join();
  // The firing must go on until every waiter is joined, since a waiter needs a fire made after it
  // was constructed. Stopping sooner could leave the last ones to run out their 30 seconds and
  // bring woken below 1600.
  stop = true;
  firer.join();
  EXPECT_EQ(woken.load(), 8 * 200);
}

}  // namespace
}  // namespace kopa::kopaqueue
