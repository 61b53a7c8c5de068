// The controller's construction and its runtime settings, with two
// controllers sharing one store.
#include <gtest/gtest.h>

#include "controller/testing/controller_testing.h"
#include "db/testing/store_testing.h"
#include "support/eventually.h"

namespace kopa::controller {
namespace {

using namespace std::chrono_literals;
using testing::ControllerProcess;
using kopa::testing::Eventually;

// Every controller started here uses the fixture's one etcd, so a second Start stands for another
// controller beside the first or for a restart, depending on what the test does with it.
class SettingsTest : public kopa::testing::EtcdTest {
 protected:
  // The logging setting belongs to the process and not to the fixture, so TearDown resets it for
  // the tests that run afterwards.
  void SetUp() override {
    EtcdTest::SetUp();
    klog::testing::LogToStderr(0);
  }
  void TearDown() override { klog::testing::Reset(); }

  // The two arguments take the place of the start-up flags. Whatever was persisted by an earlier
  // controller is already in the store and is imported during construction.
  std::unique_ptr<ControllerProcess> Start(std::string local, std::string remote) {
    Config config = ControllerProcess::TestConfig();
    config.LocalRegistryAddress = std::move(local);
    config.RemoteRegistryAddress = std::move(remote);
    return std::make_unique<ControllerProcess>(etcd().endpoint(), clock_, config);
  }

  FakeClock clock_{testing::TestStart()};
};

TEST_F(SettingsTest, TheLocalAddressFollowsTheRemoteOneOnlyWhileItHasNone) {
  auto c = Start("http://local:1", "http://remote:1");
  EXPECT_EQ((*c)->LocalRegAddr(), "http://local:1");
  ASSERT_TRUE((*c)->PersistConfigParam("RemoteRegistryAddress", "http://remote:2").ok());
  EXPECT_EQ((*c)->RemoteRegAddr(), "http://remote:2");
  EXPECT_EQ((*c)->LocalRegAddr(), "http://local:1");
  ASSERT_TRUE((*c)->PersistConfigParam("LocalRegistryAddress", "http://local:2").ok());
  EXPECT_EQ((*c)->LocalRegAddr(), "http://local:2");
  ASSERT_TRUE((*c)->UnsetConfigParam("LocalRegistryAddress").ok());
  EXPECT_EQ((*c)->LocalRegAddr(), "http://local:1") << "back to the start-up value at once";

  auto bare = Start("", "");
  ASSERT_TRUE((*bare)->PersistConfigParam("RemoteRegistryAddress", "http://remote:3").ok());
  EXPECT_EQ((*bare)->LocalRegAddr(), "http://remote:3") << "with both flags empty the local follows the remote";
}

TEST_F(SettingsTest, EventLogUrlHasNoStartUpValue) {
  auto c = Start("", "http://remote:1");
  (*c)->SetEventLogUrl("http://events:1/log/event");
  EXPECT_EQ((*c)->EventLogUrl(), "http://events:1/log/event");
  ASSERT_TRUE((*c)->PersistConfigParam("EventLogUrl", "http://events:2").ok());
  EXPECT_EQ((*c)->EventLogUrl(), "http://events:2");
  ASSERT_TRUE((*c)->UnsetConfigParam("EventLogUrl").ok());
  EXPECT_EQ((*c)->EventLogUrl(), "");
}

// What one controller persists, the other takes up without a restart; a
// restart imports it and it wins over the flags.
TEST_F(SettingsTest, ChangesReachEveryControllerSharingTheStore) {
  auto a = Start("", "http://remote:flag");
  auto b = Start("", "http://remote:flag");
  ASSERT_TRUE((*a)->PersistConfigParam("RemoteRegistryAddress", "http://remote:api").ok());
  // The second controller learns of the change through the store and not within the call, so the
  // test has to wait for it. The setting controller shows its own change at once.
  EXPECT_TRUE(Eventually([&] { return (*b)->RemoteRegAddr() == "http://remote:api"; })) << (*b)->RemoteRegAddr();
  ASSERT_TRUE((*a)->PersistConfigParam("EventLogUrl", "http://events").ok());
  EXPECT_TRUE(Eventually([&] { return (*b)->EventLogUrl() == "http://events"; }));

  auto restarted = Start("", "http://remote:flag");
  EXPECT_EQ((*restarted)->RemoteRegAddr(), "http://remote:api");

  ASSERT_TRUE((*a)->UnsetConfigParam("RemoteRegistryAddress").ok());
  EXPECT_TRUE(Eventually([&] { return (*b)->RemoteRegAddr() == "http://remote:flag"; })) << "its own flag's value";
  // Unset by the controller that did not set it: a persisted value belongs to the store, not to
  // the one that wrote it.
  ASSERT_TRUE((*b)->UnsetConfigParam("EventLogUrl").ok());
  EXPECT_TRUE(Eventually([&] { return (*a)->EventLogUrl().empty(); }));
}

// A value of any size is set, taken up and imported whole, but its log lines
// (on the controller that sets it, one that follows it, and one that imports
// it) hold only its start and its size.
TEST_F(SettingsTest, ALongValueReachesTheLogsCut) {
  klog::testing::LogToStderr(1);
  auto a = Start("", "http://remote:flag");
  auto b = Start("", "http://remote:flag");
  // 14 bytes of address and 1,048,576 of filler, so the cut lines must end in "(1048590 bytes)".
  const std::string value = "http://events/" + std::string(1 << 20, 'v');
  // ASSERT_TRUE leaves only this lambda when it fails, so the checks after it still run on
  // whatever was logged.
  std::string logged = db::testing::Logged([&] {
    ASSERT_TRUE((*a)->PersistConfigParam("EventLogUrl", value).ok());
    EXPECT_TRUE(Eventually([&] { return (*b)->EventLogUrl() == value; }));
    // A temporary controller that lives for this one statement. It is the only one started after
    // the value was persisted, hence exactly one import line below.
    EXPECT_EQ((*Start("", "http://remote:flag"))->EventLogUrl(), value);
  });
  const std::string cut = "vvvvvvvvvv... (" + std::to_string(value.size()) + " bytes)";
  EXPECT_EQ(db::testing::Count(logged, "setting persistent config \"EventLogUrl\": http://events/v"), 1)
      << logged.substr(0, 2000);
  // At least one and not exactly one: how many controllers log the change before the capture ends
  // depends on timing.
  EXPECT_GE(db::testing::Count(logged, "persistent config \"config/EventLogUrl\" changed: \"http://events/v"), 1);
  EXPECT_EQ(db::testing::Count(logged, "Imported persistent config key \"config/EventLogUrl\": \"http://events/v"), 1);
  EXPECT_GE(db::testing::Count(logged, cut), 3);
  // One uncut copy alone would take 1 MiB, so a limit of 16 KiB catches a value logged whole in a
  // line not searched for above.
  EXPECT_LT(logged.size(), size_t{16} << 10);
}

TEST_F(SettingsTest, GetConfigShowsTheStoreOnly) {
  auto c = Start("http://local", "http://remote");
  auto empty = (*c)->GetConfig();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty()) << "start-up values never persisted do not appear";
  ASSERT_TRUE((*c)->PersistConfigParam("Foo", "bar").ok());
  // Names are listed without the "config/" prefix under which they are stored.
  EXPECT_EQ(*(*c)->GetConfig(), (std::map<std::string, std::string>{{"Foo", "bar"}}));

