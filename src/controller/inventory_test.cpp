// The fleet's inventory: USB devices, VLANs and MAC addresses.
#include <gtest/gtest.h>

#include "controller/testing/fleet_testing.h"
#include "macaddressprovider/macaddressprovider.h"
#include "utils/mac.h"

namespace kopa::controller {
namespace {

using namespace std::chrono_literals;
using cent_common::NodeStatusUpdate;
using testing::ControllerProcess;
using testing::Report;

using InventoryTest = testing::FleetTest;

TEST_F(InventoryTest, UsbDevicesOfEveryNode) {
  NodeStatusUpdate one = Report("n1", clock_.Now().Unix());
  one.USBDevices = {{"yubikey", true}, {"serial", false}};
  Handle(*a_, one);
  NodeStatusUpdate two = Report("n2", clock_.Now().Unix());
  two.USBDevices = {{"yubikey", false}};
  Handle(*a_, two);
  clock_.Advance(10min);  // both offline now: still listed
  NodeStatusUpdate three = Report("n3", clock_.Now().Unix());
  three.USBDevices = {{"yubikey", false}};
  Handle(*a_, three);
  auto listed = (*a_)->ListUsbDevices();
  ASSERT_TRUE(listed.ok());
  auto& devices = *listed;
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices["yubikey"].Busy, 1u);
  EXPECT_EQ(devices["yubikey"].Available, 2u);
  EXPECT_EQ(devices["serial"].Available, 1u);
  auto json = gotext::MarshalJson(devices);
  EXPECT_EQ(*json, "{\"serial\":{\"busy\":0,\"available\":1},\"yubikey\":{\"busy\":1,\"available\":2}}");

  a_->failing().FailUnder("nodes/");
  EXPECT_FALSE((*a_)->ListUsbDevices().ok()) << "no devices is not what an unreadable fleet has";
}

// The VLANs of the nodes heard from within the node timeout, gathered at
// most every two minutes.
TEST_F(InventoryTest, VlansOfActiveNodes) {
  NodeStatusUpdate old = Report("old", clock_.Now().Unix());
  old.VLANs = {{"en0.5", "5", "en0", "up"}};
  Handle(*a_, old);
  clock_.Advance(119s);
  NodeStatusUpdate fresh = Report("fresh", clock_.Now().Unix());
  fresh.VLANs = {{"en0.10", "10", "en0", "up"}, {"en0.20", "20", "en0", "up"}};
  Handle(*a_, fresh);
  clock_.Advance(1s);  // "old" silent for exactly the timeout: not counted
  EXPECT_EQ(*(*a_)->ListVLANs(), (std::vector<std::string>{"10", "20"}));

  fresh.Timestamp += 1;
  fresh.VLANs.push_back({"en0.30", "30", "en0", "up"});
  Handle(*a_, fresh);
  EXPECT_EQ((*a_)->ListVLANs()->size(), 2u) << "cached";
  clock_.Advance(121s);
  EXPECT_EQ((*a_)->ListVLANs()->size(), 0u) << "the cache refreshed; the node is silent by now";
  a_->failing().FailUnder("nodes/");
  clock_.Advance(121s);
  auto failed = (*a_)->ListVLANs();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "failed to list vlans: etcdserver: request timed out");
  a_->failing().Heal();
  fresh.Timestamp += 1;
  Handle(*a_, fresh);
  EXPECT_EQ((*a_)->ListVLANs()->size(), 3u) << "the next call queries again";
}

TEST_F(InventoryTest, VlansOfAFleetReadInPartAreNeitherListedNorCached) {
  for (const char* id : {"n1", "n2"}) {
    NodeStatusUpdate report = Report(id, clock_.Now().Unix());
    report.VLANs = {{"en0.1", id == std::string("n1") ? "10" : "20", "en0", "up"}};
    Handle(*a_, report);
  }
  a_->failing().CutStreamsUnder("nodes/", 1);
  auto cut = (*a_)->ListVLANs();
  ASSERT_FALSE(cut.ok()) << "listed " << cut->size() << " VLAN(s)";
  EXPECT_EQ(cut.error().Message(), "failed to list vlans: etcdserver: request timed out");
  a_->failing().Heal();
  EXPECT_EQ(*(*a_)->ListVLANs(), (std::vector<std::string>{"10", "20"})) << "the part read was not kept";
}

// The reservations, with the cleaning run seeing none of them: a start's
// instance always arrives within the cleaner's grace, and these tests are
// about the fill.
class UncleanedReservations final : public testing::ForwardingReservations {
 public:
  using ForwardingReservations::ForwardingReservations;
  Result<std::map<std::string, macAddressManager::Reservation>> GetAllMacAddresses() override {
    return std::map<std::string, macAddressManager::Reservation>{};
  }
};

