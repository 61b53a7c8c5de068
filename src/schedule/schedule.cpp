/*
 * Finds due jobs in a shared store and runs each one under a run lock kept there. The loop thread
 * from Start calls CheckIfNeedToRunJobs, which queues due jobs on run_pool_; there RunJob takes
 * the lock, has CallJob run the function on job_pool_, and keeps its own thread free to touch the
 * lock meanwhile. registerLock_ guards funcMap_ and runningLock_ guards running_, and neither is
 * held while a job function runs. For the process-wide scheduler, InitScheduler must come before
 * Instance.
 */
#include "schedule/schedule.h"

#include <atomic>
#include <future>
#include <stdexcept>

#include "internal/controller/metrics/metrics.h"
#include "klog/klog.h"
#include "platform/gotext/print.h"
#include "utils/panic.h"

namespace kopa::schedule {
namespace {

// Records the time a job function took, however it returns.
class DurationObserver {
 public:
  explicit DurationObserver(const std::string& name) : name_(name), start_(std::chrono::steady_clock::now()) {}
  ~DurationObserver() {
    // Taken from the steady clock rather than the scheduler's own clock, so setting the wall clock
    // during a run cannot distort the duration.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    metrics::SchedulerProcessingDurationHist.WithLabelValues({name_}).Observe(seconds);
  }

