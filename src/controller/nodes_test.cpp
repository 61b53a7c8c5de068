// Node reports, node records, states and agent upgrades, with two
// controllers sharing one store and a clock the tests move.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <thread>

#include "controller/testing/fleet_testing.h"
#include "db/testing/store_testing.h"
#include "support/eventually.h"

namespace kopa::controller {
namespace {

using namespace std::chrono_literals;

using cent_common::Node;
using cent_common::NodeStatusUpdate;
using db::testing::Logged;
using kopa::testing::Eventually;
using testing::ControllerProcess;
using testing::Report;
using testing::Vm;

using NodesTest = testing::FleetTest;

// ---- reports and records ----

TEST_F(NodesTest, TheFirstReportRegistersTheNodeWithItsFirstConfiguration) {
  // This group is created for the test, while the second membership below names one that is not.
  // Both should reach the node record, but just this one the configuration.
  cent_common::NodeGroup known = Group("builds");
  NodeStatusUpdate report = Report("n1", Now());
  report.NodeName = "mac-one";
  // A limit of zero has to arrive in the configuration as zero and not be taken for a missing
  // value.
  report.VmLimit = 0;
  report.UseLogServer = true;
  report.CapacityMode = "number";
  // The middle entry has no tag and is left out. The last one is down and still counts, because
  // the tag alone decides.
  report.VLANs = {{"en0.10", "10", "en0", "up"}, {"en1", "", "", "up"}, {"en0.20", "20", "en0", "down"}};
  report.Membership = {known, {"gone", "old", "", std::nullopt}};
  report.USBDevices = {{"yubikey", true}};
  report.VMs = {Vm("vm-1", "running")};
  report.VmCount = 1;
  report.TotalDiskSize = 500;
  Handle(*a_, report);

  auto node = fleet_->Node("n1");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->NodeName, "mac-one");
  EXPECT_EQ(node->VLANTags, (std::vector<std::string>{"10", "20"})) << "an empty tag is left out";
  EXPECT_EQ(node->Groups.size(), 2u) << "the membership as reported";
  EXPECT_EQ(node->DiskSize, 500u);
  EXPECT_EQ(node->NodeTimestamp, Now());
  // The receipt time comes from the controller's clock, which stands still here, so it can be
  // compared exactly.
  EXPECT_TRUE(node->Timestamp.Equal(clock_.Now()));
  EXPECT_EQ(node->State, "Active");

  auto config = fleet_->Config("n1");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->Version, 1);
  EXPECT_EQ(config->MaxVMCount, 0u);
  EXPECT_EQ(config->Name, "mac-one");
  EXPECT_TRUE(config->UseLogServer);
  EXPECT_EQ(config->LogServerAddr, "http://registry.example:8080");
  EXPECT_EQ(config->CapacityMode, "number");
  ASSERT_EQ(config->Membership.size(), 1u) << "a group that does not exist is dropped";
  EXPECT_EQ(config->Membership[0].GroupId, known.GroupId);
}

// The reports go to both controllers in turn, so the comparison of times has to work on the stored
// record and not on anything one controller remembers.
TEST_F(NodesTest, LaterReportsOverwriteWhatTheyOwnAndStaleOnesNothing) {
  Handle(*a_, Report("n1", Now()));
  Node stored = *fleet_->Node("n1");
  stored.State = "Drain Mode";  // only the state rules write it
  stored.Upgrade = {.NodeUpgradeRequestedAtMs = 0, .PKGInstalledAtMs = 0, .AgentStartedAtMs = 0};
  ASSERT_TRUE(Store(stored).ok());

  // The drain flag goes into the node record, yet the state stays what was stored above: a report
  // does not overwrite it directly.
  NodeStatusUpdate later = Report("n1", Now() + 10);
  later.CpuUtilization = 0.5;
  later.DrainMode = true;
  Handle(*b_, later);
  EXPECT_EQ(fleet_->Node("n1")->CPUUtilization, 0.5f);
  EXPECT_EQ(fleet_->Node("n1")->State, "Drain Mode");

  // The stored stamp is 10s ahead of the clock, well within the timeout of 120s. The report at +5
  // is therefore dropped as stale, and the rule for runaway node clocks does not apply.
  NodeStatusUpdate stale = Report("n1", Now() + 5);
  stale.CpuUtilization = 0.9;
  Handle(*a_, stale);
  EXPECT_EQ(fleet_->Node("n1")->CPUUtilization, 0.5f) << "an older report changes nothing";

  // The check for stale reports is strict, so a stamp equal to the stored one gets through.
  NodeStatusUpdate equal = Report("n1", Now() + 10);
  equal.CpuUtilization = 0.7;
  Handle(*a_, equal);
  EXPECT_EQ(fleet_->Node("n1")->CPUUtilization, 0.7f) << "an equal time is applied";
  EXPECT_EQ(fleet_->ConfigWrites("n1"), 1) << "registered once";
}

