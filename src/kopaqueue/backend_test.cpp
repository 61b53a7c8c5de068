/*
 * Checks the backend against an etcd server: keys are written under p/, a backend call is made,
 * and the store is read back to compare what was reported with what is stored. The fixture
 * supplies backend_, the server and the key listing. Changes by other clients are played by
 * writing between a read and the move built on it, or from inside a transform. Several checks list
 * all of p/, so these tests need the prefix empty at their start, and the ones that fill it more
 * than once with the same keys clear it in between.
 */
#include "kopaqueue/backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db/testing/store_testing.h"
#include "kopaqueue/store_test_fixture.h"
#include "support/etcd_server.h"

namespace kopa::kopaqueue {
namespace {

using db::testing::Logged;
using db::testing::LogToStderr;
using std::chrono::nanoseconds;
using std::chrono::seconds;

class BackendTest : public testing::QueueStoreTest {
 protected:
  void MustPut(const std::string& key, const std::string& value) { ASSERT_TRUE(backend_.Put(key, value).ok()); }
  // A failed read marks the test as failed and then looks like a missing key, so a caller that
  // expects nullopt does not pass by accident.
  std::optional<etcdv3::KeyValue> Read(const std::string& key) {
    auto got = backend_.Get(key);
    EXPECT_TRUE(got.ok());
    if (!got.ok() || got->kvs.empty()) return std::nullopt;
    return got->kvs.front();
  }
  // Ready tasks a, b and c, as a batch reservation reads them before moving.
  std::vector<ReadyEntry> ReadyABC() {
    MustPut("p/ready/a", "A");
    MustPut("p/ready/b", "B");
    MustPut("p/ready/c", "C");
    auto read = backend_.GetByPrefixWithLimit("p/ready/", 0);
    EXPECT_TRUE(read.ok());
    return read.ok() ? *read : std::vector<ReadyEntry>{};
  }
};

// Moves every key as it is to p/new/<last element>.
MoveTransform ToNew() {
  return [](const std::string& key, const std::string& value) -> Result<std::optional<std::pair<std::string, std::string>>> {
    return std::optional(std::make_pair("p/new/" + key.substr(key.rfind('/') + 1), value));
  };
}

TEST_F(BackendTest, ReadsGiveValuesInKeyOrderAndTellWhatIsMissing) {
  MustPut("p/ready/2", "two");
  MustPut("p/ready/1", "one");
  MustPut("p/ready/3", "three");
  MustPut("p/readyx", "not under p/ready/");

  std::string value = "untouched";
  int64_t revision = 0;
  auto found = backend_.GetToString("p/ready/2", value, &revision);
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(*found);
  EXPECT_EQ(value, "two");
  EXPECT_EQ(revision, Read("p/ready/2")->mod_revision);
  value = "untouched";
  found = backend_.GetToString("p/ready/9", value);
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(*found);
  EXPECT_EQ(value, "untouched");

  // The keys were put as 2, 1, 3, so getting 1 and 2 shows that the order comes from the keys and
  // not from the writes.
  auto two = backend_.GetByPrefixWithLimit("p/ready/", 2);
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].key, "p/ready/1");
  EXPECT_EQ((*two)[1].value, "two");
  auto none = backend_.GetByPrefixWithLimit("p/other/", 10);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  std::string key;
  found = backend_.GetFirstByPrefix("p/ready/", value, &key);
  ASSERT_TRUE(found.ok() && *found);
  EXPECT_EQ(key, "p/ready/1");
  EXPECT_EQ(value, "one");
  found = backend_.GetFirstByPrefix("p/other/", value);
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(*found);
}

