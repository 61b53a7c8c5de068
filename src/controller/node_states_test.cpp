// Node states and agent upgrades, the clock moved by the tests.
#include <gtest/gtest.h>

#include <limits>

#include "controller/testing/fleet_testing.h"
#include "db/testing/store_testing.h"

namespace kopa::controller {
namespace {

using namespace std::chrono_literals;

using cent_common::Node;
using cent_common::NodeStatusUpdate;
using db::testing::Logged;
using testing::Report;
using testing::Vm;

using NodeStatesTest = testing::FleetTest;

// The type name by which Count picks out install tasks among those queued for a node.
constexpr std::string_view kInstall = "*cent_common.PKGInstallRequest";

int64_t Ms(const Time& t) { return t.UnixMilli(); }

// Each case stores a node record and handles one report of it (fresh or
// stale), then reads the state and whether the record was written.
TEST_F(NodeStatesTest, StateRules) {
  struct Case {
    std::string name;
    uint64_t capacity, vmCount;
    std::vector<std::string> vmStatuses;
    // The three stamps are given in the order requested, installed, agent started, in Unix
    // milliseconds.
    cent_common::UpgradeState upgrade;
    bool drain;
    std::string stored;
    bool stale;  // the report changes nothing of its own
    std::string want;
    bool written;
  };
  // The clock stands still throughout this test, so stamps given relative to this moment stay
  // right for every case.
  const int64_t now = Ms(clock_.Now());
  // With three of four VMs not running, 3 >= 4 fails and the node stays active. The case that is
  // unhealthy while upgrading shows that the VM check comes before the upgrade check. In the two
  // installed cases only the agent's start differs: 600 ms ago is before the install 500 ms ago,
  // so the node still waits, while 100 ms ago is after it and ends the upgrade.
  const Case cases[] = {
      {"full and none running", 4, 4, {"stopped", "stopped", "failed", "suspended"}, {}, false, "Active", false,
       "Unhealthy", true},
      {"three of four not running", 4, 4, {"stopped", "stopped", "failed", "running"}, {}, false, "Active", false,
       "Active", false},
      {"unhealthy while upgrading", 4, 4, {"stopped", "stopped", "stopped", "stopped"}, {now - 1000, 0, 0}, false,
       "Updating", false, "Unhealthy", true},
      {"no VMs is never unhealthy", 0, 0, {}, {}, false, "Active", false, "Active", false},
      {"capacity 0, one listed VM, count 0", 0, 0, {"stopped"}, {}, false, "Active", false, "Unhealthy", true},
      {"upgrade requested", 4, 1, {"running"}, {now - 1000, 0, 0}, false, "Active", false, "Updating", true},
      {"installed, agent not restarted", 4, 1, {"running"}, {now - 1000, now - 500, now - 600}, false, "Updating",
       true, "Updating", false},
      {"installed and restarted", 4, 1, {"running"}, {now - 1000, now - 500, now - 100}, false, "Updating", true,
       "Active", true},
      {"drain mode", 4, 1, {"running"}, {}, true, "Active", false, "Drain Mode", true},
      {"empty state before the first evaluation", 4, 1, {"running"}, {}, false, "", true, "Active", true},
      {"a state that holds is not written", 4, 1, {"running"}, {}, false, "Active", true, "Active", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node node;
    node.NodeID = "n1";
    node.NodeTimestamp = clock_.Now().Unix();
    // The agent runs the controller's own version, so the report brings no upgrade request that
    // would disturb the expected state.
    node.AgentVersion = testing::ControllerProcess::TestConfig().Version;
    node.Capacity = c.capacity;
    node.VMCount = c.vmCount;
    for (size_t i = 0; i < c.vmStatuses.size(); ++i) node.VMs.push_back(Vm("vm-" + std::to_string(i), c.vmStatuses[i]));
    node.Upgrade = c.upgrade;
    node.DrainMode = c.drain;
    node.State = c.stored;
    ASSERT_TRUE(Store(node).ok());
    // etcd raises a key's mod_revision on every write to it, so comparing it before and after the
    // report shows whether the record was written, even with equal content.
    const int64_t revision = a_->store().BaseClient::Get("nodes/n1")->kvs.at(0).mod_revision;

    // One second older than the stored stamp is enough to make the report stale.
    NodeStatusUpdate report = Report("n1", node.NodeTimestamp - (c.stale ? 1 : 0));
    report.VmLimit = c.capacity;
    report.VmCount = c.vmCount;
    report.VMs = node.VMs;
    report.DrainMode = c.drain;
    Handle(*a_, report);
    EXPECT_EQ(fleet_->Node("n1")->State, c.want);
    // A fresh report can write the record by itself, so the revision tells something about the
    // state rules only when the report is stale.
    if (c.stale) {
      EXPECT_EQ(a_->store().BaseClient::Get("nodes/n1")->kvs.at(0).mod_revision != revision, c.written);
    }
  }
}

// Nothing keeps a node "Updating" for good, and a node whose upgrades do not
// take is not asked again on every report.
TEST_F(NodeStatesTest, NoNodeIsStuck) {
  struct Step {
    std::chrono::seconds advance;
    // A function rather than a finished report, because the report's stamp is known only after the
    // clock has been advanced.
    NodeStatusUpdate (*report)(int64_t at);
    std::string wantState;
    size_t wantRequests;  // PKGInstallRequests queued for the node so far
  };
  // The plus sign turns the lambda into a plain function pointer, the type Step holds.
  auto outdated = +[](int64_t at) {
    NodeStatusUpdate r = Report("n1", at);
    r.AgentVersion = "1.0.0-1";
    return r;
  };
  auto restartedTooEarly = +[](int64_t at) {
    NodeStatusUpdate r = Report("n1", at);
    r.AgentVersion = "1.0.0-1";
    // A start at 0 is never later than the install stamp, so the upgrade cannot count as finished
    // and only the deadline ends it.
    r.AgentStartedAtMs = 0;
    return r;
  };
  struct Case {
    std::string name;
    std::optional<cent_common::PKGInstallResponse> answer;  // after the first step
    std::vector<Step> steps;
  };
  cent_common::PKGInstallResponse installed;
  installed.NodeID = "n1";
  installed.RequestId = "install-1";
  cent_common::PKGInstallResponse failed = installed;
  // Any status other than 0 is handled as a failed install.
  failed.RequestStatus = 1;
  failed.Err = MakeError<cent_common::AgentError>("package not found", 1);
  // In the first case the reports come 0, 59, 61, 75 and 77 minutes after the request. At 61 the
  // deadline of an hour has passed, so the upgrade is given up. The report 14 minutes later still
  // falls within the back-off, and the one 16 minutes later brings the second request. In the last
  // case the back-off runs from the failure answer at 0, so 5 minutes is too early and 16 is
  // enough.
  const Case cases[] = {
      {"an upgrade never answered",
       std::nullopt,
       {{0s, outdated, "Updating", 1},
        {59min, outdated, "Updating", 1},
        {2min, outdated, "Active", 1},   // given up after an hour; the back-off starts
        {14min, outdated, "Active", 1},  // still within the back-off
        {2min, outdated, "Updating", 2}}},
      {"installed but the agent never says it restarted",
       installed,
       {{0s, restartedTooEarly, "Updating", 1},
        {30min, restartedTooEarly, "Updating", 1},
        {31min, restartedTooEarly, "Active", 1}}},
      {"an install that always fails",
       failed,
       {{0s, outdated, "Active", 1},
        {5min, outdated, "Active", 1},
        {11min, outdated, "Updating", 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(a_->store().RemoveFromPrefix("").ok());
    Handle(*a_, Report("n1", clock_.Now().Unix()));  // registered with a current agent
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      // The clock moves before the report is built, so the report carries the new time.
      clock_.Advance(step.advance);
      Handle(*a_, step.report(clock_.Now().Unix()));
      if (i == 0 && c.answer) {
        cent_common::PKGInstallResponse answer = *c.answer;
        answer.Timestamp = clock_.Now().Unix();
        ASSERT_TRUE((*a_)->processNodeUpgradeResponse(answer).ok());
        // The answer changes only the upgrade stamps. The state is worked out afterwards, so the
        // test waits for the listeners before reading it.
        ASSERT_TRUE((*a_)->WaitForNodeListeners(10s));
      }
      EXPECT_EQ(fleet_->Node("n1")->State, step.wantState) << "step " << i;
      EXPECT_EQ(Count("n1", std::string(kInstall)), step.wantRequests) << "step " << i;
    }
    // The back-off lives in the controller, so emptying the store does not end it; only time does.
    clock_.Advance(1h);  // the next case starts without a back-off
  }
}

// An upgrade stamped ahead of this controller's clock (by a controller whose
// clock runs ahead, or by this one before its clock was set back) is given
// up an hour after this controller first sees it, and upgrades go on.
TEST_F(NodeStatesTest, AnUpgradeStampedAheadOfTheClockDoesNotBlockForGood) {
  Node node;
  node.NodeID = "n1";
  node.NodeTimestamp = Now();
  node.Timestamp = clock_.Now();
  node.AgentVersion = testing::ControllerProcess::TestConfig().Version;
  // Stored directly, without an install task being queued, which is why the count at the end of
  // the test is 1 and not 2.
  node.Upgrade = {Ms(clock_.Now().Add(3h)), 0, 0};
  node.State = "Updating";
  ASSERT_TRUE(Store(node).ok());
  std::string logged = Logged([&] { Handle(*a_, Report("n1", Now())); });
  EXPECT_EQ(fleet_->Node("n1")->State, "Updating");
  EXPECT_EQ(fleet_->Node("n1")->Upgrade.NodeUpgradeRequestedAtMs, Ms(clock_.Now())) << "its deadline runs from now";
  EXPECT_NE(logged.find(", ahead of this controller's clock: its deadline runs from "), std::string::npos) << logged;
  // Counted from the first report, 59 minutes is within the deadline and the 61 reached below is
  // past it. Counted from the stored stamp, the deadline would pass only after four hours.
  clock_.Advance(59min);
  Handle(*a_, Report("n1", Now()));
  EXPECT_EQ(fleet_->Node("n1")->State, "Updating");
  clock_.Advance(2min);
  Handle(*a_, Report("n1", Now()));
  EXPECT_EQ(fleet_->Node("n1")->State, "Active") << "given up";
  // The upgrade just given up has started a back-off, but a forced request does not ask about it.
  ASSERT_TRUE((*a_)->ForceUpdateAgents({*fleet_->Node("n1")}).ok());
  EXPECT_EQ(Count("n1", std::string(kInstall)), 1u) << "a forced upgrade is sent";
}

// A node whose clock once ran a year ahead gets its reports applied again
// once its clock is back; small differences still make a report stale.
TEST_F(NodeStatesTest, ANodeClockAYearAhead) {
  const int64_t now = clock_.Now().Unix();
  // 365 days are 8760 hours, the figure expected in the log line below.
  NodeStatusUpdate ahead = Report("n1", now + 365 * 24 * 3600);
  // The utilization marks which report was applied: 0.1 for the one ahead, 0.2 for the one after
  // the clock is back, 0.9 for one that must be dropped.
  ahead.CpuUtilization = 0.1f;
  Handle(*a_, ahead);
  // Its stamp is a year older than the stored one, so by order alone it would be stale. It is
  // applied because the stored stamp lies so far ahead of the controller's clock.
  NodeStatusUpdate back = Report("n1", now);
  back.CpuUtilization = 0.2f;
  std::string logged = Logged([&] { Handle(*a_, back); });
  EXPECT_EQ(fleet_->Node("n1")->CPUUtilization, 0.2f);
  EXPECT_EQ(fleet_->Node("n1")->NodeTimestamp, now);
  EXPECT_NE(logged.find("node n1: its last report was stamped 8760h0m0s ahead of this controller's clock; the "
                        "report of " + std::to_string(now) + " is applied"),
            std::string::npos)
      << logged;

  // Here the stored stamp is only 60 seconds ahead, so the usual order holds and the report
  // stamped at 30 seconds is ignored.
  NodeStatusUpdate slightlyAhead = Report("n1", now + 60);
  Handle(*a_, slightlyAhead);
  NodeStatusUpdate stale = Report("n1", now + 30);
  stale.CpuUtilization = 0.9f;
  Handle(*a_, stale);
  EXPECT_EQ(fleet_->Node("n1")->NodeTimestamp, now + 60) << "a minute ahead is within the node timeout";
}

// Stamps at the ends of their range, from an agent's report or a stored
// record, are taken as the nearest time that can be represented.
TEST_F(NodeStatesTest, StampsAtTheEndsOfTheirRange) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t now = clock_.Now().Unix();
  const int64_t nowMs = Ms(clock_.Now());
  // An upgrade that waits for the restart: the agent started 100 ms before the install. The first
  // two cases then turn only on the start time reported.
  const cent_common::UpgradeState installed{nowMs - 1000, nowMs - 500, nowMs - 600};
  struct Case {
    std::string name;
    int64_t storedStamp;  // NodeTimestamp, Unix seconds
    cent_common::UpgradeState storedUpgrade;
    int64_t reportStamp, agentStartedAtMs;
    int64_t wantStamp;
    std::string wantState, wantLogged;
  };
  // A start at the last millisecond is after the install and ends the upgrade; one at the first
  // millisecond is before it and keeps the node waiting. The expected 2562047h47m16.854775807s is
  // the longest duration that 64-bit nanoseconds can hold, so the distance is capped there and
  // does not wrap around. In the fourth case the report is one second older than the stored stamp,
  // so the stored one stays.
  const Case cases[] = {
      {"agent started at the last millisecond", now, installed, now, kMax, now, "Active", "upgrade succeeded"},
      {"agent started at the first millisecond", now, installed, now, kMin, now, "Updating", ""},
      {"stored stamp at the last second", kMax, {}, now, 0, now, "Active",
       "its last report was stamped 2562047h47m16.854775807s ahead of this controller's clock"},
      {"stored stamp at the first second, report before it", kMin + 1, {}, kMin, 0, kMin + 1, "Active", ""},
      // Stamped after now, as by a clock ahead: still waited for.
      {"upgrade requested at the last millisecond", now, {kMax, 0, 0}, now, 0, now, "Updating", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(a_->store().RemoveFromPrefix("").ok());
    Node node;
    node.NodeID = "n1";
    node.NodeTimestamp = c.storedStamp;
    node.Timestamp = clock_.Now();
    node.AgentVersion = testing::ControllerProcess::TestConfig().Version;
    node.Upgrade = c.storedUpgrade;
    // The stored state matches the stored upgrade, so each case starts from a record that agrees
    // with itself.
    node.State = c.storedUpgrade.IsRequested() ? "Updating" : "Active";
    ASSERT_TRUE(Store(node).ok());
    NodeStatusUpdate report = Report("n1", c.reportStamp);
    report.AgentStartedAtMs = c.agentStartedAtMs;
    std::string logged = Logged([&] { Handle(*a_, report); });
    EXPECT_EQ(fleet_->Node("n1")->NodeTimestamp, c.wantStamp);
    EXPECT_EQ(fleet_->Node("n1")->State, c.wantState);
    EXPECT_NE(logged.find(c.wantLogged), std::string::npos) << logged;
  }

  // An install answer stamped at the last second.
  ASSERT_TRUE(a_->store().RemoveFromPrefix("").ok());
  Node node;
  node.NodeID = "n1";
  node.NodeTimestamp = now;
  node.Upgrade = {nowMs - 1000, 0, 0};
  ASSERT_TRUE(Store(node).ok());
  cent_common::PKGInstallResponse answer;
  answer.NodeID = "n1";
  answer.RequestId = "install-1";
  answer.Timestamp = kMax;
  std::string logged = Logged([&] { ASSERT_TRUE((*a_)->processNodeUpgradeResponse(answer).ok()); });
  // The largest number of seconds times 1000 does not fit in 64 bits, so the stamp stops at the
  // largest millisecond value.
  EXPECT_EQ(fleet_->Node("n1")->Upgrade.PKGInstalledAtMs, kMax);
  // 64-bit nanoseconds since 1970 end on 11 April 2262 in UTC. The log shows local time, where it
  // may be the 12th, so the expected text stops before the last digit of the day.
  EXPECT_NE(logged.find("node n1 request id install-1 PKG installed successfully at 2262-04-1"), std::string::npos)
      << logged;
}

// Follows one upgrade from the outdated agent's report through the install answer to the restart,
// then sends answers for nodes that have no record.
TEST_F(NodeStatesTest, UpgradeAnswers) {
  NodeStatusUpdate old = Report("n1", clock_.Now().Unix());
  old.AgentVersion = "1.0.0-1";
  old.HostArch = "riscv";
  std::string logged = Logged([&] { Handle(*a_, old); });
  EXPECT_NE(logged.find("Node update n1 with unknown arch riscv defaulting to amd64"), std::string::npos) << logged;
  auto tasks = fleet_->Tasks("n1");
  ASSERT_EQ(tasks.size(), 1u);
  // The unknown architecture ends up with the package configured for amd64.
  EXPECT_EQ(dynamic_cast<cent_common::PKGInstallRequest&>(*tasks[0].task).PKGPath, "/pkg/KopaAgent.pkg");

  cent_common::PKGInstallResponse answer;
  answer.NodeID = "n1";
  // An arbitrary id will do, because answers are not matched to requests by it.
  answer.RequestId = "any";
  answer.Timestamp = clock_.Now().Unix() + 20;
  logged = Logged([&] { ASSERT_TRUE((*a_)->processNodeUpgradeResponse(answer).ok()); });
  // The answer's seconds become milliseconds in the record.
  EXPECT_EQ(fleet_->Node("n1")->Upgrade.PKGInstalledAtMs, answer.Timestamp * 1000);
  EXPECT_NE(logged.find("node n1 request id any PKG installed successfully at "), std::string::npos) << logged;

  NodeStatusUpdate restarted = Report("n1", clock_.Now().Unix() + 30);
  // The agent starts 25 seconds after the request, 5 seconds after the install stamp, and so
  // counts as restarted.
  restarted.AgentStartedAtMs = (answer.Timestamp + 5) * 1000;
  // The time an upgrade took runs from the request to the moment the controller handles the
  // report, hence one minute in the log rather than the agent's 25 seconds.
  clock_.Advance(1min);
  logged = Logged([&] { Handle(*a_, restarted); });
  EXPECT_NE(logged.find("node n1 upgrade succeeded, upgrade took 1m0s"), std::string::npos) << logged;
  EXPECT_EQ(fleet_->Node("n1")->State, "Active");
  EXPECT_EQ(fleet_->Node("n1")->Upgrade, cent_common::UpgradeState{});

  answer.NodeID = "gone";
  logged = Logged([&] { EXPECT_TRUE((*a_)->processNodeUpgradeResponse(answer).ok()); });
  EXPECT_NE(logged.find("node gone upgrade response will be ignored because node does not exist"), std::string::npos);
  // The slash makes this id unusable as a key element, so the answer is dropped before any record
  // is read.
  answer.NodeID = "../nodes";
  EXPECT_TRUE((*a_)->processNodeUpgradeResponse(answer).ok()) << "an id no record can have is handled";
}

// The controller runs 2.0.0-100. An agent with the same version or a newer one is left alone; an
// older version or another build of the same version is asked to upgrade.
TEST_F(NodeStatesTest, VersionsDecideOnAnUpgrade) {
  struct Case {
    std::string agent;
    bool requested;
    std::string line;
  } cases[] = {
      {"2.0.0-100", false, ""},
      {"2.0.0-99", true, "Node version: 2.0.0-99 != 2.0.0-100 Sending node upgrade request"},
      {"2.0.0-101", true, ""},  // another build counts as older, whichever is later
      {"2.1.0-1", false, "Node n1 version is higher than controller's! agent version: 2.1.0-1 controller version: "
                         "2.0.0-100"},
      {"1.9.9", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent);
    // Also removes the request stamped in the case before, which would otherwise make the next one
    // look like an upgrade already in progress.
    ASSERT_TRUE(a_->store().RemoveFromPrefix("").ok());
    NodeStatusUpdate report = Report("n1", clock_.Now().Unix());
    report.AgentVersion = c.agent;
    std::string logged = Logged([&] { Handle(*a_, report); });
    EXPECT_EQ(Count("n1", std::string(kInstall)), c.requested ? 1u : 0u);
    if (!c.line.empty()) {
      EXPECT_NE(logged.find(c.line), std::string::npos) << logged;
    }
  }

  // A second controller on the same store and clock, differing only in its configuration. Since
  // Count reads the shared store, a request sent by this controller would show up there.
  testing::ControllerProcess off(etcd().endpoint(), clock_, [] {
    Config config = testing::ControllerProcess::TestConfig();
    config.NoNodeUpgrades = true;
    return config;
  }());
  ASSERT_TRUE(a_->store().RemoveFromPrefix("").ok());
  NodeStatusUpdate report = Report("n1", clock_.Now().Unix());
  report.AgentVersion = "1.0.0";
  Handle(off, report);
  EXPECT_EQ(Count("n1", std::string(kInstall)), 0u) << "upgrades switched off";
}

// Both nodes already run a current agent, which shows that a forced upgrade does not compare
// versions.
TEST_F(NodeStatesTest, ForcedUpgrades) {
  Handle(*a_, Report("n1", clock_.Now().Unix()));
  Handle(*a_, Report("n2", clock_.Now().Unix()));
  // These copies are taken before any request and reused below, so the second call can skip a busy
  // node only by reading its stored record.
  std::vector<Node> nodes = *(*a_)->ListNodesOrError();
  ASSERT_TRUE((*a_)->ForceUpdateAgents(nodes).ok());
  // The request itself writes only the stamp; the listeners set the state to Updating afterwards.
  ASSERT_TRUE((*a_)->WaitForNodeListeners(10s));
  for (const char* id : {"n1", "n2"}) {
    auto tasks = fleet_->Tasks(id);
    ASSERT_EQ(tasks.size(), 1u) << id;
    EXPECT_TRUE(dynamic_cast<cent_common::PKGInstallRequest&>(*tasks[0].task).Force);
    EXPECT_EQ(fleet_->Node(id)->State, "Updating");
  }
  ASSERT_TRUE((*a_)->ForceUpdateAgents(nodes).ok()) << "a node already upgrading is skipped";
  EXPECT_EQ(fleet_->Tasks("n1").size(), 1u);
  // 61 minutes exceed the deadline of an hour. Until then even a forced request is ignored.
  clock_.Advance(61min);
  ASSERT_TRUE((*a_)->ForceUpdateAgents({nodes[0]}).ok());
  EXPECT_EQ(fleet_->Tasks("n1").size(), 2u) << "a request past its deadline gives way to a forced one";

  Node ghost;
  ghost.NodeID = "ghost";
  // The missing node comes first on purpose. The request for the other node is past its deadline
  // and is replaced without error, so the joined message holds the missing node's error alone.
  Error err = (*a_)->ForceUpdateAgents({ghost, nodes[1]});
  EXPECT_EQ(err.Message(), "failed to update node ghost: failed to edit node ghost: key not found");
}

}  // namespace
}  // namespace kopa::controller
