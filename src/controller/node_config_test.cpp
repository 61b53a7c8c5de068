// Node configuration, its pushes to the node, and node groups.
#include <gtest/gtest.h>

#include "controller/testing/fleet_testing.h"
#include "db/testing/store_testing.h"
#include "kopaqueue/keys.h"

namespace kopa::controller {
namespace {

using namespace std::chrono_literals;

using cent_common::ConfigNodeRequest;
using cent_common::NodeStatusUpdate;
using db::testing::Logged;
using testing::Report;

using NodeConfigTest = testing::FleetTest;

constexpr std::string_view kPush = "*cent_common.NodeConfigRequest";

ConfigNodeRequest Change(const std::function<void(ConfigNodeRequest&)>& set) {
  ConfigNodeRequest request;
  set(request);
  return request;
}

TEST_F(NodeConfigTest, ChangesAndTheirChecks) {
  NodeStatusUpdate report = Report("n1", clock_.Now().Unix());
  report.HostArch = "arm64";
  report.UseLogServer = true;
  Handle(*a_, report);
  NodeStatusUpdate intel = Report("x1", clock_.Now().Unix());
  intel.HostArch = "amd64";
  Handle(*a_, intel);
  NodeStatusUpdate lifted = Report("m1", clock_.Now().Unix());
  lifted.IgnoreArmVmLimit = true;
  Handle(*a_, lifted);

  auto number = [](uint64_t max) {
    return Change([&](ConfigNodeRequest& r) {
      r.MaxVMCount = max;
      r.CapacityMode = "number";
    });
  };
  struct Case {
    std::string node;
    ConfigNodeRequest change;
    std::string wantError;  // empty: accepted, one version more
  } cases[] = {
      {"n1", number(3), "cant set max vm count to 3 due to arm64 architecture limitation"},
      {"n1", number(2), ""},
      {"n1", Change([](ConfigNodeRequest& r) { r.Name = ""; }), ""},
      {"n1", Change([](ConfigNodeRequest& r) { r.MaxVMCount = 0; }), ""},
      {"n1", Change([](ConfigNodeRequest& r) { r.DisableCentralLogging = true; }), ""},
      {"m1", number(3), ""},
      {"x1", number(3), ""},
      {"n1", Change([](ConfigNodeRequest& r) { r.MaxVMCount = 3, r.CapacityMode = "percent"; }), ""},
      {"n1", Change([](ConfigNodeRequest& r) { r.CapacityMode = "number"; }),
       "cant set max vm count to 3 due to arm64 architecture limitation"},
      {"nobody", Change([](ConfigNodeRequest& r) { r.Name = "x"; }), "no configruation found for node nobody"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node + " " + c.change.String());
    auto before = fleet_->Config(c.node);
    Error err = (*a_)->ConfigNode(c.node, c.change);
    EXPECT_EQ(err.Message(), c.wantError);
    auto after = fleet_->Config(c.node);
    if (!before) continue;
    EXPECT_EQ(after->Version, before->Version + (c.wantError.empty() ? 1 : 0));
  }
  EXPECT_NE((*a_)->ConfigNode("n1", number(3)).As<cent_common::ValidationError>(), nullptr);
  auto config = fleet_->Config("n1");
  EXPECT_EQ(config->Name, "mac-n1") << "an empty name leaves it";
  EXPECT_EQ(config->MaxVMCount, 3u);
  EXPECT_FALSE(config->UseLogServer);

  // A node without a record cannot be checked against the arm64 limit.
  ASSERT_TRUE(a_->store().Remove("nodes/x1").ok());
  Error gone = (*a_)->ConfigNode("x1", number(4));
  EXPECT_NE(gone.As<NotFoundError>(), nullptr);
  EXPECT_EQ(gone.Message(), "node x1 not found");

  const auto events = a_->events().Sent();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().at("name"), "ConfigNode");
  EXPECT_EQ(events.back().at("max_vm_count"), 3);
  EXPECT_TRUE(events.back().at("node_name").is_null());
  EXPECT_TRUE(events.back().at("host").is_null());
}

// A report showing another version brings one push, at priority 1, and no
// other until the node answered (or the push lapsed).
TEST_F(NodeConfigTest, PushesWaitForTheAnswer) {
  Handle(*a_, Report("n1", clock_.Now().Unix()));
  ASSERT_TRUE((*a_)->ConfigNode("n1", Change([](ConfigNodeRequest& r) { r.Host = "build-host"; })).ok());
  for (int i = 1; i <= 3; ++i) Handle(i % 2 ? *a_ : *b_, Report("n1", clock_.Now().Unix() + i));
  auto tasks = fleet_->Tasks("n1");
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].type(), kPush);
  EXPECT_NE(tasks[0].key.find("/ready/0001/"), std::string::npos) << tasks[0].key;
  const auto& push = dynamic_cast<const cent_common::NodeConfigRequest&>(*tasks[0].task);
  EXPECT_EQ(push.Config.Version, 2);
  EXPECT_EQ(push.Config.HostName, "build-host");
  auto pending = fleet_->Pending("n1");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0], "/nodeConfig/n1/" + push.RequestId);

  cent_common::NodeConfigResponse failed;
  failed.NodeId = "n1";
  failed.RequestId = push.RequestId;
  failed.RequestStatus = 1;
  ASSERT_TRUE((*b_)->processNodeConfigResponse(failed).ok());
  EXPECT_TRUE(fleet_->Pending("n1").empty()) << "a failed answer ends the push too";
  Handle(*a_, Report("n1", clock_.Now().Unix() + 10));
  EXPECT_EQ(fleet_->Tasks("n1").size(), 2u) << "the old version brings another push";

  NodeStatusUpdate current = Report("n1", clock_.Now().Unix() + 11);
  current.ConfigVersion = 2;
  ASSERT_TRUE(a_->store().RemoveFromPrefix("/nodeConfig/").ok());
  Handle(*a_, current);
  EXPECT_EQ(fleet_->Tasks("n1").size(), 2u) << "the node runs the stored version";
}

