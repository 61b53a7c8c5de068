// Saving a running instance to the registry: the checks, the task the node
// is sent, and what the node's progress and answer make of the instance and
// of the save's status.
#include <gtest/gtest.h>

#include "controller/testing/instance_testing.h"
#include "registry/records.h"

namespace kopa::controller {
namespace {

using namespace std::chrono_literals;
using testing::FleetSettings;
using testing::InstanceFleetTest;

// The tests play the node by hand: SaveImage queues a task, Sent takes it as the node would, and
// Answer builds the reply that is fed to processSaveImageResponse. Nothing runs between these
// calls, so the state after each step can be checked exactly.
class SaveImageTest : public InstanceFleetTest {
 protected:
  // Fields left out here keep their defaults, and the tests count on that: a body whose Suspend is
  // untouched must reach the node with Suspend true.
  SaveImageRequest Body(const std::string& id) {
    SaveImageRequest body;
    body.InstanceID = id;
    body.NewTemplateName = "golden";
    body.Tag = "v4";
    return body;
  }
  // The save task the node was sent.
  cent_common::SaveImageRequest Sent() {
    // Exactly one task may be waiting. The cast below is unchecked, so a start task for the node
    // has to be taken before a save is requested. With no task at all an empty request comes back,
    // and the test fails on the count instead of on a bad index.
    auto sent = TakeAll(kNode);
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? cent_common::SaveImageRequest{}
                        : static_cast<const cent_common::SaveImageRequest&>(*sent[0]);
  }
  // The save's status record; none when there is none or it cannot be read.
  std::optional<SaveImageStatus> Saved(const std::string& request) {
    // A missing record is a successful read holding nothing, so it passes the expectation here and
    // only the caller's own check tells it from a present one. A failed read fails the test and
    // then also gives none.
    auto status = (*a_)->GetSaveImageStatus(request);
    EXPECT_TRUE(status.ok()) << status.error().Message();
    return status.value_or(std::nullopt);
  }
  // Hides the base fixture's Answer, which builds replies to start tasks. Status 0 reports a
  // finished save, and 1 is what the tests send for a failed one.
  cent_common::SaveImageResponse Answer(const std::string& request, const std::string& instance, int64_t status) {
    cent_common::SaveImageResponse answer;
    answer.RequestId = request;
    answer.InstanceId = instance;
    answer.RequestStatus = status;
    return answer;
  }
};

// Each refusal must come before anything is written, which is why the keys under "/saveImageReqs/"
// are checked after the refused calls.
TEST_F(SaveImageTest, OnlyAStartedInstanceIsSaved) {
  Register(kNode);
  const std::string failed = Start();
  auto taken = TakeStart();
  // The base class has to be named, as the Answer of this fixture hides the one for start tasks.
  cent_common::StartVmResponse failure = InstanceFleetTest::Answer(*taken, kNode, std::nullopt);
  failure.RequestStatus = 1;
  ASSERT_TRUE((*a_)->processStartVMResponse(failure).ok());
  auto refused = (*a_)->SaveImage(Context::Background(), Body(failed));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().As<UnexpectedStateError>(), nullptr);
  EXPECT_EQ(refused.error().Message(), "Instance " + failed + " is not in 'Started' State");
  EXPECT_TRUE(Keys("/saveImageReqs/").empty());
  EXPECT_EQ((*a_)->SaveImage(Context::Background(), Body("nobody")).error().Message(), "Not found");

  // The running instance is arm64, so an amd64 target is a mismatch. The error carries both
  // architectures, and a target missing from the registry gives a different error.
  registry_.Add(testing::MakeTemplate("t-intel-target", "amd64", {{1, "x"}}));
  auto running = StartRunning();
  SaveImageRequest body = Body(running.id);
  body.TargetVMID = "t-intel-target";
  auto mixed = (*a_)->SaveImage(Context::Background(), body);
  ASSERT_FALSE(mixed.ok());
  const auto* incompatible = mixed.error().As<IncompatibleSaveImageArchitecture>();
  ASSERT_NE(incompatible, nullptr);
  EXPECT_EQ(incompatible->InstanceArch, "arm64");
  EXPECT_EQ(incompatible->TemplateArch, "amd64");
  body.TargetVMID = "t-missing";
  EXPECT_EQ((*a_)->SaveImage(Context::Background(), body).error().Message(), "Template t-missing not found");
  EXPECT_TRUE(Keys("/saveImageReqs/").empty());
}

// What the node is told: suspend unless told not to, the registry to push
// to, a revert tag only when one is given.
TEST_F(SaveImageTest, TheTaskTellsTheNodeWhatToDo) {
  Register(kNode);
  auto running = StartRunning();
  auto request = (*a_)->SaveImage(Context::Background(), Body(running.id));
  ASSERT_TRUE(request.ok());
  cent_common::SaveImageRequest task = Sent();
  EXPECT_EQ(task.RequestId, *request);
  EXPECT_TRUE(task.Suspend);
  EXPECT_EQ(task.RegistryAddr, "http://registry.example:8080");
  EXPECT_EQ(task.VMID, "vm-1");
  EXPECT_EQ(task.NodeID, kNode);
  EXPECT_EQ(task.NewTemplateName, "golden");
  auto status = Saved(*request);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Status, "pending");
  // Lease 0 means the record has none: a pending save must not expire while the node works. Once
  // answered, the same key has a lease above 0.
  EXPECT_EQ(Lease("/saveImageReqs/" + *request), 0);