TEST_F(BackendTest, StmMovesMoveOnceAndReportAMissingKey) {
  MustPut("p/a", "A");
  auto moved = backend_.Move("p/a", "p/b", nanoseconds(0));
  ASSERT_TRUE(moved.ok()) << moved.error().Message();
  EXPECT_TRUE(*moved);
  // The first move deleted p/a, so a repeat finds nothing to move, and p/c must not appear.
  moved = backend_.Move("p/a", "p/c", nanoseconds(0));
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().Message(), "value not found");
  EXPECT_EQ(Keys("p/"), std::vector<std::string>{"p/b"});
  EXPECT_EQ(Read("p/b")->value, "A");

  auto set = backend_.MoveAndSet("p/b", "p/c", "C", nanoseconds(0));
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(Read("p/c")->value, "C");
  set = backend_.MoveAndSet("p/c", "p/d", "", nanoseconds(0));
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(Read("p/d")->value, "C") << "an empty value keeps the old one";
  // The move before took p/c away, so the given value E must not be enough to create p/e.
  set = backend_.MoveAndSet("p/c", "p/e", "E", nanoseconds(0));
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().Message(), "value does not exist");
  EXPECT_EQ(Read("p/e"), std::nullopt);
}

// Eight threads race for one key, each with its own destination, so a second winner would leave a
// second reserved key instead of overwriting the first. The losers find the key gone, at once or
// when their transaction is run again, and get an error.
TEST_F(BackendTest, OfManyConcurrentMoversOfOneKeyExactlyOneWins) {
  for (int round = 0; round < 5; ++round) {
    std::string key = "p/ready/" + std::to_string(round);
    MustPut(key, "task");
    std::atomic<int> wins{0};
    std::vector<std::thread> movers;
    for (int t = 0; t < 8; ++t) {
      movers.emplace_back([&, t] {
        auto moved = backend_.Move(key, "p/reserved/" + std::to_string(round) + "/" + std::to_string(t), nanoseconds(0));
        if (moved.ok()) ++wins;
      });
    }
    for (auto& m : movers) m.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(Keys("p/reserved/" + std::to_string(round) + "/").size(), 1u);
  }
}

TEST_F(BackendTest, AMoveWithATimeToLiveAttachesTheNewKeyToALease) {
  MustPut("p/a", "A");
  ASSERT_TRUE(backend_.Move("p/a", "p/b", seconds(30)).ok());
  auto b = Read("p/b");
  ASSERT_TRUE(b);
  ASSERT_NE(b->lease, 0);
  auto [ctx, cancel] = Context::Background().WithTimeout(seconds(5));
  auto ttl = backend_.client()->TimeToLive(ctx, b->lease);
  cancel();
  ASSERT_TRUE(ttl.ok());
  // granted_ttl is the term that was asked for; the remaining ttl may already have fallen below
  // 30.
  EXPECT_EQ(ttl->granted_ttl, 30);
}

