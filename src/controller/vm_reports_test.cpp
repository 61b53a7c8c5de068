// Reports of VMs: the instance bound to a VM follows its reports by the rules
// of its state; a VM bound to no instance is counted and terminated, once,
// however many controllers count it, and only when it is known to have no
// instance.
#include <gtest/gtest.h>

#include <barrier>
#include <sstream>
#include <thread>

#include "controller/testing/instance_testing.h"
#include "db/testing/store_testing.h"
#include "support/eventually.h"
#include "utils/flag/flags.h"

namespace kopa::controller {
namespace {

using namespace std::chrono_literals;
using cent_common::FullVmInfo;
using cent_common::Instance;
using testing::FleetSettings;
using testing::InstanceFleetTest;

class VmReportsTest : public InstanceFleetTest {
 protected:
  // An instance bound to vm-1 as a start answer leaves it, its VM reported at T.
  Instance Bound(const std::string& state) {
    Instance instance;
    instance.InstanceID = "i1";
    instance.State = state;
    instance.Message = "earlier";
    instance.NodeId = kNode;
    instance.VMInfo = VmInfo("vm-1");
    instance.Ts = clock_.Now();
    return instance;
  }
  void Store(const Instance& instance) {
    ASSERT_TRUE(store_->Set("instances/" + instance.InstanceID, instance).ok());
    ASSERT_TRUE(store_->Set("uuid/" + instance.VMInfo.value_or(VmInfo("vm-1")).Brief.Id, instance.InstanceID).ok());
  }
  int64_t Revision(const std::string& key) { return store_->BaseClient::Get(key)->kvs.at(0).mod_revision; }
  // A report of the VM, taken now by the node.
  FullVmInfo Report(const std::string& uuid, const std::string& status = "running") {
    FullVmInfo vm = VmInfo(uuid, kNode, status);
    vm.Timestamp = clock_.Now();
    return vm;
  }
  std::optional<UnknownVm> Unknown(const std::string& uuid) {
    UnknownVm vm;
    auto found = store_->Get("unknownvm/" + uuid, vm);
    EXPECT_TRUE(found.ok());
    if (!found.ok() || !*found) return std::nullopt;
    return vm;
  }
  size_t TerminationsOf(const std::string& uuid) {
    size_t n = 0;
    for (const testing::Queued& q : fleet_->Tasks(kNode)) {
      auto* t = dynamic_cast<const cent_common::TerminateVmRequest*>(q.task.get());
      n += t != nullptr && t->TargetVmId == uuid && t->InstanceId == "DEAD";
    }
    return n;
  }
  static FleetSettings Threshold(int64_t threshold) {
    FleetSettings settings;
    settings.config.UnknownVmThreshold = threshold;
    return settings;
  }
};

// The instance's state decides what a report of its VM changes.
TEST_F(VmReportsTest, AReportChangesTheInstanceAsItsStateAllows) {
  struct Case {
    std::string name;
    std::function<void(Instance&)> stored;
    std::function<void(FullVmInfo&)> report;
    bool written;
    std::string state;
    std::string message;
    std::string vmStatus;  // of the VM information stored after
    bool tsMoved;
  };
  const std::vector<Case> cases = {
      {"pulling", [](Instance& i) { i.State = "Pulling"; }, [](FullVmInfo&) {}, false, "Pulling", "earlier", "running",
       false},
      {"an older report", [](Instance&) {}, [this](FullVmInfo& vm) { vm.Timestamp = clock_.Now().Add(-10s); }, true,
       "Started", "earlier", "running", false},
      {"running after an error", [](Instance& i) { i.State = "Error"; }, [](FullVmInfo&) {}, true, "Started", "earlier",
       "running", true},
      {"stopped", [](Instance&) {}, [](FullVmInfo& vm) { vm.Brief.Status = "stopped"; }, true, "Error",
       "Unexpected VM state: \"stopped\"", "stopped", true},
      {"paused", [](Instance&) {}, [](FullVmInfo& vm) { vm.Brief.Status = "paused"; }, true, "Started", "earlier",
       "paused", true},
      {"pushing", [](Instance& i) { i.State = "Pushing"; }, [](FullVmInfo& vm) { vm.Brief.Status = "stopped"; }, true,
       "Pushing", "earlier", "running", true},
      {"a failed start", [](Instance& i) {
         i.State = "Error";
         i.IgnoreVmState = true;
       },
       [](FullVmInfo&) {}, true, "Error", "earlier", "running", true},
      {"deleted before", [](Instance& i) { i.VMInfo->Brief.Status = "deleted"; }, [](FullVmInfo&) {}, true, "Started",
       "earlier", "deleted", true},
      {"terminating", [](Instance& i) { i.State = "Terminating"; }, [](FullVmInfo&) {}, false, "Terminating",
       "earlier", "running", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset({});
    Instance instance = Bound("Started");
    c.stored(instance);
    Store(instance);
    const int64_t revision = Revision("instances/i1");
    clock_.Advance(5s);
    FullVmInfo vm = Report("vm-1");
    vm.VmIp = "10.1.0.2";
    c.report(vm);
    ASSERT_TRUE((*a_)->processVMUpdate(vm).ok());
    auto after = Stored("i1");
    EXPECT_EQ(Revision("instances/i1") != revision, c.written);
    EXPECT_EQ(after->State, c.state);
    EXPECT_EQ(after->Message, c.message);
    EXPECT_EQ(after->VMInfo->Brief.Status, c.vmStatus);
    EXPECT_EQ(after->Ts == clock_.Now(), c.tsMoved);
  }
}

// A node's report hands each of its VMs over with the node's id and address.
TEST_F(VmReportsTest, ANodeReportUpdatesTheInstancesOfItsVms) {
  Store(Bound("Started"));
  clock_.Advance(5s);
  cent_common::NodeStatusUpdate report = NodeReport(kNode);
  FullVmInfo vm = Report("vm-1");
  vm.NodeId = "someone-else";
  report.VMs = {vm};
  report.IpAddress = "10.0.0.99";
  ASSERT_TRUE((*a_)->processNodeUpdate(report).ok());
  ASSERT_TRUE((*a_)->WaitForNodeListeners(10s));
  auto instance = Stored("i1");
  EXPECT_EQ(instance->Ts, clock_.Now());
  EXPECT_EQ(instance->VMInfo->NodeId, kNode);
  EXPECT_EQ(instance->VMInfo->HostIp, "10.0.0.99");
}

// Reports counted up to the threshold; one more sends a termination, and so
// on every threshold + 2 reports, each cancelling the one before while no
// node has taken it.
TEST_F(VmReportsTest, UnknownVmsAreTerminatedPastTheThreshold) {
  for (int64_t threshold : {0, 30}) {
    SCOPED_TRACE(threshold);
    Reset(Threshold(threshold));
    std::vector<int> terminatedAt;
    for (int report = 1; report <= 2 * (threshold + 2); ++report) {
      clock_.Advance(1s);
      ASSERT_TRUE((*a_)->processVMUpdate(Report("vm-x")).ok());
      // Counted from 0 again: terminated by this report.
      if (Unknown("vm-x")->StatusCounter == 0) terminatedAt.push_back(report);
    }
    EXPECT_EQ(terminatedAt, (std::vector<int>{static_cast<int>(threshold) + 2, 2 * static_cast<int>(threshold) + 4}));
    EXPECT_TRUE(kopa::testing::Eventually([&] { return TerminationsOf("vm-x") == 1; }))
        << "the second cancelled the first";
    std::string bound;
    ASSERT_TRUE(store_->Get("uuid/vm-x", bound).value_or(false));
    EXPECT_EQ(bound, "DEAD");
    EXPECT_GT(Lease("unknownvm/vm-x"), 0);
  }
}

// The moment between a VM's first listing and its start's answer is no
// failure: logged once per VM below ERROR. A real failure stays an ERROR.
TEST_F(VmReportsTest, AnUnboundVmIsLoggedOnceBelowError) {
  utils::flag::FlagSet flags("test", utils::flag::ContinueOnError);
  klog::InitFlags(&flags);
  ASSERT_TRUE(flags.Parse({"-skip_headers=false"}).ok());
  // The severities of the lines about the VM's update, in order.
  auto severities = [](const std::string& logged, const std::string& uuid) {
    std::string found;
    std::istringstream lines(logged);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("error while handling update of vm uuid " + uuid + " ") != std::string::npos) {
        found.push_back(line.front());
      }
    }
    return found;
  };
  std::string logged = db::testing::Logged([&] {
    for (int report = 0; report < 3; ++report) ASSERT_TRUE((*a_)->processVMUpdate(Report("vm-x")).ok());
  });
  EXPECT_EQ(severities(logged, "vm-x"), "I") << logged;

