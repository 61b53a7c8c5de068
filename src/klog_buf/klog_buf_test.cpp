/*
 * Checks which recorded lines Flush writes, in which order and under which header. The tests fill
 * a buffer and compare the standard error output caught while Flush runs. The fixture changes the
 * process-wide logger, so it resets it afterwards.
 */
#include "klog_buf/klog_buf.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "klog/testing.h"
#include "utils/flag/flags.h"

namespace kopa::klog_buf {
namespace {

// Lines reach standard error only, without headers, so that the test reads
// exactly what Flush logged.
class KlogBufTest : public ::testing::Test {
 protected:
  void SetUp() override { klog::testing::LogToStderr(); }
  void TearDown() override { klog::testing::Reset(); }

  // Whatever fn logs must reach standard error before fn returns, or the capture misses it.
  std::string Logged(const std::function<void()>& fn) {
    ::testing::internal::CaptureStderr();
    fn();
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(KlogBufTest, ConditionalLinesOnlyOnSuccess) {
  KlogBuf buf;
  buf.Uncond(klog::Info, "node n1 state changed");
  buf.Cond(klog::Error, "upgrade of n1 requested");
  buf.Uncond(klog::Warning, "n1 reported late");
  EXPECT_EQ(Logged([&] { buf.Flush(false); }), "node n1 state changed\nn1 reported late\n");
  EXPECT_EQ(Logged([&] { buf.Flush(true); }),
            "node n1 state changed\nupgrade of n1 requested\nn1 reported late\n")
      << "order as recorded; Flush keeps the lines";
}

TEST_F(KlogBufTest, RepeatedAttemptsLogOnce) {
  KlogBuf buf;
  // The store runs the edit step until its transaction commits.
  int attempt = 0;
  auto edit = [&] {
    // Without this the lines of all three attempts would pile up, and six would be logged instead
    // of two.
    buf.Reset();
    ++attempt;
    buf.Uncond(klog::Info, "attempt " + std::to_string(attempt));
    buf.Cond(klog::Info, "committed by attempt " + std::to_string(attempt));
  };
  for (int i = 0; i < 3; ++i) edit();
  EXPECT_EQ(Logged([&] { buf.Flush(true); }), "attempt 3\ncommitted by attempt 3\n");
}

TEST_F(KlogBufTest, EmptyBufferLogsNothing) {
  KlogBuf buf;
  EXPECT_EQ(Logged([&] { buf.Flush(true); }), "");
}

TEST_F(KlogBufTest, SeverityAndPositionOfTheWrittenLines) {
  utils::flag::FlagSet set("test", utils::flag::ContinueOnError);
  klog::InitFlags(&set);
  // Turns headers back on; lines still go to standard error, since the new flag set starts from
  // the logger's current settings.
  ASSERT_TRUE(set.Parse({"-skip_headers=false"}).ok());
  KlogBuf buf;
  buf.Uncond(klog::Error, "failed");
  const std::string line = Logged([&] { buf.Flush(false); });
  EXPECT_EQ(line[0], 'E') << line;
  // Flush makes the logging call, so the header names klog_buf.cpp and not this test.
  EXPECT_NE(line.find(" klog_buf.cpp:"), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with("] failed\n")) << line;
}

}  // namespace
}  // namespace kopa::klog_buf
