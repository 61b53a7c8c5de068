// The read-modify-write transactions over nodes and instances.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cent_common/errors.h"
#include "db/etcd_client.h"
#include "db/testing/store_testing.h"
#include "platform/etcd/errors.h"
#include "support/etcd_server.h"
#include "support/eventually.h"

namespace kopa::db {
namespace {

using namespace std::chrono_literals;
using cent_common::Instance;
using cent_common::Node;
using db::testing::Count;
using db::testing::Logged;
using db::testing::StoreMetrics;

// Gives each test two clients on one store. Most edits go through store_, while other_ plays the
// second controller whose writes land between an edit's read and its commit and force the edit to
// run again.
class TransactionTest : public kopa::testing::EtcdTest {
 protected:
  void SetUp() override {
    EtcdTest::SetUp();
    db::testing::LogToStderr(0);
    store_ = EtcdClient(db::testing::MakeBaseClient({etcd().endpoint()}));
    other_ = EtcdClient(db::testing::MakeBaseClient({etcd().endpoint()}));
  }
  void TearDown() override { klog::testing::Reset(); }

  // Reads the stored bytes without decoding them. An absent key comes back as the empty string,
  // which the tests below use as the sign that a key was deleted.
  std::string RawValue(const std::string& key) {
    auto got = store_.BaseClient::Get(key);
    EXPECT_TRUE(got.ok());
    return got.ok() && !got->kvs.empty() ? got->kvs.front().value : std::string();
  }

  // The state starts as "Scheduling" so that a later "Started" proves an edit was written, and its
  // absence that it was dropped.
  static Instance MakeInstance(const std::string& id) {
    Instance instance;
    instance.InstanceID = id;
    instance.State = "Scheduling";
    return instance;
  }

