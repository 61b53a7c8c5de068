// MAC address reservations against a real etcd.
#include "macAddressManager/macAddressManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "db/testing/store_testing.h"
#include "platform/gotext/print.h"
#include "support/etcd_server.h"
#include "utils/mac.h"
#include "utils/testing/random_testing.h"

namespace kopa::macAddressManager {
namespace {

using ::testing::UnorderedElementsAreArray;
using utils::testing::FailingRandom;
using utils::testing::FixedRandom;

// Runs a step of the test between the reads and writes of a cleaning run.
class InterleavedManager final : public MacAddressesDataManager {
 public:
  explicit InterleavedManager(std::shared_ptr<MacAddressesDataManager> inner) : inner_(std::move(inner)) {}

  Error Delete(const std::string& address) override { return inner_->Delete(address); }
  Result<bool> DeleteIfOwner(const std::string& address, const std::string& instance_id, const Context& ctx) override {
    return inner_->DeleteIfOwner(address, instance_id, ctx);
  }
  Result<std::vector<Reservation>> DeleteList(const std::vector<Reservation>& stale) override {
    // Reached only when a run has something due: CleanStaleAddresses skips the call for an empty
    // list.
    before_delete();
    return inner_->DeleteList(stale);
  }
  Result<bool> Exists(const std::string& address) override { return inner_->Exists(address); }
  Result<InstanceIds> GetAllInstanceIds() override {
    auto ids = inner_->GetAllInstanceIds();
    // Runs once the ids are read, so what the hook writes gets a higher revision than the one in
    // ids.
    after_instances();
    return ids;
  }
  Result<std::map<std::string, Reservation>> GetAllMacAddresses() override {
    auto reservations = inner_->GetAllMacAddresses();
    after_reservations();
    return reservations;
  }
  Error SetIfNotExists(const std::string& address, const std::string& instance_id) override {
    return inner_->SetIfNotExists(address, instance_id);
  }

  // The hooks start as lambdas that do nothing, because calling an empty std::function throws
  // std::bad_function_call.
  std::function<void()> after_instances = [] {};
  std::function<void()> after_reservations = [] {};
  std::function<void()> before_delete = [] {};

 private:
  std::shared_ptr<MacAddressesDataManager> inner_;
};

// Gives a test the etcd-backed manager and the store client under it, so that it can also write
// and read keys directly. The tests compare the whole set of reservations, so they count on an
// etcd that holds none when they start.
class ReservationTest : public kopa::testing::EtcdTest {
 protected:
  void SetUp() override {
    EtcdTest::SetUp();
    db::testing::LogToStderr(0);
    store_ = std::make_shared<db::EtcdClient>(db::testing::MakeBaseClient({etcd().endpoint()}));
    data_ = CreateEtcdMacAddressManager(store_);
  }

  // A manager whose cleaning runs remove what they find stale, unless a
  // grace is given: then only what an earlier run saw stale that long ago on
  // the test's clock.
  MacAddressManager Cleaner(std::shared_ptr<MacAddressesDataManager> data,
                            std::chrono::nanoseconds grace = std::chrono::nanoseconds(0)) {
    // MacAddressManager holds a mutex, so it can be neither copied nor moved; returning the
    // unnamed object builds it straight in the caller's variable. It keeps a reference to clock_,
    // so later calls to Advance reach it.
    return MacAddressManager(std::move(data), utils::SecureRandom(), grace, clock_);
  }

  // Writes key = value for every entry, 100 to a transaction.
  void PutAll(const std::map<std::string, std::string>& entries) {
    // One transaction object is reused: flush commits it and clears its operations. etcd limits
    // the operations in a transaction, 128 by default, so a map of 867 entries goes out as eight
    // batches of 100 and one of 67.
    platform::etcd::TxnRequest txn;
    auto flush = [&] {
      ASSERT_TRUE(store_->client()->Txn(Context::Background(), txn).ok());
      txn.success.clear();
    };
    for (const auto& [key, value] : entries) {
      txn.success.push_back(platform::etcd::PutRequest{.key = key, .value = value});
      if (txn.success.size() == 100) flush();
    }
    if (!txn.success.empty()) flush();
  }

