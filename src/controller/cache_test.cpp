/*
 * Checks expiry, failure and snapshots with a clock the tests move by hand, so that no cache time
 * is waited out. The queries capture the test's locals by reference and run on whichever thread
 * lists a stale store. The last test has two such threads, one refreshing and one reading.
 */
#include "controller/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kopa::controller {
namespace {

using namespace std::chrono_literals;

CacheItems Tags(std::initializer_list<std::string> tags) {
  CacheItems items;
  for (const std::string& tag : tags) items[tag] = tag;
  return items;
}

TEST(CacheTest, ItemsStayFreshForTheCacheTime) {
  FakeClock clock(Time::FromUnix(1000));
  int queries = 0;
  InMemoryCache cache;
  // The only key is the number of the query that made it, so finding "2" shows that exactly two
  // have run.
  auto store = cache.NewStore("/vlan/", 120s, [&]() -> Result<CacheItems> { return Tags({std::to_string(++queries)}); },
                              clock);
  EXPECT_EQ((*store->List())->count("1"), 1u) << "a new store queries on its first list";
  // The clock reads 1120, which is not after 1000 + 120; at 1121 the items are stale.
  clock.Advance(120s);
  EXPECT_EQ((*store->List())->count("1"), 1u) << "still fresh at exactly the cache time";
  clock.Advance(1s);
  EXPECT_EQ((*store->List())->count("2"), 1u);
  cache.ClearStore("/vlan/");
  EXPECT_EQ((*store->List())->count("3"), 1u) << "cleared: stale at once";
  EXPECT_EQ(cache.GetStore("/vlan/"), store);
  cache.Clear();
  EXPECT_EQ(cache.GetStore("/vlan/"), nullptr);
}

TEST(CacheTest, AFailedQueryIsAnErrorUntilOneSucceeds) {
  FakeClock clock(Time::FromUnix(1000));
  bool failing = false;
  InMemoryCache cache;
  auto store = cache.NewStore(
      "s", 10s,
      [&]() -> Result<CacheItems> {
        if (failing) return NewError("store down");
        return Tags({"10"});
      },
      clock);
  ASSERT_TRUE(store->List().ok());
  failing = true;
  // One advance is enough for both failing calls: a failed query leaves the update time at 1000.
  clock.Advance(11s);
  EXPECT_EQ(store->List().error().Message(), "store down");
  EXPECT_FALSE(store->List().ok()) << "the next call queries again; the old items are not served";
  failing = false;
  auto items = store->List();
  ASSERT_TRUE(items.ok());
  EXPECT_EQ((*items)->count("10"), 1u);
}

// A caller keeps reading its snapshot while refreshes replace the items.
TEST(CacheTest, ASnapshotOutlivesTheRefreshesAfterIt) {
  FakeClock clock(Time::FromUnix(1000));
  std::atomic<int> generation{0};
  InMemoryCache cache;
  auto store = cache.NewStore(
      "s", 1s,
      [&]() -> Result<CacheItems> {
        CacheItems items;
        const int g = ++generation;
        // All hundred values carry one number, so a map mixing two refreshes would fail the
        // comparison below.
        for (int i = 0; i < 100; ++i) items[std::to_string(i)] = g;
        return items;
      },
      clock);
  std::atomic<bool> stop{false};
  std::thread refresher([&] {
    while (!stop) {
      // Two seconds exceed the cache time of one, so the items go stale on every pass.
      clock.Advance(2s);
      (void)store->List();
    }
  });
  // Reading on until the refresher has replaced the items a few times.
  const auto until = std::chrono::steady_clock::now() + 10s;
  // The time limit ends the loop if refreshes stall, and the last check then fails.
  while (generation.load() < 5 && std::chrono::steady_clock::now() < until) {
    auto snapshot = store->List();
    ASSERT_TRUE(snapshot.ok());
    const int first = std::any_cast<int>((*snapshot)->begin()->second);
    for (const auto& [key, value] : **snapshot) ASSERT_EQ(std::any_cast<int>(value), first) << "one generation";
  }
  stop = true;
  refresher.join();
  EXPECT_GE(generation.load(), 5);
}

}  // namespace
}  // namespace kopa::controller
