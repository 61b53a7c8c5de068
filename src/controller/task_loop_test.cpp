// The task loop over the queue "controller" of a real store.
#include <gtest/gtest.h>

#include <condition_variable>

#include "controller/testing/fleet_testing.h"
#include "db/testing/store_testing.h"
#include "internal/controller/metrics/metrics.h"
#include "support/eventually.h"

namespace kopa::controller {
namespace {

using namespace std::chrono_literals;
using db::testing::Logged;
using kopa::testing::Eventually;
using testing::ControllerProcess;
using testing::FailingQueues;
using cent_common::NodeStatusUpdate;
using testing::Report;

double Errors(const std::string& label) { return metrics::TaskProcessingErrorsCnt.WithLabelValues({label}).Value(); }
double Successes(const std::string& label) {
  return metrics::TaskProcessingSuccessfulCnt.WithLabelValues({label}).Value();
}

// The most tries a loop makes within elapsed when it waits 100 ms after its
// first failure and twice as long after each next one, 5 s at most.
int64_t MostTriesWithin(std::chrono::nanoseconds elapsed) {
  int64_t tries = 1;
  std::chrono::nanoseconds wait = 100ms, waited{};
  for (; waited + wait <= elapsed; ++tries) {
    waited += wait;
    wait = std::min<std::chrono::nanoseconds>(2 * wait, 5s);
  }
  return tries;
}

class TaskLoopTest : public testing::FleetTest {
 public:
  std::unique_ptr<ControllerProcess> Loop(int64_t workers, int64_t batch) {
    Config config = ControllerProcess::TestConfig();
    config.NumWorkers = workers;
    config.BatchTaskCount = batch;
    return std::make_unique<ControllerProcess>(etcd().endpoint(), clock_, config,
                                               [](Options& options) { options.taskReservation = 2s; });
  }
  void Post(ControllerProcess& c, std::shared_ptr<cent_common::Task> task) {
    auto queue = c.queues().GetQueue("controller");
    cent_common::PostRequest post;
    post.Task = std::move(task);
    ASSERT_TRUE((*queue)->Post(post).ok());
  }
  // Whether every task of "controller" is in the given state.
  bool AllIn(const std::string& state, size_t count) {
    auto tasks = fleet_->Tasks("controller");
    return tasks.size() == count && std::all_of(tasks.begin(), tasks.end(), [&](const testing::Queued& q) {
             return q.key.find("/" + state + "/") != std::string::npos;
           });
  }
};

// A report is consumed whatever came of it; an answer whose handling failed
// stays reserved and comes back once its reservation lapses.
TEST_F(TaskLoopTest, WhatBecomesOfATaskWhoseHandlerFailed) {
  auto c = Loop(2, 2);
  c->failing().FailUnder("nodes/");
  const double reportErrors = Errors("*cent_common.NodeStatusUpdate");
  const double answerErrors = Errors("*cent_common.PKGInstallResponse");
  auto answer = std::make_shared<cent_common::PKGInstallResponse>();
  answer->NodeID = "n1";
  answer->RequestId = "answer-1";
  klog::testing::LogToStderr(8);
  std::string logged = Logged([&] {
    Post(*c, std::make_shared<cent_common::NodeStatusUpdate>(Report("n1", 1700000000)));
    Post(*c, answer);
    (*c)->Listen(Context::Background());
    EXPECT_TRUE(Eventually([&] { return Errors("*cent_common.PKGInstallResponse") == answerErrors + 1; }));
    EXPECT_TRUE(Eventually([&] { return AllIn("reserved", 1); })) << "the report is done, the answer reserved";
  });
  EXPECT_EQ(Errors("*cent_common.NodeStatusUpdate"), reportErrors + 1);
  const std::string now = std::to_string(clock_.Now().Unix());
  EXPECT_NE(logged.find(")" + now + " NodeStatusUpdate Started: report-n1-1700000000"), std::string::npos) << logged;
  EXPECT_NE(logged.find(")" + now + " NodeStatusUpdate failed to update node n1: etcdserver: request timed out"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find(")PKGInstallResponse: answer-1"), std::string::npos) << logged;
  EXPECT_NE(logged.find("failed to process task for requestId answer-1: failed processing Node Upgrade Response "
                        "task: failed to update node n1: etcdserver: request timed out"),
            std::string::npos)
      << logged;

  // Handled once the store answers again: the same task, once the queue has
  // returned it (as it does when the reservation lapsed).
  c->failing().Heal();
  Handle(*c, Report("n1", 1700000001));
  const double answered = Successes("*cent_common.PKGInstallResponse");
  auto queue = c->queues().GetQueue("controller");
  const std::string key = fleet_->Tasks("controller").at(0).key;
  ASSERT_TRUE((*queue)->Release(key.substr(key.find("reserved/"))).ok());
  EXPECT_TRUE(Eventually([&] { return fleet_->Tasks("controller").empty(); })) << "handled again and done";
  EXPECT_EQ(Successes("*cent_common.PKGInstallResponse"), answered + 1);
}

// A status report is taken for good: no copy of it is ever written under a
// reserved key, and nothing is left to complete.
TEST_F(TaskLoopTest, AStatusReportIsTakenWithoutAReservedCopy) {
  auto c = Loop(2, 2);
  auto before = c->store().BaseClient::Get("nodes/n1");
  ASSERT_TRUE(before.ok());
  Post(*c, std::make_shared<cent_common::NodeStatusUpdate>(Report("n1", 1700000000)));
  (*c)->Listen(Context::Background());
  EXPECT_TRUE(Eventually([&] { return (*c)->GetNode("n1").ok(); }));
  EXPECT_TRUE(Eventually([&] { return fleet_->Tasks("controller").empty(); }));
  // Everything under the reserved keys since the post, up to a mark of our own.
  const std::string mark = "queue/controller/reserved/~mark";
  ASSERT_TRUE(c->store().Put(mark, "m").ok());
  auto watch = platform::etcd::WatchRequest::Prefix("queue/controller/reserved/");
  watch.start_revision = before->header.revision + 1;
  auto watcher = c->store().client()->Watch(Context::Background(), watch);
  ASSERT_TRUE(watcher.ok()) << watcher.error().Message();
  auto seen = (*watcher)->Next();
  (*watcher)->Cancel();
  ASSERT_TRUE(seen.ok()) << seen.error().Message();
  ASSERT_FALSE(seen->events.empty());
  EXPECT_EQ(seen->events.front().kv.key, mark);
}

// A kind without a handler is counted as an error and left reserved, for a
// controller that knows it; the message is logged without its secrets.
TEST_F(TaskLoopTest, AKindWithoutAHandler) {
  auto c = Loop(1, 1);
  auto stray = std::make_shared<cent_common::StartVmRequest>();
  stray->RequestId = "stray-1";
  stray->Script = "c2VjcmV0LXNjcmlwdA==";
  stray->VncPassword = "hunter2";
  const double before = Errors("*cent_common.StartVmRequest");
  NodeStatusUpdate report = Report("n1", 1700000000);
  report.VMs = {testing::Vm("vm-1", "running")};
  report.VMs[0].VncPassword = "vnc-secret";
  report.VMs[0].VncConnectionString = "vnc://:conn-secret@10.0.0.5:5900";
  klog::testing::LogToStderr(5);
  std::string logged = Logged([&] {
    Post(*c, stray);
    Post(*c, std::make_shared<cent_common::NodeStatusUpdate>(report));
    (*c)->Listen(Context::Background());
    // The report leaves no reserved key: its node record tells it was handled.
    EXPECT_TRUE(Eventually([&] {
      return Errors("*cent_common.StartVmRequest") == before + 1 && AllIn("reserved", 1) && (*c)->GetNode("n1").ok();
    }));
  });
  EXPECT_NE(logged.find("(worker 0)Unkown task: &{{stray-1 "), std::string::npos) << logged;
  EXPECT_NE(logged.find("failed to process task for requestId stray-1: no such task, &{{stray-1 "), std::string::npos);
  EXPECT_NE(logged.find("(worker 0) Task: &{{report-n1-1700000000 "), std::string::npos) << logged;
  for (const char* secret : {"hunter2", "c2VjcmV0LXNjcmlwdA==", "vnc-secret", "conn-secret"}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret << " logged";
  }
  EXPECT_NE(logged.find("[REDACTED]"), std::string::npos);
}

// One worker busy with a slow answer: no further task is reserved until it
// is free, and the one it holds has its reservation extended.
TEST_F(TaskLoopTest, TasksWaitInTheQueueNotInTheHandOver) {
  auto c = Loop(1, 10);
  std::mutex mu;
  std::condition_variable cv;
  bool inHandler = false, release = false;
  c->failing().BeforeEach([&](const std::string& key) {
    if (key.rfind("/nodeConfig/", 0) != 0) return;
    std::unique_lock lock(mu);
    inHandler = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  for (int i = 0; i < 3; ++i) {
    auto answer = std::make_shared<cent_common::NodeConfigResponse>();
    answer->NodeId = "n1";
    answer->RequestId = "push-" + std::to_string(i);
    Post(*c, answer);
  }
  (*c)->Listen(Context::Background());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return inHandler; }));
  }
  auto reserved = [&] {
    std::vector<testing::Queued> held;
    for (auto& q : fleet_->Tasks("controller")) {
      if (q.key.find("/reserved/") != std::string::npos) held.push_back(q);
    }
    return held;
  };
  ASSERT_EQ(reserved().size(), 1u);
  const int64_t expiry = reserved()[0].task->GetReserveExpiry();
  EXPECT_TRUE(Eventually([&] {
    auto held = reserved();
    return held.size() == 1 && held[0].task->GetReserveExpiry() > expiry;
  })) << "extended while the handler runs";
  EXPECT_EQ(fleet_->Tasks("controller").size(), 3u) << "the other two wait, ready";
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(Eventually([&] { return fleet_->Tasks("controller").empty(); }));
}

// A store that refuses at once is not asked again at once: the reserver and
// the unregister loop wait ever longer between tries, and log the failures
// once, then once per report interval (on the controller's clock) with their
// count.
TEST_F(TaskLoopTest, ALoopWhoseReservationsFailWaitsLongerEachTimeAndReportsOncePerInterval) {
  for (const std::string queue : {"controller", "node-unregister"}) {
    SCOPED_TRACE(queue);
    auto c = Loop(2, 2);
    FailingQueues& queues = c->failingQueues();
    queues.FailReservationsOn(queue);
    int64_t tries = 0;
    std::chrono::nanoseconds elapsed{};
    std::string logged = Logged([&] {
      const auto start = std::chrono::steady_clock::now();
      (*c)->Listen(Context::Background());
      ASSERT_TRUE(Eventually([&] { return queues.Refused(queue) >= 4; }));
      tries = queues.Refused(queue);
      elapsed = std::chrono::steady_clock::now() - start;
      clock_.Advance(30s);
      // Tries begun after the clock moved: the first of them is reported.
      const int64_t seen = queues.Refused(queue);
      ASSERT_TRUE(Eventually([&] { return queues.Refused(queue) >= seen + 2; }, 30s));
      c.reset();
    });
    EXPECT_LE(tries, MostTriesWithin(elapsed)) << "tries within " << elapsed.count() << " ns";
    EXPECT_EQ(db::testing::Count(logged, "etcdserver: request timed out\n"), 1) << logged;
    EXPECT_EQ(db::testing::Count(logged, "etcdserver: request timed out (failed "), 1) << logged;
    EXPECT_EQ(db::testing::Count(logged, " times in the last 30s)\n"), 1) << logged;
  }
}

}  // namespace
}  // namespace kopa::controller
