// An instance's life after its start is placed: the node's progress and
// answer, restarts, updates, terminations and their answers, and the
// listing; with the races that matter: an answer that comes before the
// start call returned, a MAC address taken again while a termination is
// answered twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "cent_common/errors.h"
#include "controller/testing/instance_testing.h"
#include "db/testing/store_testing.h"

namespace kopa::controller {
namespace {

using namespace std::chrono_literals;
using cent_common::Instance;
using cent_common::StartVmResponse;
using testing::FleetSettings;
using testing::InstanceFleetTest;

class InstancesTest : public InstanceFleetTest {
 protected:
  cent_common::RequestProgressUpdate Progress(const cent_common::StartVmRequest& request, float progress) {
    cent_common::RequestProgressUpdate update;
    update.RequestId = "progress-" + std::to_string(progress);
    update.OrigRequestID = request.RequestId;
    update.NodeID = kNode;
    update.Progress = progress;
    return update;
  }
  // How often the pool holds address.
  int64_t InPool(const std::string& address) {
    auto pool = Pool();
    return std::count(pool.begin(), pool.end(), address);
  }
  // The terminations queued for a node, as (instance, VM) pairs.
  std::vector<std::pair<std::string, std::string>> Terminations(const std::string& node = kNode) {
    std::vector<std::pair<std::string, std::string>> sent;
    for (const testing::Queued& q : fleet_->Tasks(node)) {
      if (auto* t = dynamic_cast<const cent_common::TerminateVmRequest*>(q.task.get())) {
        sent.emplace_back(t->InstanceId, t->TargetVmId);
      }
    }
    return sent;
  }
  cent_common::TerminateVmResponse TerminationAnswer(const std::string& node = kNode) {
    auto sent = fleet_->Tasks(node);
    EXPECT_FALSE(sent.empty());
    const auto& request = static_cast<const cent_common::TerminateVmRequest&>(*sent.back().task);
    cent_common::TerminateVmResponse answer;
    answer.RequestId = request.RequestId;
    answer.InstanceId = request.InstanceId;
    return answer;
  }
};

TEST_F(InstancesTest, AnAnswerStartsTheInstanceAndBindsItsVm) {
  Register(kNode);
  const std::string id = Start();
  auto taken = TakeStart();
  ASSERT_TRUE(taken);
  ASSERT_TRUE((*a_)->processProgressUpdate(Progress(*taken, 0)).ok());
  EXPECT_EQ(State(id), "Scheduling") << "progress 0 keeps it scheduling";
  EXPECT_EQ(Stored(id)->NodeId, kNode) << "but records the node";
  ASSERT_TRUE((*a_)->processProgressUpdate(Progress(*taken, 0.25)).ok());
  EXPECT_EQ(State(id), "Pulling");

  StartVmResponse answer = Answer(*taken, kNode, "vm-1");
  answer.VmInfo->Tag = "v2";
  ASSERT_TRUE((*a_)->processStartVMResponse(answer).ok());
  auto instance = Stored(id);
  EXPECT_EQ(instance->State, "Started");
  EXPECT_EQ(instance->Tag, "v2") << "the tag the node started";
  EXPECT_EQ(instance->NodeId, kNode);
  EXPECT_EQ(instance->Progress, 1);
  EXPECT_EQ(instance->VMInfo->Brief.Id, "vm-1");
  std::string bound;
  ASSERT_TRUE(store_->Get("uuid/vm-1", bound).value_or(false));
  EXPECT_EQ(bound, id);
  EXPECT_EQ(Lease("uuid/vm-1"), 0);
  EXPECT_TRUE(Keys("requests/").empty());
  EXPECT_EQ(Events("VMStarted"), 1u);

  ASSERT_TRUE((*a_)->processProgressUpdate(Progress(*taken, 0.5)).ok()) << "a late progress report";
  EXPECT_EQ(State(id), "Started");
  EXPECT_EQ(Stored(id)->Progress, 1);
}

// Once its answer is applied, a start's task is gone from "cmd", also when
// the node never marked it done and when its lapsed reservation put it back
// for another node to take.
TEST_F(InstancesTest, AnAnsweredStartLeavesNoTask) {
  Register(kNode);
  auto queue = *a_->queues().GetQueue("cmd");
  for (bool lapsed : {false, true}) {
    SCOPED_TRACE(lapsed ? "back among the ready tasks" : "reserved by the node");
    const std::string id = Start();
    auto taken = queue->Reserve(cent_common::ReserveRequest{.Timeout = 60s});
    ASSERT_TRUE(taken.ok() && taken->task);
    if (lapsed) ASSERT_TRUE(queue->Release(taken->id).ok());
    ASSERT_EQ(fleet_->Tasks("cmd").size(), 1u);
    const auto& request = static_cast<const cent_common::StartVmRequest&>(*taken->task);
    ASSERT_TRUE((*a_)->processStartVMResponse(Answer(request, kNode, "vm-" + id)).ok());
    EXPECT_EQ(State(id), "Started");
    EXPECT_TRUE(fleet_->Tasks("cmd").empty());
    ASSERT_TRUE((*b_)->processStartVMResponse(Answer(request, kNode, "vm-" + id)).ok()) << "a copy of the answer";
  }
}

TEST_F(InstancesTest, AFailedAnswerKeepsTheInstanceInError) {
  Register(kNode);
  const std::string id = Start();
  auto taken = TakeStart();
  ASSERT_TRUE((*a_)->processStartVMResponse([&] {
                  StartVmResponse failed = Answer(*taken, kNode, std::nullopt);
                  failed.RequestStatus = 1;
                  return failed;
                }())
                  .ok());
  auto instance = Stored(id);
  EXPECT_EQ(instance->State, "Error");
  EXPECT_EQ(instance->Message, "Instance failed to start");
  EXPECT_TRUE(instance->IgnoreVmState);
  EXPECT_TRUE(Keys("requests/").empty());
  auto events = a_->events().Sent();
  ASSERT_EQ(events.back().at("name"), "VMFailedToStart");
  EXPECT_EQ(events.back().at("error"), "Instance failed to start");

  // A report of the VM says nothing about an instance whose start failed.
  ASSERT_TRUE((*a_)->processVMUpdate(VmInfo("vm-9")).ok());
  EXPECT_EQ(State(id), "Error");
}

// An answer after a termination: the VM the node just started is terminated,
// once; a node that cancelled has nothing to terminate.
TEST_F(InstancesTest, AnAnswerAfterATerminationEndsTheVm) {
  Register(kNode);
  const std::string id = Start();
  auto taken = TakeStart();
  ASSERT_TRUE((*a_)->TerminateVM(id).ok());
  EXPECT_TRUE(Terminations().empty()) << "no node known: nothing to send yet";
  ASSERT_TRUE((*a_)->processStartVMResponse(Answer(*taken, kNode, "vm-1")).ok());
  EXPECT_EQ(State(id), "Terminating");
  EXPECT_EQ(Terminations(), (std::vector<std::pair<std::string, std::string>>{{id, "vm-1"}}));
  ASSERT_TRUE((*b_)->processStartVMResponse(Answer(*taken, kNode, "vm-1")).ok());
  EXPECT_EQ(Terminations().size(), 1u) << "a copy of the answer terminates nothing more";
  EXPECT_NE(Lease("instances/" + id), 0) << "still expires";

  const std::string other = Start();
  auto second = TakeStart();
  ASSERT_TRUE((*a_)->TerminateVM(other).ok());
  StartVmResponse cancelled = Answer(*second, kNode, std::nullopt);
  cancelled.RequestStatus = 1;
  cancelled.Err = MakeError<cent_common::AgentError>("cancelled", cent_common::kAgentErrorCodeCancelled);
  ASSERT_TRUE((*a_)->processStartVMResponse(cancelled).ok());
  EXPECT_TRUE(Keys("requests/" + second->RequestId).empty());

  ASSERT_TRUE(store_->RemoveFromPrefix("instances/").ok());
  std::string logged = db::testing::Logged(
      [&] { ASSERT_TRUE((*a_)->processStartVMResponse(Answer(*taken, kNode, "vm-1")).ok()); });
  EXPECT_NE(logged.find("processStartVMResponse: ignoring response from nodeId n1 for vmId vm-1 of instance " + id),
            std::string::npos)
      << logged;
}

// The road of progress reports: a start's to its instance, a distribution's
// to the distribution, any other request's to nothing, without error.
TEST_F(InstancesTest, ProgressGoesWhereItsRequestIs) {
  Register(kNode);
  auto running = StartRunning();
  ASSERT_TRUE((*a_)->RestartVM(running.id, std::nullopt, std::nullopt).ok());
  auto restart = fleet_->Tasks(kNode);
  ASSERT_EQ(restart.size(), 1u);
  cent_common::RequestProgressUpdate onRestart;
  onRestart.OrigRequestID = restart[0].task->GetRequestId();
  onRestart.NodeID = kNode;
  onRestart.Progress = 0.5;
  ASSERT_TRUE((*a_)->processProgressUpdate(onRestart).ok()) << "a restart request reads as a start request";
  EXPECT_EQ(State(running.id), "Restarting");

  onRestart.OrigRequestID = "nothing-known";
  std::string logged = db::testing::Logged([&] { ASSERT_TRUE((*a_)->processProgressUpdate(onRestart).ok()); });
  EXPECT_NE(logged.find("failed to process progress update for unknown request nothing-known"), std::string::npos);
}

TEST_F(InstancesTest, RestartsAndTheirAnswers) {
  Register(kNode);
  const std::string pulling = Start();
  auto taken = TakeStart();
  ASSERT_TRUE((*a_)->processProgressUpdate(Progress(*taken, 0.3)).ok());
  const auto before = Stored(pulling);
  Error refused = (*a_)->RestartVM(pulling, std::nullopt, std::nullopt);
  EXPECT_EQ(refused.Message(), "RestartVM: failed updating instanceId " + pulling +
                                   ": edit instance func returned error: instanceId " + pulling +
                                   " is not in started state");
  EXPECT_EQ(Stored(pulling)->Ts, before->Ts);
  EXPECT_EQ((*a_)->RestartVM("nobody", {}, {}).As<NotFoundError>()->Message(), "instanceId nobody not found");

  // A start that failed has no VM to restart: refused before anything is written.
  const std::string failedStart = Start();
  auto failedTask = TakeStart();
  StartVmResponse failure = Answer(*failedTask, kNode, std::nullopt);
  failure.RequestStatus = 2;
  ASSERT_TRUE((*a_)->processStartVMResponse(failure).ok());
  EXPECT_EQ((*a_)->RestartVM(failedStart, {}, {}).Message(),
            "RestartVM: instanceId " + failedStart + " has not started yet, vminfo is missing");
  EXPECT_EQ(State(failedStart), "Error");

  auto running = StartRunning("vm-2");
  ASSERT_TRUE((*a_)->RestartVM(running.id, "yubikey", "pw").ok());
  EXPECT_EQ(State(running.id), "Restarting");
  auto queued = TakeAll(kNode);
  ASSERT_EQ(queued.size(), 1u);
  const auto& request = static_cast<const cent_common::RestartVmRequest&>(*queued[0]);
  EXPECT_EQ(request.TargetVmId, "vm-2");
  EXPECT_EQ(request.InstanceId, running.id);
  EXPECT_EQ(request.USBDevice, "yubikey");
  cent_common::RestartVmResponse answer;
  answer.RequestId = request.RequestId;
  answer.RequestStatus = 1;
  answer.Err = MakeError<cent_common::AgentError>("vm is locked", 3);
  ASSERT_TRUE((*a_)->processRestartVMResponse(answer).ok());
  auto instance = Stored(running.id);
  EXPECT_EQ(instance->State, "Error");
  EXPECT_EQ(instance->Message, "Restart failed: \"vm is locked\"");
  EXPECT_TRUE(Keys("requests/" + request.RequestId).empty());

  // A late answer leaves an instance on its way out alone, lease and all.
  ASSERT_TRUE((*a_)->RestartVM(running.id, {}, {}).ok());
  auto again = TakeAll(kNode);
  ASSERT_TRUE((*a_)->TerminateVM(running.id).ok());
  const int64_t lease = Lease("instances/" + running.id);
  answer.RequestId = again[0]->GetRequestId();
  answer.RequestStatus = 0;
  ASSERT_TRUE((*a_)->processRestartVMResponse(answer).ok());
  EXPECT_EQ(State(running.id), "Terminating");
  EXPECT_EQ(Lease("instances/" + running.id), lease);
}

// A restart that cannot be sent puts the instance back as it was.
TEST_F(InstancesTest, ARestartNotSentIsUndone) {
  Register(kNode);
  auto running = StartRunning();
  a_->failing().FailUnder("requests/");
  EXPECT_FALSE((*a_)->RestartVM(running.id, {}, {}).ok());
  a_->failing().Heal();
  EXPECT_EQ(State(running.id), "Started");
  EXPECT_TRUE(fleet_->Tasks(kNode).empty());
}

TEST_F(InstancesTest, TerminationsAndTheirAnswers) {
  Register(kNode);
  auto running = StartRunning();
  ASSERT_TRUE((*a_)->TerminateVM(running.id).ok());
  EXPECT_EQ(State(running.id), "Terminating");
  const int64_t lease = Lease("instances/" + running.id);
  EXPECT_GT(lease, 0);
  ASSERT_TRUE((*a_)->TerminateVM(running.id).ok());
  EXPECT_EQ(State(running.id), "Terminating");
  EXPECT_GT(Lease("instances/" + running.id), 0) << "the second call leaves it to expire too";
  EXPECT_EQ(Terminations(),
            (std::vector<std::pair<std::string, std::string>>{{running.id, "vm-1"}, {running.id, "vm-1"}}))
      << "and sends again";
  EXPECT_GT(Lease("uuid/vm-1"), 0) << "the VM's binding expires";

  cent_common::TerminateVmResponse answer = TerminationAnswer();
  answer.RequestStatus = 9;  // a failed termination ends the same way
  ASSERT_TRUE((*a_)->processTerminateVMResponse(answer).ok());
  auto instance = Stored(running.id);
  EXPECT_EQ(instance->State, "Terminated");
  EXPECT_FALSE(instance->VMInfo);
  EXPECT_FALSE(instance->InFlightReqID);
  EXPECT_NE(Lease("instances/" + running.id), lease) << "a new lease";
  EXPECT_TRUE(Keys("requests/" + answer.RequestId).empty());
  EXPECT_EQ(Events("VMTerminated"), 1u);

  ASSERT_TRUE((*a_)->TerminateVM(running.id).ok());
  EXPECT_FALSE(Stored(running.id)) << "terminating a terminated instance removes it";
  EXPECT_NE((*a_)->TerminateVM(running.id).As<NotFoundError>(), nullptr);

  ASSERT_TRUE(store_->Set("requests/r-gone", "x").ok());
  answer.RequestId = "r-gone";
  ASSERT_TRUE((*a_)->processTerminateVMResponse(answer).ok()) << "the instance is gone: handled";
  EXPECT_TRUE(Keys("requests/r-gone").empty());
}

// A termination answered after the instance's record expired still frees
// the address: the VM is gone now.
TEST_F(InstancesTest, ALateTerminationAnswerReleasesTheAddress) {
  Reset(ManagingMacs(true));
  Register(kNode);
  auto running = StartRunning();
  const std::string address = *Stored(running.id)->MacAddress;
  ASSERT_TRUE((*a_)->TerminateVM(running.id).ok());
  cent_common::TerminateVmResponse answer = TerminationAnswer();
  ASSERT_TRUE(store_->Remove("instances/" + running.id).ok());  // its lease ended
  ASSERT_EQ(Reservations().at(address), running.id);
  ASSERT_TRUE((*a_)->processTerminateVMResponse(answer).ok());
  EXPECT_TRUE(Reservations().empty());
  EXPECT_EQ(Pool().size(), 4u);
  EXPECT_EQ(Pool().front(), address);
}

// A termination that fails after the instance is marked leaves the instance
// with its address, never to expire while its VM may still run: no cleaning
// frees the address. The caller's next try sends the termination.
TEST_F(InstancesTest, ATerminationThatFailsKeepsTheInstanceAndItsAddress) {
  Reset(ManagingMacs(true));
  Register(kNode);
  auto running = StartRunning();
  const std::string address = *Stored(running.id)->MacAddress;
  a_->failing().FailUnder("requests/");  // its termination cannot be stored
  EXPECT_FALSE((*a_)->TerminateVM(running.id).ok());
  a_->failing().Heal();
  EXPECT_EQ(State(running.id), "Terminating");
  EXPECT_EQ(Lease("instances/" + running.id), 0) << "no expiry while its VM may run";
  EXPECT_TRUE(Terminations().empty());
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE((*a_)->CleanStaleMacAddresses().ok());
    clock_.Advance(macAddressManager::kStaleGrace);
  }
  EXPECT_EQ(Reservations().at(address), running.id);
  EXPECT_EQ(InPool(address), 0) << "not free while its VM may run";

