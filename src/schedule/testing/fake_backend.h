// An in-memory scheduler store for tests, with failures on demand.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "schedule/backend.h"

namespace kopa::schedule::testing {

// The scheduler calls the store from its pool and loop threads, so each method locks mu. The
// fields are public for tests to arrange and inspect; a test that does so while runs are under way
// must take mu itself.
class FakeBackend final : public Backend {
 public:
  Result<std::vector<Job>> GetAll() override {
    std::lock_guard lock(mu);
    // Counts down, so a value of 3 makes the next three reads fail and the fourth succeed.
    if (get_all_failures > 0) {
      --get_all_failures;
      return NewError("store down");
    }
    std::vector<Job> all;
    for (const auto& [name, job] : jobs) all.push_back(job);
    return all;
  }
  Result<std::optional<Run>> GetRun(const std::string& name) override {
    std::lock_guard lock(mu);
    if (!get_run_error.ok()) return get_run_error;
    auto it = runs.find(name);
    if (it == runs.end()) return std::optional<Run>();
    return std::optional<Run>(it->second);
  }
  Result<std::vector<Run>> GetRuns() override {
    std::lock_guard lock(mu);
    std::vector<Run> all;
    for (const auto& [name, run] : runs) all.push_back(run);
    return all;
  }
  Error Set(const Job& job) override {
    std::lock_guard lock(mu);
    ++sets;
    jobs[job.Function] = job;
    return Error();
  }
  Result<bool> SetRun(const Run& run, std::chrono::nanoseconds interval) override {
    std::lock_guard lock(mu);
    if (!set_run_error.ok()) return set_run_error;
    lock_interval = interval;
    // An existing lock is left unchanged and gives false, which is the create-if-absent answer
    // RunJob relies on.
    return runs.emplace(run.Function, run).second;
  }
  Error Touch(const Run&) override {
    std::lock_guard lock(mu);
    // Counted before the result is chosen, so failed touches count too.
    ++touches;
    return touch_error;
  }

  Job StoredJob(const std::string& name) {
    std::lock_guard lock(mu);
    // Throws std::out_of_range when no record has this name.
    return jobs.at(name);
  }
  int Touches() {
    std::lock_guard lock(mu);
    return touches;
  }

  std::mutex mu;
  std::map<std::string, Job> jobs;
  std::map<std::string, Run> runs;
  int get_all_failures = 0;
  Error get_run_error;
  Error set_run_error;
  Error touch_error;
  int sets = 0;
  int touches = 0;
  std::chrono::nanoseconds lock_interval{0};
};

}  // namespace kopa::schedule::testing
