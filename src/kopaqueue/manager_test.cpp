// The queue manager, the admin passes and inspection against a real store.
#include "kopaqueue/manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "cent_common/messages.h"
#include "db/testing/store_testing.h"
#include "kopaqueue/admin.h"
#include "kopaqueue/values.h"
#include "kopaqueue/store_test_fixture.h"
#include "support/etcd_server.h"
#include "support/eventually.h"

namespace kopa::kopaqueue {
namespace {

using cent_common::PostRequest;
using cent_common::ReserveRequest;
using cent_common::Task;
using db::testing::Count;
using db::testing::Logged;
using db::testing::LogToStderr;
using kopa::testing::Eventually;
using testing::QueueStoreTest;
using testing::RequestID;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int64_t kNow = 1767225600;  // 2026-01-01T00:00:00Z

template <class T>
std::shared_ptr<Task> Made(const std::string& requestID) {
  auto task = std::make_shared<T>();
  task->RequestId = requestID;
  return task;
}

// Gives each test managers on the fixture's store. Whether a reservation has lapsed is judged by
// clock_, which the tests set, while housekeeping ticks and the retirement age run in real time.
// That is why some tests move the clock and others sleep.
class ManagerTest : public QueueStoreTest {
 protected:
  // The default tick of a minute keeps housekeeping out of tests that run the passes themselves. A
  // backend without a client stands for "none given" and is replaced by the fixture's own.
  std::unique_ptr<HTTPQueueManager> Manager(milliseconds tick = milliseconds(60000),
                                            QueueEtcdBackend backend = QueueEtcdBackend()) {
    QueueManagerOptions options;
    options.tickTime = tick;
    options.queue.clock = &clock_;
    return std::make_unique<HTTPQueueManager>(Context::Background(), backend.client() ? backend : backend_,
                                              milliseconds(200), milliseconds(200), options);
  }

  std::shared_ptr<HTTPQueue> Queue(HTTPQueueManager& manager, const std::string& name) {
    auto queue = manager.GetHTTPQueue(name);
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value. After a failure the caller gets null.
    EXPECT_TRUE(queue.ok()) << queue.error().Message();
    return queue.ok() ? *queue : nullptr;
  }

  // Posts the task and reserves it for timeout; its queue ID.
  std::string Reserved(HTTPQueue& queue, std::shared_ptr<Task> task, std::chrono::nanoseconds timeout) {
    // Read before the task is moved into the post request.
    std::string requestID = task->GetRequestId();
    auto posted = queue.Post(PostRequest{std::move(task), std::chrono::nanoseconds(0), {}});
    EXPECT_TRUE(posted.ok());
    // Other tasks may wait before it; take until it comes.
    for (int i = 0; i < 100; ++i) {
      // Tasks taken on the way to the wanted one are not put back; they stay reserved with the
      // same timeout. An empty answer ends the loop early and fails the test.
      auto taken = queue.Reserve(ReserveRequest{timeout});
      EXPECT_TRUE(taken.ok());
      if (!taken.ok() || !taken->task) break;
      if (taken->task->GetRequestId() == requestID) return taken->id;
    }
    ADD_FAILURE() << "could not reserve " << requestID;
    return "";
  }

  // Cuts the state off the ID and looks for the rest among the ready keys: "reserved/1000/x"
  // becomes "1000/x". The priority is used as the ID spells it, so it needs four digits to match
  // the padded key; "reserved/5/x" would miss "0005/x". A store error counts as not ready.
  bool IsReady(const std::string& queue, const std::string& reservedID) {
    return backend_.Count("queue/" + queue + "/ready/" + reservedID.substr(reservedID.find('/') + 1)).value_or(0) ==
           1;
  }