  ASSERT_TRUE((*a_)->TerminateVM(running.id).ok()) << "tried again";
  EXPECT_GT(Lease("instances/" + running.id), 0);
  ASSERT_EQ(Terminations(), (std::vector<std::pair<std::string, std::string>>{{running.id, "vm-1"}}));
  ASSERT_TRUE((*a_)->processTerminateVMResponse(TerminationAnswer()).ok());
  EXPECT_TRUE(Reservations().empty());
  EXPECT_EQ(Pool().size(), 4u);
}

// The answer to a start whose instance was terminated and is gone since
// (its record expired while the node started the VM) settles it once: the
// VM it made is terminated and the answer to that frees the address; a
// start that made no VM frees it at once. Its request goes either way.
TEST_F(InstancesTest, AStartAnsweredAfterItsInstanceWentSettlesItsAddress) {
  for (bool madeVm : {true, false}) {
    SCOPED_TRACE(madeVm ? "VM made" : "start failed");
    Reset(ManagingMacs(true));
    Register(kNode);
    const std::string id = Start();
    const std::string address = *Stored(id)->MacAddress;
    auto taken = TakeStart();
    ASSERT_TRUE(taken);
    (*a_)->NoteTakenByQuery("cmd", kNode, *taken);
    ASSERT_TRUE((*a_)->processProgressUpdate(Progress(*taken, 0.5)).ok());
    ASSERT_TRUE((*a_)->TerminateVM(id).ok());
    TakeAll(kNode);                                       // the node ignores it while it starts the VM
    ASSERT_TRUE(store_->Remove("instances/" + id).ok());  // its lease ended
    StartVmResponse answer = Answer(*taken, kNode, madeVm ? std::optional<std::string>("vm-late") : std::nullopt);
    if (!madeVm) answer.RequestStatus = 1;
    ASSERT_TRUE((*a_)->processStartVMResponse(answer).ok());
    ASSERT_TRUE((*b_)->processStartVMResponse(answer).ok()) << "a copy of the answer";
    EXPECT_TRUE(Keys("requests/" + taken->RequestId).empty());
    if (madeVm) {
      ASSERT_EQ(Terminations(), (std::vector<std::pair<std::string, std::string>>{{id, "vm-late"}}))
          << "terminated once";
      EXPECT_EQ(Reservations().at(address), id) << "the VM runs with it until its termination is answered";
      ASSERT_TRUE((*a_)->processTerminateVMResponse(TerminationAnswer()).ok());
    } else {
      EXPECT_TRUE(Terminations().empty());
    }
    EXPECT_TRUE(Reservations().empty());
    EXPECT_EQ(Pool().size(), 4u);
  }
}

// A start no node took yet is withdrawn with its request record and its
// address; a node that took it and reported progress is told to stop.
TEST_F(InstancesTest, TerminatingAStartThatWaits) {
  Reset(ManagingMacs(true));
  Register(kNode);
  const std::string waiting = Start();
  ASSERT_EQ(Pool().size(), 3u);
  ASSERT_TRUE((*a_)->TerminateVM(waiting).ok());
  EXPECT_TRUE(fleet_->Tasks("cmd").empty());
  EXPECT_TRUE(Keys("requests/").empty());
  EXPECT_TRUE(Terminations().empty());
  EXPECT_EQ(State(waiting), "Terminating");
  EXPECT_TRUE(Reservations().empty());
  EXPECT_EQ(Pool().size(), 4u);

  const std::string pulling = Start();
  auto taken = TakeStart();
  ASSERT_TRUE((*a_)->processProgressUpdate(Progress(*taken, 0.5)).ok());
  ASSERT_TRUE((*a_)->TerminateVM(pulling).ok());
  EXPECT_EQ(Terminations(), (std::vector<std::pair<std::string, std::string>>{{pulling, ""}}));
  EXPECT_EQ(Reservations().size(), 1u) << "the node may still start the VM with it";
}

TEST_F(InstancesTest, UpdatesChangeNameExternalIdAndMetadata) {
  Register(kNode);
  StartVMRequest request = Request();
  request.Metadata = {{"a", "1"}, {"b", "2"}};
  const std::string id = Start(request);
  Instance changes;
  changes.InstanceID = id;
  changes.Name = "renamed";
  changes.Metadata = {{"a", ""}, {"c", nullptr}, {"d", true}};
  ASSERT_TRUE((*a_)->UpdateInstance(changes).ok());
  auto instance = Stored(id);
  EXPECT_EQ(instance->Name, "renamed");
  EXPECT_FALSE(instance->ExternalID);
  EXPECT_EQ(gotext::MarshalJson(instance->Metadata).value(), "{\"b\":\"2\",\"c\":null,\"d\":true}");

  ASSERT_TRUE((*a_)->TerminateVM(id).ok());
  const int64_t lease = Lease("instances/" + id);
  ASSERT_TRUE((*a_)->UpdateInstance(changes).ok());
  EXPECT_EQ(Lease("instances/" + id), lease) << "an instance on its way out still expires";
  changes.InstanceID = "nobody";
  EXPECT_EQ((*a_)->UpdateInstance(changes).Message(), "failed updating instance \"nobody\": key not found");
}

TEST_F(InstancesTest, ASilentStartedInstanceIsListedAsAnError) {
  Register(kNode);
  auto running = StartRunning();
  const std::string pulling = Start();
  auto taken = TakeStart();
  ASSERT_TRUE((*a_)->processProgressUpdate(Progress(*taken, 0.5)).ok());
  const std::string scheduling = Start();
  auto list = [&] {
    auto stream = (*a_)->StreamVMs();
    EXPECT_TRUE(stream.ok());
    EXPECT_EQ(stream->total, 3);
    std::map<std::string, Instance> listed;
    while (auto instance = stream->instances->Pop()) listed[instance->InstanceID] = *instance;
    return listed;
  };
  clock_.Advance(120s);
  EXPECT_EQ(list().at(running.id).State, "Started") << "silent for no longer than the timeout";
  EXPECT_EQ(list().at(pulling).State, "Pulling");
  clock_.Advance(1s);
  auto listed = list();
  EXPECT_EQ(listed.at(running.id).State, "Error");
  EXPECT_EQ(listed.at(running.id).Message, "Instance stopped communicating");
  EXPECT_EQ(listed.at(pulling).State, "Error") << "its node died while it pulled";
  EXPECT_EQ(listed.at(pulling).Message, "Instance stopped communicating");
  EXPECT_EQ(listed.at(scheduling).State, "Scheduling") << "waiting for a node is no silence";
  EXPECT_EQ(State(running.id), "Started") << "only shown so";
  EXPECT_EQ(State(pulling), "Pulling");
  EXPECT_EQ((*a_)->GetVMInstance("nobody").error().Message(), "Not found");
  EXPECT_EQ((*a_)->GetVMInstance(running.id)->State, "Started");
}

// A start is judged by the progress its node reports, a restart by its
// node: a start whose progress keeps coming is never listed as stopped,
// however long it takes; one whose node reports but no longer its progress
// is, and so is one whose node went silent, as is a start of a node never
// heard of once the start itself is silent.
TEST_F(InstancesTest, StartsAndRestartsAreJudgedByTheirNodes) {
  Register(kNode);
  Register("n2");
  std::optional<cent_common::StartVmRequest> progressing;
  auto pullOn = [&](const std::string& node, bool keepsReporting = false) {
    const std::string id = Start();
    auto taken = TakeStart();
    cent_common::RequestProgressUpdate progress = Progress(*taken, 0.1f);
    progress.NodeID = node;
    EXPECT_TRUE((*a_)->processProgressUpdate(progress).ok());
    if (keepsReporting) progressing = taken;
    return id;
  };
  auto restartOn = [&](const std::string& node, const std::string& vm) {
    const std::string id = Start();
    auto taken = TakeStart();
    EXPECT_TRUE((*a_)->processStartVMResponse(Answer(*taken, node, vm)).ok());
    EXPECT_TRUE((*a_)->RestartVM(id, std::nullopt, std::nullopt).ok());
    return id;
  };
  const std::map<std::string, std::string> ids = {
      {"pulling, progress reported", pullOn(kNode, true)},
      {"pulling, progress stopped", pullOn(kNode)},
      {"pulling, node silent", pullOn("n2")},
      {"pulling, node unknown", pullOn("n3")},
      {"restarting, node reports", restartOn(kNode, "vm-1")},
      {"restarting, node silent", restartOn("n2", "vm-2")},
  };
  auto listed = [&] {
    std::map<std::string, std::string> shown;
    auto stream = (*a_)->StreamVMs();
    EXPECT_TRUE(stream.ok());
    while (auto instance = stream->instances->Pop()) {
      for (const auto& [name, id] : ids) {
        if (id == instance->InstanceID) {
          shown[name] = instance->State == "Error" ? instance->Message : instance->State;
        }
      }
    }
    return shown;
  };
  const std::string stopped = "Instance stopped communicating";
  struct Step {
    std::chrono::seconds advance;
    std::map<std::string, std::string> want;
  };
  const Step steps[] = {
      {120s,
       {{"pulling, progress reported", "Pulling"},
        {"pulling, progress stopped", "Pulling"},
        {"pulling, node silent", "Pulling"},
        {"pulling, node unknown", "Pulling"},
        {"restarting, node reports", "Restarting"},
        {"restarting, node silent", "Restarting"}}},
      {1s,
       {{"pulling, progress reported", "Pulling"},
        {"pulling, progress stopped", stopped},
        {"pulling, node silent", stopped},
        {"pulling, node unknown", stopped},
        {"restarting, node reports", "Restarting"},
        {"restarting, node silent", stopped}}},
      {100s,
       {{"pulling, progress reported", "Pulling"},
        {"pulling, progress stopped", stopped},
        {"pulling, node silent", stopped},
        {"pulling, node unknown", stopped},
        {"restarting, node reports", "Restarting"},
        {"restarting, node silent", stopped}}},
  };
  for (const Step& step : steps) {
    // Its node reports the one start's progress within the timeout.
    clock_.Advance(step.advance / 2);
    ASSERT_TRUE((*a_)->processProgressUpdate(Progress(*progressing, 0.2f)).ok());
    clock_.Advance(step.advance - step.advance / 2);
    Register(kNode);  // reports all along
    EXPECT_EQ(listed(), step.want) << "after " << step.advance.count() << "s more";
  }
  EXPECT_EQ(State(ids.at("restarting, node silent")), "Restarting") << "only shown so";
}

// A VM id the node supplies never names one of the controller's own queues.
TEST_F(InstancesTest, RequestsNeverGoToTheControllersOwnQueues) {
  Register(kNode);
  const std::string id = Start();
  auto taken = TakeStart();
  ASSERT_TRUE((*a_)->processStartVMResponse(Answer(*taken, "controller", "vm-1")).ok());
  EXPECT_EQ((*a_)->RestartVM(id, {}, {}).Message(),
            "RestartVM: failed updating instanceId " + id +
                ": edit instance func returned error: node id \"controller\" names one of the controller's own queues");
  EXPECT_EQ(State(id), "Started");
  EXPECT_FALSE((*a_)->TerminateVM(id).ok());
  EXPECT_EQ(fleet_->TaskTypes("controller"), std::vector<std::string>{});
}

// Nodes that answer a start as soon as they see it: every start finds its
// instance stored, and all reach "Started".
TEST_F(InstancesTest, AnswersThatComeBeforeTheStartReturned) {
  Register(kNode);
  constexpr int kStarts = 200;
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::thread node([&] {
    auto queue = (*b_->queues().GetQueue("cmd"));
    while (!done) {
      auto taken = queue->Reserve(cent_common::ReserveRequest{.Timeout = 60s});
      if (!taken.ok() || !taken->task) continue;
      const auto& request = static_cast<const cent_common::StartVmRequest&>(*taken->task);
      EXPECT_TRUE((*b_)->processStartVMResponse(Answer(request, kNode, "vm-" + request.InstanceId)).ok());
      EXPECT_TRUE(queue->Done(taken->id).ok());
      ++answered;
    }
  });
  std::vector<std::thread> clients;
  std::mutex mu;
  std::vector<std::string> ids;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < kStarts / 8; ++i) {
        auto started = (*a_)->StartVM(Context::Background(), Request());
        ASSERT_TRUE(started.ok()) << started.error().Message();
        std::lock_guard lock(mu);
        ids.push_back(*started);
      }
    });
  }
  for (auto& c : clients) c.join();
  for (int i = 0; i < 500 && answered < kStarts; ++i) std::this_thread::sleep_for(20ms);
  done = true;
  node.join();
  ASSERT_EQ(answered.load(), kStarts);
  for (const std::string& id : ids) EXPECT_EQ(State(id), "Started") << id;
  EXPECT_TRUE(Keys("requests/").empty());
}

