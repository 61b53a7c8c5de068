/*
 * Exercises the etcd-backed task queue by posting tasks under ready keys, moving them to reserved
 * keys and then completing, releasing, extending, purging or cleaning them. The tests call the
 * queue and then read the store's keys directly, so both the answer and the stored state are
 * checked. A second queue on its own backend stands for another process and meets the first only
 * through the store and its watch. Timestamps and expiries come from a fake clock, while waits and
 * deadlines run on the real one. The last tests put a proxy between queue and store to lose the
 * connection and to end the watch by compaction.
 */
#include "kopaqueue/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <typeinfo>

#include "cent_common/messages.h"
#include "db/testing/store_testing.h"
#include "kopaqueue/keys.h"
#include "kopaqueue/store_test_fixture.h"
#include "kopaqueue/values.h"
#include "platform/etcd/tcp_proxy.h"
#include "platform/http/handler_pool.h"
#include "support/etcd_server.h"
#include "support/eventually.h"
#include "support/go_peer.h"

namespace kopa::kopaqueue {
namespace {

using cent_common::PostRequest;
using cent_common::ReserveManyRequest;
using cent_common::ReserveRequest;
using cent_common::Task;
using cent_common::TimoutExtensionRequst;
using db::testing::Count;
using db::testing::Logged;
using db::testing::LogToStderr;
using kopa::testing::CallGoPeer;
using kopa::testing::Eventually;
using testing::QueueStoreTest;
using testing::RequestID;
using std::chrono::milliseconds;
using std::chrono::seconds;
using SteadyClock = std::chrono::steady_clock;

// Expected timestamps and expiries are written as offsets from this value, because the fixture's
// clock starts here and a test moves it explicitly.
constexpr int64_t kNow = 1767225600;  // 2026-01-01T00:00:00Z

// Builds a task that the tests recognise by its request ID. A priority of 0 is left unset, and
// Post then files the task under 1000. A timestamp of 0 counts as unset, so Post fills in the
// clock's time.
std::shared_ptr<Task> NewTask(const std::string& requestID, uint64_t priority = 0, int64_t timestamp = 0) {
  auto task = std::make_shared<cent_common::TerminateVmRequest>();
  task->RequestId = requestID;
  task->Timestamp = timestamp;
  if (priority != 0) task->SetPriority(priority);
  return task;
}

class QueueTest : public QueueStoreTest {
 protected:
  // Uses one duration for both timeouts, so a test that expects two waits can add them up: 300 ms
  // and 300 ms make 600 ms. The settings point at the fixture's clock, so a queue built from them
  // must not be used after the fixture is gone.
  QueueSettings Settings(milliseconds reserveTimeout = milliseconds(300)) {
    QueueSettings settings;
    settings.reserveTimeout = reserveTimeout;
    settings.queryTimeout = reserveTimeout;
    settings.clock = &clock_;
    return settings;
  }

  // A queue whose index has been read, so reservations take the index path.
  std::shared_ptr<HTTPQueue> Queue(const std::string& name, QueueSettings settings, QueueEtcdBackend backend) {
    auto queue = NewHTTPQueue(Context::Background(), name, std::move(backend), std::move(settings));
    // The streamed message is evaluated only when the expectation fails, so error() is not touched
    // on a good result. EXPECT does not leave the function, hence the separate null return below.
    EXPECT_TRUE(queue.ok()) << queue.error().Message();
    if (!queue.ok()) return nullptr;
    EXPECT_TRUE(Eventually([&] { return (*queue)->readyIndex().synced(); })) << "the ready index was never read";
    return *queue;
  }
  std::shared_ptr<HTTPQueue> Queue(const std::string& name) { return Queue(name, Settings(), backend_); }

  // Posts without a time to live and returns the queue ID, such as "ready/5/" followed by the task
  // ID. A failed post is recorded as a test failure and gives an empty ID.
  std::string Post(KopaQueue& queue, std::shared_ptr<Task> task, std::vector<std::string> cancels = {}) {
    auto id = queue.Post(PostRequest{std::move(task), std::chrono::nanoseconds(0), std::move(cancels)});
    EXPECT_TRUE(id.ok()) << id.error().Message();
    return id.ok() ? *id : "";
  }

  // The timeout is how long the reservation is to last, not how long the call waits for a task;
  // that wait comes from the queue's settings. An empty queue is a good result with a null task,
  // so callers check the request ID.
  QueuedTask Reserve(KopaQueue& queue, std::chrono::nanoseconds timeout = seconds(0)) {
    auto taken = queue.Reserve(ReserveRequest{timeout});
    EXPECT_TRUE(taken.ok()) << taken.error().Message();
    return taken.ok() ? *taken : QueuedTask{};
  }

  FakeClock clock_{Time::FromUnix(kNow)};
};

TEST_F(QueueTest, PostStoresTheTaskUnderItsReadyKey) {
  auto queue = Queue("cmd");
  auto five = NewTask("a", 5);
  std::string id = Post(*queue, five);
  // rfind with position 0 can match only at the start, which makes this a test for the prefix.
  ASSERT_EQ(id.rfind("ready/5/", 0), 0u) << id;
  // The task ID: the post time in nanoseconds, "_", a request ID.
  std::string taskID = id.substr(8);
  // The ID's first 8 characters, "ready/5/", are cut off. The clock's 1767225600 seconds become
  // 1767225600000000000 nanoseconds, which is 19 digits, so the underscore is at index 19.
  ASSERT_EQ(taskID.size(), 19u + 1 + 36) << taskID;
  EXPECT_EQ(taskID[19], '_');
  // The queue ID carries the priority as plain "5", while the key pads it to four digits. Keys
  // sort as text, and without the padding "5" would come after "1000".
  std::string key = "queue/cmd/ready/0005/" + taskID;
  EXPECT_EQ(Keys("queue/"), std::vector<std::string>{key});
  auto stored = Stored(key);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->GetRequestId(), "a");
  EXPECT_EQ(stored->GetPriority(), 0u) << "the priority lives in the key alone";
  EXPECT_EQ(stored->GetTimestamp(), kNow);
  EXPECT_EQ(five->GetTimestamp(), kNow) << "the posted task got its creation time";

