// Schema migrations against a real etcd, with stored values made and checked
// by Go's encoding/gob.
#include "db_migrations/db_migrations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "db/testing/store_testing.h"
#include "platform/gotext/print.h"
#include "support/etcd_server.h"
#include "support/go_peer.h"

namespace kopa::db_migrations {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The version as Go encodes it. Migrate guards on the exact stored bytes, so a store prepared with
// this value also checks that the C++ encoding of the same number is identical.
std::string GoInt(int n) {
  auto reply = kopa::testing::CallGoPeer("migrations-int", std::to_string(n));
  EXPECT_TRUE(reply.ok) << reply.out;
  return reply.out;
}

// Pads to three digits, so 7 gives "node-007". Ids below 1000 are thus 8 characters long, which
// the failure text in ExpectGoReadsConfigurations relies on.
std::string NodeId(int i) { return gotext::Sprintf("node-%03d", i); }

class MigrationTest : public kopa::testing::EtcdTest {
 protected:
  void SetUp() override {
    EtcdTest::SetUp();
    db::testing::LogToStderr(0);
    store_ = MakeStore();
  }

  db::EtcdClient MakeStore() { return db::EtcdClient(db::testing::MakeBaseClient({etcd().endpoint()})); }

  // Returns the raw stored bytes. An absent key gives an empty string, and so does a failed read,
  // which also fails the test.
  std::string Stored(const std::string& key) {
    auto read = store_.BaseClient::Get(key);
    EXPECT_TRUE(read.ok());
    return read.ok() && !read->kvs.empty() ? read->kvs.front().value : "";
  }

  std::map<std::string, std::string> Under(const std::string& prefix) {
    auto read = store_.BaseClient::Get(platform::etcd::RangeRequest::Prefix(prefix));
    EXPECT_TRUE(read.ok());
    std::map<std::string, std::string> out;
    // After a failed read the fallback response has no records, so the map comes back empty and
    // the failure is already recorded above.
    for (const auto& kv : read.value_or(platform::etcd::RangeResponse{}).kvs) out[kv.key] = kv.value;
    return out;
  }

  // The revision in the response header belongs to the whole store, so the key asked for need not
  // exist. etcd raises it by one for a transaction that writes, however many keys that touches,
  // which lets tests count transactions.
  int64_t Revision() {
    auto read = store_.BaseClient::Get("any");
    return read.ok() ? read->header.revision : -1;
  }

  // A store at version 0 holding count node records written by Go.
  void StoreGoNodes(int count) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) ids.push_back(NodeId(i));
    auto streams = kopa::testing::CallGoPeer("migrations-node", ids);
    platform::etcd::TxnRequest txn;
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(streams[i].ok) << streams[i].out;
      txn.success.push_back(platform::etcd::PutRequest{.key = "nodes/" + ids[i], .value = streams[i].out});
      // Groups of 100 stay under etcd's default limit of 128 operations. 300 nodes go in three
      // full groups and leave nothing for the block after the loop; 23 nodes go entirely in that
      // block.
      if (txn.success.size() == 100) {
        ASSERT_TRUE(store_.client()->Txn(Context::Background(), txn).ok());
        txn.success.clear();
      }
    }
    if (!txn.success.empty()) {
      ASSERT_TRUE(store_.client()->Txn(Context::Background(), txn).ok());
    }
    // With version 0 stored, RunMigrations skips the first migration and runs just the one that
    // reads these nodes.
    ASSERT_TRUE(store_.BaseClient::Put("/schema/ver", GoInt(0)).ok());
  }

  // Go decodes every node configuration and compares it with its node's.
  void ExpectGoReadsConfigurations(int count) {
    auto configs = Under("/nodeConfiguration/");
    ASSERT_EQ(configs.size(), static_cast<size_t>(count));
    std::vector<std::string> inputs;
    for (const auto& [key, value] : configs) {
      ASSERT_THAT(key, StartsWith("/nodeConfiguration/node-"));
      // The peer gets the node id, a line break and the stored bytes, for example "node-007\n"
      // followed by the value. With the id it can tell which node's configuration to expect.
      inputs.push_back(key.substr(std::string("/nodeConfiguration/").size()) + "\n" + value);
    }
    auto checks = kopa::testing::CallGoPeer("migrations-config-check", inputs);
    for (size_t i = 0; i < checks.size(); ++i) {
      EXPECT_TRUE(checks[i].ok) << inputs[i].substr(0, 8) << checks[i].out;
    }
  }

  db::EtcdClient store_;
};

