#include "utils/crash_point.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kopa::utils {
namespace {

// The chosen point ends the process with its status; every other point is
// passed by.
TEST(CrashPointTest, OnlyThePointNamedEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("KOPA_CRASH_AT", "start/after-post", 1);
        CrashPoint("start/after-request");
        CrashPoint("start/after-post");
        std::exit(0);
      },
      ::testing::ExitedWithCode(kCrashPointStatus), "crash point start/after-post reached");
}

}  // namespace
}  // namespace kopa::utils
