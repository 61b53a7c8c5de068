// Two controllers sharing one etcd: what an administrator changes on one is
// enforced by the other within a bounded wait, also after the store
// restarted and after a compaction ended the other's watches.
#include <gtest/gtest.h>

#include "auth/authorization/testing/admin_server.h"
#include "db/etcd_client.h"
#include "db/testing/store_testing.h"
#include "platform/etcd/tcp_proxy.h"
#include "support/etcd_server.h"
#include "support/eventually.h"

namespace kopa::auth::authorization {
namespace {

using namespace std::chrono_literals;
using kopa::testing::Eventually;
using testing::AdminServer;
using testing::As;

const std::string kToken = "shared-root-token";
const std::string kGroups = "/admin/v1/api/permission/group";
constexpr auto kBound = 20s;
const group::ControllerSettings kSettings{.settle = 5ms, .max_delay = 50ms, .retry_pause = 200ms};

class TwoControllersTest : public kopa::testing::EtcdTest {
 protected:
  void SetUp() override {
    EtcdTest::SetUp();
    db::testing::LogToStderr(0);
    ASSERT_TRUE(token_.Set(kToken).ok());
    dao_a_ = std::make_shared<db::EtcdClient>(db::testing::MakeBaseClient({etcd().endpoint()}));
    a_ = std::make_unique<AdminServer>(dao_a_, token_, true, kSettings);
  }
  // B reaches the store directly, or through a proxy that can cut its
  // connections.
  void StartB(bool through_proxy) {
    std::string endpoint = etcd().endpoint();
    if (through_proxy) {
      proxy_ = std::make_unique<platform::etcd::testing::TcpProxy>(std::stoi(endpoint.substr(endpoint.find(':') + 1)));
      endpoint = proxy_->endpoint();
    }
    b_ = std::make_unique<AdminServer>(std::make_shared<db::EtcdClient>(db::testing::MakeBaseClient({endpoint})),
                                       token_, true, kSettings);
  }
  void TearDown() override {
    b_.reset();
    a_.reset();
    klog::testing::Reset();
  }

  // Root on A writes the group "ops" with these permissions.
  void SetOps(const std::string& permissions) {
    auto w = a_->Serve("POST", kGroups, R"({"name":"ops","permissions":[)" + permissions + "]}", As(kToken));
    ASSERT_EQ(w.code, 200) << w.body;
  }
  // Root on A writes ops's resource list.
  void SetOpsNodes(const std::string& list) {
    auto w = a_->Serve("POST", kGroups + "/ops/resources", list, As(kToken));
    ASSERT_EQ(w.code, 200) << w.body;
  }
  // What alice, member of ops, gets from B's group list.
  int AliceOnB() { return b_->Serve("GET", kGroups, "", As(kToken, "alice", "ops")).code; }
  // Whether alice may list node n1 on B.
  bool AliceListsN1OnB() {
    auto allowed =
        b_->management->HasAccessToNode(ContextWithUser(Context::Background(), User("alice", {"ops"})), "n1", "list");
    return allowed.ok() && *allowed;
  }
  int64_t Revision() { return dao_a_->BaseClient::Get("any")->header.revision; }

  superUser::RootToken token_;
  std::unique_ptr<platform::etcd::testing::TcpProxy> proxy_;
  std::shared_ptr<db::EtcdClient> dao_a_;
  std::unique_ptr<AdminServer> a_, b_;
};

TEST_F(TwoControllersTest, ChangesOnOneAreEnforcedOnTheOther) {
  StartB(false);
  EXPECT_EQ(AliceOnB(), 403);
  EXPECT_FALSE(AliceListsN1OnB());

  SetOps(R"("view_prmission_groups")");
  EXPECT_TRUE(Eventually([&] { return AliceOnB() == 200; }, kBound));
  SetOpsNodes(R"([{"id":"n1","type":"node","permissions":["list"]}])");
  EXPECT_TRUE(Eventually([&] { return AliceListsN1OnB(); }, kBound));

  SetOps(R"("view_permissions")");
  EXPECT_TRUE(Eventually([&] { return AliceOnB() == 403; }, kBound));
  SetOpsNodes(R"([{"id":"n2","type":"node","permissions":["list"]}])");
  EXPECT_TRUE(Eventually([&] { return !AliceListsN1OnB(); }, kBound));

  // Deleting the group on A removes its resource list, and B follows.
  SetOpsNodes(R"([{"id":"n1","type":"node","permissions":["list"]}])");
  EXPECT_TRUE(Eventually([&] { return AliceListsN1OnB(); }, kBound));
  ASSERT_EQ(a_->Serve("DELETE", kGroups + "?id=ops", "", As(kToken)).code, 200);
  EXPECT_TRUE(Eventually([&] { return !AliceListsN1OnB(); }, kBound));
}

TEST_F(TwoControllersTest, ChangesStillArriveAfterTheStoreRestarted) {
  StartB(false);
  SetOps(R"("view_prmission_groups")");
  SetOpsNodes(R"([{"id":"n1","type":"node","permissions":["list"]}])");
  ASSERT_TRUE(Eventually([&] { return AliceOnB() == 200 && AliceListsN1OnB(); }, kBound));

  ASSERT_TRUE(etcd().Restart());
  SetOps(R"("view_permissions")");
  SetOpsNodes(R"([{"id":"n2","type":"node","permissions":["list"]}])");
  EXPECT_TRUE(Eventually([&] { return AliceOnB() == 403; }, kBound));
  EXPECT_TRUE(Eventually([&] { return !AliceListsN1OnB(); }, kBound));
}

TEST_F(TwoControllersTest, AWatchEndedByACompactionReloadsEverything) {
  StartB(true);
  SetOps(R"("view_prmission_groups")");
  SetOpsNodes(R"([{"id":"n1","type":"node","permissions":["list"]}])");
  ASSERT_TRUE(Eventually([&] { return AliceOnB() == 200 && AliceListsN1OnB(); }, kBound));

  // While B is cut off, A takes the permissions away and the history that
  // B's watches would resume from is compacted: they can only end.
  proxy_->Cut();
  SetOps(R"("view_permissions")");
  SetOpsNodes(R"([{"id":"n2","type":"node","permissions":["list"]}])");
  auto compacted = etcd().Etcdctl({"compact", std::to_string(Revision())});
  ASSERT_EQ(compacted.exit_status, 0) << compacted.err;
  EXPECT_EQ(AliceOnB(), 200) << "B still holds the old groups while cut off";
  proxy_->Restore();

  EXPECT_TRUE(Eventually([&] { return AliceOnB() == 403; }, kBound));
  EXPECT_TRUE(Eventually([&] { return !AliceListsN1OnB(); }, kBound));
  // And the new watches carry later changes.
  SetOps(R"("view_prmission_groups")");
  EXPECT_TRUE(Eventually([&] { return AliceOnB() == 200; }, kBound));
}

}  // namespace
}  // namespace kopa::auth::authorization
