/*
 * Checks that a normal body returns to its caller and that an escaping exception ends the process
 * with status 1 and a logged report. The failing cases run as death tests, in a child process
 * whose standard error is matched against a pattern.
 */
#include "utils/panic.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "klog/klog.h"
#include "klog/testing.h"
#include "utils/flag/flags.h"

namespace kopa::utils {
namespace {

class PanicDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style re-executes the test binary for the child instead of continuing straight
  // from a fork, which matters when threads are involved.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Log lines go to standard error only, where the death test reads them.
void LogToStderrOnly() {
  static flag::FlagSet set("panic_test", flag::ContinueOnError);
  klog::InitFlags(&set);
  (void)set.Parse({"-logtostderr"});
}

TEST(PanicTest, NormalEndDoesNothing) {
  int runs = 0;
  OutputPanicAndExit([&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

TEST_F(PanicDeathTest, EscapingExceptionIsLoggedWithTheStackAndExitsWithStatus1) {
  EXPECT_EXIT(
      {
        LogToStderrOnly();
        OutputPanicAndExit([] { throw std::runtime_error("index 7 out of range"); });
      },
      ::testing::ExitedWithCode(1),
      "E.*\\] panic caught: index 7 out of range\n.*\\] Stack trace: thread [0-9]+ \\[.*, running\\]:\n\t");
}

// An int is not a std::exception, so the report falls back to its fixed text.
TEST_F(PanicDeathTest, LongLivedThreadEndsTheProcess) {
  EXPECT_EXIT(
      {
        LogToStderrOnly();
        std::thread worker([] { OutputPanicAndExit([] { throw 42; }); });
        worker.join();
        std::exit(0);  // not reached: the panic ends the process first
      },
      ::testing::ExitedWithCode(1), "panic caught: unknown exception\n");
}

}  // namespace
}  // namespace kopa::utils
