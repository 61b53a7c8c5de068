// The REST API over the real controller when a request's store deadline has
// passed, as it has for every request once the store stalls that long: each
// route that needs the store fails with the envelope, and writes nothing.
#include <gtest/gtest.h>

#include "api/api.h"
#include "api/api_test_fixture.h"
#include "api/controller_core.h"
#include "controller/testing/controller_testing.h"

namespace kopa::api {
namespace {

using controller::testing::ControllerProcess;

class RequestDeadlineTest : public kopa::testing::EtcdTest {
 protected:
  static void SetUpTestSuite() {
    EtcdTest::SetUpTestSuite();
    ConfigureRegistryClient();
  }
  void SetUp() override {
    EtcdTest::SetUp();
    klog::testing::LogToStderr(0);
    process_ = std::make_unique<ControllerProcess>(etcd().endpoint(), clock_);
    ASSERT_TRUE(process_->made());
    features_->Set({"*"});
    api_ = std::make_unique<ControllerApiV1>(std::make_shared<ControllerAdapter>(**process_), features_, "2.0.0-100", 0);
    testing::MountApi(router_, *api_);
    // Every request of this router arrives with its store deadline past.
    testing::MountApi(lateRouter_, *api_).Use([](http::Handler next) {
      return [next](http::ResponseWriter& w, http::Request& r) {
        const db::etcd::ScopedContext past(
            db::etcd::WithStoreDeadline(r.context(), std::chrono::steady_clock::now()));
        r.set_context(past.ctx());
        next(w, r);
      };
    });
  }
  void TearDown() override { klog::testing::Reset(); }

  // Every key and value of the store.
  std::map<std::string, std::string> Everything() {
    auto all = process_->store().GetManyByPrefix("", 0);
    EXPECT_TRUE(all.ok()) << all.error().Message();
    return all.ok() ? all->values : std::map<std::string, std::string>{};
  }

  FakeClock clock_{controller::testing::TestStart()};
  std::unique_ptr<ControllerProcess> process_;
  std::shared_ptr<feature::Flags> features_ = feature::NewFlagSet();
  std::unique_ptr<ControllerApiV1> api_;
  http::Router router_;
  http::Router lateRouter_;
};

TEST_F(RequestDeadlineTest, EveryStoreBackedRouteFailsAndWritesNothingPastItsRequestsStoreDeadline) {
  cent_common::Node node;
  node.NodeID = "n1";
  node.Timestamp = clock_.Now();
  ASSERT_TRUE(process_->store().Set("nodes/n1", node).ok());
  cent_common::Instance instance;
  instance.InstanceID = "i1";
  instance.State = cent_common::kInstanceStateStarted;
  instance.VMInfo.emplace();
  instance.VMInfo->NodeId = "n1";
  instance.VMInfo->Brief.Id = "vm1";
  ASSERT_TRUE(process_->store().Set("instances/i1", instance).ok());
  ASSERT_TRUE(process_->store().Set("/nodeConfiguration/n1", cent_common::NodeConfig{}).ok());
  auto created = testing::Serve(router_, {"POST", "/api/v1/group", R"({"name":"builders"})"});
  ASSERT_EQ(created.code, 200) << created.body;
  const std::string group = created.json()["body"]["id"];
  ASSERT_EQ(testing::Serve(router_, {"POST", "/api/v1/config", R"({"LocalRegistryAddress":"http://127.0.0.1:1"})"})
                .code,
            200);
  const std::string groupIds = R"({"group_ids":[")" + group + R"("],"node_ids":["n1"]})";
  struct Case {
    testing::Call call;
    int code = 500;
  };
  const std::vector<Case> cases = {
      {{"GET", "/api/v1/node"}},
      {{"GET", "/api/v1/node?id=n1"}},
      {{"DELETE", "/api/v1/node", R"({"node_id":"n1"})"}},
      {{"PUT", "/api/v1/node/update"}},
      {{"POST", "/api/v1/node/config", R"({"node_id":"n1","max_vm_count":2})"}},
      {{"POST", "/api/v1/node/group", groupIds}},
      {{"DELETE", "/api/v1/node/group", groupIds}},
      {{"GET", "/api/v1/group"}},
      {{"POST", "/api/v1/group", R"({"name":"late"})"}},
      // These two answer every failure of the change with 400.
      {{"PUT", "/api/v1/group?id=" + group, R"({"name":"renamed"})"}, 400},
      {{"DELETE", "/api/v1/group?id=" + group}, 400},
      {{"GET", "/api/v1/usb"}},
      {{"GET", "/api/v1/vm"}},
      {{"GET", "/api/v1/vm?id=i1"}},
      {{"PUT", "/api/v1/vm?id=i1", R"({"name":"renamed"})"}},
      {{"DELETE", "/api/v1/vm", R"({"id":"i1"})"}},
      {{"POST", "/api/v1/rpc/vm/restart", R"({"instance_id":"i1"})"}},
      {{"GET", "/api/v1/config"}},
      {{"POST", "/api/v1/config", R"({"LocalRegistryAddress":"http://127.0.0.1:2"})"}},
      {{"POST", "/api/v1/config", R"({"LocalRegistryAddress":""})"}},
      {{"GET", "/api/v1/image"}},
      {{"GET", "/api/v1/registry/vm/distribute"}},
      {{"GET", "/api/v1/registry/vm/distribute?id=d1"}},
  };
  const std::map<std::string, std::string> before = Everything();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call.method + " " + c.call.target);
    testing::Answer late = testing::Serve(lateRouter_, c.call);
    EXPECT_EQ(late.code, c.code) << late.body;
    EXPECT_EQ(late.json()["status"], "FAIL") << late.body;
  }
  EXPECT_EQ(Everything(), before);
  EXPECT_EQ(testing::Serve(router_, {"GET", "/api/v1/vm?id=i1"}).code, 200) << "the same routes answer in time";
}

}  // namespace
}  // namespace kopa::api
