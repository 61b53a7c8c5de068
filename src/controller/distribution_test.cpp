// Template distribution: which nodes are asked to pull, how their answers,
// progress and cancellations change their statuses, and removing a template
// from the nodes that hold it.
#include <gtest/gtest.h>

#include "controller/testing/instance_testing.h"
#include "db/testing/store_testing.h"

namespace kopa::controller {
namespace {

using namespace std::chrono_literals;
using testing::InstanceFleetTest;

// Drives the controller through a_ and then checks three places: the status records in the store,
// the tasks queued for each node in fleet_, and the events sent. b_ is a second controller over
// the same store, so what it writes shows up in Status() as well.
class DistributionTest : public InstanceFleetTest {
 protected:
  // Reads the record straight from the store, not through the controller. A missing record gives
  // nullopt; a failed read gives nullopt too, but also fails the test, so the two can be told
  // apart.
  std::optional<DistributeTemplateNodeStatus> Status(const std::string& request, const std::string& node) {
    DistributeTemplateNodeStatus status;
    auto found = store_->Get("dist_request/" + request + "/" + node, status);
    EXPECT_TRUE(found.ok());
    if (!found.ok() || !*found) return std::nullopt;
    return status;
  }
  // Nodes come first here so that tests can leave out both groups, while the controller takes
  // nodeGroup and group ahead of the nodes. Both are optional strings, so swapping them would
  // still compile.
  Result<std::string> Distribute(const std::vector<std::string>& nodes,
                                 std::optional<std::string> nodeGroup = std::nullopt,
                                 std::optional<std::string> group = std::nullopt) {
    return (*a_)->DistributeTemplateToNodes(Context::Background(), kTemplate, std::nullopt, std::nullopt, nodeGroup,
                                            group, nodes);
  }
  cent_common::RequestProgressUpdate Progress(const std::string& request, const std::string& node, float progress) {
    cent_common::RequestProgressUpdate update;
    update.OrigRequestID = request;
    update.NodeID = node;
    update.Progress = progress;
    return update;
  }
  // A status of 0 reports a finished pull; the tests pass 1 for a failed one, which ends up as
  // "Node returned an error" in the node's record.
  cent_common::PullTemplateResponse Pulled(const std::string& request, const std::string& node, int64_t status = 0) {
    cent_common::PullTemplateResponse answer;
    answer.RequestId = request;
    answer.NodeId = node;
    answer.RequestStatus = status;
    return answer;
  }
};

// Nodes silent, upgrading, of another architecture, unknown or named twice
// are passed over; with none left nothing is stored.
TEST_F(DistributionTest, OnlySuitableNodesAreAskedOnce) {
  // The order matters: this node reports before the clock jumps, so its last report is ten minutes
  // old when n1 and the others register with fresh ones.
  Register("silent");
  clock_.Advance(10min);
  Register("n1");
  Register("intel", "amd64");
  cent_common::NodeStatusUpdate outdated = NodeReport("updating");
  outdated.AgentVersion = "1.0.0-1";
  ASSERT_TRUE((*a_)->processNodeUpdate(outdated).ok());
  // The node's new state reaches fleet_ through listeners, so wait for them before reading it;
  // otherwise the check below could still see the earlier state.
  ASSERT_TRUE((*a_)->WaitForNodeListeners(10s));
  ASSERT_EQ(fleet_->Node("updating")->State, "Updating");

  // Each name fails for a different reason: an old report, amd64, the Updating state, and never
  // having registered.
  auto none = Distribute({"silent", "intel", "updating", "nobody"});
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(ErrNoNodesToDistribute()));
  EXPECT_TRUE(Keys("dist_request/").empty());

