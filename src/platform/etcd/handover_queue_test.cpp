/*
 * Exercises the queue's promises to its two sides: order, capacity, withdrawal of entries nobody
 * took, and release of waiting threads by Close or by a context that ends. Writers run on their
 * own threads where a Push may block, and waits that could hang are mostly bounded by a context.
 * The last test runs the readers on a handler pool with one thread to show that a waiting Pop does
 * not occupy it.
 */
#include "platform/etcd/handover_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform/http/handler_pool.h"

namespace kopa::platform::etcd {
namespace {

using namespace std::chrono_literals;

// Returns the context and passes its cancel function out through the parameter. Tests reuse one
// variable, so they call it before the next Within overwrites it.
Context Within(std::chrono::milliseconds timeout, std::function<void()>& cancel) {
  auto [ctx, c] = Context::Background().WithTimeout(timeout);
  cancel = c;
  return ctx;
}

TEST(HandoverQueueTest, UnbufferedPushWaitsForAReaderAndWithdrawsWhenNoneCame) {
  HandoverQueue<int> queue;
  std::function<void()> cancel;
  EXPECT_FALSE(queue.Push(1, Within(50ms, cancel)));
  cancel();
  // The entry was withdrawn: a reader finds nothing.
  EXPECT_EQ(queue.Pop(Within(20ms, cancel)), std::nullopt);
  cancel();
}

TEST(HandoverQueueTest, UnbufferedHandsOverEveryEntryInOrderThenEnds) {
  HandoverQueue<int> queue;
  std::vector<bool> accepted;
  // The vector belongs to the writer until join, after which the test reads it without a lock.
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) accepted.push_back(queue.Push(i));
    // An unbuffered Push returns true only after its entry was taken, so closing here cannot drop
    // the last one.
    queue.Close();
  });
  std::vector<int> got;
  while (auto v = queue.Pop()) got.push_back(*v);
  writer.join();
  ASSERT_EQ(got.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(got[i], i);
  EXPECT_EQ(std::count(accepted.begin(), accepted.end(), true), 200);
}

TEST(HandoverQueueTest, BufferedQueueHoldsItsCapacityAndIsDrainedAfterClose) {
  HandoverQueue<std::string> queue(2);
  EXPECT_TRUE(queue.Push("a"));
  EXPECT_TRUE(queue.Push("b"));
  std::function<void()> cancel;
  // Both places are taken, so this waits out its 30 ms and leaves nothing behind: the drain below
  // finds just "a" and "b".
  EXPECT_FALSE(queue.Push("c", Within(30ms, cancel)));
  cancel();
  queue.Close();
  EXPECT_FALSE(queue.Push("d"));
  EXPECT_EQ(queue.Pop(), "a");
  EXPECT_EQ(queue.Pop(), "b");
  EXPECT_EQ(queue.Pop(), std::nullopt);
}

// A writer that found the queue full sleeps until the reader has freed half
// of it: whatever the capacity, it must be woken and everything arrive.
TEST(HandoverQueueTest, BufferedQueuesOfEveryCapacityHandOverALongRunInOrder) {
  // The wake-up point is capacity / 2 rounded down: 1 wakes the writer at 0 entries left, 3 at 1,
  // and 200 at 100.
  for (size_t capacity : {1, 2, 3, 8, 200}) {
    HandoverQueue<int> queue(capacity);
    constexpr int kCount = 5000;
    int pushed = 0;
    std::thread writer([&] {
      while (pushed < kCount && queue.Push(pushed)) ++pushed;
      queue.Close();
    });
    auto [ctx, cancel] = Context::Background().WithTimeout(10s);  // a lost wake-up ends here
    std::vector<int> got;
    while (auto v = queue.Pop(ctx)) got.push_back(*v);
    // Must be read before cancel(), which ends the context in any case.
    const bool stalled = ctx.Done();
    cancel();
    // The writer's Push has no deadline. If the reader gave up early, this is what releases it so
    // that join returns.
    queue.Close();
    writer.join();
    EXPECT_FALSE(stalled) << "capacity " << capacity;
    ASSERT_EQ(got.size(), static_cast<size_t>(kCount)) << "capacity " << capacity;
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i) << "capacity " << capacity;
  }
}

TEST(HandoverQueueTest, CloseReleasesABlockedWriterWithoutHandingOver) {
  HandoverQueue<int> queue;
  bool pushed = true;
  std::thread writer([&] { pushed = queue.Push(7); });
  // Gives the writer time to block. Should it come later, Push finds the queue closed and returns
  // false as well.
  std::this_thread::sleep_for(20ms);
  queue.Close();
  writer.join();
  EXPECT_FALSE(pushed);
  EXPECT_EQ(queue.Pop(), std::nullopt);
}

TEST(HandoverQueueTest, CancellingTheContextReleasesAWaitingReader) {
  HandoverQueue<int> queue;
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(queue.Pop(ctx), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  canceller.join();
  // The context ends one wait, not the queue.
  EXPECT_FALSE(queue.closed());
}

// A handler waiting for the next entry of a stream (its next page still
// being read) parks: the pool's one thread serves others meanwhile, and a
// context that ends wakes the reader.
TEST(HandoverQueueTest, HandlersWaitingForEntriesHoldNoThread) {
  boost::asio::io_context ioc;
  http::HandlerPool pool(ioc, {.threads = 1});
  HandoverQueue<int> queue(4);
  HandoverQueue<int> never;
  std::atomic<int> got{0};
  std::atomic<bool> gave_up{false};
  // Ten readers wait on an empty queue, and with the one below on a queue that is never filled,
  // eleven handlers are parked on one thread.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(pool.Start([&] {
      if (queue.Pop()) ++got;
    }));
  }
  ASSERT_TRUE(pool.Start([&] {
    std::function<void()> cancel;
    gave_up = !never.Pop(Within(100ms, cancel));
    cancel();
  }));
  std::promise<void> ran;
  ASSERT_TRUE(pool.Start([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready) << "a reader holds the thread";
  EXPECT_EQ(got.load(), 0);
  // The queue holds 4, so the later pushes may wait here until parked handlers resume and take
  // entries.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(queue.Push(i));
  // The handlers use this test's locals by reference, so they must have finished before the
  // results are read and the locals go away.
  pool.WaitIdle();
  EXPECT_EQ(got.load(), 10);
  EXPECT_TRUE(gave_up.load());
}

}  // namespace
}  // namespace kopa::platform::etcd