  // An unset priority is filed under 1000 in the key, yet the task object itself must still report
  // 0 afterwards.
  auto plain = NewTask("b");
  id = Post(*queue, plain);
  EXPECT_EQ(id.rfind("ready/1000/", 0), 0u) << id;
  EXPECT_EQ(plain->GetPriority(), 0u);
  auto old = NewTask("c", 0, kNow - 50);
  Post(*queue, old);
  EXPECT_EQ(old->GetTimestamp(), kNow - 50) << "a creation time already set stays";

  // A request without a task is refused before anything is written, so the three keys from the
  // posts above are all there is.
  auto empty = queue->Post(PostRequest{});
  EXPECT_FALSE(empty.ok());
  EXPECT_EQ(Keys("queue/").size(), 3u);
}

TEST_F(QueueTest, ATimeToLiveAboveOneNanosecondPutsTheTaskOnALease) {
  auto queue = Queue("cmd");
  // One nanosecond is the boundary: it still means no expiry, so the key must carry lease 0.
  auto forever = queue->Post(PostRequest{NewTask("forever"), std::chrono::nanoseconds(1), {}});
  auto brief = queue->Post(PostRequest{NewTask("brief"), seconds(2), {}});
  ASSERT_TRUE(forever.ok() && brief.ok());
  // Skips the 11 characters of "ready/1000/" to get the task ID. The key can reuse "1000" as it is
  // because it already has four digits.
  auto key = [](const std::string& id) { return "queue/cmd/ready/1000/" + id.substr(11); };
  auto kv = backend_.Get(key(*forever));
  ASSERT_TRUE(kv.ok() && kv->kvs.size() == 1);
  EXPECT_EQ(kv->kvs[0].lease, 0);
  kv = backend_.Get(key(*brief));
  ASSERT_TRUE(kv.ok() && kv->kvs.size() == 1);
  EXPECT_NE(kv->kvs[0].lease, 0);
  // The lease runs for 2 seconds, but etcd removes expired keys some time after that, so the limit
  // is well above it.
  EXPECT_TRUE(Eventually([&] { return Keys("queue/").size() == 1; }, milliseconds(8000)))
      << "the store deletes the task when its lease runs out";
  EXPECT_EQ(RequestID(Reserve(*queue)), "forever");
}

TEST_F(QueueTest, APostDeletesTheTasksItReplacesInTheBackground) {
  LogToStderr(0);
  auto queue = Queue("n1");
  std::string ready = Post(*queue, NewTask("ready"));
  // Priority 1 sorts ahead of the default 1000, so the next reservation takes this task and leaves
  // "ready" where it is. That gives one replaced task in each state.
  Post(*queue, NewTask("taken", 1));
  QueuedTask taken = Reserve(*queue);
  ASSERT_EQ(RequestID(taken), "taken");
  std::string logged = Logged([&] {
    // The list mixes an ID that cannot be parsed, a ready ID and a reserved ID. The bad one comes
    // first to show that it is logged and does not stop the deletion of the others.
    Post(*queue, NewTask("new"), {"garbage", ready, taken.id});
    // Post returns before the replaced tasks are gone, so the key count is polled. Polling inside
    // the capture also keeps the log open until the background work has left only the new task.
    EXPECT_TRUE(Eventually([&] { return Keys("queue/n1/").size() == 1; }));
  });
  EXPECT_EQ(Count(logged, "failed parsing previous queue ID garbage to queue key. error: could not understand key "
                          "garbage\n"),
            1)
      << logged;
  EXPECT_EQ(RequestID(Reserve(*queue)), "new");
}

TEST_F(QueueTest, TasksComeByPriorityThenPostingOrderAndAReleasedTaskReturnsToItsPlace) {
  auto queue = Queue("cmd");
  for (auto [id, priority] : std::vector<std::pair<std::string, uint64_t>>{
           {"a", 1000}, {"b", 1}, {"c", 1000}, {"d", 1}, {"e", 9999}, {"f", 0}}) {
    Post(*queue, NewTask(id, priority));
  }
  std::string order;
  for (int i = 0; i < 6; ++i) order += RequestID(Reserve(*queue));
  // Both tasks of priority 1 come first in posting order, b then d. Next come those of 1000: a, c
  // and f, whose 0 counts as 1000. The 9999 of e comes last, although f was posted after it.
  EXPECT_EQ(order, "bdacfe");

  for (std::string id : {"x1", "x2", "x3"}) Post(*queue, NewTask(id));
  QueuedTask first = Reserve(*queue);
  ASSERT_EQ(RequestID(first), "x1");
  EXPECT_EQ(first.id.rfind("reserved/1000/", 0), 0u);
  // The release keeps the task ID, and with it the original post time, so x1 sorts before x2 and
  // x3 again instead of joining the end.
  ASSERT_TRUE(queue->Release(first.id).ok());
  order.clear();
  for (int i = 0; i < 3; ++i) order += RequestID(Reserve(*queue)) + " ";
  EXPECT_EQ(order, "x1 x2 x3 ");
}

TEST_F(QueueTest, AReservationStampsItsOwnExpiryAndNeverKeepsAnEarlierOne) {
  auto queue = Queue("n1");
  Post(*queue, NewTask("a"));
  QueuedTask taken = Reserve(*queue, seconds(30));
  ASSERT_EQ(RequestID(taken), "a");
  EXPECT_EQ(taken.task->GetReserveExpiry(), kNow + 30);
  // "reserved/1000/" is 14 characters long; what follows is the task ID, which stays the same
  // through release and a second reservation. The same key can therefore be checked both times.
  std::string reservedKey = "queue/n1/reserved/1000/" + taken.id.substr(14);
  ASSERT_TRUE(Stored(reservedKey));
  EXPECT_EQ(Stored(reservedKey)->GetReserveExpiry(), kNow + 30);

  ASSERT_TRUE(queue->Release(taken.id).ok());
  // A timeout of 0 must overwrite the kNow + 30 of the first reservation with 0. A leftover value
  // would give this reservation an expiry nobody asked for.
  QueuedTask again = Reserve(*queue, seconds(0));
  ASSERT_EQ(RequestID(again), "a");
  EXPECT_EQ(again.task->GetReserveExpiry(), 0) << "no reservation expiry without a timeout";
  EXPECT_EQ(Stored(reservedKey)->GetReserveExpiry(), 0);
}

TEST_F(QueueTest, AnExtensionMovesTheExpiryOfTheTaskItNames) {
  LogToStderr(0);
  auto queue = Queue("n1");
  Post(*queue, NewTask("a"));
  QueuedTask taken = Reserve(*queue, seconds(10));
  clock_.Advance(seconds(5));
  ASSERT_TRUE(queue->AddTimeout(TimoutExtensionRequst{taken.id, seconds(30)}).ok());
  std::string reservedKey = "queue/n1/reserved/1000/" + taken.id.substr(14);
  // An extension counts from the current time, not from the old expiry: the clock is at kNow + 5,
  // plus 30 gives kNow + 35. Adding to the old expiry would give kNow + 40.
  EXPECT_EQ(Stored(reservedKey)->GetReserveExpiry(), kNow + 35);
  ASSERT_TRUE(queue->AddTimeout(TimoutExtensionRequst{taken.id, seconds(-10)}).ok());
  // A negative extension is accepted and puts the expiry in the past: kNow + 5 - 10 is kNow - 5.
  EXPECT_EQ(Stored(reservedKey)->GetReserveExpiry(), kNow - 5);

  Error err;
  std::string logged =
      Logged([&] { err = queue->AddTimeout(TimoutExtensionRequst{"reserved/5/missing", seconds(30)}); });
  // Extending a task that is no longer there is not an error, because it may have been completed
  // in the meantime. It is only logged, and no key may be created for it.
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(logged, "Could not add timeout for n1 reserved/5/missing key not found\n");
  EXPECT_TRUE(Keys("queue/n1/reserved/0005/").empty()) << "nothing written";
  // An ID that cannot be parsed does fail, unlike a well-formed one that names no key.
  err = queue->AddTimeout(TimoutExtensionRequst{"reserved/x", seconds(30)});
  EXPECT_EQ(err.Message(), "could not understand key reserved/x");
}

TEST_F(QueueTest, AnEmptyQueueAnswersNothingAfterItsWaits) {
  auto queue = Queue("empty");
  auto start = SteadyClock::now();
  // The 30 seconds would be the length of the reservation. The call itself gives up after the 300
  // ms from Settings().
  auto taken = queue->Reserve(ReserveRequest{seconds(30)});
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(taken->task, nullptr);
  EXPECT_EQ(taken->id, "");
  EXPECT_GE(SteadyClock::now() - start, milliseconds(300));

  start = SteadyClock::now();
  auto many = queue->ReserveMany(ReserveManyRequest{seconds(30), 5});
  ASSERT_TRUE(many.ok());
  EXPECT_TRUE(many->empty());
  // A batch reservation on an empty queue waits twice, 300 ms each, before it answers with an
  // empty map.
  EXPECT_GE(SteadyClock::now() - start, milliseconds(600)) << "two waits";

  Post(*queue, NewTask("a"));
  many = queue->ReserveMany(ReserveManyRequest{seconds(30), 0});
  ASSERT_TRUE(many.ok());
  EXPECT_TRUE(many->empty());
  EXPECT_EQ(Keys("queue/empty/ready/").size(), 1u) << "a count of 0 moves nothing";
}

TEST_F(QueueTest, ATaskPostedWhileAReservationWaitsIsReturnedWellBeforeTheWaitEnds) {
  // The wait is 20 seconds and the bound below 10, so a reservation that merely slept through its
  // wait and then looked again would fail the test.
  auto settings = Settings(seconds(20));
  auto waiting = Queue("controller", settings, backend_);
  auto other = Queue("controller", settings, Backend());  // another controller process
  std::thread poster([&] {
    // The delay gives the main thread time to enter its wait, so that the post has to wake it
    // through the store's watch.
    std::this_thread::sleep_for(milliseconds(300));
    Post(*other, NewTask("late"));
  });
  auto start = SteadyClock::now();
  QueuedTask taken = Reserve(*waiting);
  poster.join();
  EXPECT_EQ(RequestID(taken), "late");
  EXPECT_LT(SteadyClock::now() - start, seconds(10));

  // Posted just before the reservation looks, by this or by the other
  // process: the reservation finds it, or is woken for it.
  for (int i = 0; i < 20; ++i) {
    std::string id = "p" + std::to_string(i);
    // Odd rounds post through the waiting queue itself and even rounds through the other one, so
    // both the local announcement and the one from the watch are tried with no delay before the
    // reservation.
    Post(i % 2 ? *waiting : *other, NewTask(id));
    start = SteadyClock::now();
    EXPECT_EQ(RequestID(Reserve(*waiting)), id);
    EXPECT_LT(SteadyClock::now() - start, seconds(10)) << id;
  }
}

TEST_F(QueueTest, PostsWakeOnlyTheReservationsTheyCanServe) {
  // Reservations parked as the queue API's are, on the fibers of a handler
  // pool: each post wakes one, which takes the task; the rest wait on.
  auto queue = Queue("controller", Settings(seconds(8)), backend_);
  boost::asio::io_context ioc;
  platform::http::HandlerPool pool(ioc, {.threads = 8});
  constexpr size_t kWaiting = 5000;
  constexpr size_t kPosts = 10;
  std::atomic<size_t> taken{0};
  std::atomic<size_t> empty{0};
  for (size_t i = 0; i < kWaiting; ++i) {
    ASSERT_TRUE(pool.Start([&] {
      auto reserved = queue->Reserve(ReserveRequest{seconds(30)});
      // The conditional picks which counter to increment: taken for an answer with a task, empty
      // for a failure or a null task.
      ++(reserved.ok() && reserved->task ? taken : empty);
    }));
  }
  // Posting starts only when all reservations are parked. One still on its way could find a task
  // by itself, and the count of woken waiters would prove nothing.
  ASSERT_TRUE(Eventually([&] { return queue->slot().reservers.waiting() == kWaiting; }));
  for (size_t i = 0; i < kPosts; ++i) Post(*queue, NewTask("t" + std::to_string(i)));
  EXPECT_TRUE(Eventually([&] { return taken.load() == kPosts; }, seconds(5)));
  EXPECT_EQ(empty.load(), 0u) << "no reservation was woken for nothing";
  EXPECT_TRUE(Keys("queue/controller/ready/").empty());
  EXPECT_EQ(Keys("queue/controller/reserved/").size(), kPosts);
  // The 10 served reservations have left and the other 4990 must still be waiting. A post that
  // woke them all would show here or in the empty count.
  EXPECT_EQ(queue->slot().reservers.waiting(), kWaiting - kPosts);
  // The handlers refer to the counters, which are destroyed before the pool, so all of them must
  // finish first. By then the remaining 4990 have run into their 8 second wait.
  pool.WaitIdle();
  EXPECT_EQ(empty.load(), kWaiting - kPosts) << "the others at their own deadline";
}

TEST_F(QueueTest, EachPutIsAnnouncedOnceWhetherThePosterOrTheWatchTellsFirst) {
  auto here = Queue("controller");
  auto there = Queue("controller", Settings(), Backend());  // another controller process
  // The generation counter serves as the number of announcements, and differences are taken
  // because it need not start at 0.
  auto fires = [](HTTPQueue& queue) { return queue.slot().reservers.generation(); };
  const uint64_t hereBefore = fires(*here), thereBefore = fires(*there);
  Post(*here, NewTask("a"));
  Post(*there, NewTask("b"));
  // Each queue must hear of two puts, its own and the other's. Waiting for "at least 2" first and
  // testing for exactly 2 after the pause catches a put that is announced a second time.
  ASSERT_TRUE(Eventually([&] { return fires(*here) - hereBefore >= 2 && fires(*there) - thereBefore >= 2; }));
  // Time for the watch to bring each poster its own put as well.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(fires(*here) - hereBefore, 2u);
  EXPECT_EQ(fires(*there) - thereBefore, 2u);
}

TEST_F(QueueTest, ABatchReservationTakesUpToItsCountInOneGo) {
  auto queue = Queue("controller");
  Post(*queue, NewTask("a"));
  Post(*queue, NewTask("b"));
  // Asking for 3 when 2 are ready returns those 2; the count is an upper limit.
  auto many = queue->ReserveMany(ReserveManyRequest{seconds(15), 3});
  ASSERT_TRUE(many.ok()) << many.error().Message();
  ASSERT_EQ(many->size(), 2u);
  std::set<std::string> got;
  for (const auto& [id, task] : *many) {
    EXPECT_EQ(id.rfind("reserved/1000/", 0), 0u) << id;
    // Every task in the batch gets the same expiry, the current time plus the 15 seconds of the
    // request.
    EXPECT_EQ(task->GetReserveExpiry(), kNow + 15);
    got.insert(task->GetRequestId());
  }
  EXPECT_EQ(got, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(Keys("queue/controller/reserved/").size(), 2u);
  EXPECT_TRUE(Keys("queue/controller/ready/").empty());

  // A count beyond what one store transaction holds is cut down to it.
  for (int i = 0; i < 100; ++i) Post(*queue, NewTask("t" + std::to_string(i)));
  many = queue->ReserveMany(ReserveManyRequest{seconds(15), 1000});
  ASSERT_TRUE(many.ok()) << many.error().Message();
  // The request is for 1000 with 100 ready, but one call moves at most kMaxMovesPerTransaction.
  // The rest stay ready for later calls rather than making the call fail.
  EXPECT_EQ(many->size(), kMaxMovesPerTransaction);
  EXPECT_EQ(Keys("queue/controller/ready/").size(), 100u - kMaxMovesPerTransaction);
}

TEST_F(QueueTest, AnUndecodableTaskIsSkippedOnceLoggedAndRemovedByTheCleaner) {
  LogToStderr(0);
  auto queue = Queue("controller");
  // First in line: a value that holds no task, and a key that does not parse.
  ASSERT_TRUE(backend_.Put("queue/controller/ready/0001/1_bad", "bm90IGEgdGFzaw==").ok());
  // Both entries go straight into the store, because Post would neither write an undecodable value
  // nor form a key whose priority is not a number.
  ASSERT_TRUE(backend_.Put("queue/controller/ready/abcd/1_odd", "").ok());
  // Reservations work from the index, so both bad entries must be in it before the good tasks are
  // posted. Otherwise they might be passed over simply because they were not yet known.
  ASSERT_TRUE(Eventually([&] { return queue->readyIndex().size() == 2; })) << "the watch brings both";
  std::string logged = Logged([&] {
    Post(*queue, NewTask("a"));
    EXPECT_EQ(RequestID(Reserve(*queue)), "a");
    Post(*queue, NewTask("b"));
    auto many = queue->ReserveMany(ReserveManyRequest{seconds(0), 5});
    ASSERT_TRUE(many.ok()) << many.error().Message();
    ASSERT_EQ(many->size(), 1u);
    EXPECT_EQ(many->begin()->second->GetRequestId(), "b");
  });
  // The 16 is the length of the value as stored, still in Base64. Two reservations run during the
  // capture, and a count of 1 shows that the second did not try the entry again.
  EXPECT_EQ(Count(logged, " failed to decode {controller ready 1 1_bad} (16 bytes): unexpected EOF\n"), 1) << logged;
  EXPECT_EQ(Count(logged, " could not understand priority for key queue/controller/ready/abcd/1_odd\n"), 1) << logged;
  EXPECT_EQ(Count(logged, "bm90IGEgdGFzaw=="), 0) << "stored values are not logged";

  // A peek still shows the first ready value, and fails on it.
  EXPECT_FALSE(queue->Get().ok());
  ASSERT_TRUE(queue->Clean().ok());
  EXPECT_EQ(Keys("queue/controller/ready/"), std::vector<std::string>{}) << "both removed";
  // The tasks a and b were created at the clock's current time, so the cleaner's age rule does not
  // touch them even though they are reserved.
  EXPECT_EQ(Keys("queue/controller/reserved/").size(), 2u) << "the good tasks stay";
}

// The tasks a batch reservation is told to take for good leave the store
// without a reserved copy and come under their ready queue IDs; the others
// are reserved as always.
TEST_F(QueueTest, ABatchReservationTakesForGoodTheTasksItIsToldTo) {
  auto queue = Queue("controller");
  auto report = std::make_shared<cent_common::NodeStatusUpdate>();
  report->RequestId = "report";
  Post(*queue, report);
  Post(*queue, NewTask("answer"));
  // typeid on a reference compares the exact dynamic type, so a class derived from
  // NodeStatusUpdate would not match.
  auto isReport = [](const Task& task) { return typeid(task) == typeid(cent_common::NodeStatusUpdate); };
  auto many = queue->ReserveMany(ReserveManyRequest{seconds(15), 5}, isReport);
  ASSERT_TRUE(many.ok()) << many.error().Message();
  ASSERT_EQ(many->size(), 2u);
  std::map<std::string, std::string> byRequest;
  for (const auto& [id, task] : *many) byRequest[task->GetRequestId()] = id;
  // The prefix of the returned ID tells a caller which case it has: a ready ID means the task is
  // already gone from the store, a reserved ID means it still has to be completed or released.
  EXPECT_EQ(byRequest["report"].rfind("ready/1000/", 0), 0u) << byRequest["report"];
  EXPECT_TRUE(IsTakenForGood(byRequest["report"]));
  EXPECT_EQ(byRequest["answer"].rfind("reserved/1000/", 0), 0u) << byRequest["answer"];
  EXPECT_FALSE(IsTakenForGood(byRequest["answer"]));
  EXPECT_TRUE(Keys("queue/controller/ready/").empty());
  // The ID can be appended to the queue's prefix as it stands only because 1000 fills all four
  // digits; priority 5 would appear as 0005 in the key.
  EXPECT_EQ(Keys("queue/controller/reserved/"),
            std::vector<std::string>{"queue/controller/" + byRequest["answer"]});
}

TEST_F(QueueTest, ABatchReservationSetsAsideWhatItCannotTakeWithTheTransformsError) {
  LogToStderr(0);
  auto queue = Queue("controller");
  struct Case {
    std::string taskID;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"1_bad", "bm90IGEgdGFzaw=="},  // Base64 of a stream that holds no task
      {"2_notbase64", "%%%%"},
      {"3_empty", ""},
  };
  std::vector<std::string> inputs;
  for (const Case& c : cases) {
    ASSERT_TRUE(backend_.Put("queue/controller/ready/0001/" + c.taskID, c.stored).ok());
    // The fields are queue, state, priority, task ID, the size note and the stored value. The
    // state is "reserved" although the entry lies under ready, since the expected message names
    // the key the task was being moved to.
    inputs.push_back("controller|reserved|1|" + c.taskID + "|(" + std::to_string(c.stored.size()) + " bytes)|" +
                     c.stored);
  }
  // The expected messages come from the Go peer, one per input in the same order, so the wording
  // of decoding errors is compared with Go's instead of being copied into the test.
  auto expected = CallGoPeer("queue-transform-error", inputs);
  ASSERT_EQ(expected.size(), cases.size());
  ASSERT_TRUE(Eventually([&] { return queue->readyIndex().size() == cases.size(); })) << "the watch brings them";
  std::string logged = Logged([&] {
    Post(*queue, NewTask("b"));
    auto many = queue->ReserveMany(ReserveManyRequest{seconds(0), 5});
    ASSERT_TRUE(many.ok()) << many.error().Message();
    ASSERT_EQ(many->size(), 1u);
    EXPECT_EQ(many->begin()->second->GetRequestId(), "b");
    // Set aside once: a later reservation passes them by in silence.
    Post(*queue, NewTask("c"));
    EXPECT_EQ(RequestID(Reserve(*queue)), "c");
  });
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(expected[i].ok) << expected[i].out;
    // The leading space and the newline pin the match to a whole message after the log prefix, so
    // a longer message with the same beginning does not count.
    EXPECT_EQ(Count(logged, " " + expected[i].out + "\n"), 1) << cases[i].taskID << "\n" << logged;
  }
  EXPECT_EQ(Count(logged, "bm90IGEgdGFzaw=="), 0) << "stored values are not logged";
}