  auto request = Distribute({"n1", "silent", "n1"});
  ASSERT_TRUE(request.ok()) << request.error().Message();
  auto pulls = fleet_->Tasks("n1");
  ASSERT_EQ(pulls.size(), 1u) << "a node named twice pulls once";
  const auto& pull = static_cast<const cent_common::PullTemplateRequest&>(*pulls[0].task);
  EXPECT_EQ(pull.RequestId, *request);
  EXPECT_EQ(pull.TemplateId, kTemplate);
  EXPECT_EQ(pull.Tag, "v3");
  EXPECT_EQ(pull.RegistryAddr, "http://registry.example:8080");
  auto status = Status(*request, "n1");
  ASSERT_TRUE(status);
  // A fresh pull is neither done nor started, and its record keeps the key of the queued task.
  EXPECT_FALSE(status->Status);
  EXPECT_EQ(status->Progress, 0);
  EXPECT_TRUE(status->InFlightQueueKey);
  // One key is the request's own record, the other is n1's status; the silent node gets none.
  EXPECT_EQ(Keys("dist_request/").size(), 2u);
  auto view = (*a_)->GetDistributeStatus(*request);
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view->Request.Tag, "v3");
  EXPECT_EQ(view->DistributeNodeStatus.size(), 1u);
}

// With a permission group, the node group named is neither read nor applied.
TEST_F(DistributionTest, APermissionGroupLeavesTheNodeGroupAlone) {
  Register("n1");
  // On its own the unknown node group is an error, which proves that the next call succeeds only
  // because a permission group is given.
  EXPECT_TRUE(Distribute({"n1"}, "g-none").error().As<NoSuchGroupError>() != nullptr);
  auto request = Distribute({"n1"}, "g-none", "developers");
  ASSERT_TRUE(request.ok());
  auto events = a_->events().Sent();
  // The event still carries the node group as it was named, while the stored request records the
  // permission group.
  EXPECT_EQ(events.back().at("group_id"), "g-none");
  EXPECT_EQ((*a_)->GetDistributionRequest(*request)->Group, "developers");
}

// A node that answers as soon as it takes its pull finds its status.
TEST_F(DistributionTest, AnAnswerBeforeTheDistributionReturnedIsKept) {
  Register("n1");
  a_->failing().BeforeEach([&](const std::string& key) {
    // Lets through only n1's status key: "dist_request/r1/n1" has 18 characters and its last "/n1"
    // starts at 15, which is 18 - 3. The prefix test runs first, so the key is long enough for the
    // subtraction.
    if (key.find("dist_request/") != 0 || key.rfind("/n1") != key.size() - 3) return;
    // The node has the task by the time its status is next written.
    for (const testing::Queued& q : fleet_->Tasks("n1")) {
      // Unhooked before answering, because the task stays in the queue and a later write of the
      // same status would answer it again.
      a_->failing().BeforeEach({});
      // Answers through b_ while a_ is still inside its distribute call, so a_ goes on to write a
      // status that is already finished.
      ASSERT_TRUE((*b_)->processDistributeTaskResponse(Pulled(q.task->GetRequestId(), "n1")).ok());
    }
  });
  auto request = Distribute({"n1"});
  a_->failing().BeforeEach({});
  ASSERT_TRUE(request.ok());
  auto status = Status(*request, "n1");
  EXPECT_TRUE(status->Status) << "done, not waiting";
  EXPECT_EQ(status->Progress, 1);
  // Both writers' work must survive: the result from the answer and the queue key from the
  // distribution.
  EXPECT_TRUE(status->InFlightQueueKey);
}