  EtcdClient store_;
  EtcdClient other_;  // another controller sharing the store
};

// A node edit is handed an empty optional when there is no record, and creates one by filling it
// and returning true. Instance edits differ: for them an absent record is an error and the edit is
// not run.
TEST_F(TransactionTest, NodeIsCreatedWhenTheEditReturnsOne) {
  bool saw_none = false;
  auto result = store_.UpdateNodeInTransaction(
      "n1",
      [&](std::optional<Node>& node) -> Result<bool> {
        saw_none = !node.has_value();
        node.emplace();
        node->NodeID = "n1";
        node->State = "Active";
        return true;
      },
      0s);
  ASSERT_TRUE(result.committed()) << result.error.Message();
  EXPECT_TRUE(saw_none);
  ASSERT_TRUE(result.record);
  EXPECT_EQ(result.record->State, "Active");
  Node stored;
  ASSERT_TRUE(store_.Get("nodes/n1", stored).value_or(false));
  EXPECT_EQ(stored.NodeID, "n1");
  EXPECT_EQ(stored.State, "Active");
}

// Returning false from the edit means "store nothing", yet the transaction still counts as
// committed and hands back the record it read.
TEST_F(TransactionTest, NodeEditThatStoresNothingLeavesTheRecordAlone) {
  Node node;
  node.NodeID = "n1";
  node.RAM = 16;
  ASSERT_TRUE(store_.Set("nodes/n1", node).ok());
  const std::string before = RawValue("nodes/n1");
  auto revision = store_.BaseClient::Get("nodes/n1")->kvs.at(0).mod_revision;
  auto result = store_.UpdateNodeInTransaction(
      "n1", [](std::optional<Node>& node) -> Result<bool> { return node && node->RAM == 16 ? false : true; }, 0s);
  ASSERT_TRUE(result.committed());
  ASSERT_TRUE(result.record);
  EXPECT_EQ(result.record->RAM, 16u) << "the stored record comes back";
  EXPECT_EQ(RawValue("nodes/n1"), before);
  // Equal bytes alone would not show this, since etcd raises mod_revision on every put, even one
  // of the same value.
  EXPECT_EQ(store_.BaseClient::Get("nodes/n1")->kvs.at(0).mod_revision, revision) << "not even rewritten";
}

TEST_F(TransactionTest, NodeEditErrorsAreWrappedAndNothingIsWritten) {
  auto result = store_.UpdateNodeInTransaction(
      "n1", [](std::optional<Node>& node) -> Result<bool> {
        node.emplace();  // a change that must not be written
        return ErrKeyNotFound();
      },
      0s);
  ASSERT_FALSE(result.committed());
  // The node update puts its own text before the edit's error but keeps the cause in the chain, so
  // Is still finds it.
  EXPECT_EQ(result.error.Message(), "failed to edit node n1: key not found");
  EXPECT_TRUE(result.error.Is(ErrKeyNotFound()));
  // The fallback is true so that a failed read fails the test too, instead of passing for an
  // absent record.
  EXPECT_FALSE(store_.Get("nodes/n1", Target()).value_or(true));

  ASSERT_TRUE(store_.Put("nodes/bad", "not a typed stream").ok());
  bool called = false;
  // The assignment doubles as the return value: the edit would record the call and ask for a
  // write, but a record that can't be decoded must stop the update before that.
  auto undecodable = store_.UpdateNodeInTransaction(
      "bad", [&](std::optional<Node>&) -> Result<bool> { return called = true; }, 0s);
  EXPECT_FALSE(undecodable.committed());
  EXPECT_EQ(undecodable.error.Message().rfind("failed to decode node bad: ", 0), 0u) << undecodable.error.Message();
  EXPECT_FALSE(called);
}

// The id becomes part of the key, so an empty one, a dot name or one with a slash must be turned
// down before the edit runs and before anything is written.
TEST_F(TransactionTest, IdsThatAreNotPlainNamesNeverBecomeKeys) {
  int calls = 0;
  for (const char* id : {"", ".", "..", "../instances/i1", "a/b"}) {
    auto node = store_.UpdateNodeInTransaction(
        id, [&](std::optional<Node>& node) -> Result<bool> {
          ++calls;
          node.emplace();
          return true;
        },
        0s);
    EXPECT_FALSE(node.committed()) << id;
    EXPECT_NE(node.error.As<cent_common::ValidationError>(), nullptr) << id;
    auto instance = store_.UpdateInstanceInTransaction(
        id, [&](Instance&) -> Result<bool> {
          ++calls;
          return true;
        },
        0s);
    EXPECT_FALSE(instance.committed()) << id;
  }
  EXPECT_EQ(calls, 0);
  // The empty prefix covers the whole store, so a key written under any other name would show up
  // as well.
  EXPECT_TRUE(store_.GetKeysWithPrefix("")->empty());
}

// Every run of the edit starts from the record as stored at that run: a
// field that another writer cleared, or a record that it removed, does not
// come back from an earlier run.
TEST_F(TransactionTest, EveryRunStartsFromAFreshDecode) {
  Node node;
  node.NodeID = "n1";
  node.VLANTags = {"10", "20"};
  ASSERT_TRUE(store_.Set("nodes/n1", node).ok());
  std::vector<std::vector<std::string>> seen;
  // Three runs are expected. The first sees tags 10 and 20, and the other client then stores the
  // node without tags. The second sees no tags, and the other client removes the node. The third
  // sees no node and stores nothing, so it has no conflict left and commits.
  auto result = store_.UpdateNodeInTransaction(
      "n1",
      [&](std::optional<Node>& node) -> Result<bool> {
        // The marker tells a missing record from one whose tag list is empty; both would otherwise
        // be logged as {}.
        seen.push_back(node ? node->VLANTags : std::vector<std::string>{"<none>"});
        if (seen.size() == 1) {
          Node cleared;
          // Decoding into the node left from the first run would keep 10 and 20, because nothing
          // in the new stream overwrites them.
          cleared.NodeID = "n1";  // the tags left out of the stream
          EXPECT_TRUE(other_.Set("nodes/n1", cleared).ok());
        } else if (seen.size() == 2) {
          EXPECT_TRUE(other_.Remove("nodes/n1").ok());
        }
        if (node) node->NodeName = "edited";
        // False on the last run, so the edit doesn't bring back a node that the other writer
        // removed.
        return node.has_value();
      },
      0s);
  ASSERT_TRUE(result.committed()) << result.error.Message();
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"10", "20"}, {}, {"<none>"}}));
  EXPECT_FALSE(result.record) << "the node is gone, as the last run saw";
  EXPECT_FALSE(store_.Get("nodes/n1", Target()).value_or(true));
}

