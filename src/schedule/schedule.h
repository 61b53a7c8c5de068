// The job scheduler: named periodic jobs that run on exactly one of the
// controllers sharing a store. Each process keeps its own table from job name
// to function; the schedule (period, last run, last result) and the run locks
// live in the store, so the due test and the single-runner rule hold across
// processes.
//
//   schedule::InitScheduler(std::make_shared<schedule::ETCDBackend>(schedule::ETCDClient(base)), 30min);
//   Error err = schedule::Instance().Register("cleanQueues", 1h, [&] { return queues.CleanQueues(); });
//
// Every check interval the loop reads every job record and starts each job
// whose last run plus its period lies before now. A run takes the job's run
// lock (created only if absent, under a lease), keeps it alive while the
// function runs, and writes the result into the job record; the lock lapses
// with its lease afterwards.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "schedule/backend.h"
#include "schedule/records.h"
#include "utils/worker_pool.h"

namespace kopa::schedule {

// A job function: ok on success.
using JobFunc = std::function<Error()>;

// The keep-alive period of a run lock, and the lock duration handed to SetRun.
inline constexpr std::chrono::seconds TouchInterval{20};

struct SchedulerOptions {
  std::chrono::nanoseconds check_interval = std::chrono::minutes(30);
  std::chrono::nanoseconds touch_interval = TouchInterval;
  // After the n-th failed check in a row the loop pauses n times this.
  std::chrono::nanoseconds retry_pause = std::chrono::seconds(5);
  // Runs in parallel at most; due jobs beyond it wait for a free runner.
  size_t max_parallel_runs = 8;
  const Clock* clock = &SystemClock();
};

class Scheduler {
 public:
  Scheduler(std::shared_ptr<Backend> backend, SchedulerOptions options);
  // Stops the loop and waits for the runs under way.
  ~Scheduler();

  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds the job name with its period (refused when shorter than the check
  // interval) and stores its record when it has none or another period. The
  // function is entered even when the store fails; a second registration of a
  // name replaces it.
  Error Register(const std::string& name, std::chrono::nanoseconds period, JobFunc function);

  // One check: starts every due job in the background and returns.
  Error CheckIfNeedToRunJobs();

  // Runs one due job under its run lock and records the result; returns when
  // the run has ended.
  void RunJob(Job job);

  // Starts the loop: every check interval one check, a failed check retried
  // with a growing pause.
  void Start();

  std::chrono::nanoseconds check_interval() const { return options_.check_interval; }

 private:
  void RunSchedulerLoop();
  // Calls the job's function and gives its result.
  RunResult CallJob(const std::string& name);

  std::shared_ptr<Backend> backend_;
  SchedulerOptions options_;

  std::mutex registerLock_;
  std::map<std::string, JobFunc> funcMap_;

  // Names whose run is queued or under way in this process, so a slow run is
  // not queued again while it lasts.
  std::mutex runningLock_;
  std::set<std::string> running_;

  Context stop_ = Context::Background();
  std::function<void()> cancel_stop_;
  std::thread loop_;
  // Destroyed runners first: a run waits for its job.
  utils::WorkerPool job_pool_;
  utils::WorkerPool run_pool_;
};

// Makes the process-wide scheduler with the check interval and starts its
// loop; it lives until the process ends. Start-up calls it once: a second
// call is a programming error (std::logic_error).
void InitScheduler(std::shared_ptr<Backend> backend, std::chrono::nanoseconds check_interval);
// The process-wide scheduler; InitScheduler must have run.
Scheduler& Instance();

}  // namespace kopa::schedule
