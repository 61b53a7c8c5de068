// Two controllers sharing one store, each serving the REST API over the real
// controller: a setting changed through one is used by the other.
#include <gtest/gtest.h>

#include "api/api.h"
#include "api/api_test_fixture.h"
#include "api/controller_core.h"
#include "controller/testing/controller_testing.h"
#include "registry-standin/standin.h"
#include "support/eventually.h"

namespace kopa::api {
namespace {

using controller::testing::ControllerProcess;
using kopa::testing::Eventually;

// One controller process with its REST API mounted under "/api".
struct ServedController {
  ServedController(const std::string& endpoint, const Clock& clock, controller::Config config)
      : process(endpoint, clock, std::move(config)) {
    features->Set({"*"});
    testing::MountApi(router, api);
  }
  testing::Answer Serve(testing::Call call) { return testing::Serve(router, call); }

  ControllerProcess process;
  std::shared_ptr<feature::Flags> features = feature::NewFlagSet();
  ControllerApiV1 api{std::make_shared<ControllerAdapter>(*process), features, "2.0.0-100", 0};
  http::Router router;
};

class TwoControllersTest : public kopa::testing::EtcdTest {
 protected:
  static void SetUpTestSuite() {
    EtcdTest::SetUpTestSuite();
    ConfigureRegistryClient();
  }
  void SetUp() override {
    EtcdTest::SetUp();
    klog::testing::LogToStderr(0);
  }
  void TearDown() override { klog::testing::Reset(); }

  std::unique_ptr<ServedController> Start() {
    controller::Config config = ControllerProcess::TestConfig();
    config.RemoteRegistryAddress = "http://127.0.0.1:1";  // nothing answers there
    return std::make_unique<ServedController>(etcd().endpoint(), clock_, config);
  }

  FakeClock clock_{controller::testing::TestStart()};
};

TEST_F(TwoControllersTest, ASettingChangedOnOneIsUsedByTheOther) {
  auto registry = tools::registry_standin::RegistryStandin::Start("127.0.0.1:0", R"({"disk":{"total":100,"free":40}})");
  ASSERT_TRUE(registry.ok()) << registry.error().Message();
  auto a = Start();
  auto b = Start();
  ASSERT_TRUE(a->process.made() && b->process.made());
  EXPECT_EQ(b->Serve({"GET", "/api/v1/registry/disk"}).code, 500) << "the start-up address answers nothing";

  const std::string address = (*registry)->Url();
  ASSERT_EQ(a->Serve({"POST", "/api/v1/config", R"({"LocalRegistryAddress":")" + address + R"("})"}).code, 200);
  testing::Answer disk;
  EXPECT_TRUE(Eventually([&] {
    disk = b->Serve({"GET", "/api/v1/registry/disk"});
    return disk.code == 200;
  })) << disk.body;
  EXPECT_EQ(disk.json()["body"], nlohmann::json::parse(R"({"total":100,"free":40})"));
  EXPECT_EQ(b->Serve({"GET", "/api/v1/config"}).json()["body"]["LocalRegistryAddress"], address);
  EXPECT_EQ(b->Serve({"GET", "/api/v1/status"}).json()["body"]["registry_status"], "OK")
      << "the status asks the registry at the new address";

  ASSERT_EQ(b->Serve({"POST", "/api/v1/config", R"({"LocalRegistryAddress":""})"}).code, 200);
  EXPECT_TRUE(Eventually([&] { return a->Serve({"GET", "/api/v1/registry/disk"}).code == 500; }))
      << "unset through the other: the start-up address again";
  EXPECT_EQ(a->Serve({"GET", "/api/v1/config"}).json()["body"], nlohmann::json::object());
}

}  // namespace
}  // namespace kopa::api
