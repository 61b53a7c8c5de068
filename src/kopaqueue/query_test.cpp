// Start-request queries against a real store, through the ready index and,
// for a queue whose watch does not run, through page reads of the store.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "auth/user.h"
#include "cent_common/messages.h"
#include "db/testing/store_testing.h"
#include "kopaqueue/matching.h"
#include "kopaqueue/wakeups.h"
#include "kopaqueue/queue.h"
#include "kopaqueue/values.h"
#include "kopaqueue/store_test_fixture.h"
#include "support/etcd_server.h"
#include "support/eventually.h"

namespace kopa::kopaqueue {
namespace {

using cent_common::PostRequest;
using cent_common::QueueQuery;
using cent_common::StartVmRequest;
using cent_common::Task;
using db::testing::Count;
using db::testing::Logged;
using db::testing::LogToStderr;
using kopa::testing::Eventually;
using testing::QueueStoreTest;
using testing::RequestID;
using db::testing::StoreMetrics;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The queues read a fake clock set to this second, so expiries can be compared exactly: a 30 s
// reservation ends at kNow + 30.
constexpr int64_t kNow = 1767225600;  // 2026-01-01T00:00:00Z

// The request id doubles as the label by which the tests recognise the task that a query returned.
std::shared_ptr<StartVmRequest> StartTask(const std::string& requestID,
                                          const std::function<void(StartVmRequest&)>& edit = {}) {
  auto task = std::make_shared<StartVmRequest>();
  task->RequestId = requestID;
  task->InstanceId = "inst-" + requestID;
  task->Arch = "arm64";
  task->SourceVmId = "tpl-plain";
  if (edit) edit(*task);
  return task;
}

// The node lists no VLANs, USB devices or groups, so a task asking for one would be refused. A pin
// to n1 scores 10 and template tplA scores 2, as it is listed twice.
QueueQuery NodeQuery(std::chrono::nanoseconds reserveTimeout = seconds(30)) {
  QueueQuery query;
  query.NodeID = "n1";
  query.Arch = "arm64";
  query.Prefer = {"tplA", "tplA"};
  query.ReserveTimeout = reserveTimeout;
  return query;
}

class QueryTest : public QueueStoreTest {
 protected:
  // The short default query timeout lets a query that finds nothing end soon. Tests that must tell
  // a wake-up from a timeout pass a minute instead. The settings point at the fixture's clock, so
  // a queue must not outlive the fixture.
  QueueSettings Settings(milliseconds queryTimeout = milliseconds(300)) {
    QueueSettings settings;
    settings.reserveTimeout = milliseconds(300);
    settings.queryTimeout = queryTimeout;
    settings.clock = &clock_;
    return settings;
  }

  // watched: the queue follows the store through its watch and ready index;
  // otherwise its watch never starts and queries read pages of the store.
  std::shared_ptr<HTTPQueue> Queue(bool watched, QueueSettings settings, QueueEtcdBackend backend,
                                   const std::string& name = "cmd") {
    Context ctx = Context::Background();
    // The context is cancelled before the queue is created, so the watch has no time to run.
    // synced() then stays false and ReadQueryPage takes its store branch.
    if (!watched) {
      auto [ended, cancel] = ctx.WithCancel();
      cancel();
      ctx = ended;
    }
    auto queue = NewHTTPQueue(ctx, name, std::move(backend), std::move(settings));
    EXPECT_TRUE(queue.ok()) << queue.error().Message();
    if (!queue.ok()) return nullptr;
    if (watched) {
      // Until the index has caught up, queries would read pages from the store, and a test meant
      // for the index would run the other path.
      EXPECT_TRUE(Eventually([&] { return (*queue)->readyIndex().synced(); }));
    }
    return *queue;
  }
  std::shared_ptr<HTTPQueue> Queue(bool watched, QueueSettings settings) {
    return Queue(watched, std::move(settings), backend_);
  }