// Nodes reuse VM ids. An answer binds its VM to its instance in place of a
// binding that an instance gone or on its way out left, or that an unknown
// VM's termination left; the VM's reports then reach the new instance and it
// is never terminated as unknown. A binding that names another live
// instance stays, and the conflict is logged.
TEST_F(InstancesTest, AReusedVmIdIsBoundToTheInstanceThatRunsItNow) {
  constexpr const char* kVm = "vm-1";
  struct Case {
    std::string name;
    // Leaves a binding of kVm behind; the instance it names.
    std::function<std::string()> leave;
    bool replaced;
  };
  auto terminated = [this] {
    auto old = StartRunning(kVm);
    EXPECT_TRUE((*a_)->TerminateVM(old.id).ok());
    EXPECT_TRUE((*a_)->processTerminateVMResponse(TerminationAnswer()).ok());
    return old.id;
  };
  const std::vector<Case> cases = {
      {"terminated and removed",
       [&] {
         const std::string old = terminated();
         EXPECT_TRUE((*a_)->TerminateVM(old).ok());
         EXPECT_FALSE(Stored(old));
         return old;
       },
       true},
      {"terminated", terminated, true},
      {"terminating",
       [this] {
         auto old = StartRunning(kVm);
         EXPECT_TRUE((*a_)->TerminateVM(old.id).ok());
         return old.id;
       },
       true},
      {"terminated as unknown",
       [this] {
         for (int i = 0; i < 4; ++i) {
           clock_.Advance(1s);
           EXPECT_TRUE((*a_)->processVMUpdate(VmInfo(kVm)).ok());
         }
         return std::string(cent_common::kDeadInstanceId);
       },
       true},
      {"live", [this] { return StartRunning(kVm).id; }, false},
  };
  FleetSettings settings;
  settings.config.UnknownVmThreshold = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset(settings);
    Register(kNode);
    const std::string old = c.leave();
    std::string bound;
    ASSERT_TRUE(store_->Get("uuid/vm-1", bound).value_or(false));
    ASSERT_EQ(bound, old);
    auto deadTerminations = [&] {
      auto sent = Terminations();
      return std::count(sent.begin(), sent.end(), std::pair<std::string, std::string>{"DEAD", kVm});
    };

    const std::string id = Start();
    auto taken = TakeStart();
    ASSERT_TRUE(taken);
    clock_.Advance(1s);
    ASSERT_TRUE((*a_)->processVMUpdate(VmInfo(kVm)).ok()) << "listed before the answer";
    std::string logged =
        db::testing::Logged([&] { ASSERT_TRUE((*a_)->processStartVMResponse(Answer(*taken, kNode, kVm)).ok()); });
    EXPECT_EQ(State(id), "Started");
    ASSERT_TRUE(store_->Get("uuid/vm-1", bound).value_or(false));
    if (c.replaced) {
      EXPECT_EQ(bound, id);
      EXPECT_EQ(Lease("uuid/vm-1"), 0);
      EXPECT_TRUE(Keys("unknownvm/").empty()) << "no longer unknown";
      for (int i = 0; i < 8; ++i) {
        clock_.Advance(1s);
        ASSERT_TRUE((*a_)->processVMUpdate(VmInfo(kVm)).ok());
      }
      EXPECT_EQ(deadTerminations(), 0) << "the VM is the new instance's: none sent, one sent as unknown withdrawn";
      EXPECT_EQ(State(id), "Started");
      EXPECT_EQ(Stored(id)->VMInfo->Timestamp, clock_.Now()) << "its reports reach it";
    } else {
      EXPECT_EQ(bound, old);
      EXPECT_NE(logged.find("vmId \"vm-1\" stays bound to instance \"" + old + "\", which is live"),
                std::string::npos)
          << logged;
    }
  }
}