  Store(Bound("Started"));
  ASSERT_TRUE(store_->Set("uuid/vm-9", "i1").ok());  // i1 runs vm-1
  logged = db::testing::Logged([&] { ASSERT_TRUE((*a_)->processVMUpdate(Report("vm-9")).ok()); });
  EXPECT_EQ(severities(logged, "vm-9"), "E") << logged;
}

TEST_F(VmReportsTest, TheOlderFormIsReadAndWrittenBackInFull) {
  ASSERT_TRUE(store_->Set("unknownvm/vm-x", int64_t{5}).ok());
  ASSERT_TRUE((*a_)->processVMUpdate(Report("vm-x")).ok());
  auto unknown = Unknown("vm-x");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->StatusCounter, 6);
  EXPECT_EQ(unknown->VmUuid, "vm-x");
}

// Only a VM whose instance is known to be gone counts: a store that fails,
// or a VM bound to a live instance under another uuid, does not.
TEST_F(VmReportsTest, OnlyAVmKnownToHaveNoInstanceCounts) {
  Store(Bound("Started"));
  ASSERT_TRUE(store_->Set("uuid/vm-2", "i1").ok());
  ASSERT_TRUE(store_->Set("unknownvm/vm-2", UnknownVm{"vm-2", 3, {}, {}, {}}).ok());
  ASSERT_TRUE((*a_)->processVMUpdate(Report("vm-2")).ok());
  EXPECT_FALSE(Unknown("vm-2")) << "bound to a live instance: its count goes";

  a_->failing().FailUnder("instances/");
  EXPECT_FALSE((*a_)->processVMUpdate(Report("vm-2")).ok());
  a_->failing().FailUnder("uuid/");
  EXPECT_FALSE((*a_)->processVMUpdate(Report("vm-3")).ok());
  a_->failing().Heal();
  EXPECT_FALSE(Unknown("vm-2"));
  EXPECT_FALSE(Unknown("vm-3"));
}

