/*
 * Checks that a bus hands each fired value to the listeners registered at that moment, in the
 * background and concurrently, and that destroying a bus first finishes its queued calls.
 * Listeners report through atomics and promises, which the tests await with time limits or read
 * after the bus's scope has ended. The last tests cover a throwing listener, in a child process,
 * and the shared process-wide bus.
 */
#include "eventbus/eventbus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "klog/klog.h"
#include "utils/flag/flags.h"

namespace kopa::eventbus {
namespace {

namespace flag = utils::flag;

using namespace std::chrono_literals;

// Waits, bounded, until count reaches want.
bool WaitFor(std::atomic<int>& count, int want) {
  // 500 polls of 10ms bound the wait at about 5 seconds.
  for (int i = 0; i < 500 && count.load() < want; ++i) std::this_thread::sleep_for(10ms);
  return count.load() >= want;
}

TEST(EventBusTest, EveryListenerGetsTheFiredValue) {
  Bus bus(4);
  std::atomic<int> calls{0};
  std::promise<std::string> first, second;
  bus.Register("node-updated", [&](const std::any& v) { first.set_value(std::any_cast<std::string>(v)); ++calls; });
  bus.Register("node-updated", [&](const std::any& v) { second.set_value(std::any_cast<std::string>(v)); ++calls; });
  bus.Fire("node-updated", std::string("node-1"));
  auto f1 = first.get_future(), f2 = second.get_future();
  ASSERT_EQ(f1.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(f2.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f1.get(), "node-1");
  EXPECT_EQ(f2.get(), "node-1");
  // The bus is declared first and therefore destroyed last. Waiting for both increments, the
  // listeners' final step, keeps them from touching calls or the promises after those are gone.
  EXPECT_TRUE(WaitFor(calls, 2));
}

TEST(EventBusTest, UnknownEventAndLateListenersSeeNothing) {
  std::atomic<int> calls{0};
  {
    Bus bus(2);
    bus.Fire("nobody-listens", 1);  // no event: nothing happens
    // Fired before the registration below; the value is not stored for listeners that come later.
    bus.Fire("node-updated", 1);
    bus.Register("node-updated", [&](const std::any&) { ++calls; });
    // Adds 100 so that a call to the wrong event's listener can be told from a late delivery.
    bus.Register("other", [&](const std::any&) { calls += 100; });
  }  // the bus's destructor runs every queued call before it returns
  EXPECT_EQ(calls.load(), 0);
}

TEST(EventBusTest, FireReturnsWithoutWaitingForListeners) {
  Bus bus(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> done{0};
  bus.Register("e", [&, released](const std::any&) {
    // If Fire ran the listener itself, this wait would time out before release is set, done would
    // stay 0 and the final check would fail.
    if (released.wait_for(5s) == std::future_status::ready) ++done;
  });
  bus.Fire("e", 0);  // would block here if Fire waited for the listener
  EXPECT_EQ(done.load(), 0);
  release.set_value();
  EXPECT_TRUE(WaitFor(done, 1));
}

TEST(EventBusTest, ListenersRunConcurrently) {
  // Each listener waits (bounded) for the other to have started: both see the
  // other only when they run at the same time.
  Bus bus(2);
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  std::atomic<int> saw_other{0}, finished{0};
  auto listener = [&](const std::any&) {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    // Waiting releases mu, so the other listener can enter. Run one after the other, the first
    // would time out with started at 1 and only the second would count, leaving saw_other at 1.
    if (cv.wait_for(lock, 5s, [&] { return started == 2; })) ++saw_other;
    ++finished;
  };
  bus.Register("e", listener);
  bus.Register("e", listener);
  bus.Fire("e", 0);
  ASSERT_TRUE(WaitFor(finished, 2));
  EXPECT_EQ(saw_other.load(), 2);
}

TEST(EventBusTest, ManyFiresAreAllDeliveredOnFewThreads) {
  std::atomic<int> sum{0};
  {
    Bus bus(3);
    bus.Register("n", [&](const std::any& v) { sum += std::any_cast<int>(v); });
    for (int i = 1; i <= 1000; ++i) bus.Fire("n", i);
  }
  // 1 + 2 + ... + 1000 = 1000 * 1001 / 2. The sum is complete here because the bus has already
  // been destroyed.
  EXPECT_EQ(sum.load(), 500500);
}

TEST(EventBusDeathTest, ThrowingListenerEndsTheProcessThroughThePanicCatcher) {
  // The threadsafe style runs the child as a fresh execution of the test binary, which suits code
  // that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        flag::FlagSet set("eventbus_test", flag::ContinueOnError);
        klog::InitFlags(&set);
        (void)set.Parse({"-logtostderr"});  // no log files from the dying child
        Bus bus(2);
        bus.Register("e", [](const std::any&) { throw std::logic_error("listener bug"); });
        bus.Fire("e", 0);
        std::this_thread::sleep_for(5s);  // the panic ends the process long before
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "panic caught: listener bug");
}

TEST(EventBusTest, ProcessWideBusIsOneObject) {
  EXPECT_EQ(&GetBusInstance(), &GetBusInstance());
  std::promise<int> got;
  GetBusInstance().Register("eventbus-test", [&](const std::any& v) { got.set_value(std::any_cast<int>(v)); });
  // Registration and firing each fetch the bus anew, so the value arrives only if both get the
  // same object.
  GetBusInstance().Fire("eventbus-test", 7);
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), 7);
}

}  // namespace
}  // namespace kopa::eventbus