TEST_F(TransactionTest, NodeWrittenUnderALease) {
  auto result = store_.UpdateNodeInTransaction(
      "n1", [](std::optional<Node>& node) -> Result<bool> {
        node.emplace();
        return true;
      },
      90s);
  ASSERT_TRUE(result.committed());
  auto kv = store_.BaseClient::Get("nodes/n1")->kvs.at(0);
  // etcd uses lease 0 for a key without a lease.
  ASSERT_NE(kv.lease, 0);
  auto [ctx, cancel] = Context::Background().WithTimeout(5s);
  // Compares the ttl the lease was granted with, not the time left, so the test doesn't depend on
  // how quickly it gets here.
  EXPECT_EQ(store_.client()->TimeToLive(ctx, kv.lease)->granted_ttl, 90);
  cancel();
}

// A write without a ttl keeps the record's lease, so a record on its way out
// still expires; a write with one replaces the lease and revokes the old.
TEST_F(TransactionTest, LeasesAreKeptWithoutATtlAndReplacedWithOne) {
  ASSERT_TRUE(store_.SetWithTTL("instances/i1", MakeInstance("i1"), 600s).ok());
  const int64_t lease = store_.BaseClient::Get("instances/i1")->kvs.at(0).lease;
  // Appends, so that each write really changes the record and a kept lease can't be explained by a
  // skipped write.
  auto edit = [](Instance& i) -> Result<bool> {
    i.Message += "x";
    return true;
  };
  ASSERT_TRUE(store_.UpdateInstanceInTransaction("i1", edit, 0s).committed());
  EXPECT_EQ(store_.BaseClient::Get("instances/i1")->kvs.at(0).lease, lease) << "instance, ttl 0";
  ASSERT_TRUE(store_.Set("uuid/vm-1", "i1").ok());
  ASSERT_TRUE(store_.UpdateInstanceInTransactionByVmUUID("uuid/vm-1", edit).ok());
  EXPECT_EQ(store_.BaseClient::Get("instances/i1")->kvs.at(0).lease, lease) << "by VM uuid";

  ASSERT_TRUE(store_.UpdateInstanceInTransaction("i1", edit, 60s).committed());
  const int64_t replaced = store_.BaseClient::Get("instances/i1")->kvs.at(0).lease;
  EXPECT_NE(replaced, lease);
  // etcd reports a ttl of -1 for a lease that has expired or been revoked.
  auto ttl = [&](int64_t id) {
    auto [ctx, cancel] = Context::Background().WithTimeout(5s);
    auto left = store_.client()->TimeToLive(ctx, id);
    cancel();
    return left.ok() ? left->ttl : -1;
  };
  // Polled, because the old lease need not be gone at the moment the update returns.
  EXPECT_TRUE(kopa::testing::Eventually([&] { return ttl(lease) == -1; })) << "the replaced lease is revoked";
  EXPECT_GT(ttl(replaced), 0);

  ASSERT_TRUE(store_.Set("nodes/n1", Node{}).ok());
  auto node = store_.UpdateNodeInTransaction(
      "n1", [](std::optional<Node>& n) -> Result<bool> { return n.has_value(); }, 0s);
  ASSERT_TRUE(node.committed());
  EXPECT_EQ(store_.BaseClient::Get("nodes/n1")->kvs.at(0).lease, 0) << "no lease stays none";
}

TEST_F(TransactionTest, AnInstanceIdThatNamesNoRecordIsNotFound) {
  for (const char* id : {"", "a/b", ".."}) {
    bool called = false;
    auto result = store_.UpdateInstanceInTransaction(
        id, [&](Instance&) -> Result<bool> { return called = true; }, 0s);
    // Comparing node() asks for the very same error value, which is stricter than Is: a wrapped
    // ErrKeyNotFound would not pass.
    EXPECT_EQ(result.error.node(), ErrKeyNotFound().node()) << id;
    EXPECT_FALSE(called);
  }
}

TEST_F(TransactionTest, AbsentInstanceIsErrKeyNotFoundAndTheEditIsNotCalled) {
  bool called = false;
  // The metric belongs to the process and keeps counting across tests, so only the difference is
  // checked. An update that finds no record is still timed once.
  uint64_t timed = StoreMetrics::Transactions("update-instance");
  auto result = store_.UpdateInstanceInTransaction(
      "i1", [&](Instance&) -> Result<bool> { return called = true; },
      0s);
  EXPECT_FALSE(result.committed());
  EXPECT_EQ(result.error.node(), ErrKeyNotFound().node()) << "the value itself, unwrapped";
  EXPECT_FALSE(called);
  EXPECT_EQ(StoreMetrics::Transactions("update-instance") - timed, 1u);
}

