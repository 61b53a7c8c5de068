/*
 * Checks who is woken, and in what order, by running real waits on threads of their own. A test
 * starts a waiter and polls waiting() until it is queued before it starts the next, which fixes
 * the order of the queue. That a waiter was not woken can only be seen by sleeping a little and
 * finding it still waiting. The tests play the part of a woken query themselves by calling PassOn
 * or by waiting again as the holder.
 */
#include "kopaqueue/wakeups.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace kopa::kopaqueue {
namespace {

using kopa::testing::Eventually;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A query waiting in its own thread, from a given put on, for a node that
// is there as long as ctx runs.
struct Waiting {
  // The wait starts without the look (holding is false) and works on its own copy of seen. The
  // future comes from std::async, so its destructor blocks until the wait has ended; the
  // QueryWakeups must therefore be declared before this object.
  Waiting(QueryWakeups& wakeups, uint64_t seen, std::chrono::nanoseconds timeout = seconds(20),
          Context ctx = Context::Background())
      : result(std::async(std::launch::async, [&wakeups, seen, timeout, ctx]() mutable {
          return wakeups.Wait(seen, timeout, false, ctx);
        })) {}
  // A zero timeout only polls, and the result can still be fetched afterwards.
  bool Ended() { return result.wait_for(milliseconds(0)) == std::future_status::ready; }
  std::future<bool> result;
};

// A reservation waiting in its own thread until a deadline, from a given
// announcement on.
struct Reserving {
  // The generation is read in the constructing thread, before the new one starts, so a Wake after
  // construction ends the wait even if the thread has not reached Wait yet.
  Reserving(ReserveWaiters& waiters, std::chrono::milliseconds within = milliseconds(20000))
      : result(std::async(std::launch::async, [&waiters, within, seen = waiters.generation()]() mutable {
          return waiters.Wait(seen, std::chrono::steady_clock::now() + within);
        })) {}
  bool Ended() { return result.wait_for(milliseconds(0)) == std::future_status::ready; }
  std::future<bool> result;
};

TEST(ReserveWaitersTest, EachAnnouncedTaskWakesOneReservationLongestWaitingFirst) {
  ReserveWaiters waiters;
  std::vector<std::unique_ptr<Reserving>> reserving;
  for (size_t i = 1; i <= 4; ++i) {
    reserving.push_back(std::make_unique<Reserving>(waiters));
    // Without this pause the threads could queue in any order, and the checks on who wakes first
    // would mean nothing.
    ASSERT_TRUE(Eventually([&] { return waiters.waiting() == i; }));
  }
  waiters.Wake(2);
  ASSERT_TRUE(Eventually([&] { return reserving[0]->Ended() && reserving[1]->Ended(); }));
  EXPECT_TRUE(reserving[0]->result.get());
  EXPECT_TRUE(reserving[1]->result.get());
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(reserving[2]->Ended()) << "two tasks, two wake-ups";
  EXPECT_EQ(waiters.waiting(), 2u);
  // More tasks than waiters: both remaining ones wake, and the surplus remains only in the
  // generation count.
  waiters.Wake(5);
  ASSERT_TRUE(Eventually([&] { return reserving[2]->Ended() && reserving[3]->Ended(); }));
  EXPECT_EQ(waiters.waiting(), 0u);
}

TEST(ReserveWaitersTest, AnAnnouncementBeforeTheWaitEndsItAtOnceAndNoneMeansTheDeadline) {
  ReserveWaiters waiters;
  uint64_t seen = waiters.generation();
  waiters.Wake(1);  // while the reservation looked
  // The generation is 1 and seen is 0, so the call returns without parking and sets seen to 1.
  // That is why the second Wait below runs to its deadline.
  EXPECT_TRUE(waiters.Wait(seen, std::chrono::steady_clock::now() + seconds(20)));
  EXPECT_EQ(seen, waiters.generation());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(waiters.Wait(seen, start + milliseconds(100)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(100));
}

TEST(QueryWakeupsTest, APutWakesTheLongestWaitingQueryAndAWokenOnePassesOn) {
  QueryWakeups wakeups;
  Waiting first(wakeups, wakeups.generation());
  ASSERT_TRUE(Eventually([&] { return wakeups.waiting() == 1; }));
  Waiting second(wakeups, wakeups.generation());
  ASSERT_TRUE(Eventually([&] { return wakeups.waiting() == 2; }));
  Waiting third(wakeups, wakeups.generation());
  ASSERT_TRUE(Eventually([&] { return wakeups.waiting() == 3; }));

  // The generation goes from 0 to 1, and the first query now holds the look.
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
  // Stands for the first query having found a task. The look moves to the second, which has not
  // looked since the put.
  wakeups.PassOn();
  ASSERT_TRUE(Eventually([&] { return second.Ended(); }));
  EXPECT_TRUE(second.result.get());
  wakeups.PassOn();
  ASSERT_TRUE(Eventually([&] { return third.Ended(); }));
  // The only query left noted generation 1 and the generation is still 1, so nobody takes the look
  // and it ends.
  wakeups.PassOn();
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(again.Ended()) << "it has seen the newest put";
  // The generation becomes 2, above what the query noted, and nobody holds the look, so this put
  // wakes it directly.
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
  // With a holder present the put only raises the generation to 2.
  wakeups.Fire();
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(second.Ended()) << "the holder of the look sees the second put too";

  // The holder found nothing ready and waits again: the look has ended, and
  // the next put wakes the longest waiting.
  uint64_t seen = wakeups.generation();
  // The query has noted generation 2, so it does not return at once; passing true for holding
  // gives up the look, and it queues behind the second.
  auto holder =
      std::async(std::launch::async, [&] { return wakeups.Wait(seen, seconds(20), true, Context::Background()); });
  ASSERT_TRUE(Eventually([&] { return wakeups.waiting() == 2; }));
  EXPECT_FALSE(second.Ended());
  wakeups.Fire();
  ASSERT_TRUE(Eventually([&] { return second.Ended(); }));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(holder.wait_for(milliseconds(0)), std::future_status::timeout) << "one wake-up per put";
  // The second query passes on the look; the other one noted 2 and the generation is now 3, so it
  // is next.
  wakeups.PassOn();
  EXPECT_TRUE(holder.get());
}

TEST(QueryWakeupsTest, AQueryWhoseNodeHungUpStopsWaitingAndWhatWouldHaveWokenItPassesOn) {
  QueryWakeups wakeups;
  auto [node, hangUp] = Context::Background().WithCancel();
  Waiting gone(wakeups, wakeups.generation(), seconds(20), node);
  ASSERT_TRUE(Eventually([&] { return wakeups.waiting() == 1; }));
  Waiting live(wakeups, wakeups.generation());
  ASSERT_TRUE(Eventually([&] { return wakeups.waiting() == 2; }));
  hangUp();
  // The cancelled context wakes the parked thread, which leaves the queue without having held the
  // look, so there is nothing to pass on.
  ASSERT_TRUE(Eventually([&] { return gone.Ended(); })) << "its wait ends with the node";
  EXPECT_FALSE(gone.result.get());
  wakeups.Fire();
  ASSERT_TRUE(Eventually([&] { return live.Ended(); })) << "the put wakes the node that is there";
  EXPECT_TRUE(live.result.get());

  // live now holds the look; a put during it wakes nobody new. Its node
  // hangs up before it looks again: the next waiting query takes the look.
  uint64_t seen = wakeups.generation();
  Waiting next(wakeups, seen);
  ASSERT_TRUE(Eventually([&] { return wakeups.waiting() == 1; }));
  // The live query holds the look, so this put raises the generation to 2 and the query that noted
  // 1 stays parked.
  wakeups.Fire();
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(next.Ended());
  // The ended context is checked before the generation: although 2 is above the noted 1, the call
  // returns false, gives up the look and wakes the next query.
  EXPECT_FALSE(wakeups.Wait(seen, seconds(20), true, node));
  ASSERT_TRUE(Eventually([&] { return next.Ended(); }));
  EXPECT_TRUE(next.result.get());
}

TEST(QueryWakeupsTest, APutBetweenTheLookAndTheWaitEndsTheWaitAtOnce) {
  QueryWakeups wakeups;
  uint64_t seen = wakeups.generation();
  wakeups.Fire();
  // Nobody was queued when the put came, so only the comparison of generations keeps it from being
  // missed.
  EXPECT_TRUE(wakeups.Wait(seen, seconds(20), false, Context::Background()));
  EXPECT_EQ(seen, wakeups.generation());
}

TEST(QueryWakeupsTest, AWaitRunsOutAfterItsTimeoutAndEveryPutStartsItAnew) {
  QueryWakeups wakeups;
  uint64_t seen = wakeups.generation();
  EXPECT_FALSE(wakeups.Wait(seen, milliseconds(50), false, Context::Background())) << "nothing came";

  Waiting woken(wakeups, wakeups.generation(), milliseconds(600));
  ASSERT_TRUE(Eventually([&] { return wakeups.waiting() == 1; }));
  Waiting passedOver(wakeups, wakeups.generation(), milliseconds(600));
  ASSERT_TRUE(Eventually([&] { return wakeups.waiting() == 2; }));
  std::this_thread::sleep_for(milliseconds(400));
  wakeups.Fire();
  // This query takes the look and never passes it on, so the other one is not woken and can only
  // time out.
  EXPECT_TRUE(woken.result.get());
  // Without the put the other would run out 600 ms after it began; the put
  // 400 ms in starts its 600 ms anew.
  std::this_thread::sleep_for(milliseconds(350));
  // The put does not wake this thread. Its park ends at about 600 ms, it then finds a deadline
  // counted from the put, about 1000 ms, and parks again; the check falls at about 750 ms.
  EXPECT_FALSE(passedOver.Ended());
  ASSERT_EQ(passedOver.result.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_FALSE(passedOver.result.get());
}

}  // namespace
}  // namespace kopa::kopaqueue