  // Reads the keys in one unpaged request instead of through the manager, so the check does not
  // depend on the paging it is meant to test. A failed read is recorded as a failure and gives an
  // empty map.
  std::map<std::string, std::string> Reservations() {
    auto read = store_->BaseClient::Get(platform::etcd::RangeRequest::Prefix("/MAC_ADDR/"));
    EXPECT_TRUE(read.ok());
    std::map<std::string, std::string> out;
    for (const auto& kv : read.value_or(platform::etcd::RangeResponse{}).kvs) out[kv.key] = kv.value;
    return out;
  }

  std::set<std::string> Reserved() {
    std::set<std::string> keys;
    for (const auto& [key, owner] : Reservations()) keys.insert(key.substr(kReservationPrefix.size()));
    return keys;
  }

  std::shared_ptr<db::EtcdClient> store_;
  std::shared_ptr<EtcdMacAddressManager> data_;
  // Starts at a fixed time and is moved by the tests, so the grace is checked without sleeping.
  FakeClock clock_{Time::FromUnix(1709294400)};
};

// The first holder keeps the address, and a refused request gets an error that repeats the address
// in the form it asked for.
TEST_F(ReservationTest, ARequestedAddressIsReservedOnce) {
  MacAddressManager manager(data_);
  auto first = manager.ReserveAddress("00:50:56:aa:bb:cc", "i1");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(*first, "00:50:56:aa:bb:cc");
  auto second = manager.ReserveAddress("00:50:56:aa:bb:cc", "i2");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "could not set 00:50:56:aa:bb:cc, Mac Address is in use");

  // Generated addresses are upper case, requested ones lower case: one
  // address either way.
  auto upper = manager.ReserveAddress("00:50:56:AA:BB:CC", "i3");
  ASSERT_FALSE(upper.ok());
  EXPECT_EQ(upper.error().Message(), "could not set 00:50:56:AA:BB:CC, Mac Address is in use");
  // The same the other way round: an upper case reservation refuses the lower case request,
  // because SetIfNotExists compares both forms.
  ASSERT_TRUE(manager.ReserveAddress("06:A1:B2:C3:D4:E5", "i4").ok());
  EXPECT_FALSE(manager.ReserveAddress("06:a1:b2:c3:d4:e5", "i5").ok());
  EXPECT_EQ(Reservations(), (std::map<std::string, std::string>{{"/MAC_ADDR/00:50:56:aa:bb:cc", "i1"},
                                                                {"/MAC_ADDR/06:A1:B2:C3:D4:E5", "i4"}}));
}

// A source that yields the same bytes makes the generated address predictable, so the second call
// draws the taken address on all five tries and runs out.
TEST_F(ReservationTest, ARandomAddressGetsFiveTries) {
  FixedRandom same(0x5a);
  const std::string address = utils::GenerateRandomMacAddress(same).value();
  MacAddressManager manager(data_, same);
  auto reserved = manager.ReserveAddress(std::nullopt, "i1");
  ASSERT_TRUE(reserved.ok()) << reserved.error().Message();
  EXPECT_EQ(*reserved, address);
  EXPECT_EQ(Reservations().at("/MAC_ADDR/" + address), "i1") << "the raw instance id";

  auto taken = manager.ReserveAddress(std::nullopt, "i2");
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().Message(), "failed to generate a reserve mac address");

  // A failing source ends the call on the first try with the generator's own error, not with the
  // message for exhausted tries.
  FailingRandom broken;
  auto failed = MacAddressManager(data_, broken).ReserveAddress(std::nullopt, "i3");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), utils::GenerateRandomMacAddress(broken).error().Message());
  EXPECT_EQ(Reservations().size(), 1u);
}