TEST_F(TransactionTest, InstanceEditGetsACopyAndItsResultIsWritten) {
  ASSERT_TRUE(store_.Set("instances/i1", MakeInstance("i1")).ok());
  // The edit works on a copy. When it returns false its changes are thrown away, and the result
  // holds the record as stored, still "Scheduling".
  auto unchanged = store_.UpdateInstanceInTransaction(
      "i1", [](Instance& i) -> Result<bool> {
        i.State = "Started";  // dropped: not stored
        return false;
      },
      0s);
  ASSERT_TRUE(unchanged.committed());
  EXPECT_EQ(unchanged.record->State, "Scheduling");

  auto changed = store_.UpdateInstanceInTransaction(
      "i1", [](Instance& i) -> Result<bool> {
        i.State = "Started";
        return true;
      },
      0s);
  ASSERT_TRUE(changed.committed());
  EXPECT_EQ(changed.record->State, "Started");
  Instance stored;
  ASSERT_TRUE(store_.Get("instances/i1", stored).value_or(false));
  EXPECT_EQ(stored.State, "Started");

  auto failed = store_.UpdateInstanceInTransaction(
      "i1", [](Instance&) -> Result<bool> { return NewError("boom"); }, 0s);
  // Here the edit's error gains a prefix; the update by VM uuid passes it on unchanged.
  EXPECT_EQ(failed.error.Message(), "edit instance func returned error: boom");
}

// Two controllers raise one counter 40 times each. If a commit ever went through on a stale read,
// an increment would be lost and the total would fall short of 80.
TEST_F(TransactionTest, ConcurrentIncrementsAllCount) {
  Instance start = MakeInstance("i1");
  start.Version = 0;
  ASSERT_TRUE(store_.Set("instances/i1", start).ok());
  constexpr int kEach = 40;
  std::atomic<int> runs{0};
  auto increment = [&](EtcdClient& store) {
    for (int i = 0; i < kEach; ++i) {
      auto result = store.UpdateInstanceInTransaction(
          "i1", [&](Instance& instance) -> Result<bool> {
            // Counts runs, not commits: each conflict runs the edit again, so the total is at
            // least 80. It is atomic because both threads raise it.
            ++runs;
            instance.Version = instance.Version.value_or(0) + 1;
            return true;
          },
          0s);
      ASSERT_TRUE(result.committed()) << result.error.Message();
    }
  };
  std::thread first([&] { increment(store_); });
  std::thread second([&] { increment(other_); });
  first.join();
  second.join();
  Instance stored;
  ASSERT_TRUE(store_.Get("instances/i1", stored).value_or(false));
  EXPECT_EQ(stored.Version.value_or(0), 2u * kEach);
  EXPECT_GE(runs.load(), 2 * kEach);
}

// Covers the update that starts from a VM: the record under "uuid/" holds an instance id, and that
// id leads to the record to edit. The update takes the whole key, "uuid/vm-1", while Bind takes
// only the part after the prefix.
class ByVmUUIDTest : public TransactionTest {
 protected:
  void Bind(const std::string& uuid, const std::string& instance_id) {
    ASSERT_TRUE(store_.Set("uuid/" + uuid, instance_id).ok());
  }
};

TEST_F(ByVmUUIDTest, EditsTheBoundInstance) {
  Bind("vm-1", "i1");
  ASSERT_TRUE(store_.Set("instances/i1", MakeInstance("i1")).ok());
  // The success line is logged at verbosity 1. At 0, which SetUp chooses, a successful update adds
  // no line, as the exact log in ServerSideErrorsAreRetried shows.
  db::testing::LogToStderr(1);
  Error err;
  std::string logged = Logged([&] {
    err = store_.UpdateInstanceInTransactionByVmUUID("uuid/vm-1", [](Instance& i) -> Result<bool> {
      i.State = "Started";
      return true;
    });
  });
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(logged, "Instance for VM id uuid/vm-1 is i1 Was saved successfully\n");
  Instance stored;
  ASSERT_TRUE(store_.Get("instances/i1", stored).value_or(false));
  EXPECT_EQ(stored.State, "Started");
  EXPECT_EQ(store_.BaseClient::Get("instances/i1")->kvs.at(0).lease, 0);
}

