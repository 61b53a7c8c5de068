/*
 * Checks a metrics text in two passes and returns the problems as messages, going on after a fault
 * so that one call can report several. The first pass goes line by line: HELP and TYPE lines fill
 * the family table, and sample lines are parsed by hand, assigned to a family and stored. The
 * second pass regroups the stored samples of each histogram by label set, because its rules span
 * several lines. The family table links the two, so a TYPE must come before its samples for them
 * to be judged by the right rules.
 */
#include "platform/prometheus/text_check.h"

#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <sstream>

namespace kopa::platform::prometheus {
namespace {

// A digit is refused in first place, and a colon is accepted for metric names but not for label
// names. Plain ranges keep the answer independent of the locale.
bool IsNameChar(char c, bool first, bool colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':') ||
         (!first && c >= '0' && c <= '9');
}

bool ValidName(const std::string& s, bool colon) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!IsNameChar(s[i], i == 0, colon)) return false;
  }
  return true;
}

// A sample value as Go's ParseFloat reads it, or the text format's infinities.
std::optional<double> ParseValue(const std::string& s) {
  if (s == "+Inf") return INFINITY;
  if (s == "-Inf") return -INFINITY;
  if (s == "NaN") return NAN;
  if (s.empty()) return std::nullopt;
  // strtod alone would also take "inf", "nan", hexadecimal and leading blanks, so other characters
  // are turned away first.
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return std::nullopt;
  }
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // The whole string must be used up: for "1e+" strtod stops after the 1, and the value is
  // refused.
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

// The labels sit in a sorted map, so two samples with the same labels in a different order compare
// as equal.
struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

// An empty type means that no TYPE line has been seen yet, though a HELP line or a sample may
// already have created the entry.
struct Family {
  std::string type;
  bool help = false;
  bool samples = false;
};

}  // namespace

