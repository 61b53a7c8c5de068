/*
 * Runs the upkeep against a real etcd whose quota is small enough to fill within a test. The
 * fixture starts a server for each test and grows its history by overwriting a few keys. A test
 * then calls Check or WaitUntilWritable itself and judges the outcome by the lines logged, the
 * alarms left, and whether writes or reads of old revisions succeed. No test starts the background
 * thread, so each look happens exactly when the test makes it.
 */
#include "db/store_upkeep.h"

#include <gtest/gtest.h>

#include <thread>

#include "db/testing/store_testing.h"
#include "platform/etcd/errors.h"
#include "support/etcd_server.h"
#include "support/eventually.h"

namespace kopa::db {
namespace {

namespace etcdv3 = platform::etcd;
using kopa::testing::EtcdServer;
using testing::Logged;

// 16777216 bytes, the figure the high-water warning is matched against. The server's flag and the
// upkeep's settings both take it from here, because a share of the quota means nothing unless the
// two agree.
constexpr int64_t kQuota = 16 << 20;

// A store of its own for each test: its space alarm outlives a test.
class StoreUpkeepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::LogToStderr(0);
    ASSERT_TRUE(etcd_.Start());
    store_ = testing::MakeBaseClient({etcd_.endpoint()});
  }

  // With no history kept, a revision is old enough as soon as it is seen, so a single Check can
  // compact; under the default minute a first look would find none. The object must be returned
  // directly as built, since its mutex makes it neither copyable nor movable.
  StoreUpkeep Upkeep(const etcd::BaseClient& store, double high_water = 0.6) {
    return StoreUpkeep(store, {.quota_bytes = kQuota, .high_water = high_water, .kept_history = {}});
  }

  // Overwrites a few keys with large values until bytes are written or the
  // store refuses a write; the refusal, if any.
  Error Write(int64_t bytes) {
    const std::string value(512 << 10, 'x');
    // Four keys take turns, so live data stays at 2 MiB and the rest is history a compaction can
    // free. Write(kQuota / 2) makes 16 puts of 512 KiB, four to a key.
    for (int64_t i = 0; i * static_cast<int64_t>(value.size()) < bytes; ++i) {
      if (Error err = store_.Put("fill/" + std::to_string(i % 4), value); !err.ok()) return err;
    }
    return Error();
  }

  void Fill() {
    // 64 MiB in all, so the quota is reached long before the loop would end by itself.
    Error refused = Write(4 * kQuota);
    ASSERT_TRUE(refused.Is(etcdv3::ErrNoSpace())) << refused.Message();
    ASSERT_EQ(Alarms().size(), 1u);
  }

  std::vector<etcdv3::AlarmMember> Alarms() {
    auto alarms = store_.client()->Alarms(Context::Background());
    EXPECT_TRUE(alarms.ok()) << alarms.error().Message();
    return alarms.ok() ? *alarms : std::vector<etcdv3::AlarmMember>{};
  }

  EtcdServer etcd_{{.extra_flags = {"--quota-backend-bytes=" + std::to_string(kQuota)}}};
  etcd::BaseClient store_;
};

TEST_F(StoreUpkeepTest, AFullStoreIsCompactedDefragmentedAndDisarmedOnce) {
  ASSERT_NO_FATAL_FAILURE(Fill());
  StoreUpkeep upkeep = Upkeep(store_);
  Error err;
  std::string logged = Logged([&] { err = upkeep.Check(); });
  EXPECT_TRUE(err.ok()) << err.Message();
  for (const char* step : {"ETCD space alarm raised", "ETCD history compacted up to revision",
                           "defragmentation Done", "ETCD space alarm of member"}) {
    EXPECT_EQ(testing::Count(logged, step), 1) << step << " in\n" << logged;
  }
  EXPECT_TRUE(Alarms().empty());
  EXPECT_TRUE(store_.Put("after", "written").ok());
  // Nothing left to do: the next look logs nothing.
  logged = Logged([&] { err = upkeep.Check(); });
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(logged, "");
}

TEST_F(StoreUpkeepTest, TwoControllersClearingAtOnceBothSucceed) {
  ASSERT_NO_FATAL_FAILURE(Fill());
  etcd::BaseClient other = testing::MakeBaseClient({etcd_.endpoint()});
  StoreUpkeep first = Upkeep(store_);
  StoreUpkeep second = Upkeep(other);
  Error firstErr, secondErr;
  Logged([&] {
    std::thread a([&] { firstErr = first.Check(); });
    std::thread b([&] { secondErr = second.Check(); });
    a.join();
    b.join();
  });
  EXPECT_TRUE(firstErr.ok()) << firstErr.Message();
  EXPECT_TRUE(secondErr.ok()) << secondErr.Message();
  EXPECT_TRUE(Alarms().empty());
  EXPECT_TRUE(store_.Put("after", "written").ok());
}

TEST_F(StoreUpkeepTest, HistoryAboveTheHighWaterMarkIsCompactedWithAWarning) {
  // Below the quota, above 30% of it.
  ASSERT_TRUE(Write(kQuota / 2).ok());
  auto before = store_.Get("fill/0");
  ASSERT_TRUE(before.ok());
  // The store reports its size as of its last backend commit, which trails
  // the writes by up to its batch interval.
  ASSERT_TRUE(kopa::testing::Eventually([&] {
    auto status = store_.client()->Status(Context::Background(), etcd_.client_url());
    return status.ok() && status->db_size_in_use > kQuota * 3 / 10;
  }));
  StoreUpkeep upkeep = Upkeep(store_, 0.3);
  Error err;
  std::string logged = Logged([&] { err = upkeep.Check(); });
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(testing::Count(logged, "of its quota of 16777216 bytes: compacting its history"), 1) << logged;
  etcdv3::RangeRequest old = etcdv3::RangeRequest::Key("fill/0");
  // The header carries the store's revision at the read, so one less is a revision that existed
  // before the check and is readable until compacted.
  old.revision = before->header.revision - 1;
  EXPECT_TRUE(store_.Get(old).error().Is(etcdv3::ErrCompacted()));
  EXPECT_TRUE(Alarms().empty());
}

TEST_F(StoreUpkeepTest, BelowTheHighWaterMarkTheHistoryStays) {
  ASSERT_TRUE(Write(kQuota / 4).ok());
  auto before = store_.Get("fill/0");
  ASSERT_TRUE(before.ok());
  StoreUpkeep upkeep = Upkeep(store_, 0.9);
  // About 4 MiB is written, far below the mark of 0.9 * 16 MiB, so the check has neither a warning
  // nor a compaction to make.
  EXPECT_EQ(Logged([&] { EXPECT_TRUE(upkeep.Check().ok()); }), "");
  etcdv3::RangeRequest old = etcdv3::RangeRequest::Key("fill/0");
  old.revision = before->header.revision - 1;
  EXPECT_TRUE(store_.Get(old).ok());
}

TEST_F(StoreUpkeepTest, StartUpSaysWhatItWaitsForAndClearsTheAlarm) {
  ASSERT_NO_FATAL_FAILURE(Fill());
  StoreUpkeep upkeep = Upkeep(store_);
  // Passing true makes the call clear the alarm itself; with false it would wait here for an
  // operator.
  std::string logged = Logged([&] { upkeep.WaitUntilWritable(true); });
  EXPECT_EQ(testing::Count(logged, "ETCD alarm NOSPACE is raised on member"), 1) << logged;
  EXPECT_TRUE(Alarms().empty());
  EXPECT_TRUE(store_.Put("after", "written").ok());
}

}  // namespace
}  // namespace kopa::db