// With a log server in use, a changed registry address gives the node a new
// version and a push with its next report.
TEST_F(NodeConfigTest, TheLogServerFollowsTheRegistryAddress) {
  NodeStatusUpdate report = Report("n1", clock_.Now().Unix());
  report.UseLogServer = true;
  Handle(*a_, report);
  ASSERT_TRUE((*a_)->PersistConfigParam("RemoteRegistryAddress", "https://user:secret@registry.example").ok());
  report.Timestamp += 1;
  klog::testing::LogToStderr(4);
  std::string logged = Logged([&] { Handle(*a_, report); });
  auto config = fleet_->Config("n1");
  EXPECT_EQ(config->Version, 2);
  EXPECT_EQ(config->LogServerAddr, "https://user:secret@registry.example");
  EXPECT_EQ(Count("n1", std::string(kPush)), 1u);
  EXPECT_EQ(logged.find("secret"), std::string::npos) << "no password in the log: " << logged;
  EXPECT_NE(logged.find("user:xxxxx@registry.example"), std::string::npos) << logged;
}

TEST_F(NodeConfigTest, AnIdThatNamesOneOfTheControllersQueuesGetsNoPush) {
  NodeStatusUpdate report = Report("controller", clock_.Now().Unix());
  report.ConfigVersion = 0;
  report.AgentVersion = "0.1.0";
  std::string logged = Logged([&] { Handle(*a_, report); });
  EXPECT_TRUE(fleet_->Tasks("controller").empty()) << "neither a push nor an upgrade lands in the loop's own queue";
  EXPECT_NE(logged.find("node id \"controller\" names one of the controller's own queues"), std::string::npos);
}

// ---- groups ----