class MacAddressTest : public testing::FleetTest {
 public:
  // A controller managing MAC addresses, with a pool of the range's four.
  std::unique_ptr<ControllerProcess> Managing(bool range) {
    Config config = ControllerProcess::TestConfig();
    config.ManageMacAddresses = true;
    config.UseMacAddrRange = range;
    macManager_ = std::make_unique<macAddressManager::MacAddressManager>(std::make_shared<UncleanedReservations>(
        macAddressManager::CreateEtcdMacAddressManager(
            std::make_shared<db::EtcdClient>(db::testing::MakeBaseClient({etcd().endpoint()})))));
    auto from = utils::ParseMAC("00:50:56:00:00:00");
    auto to = utils::ParseMAC("00:50:56:00:00:03");
    pool_ = macaddressprovider::NewProvider(
        std::make_shared<macaddressprovider::EtcdDataProvider>(
            macaddressprovider::EtcdMacAddrProviderClient(a_->store()), 5),
        *from, *to);
    return std::make_unique<ControllerProcess>(etcd().endpoint(), clock_, config, [&, range](Options& options) {
      options.macManager = macManager_.get();
      if (range) options.macPool = pool_;
    });
  }
  void StoreInstance(const std::string& id, const std::string& mac) {
    cent_common::Instance instance;
    instance.InstanceID = id;
    instance.State = "Started";
    instance.MacAddress = mac;
    ASSERT_TRUE(a_->store().Set("instances/" + id, instance).ok());
  }

  std::unique_ptr<macAddressManager::MacAddressManager> macManager_;
  std::shared_ptr<macaddressprovider::Provider> pool_;
};

TEST_F(MacAddressTest, WithoutARangeEveryOperationSaysSo) {
  const std::string text = "not configured with mac address range";
  for (bool managing : {false, true}) {
    SCOPED_TRACE(managing);
    auto c = managing ? Managing(false) : std::make_unique<ControllerProcess>(etcd().endpoint(), clock_);
    EXPECT_EQ((*c)->FillMacAddressRangeIfDefined().Message(), text);
    EXPECT_EQ((*c)->PurgeMacAddresses().Message(), text);
    EXPECT_EQ((*c)->ListMacAddresses(10, "").error().Message(), text);
    EXPECT_EQ((*c)->CountMacAddresses().error().Message(), text);
    EXPECT_EQ((*c)->CountInUse().error().Message(), text);
  }
}

// An address a start took from the pool and reserved, whose instance is not
// stored yet, is in use: a fill does not give it back to the pool.
TEST_F(MacAddressTest, AFillLeavesOutAddressesReservedForInstancesNotStoredYet) {
  auto c = Managing(true);
  ASSERT_TRUE((*c)->FillMacAddressRangeIfDefined().ok());
  EXPECT_EQ(*(*c)->CountMacAddresses(), 4);
  auto popped = pool_->Pop();
  ASSERT_TRUE(popped.ok());
  const std::string address = utils::HardwareAddrString(*popped);
  std::string upper = address;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  ASSERT_TRUE(macManager_->ReserveAddress(upper, "i1").ok()) << "reserved as a generated address is written";
  ASSERT_TRUE((*c)->FillMacAddressRangeIfDefined().ok());
  auto pooled = (*c)->ListMacAddresses(10, "");
  ASSERT_TRUE(pooled.ok());
  EXPECT_EQ(std::find(pooled->begin(), pooled->end(), address), pooled->end()) << address << " went back";
  EXPECT_EQ(*(*c)->CountMacAddresses(), 3);
  StoreInstance("i1", upper);
  ASSERT_TRUE((*c)->FillMacAddressRangeIfDefined().ok());
  EXPECT_EQ(*(*c)->CountMacAddresses(), 3) << "in use by the instance now";
  EXPECT_EQ(*(*c)->CountInUse(), 1);
  ASSERT_TRUE((*c)->PurgeMacAddresses().ok());
  EXPECT_EQ(*(*c)->CountMacAddresses(), 0);
}

// Instances the store could not hand over are in use as far as anyone knows:
// their addresses never go back to the pool, and nothing is counted.
TEST_F(MacAddressTest, InstancesReadInPartFillAndCountNothing) {
  auto c = Managing(true);
  ASSERT_TRUE((*c)->FillMacAddressRangeIfDefined().ok());
  for (const char* id : {"i1", "i2"}) {
    auto popped = pool_->Pop();
    ASSERT_TRUE(popped.ok());
    StoreInstance(id, utils::HardwareAddrString(*popped));
  }
  ASSERT_EQ(*(*c)->CountMacAddresses(), 2);
  c->failing().CutStreamsUnder("instances/", 1);
  EXPECT_FALSE((*c)->FillMacAddressRangeIfDefined().ok());
  EXPECT_EQ(*(*c)->CountMacAddresses(), 2) << "an address in use went back to the pool";
  EXPECT_FALSE((*c)->CountInUse().ok());
  c->failing().Heal();
  EXPECT_EQ(*(*c)->CountInUse(), 2);
}

}  // namespace
}  // namespace kopa::controller
