/*
 * Drives QueryWakeups from real threads and checks which waiting query a put wakes, when the look
 * moves on and how long a wait lasts. Waiting queries run Wait in std::async threads, and a test
 * starts the next one only once waiting() has counted the one before, so their order in the list
 * is known. The test thread calls Fire for a put and PassOn in place of the woken query. A wake-up
 * that must not happen cannot be awaited, so the tests sleep before they check that a query still
 * waits.
 */
#include "kopaqueue/query_wakeups.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "support/eventually.h"

namespace kopa::kopaqueue {
namespace {

using kopa::testing::Eventually;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A query waiting in its own thread, from a given put on.
struct Waiting {
  // seen is the lambda's own copy, so the test never gets the value Wait stores in it. The future
  // comes from std::async, so its destructor blocks until the wait ends; wakeups must be declared
  // first to outlive it.
  Waiting(QueryWakeups& wakeups, uint64_t seen, std::chrono::nanoseconds timeout = seconds(20))
      : result(std::async(std::launch::async, [&wakeups, seen, timeout]() mutable {
          return wakeups.Wait(seen, timeout, false);
        })) {}
  bool Ended() { return result.wait_for(milliseconds(0)) == std::future_status::ready; }
  std::future<bool> result;
};

TEST(QueryWakeupsTest, APutWakesTheLongestWaitingQueryAndAWokenOnePassesOn) {
  QueryWakeups wakeups;
  Waiting first(wakeups, wakeups.generation());
  ASSERT_TRUE(Eventually([&] { return wakeups.waiting() == 1; }));
  Waiting second(wakeups, wakeups.generation());
  ASSERT_TRUE(Eventually([&] { return wakeups.waiting() == 2; }));
  Waiting third(wakeups, wakeups.generation());
  ASSERT_TRUE(Eventually([&] { return wakeups.waiting() == 3; }));

  wakeups.Fire();
  ASSERT_TRUE(Eventually([&] { return first.Ended(); }));
  EXPECT_TRUE(first.result.get());
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(second.Ended()) << "one wake-up per put";
  EXPECT_EQ(wakeups.waiting(), 2u);

  // The first looked after the put and waits again: it is not woken for it
  // a second time.
  Waiting again(wakeups, wakeups.generation());
  ASSERT_TRUE(Eventually([&] { return wakeups.waiting() == 3; }));
  // Stands in for first: holders_ falls from 1 to 0, then WakeNext gives the look to second and
  // makes it 1 again.
  wakeups.PassOn();
  ASSERT_TRUE(Eventually([&] { return second.Ended(); }));
  EXPECT_TRUE(second.result.get());
  wakeups.PassOn();
  ASSERT_TRUE(Eventually([&] { return third.Ended(); }));
  wakeups.PassOn();
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(again.Ended()) << "it has seen the newest put";
  wakeups.Fire();
  ASSERT_TRUE(Eventually([&] { return again.Ended(); }));
  EXPECT_TRUE(again.result.get());
}

TEST(QueryWakeupsTest, APutWhileAQueryHoldsTheLookWakesNobodyNewUntilTheLookEnds) {
  QueryWakeups wakeups;
  Waiting first(wakeups, wakeups.generation());
  ASSERT_TRUE(Eventually([&] { return wakeups.waiting() == 1; }));
  Waiting second(wakeups, wakeups.generation());
  ASSERT_TRUE(Eventually([&] { return wakeups.waiting() == 2; }));

  wakeups.Fire();
  ASSERT_TRUE(Eventually([&] { return first.Ended(); }));
  wakeups.Fire();
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(second.Ended()) << "the holder of the look sees the second put too";

  // The holder found nothing ready and waits again: the look has ended, and
  // the next put wakes the longest waiting.
  uint64_t seen = wakeups.generation();
  // seen is already 2, the newest put, so Wait does not return at once. With holding true it
  // lowers holders_ from 1 to 0 and queues behind second.
  auto holder = std::async(std::launch::async, [&] { return wakeups.Wait(seen, seconds(20), true); });
  ASSERT_TRUE(Eventually([&] { return wakeups.waiting() == 2; }));
  EXPECT_FALSE(second.Ended());
  wakeups.Fire();
  ASSERT_TRUE(Eventually([&] { return second.Ended(); }));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(holder.wait_for(milliseconds(0)), std::future_status::timeout) << "one wake-up per put";
  wakeups.PassOn();
  EXPECT_TRUE(holder.get());
}

TEST(QueryWakeupsTest, APutBetweenTheLookAndTheWaitEndsTheWaitAtOnce) {
  QueryWakeups wakeups;
  uint64_t seen = wakeups.generation();
  wakeups.Fire();
  // generation_ is 1 and seen 0, so Wait returns before it joins the list.
  EXPECT_TRUE(wakeups.Wait(seen, seconds(20), false));
  EXPECT_EQ(seen, wakeups.generation());
}

TEST(QueryWakeupsTest, AWaitRunsOutAfterItsTimeoutAndEveryPutStartsItAnew) {
  QueryWakeups wakeups;
  uint64_t seen = wakeups.generation();
  EXPECT_FALSE(wakeups.Wait(seen, milliseconds(50), false)) << "nothing came";

  Waiting woken(wakeups, wakeups.generation(), milliseconds(600));
  ASSERT_TRUE(Eventually([&] { return wakeups.waiting() == 1; }));
  Waiting passedOver(wakeups, wakeups.generation(), milliseconds(600));
  ASSERT_TRUE(Eventually([&] { return wakeups.waiting() == 2; }));
  // The check further down comes about 750 ms after the start: past the first deadline at 600 ms,
  // before the new one at about 1000 ms.
  std::this_thread::sleep_for(milliseconds(400));
  wakeups.Fire();
  EXPECT_TRUE(woken.result.get());
  // Without the put the other would run out 600 ms after it began; the put
  // 400 ms in starts its 600 ms anew.
  std::this_thread::sleep_for(milliseconds(350));
  EXPECT_FALSE(passedOver.Ended());
  ASSERT_EQ(passedOver.result.wait_for(seconds(10)), std::future_status::ready);
  // woken never passes the look on, so passedOver ends by its timeout.
  EXPECT_FALSE(passedOver.result.get());
}

}  // namespace
}  // namespace kopa::kopaqueue
