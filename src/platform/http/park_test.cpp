/*
 * Checks that parking waits behave the same on a plain thread and inside a HandlerPool fiber,
 * where the thread must stay free for others. A typical pool test starts handlers that capture its
 * locals by reference, waits on a future or a bounded poll until they have got far enough, wakes
 * them, and calls WaitIdle before it reads the results. Pools with a single thread make the point
 * sharpest: one waiter that held the thread would stop everything behind it.
 */
#include "platform/http/park.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/handler_pool.h"

#include <boost/asio/io_context.hpp>

namespace kopa::platform::http {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Waits (bounded) until done() holds.
template <class F>
bool WaitUntil(F done, std::chrono::milliseconds limit = 10s) {
  // The deadline is fixed once, and done is tried before the clock is read, so a condition that
  // already holds succeeds whatever the limit.
  auto until = SteadyClock::now() + limit;
  while (!done()) {
    if (SteadyClock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The wakers of parked fibers, collected from their threads.
class Wakers {
 public:
  void Add(const ParkingSpot& spot) {
    std::lock_guard lock(mu_);
    wakers_.push_back(spot.waker());
  }
  // The wakers from the first-th on.
  std::vector<ParkingSpot::Waker> From(size_t first) {
    std::lock_guard lock(mu_);
    // Hands out copies, so the caller wakes without holding mu_. first is clamped to the size, so
    // asking past the end gives an empty vector instead of an invalid iterator.
    return {wakers_.begin() + static_cast<std::ptrdiff_t>(std::min(first, wakers_.size())), wakers_.end()};
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return wakers_.size();
  }

 private:
  std::mutex mu_;
  std::vector<ParkingSpot::Waker> wakers_;
};

TEST(ParkingSpotTest, OnAPlainThreadItBlocksKeepsAnEarlyWakeAndTimesOut) {
  EXPECT_FALSE(RunsAsHandler());
  ParkingSpot spot;
  spot.Wake();
  auto start = SteadyClock::now();
  EXPECT_TRUE(spot.Park(start + 5s)) << "a wake before the park is kept";
  // This park must run its full 50ms: had the first one not consumed the kept wake, it would
  // return true at once.
  EXPECT_FALSE(spot.Park(SteadyClock::now() + 50ms)) << "and used up";
  EXPECT_GE(SteadyClock::now() - start, 50ms);

  std::thread waker([w = spot.waker()] {
    std::this_thread::sleep_for(20ms);
    w.Wake();
  });
  EXPECT_TRUE(spot.Park(SteadyClock::now() + 5s));
  waker.join();
}

TEST(HandlerPoolTest, ParkedFibersHoldNoThread) {
  boost::asio::io_context ioc;
  HandlerPool pool(ioc, {.threads = 1});
  constexpr size_t kParked = 1000;
  Wakers wakers;
  std::atomic<size_t> woken{0};
  for (size_t i = 0; i < kParked; ++i) {
    ASSERT_TRUE(pool.Start([&] {
      EXPECT_TRUE(RunsAsHandler());
      ParkingSpot spot;
      wakers.Add(spot);
      if (spot.Park(SteadyClock::now() + 60s)) ++woken;
    }));
  }
  // Each fiber adds its waker just before it parks, so on one thread a count of 1000 means that at
  // least 999 have already given the thread up.
  ASSERT_TRUE(WaitUntil([&] { return wakers.size() == kParked; }));
  // The pool's one thread is free while a thousand fibers wait.
  std::promise<void> ran;
  ASSERT_TRUE(pool.Start([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(woken.load(), 0);

  for (auto& waker : wakers.From(0)) waker.Wake();
  pool.WaitIdle();
  EXPECT_EQ(woken.load(), kParked);
}

TEST(HandlerPoolTest, ADeadlineEndsAParkAndALaterWakeIsKeptForTheNextPark) {
  boost::asio::io_context ioc;
  HandlerPool pool(ioc, {.threads = 2});
  // Will point at a waker on the fiber's stack. That stays valid for the test body because the
  // fiber is blocked inside its lambda until woke_meanwhile is set, and timed_out orders the write
  // of the pointer before its use.
  ParkingSpot::Waker* waker = nullptr;
  std::promise<void> timed_out;
  std::promise<void> woke_meanwhile;
  std::vector<bool> results;
  ASSERT_TRUE(pool.Start([&] {
    ParkingSpot spot;
    ParkingSpot::Waker mine = spot.waker();
    waker = &mine;
    results.push_back(spot.Park(SteadyClock::now() + 50ms));
    timed_out.set_value();
    // Blocks this thread (not a park) until the test has woken the spot.
    woke_meanwhile.get_future().wait();
    auto before = SteadyClock::now();
    results.push_back(spot.Park(SteadyClock::now() + 10s));
    results.push_back(SteadyClock::now() - before < 5s);
  }));
  ASSERT_EQ(timed_out.get_future().wait_for(5s), std::future_status::ready);
  waker->Wake();
  woke_meanwhile.set_value();
  pool.WaitIdle();
  EXPECT_EQ(results, (std::vector<bool>{false, true, true}));
}

TEST(HandlerPoolTest, AWakeRacingTheDeadlineResumesTheFiberOnce) {
  boost::asio::io_context ioc;
  HandlerPool pool(ioc, {.threads = 4});
  constexpr size_t kFibers = 2000;
  Wakers wakers;
  std::atomic<size_t> parks{0};
  for (size_t i = 0; i < kFibers; ++i) {
    ASSERT_TRUE(pool.Start([&] {
      ParkingSpot spot;
      wakers.Add(spot);
      // Deadlines about when the wakes come; the second park meets a wake
      // or a timer left from the first.
      for (int round = 0; round < 2; ++round) {
        // Deadlines of 500 and then 1000 microseconds. The result is ignored, because either the
        // wake or the timer may win; what counts is that the park returns.
        spot.Park(SteadyClock::now() + std::chrono::microseconds(500 * (round + 1)));
        ++parks;
      }
    }));
  }
  std::thread waking([&] {
    // Takes only the wakers added since the last batch, so each spot is woken once. An empty batch
    // leaves done unchanged and the loop asks again until all 2000 have come.
    for (size_t done = 0; done < kFibers;) {
      auto batch = wakers.From(done);
      for (auto& waker : batch) waker.Wake();
      done += batch.size();
    }
  });
  waking.join();
  pool.WaitIdle();
  EXPECT_EQ(parks.load(), 2 * kFibers);
}

TEST(HandlerPoolTest, ALineThatDoesNotMoveIsReported) {
  std::mutex mu;
  std::vector<std::string> lines;
  boost::asio::io_context ioc;
  HandlerPool pool(ioc, {.threads = 1, .report = [&](std::string_view line) {
                      std::lock_guard lock(mu);
                      lines.emplace_back(line);
                    }});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Waiting on a std::shared_future blocks the pool's only thread instead of parking, so the next
  // handler has to stay in line.
  ASSERT_TRUE(pool.Start([released] { released.wait(); }));
  std::atomic<bool> second_ran{false};
  ASSERT_TRUE(pool.Start([&] { second_ran = true; }));
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return !lines.empty();
  }));
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "http: all 1 handler threads are busy; 1 requests wait for one");
  }
  EXPECT_FALSE(second_ran.load());
  release.set_value();
  pool.WaitIdle();
  EXPECT_TRUE(second_ran.load());
}

// Waiting in a ConditionVariable or for a ParkingMutex parks a handler: with
// a single thread, a fiber that holds the mutex across a long wait, fibers
// queued for the mutex and fibers waiting on the condition leave the thread
// to others; a plain thread waits on the same condition alongside.
TEST(HandlerPoolTest, WaitersOnAConditionOrAParkingMutexHoldNoThread) {
  boost::asio::io_context ioc;
  HandlerPool pool(ioc, {.threads = 1});
  ParkingMutex slow_section;
  std::mutex mu;
  ConditionVariable changed;
  bool ready = false;
  ParkingSpot holder_wait;
  std::atomic<bool> holding{false};
  std::atomic<int> through_section{0};
  std::atomic<int> saw_ready{0};
  ASSERT_TRUE(pool.Start([&] {
    std::lock_guard section(slow_section);
    holding = true;
    holder_wait.Park(SteadyClock::now() + 60s);  // as a store call under the lock would
    ++through_section;
  }));
  // The holder must own slow_section before the others start, or a queued fiber could pass through
  // first and the zero checked below would fail.
  ASSERT_TRUE(WaitUntil([&] { return holding.load(); }));
  constexpr int kQueued = 50;
  for (int i = 0; i < kQueued; ++i) {
    ASSERT_TRUE(pool.Start([&] {
      std::lock_guard section(slow_section);
      ++through_section;
    }));
    ASSERT_TRUE(pool.Start([&] {
      std::unique_lock lock(mu);
      while (!ready) changed.Wait(lock);
      ++saw_ready;
    }));
  }
  std::thread plain([&] {
    std::unique_lock lock(mu);
    while (!ready) changed.Wait(lock, SteadyClock::now() + 60s);
    ++saw_ready;
  });
  std::promise<void> ran;
  ASSERT_TRUE(pool.Start([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready) << "the one thread is held";
  EXPECT_EQ(through_section.load(), 0);
  EXPECT_EQ(saw_ready.load(), 0);

  holder_wait.Wake();
  {
    std::lock_guard lock(mu);
    // Set with mu held, so a waiter cannot find ready false and then miss the notification before
    // it has begun to wait.
    ready = true;
  }
  changed.NotifyAll();
  pool.WaitIdle();
  plain.join();
  // The holder and 50 queued fibers make 51 passes; 50 fibers and the plain thread make 51 that
  // saw ready.
  EXPECT_EQ(through_section.load(), kQueued + 1);
  EXPECT_EQ(saw_ready.load(), kQueued + 1);
}

TEST(HandlerPoolTest, AConditionWaitEndsAtItsDeadlineForFibersAndThreads) {
  boost::asio::io_context ioc;
  HandlerPool pool(ioc, {.threads = 1});
  std::mutex mu;
  ConditionVariable never;
  std::atomic<int> returned{0};
  // Run once as a fiber and once on a plain thread. Nobody notifies, and Wait is not in a loop
  // because only its return and the retaken lock are checked.
  auto wait_briefly = [&] {
    std::unique_lock lock(mu);
    never.Wait(lock, SteadyClock::now() + 50ms);
    EXPECT_TRUE(lock.owns_lock());
    ++returned;
  };
  ASSERT_TRUE(pool.Start(wait_briefly));
  std::thread plain(wait_briefly);
  plain.join();
  pool.WaitIdle();
  EXPECT_EQ(returned.load(), 2);
}

}  // namespace
}  // namespace kopa::platform::http