 private:
  // A reference, so the string must outlive the observer; in CallJob it is the parameter, which
  // does.
  const std::string& name_;
  std::chrono::steady_clock::time_point start_;
};

// Lives as long as the process: its loop and runs may still be under way
// while static objects are destroyed at exit.
std::atomic<Scheduler*> instance{nullptr};

}  // namespace

Scheduler::Scheduler(std::shared_ptr<Backend> backend, SchedulerOptions options)
    : backend_(std::move(backend)),
      options_(options),
      job_pool_(options.max_parallel_runs),
      run_pool_(options.max_parallel_runs) {
  std::tie(stop_, cancel_stop_) = Context::Background().WithCancel();
}

Scheduler::~Scheduler() {
  // Cancelling first wakes the loop from either of its waits, so the join need not sit out a check
  // interval. The join must end before the members go, since the loop still submits to run_pool_.
  cancel_stop_();
  if (loop_.joinable()) loop_.join();
}

void Scheduler::Start() {
  loop_ = std::thread([this] { utils::OutputPanicAndExit([this] { RunSchedulerLoop(); }); });
}

Error Scheduler::Register(const std::string& name, std::chrono::nanoseconds period, JobFunc function) {
  // An equal period passes: 1h at an interval of 1h is accepted, 59min is refused. The return
  // comes before funcMap_ is changed.
  if (options_.check_interval > period) {
    return gotext::Errorf(
        "failed registering %s to scheduler since its execution time (%s) is shorter than the scheduler's "
        "interval(%s)",
        name, period, options_.check_interval);
  }
  {
    std::lock_guard lock(registerLock_);
    funcMap_[name] = std::move(function);
  }
  auto jobs = backend_->GetAll();
  if (!jobs.ok()) return jobs.error();
  for (Job& job : *jobs) {
    if (job.Function != name) continue;
    if (job.RunEvery == period) return Error();
    // Only the period changes in the record just read, so the last run and result survive. With a
    // last run at 10:00, going from 1h to 2h moves the due time from 11:00 to 12:00.
    job.RunEvery = period;
    return backend_->Set(job);
  }
  return backend_->Set(Job{.Function = name, .RunEvery = period});
}

void Scheduler::RunSchedulerLoop() {
  while (!stop_.WaitFor(options_.check_interval)) {
    // The count starts at 1 again for each interval's check. With the default retry_pause the
    // pauses are 5s, 10s, 15s and so on until a check succeeds.
    for (int64_t failures = 1;; ++failures) {
      Error err = CheckIfNeedToRunJobs();
      if (err.ok()) break;
      const auto pause = options_.retry_pause * failures;
      klog::Error("error while checking run jobs retrying in ",
                  std::chrono::duration_cast<std::chrono::seconds>(pause).count(), " seconds.  error:",
                  gotext::Sprintf("%T , %s", err, err));
      if (stop_.WaitFor(pause)) return;
    }
  }
}

Error Scheduler::CheckIfNeedToRunJobs() {
  klog::V(1).Info("Scheduler: checking if need to run any jobs");
  auto jobs = backend_->GetAll();
  if (!jobs.ok()) return jobs.error();
  const Time now = options_.clock->Now();
  for (Job& job : *jobs) {
    // A job whose period ends exactly now is not yet due. A zero LastRun lies so far back that a
    // newly stored job is due at once.
    if (!job.LastRun.Add(job.RunEvery).Before(now)) continue;
    {
      std::lock_guard lock(runningLock_);
      if (!running_.insert(job.Function).second) continue;  // its run is still queued or under way here
    }
    run_pool_.Submit([this, job = std::move(job)]() mutable {
      // Copied because job is moved away on the next line, while the erase still needs the name.
      const std::string name = job.Function;
      RunJob(std::move(job));
      std::lock_guard lock(runningLock_);
      running_.erase(name);
    });
  }
  return Error();
}

void Scheduler::RunJob(Job job) {
  const std::string& name = job.Function;
  auto held = backend_->GetRun(name);
  if (!held.ok()) {
    klog::Error("error while getting Scheduler Run ", held.error());
    return;
  }
  if (held->has_value()) return;  // a run is under way somewhere

  const Run run{.Function = name, .LastUpdated = options_.clock->Now()};
  // Two controllers may both have found no lock above; the flag returned here decides which one
  // goes on.
  auto created = backend_->SetRun(run, options_.touch_interval);
  if (!created.ok()) {
    klog::Error("error while running job", created.error());
    return;
  }
  if (!*created) return;  // another controller took it first

  klog::V(1).Info("Scheduler: Running job ", name);
  // The task holds its own share because get() below may return before set_value has finished with
  // the promise.
  auto handover = std::make_shared<std::promise<RunResult>>();
  std::future<RunResult> result = handover->get_future();
  job_pool_.Submit([this, name, handover] { handover->set_value(CallJob(name)); });
  // Each timeout touches the lock once: with 20s, a job of 50s is touched at about 20s and 40s. A
  // failed touch is only logged and the wait goes on.
  while (result.wait_for(options_.touch_interval) != std::future_status::ready) {
    if (Error err = backend_->Touch(run); !err.ok()) klog::Errorf("failed to touch job %s: %s", name, err);
  }

  job.LastResult = result.get();
  // The period counts from the end of the run: an hourly job that runs from 10:00 to 10:10 is due
  // after 11:10.
  job.LastRun = options_.clock->Now();
  if (job.LastResult.Success) {
    klog::Info("Scheduler: job " + name + " finished succesfully");
  } else {
    klog::Info("Scheduler: job " + name + " finished with error " + job.LastResult.Error);
  }
  if (Error err = backend_->Set(job); !err.ok()) klog::Errorf("failed to update job %s: %s", name, err);
}

RunResult Scheduler::CallJob(const std::string& name) {
  JobFunc function;
  {
    std::lock_guard lock(registerLock_);
    // Copied out so that the call below runs without registerLock_ and other jobs can register or
    // start meanwhile.
    if (auto it = funcMap_.find(name); it != funcMap_.end()) function = it->second;
  }
  if (!function) {
    klog::Error("missing function with name ", name, " from schedule");
    return {.Success = false, .Error = "function " + name + " not found", .Time = options_.clock->Now()};
  }
  Error err;
  {
    DurationObserver observe(name);
    err = function();
  }
  if (!err.ok()) {
    metrics::SchedulerProcessingErrorsCnt.WithLabelValues({name}).Inc();
    return {.Success = false, .Error = gotext::Sprintf("%T: , %s", err, err), .Time = options_.clock->Now()};
  }
  return {.Success = true, .Error = "", .Time = options_.clock->Now()};
}

void InitScheduler(std::shared_ptr<Backend> backend, std::chrono::nanoseconds check_interval) {
  auto scheduler = std::make_unique<Scheduler>(std::move(backend), SchedulerOptions{.check_interval = check_interval});
  Scheduler* expected = nullptr;
  // On failure the unique_ptr still owns the new scheduler and destroys it during the throw; its
  // loop was not started, so there is nothing to join.
  if (!instance.compare_exchange_strong(expected, scheduler.get())) {
    throw std::logic_error("InitScheduler is called a second time");
  }
  scheduler.release()->Start();
}

Scheduler& Instance() {
  Scheduler* scheduler = instance.load();
  if (scheduler == nullptr) throw std::logic_error("the scheduler is used before InitScheduler");
  return *scheduler;
}

}  // namespace kopa::schedule