// A start refused by a full store gives the address it took back: to the
// pool at once, or, when the pool refuses it too, to the next start.
TEST_F(InstancesTest, AStartRefusedByAFullStoreGivesItsAddressBack) {
  const std::vector<std::string> range = {"00:50:56:00:00:00", "00:50:56:00:00:01", "00:50:56:00:00:02",
                                          "00:50:56:00:00:03"};
  for (bool poolRefuses : {false, true}) {
    SCOPED_TRACE(poolRefuses);
    Reset(ManagingMacs(true));
    Register(kNode);
    macStore_.reservationsFull = true;
    macStore_.poolFull = poolRefuses;
    auto refused = (*a_)->StartVM(Context::Background(), Request());
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().Is(platform::etcd::ErrNoSpace())) << refused.error().Message();
    macStore_.reservationsFull = macStore_.poolFull = false;
    const std::string next = Start();
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(Stored(next)->MacAddress, range[0]) << "the refused start's address";
    EXPECT_EQ(Pool(), std::vector<std::string>(range.begin() + 1, range.end()));
  }
}

// An instance terminated twice, its node answering twice, while another
// instance starts in between and takes the address the first gave back:
// the second keeps its address, and the address is not in the pool again.
TEST_F(InstancesTest, AnAddressGivenBackStaysWithItsNewOwner) {
  FleetSettings settings = ManagingMacs(true);
  settings.rangeTo = "00:50:56:00:00:01";
  Reset(settings);
  Register(kNode);
  auto first = StartRunning("vm-1");
  const std::string address = *Stored(first.id)->MacAddress;
  ASSERT_EQ(address, "00:50:56:00:00:00");
  const std::vector<std::string> other = {"00:50:56:00:00:01"};
  EXPECT_EQ(Pool(), other);
  ASSERT_TRUE((*a_)->TerminateVM(first.id).ok());
  ASSERT_TRUE((*b_)->TerminateVM(first.id).ok());
  EXPECT_EQ(Reservations().at(address), first.id) << "the VM still runs with it";
  std::vector<cent_common::TerminateVmResponse> answers;
  for (const auto& sent : TakeAll(kNode)) {
    cent_common::TerminateVmResponse answer;
    answer.RequestId = sent->GetRequestId();
    answer.InstanceId = first.id;
    answers.push_back(answer);
  }
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_TRUE((*a_)->processTerminateVMResponse(answers[0]).ok());
  EXPECT_EQ(Pool(), (std::vector<std::string>{address, other[0]}));

  const std::string second = Start();
  EXPECT_EQ(Stored(second)->MacAddress, address);
  ASSERT_TRUE((*b_)->processTerminateVMResponse(answers[0]).ok()) << "the node's answer again";
  ASSERT_TRUE((*a_)->processTerminateVMResponse(answers[1]).ok()) << "and the other termination's";
  EXPECT_EQ(Reservations(), (std::map<std::string, std::string>{{address, second}}));
  EXPECT_EQ(Pool(), other);
}