TEST_F(BackendTest, MoveAndDeleteMovesDeletesOthersAndRevokesTheOldLease) {
  auto lease = backend_.Grant(60);
  ASSERT_TRUE(lease.ok());
  ASSERT_TRUE(backend_.Put("p/reserved/a", "A", lease->id).ok());
  MustPut("p/other", "O");
  auto moved = backend_.MoveAndDelete("p/reserved/a", "p/ready/a", nanoseconds(0), {"p/other"});
  ASSERT_TRUE(moved.ok()) << moved.error().Message();
  ASSERT_TRUE(*moved);
  EXPECT_EQ((*moved)->key, "p/ready/a");
  EXPECT_EQ((*moved)->value, "A");
  auto ready = Read("p/ready/a");
  ASSERT_TRUE(ready);
  EXPECT_EQ((*moved)->mod_revision, ready->mod_revision);
  // Had the ready key stayed on the old lease, the revocation would delete it together with the
  // lease.
  EXPECT_EQ(ready->lease, 0);
  EXPECT_EQ(Keys("p/"), std::vector<std::string>{"p/ready/a"});
  // The revocation runs in the background.
  bool revoked = false;
  for (int i = 0; i < 100 && !revoked; ++i) {
    auto [ctx, cancel] = Context::Background().WithTimeout(seconds(5));
    auto ttl = backend_.client()->TimeToLive(ctx, lease->id);
    cancel();
    // etcd answers a question about a lease it does not know with a ttl of -1.
    revoked = !ttl.ok() || ttl->ttl == -1;
    if (!revoked) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(revoked);
}

TEST_F(BackendTest, MoveAndDeleteOfAMissingKeyLogsAndSucceeds) {
  LogToStderr(0);
  Result<std::optional<ReadyEntry>> moved = std::optional<ReadyEntry>();
  // The read that opens MoveAndDelete already finds nothing, so no transaction runs and p/ready/x
  // must not be created.
  std::string logged = Logged([&] { moved = backend_.MoveAndDelete("p/reserved/x", "p/ready/x", nanoseconds(0)); });
  ASSERT_TRUE(moved.ok());
  EXPECT_FALSE(*moved);
  EXPECT_EQ(logged, "No such key p/reserved/x\n");
  EXPECT_TRUE(Keys("p/").empty());
}

TEST_F(BackendTest, AGuardedMoveFailsOnAnyChangeSinceTheReadAndSaysWhatIsThereNow) {
  const std::vector<ReadyEntry> read = ReadyABC();
  ASSERT_EQ(read.size(), 3u);
  std::vector<MoveStep> steps;
  for (const ReadyEntry& e : read) {
    steps.push_back({e.key, e.mod_revision, "p/reserved/" + e.key.substr(8), e.value + "'"});
  }
  // Since the read: a withdrawn, b extended, and c already has a reserved twin.
  ASSERT_TRUE(backend_.Delete(etcdv3::DeleteRequest::Key("p/ready/a")).ok());
  MustPut("p/ready/b", "B2");
  MustPut("p/reserved/c", "C");

  auto outcome = backend_.MoveGuarded(steps);
  ASSERT_TRUE(outcome.ok()) << outcome.error().Message();
  // The steps for a and b fail on their mod revision and the one for c on its new key. None of the
  // three moves, though p/ready/c itself has not changed since the read.
  EXPECT_FALSE(outcome->moved);
  ASSERT_EQ(outcome->seen.size(), 3u);
  EXPECT_FALSE(outcome->seen[0].current);
  ASSERT_TRUE(outcome->seen[1].current);
  EXPECT_EQ(outcome->seen[1].current->value, "B2");
  // Six reads answer the three steps, two for each, and this is the fourth. A slip in the pairing
  // would show as a twin for b or none for c.
  EXPECT_FALSE(outcome->seen[1].new_key_exists);
  EXPECT_TRUE(outcome->seen[2].new_key_exists);
  EXPECT_EQ(Keys("p/"), (std::vector<std::string>{"p/ready/b", "p/ready/c", "p/reserved/c"}));

  // The unchanged one alone moves, with its new value.
  auto alone = backend_.MoveGuarded({{"p/ready/b", outcome->seen[1].current->mod_revision, "p/reserved/b", "B2'"}});
  ASSERT_TRUE(alone.ok());
  EXPECT_TRUE(alone->moved);
  EXPECT_EQ(Read("p/reserved/b")->value, "B2'");
  EXPECT_EQ(Read("p/reserved/b")->mod_revision, alone->revision);
  EXPECT_EQ(Read("p/ready/b"), std::nullopt);
}

// A step without a new key only deletes its key, under the same guard, and
// a failure still says per step what is there now.
TEST_F(BackendTest, AStepWithoutANewKeyDeletesItsKeyUnderTheSameGuard) {
  const std::vector<ReadyEntry> read = ReadyABC();
  ASSERT_EQ(read.size(), 3u);
  const std::vector<MoveStep> steps = {{read[0].key, read[0].mod_revision, "", ""},
                                       {read[1].key, read[1].mod_revision, "p/reserved/b", "B'"},
                                       {read[2].key, read[2].mod_revision, "", ""}};
  // Only c changes, which must hold back the deletion of a and the move of b as well.
  MustPut("p/ready/c", "C2");
  auto outcome = backend_.MoveGuarded(steps);
  ASSERT_TRUE(outcome.ok()) << outcome.error().Message();
  EXPECT_FALSE(outcome->moved);
  ASSERT_EQ(outcome->seen.size(), 3u);
  EXPECT_EQ(outcome->seen[0].current->value, "A");
  // Four reads answer three steps here: a, b, the new key of b, and c. The steps that only delete
  // have no second read, so c is found at the fourth place and not at the fifth.
  EXPECT_FALSE(outcome->seen[1].new_key_exists);
  EXPECT_EQ(outcome->seen[1].current->value, "B");
  EXPECT_EQ(outcome->seen[2].current->value, "C2");
  EXPECT_FALSE(outcome->seen[2].new_key_exists);
  EXPECT_EQ(Keys("p/"), (std::vector<std::string>{"p/ready/a", "p/ready/b", "p/ready/c"}));

  auto moved = backend_.MoveManyInTransaction(
      "p/ready/", 3, 3, [](const std::string& key, const std::string& value) {
        using Moved = std::optional<std::pair<std::string, std::string>>;
        // An empty new key asks for the deletion of a and c; nullopt would leave them in place.
        return Result<Moved>(key == "p/ready/b" ? Moved({"p/reserved/b", value + "'"}) : Moved({"", ""}));
      });
  ASSERT_TRUE(moved.ok()) << moved.error().Message();
  EXPECT_EQ(moved->moved.size(), 3u);
  EXPECT_EQ(Keys("p/"), (std::vector<std::string>{"p/reserved/b"}));
  EXPECT_EQ(Read("p/reserved/b")->value, "B'");
}

TEST_F(BackendTest, APutIfUnchangedNeverWritesOverAChangeOrBringsBackADeletedKey) {
  MustPut("p/reserved/a", "A");
  auto a = Read("p/reserved/a");
  ASSERT_TRUE(backend_.Delete(etcdv3::DeleteRequest::Key("p/reserved/a")).ok());
  // The revision was read before the deletion and cannot match a missing key, which compares as 0,
  // so a late write does not revive the task.
  auto put = backend_.PutIfUnchanged("p/reserved/a", "A'", a->mod_revision);
  ASSERT_TRUE(put.ok());
  EXPECT_FALSE(put->moved);
  EXPECT_FALSE(put->seen.front().current);
  EXPECT_EQ(Read("p/reserved/a"), std::nullopt);

  MustPut("p/reserved/b", "B");
  auto b = Read("p/reserved/b");
  put = backend_.PutIfUnchanged("p/reserved/b", "B'", b->mod_revision);
  ASSERT_TRUE(put.ok());
  EXPECT_TRUE(put->moved);
  EXPECT_EQ(Read("p/reserved/b")->value, "B'");
}

TEST_F(BackendTest, BatchMovesFollowTheBatchSizeAndTheLimit) {
  struct Case {
    int keys;
    int64_t batch;
    int64_t limit;
    bool ok;
    std::vector<std::string> moved;
  };
  // The batch that counts is the least of batch, limit, 64 and the number of keys read: 3 keys
  // with batch 5 and limit 20 give 3, with batch 4 and limit 1 they give 1. Batches of 0 and -1
  // are not ok, while an empty prefix is ok before the batch size is looked at.
  const std::vector<Case> cases = {
      {0, 2, 8, true, {}},
      {3, 2, 8, true, {"p/new/0", "p/new/1"}},
      {3, 5, 20, true, {"p/new/0", "p/new/1", "p/new/2"}},
      {3, 0, 8, false, {}},
      {3, -1, 8, false, {}},
      {3, 4, 1, true, {"p/new/0"}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(etcd().Etcdctl({"del", "--prefix", "p/"}).exit_status, 0);
    for (int i = 0; i < c.keys; ++i) MustPut("p/ready/" + std::to_string(i), "v" + std::to_string(i));
    auto batch = backend_.MoveManyInTransaction("p/ready/", c.batch, c.limit, ToNew());
    ASSERT_TRUE(batch.ok()) << batch.error().Message();
    EXPECT_EQ(batch->ok, c.ok) << c.keys << " keys, batch " << c.batch;
    std::vector<std::string> moved;
    for (const MoveStep& step : batch->moved) moved.push_back(step.new_key);
    EXPECT_EQ(moved, c.moved);
    EXPECT_EQ(Keys("p/new/"), c.moved) << "what was reported moved is what is stored";
    EXPECT_EQ(Keys("p/ready/").size(), static_cast<size_t>(c.keys) - c.moved.size());
  }
}

TEST_F(BackendTest, ABatchLeavesOutWhatTheTransformSkipsAndStopsOnItsError) {
  for (int i = 0; i < 4; ++i) MustPut("p/ready/" + std::to_string(i), "v" + std::to_string(i));
  auto skipFirst = [](const std::string& key,
                      const std::string& value) -> Result<std::optional<std::pair<std::string, std::string>>> {
    // Leaving out key 0 does not use up a place in the batch of 2, so 1 and 2 are moved and 3
    // stays behind.
    if (key == "p/ready/0") return std::optional<std::pair<std::string, std::string>>();
    return std::optional(std::make_pair("p/new/" + key.substr(8), value));
  };
  auto batch = backend_.MoveManyInTransaction("p/ready/", 2, 8, skipFirst);
  ASSERT_TRUE(batch.ok());
  ASSERT_EQ(batch->moved.size(), 2u);
  EXPECT_EQ(Keys("p/new/"), (std::vector<std::string>{"p/new/1", "p/new/2"}));

  auto failSecond = [](const std::string& key,
                       const std::string& value) -> Result<std::optional<std::pair<std::string, std::string>>> {
    if (key == "p/ready/3") return NewError("cannot");
    return std::optional(std::make_pair("p/new/" + key.substr(8), value));
  };
  // Keys 0 and 3 are left. Key 0 is already a step when 3 fails, but the transaction is sent only
  // after the batch is complete, so 0 is not written either.
  batch = backend_.MoveManyInTransaction("p/ready/", 2, 8, failSecond);
  ASSERT_FALSE(batch.ok());
  EXPECT_EQ(batch.error().Message(), "error transforming v3: cannot");
  EXPECT_EQ(Keys("p/ready/"), (std::vector<std::string>{"p/ready/0", "p/ready/3"})) << "nothing of it written";
}

// A task withdrawn (deleted) between the batch's read and its commit must
// not come back as reserved: the batch fails, and the next batch moves on.
TEST_F(BackendTest, AKeyDeletedWhileItsBatchIsInFlightIsNotBroughtBack) {
  for (int i = 0; i < 4; ++i) MustPut("p/ready/" + std::to_string(i), "v" + std::to_string(i));
  bool withdrawn = false;
  auto withdrawWhileInFlight = [&](const std::string& key,
                                   const std::string& value) -> Result<std::optional<std::pair<std::string, std::string>>> {
    if (key == "p/ready/1" && !withdrawn) {
      // The transform runs after the prefix was read and before the transaction is sent, so a
      // deletion made here falls exactly in between. The flag keeps it to one successful deletion.
      withdrawn = backend_.Delete(etcdv3::DeleteRequest::Key(key)).ok();
    }
    return std::optional(std::make_pair("p/new/" + key.substr(8), value));
  };
  auto batch = backend_.MoveManyInTransaction("p/ready/", 2, 8, withdrawWhileInFlight);
  ASSERT_TRUE(withdrawn);
  ASSERT_TRUE(batch.ok()) << batch.error().Message();
  std::vector<std::string> moved;
  for (const MoveStep& step : batch->moved) moved.push_back(step.new_key);
  // The first batch, 0 and 1, fails as a whole because of 1. The loop goes on with 2 and 3 and
  // does not come back to 0.
  EXPECT_EQ(moved, (std::vector<std::string>{"p/new/2", "p/new/3"}));
  EXPECT_EQ(Keys("p/new/"), moved);
  EXPECT_EQ(Keys("p/ready/"), std::vector<std::string>{"p/ready/0"});
}

TEST_F(BackendTest, ABatchNeverExceedsTheStoresTransactionLimits) {
  // 100 keys of 40 KiB: the store takes at most 128 operations and 1.5 MiB
  // per transaction.
  std::string big(40 * 1024, 'x');
  for (int i = 0; i < 100; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "p/ready/%03d", i);
    MustPut(key, big);
  }
  // A step weighs 11 bytes of old key, 9 of new key and 40960 of value, 40980 in all. 25 steps
  // make 1024500 bytes, and a 26th would bring 1065480, over the 1048576 of kMaxMoveBytes, so the
  // batch ends at 25.
  auto batch = backend_.MoveManyInTransaction("p/ready/", 100, 400, ToNew());
  ASSERT_TRUE(batch.ok()) << batch.error().Message();
  EXPECT_GT(batch->moved.size(), 0u);
  EXPECT_LE(batch->moved.size() * big.size(), kMaxMoveBytes);
  EXPECT_EQ(Keys("p/new/").size(), batch->moved.size());

  std::string small = "v";
  ASSERT_EQ(etcd().Etcdctl({"del", "--prefix", "p/"}).exit_status, 0);
  for (int i = 0; i < 100; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "p/ready/%03d", i);
    MustPut(key, small);
  }
  batch = backend_.MoveManyInTransaction("p/ready/", 100, 400, ToNew());
  ASSERT_TRUE(batch.ok()) << batch.error().Message();
  // With values of one byte the size limit is far off, so the count decides: the least of 100, 400
  // and 64.
  EXPECT_EQ(batch->moved.size(), kMaxMovesPerTransaction);
}