TEST_F(QueueTest, AReservationTracesTheReadyKeyItTakes) {
  LogToStderr(4);
  auto queue = Queue("controller");
  std::string id = Post(*queue, NewTask("a", 7));
  std::string logged = Logged([&] { EXPECT_EQ(RequestID(Reserve(*queue)), "a"); });
  // A queue ID does not contain the queue's name, so the name has to be supplied to turn the ID
  // back into a key.
  auto key = queueKeyFromQueueID("controller", id);
  ASSERT_TRUE(key.ok());
  // The Go peer prints the same key, which checks that the trace line formats it exactly as Go
  // does. The priority is passed as plain 7, without padding.
  auto printed = CallGoPeer("queue-key-print", "controller|ready|7|" + key->TaskID);
  ASSERT_TRUE(printed.ok) << printed.out;
  EXPECT_EQ(Count(logged, " got task with key " + printed.out + "\n"), 1) << logged;
}

TEST_F(QueueTest, ABatchTransactionTheStoreCannotRunIsReportedInThePrefix) {
  auto queue = Queue("controller", Settings(), Backend(milliseconds(300)));
  // The batch needs a task it could move, or it would not get as far as running a transaction.
  Post(*queue, NewTask("a"));
  etcd().Pause();
  auto many = queue->ReserveMany(ReserveManyRequest{seconds(0), 2});
  // The store is resumed before any assertion, because a failing ASSERT leaves the test at once
  // and would otherwise leave the store paused.
  etcd().Resume();
  ASSERT_FALSE(many.ok());
  const std::string& text = many.error().Message();
  EXPECT_EQ(text.rfind("queue controller ", 0), 0u) << text;
  EXPECT_NE(text.find(" transaction failed: error running transaction in prefix queue/controller/ready: "),
            std::string::npos)
      << text;
}

