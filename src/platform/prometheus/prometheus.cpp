/*
 * Keeps counters and histograms in atomics and renders them in the Prometheus text format. Updates
 * go straight to a CounterValue or HistogramValue; the labelled variants first find or create one
 * through Series, which is guarded by a shared mutex. On output, Registry::Gather asks each
 * registered collector for a MetricFamily snapshot, and WriteFamilyText turns it into lines.
 * Names, labels and buckets are checked when a metric is constructed and throw
 * std::invalid_argument, so the writer can emit names without checking them again.
 */
#include "platform/prometheus/prometheus.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "platform/gotext/strconv.h"
#include "platform/gotext/utf8.h"

namespace kopa::platform::prometheus {
namespace {

// Adds to a double stored as its bit pattern. If another thread changed the value in between, the
// exchange fails and reloads old, so the sum is redone from the current value and no addition is
// lost.
void AddToBits(std::atomic<uint64_t>& bits, double v) {
  uint64_t old = bits.load(std::memory_order_relaxed);
  while (!bits.compare_exchange_weak(old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + v),
                                     std::memory_order_relaxed)) {
  }
}

// Letters, '_' and ':' anywhere, digits anywhere but first: "http:x2" passes, "2x" does not.
bool ValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Stricter than metric names: no ':' and no leading "__", which Prometheus reserves for internal
// labels.
bool ValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Joins the non-empty parts with '_', so an empty Namespace with "http" and "requests" gives
// "http_requests". The joined result is what gets checked, so all parts empty is an error too.
std::string FullName(const Opts& opts) {
  std::string name;
  for (const std::string* part : {&opts.Namespace, &opts.Subsystem, &opts.Name}) {
    if (part->empty()) continue;
    if (!name.empty()) name += '_';
    name += *part;
  }
  if (!ValidMetricName(name)) throw std::invalid_argument("invalid metric name " + gotext::Quote(name));
  return name;
}

std::vector<std::string> CheckedLabelNames(std::vector<std::string> names, bool histogram) {
  for (const std::string& n : names) {
    if (!ValidLabelName(n)) throw std::invalid_argument("invalid label name " + gotext::Quote(n));
    // The writer adds its own "le" to each bucket line, and a user label of that name would appear
    // twice.
    if (histogram && n == "le") throw std::invalid_argument("\"le\" is not allowed as label name in histograms");
  }
  return names;
}

std::vector<double> CheckedBuckets(std::vector<double> bounds) {
  // The +Inf bucket is implicit, as HistogramValue adds a counter for it, so {0.1, 1, +Inf} is
  // stored as {0.1, 1}.
  if (!bounds.empty() && std::isinf(bounds.back()) && bounds.back() > 0) bounds.pop_back();
  for (size_t i = 1; i < bounds.size(); ++i) {
    // Equal neighbours are refused as well. Written as a negation so that a NaN next to another
    // bound fails too. Observe's binary search depends on this order.
    if (!(bounds[i] > bounds[i - 1])) throw std::invalid_argument("histogram buckets must be in increasing order");
  }
  return bounds;
}

// Label pairs of a series, sorted by name as Go's client keeps them.
std::vector<std::pair<std::string, std::string>> LabelPairs(const std::vector<std::string>& names,
                                                            const std::vector<std::string>& values) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Both lists are in declaration order and of equal length, which Series::Get ensures before it
  // creates a child.
  for (size_t i = 0; i < names.size(); ++i) pairs.emplace_back(names[i], values[i]);
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

// Go's writeFloat of the text format.
void AppendFloat(std::string& out, double f) {
  if (f == 1) {
    out += '1';
  } else if (f == 0) {
    // Negative zero compares equal to zero, so it is written as "0" as well.
    out += '0';
  } else if (f == -1) {
    out += "-1";
  } else if (std::isnan(f)) {
    out += "NaN";
  } else if (std::isinf(f)) {
    out += f > 0 ? "+Inf" : "-Inf";
  } else {
    // Precision -1 asks for the shortest digits that read back as the same double.
    gotext::AppendFloat(out, f, 'g', -1, 64);
  }
}

// Label values escape '\', '"' and line feeds; help texts only '\' and line feeds.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// Writes the name, suffix and label set, with the extra label last: "x_bucket{a="b",le="0.5"}".
// Without any labels the braces are left out entirely.
void AppendSampleName(std::string& out, const std::string& name, std::string_view suffix, const Metric& m,
                      std::string_view extraName = {}, double extraValue = 0) {
  out += name;
  out += suffix;
  if (m.labels.empty() && extraName.empty()) return;
  out += '{';
  bool first = true;
  for (const auto& [label, value] : m.labels) {
    if (!first) out += ',';
    first = false;
    out += label;
    out += "=\"";
    AppendEscaped(out, value, true);
    out += '"';
  }
  if (!extraName.empty()) {
    if (!first) out += ',';
    out += extraName;
    out += "=\"";
    AppendFloat(out, extraValue);
    out += '"';
  }
  out += '}';
}

}  // namespace

