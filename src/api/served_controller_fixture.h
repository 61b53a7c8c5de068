// The fixture of the tests of the REST API over the real controller: a
// controller process on the test's etcd with its API mounted under "/api".
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/api.h"
#include "api/api_test_fixture.h"
#include "api/controller_core.h"
#include "controller/testing/controller_testing.h"
#include "support/etcd_server.h"

namespace kopa::api::testing {

// One controller process with its REST API mounted under "/api".
struct ServedController {
  ServedController(const std::string& endpoint, const Clock& clock, controller::Config config)
      : process(endpoint, clock, std::move(config)) {
    features->Set({"*"});
    MountApi(router, api);
  }
  Answer Serve(Call call) { return testing::Serve(router, call); }

  controller::testing::ControllerProcess process;
  std::shared_ptr<feature::Flags> features = feature::NewFlagSet();
  ControllerApiV1 api{std::make_shared<ControllerAdapter>(*process), features, "2.0.0-100", 0};
  http::Router router;
};

class ServedControllerTest : public kopa::testing::EtcdTest {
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
    controller::Config config = controller::testing::ControllerProcess::TestConfig();
    config.RemoteRegistryAddress = "http://127.0.0.1:1";  // nothing answers there
    return std::make_unique<ServedController>(etcd().endpoint(), clock_, config);
  }

  FakeClock clock_{controller::testing::TestStart()};
};

}  // namespace kopa::api::testing