TEST_F(QueueTest, DoneReleaseAndPeek) {
  LogToStderr(0);
  auto queue = Queue("n1");
  auto peek = queue->Get();
  ASSERT_TRUE(peek.ok());
  EXPECT_EQ(peek->task, nullptr);
  EXPECT_EQ(peek->id, "");

  std::string a = Post(*queue, NewTask("a", 7));
  std::string b = Post(*queue, NewTask("b", 3));
  peek = queue->Get();
  ASSERT_TRUE(peek.ok());
  // Priority 3 precedes 7, so the peek shows b although a was posted first.
  EXPECT_EQ(RequestID(*peek), "b");
  EXPECT_EQ(peek->id, b);
  EXPECT_EQ(Keys("queue/n1/ready/").size(), 2u) << "a peek moves nothing";
  auto text = queue->GetString();
  ASSERT_TRUE(text.ok());
  // GetString gives the stored text with the same ID that Get gives, and decoding that text must
  // yield the same task.
  EXPECT_EQ(text->second, b);
  EXPECT_EQ(Decode(text->first).value()->GetRequestId(), "b");

  // A ready ID withdraws a task nobody took.
  auto done = queue->Done(a);
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(*done);
  // Completing a task twice is not an error; the false says that this call removed nothing. Only a
  // malformed ID fails, as the next call shows.
  done = queue->Done(a);
  ASSERT_TRUE(done.ok());
  EXPECT_FALSE(*done);
  done = queue->Done("ready/x");
  ASSERT_FALSE(done.ok());
  EXPECT_NE(done.error().As<MalformedKeyError>(), nullptr);

  QueuedTask taken = Reserve(*queue);
  ASSERT_EQ(RequestID(taken), "b");
  // The task now lies under its reserved key, but the ready ID does not name that key. The release
  // succeeds without moving it, which the count of 1 confirms.
  EXPECT_TRUE(queue->Release(b).ok()) << "a ready ID: nothing to do";
  EXPECT_EQ(Keys("queue/n1/reserved/").size(), 1u);
  EXPECT_EQ(queue->Release("x").Message(), "error getting x: could not understand key x");
  Error err;
  std::string logged = Logged([&] { err = queue->Release("reserved/9/missing"); });
  EXPECT_TRUE(err.ok());
  // Releasing a reserved ID whose key is gone logs the padded key, 0009 for the 9 in the ID, and
  // still reports success.
  EXPECT_EQ(logged, "No such key queue/n1/reserved/0009/missing\n");

  done = queue->Done(taken.id);
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(*done);
  EXPECT_TRUE(Keys("queue/").empty());
  EXPECT_EQ(queue->Reserve(ReserveRequest{}).value().task, nullptr) << "a completed task never comes back";
}