void CounterValue::Add(double v) {
  if (v < 0) throw std::invalid_argument("counter cannot decrease in value");
  // Whole amounts go to an integer, which stays exact past 2^53 where a double would start to drop
  // increments of 1. The bound keeps the cast within uint64_t, whose limit is about 1.8e19.
  // Fractions, NaN and infinity go to the double.
  if (v == std::floor(v) && v < 1e19) {
    whole_.fetch_add(static_cast<uint64_t>(v), std::memory_order_relaxed);
  } else {
    AddToBits(fraction_, v);
  }
}

double CounterValue::Value() const {
  // The two parts are read separately, but one Add touches only one of them, so an addition in
  // progress is seen whole or not at all.
  return std::bit_cast<double>(fraction_.load(std::memory_order_relaxed)) +
         static_cast<double>(whole_.load(std::memory_order_relaxed));
}

// Keeps the pointer, not a copy, so the bounds must outlive this object and stay unchanged. One
// counter more than there are bounds is allocated, the last being +Inf.
HistogramValue::HistogramValue(const std::vector<double>* bounds)
    : bounds_(bounds), counts_(new std::atomic<uint64_t>[bounds->size() + 1]) {
  for (size_t i = 0; i <= bounds_->size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void HistogramValue::Observe(double v) {
  // The first bucket whose upper bound is at least v; NaN falls into +Inf.
  const size_t i = static_cast<size_t>(
      std::lower_bound(bounds_->begin(), bounds_->end(), v, [](double bound, double x) { return !(bound >= x); }) -
      bounds_->begin());
  // Only the matching bucket is counted; Snapshot does the adding up. With bounds {1, 5}, the
  // value 1 goes to index 0, 3 to index 1 and 7 to index 2, the +Inf counter.
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  AddToBits(sumBits_, v);
}

// Turns per-bucket counts into the running totals the format wants: counts 2, 3 and 1 become
// buckets 2 and 5 with a count of 6.
void HistogramValue::Snapshot(Metric& out) const {
  uint64_t cumulative = 0;
  out.buckets.clear();
  for (size_t i = 0; i < bounds_->size(); ++i) {
    cumulative += counts_[i].load(std::memory_order_relaxed);
    out.buckets.emplace_back((*bounds_)[i], cumulative);
  }
  // The count is the +Inf bucket, so that the two always agree.
  out.count = cumulative + counts_[bounds_->size()].load(std::memory_order_relaxed);
  // Read apart from the counts, so an observation made meanwhile may be in the sum and not in the
  // count, or the reverse.
  out.sum = std::bit_cast<double>(sumBits_.load(std::memory_order_relaxed));
}

namespace detail {

template <class Child>
Series<Child>::Series(std::string fullName, std::vector<std::string> labelNames)
    : fullName_(std::move(fullName)), labelNames_(std::move(labelNames)) {}

// Finds or creates the child for a set of label values, given in the order of the label names. The
// reference stays good as the map grows, because each child is allocated on its own. The bounds
// matter only for a new histogram child, which keeps the pointer.
template <class Child>
Child& Series<Child>::Get(std::initializer_list<std::string_view> values, const std::vector<double>* bounds) {
  if (values.size() != labelNames_.size()) {
    throw std::invalid_argument(fullName_ + ": " + std::to_string(labelNames_.size()) + " label values expected, " +
                                std::to_string(values.size()) + " given");
  }
  std::vector<std::string> key(values.begin(), values.end());
  {
    // Existing series need only the shared lock, so threads updating known series do not block
    // each other here.
    std::shared_lock lock(mu_);
    if (auto it = children_.find(key); it != children_.end()) return *it->second;
  }
  for (const std::string& v : key) {
    // Checked only on a miss, since a key already in the map passed this before.
    if (!gotext::ValidString(v)) throw std::invalid_argument("label value " + gotext::Quote(v) + " is not valid UTF-8");
  }
  std::unique_lock lock(mu_);
  auto& child = children_[key];
  // Another thread may have created the child between the two locks; replacing it would lose its
  // counts and leave that thread's reference dangling.
  if (child == nullptr) {
    if constexpr (std::is_same_v<Child, HistogramValue>) {
      child = std::make_unique<Child>(bounds);
    } else {
      child = std::make_unique<Child>();
    }
  }
  return *child;
}

// Calls fill for each child with the labels already set. The shared lock is held throughout, so
// fill must not call Get on the same series, which may want the exclusive lock.
template <class Child>
template <class Fill>
void Series<Child>::ForEach(Fill fill) const {
  std::shared_lock lock(mu_);
  for (const auto& [values, child] : children_) {
    Metric m;
    m.labels = LabelPairs(labelNames_, values);
    fill(*child, m);
  }
}

}  // namespace detail

Counter::Counter(const Opts& opts) : name_(prometheus::FullName(opts)), help_(opts.Help) {}

MetricFamily Counter::Collect() const {
  MetricFamily f{name_, help_, MetricType::kCounter, {}};
  Metric m;
  m.value = Value();
  f.metrics.push_back(std::move(m));
  return f;
}

CounterVec::CounterVec(const Opts& opts, std::vector<std::string> labelNames)
    : help_(opts.Help), series_(prometheus::FullName(opts), CheckedLabelNames(std::move(labelNames), false)) {}

CounterValue& CounterVec::WithLabelValues(std::initializer_list<std::string_view> values) {
  return series_.Get(values, nullptr);
}

MetricFamily CounterVec::Collect() const {
  MetricFamily f{series_.fullName(), help_, MetricType::kCounter, {}};
  series_.ForEach([&](const CounterValue& c, Metric& m) {
    m.value = c.Value();
    f.metrics.push_back(std::move(m));
  });
  return f;
}

// Delegates so that the checked bounds are already on the heap when the base class, which is built
// first, needs their address.
Histogram::Histogram(const Opts& opts, std::vector<double> buckets)
    : Histogram(opts, std::make_unique<std::vector<double>>(CheckedBuckets(std::move(buckets)))) {}

// Moving the unique_ptr does not move the vector, so the pointer given to the base stays valid.
Histogram::Histogram(const Opts& opts, std::unique_ptr<std::vector<double>> bounds)
    : HistogramValue(bounds.get()), bounds_(std::move(bounds)), name_(prometheus::FullName(opts)), help_(opts.Help) {}

MetricFamily Histogram::Collect() const {
  MetricFamily f{name_, help_, MetricType::kHistogram, {}};
  Metric m;
  Snapshot(m);
  f.metrics.push_back(std::move(m));
  return f;
}

HistogramVec::HistogramVec(const Opts& opts, std::vector<std::string> labelNames, std::vector<double> buckets)
    : bounds_(CheckedBuckets(std::move(buckets))),
      help_(opts.Help),
      series_(prometheus::FullName(opts), CheckedLabelNames(std::move(labelNames), true)) {}

HistogramValue& HistogramVec::WithLabelValues(std::initializer_list<std::string_view> values) {
  // Children point at this object's bounds_, so it must outlive them and must not be moved once
  // one exists.
  return series_.Get(values, &bounds_);
}

MetricFamily HistogramVec::Collect() const {
  MetricFamily f{series_.fullName(), help_, MetricType::kHistogram, {}};
  series_.ForEach([&](const HistogramValue& h, Metric& m) {
    h.Snapshot(m);
    f.metrics.push_back(std::move(m));
  });
  return f;
}

// Stores the bare pointer, so the collector must outlive its use by the registry. A second
// collector with the same full name is refused and the first one stays.
kopa::Error Registry::Register(const Collector* collector) {
  std::lock_guard lock(mu_);
  if (!collectors_.emplace(collector->FullName(), collector).second) {
    return NewError("duplicate metrics collector registration attempted");
  }
  return kopa::Error();
}

std::vector<MetricFamily> Registry::Gather() const {
  std::vector<MetricFamily> families;
  // Held while collectors run, so a Collect must not call back into the same registry.
  std::lock_guard lock(mu_);
  for (const auto& [name, collector] : collectors_) {
    MetricFamily f = collector->Collect();
    // A labelled metric without any series yet is left out, header lines included.
    if (f.metrics.empty()) continue;
    // Series in the order of their label values, as Go's client sorts them.
    std::sort(f.metrics.begin(), f.metrics.end(), [](const Metric& a, const Metric& b) {
      for (size_t i = 0; i < a.labels.size() && i < b.labels.size(); ++i) {
        // The first differing value decides. Labels were sorted by name, so within a family equal
        // positions hold the same label.
        if (a.labels[i].second != b.labels[i].second) return a.labels[i].second < b.labels[i].second;
      }
      return a.labels.size() < b.labels.size();
    });
    families.push_back(std::move(f));
  }
  return families;
}

std::string Registry::ExpositionText() const {
  std::string out;
  for (const MetricFamily& f : Gather()) WriteFamilyText(out, f);
  return out;
}

Registry& DefaultRegistry() {
  // Never deleted, so it is still usable by code that runs during static destruction at exit.
  static Registry* registry = new Registry();
  return *registry;
}

// Appends one family: the help and type lines, then one line per counter series, or for a
// histogram series its buckets, sum and count.
void WriteFamilyText(std::string& out, const MetricFamily& family) {
  out += "# HELP ";
  out += family.name;
  out += ' ';
  AppendEscaped(out, family.help, false);
  out += "\n# TYPE ";
  out += family.name;
  out += family.type == MetricType::kCounter ? " counter\n" : " histogram\n";
  for (const Metric& m : family.metrics) {
    if (family.type == MetricType::kCounter) {
      AppendSampleName(out, family.name, "", m);
      out += ' ';
      AppendFloat(out, m.value);
      out += '\n';
      continue;
    }
    for (const auto& [bound, cumulative] : m.buckets) {
      AppendSampleName(out, family.name, "_bucket", m, "le", bound);
      out += ' ';
      gotext::AppendUint(out, cumulative);
      out += '\n';
    }
    // The +Inf bucket is not in m.buckets and is written from m.count, so it equals the "_count"
    // line below.
    AppendSampleName(out, family.name, "_bucket", m, "le", std::numeric_limits<double>::infinity());
    out += ' ';
    gotext::AppendUint(out, m.count);
    out += '\n';
    AppendSampleName(out, family.name, "_sum", m);
    out += ' ';
    AppendFloat(out, m.sum);
    out += '\n';
    AppendSampleName(out, family.name, "_count", m);
    out += ' ';
    gotext::AppendUint(out, m.count);
    out += '\n';
  }
}

}  // namespace kopa::platform::prometheus