TEST_F(NodeConfigTest, GroupRecords) {
  auto made = (*a_)->CreateNodeGroup({"mine", "builds", "", std::nullopt});
  ASSERT_TRUE(made.ok());
  EXPECT_NE(made->GroupId, "mine") << "the id is the controller's";
  EXPECT_EQ(made->GroupId.size(), 36u);
  EXPECT_EQ((*(*a_)->GetNodeGroup(made->GroupId))->GroupName, "builds");

  Error self = (*a_)->UpdateNodeGroup(made->GroupId, {"", "b", "", made->GroupId});
  EXPECT_EQ(self.Message(), "Can't fallback to the same group");
  EXPECT_NE(self.As<BadFallbackError>(), nullptr);
  Error none = (*a_)->UpdateNodeGroup("nothing", {"", "b", "", std::nullopt});
  EXPECT_EQ(none.Message(), "No such group nothing");
  EXPECT_NE(none.As<NoSuchGroupError>(), nullptr);

  cent_common::NodeGroup other = Group("other", made->GroupId);
  ASSERT_TRUE((*a_)->UpdateNodeGroup(made->GroupId, {"", "", "", other.GroupId}).ok())
      << "A and B falling back to each other is stored";
  auto updated = **(*a_)->GetNodeGroup(made->GroupId);
  EXPECT_EQ(updated.GroupId, made->GroupId) << "a body without an id keeps the group's";
  EXPECT_EQ(updated.GroupName, "") << "replaced whole";
  EXPECT_EQ((*a_)->ListNodeGroupsOrError()->size(), 2u);
}

TEST_F(NodeConfigTest, MembershipWritesOnlyWhatChanges) {
  Handle(*a_, Report("n1", clock_.Now().Unix()));
  cent_common::NodeGroup g1 = Group("g1"), g2 = Group("g2");
  ASSERT_TRUE((*a_)->AddNodesToGroups("n1", {g1.GroupId, g1.GroupId}).ok());
  EXPECT_EQ(fleet_->Config("n1")->Membership.size(), 2u) << "a first list takes the ids as given";
  EXPECT_EQ(fleet_->Config("n1")->Version, 2);
  ASSERT_TRUE((*a_)->AddNodesToGroups("n1", {g1.GroupId}).ok());
  EXPECT_EQ(fleet_->ConfigWrites("n1"), 2) << "nothing new: nothing written";
  ASSERT_TRUE((*a_)->AddNodesToGroups("n1", {g2.GroupId}).ok());
  EXPECT_EQ(fleet_->Config("n1")->Version, 3);
  EXPECT_EQ((*a_)->AddNodesToGroups("n1", {g2.GroupId, "missing"}).Message(), "No such group missing");
  EXPECT_EQ(fleet_->ConfigWrites("n1"), 3) << "nothing written when a group is missing";

  cent_common::NodeGroup unlisted = Group("g3");
  ASSERT_TRUE((*a_)->RemoveNodeFromGroup("n1", {unlisted.GroupId}).ok());
  EXPECT_EQ(fleet_->ConfigWrites("n1"), 3);
  ASSERT_TRUE((*a_)->RemoveNodeFromGroup("n1", {g1.GroupId}).ok());
  auto config = fleet_->Config("n1");
  ASSERT_EQ(config->Membership.size(), 1u);
  EXPECT_EQ(config->Membership[0].GroupId, g2.GroupId);
  EXPECT_EQ(config->Version, 4);
}