TEST_F(DistributionTest, ProgressOnlyRisesAndEndsWithTheAnswer) {
  Register("n1");
  Register("n2");
  const std::string request = *Distribute({"n1", "n2"});
  ASSERT_TRUE((*a_)->processProgressUpdate(Progress(request, "n1", 0.6)).ok());
  // Goes backwards from 0.6, so it is accepted without error but leaves the stored value alone.
  // The 0.8 sent after the answer is dropped likewise, since the answer has already set progress
  // to 1.
  ASSERT_TRUE((*a_)->processProgressUpdate(Progress(request, "n1", 0.4)).ok());
  EXPECT_FLOAT_EQ(Status(request, "n1")->Progress, 0.6f);
  ASSERT_TRUE((*a_)->processDistributeTaskResponse(Pulled(request, "n1")).ok());
  ASSERT_TRUE((*a_)->processProgressUpdate(Progress(request, "n1", 0.8)).ok());
  EXPECT_FLOAT_EQ(Status(request, "n1")->Progress, 1);
  EXPECT_TRUE(Status(request, "n1")->Status);

  cent_common::PullTemplateResponse failed = Pulled(request, "n2", 1);
  ASSERT_TRUE((*a_)->processDistributeTaskResponse(failed).ok());
  EXPECT_EQ(Status(request, "n2")->Error, "Node returned an error");
  ASSERT_TRUE((*a_)->processProgressUpdate(Progress(request, "n2", 0.5)).ok());
  EXPECT_FLOAT_EQ(Status(request, "n2")->Progress, 0.5f) << "a failed pull is not finished";
  auto events = a_->events().Sent();
  // One event per answer, n1's success and n2's failure; the four progress updates add none.
  EXPECT_EQ(Events("TemplatePulled"), 2u);
  // Compares the whole text, so an added or renamed field fails here too. n2 answered last, hence
  // back().
  EXPECT_EQ(gotext::MarshalJson(events.back()).value(),
            "{\"error\":\"Node returned an error\",\"name\":\"TemplatePulled\",\"node_id\":\"n2\",\"status\":false,"
            "\"sub_type\":\"templateAction\",\"type\":\"systemAction\"}");
}

// A pull no node took is withdrawn; a node that took it, or finished, is sent
// a cancellation, and its answer to that changes nothing.
TEST_F(DistributionTest, Cancelling) {
  Register("n1");
  Register("n2");
  const std::string request = *Distribute({"n1", "n2"});
  // Empties n2's queue as if the node had picked up its pull, while n1's stays queued. This
  // difference decides which of the two is withdrawn and which is sent a cancellation.
  TakeAll("n2");
  ASSERT_TRUE((*a_)->processDistributeTaskResponse(Pulled(request, "n2")).ok());
  auto record = (*a_)->GetDistributionRequest(request);
  auto cancelled = (*a_)->CancelTemplateDistribution(Context::Background(), request, *record);
  ASSERT_TRUE(cancelled.ok());
  EXPECT_TRUE(fleet_->Tasks("n1").empty());
  EXPECT_EQ(Status(request, "n1")->Error, "context canceled");
  // Cancellations travel in a queue of their own, apart from the node's ordinary tasks.
  auto sent = fleet_->Tasks("n2-cancellation");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(static_cast<const cent_common::CancelPullTemplateRequest&>(*sent[0].task).DistributionRequestId, request);

  cent_common::CancelPullTemplateResponse answer;
  answer.RequestId = *cancelled;
  answer.DistributionRequestId = request;
  answer.NodeId = "n2";
  // The log line is the only visible trace of this answer, so the output is captured. A failed
  // ASSERT inside the lambda leaves only the lambda, and the checks after it still run.
  const std::string logged = db::testing::Logged(
      [&] { ASSERT_TRUE((*a_)->processCancelPullTemplateResponse(Context::Background(), answer).ok()); });
  EXPECT_NE(logged.find("has already finished and therefore cant be canceled"), std::string::npos) << logged;
  EXPECT_TRUE(Status(request, "n2")->Status);

  // The node pulled the withdrawn task all the same (it had taken it before
  // its reservation lapsed): its success is what the status says.
  ASSERT_TRUE((*a_)->processDistributeTaskResponse(Pulled(request, "n1")).ok());
  auto late = Status(request, "n1");
  EXPECT_TRUE(late->Status);
  EXPECT_FLOAT_EQ(late->Progress, 1);
  EXPECT_EQ(late->Error, "");
}

