// Two controllers sharing one store, each serving the REST API over the real
// controller: a setting changed through one is used by the other.
#include <gtest/gtest.h>

#include "api/served_controller_fixture.h"
#include "registry-standin/standin.h"
#include "support/eventually.h"

namespace kopa::api {
namespace {

using kopa::testing::Eventually;

using TwoControllersTest = testing::ServedControllerTest;

// Neither controller is told directly of the other's change: the POST goes to one and the effect
// is awaited on the other, once for setting the address and once, in the opposite direction, for
// unsetting it.
TEST_F(TwoControllersTest, ASettingChangedOnOneIsUsedByTheOther) {
  auto registry = tools::registry_standin::RegistryStandin::Start("127.0.0.1:0", R"({"disk":{"total":100,"free":40}})");
  ASSERT_TRUE(registry.ok()) << registry.error().Message();
  auto a = Start();
  auto b = Start();
  ASSERT_TRUE(a->process.made() && b->process.made());
  // The baseline: without this failure first, the later 200 would not prove that the new address
  // is in use.
  EXPECT_EQ(b->Serve({"GET", "/api/v1/registry/disk"}).code, 500) << "the start-up address answers nothing";

  const std::string address = (*registry)->Url();
  ASSERT_EQ(a->Serve({"POST", "/api/v1/config", R"({"LocalRegistryAddress":")" + address + R"("})"}).code, 200);
  testing::Answer disk;
  // Polled because b may take up the change some time after a has answered the POST.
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
  // An empty object, not an empty address: posting "" removed the setting.
  EXPECT_EQ(a->Serve({"GET", "/api/v1/config"}).json()["body"], nlohmann::json::object());
}

}  // namespace
}  // namespace kopa::api