// Capacity counts the configured VM limits of the active nodes that report
// the group; a full group's start requests go to its fallback.
TEST_F(NodeConfigTest, CapacityAndFallback) {
  cent_common::NodeGroup spare = Group("spare");
  cent_common::NodeGroup main = Group("main", spare.GroupId);
  cent_common::NodeGroup orphan = Group("orphan", "no-such-group");
  for (const char* id : {"n1", "n2", "n3"}) {
    NodeStatusUpdate report = Report(id, clock_.Now().Unix());
    report.Membership = {main};
    report.DrainMode = std::string(id) == "n3";  // not active: its capacity does not count
    Handle(*a_, report);
    ASSERT_TRUE((*a_)->ConfigNode(id, Change([](ConfigNodeRequest& r) { r.MaxVMCount = 2; })).ok());
  }
  EXPECT_EQ(*(*a_)->GetGroupCapactiy(main.GroupId), 4u);
  auto instance = [&](const std::string& id, const std::string& group, const std::string& state) {
    cent_common::Instance i;
    i.InstanceID = id;
    i.GroupId = group;
    i.State = state;
    ASSERT_TRUE(a_->store().Set("instances/" + id, i).ok());
  };
  instance("i1", main.GroupId, "Started");
  instance("i2", main.GroupId, "Scheduling");
  instance("i3", main.GroupId, "Terminated");
  instance("i4", spare.GroupId, "Started");
  EXPECT_EQ(*(*a_)->GetNumInstanceForGroup(main.GroupId), 2u);
  EXPECT_FALSE(*(*a_)->IsGroupAtFullCapacity(main.GroupId));
  EXPECT_EQ((*(*a_)->getFallbackGroup(main.GroupId))->GroupId, main.GroupId) << "not full: the group itself";
  instance("i5", main.GroupId, "Started");
  instance("i6", main.GroupId, "Pulling");
  EXPECT_TRUE(*(*a_)->IsGroupAtFullCapacity(main.GroupId));
  EXPECT_EQ((*(*a_)->getFallbackGroup(main.GroupId))->GroupId, spare.GroupId);
  EXPECT_TRUE(*(*a_)->IsGroupAtFullCapacity(spare.GroupId)) << "no active member: full";

  EXPECT_FALSE(*(*a_)->getFallbackGroup(orphan.GroupId)) << "full, and its fallback does not exist: none";
  ASSERT_TRUE((*a_)->UpdateNodeGroup(spare.GroupId, {"", "spare", "", main.GroupId}).ok());
  auto looped = (*a_)->getFallbackGroup(main.GroupId);
  ASSERT_TRUE(looped.ok());
  EXPECT_EQ((*looped)->GroupId, spare.GroupId) << "a loop of full groups ends where it turns back";
}

// A full group whose instances the store hands over only in part is not
// taken for one with room: starts get an error rather than the group.
TEST_F(NodeConfigTest, CapacityOfAGroupWhoseInstancesAreReadInPartIsUnknown) {
  cent_common::NodeGroup spare = Group("spare");
  cent_common::NodeGroup main = Group("main", spare.GroupId);
  NodeStatusUpdate report = Report("n1", clock_.Now().Unix());
  report.Membership = {main};
  Handle(*a_, report);
  ASSERT_TRUE((*a_)->ConfigNode("n1", Change([](ConfigNodeRequest& r) { r.MaxVMCount = 2; })).ok());
  for (const char* id : {"i1", "i2"}) {
    cent_common::Instance instance;
    instance.InstanceID = id;
    instance.GroupId = main.GroupId;
    instance.State = "Started";
    ASSERT_TRUE(a_->store().Set(std::string("instances/") + id, instance).ok());
  }
  ASSERT_TRUE(*(*a_)->IsGroupAtFullCapacity(main.GroupId));

  a_->failing().CutStreamsUnder("instances/", 1);
  EXPECT_FALSE((*a_)->GetNumInstanceForGroup(main.GroupId).ok());
  EXPECT_FALSE((*a_)->IsGroupAtFullCapacity(main.GroupId).ok());
  auto target = (*a_)->getFallbackGroup(main.GroupId);
  EXPECT_FALSE(target.ok()) << "went to " << (target.ok() && *target ? (*target)->GroupName : "none");
}

}  // namespace
}  // namespace kopa::controller