TEST_F(NodesTest, ASilentNodeIsShownOfflineWithoutAStoreWrite) {
  NodeStatusUpdate report = Report("n1", Now());
  report.VmCount = 1;
  report.VcpuCount = 4;
  report.CpuUtilization = 0.3;
  Handle(*a_, report);
  // Moves to the boundary: 120s of silence is not yet more than the timeout. One more second below
  // tips the node over.
  clock_.Advance(120s);
  auto shown = (*a_)->GetNode("n1");
  ASSERT_TRUE(shown.ok());
  EXPECT_EQ(shown->State, "Active") << "silent for exactly the timeout";
  clock_.Advance(1s);
  std::string logged = Logged([&] { shown = (*a_)->GetNode("n1"); });
  EXPECT_EQ(shown->State, "Offline");
  EXPECT_EQ(shown->VMCount, 0u);
  EXPECT_EQ(shown->VCPUCount, 0u);
  EXPECT_EQ(shown->CPUUtilization, 0.f);
  // The silence of 121s prints as 2m1s. The node's stamp and the receipt time were the same when
  // the report was handled, so their difference is 0s.
  EXPECT_NE(logged.find("nodeId \"n1\" marked offline, last update was 2m1s ago, node timestamp is " +
                        std::to_string(Now() - 121) + ", diff between update and node timestamp 0s"),
            std::string::npos)
      << logged;
  ASSERT_EQ((*a_)->ListNodesOrError()->size(), 1u);
  EXPECT_EQ((*a_)->ListNodesOrError()->at(0).State, "Offline");
  // The callback variant has to give the same view as the list, with the id taken from the key.
  std::vector<Node> handed;
  ASSERT_TRUE((*a_)->ForEachNode([&](Node&& node) { handed.push_back(std::move(node)); }).ok());
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].NodeID, "n1");
  EXPECT_EQ(handed[0].State, "Offline") << "the view of the list";
  // Reads the record itself, past the offline view, to show that GetNode and the listings changed
  // copies.
  EXPECT_EQ(fleet_->Node("n1")->State, "Active") << "the stored record is unchanged";

  auto missing = (*a_)->GetNode("n2");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "node n2 not found");
  EXPECT_NE(missing.error().As<cent_common::ErrNodeNotFound>(), nullptr);
}

// A node clock stamp at either end of its range: the difference logged for
// a silent node is the nearest duration.
TEST_F(NodesTest, ASilentNodeWithAStampAtTheEndOfItsRange) {
  // A duration counts nanoseconds in 64 bits, about 292 years either way, and these differences do
  // not fit. They are held at the limits: the receipt time minus the largest stamp gives the
  // lowest duration, -2^63 ns, and minus the smallest stamp the highest, 2^63 - 1 ns.
  const std::pair<int64_t, std::string> cases[] = {
      {std::numeric_limits<int64_t>::max(), "-2562047h47m16.854775808s"},
      {std::numeric_limits<int64_t>::min(), "2562047h47m16.854775807s"},
  };
  for (const auto& [stamp, diff] : cases) {
    SCOPED_TRACE(stamp);
    // Empties the store so that each round's report is a first one and is not compared with the
    // extreme stamp of the round before.
    ASSERT_TRUE(a_->store().RemoveFromPrefix("").ok());
    Handle(*a_, Report("n1", stamp));
    ASSERT_EQ(fleet_->Node("n1")->NodeTimestamp, stamp);
    // One second past the timeout, counted from the receipt time; the extreme node stamp has no
    // part in the node going offline.
    clock_.Advance(121s);
    std::string logged = Logged([&] { EXPECT_EQ((*a_)->GetNode("n1")->State, "Offline"); });
    EXPECT_NE(logged.find("node timestamp is " + std::to_string(stamp) + ", diff between update and node timestamp " +
                          diff + "\n"),
              std::string::npos)
        << logged;
  }
}