// Copies of a report, and two reports handled at once on two controllers,
// count once; of two controllers that would terminate at once, one does.
TEST_F(VmReportsTest, OneCountAndOneTerminationAcrossControllers) {
  Reset(Threshold(0));
  FullVmInfo report = Report("vm-x");
  ASSERT_TRUE((*a_)->processVMUpdate(report).ok());
  ASSERT_TRUE((*b_)->processVMUpdate(report).ok());
  EXPECT_EQ(Unknown("vm-x")->StatusCounter, 1) << "a copy counts no more";
  EXPECT_EQ(TerminationsOf("vm-x"), 0u);

  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(store_->RemoveFromPrefix(kopaqueue::QueuePrefix(kNode)).ok());
    ASSERT_TRUE(store_->Set("unknownvm/vm-x", UnknownVm{"vm-x", 1, {}, {}, {}}).ok());
    clock_.Advance(1s);
    FullVmInfo one = Report("vm-x");
    FullVmInfo two = one;
    two.Timestamp = one.Timestamp.Add(1ms);
    std::barrier start(2);
    std::thread other([&] {
      start.arrive_and_wait();
      EXPECT_TRUE((*b_)->processVMUpdate(two).ok());
    });
    start.arrive_and_wait();
    EXPECT_TRUE((*a_)->processVMUpdate(one).ok());
    other.join();
    EXPECT_EQ(TerminationsOf("vm-x"), 1u);
  }
}

