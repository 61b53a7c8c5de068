// The scheduler against a real etcd: records byte for byte as Go writes
// them, the run lock and its lease, and several schedulers sharing a store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "db/testing/store_testing.h"
#include "platform/gotext/print.h"
#include "schedule/backend.h"
#include "schedule/schedule.h"
#include "platform/etcd/test_util.h"
#include "support/etcd_server.h"
#include "support/go_peer.h"

namespace kopa::schedule {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using platform::etcd::testing::Eventually;

// Go's json.Encoder output for a job record; times are Unix nanoseconds, the
// zero time when absent.
std::string GoJob(const std::string& function, std::chrono::nanoseconds run_every, std::optional<Time> last_run,
                  bool success, const std::string& error) {
  // An absent time becomes JSON null, which the peer reads as the zero time.
  auto nanos = [](std::optional<Time> t) { return t ? std::to_string(t->UnixNano()) : std::string("null"); };
  // The last run fills both last_run and time, so the expected record has one instant in both
  // places.
  auto input = gotext::Sprintf(R"({"function":%q,"run_every":%d,"last_run":%s,"success":%t,"error":%q,"time":%s})",
                               function, run_every.count(), nanos(last_run), success, error, nanos(last_run));
  auto reply = kopa::testing::CallGoPeer("schedule-job", input);
  EXPECT_TRUE(reply.ok) << reply.out;
  return reply.out;
}

// Gives the tests a store client of their own beside the schedulers' clients, so they can read and
// plant raw records without going through the code under test.
class EtcdSchedulerTest : public kopa::testing::EtcdTest {
 protected:
  // The zone is set so that local times carry a real offset, +02:00 for the summer case and +01:00
  // for the winter ones; with UTC a wrong offset would go unnoticed.
  void SetUp() override {
    EtcdTest::SetUp();
    ::setenv("TZ", "Europe/Berlin", 1);  // Go's peer inherits it
    ::tzset();
    db::testing::LogToStderr(1);
    base_ = db::testing::MakeBaseClient({etcd().endpoint()});
  }

  // Each backend gets its own client, so schedulers built on different backends share nothing but
  // the store, as separate controllers would.
  std::shared_ptr<ETCDBackend> MakeBackend(std::chrono::nanoseconds lease_margin = 15s) {
    return std::make_shared<ETCDBackend>(ETCDClient(db::testing::MakeBaseClient({etcd().endpoint()})), lease_margin);
  }

  // An absent key and a failed read both give empty text, but the failed read also fails the test.
  std::string Stored(const std::string& key) {
    auto read = base_.Get(key);
    EXPECT_TRUE(read.ok()) << read.error().Message();
    return read.ok() && !read->kvs.empty() ? read->kvs.front().value : "";
  }

  // etcd raises this number on each write to the key, even when the value stays the same, so an
  // unchanged number proves that nothing was written. 0 stands for an absent key or a failed read.
  int64_t ModRevision(const std::string& key) {
    auto read = base_.Get(key);
    return read.ok() && !read->kvs.empty() ? read->kvs.front().mod_revision : 0;
  }

  // The granted TTL of the lease on key, in seconds.
  int64_t GrantedTTL(const std::string& key) {
    auto read = base_.Get(key);
    if (!read.ok() || read->kvs.empty()) return 0;
    // The granted TTL is the full term and not the time left, so the result does not depend on how
    // soon after the grant it is read.
    auto ttl = base_.client()->TimeToLive(Context::Background(), read->kvs.front().lease);
    return ttl.ok() ? ttl->granted_ttl : 0;
  }