TEST_F(NodesTest, DeletingANodeEmptiesItsQueueAndNoOtherNodes) {
  Handle(*a_, Report("n1", Now()));
  // The id "n10" begins with "n1", so a removal that worked by bare prefix would take this node's
  // record or tasks along.
  Handle(*a_, Report("n10", Now()));
  for (const char* queue : {"n1", "n10", "n1-cancellation"}) {
    auto q = a_->queues().GetQueue(queue);
    ASSERT_TRUE((*q)->Post({.Task = std::make_shared<cent_common::PKGInstallRequest>()}).ok());
  }
  // Deleting an unknown node fails before anything is removed, so no event may be sent for it.
  EXPECT_EQ((*a_)->DeleteNode("n9").Message(), "no such node");
  EXPECT_EQ(a_->events().Count("DeleteNode"), 0u);
  ASSERT_TRUE((*a_)->DeleteNode("n1").ok());
  EXPECT_FALSE(fleet_->Node("n1"));
  EXPECT_TRUE(fleet_->Tasks("n1").empty());
  // The node's cancellation queue is emptied together with its main queue.
  EXPECT_TRUE(fleet_->Tasks("n1-cancellation").empty());
  EXPECT_EQ(fleet_->Tasks("n10").size(), 1u);
  EXPECT_TRUE(fleet_->Config("n1")) << "the configuration stays";
  ASSERT_EQ(a_->events().Count("DeleteNode"), 1u);
  auto event = a_->events().Sent().back();
  EXPECT_EQ(event.at("type"), "apiAction");
  EXPECT_EQ(event.at("sub_type"), "nodeAction");
  EXPECT_EQ(event.at("node_id"), "n1");
}

TEST_F(NodesTest, UnregisterMessagesAreServedFromTheirQueue) {
  Handle(*a_, Report("n1", Now()));
  auto queue = a_->queues().GetQueue("node-unregister");
  auto unregister = std::make_shared<cent_common::NodeUnregister>();
  unregister->NodeId = "n1";
  unregister->RequestId = "u1";
  // A task of a type this queue does not expect. It has to be finished too, or the queue would
  // never become empty and the wait below would fail.
  auto stray = std::make_shared<cent_common::PKGInstallResponse>();
  stray->RequestId = "stray";
  for (auto task : std::vector<std::shared_ptr<cent_common::Task>>{unregister, stray}) {
    ASSERT_TRUE((*queue)->Post({.Task = task}).ok());
  }
  (*a_)->Listen(Context::Background());
  EXPECT_TRUE(Eventually([&] { return !fleet_->Node("n1") && fleet_->Tasks("node-unregister").empty(); }))
      << "the node is gone and both tasks are done";
  // Needs no wait of its own: the event is sent before the task is marked done, so an empty queue
  // means it has been counted.
  EXPECT_EQ(a_->events().Count("NodeUnregistered"), 1u);
}

// ---- two controllers on one store ----