// A node may list the VM of a start before it answers the start, for longer
// than the threshold: the VM is not counted while the node's start is
// unanswered, and a termination queued for it all the same (its start not
// recorded as taken) is withdrawn when the answer binds it.
TEST_F(VmReportsTest, AVmListedBeforeItsStartIsAnsweredIsKept) {
  constexpr int64_t kThreshold = 3;
  for (bool recorded : {true, false}) {
    SCOPED_TRACE(recorded ? "taken by query" : "not recorded as taken");
    Reset(Threshold(kThreshold));
    Register(kNode);
    const std::string id = Start();
    auto taken = TakeStart();
    ASSERT_TRUE(taken);
    if (recorded) (*a_)->NoteTakenByQuery("cmd", kNode, *taken);
    for (int report = 0; report < kThreshold + 5; ++report) {
      clock_.Advance(5s);
      ASSERT_TRUE((*a_)->processVMUpdate(Report("vm-new")).ok());
    }
    EXPECT_EQ(TerminationsOf("vm-new"), recorded ? 0u : 1u);
    ASSERT_TRUE((*a_)->processStartVMResponse(Answer(*taken, kNode, "vm-new")).ok());
    EXPECT_EQ(State(id), "Started");
    EXPECT_EQ(TerminationsOf("vm-new"), 0u) << "none sent, or the one sent withdrawn";
    EXPECT_FALSE(Unknown("vm-new"));
    EXPECT_TRUE(Keys("nodestarts/").empty()) << "answered: no longer in flight";
    clock_.Advance(5s);
    ASSERT_TRUE((*a_)->processVMUpdate(Report("vm-new")).ok());
    EXPECT_EQ(Stored(id)->Ts, clock_.Now()) << "its reports keep it current";
    ASSERT_TRUE((*a_)->processVMUpdate(Report("vm-stray")).ok());
    EXPECT_EQ(Unknown("vm-stray")->StatusCounter, 1) << "with no start in flight, an unbound VM counts";
  }

  // A start that ended without its node's answer holds nothing back.
  Reset(Threshold(kThreshold));
  Register(kNode);
  const std::string id = Start();
  auto taken = TakeStart();
  ASSERT_TRUE(taken);
  (*a_)->NoteTakenByQuery("cmd", kNode, *taken);
  ASSERT_TRUE((*a_)->TerminateVM(id).ok());
  ASSERT_TRUE((*a_)->processVMUpdate(Report("vm-stray")).ok());
  EXPECT_EQ(Unknown("vm-stray")->StatusCounter, 1);
  EXPECT_TRUE(Keys("nodestarts/").empty());
}

