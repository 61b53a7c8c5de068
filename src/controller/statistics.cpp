/*
 * Turns the times of handled tasks into one summary per message kind. TaskTime files each sample
 * in its kind's pending list under statsMutex; the sample that fills a batch takes the list out
 * and has calculateCummulitiveStats store the summary under cummulutiveMutex, where GetStats
 * copies it. The two mutexes are never held together, so computing a summary does not block
 * threads that only add samples.
 */
#include "controller/statistics.h"

#include <algorithm>
#include <set>

#include "cent_common/messages.h"

namespace kopa::controller {
namespace {

// The minima start here, the maxima at 0.
constexpr int64_t kMinStart = 999999;

// The kinds the task loop has a handler for, by record name.
const std::set<std::string, std::less<>>& HandledKinds() {
  // Allocated once and never freed, so threads still running at process exit can read it. The
  // transparent std::less<> lets contains take a string_view.
  static const auto* kinds = new std::set<std::string, std::less<>>{
      "RestartVmResponse",    "NodeConfigResponse",    "PKGInstallResponse",         "TerminateVmResponse",
      "PullTemplateResponse", "StartVmResponse",       "StatusUpdate",               "NodeStatusUpdate",
      "RequestProgressUpdate", "SaveImageProgress",    "NodeUnregister",             "CancelPullTemplateResponse",
      "SaveImageResponse"};
  return *kinds;
}

}  // namespace

std::string StatsKindName(const cent_common::Task& task) {
  std::string name;
  cent_common::VisitTask(task, [&](const auto& message) {
    std::string_view record = std::remove_cvref_t<decltype(message)>::kGoName;
    if (HandledKinds().contains(record)) name = record;
  });
  return name;
}

void QueueCounter::TaskTime(const cent_common::Task& task, const Time& startTime, const Time& endTime) {
  const std::string typeName = StatsKindName(task);
  std::vector<stat> batch;
  {
    std::lock_guard lock(statsMutex);
    std::vector<stat>& pending = stats[typeName];
    pending.push_back(stat{task.GetTimestamp(), startTime.Unix(), endTime.Unix()});
    if (pending.size() % kStatsBatchSize != 0) return;
    // The swap leaves an empty list in the map, so the kind's next batch counts from 0 again.
    batch.swap(pending);
  }
  calculateCummulitiveStats(typeName, batch);
}

// samples must not be empty, since the averages divide by its size and the span reads its front
// and back.
void QueueCounter::calculateCummulitiveStats(const std::string& typeName, const std::vector<stat>& samples) {
  std::lock_guard lock(cummulutiveMutex);
  TaskStats s;
  s.Type = typeName;
  s.MinQueueTime = s.MinProcessingTime = kMinStart;
  int64_t queueSum = 0, processingSum = 0, totalSum = 0;
  for (const stat& sample : samples) {
    const int64_t queue = sample.workTime - sample.queueTime;
    const int64_t processing = sample.endTime - sample.workTime;
    queueSum += queue;
    processingSum += processing;
    totalSum += sample.endTime - sample.queueTime;
    s.MinQueueTime = std::min(s.MinQueueTime, queue);
    s.MaxQueueTime = std::max(s.MaxQueueTime, queue);
    s.MinProcessingTime = std::min(s.MinProcessingTime, processing);
    s.MaxProcessingTime = std::max(s.MaxProcessingTime, processing);
  }
  const double n = static_cast<double>(samples.size());
  // The cast truncates: 125 waits of 3 s and 125 of 10 s sum to 1625, and 1625 / 250 = 6.5 is
  // stored as 6.
  s.AverageQueueTime = static_cast<int64_t>(static_cast<double>(queueSum) / n);
  s.AverageProcessingTime = static_cast<int64_t>(static_cast<double>(processingSum) / n);
  s.AverageTotalTime = static_cast<int64_t>(static_cast<double>(totalSum) / n);
  s.NumSamples = static_cast<int64_t>(samples.size());
  // Times are whole seconds: a batch done within one second spans 0 s, and
  // the rate must stay a finite number for the JSON answer.
  const int64_t span = samples.back().endTime - samples.front().workTime;
  // The divisor is at least 1, so 250 samples with a span of 0 s give 250 per second.
  s.TasksPerSecond = n / static_cast<double>(std::max<int64_t>(span, 1));
  cummulutive[typeName] = std::move(s);
}

std::map<std::string, TaskStats> QueueCounter::GetStats() const {
  std::lock_guard lock(cummulutiveMutex);
  return cummulutive;
}

QueueCounter& counter() {
  static auto* instance = new QueueCounter();  // lives as long as the process
  return *instance;
}

}  // namespace kopa::controller
