// Every answer of a node about instances, distributions and saves can
// arrive twice: two copies handled while two controllers race for them, or a
// copy after the first was done, leave what one handling leaves (the store's
// records, the event records, the requests sent to nodes), and the queue
// "controller" drains. So does a message whose reservation lapses while its
// first handling stalls.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "controller/testing/instance_testing.h"
#include "support/eventually.h"

namespace kopa::controller {
namespace {

using namespace std::chrono_literals;
using cent_common::Instance;
using cent_common::Task;
using testing::FleetSettings;
using testing::InstanceFleetTest;

// The store outside the queues, the event records by name, and the requests
// waiting in the nodes' queues.
struct Picture {
  std::map<std::string, std::string> records;
  std::map<std::string, size_t> events;
  std::map<std::string, std::vector<std::string>> queued;
  bool operator==(const Picture&) const = default;
};

void PrintTo(const Picture& p, std::ostream* os) {
  for (const auto& [k, v] : p.records) *os << "\n  " << k << " (" << v.size() << " bytes)";
  for (const auto& [k, v] : p.events) *os << "\n  event " << k << " x" << v;
  for (const auto& [q, tasks] : p.queued) {
    for (const auto& t : tasks) *os << "\n  " << q << ": " << t;
  }
}

class AnswersReplayTest : public InstanceFleetTest {
 public:
  using Message = std::shared_ptr<Task>;

  // One handling between two controllers that take a task at a time each.
  static FleetSettings OneAtATime(FleetSettings settings = {}) {
    settings.config.NumWorkers = 1;
    settings.config.BatchTaskCount = 1;
    return settings;
  }

  // Queue keys name their time of posting: a record holding one is compared
  // without it.
  template <class T>
  std::string Reencoded(const std::string& raw, const std::function<void(T&)>& blank) {
    T value;
    EXPECT_TRUE(store_->Decode(raw, value).ok());
    blank(value);
    return store_->Encode(value).value_or("<undecodable>");
  }

  Picture Take() {
    Picture picture;
    auto read = store_->BaseClient::Get(platform::etcd::RangeRequest::Prefix(""));
    EXPECT_TRUE(read.ok());
    for (const auto& kv : read->kvs) {
      std::string key = kv.key;
      std::string value = kv.value;
      if (key.starts_with("queue")) continue;
      if (key.starts_with(keys::kInstances)) {
        value = Reencoded<Instance>(value, [](Instance& i) {
          if (i.InFlightQueueKey) i.InFlightQueueKey = "<key>";
        });
      } else if (key.starts_with(keys::kUnknownVms)) {
        value = Reencoded<UnknownVm>(value, [](UnknownVm& vm) {
          for (auto& task : vm.TerminationTasks) task = "<key>";
        });
      } else if (key.starts_with(keys::kDistributions) && std::count(key.begin(), key.end(), '/') == 2) {
        value = Reencoded<DistributeTemplateNodeStatus>(value, [](DistributeTemplateNodeStatus& s) {
          if (s.InFlightQueueKey) s.InFlightQueueKey = "<key>";
        });
      }
      picture.records[key] = value + (kv.lease != 0 ? " (under a lease)" : "");
    }
    for (const auto* events : {&a_->events(), &b_->events()}) {
      for (const auto& e : events->Sent()) ++picture.events[e.at("name").get<std::string>()];
    }
    for (const std::string& queue : {std::string("cmd"), std::string(kNode), std::string(kNode) + "-cancellation"}) {
      for (const testing::Queued& q : fleet_->Tasks(queue)) {
        std::string text = q.type();
        if (auto* t = dynamic_cast<const cent_common::TerminateVmRequest*>(q.task.get())) {
          text += " " + t->InstanceId + " " + t->TargetVmId;
        }
        picture.queued[queue].push_back(text);
      }
    }
    return picture;
  }

  bool Drained() {
    return kopa::testing::Eventually([&] { return fleet_->Tasks("controller").empty(); }, 10s) &&
           (*a_)->WaitForNodeListeners(10s) && (*b_)->WaitForNodeListeners(10s);
  }

