/*
 * Defines the controller's metric collectors as process-wide objects, registers them with a
 * registry, and caps how many values a caller-chosen label can take. Code elsewhere records
 * straight into the globals; RegisterCollectors makes them part of a registry's exposition.
 */
#include "internal/controller/metrics/metrics.h"

namespace kopa::metrics {
namespace {

// The empty second field is the subsystem, which drops out of the name: "etcd_request_errors" is
// exposed as "kopa_controller_etcd_request_errors".
prometheus::Opts Named(const char* name, const char* help) { return {"kopa_controller", "", name, help}; }

}  // namespace

prometheus::HistogramVec HttpApiRequestDurationHist(
    Named("http_api_request_duration", "Histogram of request duration, labeled by request method and response status."),
    {"method", "url", "status"});
prometheus::Histogram EtcdRequestDurationHist(Named("etcd_request_duration", "Histogram of request duration."));
prometheus::CounterVec EtcdRequestErrorsCnt(
    Named("etcd_request_errors", "Counter of etcd request errors, labeled by operation"), {"operation"});
prometheus::Counter EtcdRequestDeadlinesCnt(Named("etcd_request_deadlines", "Counter of etcd request deadlines"));
prometheus::HistogramVec EtcdTransactionDurationHist(
    Named("etcd_transaction_duration", "Histogram of etcd transaction duration, labeled by operation"),
    {"operation"});
prometheus::HistogramVec TaskProcessingDurationHist(Named("task_processing_duration", "Histogram of request duration."),
                                                    {"type"});
prometheus::CounterVec TaskProcessingSuccessfulCnt(
    Named("task_processing_successful", "Counter of successful task processing."), {"type"});
prometheus::CounterVec TaskProcessingErrorsCnt(Named("task_processing_errors", "Counter of task processing errors."),
                                               {"type"});
prometheus::HistogramVec QueueRequestDurationHist(
    Named("queue_request_duration", "Histogram of request duration, labeled by operation and queue."),
    {"operation", "queue"});
prometheus::CounterVec QueueRequestErrorsCnt(
    Named("queue_request_errors", "Counter of queue request errors, labeled by operation and queue."),
    {"operation", "queue"});
prometheus::HistogramVec SchedulerProcessingDurationHist(
    Named("scheduler_processing_duration", "Histogram of scheduler processing duration."), {"type"});
prometheus::CounterVec SchedulerProcessingErrorsCnt(
    Named("scheduler_processing_errors", "Counter of scheduler processing errors."), {"type"});

// With a max of 2, the names a, b, c, a give a, b, other, a: known names are looked up before the
// limit is tested, so they keep their own value once the set is full. The lock makes lookup and
// insertion one step.
std::string_view BoundedLabel::Of(const std::string& name) {
  std::lock_guard lock(mu_);
  if (auto found = named_.find(name); found != named_.end()) return *found;
  if (named_.size() >= max_) return other_;
  // The view points into the set's own element, not at the argument. Elements of an unordered_set
  // stay in place on rehash and none is erased here, so the view is valid as long as this object
  // lives.
  return *named_.insert(name).first;
}

kopa::Error RegisterCollectors(prometheus::Registry& registry) {
  const prometheus::Collector* all[] = {
      &HttpApiRequestDurationHist,  &EtcdRequestDurationHist,     &EtcdRequestErrorsCnt,
      &EtcdRequestDeadlinesCnt,     &EtcdTransactionDurationHist, &TaskProcessingDurationHist,
      &TaskProcessingSuccessfulCnt, &TaskProcessingErrorsCnt,     &QueueRequestDurationHist,
      &QueueRequestErrorsCnt,       &SchedulerProcessingDurationHist, &SchedulerProcessingErrorsCnt,
  };
  for (const prometheus::Collector* c : all) {
    // Stops at the first refusal and returns it; collectors registered before that stay
    // registered.
    if (kopa::Error err = registry.Register(c); !err.ok()) return err;
  }
  return kopa::Error();
}

}  // namespace kopa::metrics