  FakeClock clock_{Time::FromUnix(kNow)};
};

TEST_F(ManagerTest, TheFirstReservationOnAQueueNewToTheProcessGetsATaskPostedDuringItsWait) {
  auto manager = Manager();
  // The second manager has its own backend, so the post can reach the waiting reservation only by
  // way of the store.
  auto other = Manager(milliseconds(60000), Backend());  // another controller process
  auto fresh = Queue(*manager, "fresh");
  auto reserving = std::async(std::launch::async, [&] { return fresh->Reserve(ReserveRequest{seconds(30)}); });
  // Posting before the reservation waits would let it find the task at once, and the wake-up would
  // go untested.
  ASSERT_TRUE(Eventually([&] { return fresh->slot().reservers.waiting() == 1; }));
  // The 30 seconds above are the length of the reservation. The wait is bounded by the manager's
  // 200 ms, and this pause puts the post inside it.
  std::this_thread::sleep_for(milliseconds(50));
  ASSERT_TRUE(Queue(*other, "fresh")->Post(PostRequest{Made<cent_common::RestartVmRequest>("first"), {}, {}}).ok());
  auto taken = reserving.get();
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(RequestID(*taken), "first");
}

TEST_F(ManagerTest, AQueueIsMadeOnceAndANameThatCannotBeAKeyIsRefused) {
  auto manager = Manager();
  auto first = manager->GetQueue("cmd");
  auto again = manager->GetQueue("cmd");
  ASSERT_TRUE(first.ok() && again.ok());
  // Compares addresses: both lookups must return the same object, not two queues of one name.
  EXPECT_EQ(first->get(), again->get());
  EXPECT_EQ((*first)->Name(), "cmd");
  // A refused name leaves makeNewQueue before the map is touched, so nothing is filed under it.
  for (const std::string bad : {"", "a/b", ".."}) {
    auto refused = manager->GetQueue(bad);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_NE(refused.error().Message().find("invalid queue name"), std::string::npos) << refused.error().Message();
  }
}

TEST_F(ManagerTest, ALapsedReservationReturnsOnlyAfterTheGraceOfItsType) {
  LogToStderr(0);
  auto manager = Manager();
  auto queue = Queue(*manager, "node-1");
  struct Case {
    std::shared_ptr<Task> task;
    int64_t grace;
    std::string type;
  };
  // The graces are in seconds and count from the expiry, not from the moment of reservation.
  std::vector<Case> cases = {
      {Made<cent_common::PullTemplateRequest>("pull"), 30, "*cent_common.PullTemplateRequest"},
      {Made<cent_common::SaveImageRequest>("save"), 60, "*cent_common.SaveImageRequest"},
      {Made<cent_common::RestartVmRequest>("restart"), 10, "*cent_common.RestartVmRequest"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.type);
    // Clears the task returned in the previous round, so that each case starts with an empty queue
    // and the clock back at kNow.
    ASSERT_TRUE(backend_.DeleteFromPrefix("queue/").ok());
    clock_.Set(Time::FromUnix(kNow));
    std::string id = Reserved(*queue, c.task, seconds(5));  // expires at kNow + 5
    // The limit is strict. The pull request expires at kNow + 5 with a grace of 30, so it stays
    // reserved at kNow + 35 and returns at kNow + 36, when the log speaks of 31 seconds.
    clock_.Set(Time::FromUnix(kNow + 5 + c.grace));
    ASSERT_TRUE(CheckReservedAndKick(*queue).ok());
    EXPECT_FALSE(IsReady("node-1", id)) << "exactly the grace is not enough";
    clock_.Set(Time::FromUnix(kNow + 5 + c.grace + 1));
    std::string logged = Logged([&] { ASSERT_TRUE(CheckReservedAndKick(*queue).ok()); });
    EXPECT_TRUE(IsReady("node-1", id));
    std::string key = "queue/node-1/" + id;
    EXPECT_EQ(Count(logged, "task \"" + key + "\", type " + c.type + ", originating request \"" +
                                c.task->GetRequestId() + "\": released back to queue. " +
                                std::to_string(c.grace + 1) + " seconds passed from expiration time"),
              1)
        << logged;
  }
}

TEST_F(ManagerTest, WhatHasNoExpiryOrIsNoTaskStaysReserved) {
  auto manager = Manager();
  auto queue = Queue(*manager, "node-1");
  std::string forever = Reserved(*queue, Made<cent_common::RestartVmRequest>("no expiry"), seconds(0));
  // Written straight to the store, because these values are not what posting a task would leave
  // there.
  ASSERT_TRUE(backend_.Put("queue/node-1/reserved/1000/empty", "").ok());
  ASSERT_TRUE(backend_.Put("queue/node-1/reserved/1000/garbage", "not a task").ok());
  // A day is far beyond the graces tested above, so it is not the time that keeps these three
  // reserved. The pass must also succeed despite the values it cannot decode.
  clock_.Set(Time::FromUnix(kNow + 86400));
  ASSERT_TRUE(CheckReservedAndKick(*queue).ok());
  EXPECT_EQ(Keys("queue/node-1/reserved/").size(), 3u);
  EXPECT_FALSE(IsReady("node-1", forever));
}

TEST_F(ManagerTest, TheAdminPassesOfManyQueuesRunOnTheSharedThreads) {
  auto manager = Manager(milliseconds(100));
  std::vector<std::pair<std::string, std::string>> lapsed;  // queue, queue ID
  // Twenty queues lapse together while the pool has its default two threads, so passes have to
  // wait their turn and still all be run.
  for (int i = 0; i < 20; ++i) {
    std::string name = "node-" + std::to_string(i);
    lapsed.emplace_back(name, Reserved(*Queue(*manager, name), Made<cent_common::RestartVmRequest>(name), seconds(1)));
  }
  // Reserved for one second, the tasks expire at kNow + 1; with the restart grace of 10 they are
  // due once more than 10 seconds have passed, which is first true at kNow + 12.
  clock_.Set(Time::FromUnix(kNow + 12));
  for (const auto& [name, id] : lapsed) {
    EXPECT_TRUE(Eventually([&] { return IsReady(name, id); })) << name;
  }
}

TEST_F(ManagerTest, ALapsedReservationOfAQueueThisProcessNeverMadeIsReturnedToo) {
  // This manager is never asked for node-9. It learns the name from its watch, and the pool job
  // makes the queue for the pass.
  auto manager = Manager(milliseconds(50));
  auto elsewhere = Manager(milliseconds(60000), Backend());  // another controller, not housekeeping now
  std::string id = Reserved(*Queue(*elsewhere, "node-9"), Made<cent_common::RestartVmRequest>("lapsed"), seconds(1));
  clock_.Set(Time::FromUnix(kNow + 12));
  EXPECT_TRUE(Eventually([&] { return IsReady("node-9", id); }));
}

TEST_F(ManagerTest, AnIdleHousekeepingRoundAsksTheStoreNothing) {
  auto manager = Manager(milliseconds(20));
  std::vector<std::shared_ptr<HTTPQueue>> queues;
  for (int i = 0; i < 50; ++i) queues.push_back(Queue(*manager, "node-" + std::to_string(i)));
  // Reserved without expiry, and reserved for a while yet: nothing lapsed.
  Reserved(*queues[0], Made<cent_common::RestartVmRequest>("kept"), seconds(0));
  Reserved(*queues[1], Made<cent_common::RestartVmRequest>("busy"), seconds(600));
  // Waits until the watch has delivered the reservation, so that the rounds measured below have it
  // to consider.
  ASSERT_TRUE(Eventually([&] { return queues[1]->slot().reserved.size() == 1; }));
  // Counts only single-request calls; the manager's open watch is a stream and does not show up
  // here.
  auto storeRequests = [] { return EtcdCounter("grpc_server_handled_total", "grpc_type=\"unary\""); };
  double before = storeRequests();
  std::this_thread::sleep_for(milliseconds(1000));  // about fifty rounds
  EXPECT_EQ(storeRequests() - before, 0) << "no lease, lock, read, unlock or revoke";
  EXPECT_TRUE(Keys("queue-locks/").empty());
}

TEST_F(ManagerTest, QueuesIdleForLongAreRetiredAndMadeAgainOnTheirNextUse) {
  // Built by hand because the fixture's helper leaves the retirement age at its default of 30
  // minutes.
  QueueManagerOptions options;
  options.tickTime = milliseconds(20);
  options.retireAfter = milliseconds(200);
  options.queue.clock = &clock_;
  HTTPQueueManager manager(Context::Background(), backend_, milliseconds(200), milliseconds(200), options);
  // The returned pointer is dropped at once, leaving the map as the only holder, which retirement
  // requires.
  Queue(manager, "idle");
  auto busy = Queue(manager, "busy");
  ASSERT_TRUE(busy->Post(PostRequest{Made<cent_common::RestartVmRequest>("waits"), {}, {}}).ok());
  auto held = Queue(manager, "held");  // a caller keeps it
  ASSERT_EQ(manager.queues(), 3u);
  EXPECT_TRUE(Eventually([&] { return manager.queues() == 2; })) << "the idle one goes";
  // Longer than the retirement age of 200 ms, so both remaining queues are old enough to go and
  // stay for other reasons.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(manager.queues(), 2u) << "one with a task, and one still held, stay";
  // The name has left the map, so this lookup makes a new queue, which must work like the first.
  auto again = Queue(manager, "idle");
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->Post(PostRequest{Made<cent_common::RestartVmRequest>("back"), {}, {}}).ok());
  EXPECT_EQ(RequestID(*again->Reserve(ReserveRequest{seconds(0)})), "back");
}

// Names asked for once and holding nothing are not kept for the retirement
// age: however many, the queues made stay few, while one with a task and one
// a caller holds go on as before.
TEST_F(ManagerTest, ReadsOfMadeUpQueuesLeaveNoLastingState) {
  QueueManagerOptions options;
  // Tick and retirement age keep their long defaults, so only the sweep on making a queue can
  // retire anything here. "busy", "held" and six made-up queues reach the limit of 8; the next
  // name sweeps down to the first two and becomes the third. The threshold stays at 8, since twice
  // two is less.
  options.keptQueues = 8;
  options.queue.clock = &clock_;
  HTTPQueueManager manager(Context::Background(), backend_, milliseconds(200), milliseconds(200), options);
  auto busy = Queue(manager, "busy");
  ASSERT_TRUE(busy->Post(PostRequest{Made<cent_common::RestartVmRequest>("waits"), {}, {}}).ok());
  // From here on only its waiting task protects this queue from the sweep.
  busy.reset();
  auto held = Queue(manager, "held");
  size_t most = 0;
  for (int i = 0; i < 200; ++i) {
    auto madeUp = Queue(manager, "q" + std::to_string(i));
    ASSERT_TRUE(madeUp);
    // Every fiftieth name is reserved from instead of read, to cover queues that had a waiter.
    // Each of these four reservations waits out its 200 ms, so doing it for all names would be
    // slow.
    if (i % 50 != 0) {
      ASSERT_TRUE(madeUp->GetAll().ok());
    } else {
      auto taken = madeUp->Reserve(ReserveRequest{seconds(0)});
      ASSERT_TRUE(taken.ok());
      EXPECT_FALSE(taken->task);
    }
    // A pointer still held at the next lookup would keep this queue through the sweep.
    madeUp.reset();
    most = std::max(most, manager.queues());
  }
  EXPECT_LE(most, 8u);
  auto again = Queue(manager, "busy");
  EXPECT_EQ(RequestID(*again->Reserve(ReserveRequest{seconds(0)})), "waits");
  ASSERT_TRUE(held->Post(PostRequest{Made<cent_common::RestartVmRequest>("kept"), {}, {}}).ok());
  EXPECT_EQ(RequestID(*Queue(manager, "held")->Reserve(ReserveRequest{seconds(0)})), "kept");
  // Equality of the shared pointers means the same object, not just the same name.
  EXPECT_EQ(Queue(manager, "held"), held) << "the held queue was never made again";
}

TEST_F(ManagerTest, APassWaitsForTheAdminMutexAndIsSkippedWhenItCannotGetIt) {
  QueueEtcdBackend impatient = Backend(milliseconds(300));
  auto manager = Manager(milliseconds(60000), impatient);
  auto queue = Queue(*manager, "q");
  std::string id = Reserved(*queue, Made<cent_common::RestartVmRequest>("lapsed"), seconds(1));
  clock_.Set(Time::FromUnix(kNow + 12));

  // The test plays the other controller by taking the queue's mutex itself.
  auto held = ReserveLock(impatient, "q");
  ASSERT_TRUE(held.ok()) << held.error().Message();
  EXPECT_EQ(Keys("queue-locks/q/").size(), 1u) << "the mutex lives under its own prefix";
  // The name "q" is a prefix of "q10", so this shows that locking one queue leaves no key under
  // the other's lock prefix.
  EXPECT_TRUE(Keys("queue-locks/q10/").empty());
  auto inspected = Inspect(impatient);
  ASSERT_TRUE(inspected.ok());
  EXPECT_EQ(inspected->size(), 1u) << "inspection shows tasks, not the mutex";

  // The pass returns no result, so whether it did its work is read from the store.
  RunAdminPass(*queue);
  EXPECT_FALSE(IsReady("q", id)) << "skipped: another holds the mutex";
  ASSERT_TRUE(ReserveUnLock(impatient, *held).ok());
  EXPECT_TRUE(Keys("queue-locks/").empty());
  RunAdminPass(*queue);
  EXPECT_TRUE(IsReady("q", id));
  EXPECT_TRUE(Keys("queue-locks/").empty()) << "the pass gave the mutex back";
}

TEST_F(ManagerTest, TwoControllersOnOneStoreReturnEachLapsedReservationOnce) {
  LogToStderr(0);
  constexpr int kTasks = 40;
  // Both managers live inside the captured block. They are destroyed before the capture ends, so
  // lines from passes still under way are counted too.
  std::string logged = Logged([&] {
    auto one = Manager(milliseconds(20), Backend());
    auto two = Manager(milliseconds(20), Backend());
    auto queue = Queue(*one, "node-1");
    // Makes the queue in the second process as well, so both have it before the reservations
    // lapse.
    Queue(*two, "node-1");
    std::vector<std::string> ids;
    for (int i = 0; i < kTasks; ++i) {
      ids.push_back(Reserved(*queue, Made<cent_common::RestartVmRequest>("t" + std::to_string(i)), seconds(1)));
    }
    clock_.Set(Time::FromUnix(kNow + 12));
    for (const std::string& id : ids) EXPECT_TRUE(Eventually([&] { return IsReady("node-1", id); })) << id;
    // Both go on passing over the queue for a while.
    std::this_thread::sleep_for(milliseconds(400));
  });
  // Forty tasks must give exactly forty release lines: fewer would mean a task was left behind,
  // more that one was released twice.
  EXPECT_EQ(Count(logged, "released back to queue"), kTasks) << logged;
}

TEST_F(ManagerTest, InspectionListsEveryQueueInBothStates) {
  auto manager = Manager();
  auto queue = Queue(*manager, "cmd");
  std::string reserved = Reserved(*queue, Made<cent_common::RestartVmRequest>("reserved one"), seconds(30));
  ASSERT_TRUE(queue->Post(PostRequest{Made<cent_common::RestartVmRequest>("ready one"), {}, {}}).ok());
  auto elsewhere = Encode(Made<cent_common::TerminateVmRequest>("never made here"));
  ASSERT_TRUE(elsewhere.ok());
  // Written directly, so no manager here has made the queue "other"; inspection has to find it in
  // the store.
  ASSERT_TRUE(backend_.Put("queue/other/ready/0001/x", *elsewhere).ok());
  ASSERT_TRUE(backend_.Put("queue/other/ready/0002/empty", "").ok());
  ASSERT_TRUE(backend_.Put("queue/other/ready/0003/text", "no task").ok());
  // Shares the letters "queue" with real keys but not the slash after them, so it must be left
  // out. Five entries remain: two of "cmd" and three of "other".
  ASSERT_TRUE(backend_.Put("queues-elsewhere", "no queue key").ok());

  auto inspected = Inspect(backend_);
  ASSERT_TRUE(inspected.ok()) << inspected.error().Message();
  ASSERT_EQ(inspected->size(), 5u);
  int ready = 0;
  for (const auto& [key, value] : *inspected) {
    // The ID given to the posted task was not kept, so its entry is found by prefix.
    if (key.rfind("queue/cmd/ready/", 0) == 0) {
      ++ready;
      EXPECT_EQ(value.task->GetRequestId(), "ready one");
    }
  }
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(inspected->at("queue/cmd/" + reserved).task->GetRequestId(), "reserved one");
  EXPECT_EQ(inspected->at("queue/other/ready/0001/x").task->GetRequestId(), "never made here");
  // An empty value shows neither task nor text, while one that cannot be decoded is shown as its
  // raw text.
  EXPECT_FALSE(inspected->at("queue/other/ready/0002/empty").task);
  EXPECT_FALSE(inspected->at("queue/other/ready/0002/empty").text);
  EXPECT_EQ(inspected->at("queue/other/ready/0003/text").text, "no task");
}

TEST_F(ManagerTest, CleaningCoversEveryQueueMadeSoFar) {
  LogToStderr(0);
  auto manager = Manager();
  std::string logged = Logged([&] { EXPECT_TRUE(manager->CleanQueues().ok()); });
  EXPECT_EQ(logged, "") << "no queues, nothing to say";

  auto a = Queue(*manager, "a");
  // Never given a task, yet the run must log it too, since cleaning goes by the queues made.
  Queue(*manager, "b");
  auto old = Made<cent_common::RestartVmRequest>("old");
  // Stamps the task at kNow. Its age is measured from this creation time.
  old->CreateTimestamp(clock_);
  ASSERT_TRUE(a->Post(PostRequest{old, {}, {}}).ok());
  // One day is 86400 seconds, so the task is now one second past the limit.
  clock_.Set(Time::FromUnix(kNow + 86401));
  logged = Logged([&] { EXPECT_TRUE(manager->CleanQueues().ok()); });
  EXPECT_EQ(Count(logged, "Cleaning a\n"), 1) << logged;
  EXPECT_EQ(Count(logged, "Cleaning b\n"), 1) << logged;
  EXPECT_TRUE(Keys("queue/a/").empty());
}

}  // namespace
}  // namespace kopa::kopaqueue