  db::etcd::BaseClient base_;
};

// Follows one job from registration through its first run and compares the stored bytes at each
// stage. The three times differ in their fraction, from which Go cuts trailing zeros: .123456789,
// .000005 for 5000 ns, and none for the whole second.
TEST_F(EtcdSchedulerTest, JobAndRunRecordsAreWrittenAsGoWritesThem) {
  struct Case {
    std::string name;
    Time when;
    Error result;
  };
  const Case cases[] = {
      {"summer", Time::FromUnix(1750000000, 123456789).InLocal(), NewError("a <b> & \"c\"")},
      {"winter", Time::FromUnix(1736000000, 5000).InLocal(), Error()},
      {"whole-second", Time::FromUnix(1736000000, 0).InLocal(), NewError("x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fixed clock makes the times in the job record and the lock known in advance, so whole
    // records can be compared.
    FakeClock clock(c.when);
    Scheduler scheduler(MakeBackend(), {.check_interval = 1min, .clock = &clock});
    std::string lock_record;
    int64_t lock_ttl = 0;
    ASSERT_TRUE(scheduler
                    .Register(c.name, 90min,
                              [&] {
                                // The lock is read from inside the job, the one moment when it
                                // must be held.
                                lock_record = Stored(RunKey(c.name));
                                lock_ttl = GrantedTTL(RunKey(c.name));
                                return c.result;
                              })
                    .ok());
    // Registering already stores a record, with no last run and success false.
    EXPECT_EQ(Stored("/schedule/jobs/" + c.name), GoJob(c.name, 90min, std::nullopt, false, ""));

    ASSERT_TRUE(scheduler.CheckIfNeedToRunJobs().ok());
    // The result may be stored after the check has returned, so this polls until the record
    // differs from the registered one. Looking for the name as well keeps an empty read from
    // passing as a change.
    ASSERT_TRUE(Eventually([&] { return Stored("/schedule/jobs/" + c.name).find(c.name) != std::string::npos &&
                                                     Stored("/schedule/jobs/" + c.name) !=
                                                         GoJob(c.name, 90min, std::nullopt, false, ""); }));
    // A failure is stored with its Go type name before the message, so the C++ error has to report
    // the type Go's errors.New would have.
    const std::string error = c.result.ok() ? "" : "*errors.errorString: , " + c.result.Message();
    EXPECT_EQ(Stored("/schedule/jobs/" + c.name), GoJob(c.name, 90min, c.when, c.result.ok(), error));

    auto go_run = kopa::testing::CallGoPeer(
        "schedule-run", gotext::Sprintf(R"({"function":%q,"last_updated":%d})", c.name, c.when.UnixNano()));
    ASSERT_TRUE(go_run.ok) << go_run.out;
    EXPECT_EQ(lock_record, go_run.out);
    // The backend's margin is 15 s, so 35 also pins the scheduler's default touch interval at 20
    // s.
    EXPECT_EQ(lock_ttl, 35) << "the touch period plus 15 seconds";
  }
}

// Plants a record as Go writes it, then registers the same job twice. The same period must leave
// the key untouched, and a new one must change the period alone, keeping the last run to the
// nanosecond and the error text with its angle brackets.
TEST_F(EtcdSchedulerTest, ANewPeriodKeepsTheRunAndResultThatGoWrote) {
  const Time last = Time::FromUnix(1740000000, 987654321).InLocal();
  const std::string go_record = GoJob("cleanApiKeys", 4h, last, false, "*errors.errorString: , <gone>");
  ASSERT_TRUE(base_.Put("/schedule/jobs/cleanApiKeys", go_record).ok());
  const int64_t written = ModRevision("/schedule/jobs/cleanApiKeys");

  Scheduler scheduler(MakeBackend(), {.check_interval = 1min});
  ASSERT_TRUE(scheduler.Register("cleanApiKeys", 4h, [] { return Error(); }).ok());
  EXPECT_EQ(ModRevision("/schedule/jobs/cleanApiKeys"), written) << "the same period writes nothing";

  ASSERT_TRUE(scheduler.Register("cleanApiKeys", 2h, [] { return Error(); }).ok());
  EXPECT_EQ(Stored("/schedule/jobs/cleanApiKeys"),
            GoJob("cleanApiKeys", 2h, last, false, "*errors.errorString: , <gone>"));
}

// Three schedulers each register the same four jobs and check them at the same time, so every job
// is due in three places. The run lock and the stored last run must reduce these twelve chances to
// four runs.
TEST_F(EtcdSchedulerTest, SchedulersSharingAStoreRunEachDueJobOnce) {
  const std::vector<std::string> names = {"defragDB", "cleanQueues", "cleanSessions", "cleanApiKeys"};
  std::mutex mu;
  std::map<std::string, int> calls;
  {
    // Declared after mu and calls and destroyed at the closing brace, so the jobs' references stay
    // valid and the counts below can be read without the lock.
    std::vector<std::unique_ptr<Scheduler>> schedulers;
    for (int i = 0; i < 3; ++i) {
      schedulers.push_back(std::make_unique<Scheduler>(MakeBackend(), SchedulerOptions{.check_interval = 1min}));
      for (const std::string& name : names) {
        ASSERT_TRUE(schedulers.back()
                        ->Register(name, 1h,
                                   [&, name] {
                                     // Jobs of different schedulers may run on different threads
                                     // at once, and the map is shared by all of them.
                                     std::lock_guard lock(mu);
                                     ++calls[name];
                                     return Error();
                                   })
                        .ok());
      }
    }
    std::vector<std::thread> checks;
    for (auto& scheduler : schedulers) {
      checks.emplace_back([&scheduler] { EXPECT_TRUE(scheduler->CheckIfNeedToRunJobs().ok()); });
    }
    for (auto& check : checks) check.join();
  }  // each scheduler waits for its runs
  for (const std::string& name : names) {
    EXPECT_EQ(calls[name], 1) << name;
    EXPECT_THAT(Stored("/schedule/jobs/" + name), HasSubstr(R"("success":true)")) << name;
  }
}

// Touch interval and margin are 500 ms each, which asks for a lease of 1 s, about the shortest
// whole-second lease that can be had. The job then outlasts it, so the lock survives only if the
// keep-alives renew it.
TEST_F(EtcdSchedulerTest, KeepAlivesHoldTheRunLockPastItsLease) {
  Scheduler scheduler(MakeBackend(500ms), {.check_interval = 1min, .touch_interval = 500ms});
  int64_t ttl = 0;
  bool held = false;
  ASSERT_TRUE(scheduler
                  .Register("slow", 1h,
                            [&] {
                              ttl = GrantedTTL(RunKey("slow"));
                              // The sleep follows the granted term because etcd may grant more
                              // than was asked. With 1 s granted the job runs for 2.5 s, well past
                              // the lapse of a lease that is not renewed.
                              std::this_thread::sleep_for(std::chrono::seconds(ttl) + 1500ms);
                              held = !Stored(RunKey("slow")).empty();
                              return Error();
                            })
                  .ok());
  ASSERT_TRUE(base_.Get(RunKey("slow")).ok());
  // Runs the job directly, with no check of whether it is due; the values the job sets are read
  // right after the call.
  scheduler.RunJob(Job{.Function = "slow", .RunEvery = 1h});
  // GrantedTTL gives 0 when it finds no lock, and then the sleep would prove nothing.
  EXPECT_GE(ttl, 1);
  EXPECT_TRUE(held) << "the lock lapsed while its job ran";
}

// A broken record must neither stop the check nor keep the valid job beside it from running.
TEST_F(EtcdSchedulerTest, AnUndecodableRecordIsSkipped) {
  ASSERT_TRUE(base_.Put("/schedule/jobs/broken", "{not json").ok());
  std::atomic<int> calls{0};
  std::string logged = db::testing::Logged([&] {
    // The scheduler lives inside the captured block, so its run has ended before the count and the
    // log are looked at.
    Scheduler scheduler(MakeBackend(), {.check_interval = 1min});
    ASSERT_TRUE(scheduler.Register("fine", 1h, [&] {
                           ++calls;
                           return Error();
                         }).ok());
    ASSERT_TRUE(scheduler.CheckIfNeedToRunJobs().ok());
  });
  EXPECT_EQ(calls.load(), 1);
  // The log line names the Go error type, so the JSON decoder's errors must carry it too.
  EXPECT_THAT(logged, HasSubstr("Error decoding {not json . *json.SyntaxError : invalid character"));
  EXPECT_EQ(Stored("/schedule/jobs/broken"), "{not json") << "left as it was";
}

// The second call has a lease of its own but writes nothing, so the key keeps the first value and
// the first lease.
TEST_F(EtcdSchedulerTest, PutIfNotExistCreatesOnlyAnAbsentKey) {
  ETCDClient client(base_);
  auto first = client.PutIfNotExist("/schedule/runs/x", "one", 30s);
  auto second = client.PutIfNotExist("/schedule/runs/x", "two", 30s);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*second);
  EXPECT_EQ(Stored("/schedule/runs/x"), "one");
  EXPECT_EQ(GrantedTTL("/schedule/runs/x"), 30);
  EXPECT_TRUE(client.PutAndTouch("/schedule/runs/x").ok());
  EXPECT_TRUE(client.PutAndTouch("/schedule/runs/absent").ok()) << "an absent key is left alone";
  // Touching must not create the key, or it would leave a lock that nobody took.
  EXPECT_TRUE(Stored("/schedule/runs/absent").empty());
}

}  // namespace
}  // namespace kopa::schedule