  // Posts the message to "controller" as a node does, copies times, both
  // controllers serving the queue; together: both copies at once.
  void Deliver(const Message& message, int copies, bool together) {
    auto queue = *a_->queues().GetQueue("controller");
    auto post = [&] { ASSERT_TRUE(queue->Post(cent_common::PostRequest{.Task = message, .TTL = {}, .Cancels = {}}).ok()); };
    if (together) {
      for (int i = 0; i < copies; ++i) post();
    }
    (*a_)->Listen(Context::Background());
    (*b_)->Listen(Context::Background());
    if (!together) {
      for (int i = 0; i < copies; ++i) {
        post();
        ASSERT_TRUE(Drained());
      }
    }
    ASSERT_TRUE(Drained()) << "\"controller\" drains";
  }

  // ---- the states the answers arrive in ----

  cent_common::StartVmRequest Taken() {
    Register(kNode);
    Start();
    return TakeStart().value_or(cent_common::StartVmRequest{});
  }
  // The request a node was sent last, taken off its queue.
  Message Sent() {
    auto sent = TakeAll(kNode);
    EXPECT_FALSE(sent.empty());
    return sent.empty() ? nullptr : sent.back();
  }
  Message StartAnswer(const cent_common::StartVmRequest& request, const std::string& node, std::optional<std::string> vm,
                      int64_t status = 0, Error err = {}) {
    auto answer = std::make_shared<cent_common::StartVmResponse>(Answer(request, node, vm));
    answer->RequestStatus = status;
    answer->Err = err;
    return answer;
  }
  template <class R>
  std::shared_ptr<R> AnswerTo(const Message& request, int64_t status = 0) {
    auto answer = std::make_shared<R>();
    answer->RequestId = request->GetRequestId();
    answer->RequestStatus = status;
    return answer;
  }
  Message TerminationAnswer(const std::string& instance) {
    auto answer = AnswerTo<cent_common::TerminateVmResponse>(Sent());
    answer->InstanceId = instance;
    return answer;
  }
  std::string Saving(const std::string& instance) {
    SaveImageRequest body;
    body.InstanceID = instance;
    body.NewTemplateName = "golden";
    return (*a_)->SaveImage(Context::Background(), body).value_or("");
  }
  Message SaveAnswer(const std::string& request, const std::string& instance, int64_t status) {
    auto answer = std::make_shared<cent_common::SaveImageResponse>();
    answer->RequestId = request;
    answer->InstanceId = instance;
    answer->RequestStatus = status;
    return answer;
  }
  // The queues' own clock, for reservations to lapse.
  FakeClock queueClock_{testing::TestStart()};

