// A small Prometheus client: counters and histograms, with or without label
// vectors, a registry, and the text exposition format (version 0.0.4) as Go's
// client writes it. Observation is lock-free on a known series.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace kopa::platform::prometheus {

// The default histogram buckets, in seconds (+Inf is implicit).
inline constexpr std::array<double, 11> DefBuckets = {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10};

// The content type of the text exposition.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// The parts of a metric's name ("namespace_subsystem_name", empty parts left
// out) and its help text.
struct Opts {
  std::string Namespace;
  std::string Subsystem;
  std::string Name;
  std::string Help;
};

// A snapshot of one series, labels sorted by name.
struct Metric {
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;                                     // counter
  std::vector<std::pair<double, uint64_t>> buckets;     // histogram: upper bound, cumulative count
  uint64_t count = 0;
  double sum = 0;
};

enum class MetricType { kCounter, kHistogram };

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kCounter;
  std::vector<Metric> metrics;
};

// Something a registry can gather one metric family from.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual const std::string& FullName() const = 0;
  virtual MetricFamily Collect() const = 0;
};

// A counter's value: only goes up.
class CounterValue {
 public:
  void Inc() { whole_.fetch_add(1, std::memory_order_relaxed); }
  // Adds v, which must not be negative (a programming fault: throws).
  void Add(double v);
  double Value() const;

 private:
  std::atomic<uint64_t> whole_{0};     // integral additions
  std::atomic<uint64_t> fraction_{0};  // the bits of a double: other additions
};

// A histogram's counts, sum and buckets.
class HistogramValue {
 public:
  explicit HistogramValue(const std::vector<double>* bounds);
  void Observe(double v);
  // Fills buckets (cumulative), count and sum.
  void Snapshot(Metric& out) const;

 private:
  const std::vector<double>* bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // per bucket, last is +Inf
  std::atomic<uint64_t> sumBits_{0};
};

namespace detail {

// The labelled series of one collector, created on first use.
template <class Child>
class Series {
 public:
  Series(std::string fullName, std::vector<std::string> labelNames);
  Child& Get(std::initializer_list<std::string_view> values, const std::vector<double>* bounds);
  template <class Fill>
  void ForEach(Fill fill) const;
  const std::vector<std::string>& labelNames() const { return labelNames_; }
  const std::string& fullName() const { return fullName_; }

 private:
  std::string fullName_;
  std::vector<std::string> labelNames_;
  mutable std::shared_mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<Child>> children_;
};

}  // namespace detail

// A counter without labels.
class Counter final : public Collector, public CounterValue {
 public:
  explicit Counter(const Opts& opts);
  const std::string& FullName() const override { return name_; }
  MetricFamily Collect() const override;

 private:
  std::string name_;
  std::string help_;
};

// Counters with labels; a series appears with its first use.
class CounterVec final : public Collector {
 public:
  CounterVec(const Opts& opts, std::vector<std::string> labelNames);
  // The series of the label values, in the order of the label names. A wrong
  // number of values or a value that is not UTF-8 is a programming fault (throws).
  CounterValue& WithLabelValues(std::initializer_list<std::string_view> values);
  const std::string& FullName() const override { return series_.fullName(); }
  MetricFamily Collect() const override;

 private:
  std::string help_;
  detail::Series<CounterValue> series_;
};

// A histogram without labels.
class Histogram final : public Collector, public HistogramValue {
 public:
  explicit Histogram(const Opts& opts, std::vector<double> buckets = {DefBuckets.begin(), DefBuckets.end()});
  const std::string& FullName() const override { return name_; }
  MetricFamily Collect() const override;

 private:
  Histogram(const Opts& opts, std::unique_ptr<std::vector<double>> bounds);
  std::unique_ptr<std::vector<double>> bounds_;
  std::string name_;
  std::string help_;
};

// Histograms with labels; a series appears with its first use.
class HistogramVec final : public Collector {
 public:
  HistogramVec(const Opts& opts, std::vector<std::string> labelNames,
               std::vector<double> buckets = {DefBuckets.begin(), DefBuckets.end()});
  HistogramValue& WithLabelValues(std::initializer_list<std::string_view> values);
  const std::string& FullName() const override { return series_.fullName(); }
  MetricFamily Collect() const override;

 private:
  std::vector<double> bounds_;
  std::string help_;
  detail::Series<HistogramValue> series_;
};

// Collectors by name; renders them in the text exposition.
class Registry {
 public:
  // Adds a collector that lives as long as the registry; a second collector
  // of the same name is refused.
  kopa::Error Register(const Collector* collector);
  // The families with at least one series, by name; series by label values.
  std::vector<MetricFamily> Gather() const;
  // The text exposition of Gather() (content type kTextContentType).
  std::string ExpositionText() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, const Collector*> collectors_;
};

// The process-wide registry.
Registry& DefaultRegistry();

// One family in the text format.
void WriteFamilyText(std::string& out, const MetricFamily& family);

}  // namespace kopa::platform::prometheus
