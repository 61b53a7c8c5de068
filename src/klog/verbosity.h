// The logger's flag values: verbosity (v), vmodule patterns, the trace point
// (log_backtrace_at) and the standard-error threshold (stderrthreshold).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "klog/klog.h"
#include "utils/flag/flags.h"

namespace kopa::klog {

// Flag v: the verbosity level that V reads, stored atomically.
class Level final : public utils::flag::Getter, public utils::flag::zeroValuer {
 public:
  int32_t get() const { return detail::verbosity.load(std::memory_order_relaxed); }

  // A decimal 32-bit number; the per-call-site cache is kept.
  kopa::Error Set(const std::string& text) override;
  std::string String() const override;
  std::any Get() const override { return get(); }
  std::string ZeroString() const override { return "0"; }
};

// One vmodule entry: a base-name pattern and its level.
struct modulePat {
  std::string pattern;
  bool literal = false;  // no \ * ? [ ] in the pattern: compared as is
  int32_t level = 0;
  bool match(std::string_view file) const;
};

// The vmodule list. Its flag operations take the logging lock.
class moduleSpec final : public utils::flag::Getter, public utils::flag::zeroValuer {
 public:
  std::vector<modulePat> filter;

  // pattern=N items separated by commas; empty items and level 0 are dropped.
  kopa::Error Set(const std::string& text) override;
  std::string String() const override;
  std::any Get() const override { return {}; }
  std::string ZeroString() const override { return ""; }
};

// The trace point: a stack dump is appended to the line logged from file:line.
class traceLocation final : public utils::flag::Getter, public utils::flag::zeroValuer {
 public:
  std::string file;
  int64_t line = 0;

  bool isSet() const { return line > 0; }
  // The line numbers agree and file, cut after its last '/', equals the trace file.
  bool match(std::string_view file, int64_t line) const;

  kopa::Error Set(const std::string& text) override;
  std::string String() const override;
  std::any Get() const override { return {}; }
  std::string ZeroString() const override { return ":0"; }
};

// stderrthreshold: a severity name in any case, or any 32-bit number.
class severityFlag final : public utils::flag::Getter, public utils::flag::zeroValuer {
 public:
  explicit severityFlag(std::atomic<severity>* threshold) : threshold_(threshold) {}
  kopa::Error Set(const std::string& text) override;
  std::string String() const override;
  std::any Get() const override { return threshold_->load(); }
  std::string ZeroString() const override { return "0"; }

 private:
  std::atomic<severity>* threshold_;
};

// The index of a severity name ("warning" and "WARNING" alike), or -1.
int severityByName(std::string_view name);

// Installs a new verbosity and, with setFilter, a new vmodule list (emptying
// the per-call-site cache), so that lock-free readers never see half of it.
// Called with the logging lock held.
void setVState(int32_t verbosity, std::vector<modulePat> filter, bool setFilter);

// The level of a source file: that of the first vmodule pattern matching its
// base name without extension, else 0. Called with the logging lock held.
int32_t setV(std::string_view file);

}  // namespace kopa::klog
