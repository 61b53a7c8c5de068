/*
 * Checks the batching, the summary arithmetic, the rate and the naming of kinds by feeding made-up
 * times through TaskTime and reading GetStats back. Record and Created fix the timestamps, so no
 * test depends on the real clock. Each test builds its own QueueCounter instead of using
 * counter(), which keeps samples of one test out of another's batches.
 */
#include "controller/statistics.h"

#include <gtest/gtest.h>

#include "cent_common/messages.h"
#include "platform/gotext/json.h"

namespace kopa::controller {
namespace {

// Records n samples of a message created at `created`, started `queue`
// seconds later and finished `processing` seconds after that.
void Record(QueueCounter& counter, const cent_common::Task& task, int n, int64_t queue, int64_t processing) {
  for (int i = 0; i < n; ++i) {
    const int64_t start = task.GetTimestamp() + queue;
    counter.TaskTime(task, Time::FromUnix(start), Time::FromUnix(start + processing));
  }
}

template <class M>
M Created(int64_t at) {
  M message;
  message.Timestamp = at;
  return message;
}

TEST(StatisticsTest, AKindHasAnEntryOnceABatchIsComplete) {
  QueueCounter counter;
  auto report = Created<cent_common::NodeStatusUpdate>(1000);
  // One sample short of a batch: the samples are pending and GetStats has no entry for the kind
  // yet.
  Record(counter, report, 249, 1, 1);
  EXPECT_TRUE(counter.GetStats().empty()) << "249 samples";
  Record(counter, report, 1, 1, 1);
  auto stats = counter.GetStats();
  ASSERT_EQ(stats.count("NodeStatusUpdate"), 1u);
  EXPECT_EQ(stats["NodeStatusUpdate"].NumSamples, 250);
  EXPECT_EQ(stats["NodeStatusUpdate"].Type, "NodeStatusUpdate");

  // These 249 samples stay pending, so their queue time of 7 must not show and the maximum is
  // still the first batch's 1.
  Record(counter, report, 249, 7, 0);
  EXPECT_EQ(counter.GetStats()["NodeStatusUpdate"].MaxQueueTime, 1) << "the entry shows the last complete batch";
}

TEST(StatisticsTest, ABatchSummary) {
  struct Case {
    std::string name;
    std::vector<std::pair<int64_t, int64_t>> samples;  // (queue, processing), 125 of each
    // The averages are truncated separately: pairs (3, 1) and (10, 1) give 6.5, 1 and 7.5, stored
    // as 6, 1 and 7. With (1, 1) and (2, 2) the total is 3 although the two parts are 1 each.
    TaskStats want;
  } cases[] = {
      {"min and max queue time", {{3, 1}, {10, 1}}, {.Type = "", .AverageQueueTime = 6, .MinQueueTime = 3, .MaxQueueTime = 10,
                                                     .AverageProcessingTime = 1, .MinProcessingTime = 1,
                                                     .MaxProcessingTime = 1, .AverageTotalTime = 7}},
      {"averages are truncated", {{1, 1}, {2, 2}}, {.Type = "", .AverageQueueTime = 1, .MinQueueTime = 1, .MaxQueueTime = 2,
                                                   .AverageProcessingTime = 1, .MinProcessingTime = 1,
                                                   .MaxProcessingTime = 2, .AverageTotalTime = 3}},
      {"minima start at 999999", {{1000000, 0}, {2000000, 0}},
       {.Type = "", .AverageQueueTime = 1500000, .MinQueueTime = 999999, .MaxQueueTime = 2000000, .AverageProcessingTime = 0,
        .MinProcessingTime = 0, .MaxProcessingTime = 0, .AverageTotalTime = 1500000}},
  };
  for (const Case& c : cases) {
    QueueCounter counter;
    for (const auto& [queue, processing] : c.samples) {
      // Two pairs of 125 samples fill exactly one batch, so the summary appears with the last
      // sample of the second pair.
      Record(counter, Created<cent_common::PKGInstallResponse>(5000), 125, queue, processing);
    }
    TaskStats got = counter.GetStats()["PKGInstallResponse"];
    TaskStats want = c.want;
    want.Type = "PKGInstallResponse";
    want.NumSamples = 250;
    // The rate is copied from the result to leave it out of the comparison; the next test covers
    // it.
    want.TasksPerSecond = got.TasksPerSecond;
    EXPECT_EQ(got, want) << c.name;
  }
}

// Whole-second times: a batch done within one second spans 0 s, and its rate
// is still a number the statistics endpoint can write.
TEST(StatisticsTest, TheRateIsFiniteAndCountsSamplesPerSecond) {
  QueueCounter counter;
  Record(counter, Created<cent_common::NodeConfigResponse>(100), 250, 0, 0);
  TaskStats instant = counter.GetStats()["NodeConfigResponse"];
  EXPECT_EQ(instant.TasksPerSecond, 250);
  auto json = gotext::MarshalJson(instant);
  ASSERT_TRUE(json.ok()) << json.error().Message();
  EXPECT_NE(json->find("\"tasks_per_second\":250"), std::string::npos) << *json;
  EXPECT_NE(json->find("\"average_queue_time\":0"), std::string::npos) << *json;

  QueueCounter spread;
  for (int i = 0; i < 250; ++i) {
    // i / 25 runs from 0 to 9, so the timestamps run from 100 to 109. The span is last end minus
    // first start, 109 - 100 = 9, hence the 250.0 / 9 below.
    auto message = Created<cent_common::NodeConfigResponse>(100 + i / 25);  // 10 s of work
    spread.TaskTime(message, Time::FromUnix(message.Timestamp), Time::FromUnix(message.Timestamp));
  }
  EXPECT_DOUBLE_EQ(spread.GetStats()["NodeConfigResponse"].TasksPerSecond, 250.0 / 9);
}

TEST(StatisticsTest, KindsOutsideTheHandledOnesShareTheEmptyName) {
  QueueCounter counter;
  // Neither request kind is in HandledKinds, so 100 and 150 samples add up to one full batch under
  // the empty name.
  Record(counter, Created<cent_common::StartVmRequest>(1), 100, 0, 0);
  Record(counter, Created<cent_common::PKGInstallRequest>(1), 150, 0, 0);
  Record(counter, Created<cent_common::RestartVmResponse>(1), 250, 0, 0);
  auto stats = counter.GetStats();
  EXPECT_EQ(stats.count(""), 1u);
  EXPECT_EQ(stats[""].NumSamples, 250);
  EXPECT_EQ(stats.count("RestartVmResponse"), 1u);
  EXPECT_EQ(stats.size(), 2u);
}

}  // namespace
}  // namespace kopa::controller