TEST_F(MigrationTest, AnEmptyStoreEndsAtVersionOneAfterTwoTransactions) {
  const int64_t revision = Revision();
  std::string logged = db::testing::Logged([&] { ASSERT_TRUE(RunMigrations(store_).ok()); });
  EXPECT_EQ(Stored("/schema/ver"), GoInt(1));
  EXPECT_TRUE(Under("/nodeConfiguration/").empty());
  // Neither migration has operations here, so each commits a single transaction holding the
  // version write.
  EXPECT_EQ(Revision(), revision + 2);
  EXPECT_THAT(logged, HasSubstr("Performing DB migrations\nMigrating to schema version 0\n"
                                "Migration to version 0 success\nMigrating to schema version 1\n"
                                "Migration to version 1 success\n"));
  auto version = GetCurrentSchemaVersion(store_);
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(*version, 1);
}

TEST_F(MigrationTest, AStoreAtTheLastVersionRunsNothing) {
  ASSERT_TRUE(store_.BaseClient::Put("/schema/ver", GoInt(1)).ok());
  const int64_t revision = Revision();
  std::string logged = db::testing::Logged([&] { ASSERT_TRUE(RunMigrations(store_).ok()); });
  EXPECT_EQ(logged, "Performing DB migrations\n");
  // An unchanged revision shows that not even the version was written again.
  EXPECT_EQ(Revision(), revision);
}

TEST_F(MigrationTest, ANewerStoreIsRefused) {
  ASSERT_TRUE(store_.BaseClient::Put("/schema/ver", GoInt(2)).ok());
  Error err = RunMigrations(store_);
  // Version 2 is above both entries, so no step runs and the comparison after the loop reports the
  // mismatch.
  EXPECT_EQ(err.Message(), "migration process failure. Version is 2 while expecting 1");
}

TEST_F(MigrationTest, ManyNodesMigrateInSeveralGuardedTransactions) {
  StoreGoNodes(300);
  const auto nodes = Under("nodes/");

  // In one transaction, as many operations as nodes are more than the store
  // takes.
  Error err = RunMigrations(store_, {.limits = {.max_ops = 1000}});
  EXPECT_THAT(err.Message(), HasSubstr("failed migrating to version 1: failed to process transaction: "));
  // That transaction held 301 operations, the 300 node writes and the version write. It failed as
  // a whole, so the next run starts from version 0 again.
  EXPECT_EQ(Stored("/schema/ver"), GoInt(0));
  EXPECT_TRUE(Under("/nodeConfiguration/").empty());

  // The default limit allows 127 writes a group, so at least three transactions are needed: 127,
  // 127, and 46 with the version write.
  ASSERT_TRUE(RunMigrations(store_).ok());
  EXPECT_EQ(Stored("/schema/ver"), GoInt(1));
  ExpectGoReadsConfigurations(300);
  EXPECT_EQ(Under("nodes/"), nodes) << "node records are left as they were";
}

TEST_F(MigrationTest, SmallTransactionsCarryEveryOperation) {
  StoreGoNodes(23);
  // A limit of 4 leaves three writes a group, so 23 nodes need at least eight transactions; the
  // byte bound may cut groups shorter still.
  ASSERT_TRUE(RunMigrations(store_, {.limits = {.max_ops = 4, .max_bytes = 600}}).ok());
  EXPECT_EQ(Stored("/schema/ver"), GoInt(1));
  ExpectGoReadsConfigurations(23);
}

TEST_F(MigrationTest, AnUndecodableNodeStopsMigrationOne) {
  StoreGoNodes(3);
  ASSERT_TRUE(store_.BaseClient::Put("nodes/broken", "not a stream").ok());
  Error err = RunMigrations(store_);
  EXPECT_THAT(err.Message(), StartsWith("failed migrating to version 1: failed decoding node object: "));
  EXPECT_EQ(Stored("/schema/ver"), GoInt(0));
  // migrateToV1 decodes the whole set before it writes, so the three readable nodes leave no
  // configurations behind either.
  EXPECT_TRUE(Under("/nodeConfiguration/").empty());
}