  // A priority of 0 means that none is set here and the task keeps what it came with. The returned
  // id can be handed to Done.
  std::string Post(KopaQueue& queue, std::shared_ptr<Task> task, uint64_t priority = 0) {
    if (priority != 0) task->SetPriority(priority);
    auto id = queue.Post(PostRequest{std::move(task), std::chrono::nanoseconds(0), {}});
    EXPECT_TRUE(id.ok()) << id.error().Message();
    return id.ok() ? *id : "";
  }

  // An empty QueuedTask is also what a query gives when it finds nothing, so a failed query is
  // reported here and not left to the caller to notice.
  QueuedTask Query(KopaQueue& queue, const QueueQuery& query, const Context& ctx = Context::Background()) {
    auto taken = queue.Query(ctx, query);
    EXPECT_TRUE(taken.ok()) << taken.error().Message();
    return taken.ok() ? *taken : QueuedTask{};
  }

  FakeClock clock_{Time::FromUnix(kNow)};
};

// Run once with the ready index and once with page reads of the store.
class QueryPathTest : public QueryTest, public ::testing::WithParamInterface<bool> {
 protected:
  // This declaration hides the base class's overloads, so tests that need another name or backend
  // call QueryTest::Queue by its full name.
  std::shared_ptr<HTTPQueue> Queue(milliseconds queryTimeout = milliseconds(300)) {
    return QueryTest::Queue(GetParam(), Settings(queryTimeout));
  }
};

INSTANTIATE_TEST_SUITE_P(Paths, QueryPathTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ReadyIndex" : "StorePages"; });

// For n1 the scores are team 12 (pin 10, template 2), pinned 10, preferred 2 and plain 0; the
// other two tasks are filtered out. Bob is refused the team's task, so he gets the rest in
// descending order, and alice gets the 12 afterwards.
TEST_P(QueryPathTest, TheBestFitIsReservedForTheNodeAndOnlyTasksItCanServeAreEverReturned) {
  auto queue = Queue();
  Post(*queue, StartTask("plain"));
  Post(*queue, StartTask("other node", [](auto& t) { t.NodeId = "n2"; }));
  Post(*queue, StartTask("pinned", [](auto& t) { t.NodeId = "n1"; }));
  Post(*queue, StartTask("amd64", [](auto& t) { t.Arch = "amd64"; }));
  Post(*queue, StartTask("preferred", [](auto& t) { t.SourceVmId = "tplA"; }));
  Post(*queue, StartTask("team", [](auto& t) {
    t.Group = "team";
    t.NodeId = "n1";
    t.SourceVmId = "tplA";
  }));
  Context bob = auth::ContextWithUser(Context::Background(), auth::User("bob", {"other"}));

  QueuedTask first = Query(*queue, NodeQuery(), bob);
  ASSERT_EQ(RequestID(first), "pinned") << "the team's task scores more but bob is not in the team";
  // rfind with position 0 matches only at the start, so this tests for a prefix. The id is the
  // store key without "queue/cmd/", which is why the next lookup puts that back.
  ASSERT_EQ(first.id.rfind("reserved/1000/", 0), 0u) << first.id;
  EXPECT_EQ(first.task->GetReserveExpiry(), kNow + 30);
  auto stored = Stored("queue/cmd/" + first.id);
  ASSERT_TRUE(stored) << "the task is moved to its reserved key";
  EXPECT_EQ(stored->GetReserveExpiry(), kNow + 30);

  EXPECT_EQ(RequestID(Query(*queue, NodeQuery(), bob)), "preferred");
  EXPECT_EQ(RequestID(Query(*queue, NodeQuery(), bob)), "plain");
  // Three tasks are still ready, none of them for bob on n1. That is less than a full page, so the
  // query returns empty at once and does not wait.
  EXPECT_EQ(RequestID(Query(*queue, NodeQuery(), bob)), "") << "nothing left that bob's node may serve";
  Context alice = auth::ContextWithUser(Context::Background(), auth::User("alice", {"team"}));
  EXPECT_EQ(RequestID(Query(*queue, NodeQuery(), alice)), "team");
  EXPECT_EQ(Keys("queue/cmd/ready/").size(), 2u) << "the tasks of another node and architecture stay";
  EXPECT_EQ(Keys("queue/cmd/reserved/").size(), 4u);
}

TEST_P(QueryPathTest, OnlyTheFirstPageThatHoldsACandidateIsScored) {
  auto queue = Queue();
  // Forty tasks are exactly kQueryPageSize. With priority 1 they sort before the priority 2 task
  // and fill the first page, pushing "perfect" to the second although its 12 beats their 0.
  for (int i = 0; i < 40; ++i) Post(*queue, StartTask("early " + std::to_string(i)), 1);
  Post(*queue, StartTask("perfect", [](auto& t) {
         t.NodeId = "n1";
         t.SourceVmId = "tplA";
       }),
       2);
  std::string got = RequestID(Query(*queue, NodeQuery()));
  EXPECT_EQ(got.rfind("early ", 0), 0u) << got << ": the better task on the second page is not considered";

  // A queue of another name has its own key prefix, so the tasks left over in "cmd" do not show up
  // in its pages.
  auto second = QueryTest::Queue(GetParam(), Settings(), Backend(), "cmd2");
  for (int i = 0; i < 40; ++i) {
    Post(*second, StartTask("amd64 " + std::to_string(i), [](auto& t) { t.Arch = "amd64"; }), 1);
  }
  Post(*second, StartTask("on the second page"), 2);
  EXPECT_EQ(RequestID(Query(*second, NodeQuery())), "on the second page")
      << "a first page without candidates leads to the next";
}

TEST_P(QueryPathTest, LessThanAPageOfUnfitTasksAnswersNothingAtOnce) {
  // A wait would last a minute; the query must end long before.
  auto queue = Queue(milliseconds(60000));
  // One below the page size of 40: a page that is not full proves there is no further one, so the
  // query breaks out of its loop without waiting.
  for (int i = 0; i < 39; ++i) Post(*queue, StartTask("amd64 " + std::to_string(i), [](auto& t) { t.Arch = "amd64"; }));
  // The query runs on a thread of its own so that the test can limit how long it takes. The future
  // is declared after the queue and its destructor joins the thread, so the queue outlives the
  // query.
  auto asked = std::async(std::launch::async, [&] { return Query(*queue, NodeQuery()); });
  ASSERT_EQ(asked.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_EQ(RequestID(asked.get()), "");
  EXPECT_EQ(Keys("queue/cmd/ready/").size(), 39u);
}

TEST_P(QueryPathTest, AReservationTimeoutOfZeroLeavesTheTaskWithoutExpiry) {
  auto queue = Queue();
  // The task arrives with an expiry 100 seconds in the past. A zero timeout has to clear that
  // value, since keeping it would make the new reservation look expired already.
  Post(*queue, StartTask("stale", [](auto& t) { t.ReserveExpiryTimestamp = kNow - 100; }));
  QueuedTask taken = Query(*queue, NodeQuery(seconds(0)));
  ASSERT_EQ(RequestID(taken), "stale");
  EXPECT_EQ(taken.task->GetReserveExpiry(), 0) << "an earlier expiry would hand the task on to another node";
  auto reserved = Keys("queue/cmd/reserved/");
  ASSERT_EQ(reserved.size(), 1u);
  EXPECT_EQ(Stored(reserved.front())->GetReserveExpiry(), 0);
}

TEST_F(QueryTest, AQueryWaitsForAPostThatFitsAndAFullPageOfUnfitTasksWaitsToo) {
  // With 0 the first page is empty. With 40 the first page is full and unfit and the second is
  // empty. Both end in the same wait, unlike the 39 tasks of the test above.
  for (int unfit : {0, 40}) {
    SCOPED_TRACE(std::to_string(unfit) + " unfit tasks");
    // The first round leaves its reserved task behind, so the store is emptied before the next
    // queue is built.
    ASSERT_TRUE(backend_.DeleteFromPrefix("queue/").ok());
    auto queue = QueryTest::Queue(true, Settings(milliseconds(60000)), Backend());
    for (int i = 0; i < unfit; ++i) {
      Post(*queue, StartTask("amd64 " + std::to_string(i), [](auto& t) { t.Arch = "amd64"; }));
    }
    auto asked = std::async(std::launch::async, [&] { return Query(*queue, NodeQuery()); });
    EXPECT_EQ(asked.wait_for(milliseconds(300)), std::future_status::timeout) << "it waits";
    // Posted by another process: the watch brings it.
    auto other = QueryTest::Queue(true, Settings(), Backend());
    // The woken query starts over from the first page, so in the second round it has to get past
    // the unfit tasks again.
    Post(*other, StartTask("late"));
    ASSERT_EQ(asked.wait_for(seconds(30)), std::future_status::ready);
    EXPECT_EQ(RequestID(asked.get()), "late");
  }
}

TEST_F(QueryTest, AQueryWhoseNodeHungUpTakesNoTaskAndTheNextWaitingOneGetsIt) {
  // With a timeout of a minute, a query that ends within the 10 seconds allowed below can only
  // have been ended by its context.
  auto queue = QueryTest::Queue(true, Settings(milliseconds(60000)), Backend());
  QueryWakeups* wakeups = &queue->slot().queries;
  auto [node, hangUp] = Context::Background().WithCancel();
  const Context gone = node;
  auto first = std::async(std::launch::async, [&] { return Query(*queue, NodeQuery(), gone); });
  // The second query starts once the first is counted as waiting, which fixes their order: the one
  // that hangs up stands ahead of the one that stays.
  ASSERT_TRUE(Eventually([&] { return wakeups->waiting() == 1; }));
  auto second = std::async(std::launch::async, [&] { return Query(*queue, NodeQuery()); });
  ASSERT_TRUE(Eventually([&] { return wakeups->waiting() == 2; }));
  hangUp();
  ASSERT_EQ(first.wait_for(seconds(10)), std::future_status::ready) << "the query ends with its node";
  EXPECT_EQ(RequestID(first.get()), "");
  Post(*queue, StartTask("for a node that is there"));
  ASSERT_EQ(second.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_EQ(RequestID(second.get()), "for a node that is there");
  // A single reservation shows that the query of the vanished node did not take a task that nobody
  // would receive.
  EXPECT_EQ(Keys("queue/cmd/reserved/").size(), 1u);
}

TEST_F(QueryTest, OfNodesRacingForOneStartRequestInTwoProcessesExactlyOneGetsIt) {
  // Two queues on one store stand in for two processes. Each claims from its own index, so claims
  // cannot settle a race between them; the move in the store has to.
  auto here = QueryTest::Queue(true, Settings(milliseconds(500)), Backend());
  auto there = QueryTest::Queue(true, Settings(milliseconds(500)), Backend());
  for (int round = 0; round < 8; ++round) {
    std::atomic<int> winners{0};
    std::atomic<int> asked{0};
    std::vector<std::thread> nodes;
    for (int node = 0; node < 6; ++node) {
      nodes.emplace_back([&, node] {
        // Even nodes ask one queue and odd nodes the other, three each, so there is a race within
        // each queue as well as between the two.
        KopaQueue& queue = node % 2 == 0 ? static_cast<KopaQueue&>(*here) : *there;
        ++asked;
        if (!RequestID(Query(queue, NodeQuery())).empty()) ++winners;
      });
    }
    ASSERT_TRUE(Eventually([&] { return asked.load() == 6; }));
    // asked is raised just before Query is called, so reaching 6 does not yet mean that all are
    // waiting. The pause gives them time to get there.
    std::this_thread::sleep_for(milliseconds(50));
    // The posting side alternates, so each queue gets the task in turn from its own post and from
    // the other's.
    Post(round % 2 == 0 ? *here : *there, StartTask("round " + std::to_string(round)));
    for (auto& t : nodes) t.join();
    EXPECT_EQ(winners.load(), 1) << "round " << round;
  }
  // Eight rounds with one winner each leave eight reservations. A task moved twice or left behind
  // would show up here or in the ready keys.
  EXPECT_EQ(Keys("queue/cmd/reserved/").size(), 8u);
  EXPECT_TRUE(Keys("queue/cmd/ready/").empty());
}

TEST_F(QueryTest, WaitingQueriesWokenByAPostReadNothingFromTheStore) {
  auto queue = QueryTest::Queue(true, Settings(milliseconds(1500)), Backend());
  constexpr int kNodes = 50;
  std::atomic<int> winners{0};
  std::atomic<int> asked{0};
  std::vector<std::thread> nodes;
  for (int node = 0; node < kNodes; ++node) {
    nodes.emplace_back([&] {
      ++asked;
      if (!RequestID(Query(*queue, NodeQuery())).empty()) ++winners;
    });
  }
  ASSERT_TRUE(Eventually([&] { return asked.load() == kNodes; }));
  std::this_thread::sleep_for(milliseconds(200));
  // The counters are cumulative, so both are read before the post and compared as differences.
  // Taking them after the pause keeps the creation of the queue and the start of the queries out
  // of the count.
  StoreMetrics before = StoreMetrics::Now();
  double transactions = EtcdCounter("grpc_server_handled_total", "grpc_method=\"Txn\"");
  Post(*queue, StartTask("one for fifty"));
  // Joining all threads first makes the counters below cover what the losing queries did as well,
  // not just the winner.
  for (auto& t : nodes) t.join();
  EXPECT_EQ(winners.load(), 1);
  // The woken queries take their page from the ready index, so the number does not grow with the
  // 50 nodes.
  EXPECT_EQ(StoreMetrics::Now().attempts - before.attempts, 1u) << "the post's put, and no read by any query";
  // ClaimKey lets one query through to tryTake; those that fail to claim the entry skip it without
  // a transaction.
  EXPECT_EQ(EtcdCounter("grpc_server_handled_total", "grpc_method=\"Txn\"") - transactions, 1)
      << "one move: the queries of one process do not race each other in the store";
}

TEST_F(QueryTest, ARequestOfAnotherTypeIsLoggedOnEveryQueryAndNeverReturned) {
  LogToStderr(0);
  auto queue = QueryTest::Queue(true, Settings());
  auto restart = std::make_shared<cent_common::RestartVmRequest>();
  restart->RequestId = "restart-1";
  Post(*queue, restart);
  std::string logged = Logged([&] {
    // The only entry is dropped by scoreTasks and the page is not full, so each query returns at
    // once and logs the entry one time, two in total.
    EXPECT_EQ(RequestID(Query(*queue, NodeQuery())), "");
    EXPECT_EQ(RequestID(Query(*queue, NodeQuery())), "");
  });
  EXPECT_EQ(Count(logged, "A task that is not a startVMTask in query restart-1 queue/cmd/ready/1000/"), 2) << logged;
  EXPECT_EQ(Keys("queue/cmd/ready/").size(), 1u);
}

TEST_F(QueryTest, APutPinnedToOneNodeReachesItThroughTheWaitingQueriesInTurn) {
  auto queue = QueryTest::Queue(true, Settings(milliseconds(60000)), Backend());
  QueryWakeups* wakeups = &queue->slot().queries;
  std::vector<std::future<QueuedTask>> nodes;
  for (int node = 1; node <= 5; ++node) {
    // The node number is captured by value because the loop changes it while the thread may still
    // be starting.
    nodes.push_back(std::async(std::launch::async, [&, node] {
      QueueQuery query = NodeQuery();
      query.NodeID = "n" + std::to_string(node);
      return Query(*queue, query);
    }));
    // Starting the next query only after this one waits puts them in line as n1 to n5, which the
    // expectations below rely on.
    ASSERT_TRUE(Eventually([&] { return wakeups->waiting() == static_cast<size_t>(node); }));
  }
  // n1 is woken, finds one unfit task, returns empty and passes the look on as it leaves; n2 and
  // n3 do the same. n4 claims the task and passes on before moving it, so n5 sees no unclaimed
  // entry and goes back to waiting.
  Post(*queue, StartTask("for n4", [](auto& t) { t.NodeId = "n4"; }));
  for (int node = 1; node <= 4; ++node) {
    ASSERT_EQ(nodes[node - 1].wait_for(seconds(30)), std::future_status::ready) << "n" << node;
    EXPECT_EQ(RequestID(nodes[node - 1].get()), node == 4 ? "for n4" : "")
        << "n" << node << ": a ready task that does not fit ends the query empty";
  }
  // The pause gives n5 time to end wrongly, so that finding it still waiting means something.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(nodes[4].wait_for(milliseconds(0)), std::future_status::timeout) << "n5 finds nothing and waits on";
  EXPECT_EQ(wakeups->waiting(), 1u);
  Post(*queue, StartTask("for anyone"));
  ASSERT_EQ(nodes[4].wait_for(seconds(30)), std::future_status::ready);
  EXPECT_EQ(RequestID(nodes[4].get()), "for anyone");
}

TEST_F(QueryTest, AWokenQueryThatFindsAFullPageOfTasksForOthersPassesTheLookOn) {
  auto queue = QueryTest::Queue(true, Settings(milliseconds(60000)), Backend());
  QueryWakeups* wakeups = &queue->slot().queries;
  std::vector<std::string> unfit;
  for (int i = 0; i < 40; ++i) {
    // The ids are kept because Done below needs one of them.
    unfit.push_back(Post(*queue, StartTask("amd64 " + std::to_string(i), [](auto& t) { t.Arch = "amd64"; })));
  }
  std::vector<std::future<QueuedTask>> nodes;
  for (int node = 1; node <= 2; ++node) {
    nodes.push_back(std::async(std::launch::async, [&, node] {
      QueueQuery query = NodeQuery();
      query.NodeID = "n" + std::to_string(node);
      return Query(*queue, query);
    }));
    // n1 has to be waiting before n2 starts, since the test is about n1 being woken first and
    // handing the look on.
    ASSERT_TRUE(Eventually([&] { return wakeups->waiting() == static_cast<size_t>(node); }));
  }
  // A task withdrawn and one posted for n2: n1, woken first, reads a full
  // page with nothing for itself and an empty next page.
  ASSERT_TRUE(queue->Done(unfit.front()).ok());
  // After the withdrawal 39 unfit tasks remain and this one makes 40, again exactly a full page
  // for n1 with an empty one behind it. Posted before the withdrawal it would be the 41st, and n1
  // would find a second page holding one entry and could return empty instead of waiting.
  Post(*queue, StartTask("for n2", [](auto& t) { t.NodeId = "n2"; }));
  ASSERT_EQ(nodes[1].wait_for(seconds(30)), std::future_status::ready) << "n2 is woken in turn";
  EXPECT_EQ(RequestID(nodes[1].get()), "for n2");
  // n1 passed the look on and went back to waiting, so its query is still open to receive this
  // task, the one entry on the page that fits it.
  Post(*queue, StartTask("for anyone"));
  ASSERT_EQ(nodes[0].wait_for(seconds(30)), std::future_status::ready);
  EXPECT_EQ(RequestID(nodes[0].get()), "for anyone");
}

}  // namespace
}  // namespace kopa::kopaqueue