TEST_F(QueueTest, PurgeAndCleanReachNoQueueWhoseNameOnlyBeginsWithTheirs) {
  // The tasks are posted with the clock two days back, so they count as too old for the cleaner
  // once the clock returns to kNow.
  clock_.Set(Time::FromUnix(kNow - 2 * 86400));
  std::map<std::string, std::shared_ptr<HTTPQueue>> queues;
  for (std::string name : {"n1", "n10", "n1-cancellation", "n10-cancellation", "n1x"}) {
    queues[name] = Queue(name);
    Post(*queues[name], NewTask(name));
  }
  clock_.Set(Time::FromUnix(kNow));
  ASSERT_TRUE(queues["n1"]->Clean().ok());
  EXPECT_TRUE(Keys("queue/n1/").empty());
  // All five tasks are old enough to be removed, but cleaning n1 may take only its own. A prefix
  // of "queue/n1" without the closing slash would also match n10, n1-cancellation and n1x.
  EXPECT_EQ(Keys("queue/").size(), 4u) << "cleaning n1 left n10 alone";

  Post(*queues["n1"], NewTask("n1 again"));
  ASSERT_TRUE(queues["n1"]->Purge().ok());
  EXPECT_TRUE(Keys("queue/n1/").empty());
  // Purge goes further than Clean: it also empties the queue named with "-cancellation", which
  // Clean left alone above.
  EXPECT_TRUE(Keys("queue/n1-cancellation/").empty()) << "a node's purge empties its cancellations too";
  EXPECT_EQ(Keys("queue/n10/").size(), 1u);
  EXPECT_EQ(Keys("queue/n10-cancellation/").size(), 1u);
  EXPECT_EQ(Keys("queue/n1x/").size(), 1u);
}

