/*
 * Runs KeepWatching on a second thread over in-memory queues, so no store is needed. One test
 * records the order of callbacks across a replaced watch, the other bounds how often a watch that
 * ends at once is remade. Both cancel the context and join the thread before checking results.
 */
#include "db/keep_watching.h"

#include <gtest/gtest.h>

#include <thread>

#include "db/testing/store_testing.h"

namespace kopa::db {
namespace {

using namespace std::chrono_literals;
using cent_common::DBEvent;
using Queue = platform::etcd::HandoverQueue<DBEvent>;

TEST(KeepWatchingTest, ReplacesEndedWatchesAndSaysSoAfterTheNewOneStands) {
  db::testing::LogToStderr(0);
  auto first = std::make_shared<Queue>(8);
  auto second = std::make_shared<Queue>(8);
  // Queued before the loop starts: the expected order relies on events pushed before Close still
  // being delivered.
  first->Push({"PUT", "k/1"});
  first->Push({"DELETE", "k/1"});
  first->Close();  // the store ended the first watch
  second->Push({"PUT", "k/2"});

  auto [stop, cancel] = Context::Background().WithCancel();
  std::mutex mu;
  std::vector<std::string> seen;
  auto note = [&](std::string what) {
    // The loop thread appends while the test thread polls the size; after the join, seen is read
    // without the lock.
    std::lock_guard lock(mu);
    seen.push_back(std::move(what));
  };
  auto count = [&] {
    std::lock_guard lock(mu);
    return seen.size();
  };
  std::atomic<int> watches{0};
  std::thread loop([&, stop = stop] {
    KeepWatching(
        stop, first,
        [&] {
          ++watches;
          note("watch");
          return second;
        },
        [&](const DBEvent& e) { note(e.Type + " " + e.Key); }, [&] { note("restart"); }, 0ms);
  });
  // The second watch's event, then nothing until stopped.
  for (int i = 0; i < 500 && count() < 5; ++i) std::this_thread::sleep_for(2ms);
  cancel();
  loop.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"PUT k/1", "DELETE k/1", "watch", "restart", "PUT k/2"}));
  EXPECT_EQ(watches.load(), 1);
  EXPECT_TRUE(second->closed()) << "the last queue is closed on the way out";
  klog::testing::Reset();
}

TEST(KeepWatchingTest, AWatchThatEndsAtOnceIsMadeAgainOnlyAfterThePause) {
  db::testing::LogToStderr(0);
  auto [stop, cancel] = Context::Background().WithCancel();
  std::atomic<int> watches{0};
  auto closed = [] {
    auto q = std::make_shared<Queue>();
    q->Close();
    return q;
  };
  std::thread loop([&, stop = stop] {
    KeepWatching(
        stop, closed(),
        [&] {
          ++watches;
          return closed();
        },
        [](const DBEvent&) {}, [] {}, 100ms);
  });
  // With a 100ms pause, new watches fall due near 100, 200 and 300ms, so about three; the bounds
  // leave room for scheduling delays.
  std::this_thread::sleep_for(350ms);
  cancel();
  loop.join();
  EXPECT_GE(watches.load(), 2);
  EXPECT_LE(watches.load(), 4) << "a store that ends every watch at once is not asked in a tight loop";
  klog::testing::Reset();
}

}  // namespace
}  // namespace kopa::db
