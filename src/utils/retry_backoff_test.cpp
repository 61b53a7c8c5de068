#include "utils/retry_backoff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "klog/klog.h"
#include "klog/testing.h"

namespace kopa::utils {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

std::string Logged(const std::function<void()>& fn) {
  ::testing::internal::CaptureStderr();
  fn();
  return ::testing::internal::GetCapturedStderr();
}

class RetryBackoffTest : public ::testing::Test {
 protected:
  void SetUp() override { klog::testing::LogToStderr(0); }
  void TearDown() override { klog::testing::Reset(); }

  FakeClock clock_{Time::FromUnix(1709294400)};
};

// The waits double from the first to the cap, and a success starts them over.
TEST_F(RetryBackoffTest, WaitsDoubleUpToTheCapAndStartOverAfterASuccess) {
  struct Step {
    bool failed;
    nanoseconds wait;  // after a failure
  };
  const std::vector<Step> steps = {
      {true, 100ms},  {true, 200ms},  {true, 400ms}, {true, 800ms}, {true, 1600ms}, {true, 3200ms},
      {true, 5s},     {true, 5s},     {false, 0ns},  {true, 100ms}, {true, 200ms},  {false, 0ns},
      {false, 0ns},   {true, 100ms},
  };
  RetryBackoff retry(clock_);
  Logged([&] {
    for (size_t i = 0; i < steps.size(); ++i) {
      if (!steps[i].failed) {
        retry.Succeeded();
        continue;
      }
      EXPECT_EQ(retry.Failed(NewError("etcdserver: request timed out")), steps[i].wait) << "step " << i;
    }
  });
}

// The first failure is logged as it is; the ones after it only once the
// report interval has passed, with their count.
TEST_F(RetryBackoffTest, FailuresAreReportedOncePerIntervalWithTheirCount) {
  RetryBackoff retry(clock_, RetryBackoff::Pace{.first = 1ms, .cap = 1ms, .reportEvery = 30s});
  const Error err = NewError("etcdserver: request timed out");
  struct Step {
    nanoseconds advance;  // the clock moves before the failure
    std::string logged;
  };
  const std::vector<Step> steps = {
      {0s, "etcdserver: request timed out\n"},
      {1s, ""},
      {28s, ""},
      {1s, "etcdserver: request timed out (failed 3 times in the last 30s)\n"},
      {29s, ""},
      {2s, "etcdserver: request timed out (failed 2 times in the last 31s)\n"},
      {45s, "etcdserver: request timed out\n"},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    clock_.Advance(steps[i].advance);
    EXPECT_EQ(Logged([&] { retry.Failed(err); }), steps[i].logged) << "step " << i;
  }
  // A success does not end the interval: a failure right after it is counted
  // into the next report.
  retry.Succeeded();
  EXPECT_EQ(Logged([&] { retry.Failed(err); }), "");
  clock_.Advance(30s);
  EXPECT_EQ(Logged([&] { retry.Failed(err); }), "etcdserver: request timed out (failed 2 times in the last 30s)\n");
}

}  // namespace
}  // namespace kopa::utils
