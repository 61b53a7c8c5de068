// The scheduler's decisions over an in-memory store: registration, the due
// test, the run lock, keep-alives, results and the check loop.
#include "schedule/schedule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db/testing/store_testing.h"
#include "internal/controller/metrics/metrics.h"
#include "platform/gotext/json.h"
#include "platform/etcd/test_util.h"
#include "schedule/testing/fake_backend.h"
#include "support/go_peer.h"

namespace kopa::schedule {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using platform::etcd::testing::Eventually;
using testing::FakeBackend;

// The metrics are shared by the whole process, so callers compare the count before and after a run
// instead of expecting a fixed number.
uint64_t DurationObservations(const std::string& job) {
  platform::prometheus::Metric m;
  metrics::SchedulerProcessingDurationHist.WithLabelValues({job}).Snapshot(m);
  return m.count;
}

double ErrorsCounted(const std::string& job) {
  return metrics::SchedulerProcessingErrorsCnt.WithLabelValues({job}).Value();
}

const Time kStart = Time::FromUnix(1750000000, 123456789);

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override { db::testing::LogToStderr(1); }

  // Replaces any clock in the options with the fake one and uses backend_ as it is at the call, so
  // a test that wants a fresh store must assign it first. The scheduler keeps a pointer to clock_
  // and must not outlive the fixture.
  std::unique_ptr<Scheduler> MakeScheduler(SchedulerOptions options = {}) {
    options.clock = &clock_;
    return std::make_unique<Scheduler>(backend_, options);
  }

  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  FakeClock clock_{kStart};
};

TEST_F(SchedulerTest, RefusesAPeriodShorterThanTheCheckInterval) {
  struct Case {
    std::chrono::nanoseconds period;
    std::chrono::nanoseconds interval;
    bool accepted;
  };
  // The pairs sit close to the limit on both sides: 1h at 1h is accepted, while 59min at 1h and 1h
  // at 61min are refused.
  const Case cases[] = {
      {59min, 1h, false}, {0s, 30min, false}, {1h, 1h, true}, {2h, 30min, true}, {1h, 61min, false},
  };
  for (const Case& c : cases) {
    // A new store for each case, so that the count of zero writes below is not upset by an
    // accepted case before it.
    backend_ = std::make_shared<FakeBackend>();
    auto scheduler = MakeScheduler({.check_interval = c.interval});
    Error err = scheduler->Register("cleanOidcCache", c.period, [] { return Error(); });
    SCOPED_TRACE(gotext::Sprint(c.period, " every ", c.interval));
    if (c.accepted) {
      EXPECT_TRUE(err.ok()) << err.Message();
      EXPECT_EQ(backend_->StoredJob("cleanOidcCache").RunEvery, c.period);
      continue;
    }
    // The expected refusal text comes from the Go peer, not from a literal here, so the way both
    // sides print durations is compared too. The durations are passed as nanosecond counts.
    auto want = kopa::testing::CallGoPeer(
        "schedule-refusal", gotext::Sprintf(R"({"function":"cleanOidcCache","run_every":%d,"interval":%d})",
                                            c.period.count(), c.interval.count()));
    ASSERT_TRUE(want.ok) << want.out;
    EXPECT_EQ(err.Message(), want.out);
    EXPECT_EQ(backend_->sets, 0) << "nothing is stored";
    // Nor is the function entered: a stored record of the name finds none.
    backend_->jobs["cleanOidcCache"] = Job{.Function = "cleanOidcCache", .RunEvery = c.period};
    scheduler->RunJob(backend_->StoredJob("cleanOidcCache"));
    EXPECT_EQ(backend_->StoredJob("cleanOidcCache").LastResult.Error, "function cleanOidcCache not found");
  }
}

TEST_F(SchedulerTest, RegisterWritesOnlyANewJobOrANewPeriod) {
  auto scheduler = MakeScheduler({.check_interval = 1min});
  ASSERT_TRUE(scheduler->Register("cleanQueues", 1h, [] { return Error(); }).ok());
  EXPECT_EQ(backend_->sets, 1);
  Job stored = backend_->StoredJob("cleanQueues");
  EXPECT_EQ(stored.RunEvery, 1h);
  EXPECT_TRUE(stored.LastRun.IsZero());
  EXPECT_EQ(stored.LastResult.Error, "");

  ASSERT_TRUE(scheduler->Register("cleanQueues", 1h, [] { return Error(); }).ok());
  EXPECT_EQ(backend_->sets, 1) << "same period: nothing written";

  // Puts a finished run straight into the store, so that the change of period below has a last run
  // and a result to preserve.
  backend_->jobs["cleanQueues"].LastRun = kStart;
  backend_->jobs["cleanQueues"].LastResult = {.Success = false, .Error = "boom", .Time = kStart};
  ASSERT_TRUE(scheduler->Register("cleanQueues", 2h, [] { return Error(); }).ok());
  EXPECT_EQ(backend_->sets, 2);
  stored = backend_->StoredJob("cleanQueues");
  EXPECT_EQ(stored.RunEvery, 2h);
  EXPECT_EQ(stored.LastRun, kStart) << "the last run is kept";
  EXPECT_EQ(stored.LastResult.Error, "boom") << "the last result is kept";
}