// A start in flight holds back the count of a VM it can be, one its node
// listed no sooner than it took the start, and only while the node reports
// the start's progress. A VM listed before is counted all along; once the
// progress stops for the instance-active timeout, the start is listed as
// stopped and the VM it held back is counted and terminated.
TEST_F(VmReportsTest, AStartInFlightHoldsBackOnlyWhatCanBeItsVmWhileItsProgressComes) {
  constexpr int64_t kThreshold = 3;
  Reset(Threshold(kThreshold));
  Register(kNode);
  ASSERT_TRUE((*a_)->processVMUpdate(Report("vm-before")).ok());
  const std::string id = Start();
  auto taken = TakeStart();
  ASSERT_TRUE(taken);
  clock_.Advance(1s);
  (*a_)->NoteTakenByQuery("cmd", kNode, *taken);
  auto progress = [&] {
    cent_common::RequestProgressUpdate update;
    update.RequestId = "progress-" + std::to_string(clock_.Now().Unix());
    update.OrigRequestID = taken->RequestId;
    update.NodeID = kNode;
    update.Progress = 0.5f;
    ASSERT_TRUE((*a_)->processProgressUpdate(update).ok());
  };
  auto listed = [&] {
    auto stream = (*a_)->StreamVMs();
    EXPECT_TRUE(stream.ok());
    std::string shown = "<none>";
    while (auto instance = stream->instances->Pop()) {
      if (instance->InstanceID == id) shown = instance->State == "Error" ? instance->Message : instance->State;
    }
    return shown;
  };
  // Longer than the timeout in all, with its progress coming all along.
  for (int report = 0; report < kThreshold + 30; ++report) {
    clock_.Advance(5s);
    Register(kNode);
    progress();
    ASSERT_TRUE((*a_)->processVMUpdate(Report("vm-before")).ok());
    ASSERT_TRUE((*a_)->processVMUpdate(Report("vm-new")).ok());
  }
  EXPECT_EQ(TerminationsOf("vm-before"), 1u) << "listed before the start was taken: not its VM";
  EXPECT_EQ(TerminationsOf("vm-new"), 0u) << "may be the start's VM";
  EXPECT_EQ(listed(), "Pulling");

  // The node goes on reporting, but no longer the start's progress.
  clock_.Advance((*a_)->config().InstanceActiveTimeout + 1s);
  Register(kNode);
  EXPECT_EQ(listed(), "Instance stopped communicating");
  for (int report = 0; report < kThreshold + 2; ++report) {
    clock_.Advance(5s);
    Register(kNode);
    ASSERT_TRUE((*a_)->processVMUpdate(Report("vm-new")).ok());
  }
  EXPECT_EQ(TerminationsOf("vm-new"), 1u) << "no longer held back";
  EXPECT_EQ(State(id), "Pulling") << "only listed as stopped: a late answer still starts it";
}

// Deleting a node, its unregistering and terminating an instance end the
// starts in flight they concern, so that none holds back a VM count or
// lingers in the store.
TEST_F(VmReportsTest, RemovingANodeOrAnInstanceEndsItsStartsInFlight) {
  struct Case {
    std::string name;
    std::function<void(const std::string& id)> remove;
  };
  const Case cases[] = {
      {"node deleted", [&](const std::string&) { ASSERT_TRUE((*a_)->DeleteNode(kNode).ok()); }},
      {"node unregistered",
       [&](const std::string&) {
         cent_common::NodeUnregister unregister;
         unregister.NodeId = kNode;
         ASSERT_TRUE((*a_)->processUnregisterNode(unregister).ok());
       }},
      {"instance terminated", [&](const std::string& id) { ASSERT_TRUE((*a_)->TerminateVM(id).ok()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset(Threshold(3));
    Register(kNode);
    Register("n2");
    const std::string id = Start();
    auto taken = TakeStart();
    ASSERT_TRUE(taken);
    (*a_)->NoteTakenByQuery("cmd", kNode, *taken);
    const std::string other = Start();
    auto otherTaken = TakeStart();
    ASSERT_TRUE(otherTaken);
    (*a_)->NoteTakenByQuery("cmd", "n2", *otherTaken);
    ASSERT_EQ(Keys("nodestarts/").size(), 2u);
    c.remove(id);
    EXPECT_EQ(Keys("nodestarts/"), std::vector<std::string>{"nodestarts/n2/" + other}) << "the other start stays";
  }
}

TEST_F(VmReportsTest, AStatusUpdateWithoutAVmIsCountedAsAnError) {
  cent_common::StatusUpdate empty;
  empty.RequestId = "s-1";
  EXPECT_FALSE((*a_)->Dispatch(0, empty).succeeded);
  EXPECT_TRUE((*a_)->Dispatch(0, empty).processingError.ok()) << "marked done all the same";
  cent_common::StatusUpdate update;
  update.Info = Report("vm-x");
  EXPECT_TRUE((*a_)->Dispatch(0, update).succeeded);
  EXPECT_EQ(Unknown("vm-x")->StatusCounter, 1);
}

}  // namespace
}  // namespace kopa::controller