// Two lookups can come up empty, the binding and the instance it names. Each has its own message,
// both match ErrKeyNotFound, and neither is retried, hence two timed transactions for two calls.
TEST_F(ByVmUUIDTest, MissingRecordsAndEditErrorsEndAtOnce) {
  auto edit = [](Instance&) -> Result<bool> { return true; };
  uint64_t attempts = StoreMetrics::Transactions("update-instance-by-vm-uuid");
  Error unbound = store_.UpdateInstanceInTransactionByVmUUID("uuid/none", edit);
  EXPECT_EQ(unbound.Message(), "instance for vm uuid/none not found");
  EXPECT_TRUE(unbound.Is(ErrKeyNotFound()));
  Bind("vm-2", "i9");
  Error gone = store_.UpdateInstanceInTransactionByVmUUID("uuid/vm-2", edit);
  EXPECT_EQ(gone.Message(), "instance i9 not found");
  EXPECT_TRUE(gone.Is(ErrKeyNotFound()));
  EXPECT_EQ(StoreMetrics::Transactions("update-instance-by-vm-uuid") - attempts, 2u) << "one attempt each";

  // The bound value is checked like an id passed in by a caller, so a binding can't lead the
  // update to a key outside the instances.
  Bind("vm-3", "../nodes/n1");
  EXPECT_NE(store_.UpdateInstanceInTransactionByVmUUID("uuid/vm-3", edit).As<cent_common::ValidationError>(),
            nullptr);

  Bind("vm-4", "i4");
  ASSERT_TRUE(store_.Set("instances/i4", MakeInstance("i4")).ok());
  // The edit returns the same error a missing record gives. It must come back as it is, neither
  // wrapped nor taken for a failed lookup.
  Error err = store_.UpdateInstanceInTransactionByVmUUID(
      "uuid/vm-4", [](Instance&) -> Result<bool> { return ErrKeyNotFound(); });
  EXPECT_EQ(err.node(), ErrKeyNotFound().node()) << "the edit's error unchanged";
}

// A record too large for the server makes it refuse the commit with its own
// error ("etcdserver: request is too large"): such errors are retried.
TEST_F(ByVmUUIDTest, ServerSideErrorsAreRetried) {
  Bind("vm-1", "i1");
  ASSERT_TRUE(store_.Set("instances/i1", MakeInstance("i1")).ok());
  // Shortens the wait between retries, as the second half of the test goes through all ten of
  // them.
  store_.set_server_error_pause(10ms);
  int runs = 0;
  auto too_large_twice = [&](Instance& i) -> Result<bool> {
    ++runs;
    // 1700 * 1024 is 1740800 bytes, above etcd's default request limit of 1.5 MiB. Runs 1 and 2
    // are refused and run 3 fits, which gives retries number 0 and 1 in the log.
    i.Message = runs <= 2 ? std::string(1700 * 1024, 'x') : "fits";
    return true;
  };
  Error err;
  std::string logged = Logged([&] { err = store_.UpdateInstanceInTransactionByVmUUID("uuid/vm-1", too_large_twice); });
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(logged,
            "Got error etcdserver: request is too large Type rpctypes.EtcdError retrying number 0\n"
            "Got error etcdserver: request is too large Type rpctypes.EtcdError retrying number 1\n");
  Instance stored;
  ASSERT_TRUE(store_.Get("instances/i1", stored).value_or(false));
  EXPECT_EQ(stored.Message, "fits");

  runs = 0;
  auto always_too_large = [&](Instance& i) -> Result<bool> {
    ++runs;
    i.Message = std::string(1700 * 1024, 'y');
    return true;
  };
  logged = Logged([&] { err = store_.UpdateInstanceInTransactionByVmUUID("uuid/vm-1", always_too_large); });
  EXPECT_EQ(err.Message(), "etcdserver: request is too large");
  EXPECT_TRUE(platform::etcd::IsServerError(err));
  // The retries are numbered 0 to 9, and the eleventh refusal ends the update with the server's
  // own error.
  EXPECT_EQ(runs, 11) << "ten retries after the first attempt";
  EXPECT_EQ(Count(logged, " retrying number "), 10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Count(logged, "retrying number " + std::to_string(i) + "\n"), 1) << i;
  EXPECT_EQ(Count(logged, "Got error etcdserver: request is too large Type rpctypes.EtcdError giving up after 10 "
                          "retries\n"),
            1);
  // None of the refused commits left a trace: the message is still the one from the first half.
  EXPECT_EQ(store_.Get("instances/i1", stored).value_or(false), true);
  EXPECT_EQ(stored.Message, "fits");
}