  FleetSettings pushing;
  // The new controller has a push registry configured, and that address replaces the one the first
  // task carried. The instance started earlier is still known, as its record is in the store and
  // not in the controller.
  pushing.config.PushRegistries = {"http://push.example"};
  Make(pushing);
  SaveImageRequest body = Body(running.id);
  body.Suspend = false;
  body.RevertTag = "";
  body.RevertBeforePush = true;
  ASSERT_TRUE((*a_)->SaveImage(Context::Background(), body).ok());
  task = Sent();
  EXPECT_FALSE(task.Suspend);
  EXPECT_EQ(task.RevertTag, "");
  EXPECT_TRUE(task.RevertBeforePush);
  EXPECT_EQ(task.RegistryAddr, "http://push.example");

  // Saved also expects a successful read, so the id with "../" must count as a missing record and
  // not as a store error.
  EXPECT_FALSE(Saved("../" + *request)) << "an id names keys below the prefix only";
  // Both saves are of one instance: the second was accepted while the first was still pending, and
  // each has its own record.
  EXPECT_EQ((*a_)->ListSaveImageStatus()->size(), 2u);
}

TEST_F(SaveImageTest, ProgressAndAnswers) {
  Register(kNode);
  auto running = StartRunning();
  const std::string request = *(*a_)->SaveImage(Context::Background(), Body(running.id));
  cent_common::SaveImageProgress progress;
  progress.InstanceID = running.id;
  // Any progress report on a started instance moves it to "Pushing" and clears its VNC address,
  // here at 0.3 of the way.
  progress.Progress = 0.3f;
  ASSERT_TRUE((*a_)->processSaveImageProgress(progress).ok());
  EXPECT_EQ(State(running.id), "Pushing");
  EXPECT_EQ(Stored(running.id)->VMInfo->VncConnectionString, "");

  // Success ends the instance: its record, its uuid key and the save's record all get a lease, so
  // they stay readable for a while and then expire by themselves.
  ASSERT_TRUE((*a_)->processSaveImageResponse(Answer(request, running.id, 0)).ok());
  EXPECT_EQ(State(running.id), "Terminated");
  EXPECT_GT(Lease("instances/" + running.id), 0);
  EXPECT_GT(Lease("uuid/vm-1"), 0);
  EXPECT_EQ(Saved(request)->Status, "done");
  EXPECT_GT(Lease("/saveImageReqs/" + request), 0);
  ASSERT_TRUE((*a_)->processSaveImageProgress(progress).ok());
  EXPECT_EQ(State(running.id), "Terminated") << "a late progress report changes nothing";

  // A failure without a text; then a late progress report of it.
  auto second = StartRunning("vm-2");
  const std::string failing = *(*a_)->SaveImage(Context::Background(), Body(second.id));
  // Answer sets no error text, so the instance gets the default message. The late report that
  // follows must not move it from "Error" back to "Pushing".
  ASSERT_TRUE((*a_)->processSaveImageResponse(Answer(failing, second.id, 1)).ok());
  EXPECT_EQ(Stored(second.id)->Message, "Node returned an error");
  EXPECT_EQ(Saved(failing)->Status, "error");
  progress.InstanceID = second.id;
  ASSERT_TRUE((*a_)->processSaveImageProgress(progress).ok());
  EXPECT_EQ(State(second.id), "Error") << "not stuck in Pushing";
}

// The answer is never lost: a store that fails keeps it for later; an
// instance that went meanwhile still has its save recorded.
TEST_F(SaveImageTest, AnAnswerIsNeverLost) {
  Register(kNode);
  auto running = StartRunning();
  const std::string request = *(*a_)->SaveImage(Context::Background(), Body(running.id));
  // Store calls under this prefix fail until Heal, so the answer cannot be recorded and the call
  // has to return an error instead of dropping it.
  a_->failing().FailUnder("/saveImageReqs/");
  EXPECT_FALSE((*a_)->processSaveImageResponse(Answer(request, running.id, 0)).ok());
  auto unread = (*a_)->GetSaveImageStatus(request);
  ASSERT_FALSE(unread.ok()) << "a failed read is no missing request";
  EXPECT_EQ(unread.error().Message(), "GetSaveImageStatus: Error communicating with DB: etcdserver: request timed out");
  a_->failing().Heal();
  // Still "pending" after the failed attempt, so the same answer can be processed again.
  EXPECT_EQ(Saved(request)->Status, "pending");

  // Only the instance record goes, straight from the store. The answer must then succeed without
  // it and still set the save to "done".
  ASSERT_TRUE(store_->Remove("instances/" + running.id).ok());
  ASSERT_TRUE((*a_)->processSaveImageResponse(Answer(request, running.id, 0)).ok());
  EXPECT_EQ(Saved(request)->Status, "done");
}

}  // namespace
}  // namespace kopa::controller