TEST_F(QueueTest, NamesThatCannotBeAKeyElementOrAreTooLongAreRefused) {
  for (std::string name : {std::string(), std::string("a/b"), std::string("."), std::string(".."),
                           std::string(kMaxQueueNameBytes + 1, 'n'), std::string(900 * 1024, 'n')}) {
    // Calls NewHTTPQueue directly, because the fixture's helper would record the refusal expected
    // here as a test failure.
    auto queue = NewHTTPQueue(Context::Background(), name, backend_, Settings());
    EXPECT_FALSE(queue.ok()) << name.substr(0, 20);
  }
  // A name of exactly kMaxQueueNameBytes is accepted and one byte more is refused, which fixes the
  // limit as inclusive.
  EXPECT_TRUE(NewHTTPQueue(Context::Background(), std::string(kMaxQueueNameBytes, 'n'), backend_, Settings()).ok());
}

TEST_F(QueueTest, CleaningRemovesTasksCreatedMoreThanADayAgoInEitherState) {
  auto queue = Queue("cmd");
  // Reserved ones first (priority 1), then ready ones.
  Post(*queue, NewTask("reserved-86400", 1, kNow - 86400));
  // The two ages lie on either side of the limit: 86400 seconds is exactly a day and stays, 86401
  // is more than a day and goes.
  Post(*queue, NewTask("reserved-86401", 1, kNow - 86401));
  ASSERT_NE(RequestID(Reserve(*queue)), "");
  ASSERT_NE(RequestID(Reserve(*queue)), "");
  // The cleaner finds reserved tasks through the watch, which brings a
  // reservation a moment after it was made.
  ASSERT_TRUE(Eventually([&] { return queue->slot().reserved.size() == 2; })) << "the reservations never arrived";
  // The ready tasks are posted only after both reservations are made, so they cannot be the ones
  // taken.
  Post(*queue, NewTask("ready-86400", 0, kNow - 86400));
  Post(*queue, NewTask("ready-86401", 0, kNow - 86401));
  // Created at time 0: never removed by age.
  auto timeless = NewTask("timeless");
  // The value is encoded and written directly, because Post would replace a creation time of 0
  // with the current time.
  auto value = Encode(timeless);
  ASSERT_TRUE(value.ok());
  ASSERT_TRUE(backend_.Put("queue/cmd/ready/1000/0_timeless", *value).ok());

  ASSERT_TRUE(queue->Clean().ok());
  auto all = queue->GetAll();
  ASSERT_TRUE(all.ok());
  std::set<std::string> left;
  for (const auto& [key, task] : *all) left.insert(task->GetRequestId());
  // Of five tasks the two aged 86401 seconds are gone, one from each state. GetAll returns
  // reserved and ready tasks alike, so one call covers both.
  EXPECT_EQ(left, (std::set<std::string>{"reserved-86400", "ready-86400", "timeless"}));
}

