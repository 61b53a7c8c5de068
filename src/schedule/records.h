// The scheduler's records as they are stored: JSON written the way Go's
// json.Encoder writes them (times in RFC 3339, durations in nanoseconds, a
// closing newline), so controllers of either kind read each other's records.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/base/fields.h"
#include "platform/base/time.h"

namespace kopa::schedule {

// The outcome of one run.
struct RunResult {
  static constexpr std::string_view kGoName = "RunResult";
  bool Success = false;
  std::string Error{};  // empty on success
  ::kopa::Time Time{};  // when the job function returned

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Success", self.Success, {.json = "success"});
    v("Error", self.Error, {.json = "error"});
    v("Time", self.Time, {.json = "time"});
  }
};

// The stored schedule of one job, at "/schedule/jobs/<Function>".
struct Job {
  static constexpr std::string_view kGoName = "Job";
  std::string Function{};
  std::chrono::nanoseconds RunEvery{0};
  ::kopa::Time LastRun{};  // the zero time until the first run ended
  RunResult LastResult{};

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Function", self.Function, {.json = "function"});
    v("RunEvery", self.RunEvery, {.json = "run_every"});
    v("LastRun", self.LastRun, {.json = "last_run"});
    v("LastResult", self.LastResult, {.json = "last_result"});
  }
};

// The run lock of one job, at "/schedule/runs/<Function>" under a lease.
struct Run {
  static constexpr std::string_view kGoName = "Run";
  std::string Function{};
  ::kopa::Time LastUpdated{};  // when the lock was taken

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Function", self.Function, {.json = "function"});
    v("LastUpdated", self.LastUpdated, {.json = "last_updated"});
  }
};

}  // namespace kopa::schedule