std::vector<std::string> CheckExpositionText(const std::string& text) {
  std::vector<std::string> problems;
  auto fail = [&](size_t line, const std::string& what) {
    problems.push_back("line " + std::to_string(line) + ": " + what);
  };
  // A registry with nothing to show renders an empty text, which is therefore well-formed.
  if (text.empty()) return problems;
  if (text.back() != '\n') problems.push_back("the text does not end with a line feed");

  std::map<std::string, Family> families;
  std::string current;  // the family whose samples are being read
  // Families whose run of samples has ended; another sample of one of them means its samples are
  // split up.
  std::set<std::string> finished;
  std::set<std::string> series;
  std::vector<Sample> samples;

  std::istringstream lines(text);
  std::string line;
  size_t n = 0;
  // getline also yields a last line that lacks its line feed, hence the separate test on the whole
  // text above.
  while (std::getline(lines, line)) {
    ++n;
    if (line.empty()) {
      fail(n, "empty line");
      continue;
    }
    if (line.back() == ' ' || line.back() == '\t') fail(n, "trailing blank");
    if (line[0] == '#') {
      std::istringstream parts(line);
      std::string hash, kind, name;
      parts >> hash >> kind >> name;
      if (hash != "#" || (kind != "HELP" && kind != "TYPE")) {
        fail(n, "comment that is neither HELP nor TYPE");
        continue;
      }
      if (!ValidName(name, true)) fail(n, "bad metric name " + name);
      Family& f = families[name];
      if (f.samples) fail(n, kind + " after the samples of " + name);
      if (kind == "HELP") {
        if (f.help) fail(n, "second HELP for " + name);
        f.help = true;
        const std::string prefix = "# HELP " + name + " ";
        // The stream above splits at any run of blanks, so the exact single blanks are checked
        // here on the raw line.
        if (line.rfind(prefix, 0) != 0) fail(n, "HELP without a text separator");
        // "# HELP x" has 8 characters but its prefix 9; without the min, substr would throw for a
        // start past the end.
        const std::string help = line.substr(std::min(line.size(), prefix.size()));
        for (size_t i = 0; i < help.size(); ++i) {
          if (help[i] == '\\') {
            if (i + 1 >= help.size() || (help[i + 1] != '\\' && help[i + 1] != 'n')) fail(n, "bad escape in HELP");
            // Steps over the escaped character, so that the second backslash of an escaped pair
            // does not start a new escape.
            ++i;
          }
        }
      } else {
        std::string type, extra;
        parts >> type;
        if (parts >> extra) fail(n, "text after the TYPE");
        if (!f.type.empty()) fail(n, "second TYPE for " + name);
        if (type != "counter" && type != "gauge" && type != "histogram" && type != "summary" && type != "untyped") {
          fail(n, "unknown type " + type);
        }
        f.type = type;
      }
      continue;
    }
    // A sample: name, optional labels, value.
    Sample s;
    size_t i = 0;
    while (i < line.size() && IsNameChar(line[i], i == 0, true)) ++i;
    s.name = line.substr(0, i);
    if (s.name.empty()) {
      fail(n, "sample without a name");
      continue;
    }
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        size_t start = i;
        while (i < line.size() && IsNameChar(line[i], i == start, false)) ++i;
        std::string label = line.substr(start, i - start);
        // Label names starting with two underscores are reserved for Prometheus itself.
        if (!ValidName(label, false) || label.rfind("__", 0) == 0) fail(n, "bad label name " + label);
        if (i + 1 >= line.size() || line[i] != '=' || line[i + 1] != '"') {
          fail(n, "label without =\"");
          break;
        }
        i += 2;
        std::string value;
        bool closed = false;
        // Reads up to the first unescaped quote. Braces, commas and blanks inside the value are
        // plain characters, which is why the line cannot simply be split at them.
        while (i < line.size()) {
          char c = line[i++];
          if (c == '"') {
            closed = true;
            break;
          }
          if (c == '\\') {
            if (i >= line.size()) break;
            char e = line[i++];
            if (e == 'n') {
              value += '\n';
            } else if (e == '\\' || e == '"') {
              value += e;
            } else {
              fail(n, "bad escape in a label value");
            }
          } else {
            value += c;
          }
        }
        if (!closed) fail(n, "label value not closed");
        // emplace keeps the first value when a label is repeated.
        if (!s.labels.emplace(label, value).second) fail(n, "label " + label + " twice");
        // The comma is optional here, so one right before the closing brace passes too.
        if (i < line.size() && line[i] == ',') ++i;
      }
      if (i >= line.size() || line[i] != '}') {
        fail(n, "labels not closed");
        continue;
      }
      ++i;
    }
    if (i >= line.size() || line[i] != ' ') {
      fail(n, "no blank before the value");
      continue;
    }
    std::istringstream rest(line.substr(i + 1));
    std::string value, timestamp, extra;
    // The timestamp may be missing; a third word is a fault.
    rest >> value >> timestamp >> extra;
    if (!extra.empty()) fail(n, "text after the timestamp");
    std::optional<double> v = ParseValue(value);
    if (!v) fail(n, "bad value " + value);
    // A bad value is stored as 0, so it does not also set off the counter check below.
    s.value = v.value_or(0);

    // The family of the sample: its own name, or the histogram's base name.
    std::string family = s.name;
    // A suffix counts only if the base is a declared histogram: h_count belongs to h then, while a
    // counter named x_count remains its own family.
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      const std::string sfx = suffix;
      if (s.name.size() > sfx.size() && s.name.compare(s.name.size() - sfx.size(), sfx.size(), sfx) == 0) {
        const std::string base = s.name.substr(0, s.name.size() - sfx.size());
        // contains comes first because indexing would add an empty family for the base name.
        if (families.contains(base) && families[base].type == "histogram") family = base;
      }
    }
    Family& f = families[family];
    if (f.type.empty()) fail(n, "sample of " + family + " before its TYPE");
    // For samples in the order x, y, x, the change to y puts x into finished, and the third sample
    // is reported.
    if (family != current) {
      if (finished.contains(family)) fail(n, "samples of " + family + " are not together");
      if (!current.empty()) finished.insert(current);
      current = family;
    }
    f.samples = true;
    // Name and sorted labels identify the series, for example x|a=1, whatever the label order in
    // the text.
    std::string key = s.name;
    for (const auto& [k, val] : s.labels) key += "|" + k + "=" + val;
    if (!series.insert(key).second) fail(n, "series twice: " + key);
    // Written as a negation so that NaN, which fails every comparison, is reported as well.
    if (f.type == "counter" && !(s.value >= 0)) fail(n, "counter below zero");
    if (f.type == "histogram") {
      if (s.name == family) fail(n, "histogram sample without suffix");
      if (s.name == family + "_bucket" && !s.labels.contains("le")) fail(n, "bucket without le");
      if (s.name != family + "_bucket" && s.labels.contains("le")) fail(n, "le outside a bucket");
    }
    samples.push_back(std::move(s));
  }

  // Histograms: per series, ascending le, cumulative counts, +Inf == _count.
  for (const auto& [name, f] : families) {
    if (f.type != "histogram") continue;
    // Keyed by the labels without le; each list keeps the order of the text, which the ascending
    // check depends on.
    std::map<std::map<std::string, std::string>, std::vector<std::pair<double, double>>> buckets;
    std::map<std::map<std::string, std::string>, double> counts;
    std::set<std::map<std::string, std::string>> sums;
    for (const Sample& s : samples) {
      auto labels = s.labels;
      if (s.name == name + "_bucket") {
        std::optional<double> le = ParseValue(labels["le"]);
        if (!le) problems.push_back(name + ": bad le " + labels["le"]);
        // Without le the bucket's labels equal those of the _sum and _count samples, so the three
        // can be matched.
        labels.erase("le");
        buckets[labels].emplace_back(le.value_or(0), s.value);
      } else if (s.name == name + "_count") {
        counts[labels] = s.value;
      } else if (s.name == name + "_sum") {
        sums.insert(labels);
      }
    }
    for (const auto& [labels, list] : buckets) {
      for (size_t i = 1; i < list.size(); ++i) {
        // The negated test also catches equal bounds and NaN.
        if (!(list[i].first > list[i - 1].first)) problems.push_back(name + ": le not ascending");
        if (list[i].second < list[i - 1].second) problems.push_back(name + ": bucket counts not cumulative");
      }
      if (list.empty() || !std::isinf(list.back().first)) {
        problems.push_back(name + ": no +Inf bucket");
      } else if (!counts.contains(labels) || counts[labels] != list.back().second) {
        // contains is tested before the index, so the lookup never adds to counts; the size
        // comparison after the loop relies on that.
        problems.push_back(name + ": +Inf bucket differs from _count");
      }
      if (!sums.contains(labels)) problems.push_back(name + ": no _sum");
    }
    // A series with _count but no bucket is never visited by the loop above and shows up as a
    // difference in size.
    if (counts.size() != buckets.size()) problems.push_back(name + ": _count without buckets");
  }
  return problems;
}

}  // namespace kopa::platform::prometheus