// ReleaseAddress takes no owner id, so the address goes whoever reserved it; for an absent one
// Exists answers false and the call succeeds.
TEST_F(ReservationTest, ReleaseRemovesWhateverOwnerHoldsIt) {
  MacAddressManager manager(data_);
  ASSERT_TRUE(manager.ReserveAddress("00:50:56:00:00:01", "i1").ok());
  ASSERT_TRUE(manager.ReserveAddress("00:50:56:00:00:02", "i2").ok());
  EXPECT_TRUE(manager.ReleaseAddress("00:50:56:00:00:01").ok());
  EXPECT_TRUE(manager.ReleaseAddress("00:50:56:00:00:09").ok()) << "nothing to release";
  EXPECT_EQ(Reservations(), (std::map<std::string, std::string>{{"/MAC_ADDR/00:50:56:00:00:02", "i2"}}));
}

TEST_F(ReservationTest, ReleaseByOwnerLeavesAnotherInstancesReservation) {
  MacAddressManager manager(data_);
  ASSERT_TRUE(manager.ReserveAddress("00:50:56:00:00:01", "i1").ok());
  // value_or gets the opposite of the expected answer, so a store error fails the check instead of
  // passing for it.
  EXPECT_FALSE(manager.ReleaseAddressOf("00:50:56:00:00:01", "i2").value_or(true));
  EXPECT_TRUE(manager.ReleaseAddressOf("00:50:56:00:00:01", "i1").value_or(false));
  // i1 has already released the address, so its second release has to leave the new holder's key
  // alone.
  ASSERT_TRUE(manager.ReserveAddress("00:50:56:00:00:01", "i3").ok()) << "the address went to another instance";
  EXPECT_FALSE(manager.ReleaseAddressOf("00:50:56:00:00:01", "i1").value_or(true)) << "a late second release";
  EXPECT_EQ(Reservations(), (std::map<std::string, std::string>{{"/MAC_ADDR/00:50:56:00:00:01", "i3"}}));
}

// Every third of the 650 reservations has an instance, so 217 stay and 433 go.
TEST_F(ReservationTest, CleaningPagesThroughAndRemovesOnlyReservationsWithoutInstance) {
  std::map<std::string, std::string> entries;
  std::vector<std::string> kept;
  for (int i = 0; i < 650; ++i) {
    // The last two octets carry i: 300 becomes 01:2c, as 300 is 1 * 256 + 44.
    const std::string key = gotext::Sprintf("/MAC_ADDR/00:50:56:00:%02x:%02x", i / 256, i % 256);
    const std::string instance = "i" + std::to_string(i);
    entries[key] = instance;
    if (i % 3 == 0) {
      entries["instances/" + instance] = "record";
      kept.push_back(key);
    }
  }
  PutAll(entries);

  const auto before = db::testing::StoreMetrics::Now();
  auto all = data_->GetAllMacAddresses();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 650u);
  EXPECT_EQ(db::testing::StoreMetrics::Now().attempts - before.attempts, 4u) << "300, 300, 50, then an empty page";

  // The helper's default grace of 0 lets a single run remove what it finds; with a longer one the
  // first run would only note it.
  ASSERT_TRUE(Cleaner(data_).CleanStaleAddresses().ok());
  std::vector<std::string> left;
  for (const auto& [key, owner] : Reservations()) left.push_back(key);
  EXPECT_THAT(left, UnorderedElementsAreArray(kept));
}

TEST_F(ReservationTest, CleaningNothingSucceeds) {
  EXPECT_TRUE(Cleaner(data_).CleanStaleAddresses().ok());
  EXPECT_TRUE(Reservations().empty());
}