TEST_F(SchedulerTest, RegisterEntersTheFunctionEvenWhenTheStoreFails) {
  auto scheduler = MakeScheduler({.check_interval = 1min});
  // This one failure is used up by the read inside Register, which comes after the function has
  // been entered in the table.
  backend_->get_all_failures = 1;
  int calls = 0;
  Error err = scheduler->Register("cleanSessions", 1h, [&] {
    ++calls;
    return Error();
  });
  EXPECT_EQ(err.Message(), "store down");
  // Register returned before it could write a record, so the test stores one itself. RunJob then
  // finds the function, which shows it was entered.
  backend_->jobs["cleanSessions"] = Job{.Function = "cleanSessions", .RunEvery = 1h};
  scheduler->RunJob(backend_->StoredJob("cleanSessions"));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(backend_->StoredJob("cleanSessions").LastResult.Success);
}

TEST_F(SchedulerTest, RunRecordsTheOutcomeAndCountsIt) {
  struct Case {
    std::string name;
    bool registered;
    Error result;
    bool success;
    std::string recorded_error;
    std::string logged;
  };
  // The last case is never registered: its run still takes the lock and writes a record, but
  // CallJob finds no function to call.
  const Case cases[] = {
      {"outcome-ok", true, Error(), true, "", "Scheduler: job outcome-ok finished succesfully"},
      {"outcome-fail", true, NewError("disk <full> & more"), false, "*errors.errorString: , disk <full> & more",
       "Scheduler: job outcome-fail finished with error *errors.errorString: , disk <full> & more"},
      {"outcome-ghost", false, Error(), false, "function outcome-ghost not found",
       "missing function with name outcome-ghost from schedule"},
  };
  auto scheduler = MakeScheduler({.check_interval = 1min});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.registered) {
      // The function refers to c, which lives in cases; cases is declared before the scheduler and
      // so outlives it.
      ASSERT_TRUE(scheduler->Register(c.name, 1h, [&] { return c.result; }).ok());
    }
    const uint64_t observed = DurationObservations(c.name);
    const double errors = ErrorsCounted(c.name);
    // Gives each case an end time of its own. The fake clock then stands still during the run, so
    // LastResult.Time and LastRun must both equal end.
    clock_.Advance(1h);
    const Time end = clock_.Now();
    // The job is built by hand, not read from the store, so the unregistered case needs no record
    // beforehand; RunJob creates it when it writes the result.
    std::string logged = db::testing::Logged([&] { scheduler->RunJob(Job{.Function = c.name, .RunEvery = 1h}); });

    Job stored = backend_->StoredJob(c.name);
    EXPECT_EQ(stored.LastResult.Success, c.success);
    EXPECT_EQ(stored.LastResult.Error, c.recorded_error);
    EXPECT_EQ(stored.LastResult.Time, end);
    EXPECT_EQ(stored.LastRun, end);
    EXPECT_THAT(logged, HasSubstr(c.logged));
    EXPECT_THAT(logged, HasSubstr("Scheduler: Running job " + c.name));
    // Only a function that was really called is timed, so the missing one leaves the histogram as
    // it was. The error counter likewise rises only for a called function that returned an error,
    // here by 1 for outcome-fail.
    EXPECT_EQ(DurationObservations(c.name), observed + (c.registered ? 1 : 0));
    EXPECT_EQ(ErrorsCounted(c.name), errors + (c.registered && !c.success ? 1 : 0));
    EXPECT_EQ(backend_->runs.count(c.name), 1u) << "the lock is left to lapse";
  }
  // No case sets touch_interval, so the duration that reached SetRun must be the default of 20
  // seconds.
  EXPECT_EQ(backend_->lock_interval, TouchInterval);
}