// Keys an edit writes besides the record commit with it: whether or not the
// record itself is written, never after a failed edit, and a concurrent
// change to a key the edit read runs the edit again.
TEST_F(TransactionTest, KeysWrittenBesideTheRecordCommitWithIt) {
  ASSERT_TRUE(store_.Set("instances/i1", MakeInstance("i1")).ok());
  ASSERT_TRUE(store_.Set("requests/r1", "start").ok());
  // Builds an edit that binds the VM if it is unbound, drops the request and changes the state,
  // with the return value chosen by the caller. The flag is captured by value because the inner
  // lambda outlives this call.
  auto bindAndDrop = [](bool storeRecord) {
    return [storeRecord](Instance& instance, TxnKeys& keys) -> Result<bool> {
      auto bound = keys.Exists("uuid/vm-1");
      if (!bound.ok()) return bound.error();
      if (!*bound) {
        if (Error err = keys.Put("uuid/vm-1", instance.InstanceID); !err.ok()) return err;
      }
      keys.Delete("requests/r1");
      instance.State = "Started";
      return storeRecord;
    };
  };
  // Queues a deletion before failing, to show that key writes are held back until the edit has
  // succeeded.
  auto failing = [](Instance&, TxnKeys& keys) -> Result<bool> {
    keys.Delete("requests/r1");
    return NewError("refused");
  };
  EXPECT_FALSE(store_.UpdateInstanceAndKeysInTransaction("i1", failing, 0s, {}).committed());
  EXPECT_FALSE(RawValue("requests/r1").empty()) << "a failed edit writes nothing";

  auto written = store_.UpdateInstanceAndKeysInTransaction("i1", bindAndDrop(true), 0s, {"uuid/vm-1"});
  ASSERT_TRUE(written.committed()) << written.error.Message();
  std::string bound;
  ASSERT_TRUE(store_.Get("uuid/vm-1", bound).value_or(false));
  EXPECT_EQ(bound, "i1");
  EXPECT_TRUE(RawValue("requests/r1").empty());
  Instance stored;
  ASSERT_TRUE(store_.Get("instances/i1", stored).value_or(false));
  EXPECT_EQ(stored.State, "Started");

  // Puts back the request and the "Scheduling" record but leaves the binding, so this time the
  // edit finds the VM bound and only the deletion is committed. The edit reads uuid/vm-1 although
  // the key list passed is empty.
  ASSERT_TRUE(store_.Set("requests/r1", "start").ok());
  ASSERT_TRUE(store_.Set("instances/i1", MakeInstance("i1")).ok());
  ASSERT_TRUE(store_.UpdateInstanceAndKeysInTransaction("i1", bindAndDrop(false), 0s, {}).committed());
  EXPECT_TRUE(RawValue("requests/r1").empty()) << "the record kept, the key writes made";
  ASSERT_TRUE(store_.Get("instances/i1", stored).value_or(false));
  EXPECT_EQ(stored.State, "Scheduling");

  // Another writer binds the VM between the edit's read and its commit.
  int runs = 0;
  // Run 1 finds vm-2 unbound, the other client then binds it to i9, and the commit carrying i1 is
  // refused. Run 2 finds the binding and puts nothing, so i9 stays.
  auto raced = store_.UpdateInstanceAndKeysInTransaction(
      "i1",
      [&](Instance& instance, TxnKeys& keys) -> Result<bool> {
        ++runs;
        auto exists = keys.Exists("uuid/vm-2");
        if (!exists.ok()) return exists.error();
        if (runs == 1) {
          EXPECT_TRUE(other_.Set("uuid/vm-2", "i9").ok());
        }
        if (!*exists) {
          if (Error err = keys.Put("uuid/vm-2", instance.InstanceID); !err.ok()) return err;
        }
        // The record is neither written here nor changed by the other client, so only the key that
        // was read can cause the second run.
        return false;
      },
      0s, {"uuid/vm-2"});
  ASSERT_TRUE(raced.committed());
  EXPECT_EQ(runs, 2);
  ASSERT_TRUE(store_.Get("uuid/vm-2", bound).value_or(false));
  EXPECT_EQ(bound, "i9") << "the binding the other writer made stands";
}

}  // namespace
}  // namespace kopa::db
