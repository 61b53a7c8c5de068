/*
 * Runs transactions through RunStm against a real etcd and checks what they leave in the store.
 * Conflicts are staged from inside the apply function: the fixture's own Put writes through the
 * client, not through the Stm, so it acts as a second writer between a run's reads and its commit.
 * Tests that stage one do it on the first run alone and then check that a second run happened. One
 * test instead lets threads collide on a shared counter.
 */
#include "platform/etcd/stm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/etcd/test_util.h"
#include "support/etcd_server.h"

namespace kopa::platform::etcd {
namespace {

using namespace std::chrono_literals;
using testing::MustClient;
using testing::TimedContext;

class StmTest : public kopa::testing::EtcdTest {
 protected:
  void SetUp() override {
    EtcdTest::SetUp();
    // MustClient records a failure and returns null when no client can be made; the assertion then
    // ends SetUp, and the test body is not run with a null client_.
    client_ = MustClient(etcd().endpoint());
    ASSERT_TRUE(client_);
  }

  // Commits at once, outside any Stm. A failed assertion here returns from this helper only, so
  // the calling test goes on.
  void Put(const std::string& key, const std::string& value) {
    TimedContext ctx(5s);
    ASSERT_TRUE(client_->Put(ctx, {.key = key, .value = value}).ok());
  }

  // A missing key gives "<absent>", which keeps it apart from a key holding an empty value. A
  // failed read gives the same text but also records a test failure.
  std::string Value(const std::string& key) {
    TimedContext ctx(5s);
    auto got = client_->Range(ctx, RangeRequest::Key(key));
    EXPECT_TRUE(got.ok());
    return got.ok() && !got->kvs.empty() ? got->kvs[0].value : "<absent>";
  }

  std::shared_ptr<Client> client_;
};

// Reads through the Stm, so a rerun computes from the value it reads then, not from an earlier
// one. An empty value counts as 0: "" becomes "1", and "100" becomes "101".
Error Increment(Stm& stm, const std::string& key) {
  auto value = stm.Get(key);
  if (!value.ok()) return value.error();
  stm.Put(key, std::to_string((value->empty() ? 0 : std::stoi(*value)) + 1));
  return Error();
}

TEST_F(StmTest, ConcurrentIncrementsAreNeverLost) {
  Put("counter", "100");
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::atomic<int> runs{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        TimedContext ctx(20s);
        auto result = RunStm(*client_, ctx, [&](Stm& stm) {
          // Counts attempts, not commits, so conflicts push it above the 80 increments. Its final
          // value depends on thread timing and is therefore printed, not asserted.
          ++runs;
          return Increment(stm, "counter");
        });
        if (!result.ok() || !result->succeeded) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 100 + 8 * 10 = 180; one lost update would leave 179.
  EXPECT_EQ(Value("counter"), std::to_string(100 + kThreads * kEach));
  std::printf("%d increments took %d runs\n", kThreads * kEach, runs.load());
}

TEST_F(StmTest, AReadKeyChangedBeforeTheCommitRerunsWithTheNewValue) {
  Put("a", "1");
  std::vector<std::string> seen;
  TimedContext ctx(5s);
  auto result = RunStm(*client_, ctx, [&](Stm& stm) -> Error {
    auto a = stm.Get("a");
    if (!a.ok()) return a.error();
    seen.push_back(*a);
    // Only the first run interferes. Writing on every run would invalidate each attempt in turn
    // until the context times out.
    if (seen.size() == 1) Put("a", "2");  // another writer, between read and commit
    stm.Put("copy", *a);
    return Error();
  });
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(Value("copy"), "2");
}

TEST_F(StmTest, AWrittenKeyChangedAfterTheSnapshotRerunsTheTransaction) {
  Put("x", "1");
  Put("y", "old");
  int runs = 0;
  TimedContext ctx(5s);
  auto result = RunStm(*client_, ctx, [&](Stm& stm) -> Error {
    ++runs;
    auto x = stm.Get("x");  // fixes the snapshot
    if (!x.ok()) return x.error();
    if (runs == 1) Put("y", "theirs");  // y is written below but never read
    // Run 1 loses to "theirs", and run 2 commits "mine-1" over it. The value is built from x,
    // which does not change.
    stm.Put("y", "mine-" + *x);
    return Error();
  });
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(Value("y"), "mine-1");
}

TEST_F(StmTest, ReadsSeeOneSnapshotAndTheRunsOwnWrites) {
  Put("p", "1");
  Put("q", "1");
  int runs = 0;
  TimedContext ctx(5s);
  auto result = RunStm(*client_, ctx, [&](Stm& stm) -> Error {
    ++runs;
    auto p = stm.Get("p");
    if (!p.ok()) return p.error();
    if (runs == 1) {
      // Reading q below makes it part of what run 1 depends on, so this write forces the rerun.
      // Run 2 skips the block and never reads q.
      Put("q", "2");  // after the snapshot: this run still reads q as 1
      auto q = stm.Get("q");
      if (!q.ok()) return q.error();
      EXPECT_EQ(*q, "1");
    }
    auto rev = stm.Rev("p");
    if (!rev.ok()) return rev.error();
    EXPECT_GT(*rev, 0);
    auto absent = stm.Rev("nothing");
    EXPECT_TRUE(absent.ok() && *absent == 0);
    auto no_lease = stm.Lease("p");
    EXPECT_TRUE(no_lease.ok() && *no_lease == 0);
    stm.Put("p", "written");
    auto own = stm.Get("p");
    EXPECT_TRUE(own.ok() && *own == "written");
    // The delete replaces the buffered put of "written", so the commit leaves p absent.
    stm.Del("p");
    auto deleted = stm.Get("p");
    EXPECT_TRUE(deleted.ok() && deleted->empty());
    return Error();
  });
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_EQ(runs, 2) << "q changed after it was read";
  EXPECT_EQ(Value("p"), "<absent>");
}

TEST_F(StmTest, AnApplyErrorEndsTheTransactionWithNothingWritten) {
  const Error refused = NewError("refused");
  int runs = 0;
  TimedContext ctx(5s);
  auto result = RunStm(*client_, ctx, [&](Stm& stm) -> Error {
    ++runs;
    // This put is pending when the function returns its error; the check on "never" shows that it
    // was dropped.
    stm.Put("never", "v");
    return refused;
  });
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().Is(refused));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(Value("never"), "<absent>");
}

TEST_F(StmTest, PrefetchedKeysAreReadAtTheSnapshot) {
  Put("n/1", "a");
  Put("n/2", "b");
  TimedContext ctx(5s);
  auto result = RunStm(*client_, ctx,
                       [&](Stm& stm) -> Error {
                         auto one = stm.Get("n/1");
                         auto two = stm.Get("n/2");
                         if (!one.ok() || !two.ok()) return NewError("read failed");
                         // "a" and "b" join to "ab", so a prefetched key that came back empty or
                         // swapped would show in the stored value.
                         stm.Put("n/joined", *one + *two);
                         return Error();
                       },
                       {"n/1", "n/2"});
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_TRUE(result->succeeded);
  EXPECT_EQ(Value("n/joined"), "ab");
}

}  // namespace
}  // namespace kopa::platform::etcd