TEST_F(SchedulerTest, RunStopsWithoutTheLock) {
  struct Case {
    std::string what;
    std::function<void(FakeBackend&)> arrange;
    std::string logged;
  };
  // Each case stops RunJob at a different step: the lock is found, the lock cannot be read, or it
  // cannot be created. The first is ordinary and expects no particular log text.
  const Case cases[] = {
      {"held elsewhere", [](FakeBackend& b) { b.runs["j"] = schedule::Run{.Function = "j"}; }, ""},
      {"lock read fails", [](FakeBackend& b) { b.get_run_error = NewError("boom"); },
       "error while getting Scheduler Run boom"},
      {"lock write fails", [](FakeBackend& b) { b.set_run_error = NewError("boom"); },
       "error while running jobboom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    backend_ = std::make_shared<FakeBackend>();
    auto scheduler = MakeScheduler({.check_interval = 1min});
    int calls = 0;
    ASSERT_TRUE(scheduler->Register("j", 1h, [&] {
                  ++calls;
                  return Error();
                }).ok());
    // Done after Register, and the writes are counted only after that, so Register's own write
    // does not enter the comparison.
    c.arrange(*backend_);
    const int sets = backend_->sets;
    std::string logged = db::testing::Logged([&] { scheduler->RunJob(backend_->StoredJob("j")); });
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(backend_->sets, sets) << "the record stays as it was";
    if (!c.logged.empty()) {
      EXPECT_THAT(logged, HasSubstr(c.logged));
    }
  }
}

TEST_F(SchedulerTest, TouchesTheLockWhileTheJobRuns) {
  for (bool touch_fails : {false, true}) {
    SCOPED_TRACE(touch_fails ? "touch fails" : "touch works");
    backend_ = std::make_shared<FakeBackend>();
    if (touch_fails) backend_->touch_error = NewError("lease gone");
    auto scheduler = MakeScheduler({.check_interval = 1min, .touch_interval = 5ms});
    ASSERT_TRUE(scheduler->Register("slow", 1h, [&] {
                  // The job ends only once three touches have been counted, so it can succeed only
                  // if RunJob touches the lock while the function is still running.
                  return Eventually([&] { return backend_->Touches() >= 3; }) ? Error() : NewError("no touches");
                }).ok());
    std::string logged = db::testing::Logged([&] { scheduler->RunJob(backend_->StoredJob("slow")); });
    EXPECT_TRUE(backend_->StoredJob("slow").LastResult.Success) << "waiting goes on after failed touches";
    // The fake counts a touch before it returns the error, and RunJob logs one line for each
    // failure, so both numbers must agree. No touch can follow, as RunJob has returned.
    EXPECT_EQ(db::testing::Count(logged, "failed to touch job slow: lease gone"), touch_fails ? backend_->Touches() : 0);
  }
}

// Calls of each job name in one check by a fresh scheduler.
std::map<std::string, int> RunOneCheck(const std::shared_ptr<FakeBackend>& backend, const Clock& clock) {
  std::map<std::string, int> calls;
  // The two jobs may run at the same time on different pool threads, and both change the map.
  std::mutex mu;
  {
    // Kept in an inner block so that its destructor waits for the runs; after that the map can be
    // read without the mutex.
    Scheduler scheduler(backend, {.check_interval = 1min, .clock = &clock});
    for (const char* name : {"a", "b"}) {
      EXPECT_TRUE(scheduler
                      .Register(name, 1h,
                                [&, name] {
                                  std::lock_guard lock(mu);
                                  ++calls[name];
                                  return Error();
                                })
                      .ok());
    }
    EXPECT_TRUE(scheduler.CheckIfNeedToRunJobs().ok());
  }  // waits for the runs
  // The fake store has no leases, so the locks would otherwise stay and the next check would start
  // runs that stop at GetRun.
  backend->runs.clear();  // the locks have lapsed
  return calls;
}

TEST_F(SchedulerTest, AJobIsDueStrictlyAfterItsPeriod) {
  EXPECT_EQ(RunOneCheck(backend_, clock_), (std::map<std::string, int>{{"a", 1}, {"b", 1}}))
      << "a job that never ran is due";
  const Time ended = clock_.Now();
  EXPECT_EQ(backend_->StoredJob("a").LastRun, ended);

  // The last run plus 1h now equals the clock to the nanosecond, and the due test asks for
  // strictly before.
  clock_.Advance(1h);
  EXPECT_EQ(RunOneCheck(backend_, clock_), (std::map<std::string, int>{})) << "exactly one period later";

  backend_->jobs["b"].LastRun = clock_.Now();  // another controller ran it meanwhile
  clock_.Advance(1ns);
  // One nanosecond past its period, a is due; b counts from the later last run set above and has
  // almost its whole hour left.
  EXPECT_EQ(RunOneCheck(backend_, clock_), (std::map<std::string, int>{{"a", 1}}));
}

TEST_F(SchedulerTest, AStoredJobThatThisProcessLacksGetsAFailedRecord) {
  backend_->jobs["elsewhere"] = Job{.Function = "elsewhere", .RunEvery = 1h};
  // RunOneCheck registers only a and b. The third record has never run and so is due, and the run
  // reaches CallJob without a function of that name.
  RunOneCheck(backend_, clock_);
  Job stored = backend_->StoredJob("elsewhere");
  EXPECT_FALSE(stored.LastResult.Success);
  EXPECT_EQ(stored.LastResult.Error, "function elsewhere not found");
}

TEST_F(SchedulerTest, ALongRunIsNotQueuedTwice) {
  std::atomic<bool> release{false};
  std::atomic<int> calls{0};
  // With a single runner, a second run queued by mistake would wait and start after the first
  // ended, where it would raise the call count to 2.
  auto scheduler = MakeScheduler({.check_interval = 1min, .max_parallel_runs = 1});
  ASSERT_TRUE(scheduler->Register("long", 1h, [&] {
                ++calls;
                Eventually([&] { return release.load(); });
                return Error();
              }).ok());
  ASSERT_TRUE(scheduler->CheckIfNeedToRunJobs().ok());
  // Once the function has begun, RunJob has already taken the lock, so the clear below really
  // removes it.
  ASSERT_TRUE(Eventually([&] { return calls.load() == 1; }));
  {
    std::lock_guard lock(backend_->mu);
    backend_->runs.clear();  // even with its lock gone, this process knows the run is under way
  }
  // The stored last run stays zero until the run ends, so the job is due in each of these checks
  // and only running_ holds it back.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(scheduler->CheckIfNeedToRunJobs().ok());
  release = true;
  // The destructor waits for the runs, so a repeated call would have been counted before the check
  // below.
  scheduler.reset();
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(SchedulerTest, TheLoopRetriesAFailedCheckWithAGrowingPause) {
  backend_->get_all_failures = 1;  // Register's read
  std::atomic<int> calls{0};
  std::string logged = db::testing::Logged([&] {
    // The pauses after the three failures are 1ms, 2ms and 3ms; the log line cuts them to whole
    // seconds, hence the "0 seconds" expected below.
    auto scheduler = MakeScheduler({.check_interval = 5ms, .retry_pause = 1ms});
    EXPECT_FALSE(scheduler->Register("tick", 1h, [&] {
                            ++calls;
                            return Error();
                          }).ok());
    {
      std::lock_guard lock(backend_->mu);
      backend_->jobs["tick"] = Job{.Function = "tick", .RunEvery = 1h};
      // Set anew because Register used up the first failure. The loop's first three checks now
      // fail and the fourth finds the job due.
      backend_->get_all_failures = 3;
    }
    scheduler->Start();
    // The count stays at 1 because the fake clock does not move, so the job is not due again. The
    // scheduler is destroyed inside the logged function, which joins the loop before the lines are
    // counted.
    EXPECT_TRUE(Eventually([&] { return calls.load() == 1; }));
  });
  EXPECT_EQ(db::testing::Count(logged, "error while checking run jobs retrying in 0 seconds.  error:"
                                       "*errors.errorString , store down"),
            3);
  EXPECT_THAT(logged, HasSubstr("Scheduler: checking if need to run any jobs"));
}

TEST(ProcessSchedulerTest, InitSchedulerMakesTheProcessWideScheduler) {
  // Must come before InitScheduler. The instance is never reset, so this test can pass only once
  // in a process.
  EXPECT_THROW(Instance(), std::logic_error);
  auto backend = std::make_shared<FakeBackend>();
  // The loop waits a full interval before its first check, so with 45min no check interferes with
  // the registrations below.
  InitScheduler(backend, 45min);
  EXPECT_EQ(Instance().check_interval(), 45min);
  EXPECT_FALSE(Instance().Register("cleanQueues", 30min, [] { return Error(); }).ok());
  EXPECT_TRUE(Instance().Register("cleanQueues", 1h, [] { return Error(); }).ok());
  EXPECT_EQ(backend->StoredJob("cleanQueues").RunEvery, 1h);
  EXPECT_THROW(InitScheduler(backend, 45min), std::logic_error);
}

}  // namespace
}  // namespace kopa::schedule
