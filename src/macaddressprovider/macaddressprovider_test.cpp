// The MAC address pool against a real etcd.
#include "macaddressprovider/macaddressprovider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "db/testing/store_testing.h"
#include "support/etcd_server.h"

namespace kopa::macaddressprovider {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs each table row through ValidateInput and compares the exact error text, then parses one
// good range to check the size it logs. The order is strict, so a range with two equal ends is
// refused, and eight-octet addresses are refused even when they ascend.
TEST(ValidateInputTest, AcceptsTwoAscendingSixOctetAddresses) {
  db::testing::LogToStderr(0);
  struct Case {
    std::string input;
    std::string error;  // empty: accepted
  };
  // Both the colon and the dotted form pass. The last two rows take their text from ParseMAC
  // itself, so its error has to come through unchanged, without its wording being fixed here.
  const Case cases[] = {
      {"00:50:56:00:00:00-00:50:56:00:00:09", ""},
      {"0050.5600.0000-0050.5600.0001", ""},
      {"00:50:56:00:00:01-00:50:56:00:00:01", "cannot generate mac addresses between 00:50:56:00:00:01 and 00:50:56:00:00:01"},
      {"00:50:56:00:00:0A-00:50:56:00:00:01", "cannot generate mac addresses between 00:50:56:00:00:0a and 00:50:56:00:00:01"},
      {"00:00:00:00:00:00:00:01-00:00:00:00:00:00:00:09",
       "cannot generate mac addresses between 00:00:00:00:00:00:00:01 and 00:00:00:00:00:00:00:09"},
      {"00:50:56:00:00:01", "missing mac addr range"},
      {"00:50:56:00:00:01-00:50:56:00:00:02-00:50:56:00:00:03", "missing mac addr range"},
      {"", "empty input"},
      {"zz-00:50:56:00:00:01", utils::ParseMAC("zz").error().Message()},
      {"00:50:56:00:00:01-", utils::ParseMAC("").error().Message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::string logged;
    // Result needs a starting value; this error matches no row, so a lambda that never assigned
    // would fail the test.
    Result<Range> range = NewError("not run");
    logged = db::testing::Logged([&] { range = ValidateInput(c.input); });
    if (!c.error.empty()) {
      ASSERT_FALSE(range.ok());
      EXPECT_EQ(range.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(range.ok()) << range.error().Message();
    EXPECT_LT(utils::MacAddrToInt(range->from), utils::MacAddrToInt(range->to));
  }
  // Both ends count, so 00 to 09 makes 10 addresses.
  std::string logged = db::testing::Logged([] { ASSERT_TRUE(ValidateInput("00:50:56:00:00:00-00:50:56:00:00:09").ok()); });
  EXPECT_THAT(logged, HasSubstr("Mac address range configured: from 00:50:56:00:00:00 to 00:50:56:00:00:09 overall "
                                "10 mac adresses"));
}

// Gives a test an unfilled pool over the ten addresses 00 to 09. The base SetUp has to run first,
// because the client is built from the endpoint of its etcd.
class PoolTest : public kopa::testing::EtcdTest {
 protected:
  void SetUp() override {
    EtcdTest::SetUp();
    db::testing::LogToStderr(0);
    store_ = db::EtcdClient(db::testing::MakeBaseClient({etcd().endpoint()}));
    data_ = MakeData(100);
    auto range = ValidateInput("00:50:56:00:00:00-00:50:56:00:00:09");
    ASSERT_TRUE(range.ok());
    pool_ = NewProvider(data_, range->from, range->to);
  }

  // The 1 ms pause replaces the default of 200 ms, so a Pop that lost a race retries quickly.
  // Providers made here all work on the same store and differ only in their attempts.
  std::shared_ptr<EtcdDataProvider> MakeData(int max_retries) {
    return std::make_shared<EtcdDataProvider>(EtcdMacAddrProviderClient(store_), max_retries, 1ms);
  }

  // Reads the store directly, with prefix and value spelled out, so a changed key layout is
  // noticed even if the pool's own calls still agree with each other. A failed read fails the test
  // and yields no keys.
  std::vector<std::string> PoolKeys() {
    auto read = store_.BaseClient::Get(platform::etcd::RangeRequest::Prefix("/macaddrprovider/"));
    EXPECT_TRUE(read.ok());
    std::vector<std::string> keys;
    for (const auto& kv : read.value_or(platform::etcd::RangeResponse{}).kvs) {
      EXPECT_EQ(kv.value, "kayam") << kv.key;
      keys.push_back(kv.key);
    }
    return keys;
  }

  // etcd raises its revision with each write and not with reads, so two equal revisions mean
  // nothing was written in between. The key asked for need not exist.
  int64_t Revision() {
    auto read = store_.BaseClient::Get("any");
    return read.ok() ? read->header.revision : -1;
  }

  // The last octet is written in hex: Address(10) ends in 0a. Values above 255 would no longer fit
  // one octet.
  static std::string Address(int last) { return gotext::Sprintf("00:50:56:00:00:%02x", last); }

  db::EtcdClient store_;
  std::shared_ptr<EtcdDataProvider> data_;
  std::shared_ptr<Provider> pool_;
};

// Ten addresses less the two in use leave 8 to pool. On the second Fill, 8 pooled and 2 in use
// already add up to 10, so it has to stop before writing.
TEST_F(PoolTest, FillPoolsTheRangeBesidesAddressesInUseAndOnlyOnce) {
  std::string logged = db::testing::Logged([&] { ASSERT_TRUE(pool_->Fill({Address(2), Address(7)}).ok()); });
  std::vector<std::string> want;
  for (int i : {0, 1, 3, 4, 5, 6, 8, 9}) want.push_back("/macaddrprovider/" + Address(i));
  EXPECT_EQ(PoolKeys(), want);
  EXPECT_THAT(logged, HasSubstr("Finished! Enqueued 8 mac addresses"));
  EXPECT_THAT(logged, HasSubstr("Skipping 00:50:56:00:00:02"));
  EXPECT_THAT(logged, HasSubstr("Mac addr queue count: 8"));

  const int64_t revision = Revision();
  logged = db::testing::Logged([&] { ASSERT_TRUE(pool_->Fill({Address(2), Address(7)}).ok()); });
  EXPECT_THAT(logged, HasSubstr("No mac addresses to generate"));
  EXPECT_EQ(Revision(), revision) << "a full pool is not written to";
  EXPECT_EQ(pool_->Count(), 8);
}

// Three pops take 00 to 02 and leave 7. With 00 in use, Fill sees 7 + 1 of 10 and adds the missing
// 01 and 02, which makes 9 keys.
TEST_F(PoolTest, FillAddsOnlyWhatIsMissing) {
  ASSERT_TRUE(pool_->Fill({}).ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool_->Pop().ok());
  std::string logged = db::testing::Logged([&] { ASSERT_TRUE(pool_->Fill({Address(0)}).ok()); });
  EXPECT_THAT(logged, HasSubstr("Finished! Enqueued 2 mac addresses"));
  EXPECT_EQ(PoolKeys().size(), 9u);
}

// With 00 in use, the lowest pooled address is 01.
TEST_F(PoolTest, PopTakesTheLowestAndReportsAnEmptyPool) {
  ASSERT_TRUE(pool_->Fill({Address(0)}).ok());
  auto first = pool_->Pop();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(utils::HardwareAddrString(*first), Address(1));
  ASSERT_TRUE(pool_->Purge().ok());
  EXPECT_EQ(pool_->Count(), 0);

  Result<utils::HardwareAddr> none = NewError("not run");
  std::string logged = db::testing::Logged([&] { none = pool_->Pop(); });
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "mac addresses exhausted");
  // An empty pool ends Pop at once: the message appears one time although 100 attempts are
  // allowed.
  EXPECT_EQ(db::testing::Count(logged, "Response count is 0 for prefix /macaddrprovider/"), 1) << "one attempt";
}

// Eight threads pop until the pool reports exhaustion, so each contributes exactly one error. A
// lost race uses up an attempt, hence the limit of 1000, which keeps a thread from giving up while
// addresses remain.
TEST_F(PoolTest, ConcurrentPopsNeverHandOutAnAddressTwice) {
  auto range = ValidateInput("00:50:56:00:10:00-00:50:56:00:10:27");  // 40 addresses
  ASSERT_TRUE(range.ok());
  auto pool = NewProvider(MakeData(1000), range->from, range->to);
  ASSERT_TRUE(pool->Fill({}).ok());
  ASSERT_EQ(pool->Count(), 40);

  std::mutex mu;
  std::vector<std::string> handed;
  std::vector<std::string> errors;
  std::vector<std::thread> poppers;
  for (int t = 0; t < 8; ++t) {
    poppers.emplace_back([&] {
      for (;;) {
        auto mac = pool->Pop();
        // Locked only after Pop has returned: the mutex guards the two vectors, and the pops
        // themselves must be free to overlap.
        std::lock_guard lock(mu);
        if (!mac.ok()) {
          errors.push_back(mac.error().Message());
          return;
        }
        handed.push_back(utils::HardwareAddrString(*mac));
      }
    });
  }
  for (auto& popper : poppers) popper.join();
  EXPECT_EQ(errors, std::vector<std::string>(8, "mac addresses exhausted"));
  // The vector's size shows that no address was lost, the set's size that none came twice.
  std::set<std::string> distinct(handed.begin(), handed.end());
  EXPECT_EQ(handed.size(), 40u);
  EXPECT_EQ(distinct.size(), 40u) << "an address was handed out twice";
  EXPECT_TRUE(PoolKeys().empty());
}

// Both providers share one store, so the zero-attempt one fails in front of ten pooled addresses.
// Its error names the attempts, not exhaustion, and its Count of 0 says nothing about the pool.
TEST_F(PoolTest, PopGivesUpAfterItsAttempts) {
  ASSERT_TRUE(pool_->Fill({}).ok());
  auto none = NewProvider(MakeData(0), {}, {})->Pop();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "failed to get mac addr after 0 tries");
  EXPECT_EQ(MakeData(0)->Count(), 0) << "no attempt, no count";
  EXPECT_EQ(pool_->Count(), 10);
}

TEST_F(PoolTest, ListPagesInAddressOrder) {
  ASSERT_TRUE(pool_->Fill({}).ok());
  auto first = pool_->List(2, "");
  ASSERT_TRUE(first.ok());
  EXPECT_THAT(*first, ElementsAre(Address(0), Address(1)));
  auto next = pool_->List(2, Address(1));
  ASSERT_TRUE(next.ok());
  EXPECT_THAT(*next, ElementsAre(Address(2), Address(3)));
  // Limit 0 means no limit, and the last address is itself left out: after 07 come 08 and 09.
  auto rest = pool_->List(0, Address(7));
  ASSERT_TRUE(rest.ok());
  EXPECT_THAT(*rest, ElementsAre(Address(8), Address(9)));

  // This key sorts before the pool's prefix but after "/macaddrp", which is what the last address
  // below gives if its dots are resolved as a path. A listing that started there would include it.
  ASSERT_TRUE(store_.BaseClient::Put("/macaddrpa", "outside").ok());
  auto escaped = pool_->List(0, "../../macaddrp");
  ASSERT_TRUE(escaped.ok());
  EXPECT_EQ(escaped->size(), 10u) << "a last address outside the pool lists the pool only";
  for (const std::string& address : *escaped) EXPECT_TRUE(utils::ParseMAC(address).ok()) << address;
}

// An address that is already pooled is reported as false, not as an error, and leaves the single
// key in place.
TEST_F(PoolTest, SetCreatesOnlyAbsentAddresses) {
  auto created = pool_->Set(Address(5));
  ASSERT_TRUE(created.ok());
  EXPECT_TRUE(*created);
  auto again = pool_->Set(Address(5));
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_EQ(PoolKeys(), std::vector<std::string>{"/macaddrprovider/" + Address(5)});
}

}  // namespace
}  // namespace kopa::macaddressprovider
