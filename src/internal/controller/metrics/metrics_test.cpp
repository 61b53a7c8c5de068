/*
 * Registers the collectors with a registry of its own, records one sample in each and checks the
 * text exposition against a table of expected names, types, help texts and labels. The collectors
 * are globals, so their values outlast the local registry, and the exact counts checked here rely
 * on nothing else in the process having recorded into them.
 */
#include "internal/controller/metrics/metrics.h"

#include <gtest/gtest.h>

#include "platform/prometheus/text_check.h"

namespace kopa::metrics {
namespace {

// One collector as a scraper sees it, with the full name including the namespace prefix. Changing
// a name, help text or label in the definitions means changing its row too.
struct Expected {
  std::string name;
  std::string type;
  std::string help;
  std::vector<std::string> labels;  // in declaration order
};

// The collectors as the exposition must show them, in registration order.
const std::vector<Expected> kCollectors = {
    {"kopa_controller_http_api_request_duration", "histogram",
     "Histogram of request duration, labeled by request method and response status.", {"method", "url", "status"}},
    {"kopa_controller_etcd_request_duration", "histogram", "Histogram of request duration.", {}},
    {"kopa_controller_etcd_request_errors", "counter", "Counter of etcd request errors, labeled by operation",
     {"operation"}},
    {"kopa_controller_etcd_request_deadlines", "counter", "Counter of etcd request deadlines", {}},
    {"kopa_controller_etcd_transaction_duration", "histogram",
     "Histogram of etcd transaction duration, labeled by operation", {"operation"}},
    {"kopa_controller_task_processing_duration", "histogram", "Histogram of request duration.", {"type"}},
    {"kopa_controller_task_processing_successful", "counter", "Counter of successful task processing.", {"type"}},
    {"kopa_controller_task_processing_errors", "counter", "Counter of task processing errors.", {"type"}},
    {"kopa_controller_queue_request_duration", "histogram",
     "Histogram of request duration, labeled by operation and queue.", {"operation", "queue"}},
    {"kopa_controller_queue_request_errors", "counter", "Counter of queue request errors, labeled by operation and queue.",
     {"operation", "queue"}},
    {"kopa_controller_scheduler_processing_duration", "histogram", "Histogram of scheduler processing duration.",
     {"type"}},
    {"kopa_controller_scheduler_processing_errors", "counter", "Counter of scheduler processing errors.", {"type"}},
};

TEST(MetricsTest, CollectorsNamesHelpTypesAndLabels) {
  prometheus::Registry registry;
  ASSERT_TRUE(RegisterCollectors(registry).ok());
  // The collectors are already in this registry, so the second call fails and passes on the
  // registry's own message.
  EXPECT_EQ(RegisterCollectors(registry).Message(), "duplicate metrics collector registration attempted");

  // Only the collectors without labels show before anything is observed.
  std::string text = registry.ExpositionText();
  EXPECT_NE(text.find("kopa_controller_etcd_request_deadlines 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("kopa_controller_etcd_request_duration_count 0\n"), std::string::npos);
  // A labelled collector has no series until WithLabelValues first creates one, so the queue
  // metrics are still absent.
  EXPECT_EQ(text.find("queue_request"), std::string::npos);

  // From here each collector gets one sample, because a labelled one without any would have no
  // series line for the loop below to find.
  HttpApiRequestDurationHist.WithLabelValues({"GET", "/api/v1/vm/{id}", "200"}).Observe(0.02);
  EtcdRequestDurationHist.Observe(0.003);
  EtcdRequestErrorsCnt.WithLabelValues({"get"}).Inc();
  EtcdRequestDeadlinesCnt.Inc();
  EtcdTransactionDurationHist.WithLabelValues({"updateNode"}).Observe(0.2);
  TaskProcessingDurationHist.WithLabelValues({"StartVmResponse"}).Observe(1.5);
  TaskProcessingSuccessfulCnt.WithLabelValues({"StartVmResponse"}).Inc();
  TaskProcessingErrorsCnt.WithLabelValues({"NodeStatusUpdate"}).Inc();
  QueueRequestDurationHist.WithLabelValues({"reserve", "controller"}).Observe(0.01);
  QueueRequestErrorsCnt.WithLabelValues({"reserve", "controller"}).Inc();
  SchedulerProcessingDurationHist.WithLabelValues({"cleanQueues"}).Observe(4);
  SchedulerProcessingErrorsCnt.WithLabelValues({"cleanQueues"}).Inc();

  text = registry.ExpositionText();
  std::string problems;
  // Gathers the format problems into one string, so a failure prints them together with the text.
  for (const auto& p : prometheus::CheckExpositionText(text)) problems += p + "\n";
  EXPECT_EQ(problems, "") << text;
  for (const Expected& e : kCollectors) {
    SCOPED_TRACE(e.name);
    EXPECT_NE(text.find("# HELP " + e.name + " " + e.help + "\n# TYPE " + e.name + " " + e.type + "\n"),
              std::string::npos);
    // The series names every label of the collector.
    const size_t series = text.find("\n" + e.name + (e.type == "histogram" ? "_sum" : ""));
    // The leading newline in the search skips the "# HELP" and "# TYPE" lines, where the name is
    // not at the start. A histogram is found by its "_sum" line, as it has no sample under its
    // bare name.
    ASSERT_NE(series, std::string::npos);
    // Cuts out the single line without its newlines: with series at 10 and the next newline at 50,
    // it takes the 39 characters from 11 to 49.
    const std::string line = text.substr(series + 1, text.find('\n', series + 1) - series - 1);
    for (const std::string& label : e.labels) EXPECT_NE(line.find(label + "=\""), std::string::npos) << line;
    // Without labels the line must hold no braces at all, not even an empty pair.
    if (e.labels.empty()) {
      EXPECT_EQ(line.find('{'), std::string::npos) << line;
    }
  }
  // The sample of 0.02 falls within the 0.025 bucket, so its count is 1. Labels appear sorted by
  // name, with status before url although declared after it, and le comes last.
  EXPECT_NE(text.find("kopa_controller_http_api_request_duration_bucket{method=\"GET\",status=\"200\",url=\"/api/v1/"
                      "vm/{id}\",le=\"0.025\"} 1\n"),
            std::string::npos)
      << text;
  // The same counter read 0 before its single Inc, so the globals feed this registry directly.
  EXPECT_NE(text.find("kopa_controller_etcd_request_deadlines 1\n"), std::string::npos);
}

}  // namespace
}  // namespace kopa::metrics