// Reports of one new node arrive out of order and are handled by both
// controllers at once: the newest report wins, the node is registered once.
TEST_F(NodesTest, ConcurrentReportsOfOneNode) {
  // The stamps run from 200s to 1s before now, one second apart, and each report carries its index
  // as CPU load and in its VM's name, so a record mixed from two reports would show.
  constexpr int kReports = 200;
  std::vector<NodeStatusUpdate> reports;
  for (int i = 0; i < kReports; ++i) {
    reports.push_back(Report("n1", Now() - kReports + i));
    reports.back().CpuUtilization = static_cast<float>(i);
    reports.back().VMs = {Vm("vm-" + std::to_string(i), "running")};
  }
  // The fixed seed gives the same shuffled order on every run, which leaves the timing of the
  // threads as the one thing that varies.
  std::shuffle(reports.begin(), reports.end(), std::mt19937(7));
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      ControllerProcess& c = w % 2 == 0 ? *a_ : *b_;
      // Worker w takes the reports w, w + 4, w + 8 and so on, so each report is handled once. Even
      // workers use one controller and odd ones the other. Stale reports must succeed as well,
      // though they change nothing.
      for (size_t i = w; i < reports.size(); i += 4) EXPECT_TRUE(c->processNodeUpdate(reports[i]).ok());
    });
  }
  for (auto& t : workers) t.join();
  Settle();
  auto node = fleet_->Node("n1");
  // The newest report has index 199 and the stamp now - 200 + 199, which is one second before now.
  EXPECT_EQ(node->NodeTimestamp, Now() - 1);
  EXPECT_EQ(node->CPUUtilization, static_cast<float>(kReports - 1)) << "every field from the newest report";
  ASSERT_EQ(node->VMs.size(), 1u);
  EXPECT_EQ(node->VMs[0].Brief.Id, "vm-" + std::to_string(kReports - 1));
  // Several threads may find no record at first, but one commit creates it; a second write would
  // mean that two of them took themselves for the first.
  EXPECT_EQ(fleet_->ConfigWrites("n1"), 1);
  EXPECT_EQ(fleet_->Config("n1")->Version, 1);
}

// An outdated agent's reports on both controllers at once ask for one
// upgrade only.
TEST_F(NodesTest, ConcurrentReportsAskForOneUpgrade) {
  // Registers the node beforehand, so that the threads race over the upgrade alone and not over
  // creating the record.
  Handle(*a_, Report("n1", Now()));
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&, w] {
      // Each thread has a stamp of its own, from +1 to +8, so some reports may come in stale,
      // depending on the order. The count of upgrade requests must not depend on it.
      NodeStatusUpdate old = Report("n1", Now() + 1 + w);
      old.AgentVersion = "1.9.0-1";
      EXPECT_TRUE((w % 2 == 0 ? *a_ : *b_)->processNodeUpdate(old).ok());
    });
  }
  for (auto& t : workers) t.join();
  Settle();
  auto tasks = fleet_->Tasks("n1");
  ASSERT_EQ(tasks.size(), 1u) << "one PKGInstallRequest";
  auto* install = dynamic_cast<const cent_common::PKGInstallRequest*>(tasks[0].task.get());
  ASSERT_NE(install, nullptr);
  EXPECT_EQ(install->PKGPath, "/pkg/KopaAgentArm.pkg");
  EXPECT_EQ(install->ControllerVersion, "2.0.0-100");
  EXPECT_TRUE(install->StopAgent);
  EXPECT_FALSE(install->Force);
  EXPECT_EQ(fleet_->Node("n1")->State, "Updating");
}