TEST_F(BackendTest, TheWatchHandsOverPutsAndDeletesUntilItsContextEnds) {
  // Read only for the store's revision. Watching from the one after it, the watcher gets the
  // writes below even when its thread starts later than they are made.
  auto start = backend_.Get("p/");
  ASSERT_TRUE(start.ok());
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::vector<etcdv3::Event> seen;
  std::mutex mu;
  // Starts as an error, so that an ok at the end can only have come from the watcher.
  Error end = NewError("still running");
  std::thread watcher([&, ctx = ctx] {
    end = backend_.RunWatcherForPrefix(ctx, "p/ready/", start->header.revision + 1,
                                       [&](const etcdv3::WatchResponse& response) {
                                         std::lock_guard<std::mutex> guard(mu);
                                         for (const auto& e : response.events) seen.push_back(e);
                                       });
  });
  MustPut("p/ready/a", "A");
  MustPut("p/other", "O");
  ASSERT_TRUE(backend_.Delete(etcdv3::DeleteRequest::Key("p/ready/a")).ok());
  bool both = false;
  // Waits at most 250 times 20 ms, five seconds, for the put and the delete, so that the
  // cancellation does not cut them off.
  for (int i = 0; i < 250 && !both; ++i) {
    {
      std::lock_guard<std::mutex> guard(mu);
      both = seen.size() >= 2;
    }
    if (!both) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  LogToStderr(0);
  std::string logged = Logged([&] {
    // The cancel and the join both stay inside Logged, so that the line written as the watch ends
    // falls within the capture. After the join no other thread touches end and seen, and they are
    // read without the lock.
    cancel();
    watcher.join();
  });
  EXPECT_TRUE(end.ok()) << end.Message();
  EXPECT_EQ(logged, "RunWatcherForPrefix for prefix p/ready/ going out\n");
  // p/other lies outside the watched prefix, so its put must not show up as a third event.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].type, etcdv3::EventType::kPut);
  EXPECT_EQ(seen[0].kv.key, "p/ready/a");
  EXPECT_EQ(seen[1].type, etcdv3::EventType::kDelete);
}

}  // namespace
}  // namespace kopa::kopaqueue