TEST_F(MigrationTest, AMovedVersionRefusesEveryWrite) {
  StoreGoNodes(5);
  ASSERT_TRUE(store_.BaseClient::Put("/schema/ver", GoInt(1)).ok());
  std::vector<DBOperation> operations;
  for (int i = 0; i < 300; ++i) operations.push_back(PutOperation("/nodeConfiguration/" + NodeId(i), NodeId(i)));
  // A delete does not call Val, so it can be null.
  operations.push_back({DBOperation::kDelete, "nodes/" + NodeId(0), nullptr});
  // The two values take different guards: -1 expects the key to be absent, 0 expects the bytes of
  // version 0. Version 1 is stored, so both fail on the first of several transactions and no
  // earlier group is left behind.
  for (int64_t current : {int64_t{-1}, int64_t{0}}) {
    Error err = Migrate(store_, Context::Background(), operations, current, current + 1);
    EXPECT_TRUE(err.Is(ErrSchemaChanged())) << err.Message();
  }
  EXPECT_EQ(Stored("/schema/ver"), GoInt(1));
  EXPECT_TRUE(Under("/nodeConfiguration/").empty());
  EXPECT_EQ(Under("nodes/").size(), 5u);

  operations.push_back({7, "nodes/" + NodeId(1), nullptr});  // neither put nor delete: ignored
  // Migrate takes its versions from the caller and does not consult the list of migrations, so a
  // move to 2 works here.
  ASSERT_TRUE(Migrate(store_, Context::Background(), operations, 1, 2).ok());
  EXPECT_EQ(Stored("/schema/ver"), GoInt(2));
  EXPECT_EQ(Under("/nodeConfiguration/").size(), 300u);
  // Of the five nodes, node 0 is deleted and node 1 survives because its operation has type 7.
  EXPECT_EQ(Under("nodes/").size(), 4u) << "the delete ran";
}

TEST_F(MigrationTest, ControllersMigratingTogetherEndAtVersionOne) {
  for (bool with_nodes : {false, true}) {
    SCOPED_TRACE(with_nodes ? "300 nodes at version 0" : "empty store");
    ASSERT_TRUE(store_.BaseClient::DeleteFromPrefix("").ok());
    if (with_nodes) StoreGoNodes(300);
    std::vector<db::EtcdClient> stores;
    for (int i = 0; i < 3; ++i) stores.push_back(MakeStore());
    // Each thread writes its own element and the vector keeps its size, so no lock is needed; the
    // results are read after the joins.
    std::vector<Error> errors(stores.size());
    // A starting line: the threads spin until all three are running, which makes them likely to
    // read the same version and compete for it.
    std::atomic<int> ready{0};
    std::string logged = db::testing::Logged([&] {
      std::vector<std::thread> controllers;
      for (size_t i = 0; i < stores.size(); ++i) {
        controllers.emplace_back([&, i] {
          ++ready;
          while (ready.load() < static_cast<int>(stores.size())) std::this_thread::yield();
          errors[i] = RunMigrations(stores[i], {.limits = {}, .already_applied_pause = 10ms});
        });
      }
      for (auto& controller : controllers) controller.join();
    });
    for (const Error& err : errors) EXPECT_TRUE(err.ok()) << err.Message();
    EXPECT_EQ(Stored("/schema/ver"), GoInt(1));
    if (with_nodes) ExpectGoReadsConfigurations(300);
    // Each migration is applied by exactly one of them; the others lose it.
    for (int version = with_nodes ? 1 : 0; version <= 1; ++version) {
      // A controller that reads the version late logs neither line, so starts minus losses is what
      // counts the winner: three starts and two losses give 1, and so does one start with no loss.
      EXPECT_EQ(db::testing::Count(logged, gotext::Sprintf("Migrating to schema version %d\n", version)) -
                    db::testing::Count(logged,
                                       gotext::Sprintf("Migration schema version %d has already been applied", version)),
                1)
          << version;
    }
  }
}

}  // namespace
}  // namespace kopa::db_migrations