// Two queue objects on one store stand for two controller processes.
TEST_F(QueueTest, EveryTaskIsHandedOutExactlyOnceAcrossThreadsAndProcesses) {
  constexpr int kTasks = 2000;
  auto settings = Settings(milliseconds(200));
  std::vector<std::shared_ptr<HTTPQueue>> processes = {Queue("controller", settings, backend_),
                                                       Queue("controller", settings, Backend())};
  std::mutex mu;
  std::map<std::string, int> handedOut;
  std::atomic<int> completed{0};
  std::atomic<int> failures{0};
  auto deadline = SteadyClock::now() + seconds(120);
  auto complete = [&](KopaQueue& queue, const std::string& id, const std::shared_ptr<Task>& task) {
    {
      // The lock covers only the map; Done talks to the store and runs outside it, so the other
      // threads are not held up.
      std::lock_guard<std::mutex> guard(mu);
      ++handedOut[task->GetRequestId()];
    }
    auto done = queue.Done(id);
    // Done must report that it removed the key. A false here would mean that someone else had
    // already completed or moved a task this thread was holding.
    if (!done.ok() || !*done) ++failures;
    ++completed;
  };
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kTasks; ++i) {
      auto id = processes[i % 2]->Post(PostRequest{NewTask("t" + std::to_string(i)), {}, {}});
      if (!id.ok()) ++failures;
    }
  });
  for (auto& process : processes) {
    for (int t = 0; t < 8; ++t) {
      // The queue pointer is captured by value because the loop variable it comes from ends with
      // each pass, while the thread runs on. Odd threads take batches, so each queue has 4 threads
      // of either kind.
      threads.emplace_back([&, queue = process, batch = t % 2 == 1] {
        // The threads leave once all 2000 tasks are completed. The deadline ends the loop if a
        // task is lost, and the completed count then fails instead of the test hanging.
        while (completed < kTasks && SteadyClock::now() < deadline) {
          if (batch) {
            auto many = queue->ReserveMany(ReserveManyRequest{seconds(60), 5});
            if (!many.ok()) ++failures;
            if (many.ok()) {
              for (const auto& [id, task] : *many) complete(*queue, id, task);
            }
          } else {
            auto taken = queue->Reserve(ReserveRequest{seconds(60)});
            if (!taken.ok()) ++failures;
            if (taken.ok() && taken->task) complete(*queue, taken->id, taken->task);
          }
        }
      });
    }
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(completed.load(), kTasks);
  EXPECT_EQ(handedOut.size(), static_cast<size_t>(kTasks));
  // The count per request ID is what proves single delivery: a total of 2000 could also come from
  // one task handed out twice and another lost.
  for (const auto& [id, times] : handedOut) EXPECT_EQ(times, 1) << id;
  EXPECT_TRUE(Keys("queue/").empty());
  for (auto& process : processes) EXPECT_EQ(RequestID(Reserve(*process)), "") << "nothing comes back";
}

TEST_F(QueueTest, ATaskWithdrawnWhileBatchesAreTakenIsEitherWithdrawnOrTakenNeverBoth) {
  constexpr int kTasks = 300;
  auto queue = Queue("cmd");
  auto other = Queue("cmd", Settings(), Backend());
  std::vector<std::string> ids;
  for (int i = 0; i < kTasks; ++i) ids.push_back(Post(*queue, NewTask("t" + std::to_string(i))));
  std::mutex mu;
  std::set<std::string> withdrawn;
  std::set<std::string> taken;
  std::thread withdrawer([&] {
    // Goes down from the newest task, 299, 297 and so on to 1, while the batches take the oldest
    // first. The two meet in the middle, where they contend for the same keys.
    for (int i = kTasks - 1; i >= 0; i -= 2) {
      auto done = other->Done(ids[i]);
      ASSERT_TRUE(done.ok());
      std::lock_guard<std::mutex> guard(mu);
      // A false from Done means that a batch had already moved the task, so it belongs in the
      // other set and is not recorded here.
      if (*done) withdrawn.insert("t" + std::to_string(i));
    }
  });
  std::vector<std::thread> reservers;
  for (int t = 0; t < 4; ++t) {
    reservers.emplace_back([&] {
      for (;;) {
        auto many = queue->ReserveMany(ReserveManyRequest{seconds(0), 8});
        ASSERT_TRUE(many.ok()) << many.error().Message();
        // Nothing is posted any more, so an empty batch means that no ready task is left for this
        // thread.
        if (many->empty()) return;
        std::lock_guard<std::mutex> guard(mu);
        // The insertion reports false if the request ID is already there, so this also catches a
        // task handed to two batches.
        for (const auto& [id, task] : *many) EXPECT_TRUE(taken.insert(task->GetRequestId()).second);
      }
    });
  }
  withdrawer.join();
  for (auto& r : reservers) r.join();
  for (const std::string& id : withdrawn) EXPECT_EQ(taken.count(id), 0u) << id << " was withdrawn and taken";
  // No overlap and a total of 300 together mean that each task had exactly one outcome. Tasks
  // taken are never completed here, so their number must also equal the count of reserved keys.
  EXPECT_EQ(withdrawn.size() + taken.size(), static_cast<size_t>(kTasks));
  EXPECT_EQ(Keys("queue/cmd/reserved/").size(), taken.size());
  EXPECT_TRUE(Keys("queue/cmd/ready/").empty());
}

