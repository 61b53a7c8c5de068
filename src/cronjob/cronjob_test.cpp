/*
 * Runs the registrations against a real Scheduler over a fake backend and inspects the jobs that
 * end up stored. One table of name and registrar pairs drives the first two tests, covering a
 * normal period and a zero one. The remaining tests cover the fixed hourly job and a refusal by
 * the scheduler.
 */
#include "cronjob/cronjob.h"

#include <gtest/gtest.h>

#include "schedule/testing/fake_backend.h"

namespace kopa::cronjob {
namespace {

using namespace std::chrono_literals;
using Registrar = std::function<Error(Scheduler&, JobFunc, std::chrono::nanoseconds)>;

struct Case {
  std::string job;
  Registrar registrar;
};

// RegisterOidcCacheCleaner is absent because it takes no period and so does not fit Registrar; it
// has its own test below.
const Case kCases[] = {
    {"defragDB", RegisterDefragTask},
    {"cleanQueues", RegisterCleanQueuesTask},
    {"cleanMacAddresses", RegisterMacAddressCleaningTask},
    {"MacAddressFillRange", RegisterMacAddressRangeFiller},
    {"cleanSessions", RegisterSessionCleaningTask},
    {"cleanApiKeys", RegisterAPIKeyCleaningTask},
};

TEST(CronjobTest, EachRegistrarRegistersItsJobWithTheGivenFunctionAndPeriod) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.job);
    // A new backend for each case keeps the count of one job below meaningful.
    auto backend = std::make_shared<schedule::testing::FakeBackend>();
    Scheduler scheduler(backend, {.check_interval = 1min});
    int calls = 0;
    // The comma expression counts the run and then yields an ok Error as the job's result.
    ASSERT_TRUE(c.registrar(scheduler, [&] { return ++calls, Error(); }, 3h).ok());
    ASSERT_EQ(backend->jobs.size(), 1u);
    EXPECT_EQ(backend->StoredJob(c.job).RunEvery, 3h);
    scheduler.RunJob(backend->StoredJob(c.job));
    EXPECT_EQ(calls, 1) << "the handed function is the job";
  }
}

TEST(CronjobTest, AZeroPeriodRegistersNothing) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.job);
    auto backend = std::make_shared<schedule::testing::FakeBackend>();
    Scheduler scheduler(backend, {.check_interval = 1min});
    // 0s is also shorter than the 1min check interval, so an ok result shows that the scheduler
    // was not asked.
    EXPECT_TRUE(c.registrar(scheduler, [] { return Error(); }, 0s).ok());
    EXPECT_TRUE(backend->jobs.empty());
  }
}

TEST(CronjobTest, TheOidcCacheCleanerRunsHourly) {
  struct Interval {
    std::chrono::nanoseconds check;
    bool accepted;
  };
  // The period may equal the check interval but not be shorter: 1h against 1h passes, 1h against
  // 61min is refused.
  for (const Interval& i : {Interval{30min, true}, Interval{1h, true}, Interval{61min, false}}) {
    auto backend = std::make_shared<schedule::testing::FakeBackend>();
    Scheduler scheduler(backend, {.check_interval = i.check});
    Error err = RegisterOidcCacheCleaner(scheduler, [] { return Error(); });
    EXPECT_EQ(err.ok(), i.accepted) << err.Message();
    if (i.accepted) {
      EXPECT_EQ(backend->StoredJob("cleanOidcCache").RunEvery, 1h);
    }
  }
}

TEST(CronjobTest, ARefusalIsHandedBack) {
  auto backend = std::make_shared<schedule::testing::FakeBackend>();
  Scheduler scheduler(backend, {.check_interval = 2h});
  Error err = RegisterCleanQueuesTask(scheduler, [] { return Error(); }, 1h);
  EXPECT_EQ(err.Message(),
            "failed registering cleanQueues to scheduler since its execution time (1h0m0s) is shorter than the "
            "scheduler's interval(2h0m0s)");
}

}  // namespace
}  // namespace kopa::cronjob