// Administrators' changes, membership changes and the log-server correction
// race on both controllers: every change is kept, each with a version.
TEST_F(NodesTest, ConcurrentConfigurationWritersAreAllKept) {
  NodeStatusUpdate report = Report("n1", Now());
  report.UseLogServer = true;
  Handle(*a_, report);
  std::vector<cent_common::NodeGroup> groups;
  for (int i = 0; i < 6; ++i) groups.push_back(Group("g" + std::to_string(i)));
  // Joined before the race, so that the leave below has a membership to remove.
  ASSERT_TRUE((*a_)->AddNodesToGroups("n1", {groups[5].GroupId}).ok());
  // Taken after the set-up writes, so that the final version counts nothing but the writes of the
  // race.
  const int64_t start = fleet_->Config("n1")->Version;
  // Other controllers hand nodes another log server: each correction is a write.
  ASSERT_TRUE((*b_)->PersistConfigParam("RemoteRegistryAddress", "http://registry.example:9090").ok());
  // The correcting report is handled by this controller, so it has to know the new address first;
  // otherwise there would be nothing to correct and one write would be missing.
  ASSERT_TRUE(Eventually([&] { return (*a_)->RemoteRegAddr() == "http://registry.example:9090"; }));

  std::vector<std::thread> writers;
  for (int i = 0; i < 5; ++i) {
    writers.emplace_back([&, i] {
      // For each index the join and the change go to different controllers: with 0 the join runs
      // on the first and the change on the second, with 1 the other way round.
      ControllerProcess& c = i % 2 == 0 ? *a_ : *b_;
      EXPECT_TRUE(c->AddNodesToGroups("n1", {groups[i].GroupId}).ok());
    });
    writers.emplace_back([&, i] {
      ControllerProcess& c = i % 2 == 0 ? *b_ : *a_;
      cent_common::ConfigNodeRequest change;
      // Each request sets a different field, so a writer that saved an outdated copy would visibly
      // undo another one's change.
      if (i == 0) change.Host = "host-0";
      if (i == 1) change.MaxVMCount = 2;
      if (i == 2) change.DrainMode = true;
      if (i == 3) change.Name = "renamed";
      if (i == 4) change.VCPUOverride = 8;
      EXPECT_TRUE(c->ConfigNode("n1", change).ok());
    });
  }
  writers.emplace_back([&] { EXPECT_TRUE((*b_)->RemoveNodeFromGroup("n1", {groups[5].GroupId}).ok()); });
  writers.emplace_back([&] { Handle(*a_, Report("n1", Now() + 1)); });  // corrects the log server
  for (auto& t : writers) t.join();
  Settle();

  auto config = fleet_->Config("n1");
  // Every write raises the version by one. A lower number would mean a lost write, a higher one a
  // correction made more than once.
  EXPECT_EQ(config->Version, start + 12) << "5 joins, 5 changes, 1 leave, 1 correction";
  EXPECT_EQ(config->HostName, "host-0");
  EXPECT_EQ(config->MaxVMCount, 2u);
  EXPECT_TRUE(config->DrainMode);
  EXPECT_EQ(config->Name, "renamed");
  EXPECT_EQ(config->VCPUOverride, 8u);
  EXPECT_EQ(config->LogServerAddr, "http://registry.example:9090");
  std::vector<std::string> members;
  for (const auto& g : config->Membership) members.push_back(g.GroupName);
  // The joins end in any order, so the names are sorted before they are compared. The missing g5
  // proves the leave.
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<std::string>{"g0", "g1", "g2", "g3", "g4"}));
}

// A group is not deleted from under an active node that reports it, whichever
// controller processed the report.
TEST_F(NodesTest, AGroupReportedByAnActiveNodeStays) {
  cent_common::NodeGroup group = Group("builds");
  NodeStatusUpdate report = Report("n1", Now());
  report.Membership = {group};
  // Handled by one controller while the other is asked to delete the group, so the membership has
  // to be found in the shared store.
  Handle(*b_, report);
  Error err = (*a_)->DeleteNodeGroup(group.GroupId);
  EXPECT_NE(err.As<OccupiedGroupError>(), nullptr);
  EXPECT_EQ(err.Message(), "This group is attached to an active node n1");

  // Stamped a second later so that it is not dropped as stale. It still reports the group; the
  // drain flag is all that differs.
  NodeStatusUpdate draining = Report("n1", Now() + 1);
  draining.Membership = {group};
  draining.DrainMode = true;
  Handle(*b_, draining);
  EXPECT_TRUE((*a_)->DeleteNodeGroup(group.GroupId).ok()) << "a draining node does not hold it";
  // The read succeeds and holds an empty value: a missing group is no error here.
  EXPECT_FALSE((*a_)->GetNodeGroup(group.GroupId)->has_value());
  EXPECT_TRUE((*a_)->DeleteNodeGroup(group.GroupId).ok()) << "deleting a group that is gone succeeds";
}

}  // namespace
}  // namespace kopa::controller