TEST_F(QueueTest, AnExtensionRacingACompletionDoesNotBringTheTaskBack) {
  auto queue = Queue("n1");
  auto other = Queue("n1", Settings(), Backend());
  for (int round = 0; round < 30; ++round) {
    Post(*queue, NewTask("t" + std::to_string(round)));
    QueuedTask taken = Reserve(*queue, seconds(30));
    ASSERT_NE(taken.id, "");
    std::thread extender([&] {
      for (int i = 0; i < 10; ++i) {
        // Extensions that arrive after the completion must still succeed, since a missing key is
        // only logged.
        EXPECT_TRUE(other->AddTimeout(TimoutExtensionRequst{taken.id, seconds(60)}).ok());
      }
    });
    // The rounds cycle through 0, 500, 1000 and 1500 microseconds, so that the completion falls at
    // different points among the ten extensions.
    std::this_thread::sleep_for(std::chrono::microseconds(500 * (round % 4)));
    auto done = queue->Done(taken.id);
    extender.join();
    ASSERT_TRUE(done.ok());
    EXPECT_TRUE(*done);
    // An extension that read the task before the completion and wrote it back without a condition
    // would create the reserved key again, and it would show up here.
    ASSERT_TRUE(Keys("queue/n1/").empty()) << "round " << round;
  }
}

class QueueWatchTest : public QueueTest {
 protected:
  // A queue that reaches the store through a proxy that can be cut, and
  // records when it gives up on its watch.
  std::shared_ptr<HTTPQueue> CutOffQueue(platform::etcd::testing::TcpProxy& proxy, int watchEndLimit) {
    // The long wait lets a reservation last through the time the queue needs to reconnect and
    // learn of new tasks.
    QueueSettings settings = Settings(seconds(30));
    settings.watchEndLimit = watchEndLimit;
    // The queue may call this while the test thread reads the list, so both sides take the lock.
    settings.giveUp = [this](const std::string& message) {
      std::lock_guard<std::mutex> guard(mu_);
      gaveUp_.push_back(message);
    };
    // Only this queue goes through the proxy; the fixture's own backend still reaches the store
    // while the proxy is cut.
    return Queue("controller", settings, BackendAt(proxy.endpoint()));
  }
  std::vector<std::string> GaveUp() {
    std::lock_guard<std::mutex> guard(mu_);
    return gaveUp_;
  }
  // Takes the number after the last colon, so a scheme or other colons in the endpoint do no harm.
  int Port() { return std::stoi(etcd().endpoint().substr(etcd().endpoint().rfind(':') + 1)); }
  // Posts while the proxy is cut, then compacts the history away.
  void PostAndCompact(KopaQueue& queue, const std::string& id) {
    Post(queue, NewTask(id));
    // This put moves the store to a revision later than the post. Compacting at that revision
    // discards the event of the post, so a watch that wants to resume from before it is refused.
    ASSERT_TRUE(backend_.Put("unrelated", id).ok());
    auto now = backend_.Get("unrelated");
    ASSERT_TRUE(now.ok());
    auto compact = etcd().Etcdctl({"compact", std::to_string(now->header.revision)});
    ASSERT_EQ(compact.exit_status, 0) << compact.err;
  }

  std::mutex mu_;
  std::vector<std::string> gaveUp_;
};

TEST_F(QueueWatchTest, TheWatchResumesAfterALostConnectionWithoutCountingAnEnd) {
  platform::etcd::testing::TcpProxy proxy(Port());
  // With a limit of 1 the first counted end would make the queue give up, so an empty GaveUp()
  // shows that a lost connection does not count.
  auto queue = CutOffQueue(proxy, 1);
  auto other = Queue("controller");
  proxy.Cut();
  Post(*other, NewTask("posted while cut off"));
  std::this_thread::sleep_for(milliseconds(300));
  proxy.Restore();
  // The post was made while the queue was cut off, so the queue learns of it only after the
  // connection is back. The history is still there, and the watch can pick up where it stopped.
  EXPECT_EQ(RequestID(Reserve(*queue)), "posted while cut off");
  Post(*other, NewTask("after"));
  EXPECT_EQ(RequestID(Reserve(*queue)), "after");
  EXPECT_TRUE(GaveUp().empty());
}

TEST_F(QueueWatchTest, ACompactionEndsTheWatchTheIndexIsReadAgainAndTheLimitEndsIt) {
  platform::etcd::testing::TcpProxy proxy(Port());
  // Two ends are allowed: after the first the index must be read afresh, and the second makes the
  // queue give up.
  auto queue = CutOffQueue(proxy, 2);
  auto other = Queue("controller");

  proxy.Cut();
  PostAndCompact(*other, "gap 1");
  proxy.Restore();
  // The watch cannot deliver this post, because its event was compacted away. The task is found by
  // reading the store again.
  EXPECT_EQ(RequestID(Reserve(*queue)), "gap 1");
  EXPECT_TRUE(Eventually([&] { return queue->readyIndex().synced(); })) << "read again after the end";
  EXPECT_TRUE(GaveUp().empty()) << "one end of two";

  LogToStderr(0);
  std::string logged = Logged([&] {
    proxy.Cut();
    PostAndCompact(*other, "gap 2");
    proxy.Restore();
    // The connection must come back and the watch must be refused before the queue gives up, so
    // the limit here is generous.
    ASSERT_TRUE(Eventually([&] { return !GaveUp().empty(); }, milliseconds(20000)));
  });
  EXPECT_EQ(GaveUp(), std::vector<std::string>{"Can't watch reserve requests"});
  EXPECT_EQ(Count(logged, "RunWatcherForPrefix returned \n"), 1) << logged;
  EXPECT_EQ(Count(logged, "RunWatcherForPrefix query returned \n"), 1) << logged;
  // Once the queue has given up, nothing keeps the index current, so it must no longer claim to be
  // synced.
  EXPECT_FALSE(queue->readyIndex().synced());
  // Without its watch the queue reads the store for its reservations.
  EXPECT_EQ(RequestID(Reserve(*queue)), "gap 2");
  Post(*other, NewTask("gap 3"));
  auto many = queue->ReserveMany(ReserveManyRequest{seconds(0), 4});
  ASSERT_TRUE(many.ok()) << many.error().Message();
  ASSERT_EQ(many->size(), 1u);
  EXPECT_EQ(many->begin()->second->GetRequestId(), "gap 3");
}

}  // namespace
}  // namespace kopa::kopaqueue