  // A value that is not a stored text: skipped on import, an error when listed.
  ASSERT_TRUE(c->store().Put("config/Broken", "not a typed stream").ok());
  // One value that cannot be decoded fails the whole listing, although "Foo" is still readable.
  // The rfind at position 0 checks the start of the message only, as the decoder's own text
  // follows.
  auto listed = (*c)->GetConfig();
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().Message().rfind("failed to decode config value for key \"config/Broken\": ", 0), 0u);
  // Construction treats the same value differently: it logs the failure, goes on, and still
  // imports "Foo".
  std::string logged = db::testing::Logged([&] { Start("", "http://remote"); });
  EXPECT_NE(logged.find("failed to import config value for key \"config/Broken\": "), std::string::npos) << logged;
  EXPECT_NE(logged.find("Imported persistent config key \"config/Foo\": \"bar\""), std::string::npos) << logged;
}

TEST_F(SettingsTest, AStoreThatCannotBeReadEndsTheConstruction) {
  db::EtcdClient store(db::testing::MakeBaseClient({etcd().endpoint()}));
  testing::FailingStore failing(store);
  failing.FailUnder("config/");
  // The queues get the working store and only the controller gets the failing one, so the error
  // can come from nothing but the read of the settings.
  kopaqueue::HTTPQueueManager queues(Context::Background(), kopaqueue::QueueEtcdBackend(store), 300ms, 300ms);
  config::Manager settings;
  Options options;
  options.settings = &settings;
  auto made = NewController(queues, failing, ControllerProcess::TestConfig(), options);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().Message(), "etcdserver: request timed out");
}

TEST_F(SettingsTest, TheBatchAndTheWorkersAreBounded) {
  // Values outside the range are clamped with a warning instead of being refused. 41 becomes 40
  // and 0 becomes 1, while 40 is the maximum itself and has to pass without one.
  struct Case {
    int64_t batch, workers;
    int64_t wantBatch, wantWorkers;
    std::string warning;
  } cases[] = {
      {41, 2, 40, 2, "batch-task-count is bigger than the maximum (40). Maximum is used"},
      {40, 2, 40, 2, ""},
      {0, 2, 1, 2, "batch-task-count is smaller than the minimum (1). Minimum is used"},
      {2, 0, 2, 1, "num-workers is smaller than the minimum (1). Minimum is used"},
  };
  for (const Case& c : cases) {
    Config config = ControllerProcess::TestConfig();
    config.BatchTaskCount = c.batch;
    config.NumWorkers = c.workers;
    std::unique_ptr<ControllerProcess> made;
    // The controller is assigned to a variable outside the lambda so that it outlives the capture
    // and its config can be read.
    std::string logged =
        db::testing::Logged([&] { made = std::make_unique<ControllerProcess>(etcd().endpoint(), clock_, config); });
    EXPECT_EQ((*made)->config().BatchTaskCount, c.wantBatch);
    EXPECT_EQ((*made)->config().NumWorkers, c.wantWorkers);
    if (c.warning.empty()) {
      EXPECT_EQ(logged.find("maximum"), std::string::npos) << logged;
    } else {
      EXPECT_NE(logged.find(c.warning), std::string::npos) << logged;
    }
  }
}

}  // namespace
}  // namespace kopa::controller
