// Every message of these handlers can arrive twice, and copies can run on two
// controllers at once: handling one twice leaves what handling it once
// leaves. And a store that fails is an error, never an empty list that a
// caller then acts on.
#include <gtest/gtest.h>

#include <thread>

#include "controller/testing/fleet_testing.h"

namespace kopa::controller {
namespace {

using namespace std::chrono_literals;

using cent_common::NodeStatusUpdate;
using testing::Report;

class ReplayTest : public testing::FleetTest {
 protected:
  // What one handling of a case leaves behind.
  struct Outcome {
    std::map<std::string, std::string> records;
    std::map<std::string, std::vector<std::string>> queued;  // task types by queue
    std::vector<eventLog::EventData> events;
    bool operator==(const Outcome&) const = default;
  };

  Outcome Observe() {
    Settle();
    Outcome outcome;
    // A pushed configuration is kept under its request's new id.
    for (auto& [key, value] : fleet_->Records()) {
      if (key.rfind("/nodeConfig/", 0) == 0) {
        outcome.records[key.substr(0, key.rfind('/')) + "/<request>"] = "<push>";
      } else {
        outcome.records[key] = value;
      }
    }
    for (const char* queue : {"n1", "n1-cancellation", "controller"}) outcome.queued[queue] = fleet_->TaskTypes(queue);
    outcome.events = a_->events().Sent();
    for (auto& e : b_->events().Sent()) outcome.events.push_back(e);
    return outcome;
  }
  void Reset() {
    ASSERT_TRUE(a_->store().RemoveFromPrefix("").ok());
    a_ = std::make_unique<testing::ControllerProcess>(etcd().endpoint(), clock_);
    b_ = std::make_unique<testing::ControllerProcess>(etcd().endpoint(), clock_);
    fleet_ = std::make_unique<testing::Fleet>(a_->store());
  }
};

// The message after a node registered with an outdated agent.
NodeStatusUpdate OutdatedReport(int64_t at) {
  NodeStatusUpdate report = Report("n1", at);
  report.AgentVersion = "1.0.0-1";
  return report;
}

TEST_F(ReplayTest, EveryMessageHandledTwiceLeavesWhatOneHandlingLeaves) {
  const int64_t t = clock_.Now().Unix();
  struct Case {
    std::string name;
    std::function<void(ReplayTest&)> before;  // the state the message arrives in
    std::shared_ptr<cent_common::Task> message;
  };
  auto registered = [t](ReplayTest& test) { test.Handle(*test.a_, Report("n1", t - 10)); };
  auto upgrading = [t](ReplayTest& test) { test.Handle(*test.a_, OutdatedReport(t - 10)); };
  auto pushed = [t](ReplayTest& test) {
    NodeStatusUpdate old = Report("n1", t - 10);
    old.ConfigVersion = 0;
    test.Handle(*test.a_, old);
  };
  auto unregister = std::make_shared<cent_common::NodeUnregister>();
  unregister->NodeId = "n1";
  auto installed = std::make_shared<cent_common::PKGInstallResponse>();
  installed->NodeID = "n1";
  installed->Timestamp = t;
  auto failed = std::make_shared<cent_common::PKGInstallResponse>(*installed);
  failed->RequestStatus = 3;
  auto newer = std::make_shared<NodeStatusUpdate>(Report("n1", t));
  newer->ConfigVersion = 0;
  const std::vector<Case> cases = {
      {"first report", [](ReplayTest&) {}, std::make_shared<NodeStatusUpdate>(Report("n1", t))},
      {"report asking for a push and an upgrade", registered,
       std::make_shared<NodeStatusUpdate>(OutdatedReport(t))},
      {"report of a node with a push pending", pushed, newer},
      {"unregister", registered, unregister},
      {"install succeeded", upgrading, installed},
      {"install failed", upgrading, failed},
      {"configuration answer", pushed, nullptr},  // the answer names the pushed request
  };
  for (const Case& c : cases) {
    for (const char* how : {"one after the other", "on both controllers at once"}) {
      SCOPED_TRACE(c.name + ", " + how);
      std::shared_ptr<cent_common::Task> message;
      auto prepare = [&] {
        Reset();
        c.before(*this);
        message = c.message;
        if (!message) {
          auto pending = fleet_->Pending("n1");
          ASSERT_EQ(pending.size(), 1u);
          auto answer = std::make_shared<cent_common::NodeConfigResponse>();
          answer->NodeId = "n1";
          answer->RequestId = pending[0].substr(pending[0].rfind('/') + 1);
          message = answer;
        }
      };
      prepare();
      EXPECT_TRUE((*a_)->Dispatch(0, *message).succeeded);
      const Outcome once = Observe();

      prepare();
      if (std::string(how) == "one after the other") {
        EXPECT_TRUE((*a_)->Dispatch(0, *message).succeeded);
        Settle();
        EXPECT_TRUE((*a_)->Dispatch(1, *message).succeeded);
      } else {
        std::thread other([&] { EXPECT_TRUE((*b_)->Dispatch(0, *message).succeeded); });
        EXPECT_TRUE((*a_)->Dispatch(0, *message).succeeded);
        other.join();
      }
      EXPECT_EQ(Observe(), once);
    }
  }
}

// A store that fails while a caller acts on a list: the caller fails and
// nothing is lost.
TEST_F(ReplayTest, StoreFailuresKeepTheData) {
  cent_common::NodeGroup group = Group("builds");

  // Registration: the groups cannot be read, so the node is not registered
  // without its memberships; the next report registers it with them.
  NodeStatusUpdate first = Report("n1", clock_.Now().Unix());
  first.Membership = {group};
  a_->failing().FailUnder("groups/");
  Error err = (*a_)->processNodeUpdate(first);
  EXPECT_EQ(err.Message(), "failed handling initial node config: etcdserver: request timed out");
  EXPECT_FALSE(fleet_->Node("n1"));
  EXPECT_FALSE(fleet_->Config("n1"));
  a_->failing().Heal();
  NodeStatusUpdate next = Report("n1", clock_.Now().Unix() + 5);
  next.Membership = {group};
  Handle(*a_, next);
  ASSERT_EQ(fleet_->Config("n1")->Membership.size(), 1u);

  // Group delete: the nodes cannot be read, so an occupied group stays.
  a_->failing().FailUnder("nodes/");
  EXPECT_FALSE((*a_)->DeleteNodeGroup(group.GroupId).ok());
  EXPECT_TRUE((*a_)->GetNodeGroup(group.GroupId)->has_value());
  // Capacity: unknown, not "full".
  EXPECT_FALSE((*a_)->IsGroupAtFullCapacity(group.GroupId).ok());
  // Forced update: the caller lists the nodes first, and the list fails.
  EXPECT_FALSE((*a_)->ListNodesOrError().ok());
  EXPECT_FALSE((*a_)->ForEachNode([](cent_common::Node&&) {}).ok());
  // A forced update of the listed node fails without a request behind.
  std::vector<cent_common::Node> listed = {*fleet_->Node("n1")};
  EXPECT_FALSE((*a_)->ForceUpdateAgents(listed).ok());
  a_->failing().Heal();
  EXPECT_TRUE(fleet_->Tasks("n1").empty());
  EXPECT_FALSE(fleet_->Node("n1")->Upgrade.IsRequested());
  EXPECT_TRUE((*a_)->DeleteNodeGroup(group.GroupId).As<OccupiedGroupError>());
}

}  // namespace
}  // namespace kopa::controller
