/*
 * Runs the metrics client end to end: series are observed through counters and histograms,
 * gathered by a local Registry, and the rendered text is compared with exact lines or substrings.
 * The same text also goes through CheckExpositionText, so the writer is held to a reader that
 * shares no code with these tests' expected strings. Registries are local to a test, which keeps
 * names from colliding between tests. The last test turns round and feeds broken texts to the
 * checker itself.
 */
#include "platform/prometheus/prometheus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "platform/prometheus/text_check.h"

namespace kopa::platform::prometheus {
namespace {

// Joins the problems into one string, so that a comparison with "" prints what was found when it
// fails.
std::string Joined(const std::vector<std::string>& problems) {
  std::string out;
  for (const auto& p : problems) out += p + "\n";
  return out;
}

TEST(ExpositionTest, GoldenTextOfCountersAndHistograms) {
  Registry registry;
  // The empty subsystem leaves no double underscore: the family is app_requests. The help text
  // holds a quote, a line feed and a backslash, of which the quote stays unescaped in HELP.
  CounterVec requests({"app", "", "requests", "Requests, \"quoted\"\nand a \\ backslash."}, {"url", "method"});
  Histogram latency({"app", "db", "latency", "Latency."}, {0.1, 1});
  Counter plain({"app", "", "plain", "Never touched."});
  ASSERT_TRUE(registry.Register(&requests).ok());
  ASSERT_TRUE(registry.Register(&latency).ok());
  ASSERT_TRUE(registry.Register(&plain).ok());
  // Values come in the order url, method, but the text sorts labels by name, so method is written
  // first and also leads the series order: GET /a, GET /b, then POST.
  requests.WithLabelValues({"/b", "GET"}).Inc();
  requests.WithLabelValues({"/a\"x\\y\nz", "POST"}).Add(2.5);
  requests.WithLabelValues({"/a", "GET"}).Add(1000000);
  // Buckets are cumulative and include their bound: 0.05 and 0.1 give 2 at le 0.1, 0.5 makes 3 at
  // le 1, and 3.0 is counted at +Inf alone, making 4. The sum is 3.65.
  for (double v : {0.05, 0.1, 0.5, 3.0}) latency.Observe(v);
  // Families are sorted by name, not by registration. The untouched plain counter still shows 0,
  // unlike a vector without series.
  const std::string want =
      "# HELP app_db_latency Latency.\n"
      "# TYPE app_db_latency histogram\n"
      "app_db_latency_bucket{le=\"0.1\"} 2\n"
      "app_db_latency_bucket{le=\"1\"} 3\n"
      "app_db_latency_bucket{le=\"+Inf\"} 4\n"
      "app_db_latency_sum 3.65\n"
      "app_db_latency_count 4\n"
      "# HELP app_plain Never touched.\n"
      "# TYPE app_plain counter\n"
      "app_plain 0\n"
      "# HELP app_requests Requests, \"quoted\"\\nand a \\\\ backslash.\n"
      "# TYPE app_requests counter\n"
      "app_requests{method=\"GET\",url=\"/a\"} 1e+06\n"
      "app_requests{method=\"GET\",url=\"/b\"} 1\n"
      "app_requests{method=\"POST\",url=\"/a\\\"x\\\\y\\nz\"} 2.5\n";
  const std::string text = registry.ExpositionText();
  EXPECT_EQ(text, want);
  EXPECT_EQ(Joined(CheckExpositionText(text)), "");
  EXPECT_EQ(kTextContentType, "text/plain; version=0.0.4; charset=utf-8");
}

TEST(ExpositionTest, LabelledHistogramSeriesAndDefaultBuckets) {
  Registry registry;
  HistogramVec h({"kopa_controller", "", "queue_request_duration", "Histogram of request duration."},
                 {"operation", "queue"});
  ASSERT_TRUE(registry.Register(&h).ok());
  EXPECT_EQ(registry.ExpositionText(), "") << "a vector without series is left out";
  h.WithLabelValues({"reserve", "n1"}).Observe(0.005);  // a bound belongs to its bucket
  // NaN and 11 fit under no finite bound, so le 10 stays at 0 while +Inf reaches 2, and the NaN
  // makes the sum NaN for good.
  h.WithLabelValues({"post", "cmd"}).Observe(NAN);
  h.WithLabelValues({"post", "cmd"}).Observe(11);
  const std::string text = registry.ExpositionText();
  EXPECT_EQ(Joined(CheckExpositionText(text)), "") << text;
  const std::string reserve = "kopa_controller_queue_request_duration_bucket{operation=\"reserve\",queue=\"n1\",le=";
  EXPECT_NE(text.find(reserve + "\"0.005\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find(reserve + "\"10\"} 1\n"), std::string::npos);
  const std::string post = "kopa_controller_queue_request_duration_bucket{operation=\"post\",queue=\"cmd\",le=";
  // Searching for both lines as one string also proves that +Inf directly follows the last finite
  // bound.
  EXPECT_NE(text.find(post + "\"10\"} 0\n" + post + "\"+Inf\"} 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("_sum{operation=\"post\",queue=\"cmd\"} NaN\n"), std::string::npos);
  EXPECT_LT(text.find("operation=\"post\""), text.find("operation=\"reserve\"")) << "series by label values";
  size_t buckets = 0;
  for (size_t at = text.find("le=\""); at != std::string::npos; at = text.find("le=\"", at + 1)) ++buckets;
  EXPECT_EQ(buckets, 2u * 12u) << "11 default bounds and +Inf per series";
}

TEST(RegistryTest, Refusals) {
  Registry registry;
  Counter a({"x", "", "dup", "a"});
  Counter b({"x", "", "dup", "b"});
  ASSERT_TRUE(registry.Register(&a).ok());
  // The name alone decides: the differing help text does not make b a separate family.
  EXPECT_EQ(registry.Register(&b).Message(), "duplicate metrics collector registration attempted");
  CounterVec v({"x", "", "vec", "v"}, {"one", "two"});
  EXPECT_THROW(v.WithLabelValues({"only one"}), std::invalid_argument);
  // The byte 0xff cannot occur in UTF-8.
  EXPECT_THROW(v.WithLabelValues({"a", "\xff"}), std::invalid_argument);
  EXPECT_THROW(a.Add(-1), std::invalid_argument);
  EXPECT_THROW(Counter({"x", "", "bad-name", "h"}), std::invalid_argument);
  EXPECT_THROW(CounterVec({"x", "", "ok", "h"}, {"__reserved"}), std::invalid_argument);
  // The label le is taken by the bucket bounds of the histogram itself.
  EXPECT_THROW(HistogramVec({"x", "", "ok", "h"}, {"le"}), std::invalid_argument);
  EXPECT_THROW(Histogram({"x", "", "ok", "h"}, {1, 0.5}), std::invalid_argument);
}

TEST(ConcurrencyTest, ObservationsFromManyThreadsAreAllCounted) {
  Registry registry;
  HistogramVec h({"t", "", "h", "h"}, {"k"});
  CounterVec c({"t", "", "c", "c"}, {"k"});
  Counter total({"t", "", "total", "t"});
  ASSERT_TRUE(registry.Register(&h).ok());
  ASSERT_TRUE(registry.Register(&c).ok());
  ASSERT_TRUE(registry.Register(&total).ok());
  constexpr int kThreads = 8;
  constexpr int kEach = 50000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Four threads share each key, so they race both to create a series and to update it.
      const std::string key = t % 2 == 0 ? "even" : "odd";
      for (int i = 0; i < kEach; ++i) {
        // 0.25 and 0.5 are exact in binary, so the sums come out the same in whatever order the
        // threads add.
        h.WithLabelValues({key}).Observe(0.25);
        c.WithLabelValues({key}).Add(0.5);
        total.Inc();
        if (i % 5000 == 0) (void)registry.ExpositionText();  // scrapes meanwhile
      }
    });
  }
  for (auto& t : threads) t.join();
  const std::string text = registry.ExpositionText();
  EXPECT_EQ(Joined(CheckExpositionText(text)), "");
  // Four threads of 50000 make 200000 observations per key; times 0.25 that is a sum of 50000, and
  // times 0.5 a counter of 100000.
  EXPECT_NE(text.find("t_h_count{k=\"even\"} 200000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("t_h_sum{k=\"odd\"} 50000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("t_h_bucket{k=\"odd\",le=\"0.25\"} 200000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("t_c{k=\"odd\"} 100000\n"), std::string::npos) << text;
  EXPECT_EQ(total.Value(), kThreads * kEach);
}

TEST(TextCheckTest, FindsTheFaultsItIsFor) {
  // Each text breaks one rule and is paired with a part of the message expected for it.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"x 1\n", "before its TYPE"},
      {"# TYPE x counter\nx -1\n", "counter below zero"},
      {"# TYPE x counter\nx{a=\"1\"} 1\nx{a=\"1\"} 2\n", "series twice"},
      {"# TYPE x counter\n# TYPE y counter\nx 1\ny 1\nx{a=\"b\"} 1\n", "not together"},
      {"# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n", "not cumulative"},
      {"# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 1\n", "differs from _count"},
      {"# TYPE x counter\nx{a=\"\\q\"} 1\n", "bad escape"},
      {"# TYPE x counter\nx 1e+\n", "bad value"},
      {"# TYPE x counter\nx 1", "does not end with a line feed"},
  };
  for (const auto& [text, problem] : bad) {
    // A substring is enough, since messages also carry a line number or a family name.
    EXPECT_NE(Joined(CheckExpositionText(text)).find(problem), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace kopa::platform::prometheus