// The grace is 0 here, so it protects nothing and the other checks have to. The address ending in
// 01 has no protection and goes. 02 is reserved anew, so its mod revision no longer matches; 03
// gets its instance before the delete; 04 is written after the instances were read and is skipped.
TEST_F(ReservationTest, AReservationMadeDuringACleanSurvivesIt) {
  auto interleaved = std::make_shared<InterleavedManager>(data_);
  MacAddressManager cleaner = Cleaner(interleaved);
  MacAddressManager starter(data_);
  ASSERT_TRUE(starter.ReserveAddress("00:50:56:00:00:01", "gone").ok());
  ASSERT_TRUE(starter.ReserveAddress("00:50:56:00:00:02", "gone-too").ok());
  ASSERT_TRUE(starter.ReserveAddress("00:50:56:00:00:03", "starting").ok());

  // After the instances are read: a new instance reserves its address and is
  // not stored yet.
  interleaved->after_instances = [&] { ASSERT_TRUE(starter.ReserveAddress("00:50:56:00:00:04", "new").ok()); };
  // After the reservations are read: a stale address is released and taken
  // by another new instance; the instance that reserved before the clean
  // began is stored.
  interleaved->before_delete = [&] {
    ASSERT_TRUE(starter.ReleaseAddress("00:50:56:00:00:02").ok());
    ASSERT_TRUE(starter.ReserveAddress("00:50:56:00:00:02", "newer").ok());
    ASSERT_TRUE(store_->BaseClient::Put("instances/starting", "record").ok());
  };
  ASSERT_TRUE(cleaner.CleanStaleAddresses().ok());
  EXPECT_EQ(Reservations(), (std::map<std::string, std::string>{{"/MAC_ADDR/00:50:56:00:00:02", "newer"},
                                                                {"/MAC_ADDR/00:50:56:00:00:03", "starting"},
                                                                {"/MAC_ADDR/00:50:56:00:00:04", "new"}}));

  // The next run finds them older than its read of the instances.
  interleaved->after_instances = [] {};
  // Left in place, the hooks would run again: the first would fail on an address already reserved,
  // and the second would renew the reservation of 00:50:56:00:00:02.
  interleaved->before_delete = [] {};
  // The instances of 02 and 04 were never stored and both keys are now older than the read, so
  // they go; 03 has its instance by now.
  ASSERT_TRUE(cleaner.CleanStaleAddresses().ok());
  EXPECT_EQ(Reservations(), (std::map<std::string, std::string>{{"/MAC_ADDR/00:50:56:00:00:03", "starting"}}));
}

// The first run finds both reservations stale and only notes them. By the second, slow has its
// instance and is no longer stale, while gone is unchanged and has waited 3 seconds against a
// grace of 3, so it goes.
TEST_F(ReservationTest, AStartSlowerThanTheCleanKeepsItsReservationWithinTheGrace) {
  MacAddressManager starter(data_);
  ASSERT_TRUE(starter.ReserveAddress("00:50:56:00:00:05", "slow").ok());
  ASSERT_TRUE(starter.ReserveAddress("00:50:56:00:00:06", "gone").ok());
  MacAddressManager cleaner = Cleaner(data_, std::chrono::seconds(3));
  ASSERT_TRUE(cleaner.CleanStaleAddresses().ok());
  // The start that reserved before the clean began stores its instance
  // only after the clean has read everything.
  ASSERT_TRUE(store_->BaseClient::Put("instances/slow", "record").ok());
  clock_.Advance(std::chrono::seconds(3));
  ASSERT_TRUE(cleaner.CleanStaleAddresses().ok());
  EXPECT_EQ(Reservations(), (std::map<std::string, std::string>{{"/MAC_ADDR/00:50:56:00:00:05", "slow"}}));
}

