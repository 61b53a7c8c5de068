// Every Prometheus collector of the controller, under the namespace
// "kopa_controller". Observations are durations in seconds.
//
//   metrics::EtcdRequestDurationHist.Observe(seconds);
//   metrics::QueueRequestErrorsCnt.WithLabelValues({"reserve", queue}).Inc();
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/base/error.h"
#include "platform/prometheus/prometheus.h"

namespace kopa::metrics {

namespace prometheus = platform::prometheus;

// Labels "method", "url" (the matched route's pattern), "status".
extern prometheus::HistogramVec HttpApiRequestDurationHist;
extern prometheus::Histogram EtcdRequestDurationHist;
// Label "operation".
extern prometheus::CounterVec EtcdRequestErrorsCnt;
extern prometheus::Counter EtcdRequestDeadlinesCnt;
// Label "operation".
extern prometheus::HistogramVec EtcdTransactionDurationHist;
// Label "type" (the task type).
extern prometheus::HistogramVec TaskProcessingDurationHist;
extern prometheus::CounterVec TaskProcessingSuccessfulCnt;
extern prometheus::CounterVec TaskProcessingErrorsCnt;
// Labels "operation", "queue".
extern prometheus::HistogramVec QueueRequestDurationHist;
extern prometheus::CounterVec QueueRequestErrorsCnt;
// The values of a label whose names callers choose: a name is its own value
// for the first max names seen, and any later one shares other, so that
// made-up names cannot grow the collectors without bound.
class BoundedLabel {
 public:
  BoundedLabel(size_t max, std::string_view other) : max_(max), other_(other) {}
  std::string_view Of(const std::string& name);

 private:
  const size_t max_;
  const std::string other_;
  std::mutex mu_;
  std::unordered_set<std::string> named_;  // never shrinks, as the series do not
};

// The "queue" label: the queue's name for the first kMaxQueueLabels queues;
// no queue carries kOtherQueues, as queue names hold no "/". A value is a
// series of about 1.2 KB of exposition for each operation used on it, so
// made-up names add some 10 MB at most even over every operation.
inline constexpr size_t kMaxQueueLabels = 1024;
inline constexpr std::string_view kOtherQueues = "other/";

// Label "type" (the job name).
extern prometheus::HistogramVec SchedulerProcessingDurationHist;
extern prometheus::CounterVec SchedulerProcessingErrorsCnt;

// Registers the twelve collectors, in the order above, with registry (the
// default registry when none is given). A second call is refused.
kopa::Error RegisterCollectors(prometheus::Registry& registry = prometheus::DefaultRegistry());

}  // namespace kopa::metrics
