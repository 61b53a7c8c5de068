#include "utils/coalescing_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "support/eventually.h"

namespace kopa::utils {
namespace {

using namespace std::chrono_literals;

// Work that remembers the newest value and how many pieces it merged.
struct Counted {
  int newest = 0;
  int pieces = 1;
  void Merge(Counted&& newer) {
    newest = newer.newest;
    pieces += newer.pieces;
  }
};

// A key's runs never overlap, nothing is lost (every piece is merged into
// some run), and the newest value is what the last run of a key sees.
TEST(CoalescingSchedulerTest, RunsOfAKeyNeverOverlapAndNothingIsLost) {
  std::mutex mu;
  std::map<std::string, int> running, lastSeen, pieces;
  std::atomic<int> overlaps{0};
  CoalescingScheduler<Counted> scheduler(4, [&](const std::string& key, Counted work) {
    {
      std::lock_guard lock(mu);
      if (running[key]++ > 0) ++overlaps;
    }
    std::this_thread::sleep_for(1ms);
    std::lock_guard lock(mu);
    --running[key];
    lastSeen[key] = work.newest;
    pieces[key] += work.pieces;
  });
  constexpr int kKeys = 10, kEach = 200;
  std::vector<std::thread> producers;
  for (int p = 0; p < 2; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        for (int k = p; k < kKeys; k += 2) scheduler.Enqueue("n" + std::to_string(k), Counted{i});
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(scheduler.WaitIdle(10s));
  EXPECT_EQ(overlaps.load(), 0);
  for (int k = 0; k < kKeys; ++k) {
    const std::string key = "n" + std::to_string(k);
    EXPECT_EQ(pieces[key], kEach) << key;
    EXPECT_EQ(lastSeen[key], kEach - 1) << key;
  }
}

// Work keeps coming while every run is stuck: the backlog stays at one entry
// per key, and it all runs once the runs can go on.
TEST(CoalescingSchedulerTest, TheBacklogIsBoundedByTheKeys) {
  std::atomic<bool> stuck{true};
  std::atomic<int> started{0};
  std::atomic<int> runs{0};
  CoalescingScheduler<Counted> scheduler(2, [&](const std::string&, Counted) {
    ++started;
    while (stuck.load()) std::this_thread::sleep_for(1ms);
    ++runs;
  });
  for (int i = 0; i < 1000; ++i) scheduler.Enqueue("n" + std::to_string(i % 50), Counted{i});
  ASSERT_TRUE(kopa::testing::Eventually([&] { return started.load() == 2; }));
  for (int i = 0; i < 1000; ++i) scheduler.Enqueue("n" + std::to_string(i % 50), Counted{i});
  EXPECT_EQ(scheduler.Backlog(), 50u) << "two keys run, and every key has one merged entry waiting";
  stuck = false;
  ASSERT_TRUE(scheduler.WaitIdle(10s));
  EXPECT_EQ(runs.load(), 52) << "the two stuck runs, then one run per key for all that waited";
}

}  // namespace
}  // namespace kopa::utils