TEST_F(DistributionTest, ListingIsNewestFirstAndSkipsOrphans) {
  Register("n1");
  const std::string first = *Distribute({"n1"});
  // Sets the two requests apart in time, so that newest first has a single right answer.
  clock_.Advance(5s);
  const std::string second = *Distribute({"n1"});
  // A node status with no request record beside it. The listing passes over it, while asking for
  // it by ID is an error.
  DistributeTemplateNodeStatus orphan;
  orphan.NodeID = "n1";
  ASSERT_TRUE(store_->Set("dist_request/orphan/n1", orphan).ok());
  auto all = (*a_)->GetAllDistributeStatuses();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Request.ID, second);
  EXPECT_EQ((*all)[1].Request.ID, first);
  EXPECT_EQ((*all)[1].DistributeNodeStatus.count("n1"), 1u);
  EXPECT_TRUE((*a_)->GetDistributeStatus("orphan").error().Is(ErrDistributeRequestNotFound()));
}

// Nodes that report the template are asked to remove it; a failed send
// fails the call although the others were sent theirs.
TEST_F(DistributionTest, RemovingATemplateFromTheNodesThatHoldIt) {
  for (const char* node : {"n1", "n2", "n3"}) {
    cent_common::NodeStatusUpdate report = NodeReport(node);
    // n3 registers without the template, so the empty node list below, which stands for every
    // holder, must resolve to n1 and n2 only.
    if (std::string(node) != "n3") report.Templates = {{kTemplate, "arm", "v3"}};
    ASSERT_TRUE((*a_)->processNodeUpdate(report).ok());
  }
  auto removed = (*a_)->DeleteTemplateFromNodes(kTemplate, {});
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(removed->RequestsSent, 2);
  EXPECT_EQ(removed->NodeIds, (std::vector<std::string>{"n1", "n2"}));
  auto sent = TakeAll("n1");
  ASSERT_EQ(sent.size(), 1u);
  // A removal is sent as a TerminateVmRequest that names the template in TargetVmId.
  const auto& request = static_cast<const cent_common::TerminateVmRequest&>(*sent[0]);
  EXPECT_EQ(request.InstanceId, "");
  EXPECT_EQ(request.TargetVmId, kTemplate);
  // One record for each request still waiting, so n1's answer brings the count from two to one.
  EXPECT_EQ(Keys("requests/").size(), 2u);
  cent_common::TerminateVmResponse answer;
  answer.RequestId = request.RequestId;
  ASSERT_TRUE((*a_)->processTerminateVMResponse(answer).ok());
  EXPECT_EQ(Keys("requests/").size(), 1u) << "answered: its record goes";

  a_->failing().FailUnder("requests/");
  // The loop does not stop at the first failure: n1 and n2 each fail on their request record and
  // the unknown node on lookup, and the three messages are joined by newlines in the order given.
  auto failed = (*a_)->DeleteTemplateFromNodes(kTemplate, {"n1", "n2", "nobody"});
  a_->failing().Heal();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(),
            "etcdserver: request timed out\netcdserver: request timed out\nnode nobody not found");
}

// Removing from every node, when the store hands over only some of them, has
// not reached the rest: that is no success.
TEST_F(DistributionTest, RemovingATemplateFromAFleetReadInPartFails) {
  for (const char* node : {"n1", "n2"}) {
    cent_common::NodeStatusUpdate report = NodeReport(node);
    report.Templates = {{kTemplate, "arm", "v3"}};
    ASSERT_TRUE((*a_)->processNodeUpdate(report).ok());
  }
  // The stream of nodes breaks after one entry, so only one of the two holders can be seen.
  a_->failing().CutStreamsUnder("nodes/", 1);
  auto removed = (*a_)->DeleteTemplateFromNodes(kTemplate, {});
  // The message is evaluated only when the assertion fails, that is when removed holds a value, so
  // reading RequestsSent there is valid.
  ASSERT_FALSE(removed.ok()) << "sent to " << removed->RequestsSent << " node(s)";
  EXPECT_EQ(removed.error().Message(), "etcdserver: request timed out");
}

}  // namespace
}  // namespace kopa::controller