  Message Distributed() {
    Register(kNode);
    auto request = (*a_)->DistributeTemplateToNodes(Context::Background(), kTemplate, {}, {}, {}, {}, {kNode});
    EXPECT_TRUE(request.ok());
    return Sent();
  }
};

TEST_F(AnswersReplayTest, EveryAnswerHandledTwiceLeavesWhatOneHandlingLeaves) {
  struct Case {
    std::string name;
    FleetSettings settings;
    std::function<Message(AnswersReplayTest&)> arrange;  // brings the fleet to the state; the message
  };
  FleetSettings range = OneAtATime(ManagingMacs(true));
  FleetSettings eager = OneAtATime();
  eager.config.UnknownVmThreshold = 0;
  const std::vector<Case> cases = {
      {"start answer", OneAtATime(), [](auto& t) { return t.StartAnswer(t.Taken(), kNode, "vm-1"); }},
      {"start failure", OneAtATime(),
       [](auto& t) {
         return t.StartAnswer(t.Taken(), kNode, std::nullopt, 1, MakeError<cent_common::AgentError>("disk full", 2));
       }},
      {"start cancelled after a termination", OneAtATime(),
       [](auto& t) {
         auto taken = t.Taken();
         EXPECT_TRUE((*t.a_)->TerminateVM(taken.InstanceId).ok());
         return t.StartAnswer(taken, kNode, std::nullopt, 1,
                              MakeError<cent_common::AgentError>("cancelled", cent_common::kAgentErrorCodeCancelled));
       }},
      {"start answer after a termination", OneAtATime(),
       [](auto& t) {
         auto taken = t.Taken();
         EXPECT_TRUE((*t.a_)->TerminateVM(taken.InstanceId).ok());
         return t.StartAnswer(taken, kNode, "vm-1");
       }},
      {"a second node's start answer", OneAtATime(),
       [](auto& t) {
         t.Register(kNode);
         auto running = t.StartRunning("vm-1");
         return t.StartAnswer(running.request, "n2", "vm-2");
       }},
      {"start progress", OneAtATime(),
       [](auto& t) -> Message {
         auto update = std::make_shared<cent_common::RequestProgressUpdate>();
         update->OrigRequestID = t.Taken().RequestId;
         update->NodeID = kNode;
         update->Progress = 0.5;
         return update;
       }},
      {"restart answer", OneAtATime(),
       [](auto& t) -> Message {
         t.Register(kNode);
         auto running = t.StartRunning();
         EXPECT_TRUE((*t.a_)->RestartVM(running.id, {}, {}).ok());
         return t.template AnswerTo<cent_common::RestartVmResponse>(t.Sent());
       }},
      {"restart failure", OneAtATime(),
       [](auto& t) -> Message {
         t.Register(kNode);
         auto running = t.StartRunning();
         EXPECT_TRUE((*t.a_)->RestartVM(running.id, {}, {}).ok());
         return t.template AnswerTo<cent_common::RestartVmResponse>(t.Sent(), 1);
       }},
      {"restart answer after a termination", OneAtATime(),
       [](auto& t) -> Message {
         t.Register(kNode);
         auto running = t.StartRunning();
         EXPECT_TRUE((*t.a_)->RestartVM(running.id, {}, {}).ok());
         auto restart = t.Sent();
         EXPECT_TRUE((*t.a_)->TerminateVM(running.id).ok());
         return t.template AnswerTo<cent_common::RestartVmResponse>(restart);
       }},
      {"termination answer, address from a range", range,
       [](auto& t) {
         t.Register(kNode);
         auto running = t.StartRunning();
         EXPECT_TRUE((*t.a_)->TerminateVM(running.id).ok());
         return t.TerminationAnswer(running.id);
       }},
      {"template removal answer", OneAtATime(),
       [](auto& t) {
         cent_common::NodeStatusUpdate report = t.NodeReport(kNode);
         report.Templates = {{kTemplate, "arm", "v3"}};
         EXPECT_TRUE((*t.a_)->processNodeUpdate(report).ok());
         EXPECT_TRUE((*t.a_)->DeleteTemplateFromNodes(kTemplate, {}).ok());
         return t.TerminationAnswer("");
       }},
      {"unknown VM termination answer", eager,
       [](auto& t) {
         for (int i = 0; i < 2; ++i) {
           t.clock_.Advance(1s);
           EXPECT_TRUE((*t.a_)->processVMUpdate(t.VmInfo("vm-x")).ok());
         }
         return t.TerminationAnswer("DEAD");
       }},
      {"save progress", OneAtATime(),
       [](auto& t) -> Message {
         t.Register(kNode);
         auto running = t.StartRunning();
         t.Saving(running.id);
         auto progress = std::make_shared<cent_common::SaveImageProgress>();
         progress->InstanceID = running.id;
         progress->Progress = 0.5;
         return progress;
       }},
      {"save answer", OneAtATime(),
       [](auto& t) {
         t.Register(kNode);
         auto running = t.StartRunning();
         return t.SaveAnswer(t.Saving(running.id), running.id, 0);
       }},
      {"save failure", OneAtATime(),
       [](auto& t) {
         t.Register(kNode);
         auto running = t.StartRunning();
         return t.SaveAnswer(t.Saving(running.id), running.id, 1);
       }},
      {"save answer for an instance gone", OneAtATime(),
       [](auto& t) {
         t.Register(kNode);
         auto running = t.StartRunning();
         const std::string request = t.Saving(running.id);
         EXPECT_TRUE(t.store_->Remove("instances/" + running.id).ok());
         return t.SaveAnswer(request, running.id, 0);
       }},
      {"status update of a known VM", OneAtATime(),
       [](auto& t) -> Message {
         t.Register(kNode);
         t.StartRunning("vm-1");
         auto update = std::make_shared<cent_common::StatusUpdate>();
         update->Info = t.VmInfo("vm-1", kNode, "stopped");
         return update;
       }},
      {"status update of an unknown VM", OneAtATime(),
       [](auto& t) -> Message {
         auto update = std::make_shared<cent_common::StatusUpdate>();
         update->Info = t.VmInfo("vm-x");
         return update;
       }},
      {"pull answer", OneAtATime(),
       [](auto& t) -> Message {
         auto answer = t.template AnswerTo<cent_common::PullTemplateResponse>(t.Distributed());
         answer->NodeId = kNode;
         return answer;
       }},
      {"pull failure", OneAtATime(),
       [](auto& t) -> Message {
         auto answer = t.template AnswerTo<cent_common::PullTemplateResponse>(t.Distributed(), 1);
         answer->NodeId = kNode;
         return answer;
       }},
      {"pull progress", OneAtATime(),
       [](auto& t) -> Message {
         auto update = std::make_shared<cent_common::RequestProgressUpdate>();
         update->OrigRequestID = t.Distributed()->GetRequestId();
         update->NodeID = kNode;
         update->Progress = 0.5;
         return update;
       }},
      {"cancel answer", OneAtATime(),
       [](auto& t) -> Message {
         const std::string request = t.Distributed()->GetRequestId();
         auto record = (*t.a_)->GetDistributionRequest(request);
         EXPECT_TRUE((*t.a_)->CancelTemplateDistribution(Context::Background(), request, *record).ok());
         auto answer = std::make_shared<cent_common::CancelPullTemplateResponse>();
         answer->RequestId = "cancel";
         answer->DistributionRequestId = request;
         answer->NodeId = kNode;
         return answer;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset(c.settings);
    Deliver(c.arrange(*this), 1, false);
    const Picture once = Take();
    for (bool together : {true, false}) {
      SCOPED_TRACE(together ? "two controllers race" : "after the first copy was done");
      Reset(c.settings);
      Deliver(c.arrange(*this), 2, together);
      EXPECT_EQ(Take(), once);
    }
  }
}

// A message whose reservation lapses while its handler stalls is handed to
// the other controller, which applies it; the first then finishes and
// applies nothing more.
TEST_F(AnswersReplayTest, AReservationThatLapsesMidHandlerIsAppliedOnce) {
  FleetSettings settings;
  settings.config.NumWorkers = 1;
  settings.config.BatchTaskCount = 40;
  settings.queues.tickTime = 100ms;
  settings.queues.queue.clock = &queueClock_;
  Reset(settings);
  auto taken = Taken();
  std::mutex mu;
  std::condition_variable cv;
  bool stalled = false;
  bool resume = false;
  a_->failing().BeforeEach([&](const std::string& key) {
    if (key != "instances/" + taken.InstanceId) return;
    std::unique_lock lock(mu);
    if (stalled) return;
    stalled = true;
    cv.notify_all();
    cv.wait(lock, [&] { return resume; });
  });
  auto queue = *a_->queues().GetQueue("controller");
  ASSERT_TRUE(queue->Post(cent_common::PostRequest{.Task = StartAnswer(taken, kNode, "vm-1"), .TTL = {}, .Cancels = {}}).ok());
  (*a_)->Listen(Context::Background());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return stalled; }));
  }
  queueClock_.Advance(30s);  // past the reservation and its grace
  (*b_)->Listen(Context::Background());
  ASSERT_TRUE(kopa::testing::Eventually([&] { return State(taken.InstanceId) == "Started"; }));
  {
    std::lock_guard lock(mu);
    resume = true;
  }
  cv.notify_all();
  ASSERT_TRUE(Drained());
  EXPECT_EQ(Events("VMStarted"), 1u);
  EXPECT_EQ(b_->events().Count("VMStarted"), 1u) << "the second controller applied it";
  EXPECT_TRUE(Keys("requests/").empty());
  EXPECT_EQ(Keys("uuid/"), std::vector<std::string>{"uuid/vm-1"});
  a_->failing().BeforeEach({});
}

}  // namespace
}  // namespace kopa::controller