// A run removes only what an earlier run saw stale, unwritten since, at least
// the grace ago; what it finds stale for the first time it leaves at once.
TEST_F(ReservationTest, ARunRemovesOnlyWhatLookedStaleForTheGrace) {
  MacAddressManager starter(data_);
  // One cleaner makes all the runs, since the first sightings are kept in the object and not in
  // the store.
  MacAddressManager cleaner = Cleaner(data_, std::chrono::seconds(2));
  ASSERT_TRUE(starter.ReserveAddress("00:50:56:00:00:01", "gone").ok());
  ASSERT_TRUE(starter.ReserveAddress("00:50:56:00:00:02", "gone-too").ok());
  struct Run {
    std::chrono::seconds advance;     // the clock moves before the run
    std::function<void()> meanwhile;  // before the run
    std::set<std::string> left;
  };
  // At 0 seconds 01 and 02 are noted. At 1 second 01 has waited 1 of 2 seconds, while 02 and 03
  // are noted at their new revisions. At 2 seconds 01 is due and removed; at 3 seconds 02 and 03
  // have waited 2 seconds and go as well.
  const std::vector<Run> runs = {
      {std::chrono::seconds(0), [] {}, {"00:50:56:00:00:01", "00:50:56:00:00:02"}},
      // Written again, and a new one: their grace starts now.
      {std::chrono::seconds(1),
       [&] {
         ASSERT_TRUE(starter.ReleaseAddress("00:50:56:00:00:02").ok());
         ASSERT_TRUE(starter.ReserveAddress("00:50:56:00:00:02", "gone-again").ok());
         ASSERT_TRUE(starter.ReserveAddress("00:50:56:00:00:03", "late").ok());
       },
       {"00:50:56:00:00:01", "00:50:56:00:00:02", "00:50:56:00:00:03"}},
      {std::chrono::seconds(1), [] {}, {"00:50:56:00:00:02", "00:50:56:00:00:03"}},
      {std::chrono::seconds(1), [] {}, {}},
  };
  for (size_t i = 0; i < runs.size(); ++i) {
    clock_.Advance(runs[i].advance);
    runs[i].meanwhile();
    ASSERT_TRUE(cleaner.CleanStaleAddresses().ok()) << "run " << i;
    EXPECT_EQ(Reserved(), runs[i].left) << "run " << i;
  }
}

// The first check needs a process in which Initialize has not run yet, as std::call_once cannot be
// undone: a test that runs earlier in the same process must not call it.
TEST(ReservationSingletonTest, InitializeOnceThenGetInstance) {
  EXPECT_THROW(
      {
        try {
          GetInstance();
        } catch (const std::logic_error& e) {
          EXPECT_STREQ(e.what(), "Mac Address Manager Singleton Not Initialized");
          // Thrown again so that EXPECT_THROW sees the type; the catch is there to check the
          // message.
          throw;
        }
      },
      std::logic_error);
  // Works without a store and counts the Exists calls in an int outside itself, which shows which
  // of the two managers the singleton uses. Exists answers false, so ReleaseAddress succeeds right
  // after the count.
  class Counting final : public MacAddressesDataManager {
   public:
    explicit Counting(int* exists) : exists_(exists) {}
    Error Delete(const std::string&) override { return Error(); }
    Result<bool> DeleteIfOwner(const std::string&, const std::string&, const Context&) override { return false; }
    Result<std::vector<Reservation>> DeleteList(const std::vector<Reservation>&) override {
      return std::vector<Reservation>{};
    }
    Result<bool> Exists(const std::string&) override { return ++*exists_, false; }
    Result<InstanceIds> GetAllInstanceIds() override { return InstanceIds{}; }
    Result<std::map<std::string, Reservation>> GetAllMacAddresses() override {
      return std::map<std::string, Reservation>{};
    }
    Error SetIfNotExists(const std::string&, const std::string&) override { return Error(); }

   private:
    int* exists_;
  };
  int first = 0, second = 0;
  Initialize(std::make_shared<Counting>(&first));
  Initialize(std::make_shared<Counting>(&second));
  EXPECT_TRUE(GetInstance().ReleaseAddress("00:50:56:00:00:01").ok());
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0) << "later calls do nothing";
}

}  // namespace
}  // namespace kopa::macAddressManager