// An address of the range held by no instance that may still run a VM and
// by no reservation is pooled again by the cleaning job and by the fill at
// start-up: one a terminated instance still names after a crash between its
// release and its return, say, also while another address is both pooled
// and named by a terminating instance. One a terminating instance names
// that is not pooled is not.
TEST_F(InstancesTest, AnAddressNobodyHoldsReturnsToThePool) {
  struct Case {
    std::string name;
    std::function<Error(Controller&)> run;
  };
  const Case cases[] = {
      {"the cleaning job", [](Controller& c) { return c.CleanStaleMacAddresses(); }},
      {"the fill at start-up", [](Controller& c) { return c.FillMacAddressRangeIfDefined(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset(ManagingMacs(true));
    Register(kNode);
    auto gone = StartRunning("vm-1");
    const std::string lost = *Stored(gone.id)->MacAddress;
    ASSERT_TRUE((*a_)->TerminateVM(gone.id).ok());
    ASSERT_TRUE((*a_)->processTerminateVMResponse(TerminationAnswer()).ok());
    ASSERT_EQ(State(gone.id), "Terminated");
    ASSERT_TRUE(store_->Remove("/macaddrprovider/" + lost).ok());  // released, never given back
    auto leaving = StartRunning("vm-2");
    const std::string held = *Stored(leaving.id)->MacAddress;
    ASSERT_TRUE((*a_)->TerminateVM(leaving.id).ok());
    ASSERT_TRUE(store_->Remove("/MAC_ADDR/" + held).ok());  // its reservation lost, its VM still running
    // A start withdrawn before a node took it: its address is back in the
    // pool while its instance is still terminating.
    const std::string withdrawn = Start();
    ASSERT_TRUE((*a_)->TerminateVM(withdrawn).ok());
    ASSERT_EQ(InPool(*Stored(withdrawn)->MacAddress), 1);
    ASSERT_EQ(Pool().size(), 2u);
    ASSERT_TRUE(c.run(**a_).ok());
    EXPECT_EQ(InPool(lost), 1) << ::testing::PrintToString(Pool());
    EXPECT_EQ(InPool(held), 0) << ::testing::PrintToString(Pool());
    EXPECT_EQ(Pool().size(), 3u);
  }
}

// An address found in the pool while a reservation holds it (pooled again by
// a fill that raced the start that took it) leaves the pool for good when a
// start meets it, and the start takes the next one.
TEST_F(InstancesTest, AStartPassesOverAPooledAddressThatIsReserved) {
  Reset(ManagingMacs(true));
  Register(kNode);
  auto running = StartRunning();
  const std::string address = *Stored(running.id)->MacAddress;
  ASSERT_TRUE(store_->BaseClient::Put("/macaddrprovider/" + address, "kayam").ok());
  for (int start = 0; start < 2; ++start) {
    auto next = (*a_)->StartVM(Context::Background(), Request());
    ASSERT_TRUE(next.ok()) << next.error().Message();
    EXPECT_NE(Stored(*next)->MacAddress, address);
    EXPECT_EQ(InPool(address), 0);
  }
  EXPECT_EQ(Reservations().at(address), running.id);
  EXPECT_EQ(Reservations().size(), 3u);
}

// The cleaning of reservations whose instance is gone gives their addresses
// back to the range, those of the range only.
TEST_F(InstancesTest, TheCleaningGivesAddressesBackToTheRange) {
  Reset(ManagingMacs(true));
  Register(kNode);
  auto running = StartRunning();
  const std::string address = *Stored(running.id)->MacAddress;
  ASSERT_TRUE(store_->Remove("instances/" + running.id).ok());  // expired, its termination never answered
  ASSERT_TRUE(store_->BaseClient::Put("/MAC_ADDR/00:50:56:00:01:00", "gone-too").ok());  // outside the range
  ASSERT_TRUE((*a_)->CleanStaleMacAddresses().ok());
  EXPECT_EQ(Reservations().size(), 2u) << "first seen stale: kept for the grace";
  clock_.Advance(macAddressManager::kStaleGrace);
  ASSERT_TRUE((*a_)->CleanStaleMacAddresses().ok());
  EXPECT_TRUE(Reservations().empty());
  EXPECT_EQ(Pool().size(), 4u);
  EXPECT_EQ(Pool().front(), address);
}

}  // namespace
}  // namespace kopa::controller
