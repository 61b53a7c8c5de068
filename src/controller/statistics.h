// Timing statistics of the handled tasks, per message kind: each task gives a
// sample of three times (created by its sender, started by a worker, finished),
// and every 250 samples of a kind are summarised into the kind's entry. They
// live in memory only, per process.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cent_common/task.h"
#include "platform/base/fields.h"
#include "platform/base/time.h"

namespace kopa::controller {

// Samples summarised at a time.
inline constexpr size_t kStatsBatchSize = 250;

// The summary of one batch of one kind; all times in whole seconds.
struct TaskStats {
  static constexpr std::string_view kGoName = "TaskStats";
  std::string Type;
  int64_t AverageQueueTime = 0;
  int64_t MinQueueTime = 0;
  int64_t MaxQueueTime = 0;
  int64_t AverageProcessingTime = 0;
  int64_t MinProcessingTime = 0;
  int64_t MaxProcessingTime = 0;
  int64_t AverageTotalTime = 0;
  int64_t NumSamples = 0;
  double TasksPerSecond = 0;

  bool operator==(const TaskStats&) const = default;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Type", self.Type, {.json = "type"});
    v("AverageQueueTime", self.AverageQueueTime, {.json = "average_queue_time"});
    v("MinQueueTime", self.MinQueueTime, {.json = "min_queue_time"});
    v("MaxQueueTime", self.MaxQueueTime, {.json = "max_queue_time"});
    v("AverageProcessingTime", self.AverageProcessingTime, {.json = "average_processing_time"});
    v("MinProcessingTime", self.MinProcessingTime, {.json = "min_processing_time"});
    v("MaxProcessingTime", self.MaxProcessingTime, {.json = "max_processing_time"});
    v("AverageTotalTime", self.AverageTotalTime, {.json = "average_total_time"});
    v("NumSamples", self.NumSamples, {.json = "num_samples"});
    v("TasksPerSecond", self.TasksPerSecond, {.json = "tasks_per_second"});
  }
};

// The name statistics file a message under: the record's name for the kinds
// the task loop handles, "" for any other.
std::string StatsKindName(const cent_common::Task& task);

class QueueCounter {
 public:
  // Records one sample of task. The sample that completes a batch of its
  // kind summarises the batch on the calling thread.
  void TaskTime(const cent_common::Task& task, const Time& startTime, const Time& endTime);
  // A copy of the latest summary of every kind.
  std::map<std::string, TaskStats> GetStats() const;

 private:
  struct stat {
    int64_t queueTime;
    int64_t workTime;
    int64_t endTime;
  };
  void calculateCummulitiveStats(const std::string& typeName, const std::vector<stat>& samples);

  std::mutex statsMutex;
  std::map<std::string, std::vector<stat>> stats;
  mutable std::mutex cummulutiveMutex;
  std::map<std::string, TaskStats> cummulutive;
};

// The process's statistics, which the task loop fills.
QueueCounter& counter();

}  // namespace kopa::controller
