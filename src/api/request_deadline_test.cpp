// The REST API over the real controller when a request's store deadline has
// passed, as it has for every request once the store stalls that long: each
// route that needs the store fails with the envelope, and writes nothing.
#include <gtest/gtest.h>

#include "api/served_controller_fixture.h"

namespace kopa::api {
namespace {

// Serves one controller through two routers that share its store. The normal router answers in
// time and helps to set up the records; lateRouter_ mounts the same API behind a middleware that
// gives each request a store deadline of the current moment. The test seeds the store, takes a
// snapshot, sends a table of calls through the late router and compares the store with the
// snapshot. A last call through the normal router shows that the deadline, not the seeded data,
// made the calls fail.
class RequestDeadlineTest : public testing::ServedControllerTest {
 protected:
  void SetUp() override {
    ServedControllerTest::SetUp();
    served_ = Start();
    ASSERT_TRUE(served_->process.made());
    // Every request of this router arrives with its store deadline past.
    testing::MountApi(lateRouter_, served_->api).Use([](http::Handler next) {
      return [next](http::ResponseWriter& w, http::Request& r) {
        // The deadline is the time of arrival, so it has passed when a handler reaches the store.
        // The local stays alive until next returns, which keeps the context in place for the
        // handler's whole run.
        const db::etcd::ScopedContext past(
            db::etcd::WithStoreDeadline(r.context(), std::chrono::steady_clock::now()));
        r.set_context(past.ctx());
        next(w, r);
      };
    });
  }

  // Every key and value of the store.
  std::map<std::string, std::string> Everything() {
    auto all = served_->process.store().GetManyByPrefix("", 0);
    EXPECT_TRUE(all.ok()) << all.error().Message();
    // EXPECT records a failed read but does not stop, so the values are taken only from a good
    // result.
    return all.ok() ? all->values : std::map<std::string, std::string>{};
  }

  // Declared before lateRouter_ and therefore destroyed after it, since that router is mounted on
  // this object's API.
  std::unique_ptr<testing::ServedController> served_;
  http::Router lateRouter_;
};

TEST_F(RequestDeadlineTest, EveryStoreBackedRouteFailsAndWritesNothingPastItsRequestsStoreDeadline) {
  cent_common::Node node;
  node.NodeID = "n1";
  node.Timestamp = clock_.Now();
  ASSERT_TRUE(served_->process.store().Set("nodes/n1", node).ok());
  cent_common::Instance instance;
  instance.InstanceID = "i1";
  instance.State = cent_common::kInstanceStateStarted;
  instance.VMInfo.emplace();
  instance.VMInfo->NodeId = "n1";
  instance.VMInfo->Brief.Id = "vm1";
  ASSERT_TRUE(served_->process.store().Set("instances/i1", instance).ok());
  ASSERT_TRUE(served_->process.store().Set("/nodeConfiguration/n1", cent_common::NodeConfig{}).ok());
  auto created = served_->Serve({"POST", "/api/v1/group", R"({"name":"builders"})"});
  ASSERT_EQ(created.code, 200) << created.body;
  // The server assigns the group's id, so it is read from the answer and put into the later
  // targets and bodies.
  const std::string group = created.json()["body"]["id"];
  ASSERT_EQ(served_->Serve({"POST", "/api/v1/config", R"({"LocalRegistryAddress":"http://127.0.0.1:1"})"})
                .code,
            200);
  const std::string groupIds = R"({"group_ids":[")" + group + R"("],"node_ids":["n1"]})";
  // Writes that got through would show in the snapshot: the group would change from "builders" to
  // "renamed", for example, and the registry address from port 1 to port 2.
  const std::vector<testing::Call> calls = {
      {"GET", "/api/v1/node"},
      {"GET", "/api/v1/node?id=n1"},
      {"DELETE", "/api/v1/node", R"({"node_id":"n1"})"},
      {"PUT", "/api/v1/node/update"},
      {"POST", "/api/v1/node/config", R"({"node_id":"n1","max_vm_count":2})"},
      {"POST", "/api/v1/node/group", groupIds},
      {"DELETE", "/api/v1/node/group", groupIds},
      {"GET", "/api/v1/group"},
      {"POST", "/api/v1/group", R"({"name":"late"})"},
      {"PUT", "/api/v1/group?id=" + group, R"({"name":"renamed"})"},
      {"DELETE", "/api/v1/group?id=" + group},
      {"GET", "/api/v1/usb"},
      {"GET", "/api/v1/vm"},
      {"GET", "/api/v1/vm?id=i1"},
      {"PUT", "/api/v1/vm?id=i1", R"({"name":"renamed"})"},
      {"DELETE", "/api/v1/vm", R"({"id":"i1"})"},
      {"POST", "/api/v1/rpc/vm/restart", R"({"instance_id":"i1"})"},
      {"GET", "/api/v1/config"},
      {"POST", "/api/v1/config", R"({"LocalRegistryAddress":"http://127.0.0.1:2"})"},
      {"POST", "/api/v1/config", R"({"LocalRegistryAddress":""})"},
      {"GET", "/api/v1/image"},
      {"GET", "/api/v1/image?id=s1"},
      {"GET", "/api/v1/registry/vm/distribute"},
      {"GET", "/api/v1/registry/vm/distribute?id=d1"},
  };
  const std::map<std::string, std::string> before = Everything();
  for (const testing::Call& call : calls) {
    SCOPED_TRACE(call.method + " " + call.target);
    testing::Answer late = testing::Serve(lateRouter_, call);
    EXPECT_EQ(late.code, 500) << late.body;
    EXPECT_EQ(late.json()["status"], "FAIL") << late.body;
  }
  // One comparison after the loop covers all the calls, so a difference here does not tell which
  // call wrote it.
  EXPECT_EQ(Everything(), before);
  EXPECT_EQ(served_->Serve({"GET", "/api/v1/vm?id=i1"}).code, 200) << "the same routes answer in time";
}

}  // namespace
}  // namespace kopa::api
