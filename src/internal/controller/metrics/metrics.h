// Every Prometheus collector of the controller, under the namespace
// "kopa_controller". Observations are durations in seconds.
//
//   metrics::EtcdRequestDurationHist.Observe(seconds);
//   metrics::QueueRequestErrorsCnt.WithLabelValues({"reserve", queue}).Inc();
#pragma once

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
// Label "type" (the job name).
extern prometheus::HistogramVec SchedulerProcessingDurationHist;
extern prometheus::CounterVec SchedulerProcessingErrorsCnt;

// Registers the twelve collectors, in the order above, with registry (the
// default registry when none is given). A second call is refused.
kopa::Error RegisterCollectors(prometheus::Registry& registry = prometheus::DefaultRegistry());

}  // namespace kopa::metrics
