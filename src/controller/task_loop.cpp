/*
 * Serves the queue named "controller" with a reserver thread, a set of workers and an extender.
 * The reserver takes no more tasks than there are idle workers and passes them through
 * TaskHandover; a worker runs doTask, which calls Dispatch, records the outcome and marks the task
 * done unless an error came back. Meanwhile the extender renews the reservations listed in
 * HeldTasks. Dispatch reads the handler table without a lock, so registerTaskHandlers has to be
 * finished before Listen starts the threads.
 */
#include "controller/task_loop.h"

#include <typeinfo>

#include "cent_common/redact.h"
#include "controller/controller.h"
#include "internal/controller/metrics/metrics.h"
#include "klog/klog.h"
#include "kopaqueue/keys.h"
#include "kopaqueue/task_forms.h"
#include "platform/gotext/print.h"
#include "utils/panic.h"
#include "utils/retry_backoff.h"

namespace kopa::controller {
namespace {

using SteadyClock = std::chrono::steady_clock;
using cent_common::Task;

constexpr std::string_view kControllerQueue = "controller";

// The message as Go prints a pointer to it with %v ("&{...}"), secrets redacted.
std::string TaskText(const Task& task) {
  std::string text = "&{}";
  cent_common::VisitTask(task, [&](const auto& message) {
    // Redaction works on a copy, so the handler still gets the message with its secrets.
    auto shown = message;
    cent_common::RedactSecrets(shown);
    text = "&" + gotext::Sprintf("%v", shown);
  });
  return text;
}

}  // namespace

// ---- the dispatch table ----

template <class M>
void Controller::handle(std::string_view logWord, std::string_view failure, Error (Controller::*handler)(const M&)) {
  taskHandlers_[typeid(M)] = [this, logWord, failure, handler](int worker, const Task& task) {
    const M& message = static_cast<const M&>(task);
    klog::V(8).Info("(worker ", worker, logWord, message.RequestId);
    Error err = (this->*handler)(message);
    if (err.ok()) return Dispatched{true, Error()};
    return Dispatched{false, gotext::Errorf(failure, err)};
  };
}

// One row per message kind. A kind without a row is left reserved: a
// controller that knows it may share the store.
void Controller::registerTaskHandlers() {
  handle<cent_common::RestartVmResponse>(")RestartVmResponse: ", "failed processing RestartVMResponse task: %w",
                                         &Controller::processRestartVMResponse);
  handle<cent_common::NodeConfigResponse>(")NodeConfigResponse: ", "failed processing Node Config Response task: %w",
                                          &Controller::processNodeConfigResponse);
  handle<cent_common::PKGInstallResponse>(")PKGInstallResponse: ", "failed processing Node Upgrade Response task: %w",
                                          &Controller::processNodeUpgradeResponse);
  handle<cent_common::TerminateVmResponse>(")TerminateVmResponse: ", "failed processing Terminate VM Response task: %w",
                                           &Controller::processTerminateVMResponse);
  handle<cent_common::StartVmResponse>(")StartVmResponse: ", "failed processing Start VM Response task: %w",
                                       &Controller::processStartVMResponse);
  handle<cent_common::RequestProgressUpdate>(")RequstProgressUpdate: ", "failed processing Progress Update task: %w",
                                             &Controller::processProgressUpdate);
  handle<cent_common::SaveImageProgress>(")SaveImageProgress: ", "failed processing Save Image Progress task: %w",
                                         &Controller::processSaveImageProgress);
  handle<cent_common::NodeUnregister>(")NodeUnregister: ", "failed processing Unregister Node task: %w",
                                      &Controller::processUnregisterNode);
  taskHandlers_[typeid(cent_common::PullTemplateResponse)] = [this](int worker, const Task& task) {
    const auto& response = static_cast<const cent_common::PullTemplateResponse&>(task);
    klog::V(2).Info(worker, ") Pull template request ", response.RequestId, "returned with status",
                    response.RequestStatus);
    Error err = processDistributeTaskResponse(response);
    if (err.ok()) return Dispatched{true, Error()};
    return Dispatched{false,
                      gotext::Errorf("failed processing Pull Template Response task (%s): %w", response.RequestId, err)};
  };
  taskHandlers_[typeid(cent_common::CancelPullTemplateResponse)] = [this](int worker, const Task& task) {
    const auto& response = static_cast<const cent_common::CancelPullTemplateResponse&>(task);
    klog::V(2).Info(worker, ") Cancel Pull Template request ", response.RequestId, "returned with status",
                    response.RequestStatus);
    // The background context is not tied to the loop's, so stopping the loop does not cancel this
    // call.
    Error err = processCancelPullTemplateResponse(Context::Background(), response);
    if (err.ok()) return Dispatched{true, Error()};
    return Dispatched{
        false, gotext::Errorf("failed processing Cancel Pull Template Response task (%s): %w", response.RequestId, err)};
  };
  taskHandlers_[typeid(cent_common::SaveImageResponse)] = [this](int worker, const Task& task) {
    const auto& response = static_cast<const cent_common::SaveImageResponse&>(task);
    klog::Info("(worker ", worker, ")SaveImageResponse: ", response.RequestId);
    Error err = processSaveImageResponse(response);
    return Dispatched{err.ok(), err};
  };
  // Reports are consumed whatever came of them: the node's next one brings
  // its picture anew.
  taskHandlers_[typeid(cent_common::StatusUpdate)] = [this](int worker, const Task& task) {
    const auto& update = static_cast<const cent_common::StatusUpdate&>(task);
    klog::V(8).Info("(worker ", worker, ")StatusUpdate: ", update.RequestId);
    // The failure shows only in the first field, which feeds the error metric; with the empty
    // error doTask goes on to finish the task.
    return Dispatched{processStatusUpdate(update).ok(), Error()};
  };
  taskHandlers_[typeid(cent_common::NodeStatusUpdate)] = [this](int worker, const Task& task) {
    const auto& report = static_cast<const cent_common::NodeStatusUpdate&>(task);
    klog::V(8).Info("(worker ", worker, ")", now().Unix(), " NodeStatusUpdate Started: ", report.RequestId);
    Error err = processNodeUpdate(report);
    // Logged here because the error goes no further: the result carries only whether it succeeded.
    if (!err.ok()) klog::Error("(worker ", worker, ")", now().Unix(), " NodeStatusUpdate ", err);
    klog::V(8).Info("(worker ", worker, ")", now().Unix(), " NodeStatusUpdate finished: ", report.RequestId);
    return Dispatched{err.ok(), Error()};
  };
}

Dispatched Controller::Dispatch(int worker, const Task& task) {
  auto handler = taskHandlers_.find(typeid(task));
  if (handler != taskHandlers_.end()) return handler->second(worker, task);
  const std::string text = TaskText(task);
  klog::Infof("(worker %d)Unkown task: %v", worker, text);
  // The error makes doTask return before Done, which is what leaves an unknown kind reserved.
  return Dispatched{false, gotext::Errorf("no such task, %v", text)};
}

// Starts the loop once; further calls return early while loop_ is set. Without that check a second
// call would assign to strandedStartSweep_ while it is joinable, which terminates the process. The
// sweep has its own thread, so Listen does not wait for it.
void Controller::Listen(const Context& ctx) {
  std::lock_guard lock(loopMu_);
  if (loop_) return;
  loop_ = std::make_unique<TaskLoop>(*this, ctx);
  strandedStartSweep_ = std::thread([this, ctx] { utils::OutputPanicAndExit([&] { sweepStrandedStarts(ctx); }); });
}

// ---- the hand-over ----

size_t TaskHandover::WaitForFreeWorkers(const Context& ctx) {
  // waiting_ also counts workers whose item is on offer but not yet picked up, so those are
  // subtracted: 4 waiting and 1 offered leave 3 free. The wait condition keeps the unsigned
  // difference above 0, so a result of 0 means the context is done.
  std::unique_lock lock(mu_);
  freeCv_.wait(lock, [&] { return ctx.Done() || waiting_ > offered_.size(); });
  return ctx.Done() ? 0 : waiting_ - offered_.size();
}

void TaskHandover::Offer(taskChanWrapper item) {
  {
    std::lock_guard lock(mu_);
    offered_.push_back(std::move(item));
  }
  // Notified after the lock is released, so the woken worker does not run straight into a held
  // mutex.
  offeredCv_.notify_one();
}

std::optional<taskChanWrapper> TaskHandover::Take(const Context& ctx) {
  std::unique_lock lock(mu_);
  // Counted before the reserver is notified and under the same lock, so its test sees this worker.
  ++waiting_;
  freeCv_.notify_one();
  offeredCv_.wait(lock, [&] { return ctx.Done() || !offered_.empty(); });
  // The count drops and the item leaves under one lock, so the number of free workers stays right:
  // 3 waiting with 1 offered becomes 2 with 0. Cancellation comes first, and items still on offer
  // are then not handed out.
  --waiting_;
  if (ctx.Done()) return std::nullopt;
  taskChanWrapper item = std::move(offered_.front());
  offered_.pop_front();
  return item;
}

void TaskHandover::WakeAll() {
  { std::lock_guard lock(mu_); }  // a waiter between its test and its wait sees the wake
  // Both waits test ctx.Done(), so each waiter has to wake, not just one.
  offeredCv_.notify_all();
  freeCv_.notify_all();
}

// ---- tasks held by workers ----

void HeldTasks::Add(const taskChanWrapper& item, SteadyClock::time_point reservedAt) {
  std::lock_guard lock(mu_);
  held_[item.queueID] = Held{item.queue, reservedAt};
}

void HeldTasks::Remove(const std::string& queueID) {
  std::lock_guard lock(mu_);
  // Erasing an unknown ID does nothing, so doTask may call this for tasks taken for good, which
  // were never added.
  held_.erase(queueID);
}

// Works in two steps: due tasks are collected under mu_, then extended without it, so Add and
// Remove do not wait for the store. The copied shared_ptr keeps the queue alive even if the entry
// is removed in between.
void HeldTasks::ExtendDue(std::chrono::nanoseconds reservation) {
  std::vector<std::pair<std::string, std::shared_ptr<kopaqueue::KopaQueue>>> due;
  {
    std::lock_guard lock(mu_);
    const auto now = SteadyClock::now();
    for (auto& [id, held] : held_) {
      // With a reservation of 60 s the extender looks every 15 s and a task is due from 30 s on,
      // so it is extended at an age of 30 to 45 s when the looks are on time.
      if (now - held.since < reservation / 2) continue;
      due.emplace_back(id, held.queue);
      // Set before the store is asked, so a failed extension is tried again only after another
      // half reservation.
      held.since = now;
    }
  }
  for (const auto& [id, queue] : due) {
    if (Error err = queue->AddTimeout({.ID = id, .Timeout = reservation}); !err.ok()) {
      klog::Errorf("failed to extend the reservation of task %q: %s", id, err);
    }
  }
}

// ---- the loop ----

TaskLoop::TaskLoop(Controller& controller, const Context& ctx) : c_(controller) {
  // A child context lets the destructor stop this loop without cancelling the caller's context.
  // The wake-up hook is set before the threads start, because the condition variables do not
  // notice a cancellation by themselves.
  std::tie(ctx_, cancel_) = ctx.WithCancel();
  wake_ = ctx_.OnCancel([this] { handover_.WakeAll(); });
  auto start = [this](std::function<void()> body) {
    threads_.emplace_back([body = std::move(body)] { utils::OutputPanicAndExit(body); });
  };
  start([this] { c_.ListenForNodeUnregister(ctx_); });
  for (int n = 0; n < c_.numWorkers; ++n) start([this, n] { worker(n); });
  start([this] { reserver(); });
  start([this] { extender(); });
}

// Cancelling must come before joining, or the threads would wait for work forever. Joining lets a
// worker finish the task it is in, and no thread is left using the members when they are
// destroyed.
TaskLoop::~TaskLoop() {
  cancel_();
  for (auto& t : threads_) t.join();
}

namespace {

// A node's status report is taken for good: the node sends the next one a
// period later, which replaces it whole, so a report lost with a crashed
// controller costs nothing, and keeping a copy of each under its reserved
// key would write every report to the store twice.
bool IsStatusReport(const Task& task) { return typeid(task) == typeid(cent_common::NodeStatusUpdate); }

}  // namespace

void TaskLoop::reserver() {
  auto queue = c_.queueManager.GetQueue(std::string(kControllerQueue));
  if (!queue.ok()) {
    klog::Errorf("cannot serve the queue %q: %s", kControllerQueue, queue.error());
    return;
  }
  // A store that fails at once would otherwise be asked again at once.
  utils::RetryBackoff retry(*c_.options_.clock);
  while (!ctx_.Done()) {
    const size_t free = handover_.WaitForFreeWorkers(ctx_);
    if (free == 0) return;
    // Capped by the idle workers, so no reserved task sits waiting for one: a BatchTaskCount of 10
    // with 3 free workers asks for 3.
    const cent_common::ReserveManyRequest request{
        .Timeout = c_.options_.taskReservation,
        .Count = std::min<int64_t>(c_.config_.BatchTaskCount, static_cast<int64_t>(free))};
    // The lambda limits the lock to the reservation itself; the waiting and the hand-over below
    // run without it.
    auto batch = [&] {
      std::lock_guard lock(c_.controllerQueueReserveLock);
      return (*queue)->ReserveMany(request, IsStatusReport);
    }();
    if (!batch.ok()) {
      ctx_.WaitFor(retry.Failed(batch.error()));
      continue;
    }
    retry.Succeeded();
    const auto reservedAt = SteadyClock::now();
    for (auto& [queueID, task] : *batch) {
      taskChanWrapper item{*queue, queueID, std::move(task)};
      // Must come before Offer: a worker could otherwise finish and call Remove first, and the
      // late entry would be extended without end. Tasks taken for good have no reservation to
      // renew.
      if (!kopaqueue::IsTakenForGood(queueID)) held_.Add(item, reservedAt);
      handover_.Offer(std::move(item));
    }
  }
}

void TaskLoop::worker(int n) {
  while (auto item = handover_.Take(ctx_)) {
    klog::V(5).Infof("(worker %d)reserving task", n);
    const std::string label = kopaqueue::TaskTypeName(*item->task);
    // This duration includes marking the task done in the store, while the sample given to
    // TaskTime ends when the handler returns.
    const auto start = SteadyClock::now();
    doTask(n, *item);
    metrics::TaskProcessingDurationHist.WithLabelValues({label}).Observe(
        std::chrono::duration<double>(SteadyClock::now() - start).count());
  }
}

// Looks four times per reservation, so a task that just missed the half-way mark is still caught
// in time. The loop ends when WaitFor reports the context done.
void TaskLoop::extender() {
  const std::chrono::nanoseconds reservation = c_.options_.taskReservation;
  while (!ctx_.WaitFor(reservation / 4)) held_.ExtendDue(reservation);
}

void TaskLoop::doTask(int worker, const taskChanWrapper& item) {
  const Task& task = *item.task;
  const Time start = c_.now();
  // The level is tested first to spare the copying and formatting in TaskText when the line would
  // not be logged.
  if (klog::V(5).Enabled()) klog::Infof("(worker %d) Task: %v", worker, TaskText(task));
  const std::string label = kopaqueue::TaskTypeName(task);
  Dispatched outcome = c_.Dispatch(worker, task);
  (outcome.succeeded ? metrics::TaskProcessingSuccessfulCnt : metrics::TaskProcessingErrorsCnt)
      .WithLabelValues({label})
      .Inc();
  c_.options_.statistics->TaskTime(task, start, c_.now());
  // Removed before the error check, so a failed task's reservation is no longer renewed, and
  // before Done, so that later looks of the extender skip a finished task.
  held_.Remove(item.queueID);
  if (!outcome.processingError.ok()) {
    klog::Errorf("failed to process task for requestId %s: %s", task.GetRequestId(), outcome.processingError);
    return;
  }
  // No reserved copy exists for such a task, so there is nothing to mark as done.
  if (kopaqueue::IsTakenForGood(item.queueID)) return;
  if (auto done = item.queue->Done(item.queueID); !done.ok()) {
    klog::Errorf("requestId %q, failed to mark taskId %q as done: %s", task.GetRequestId(), item.queueID,
                 done.error());
  }
}

}  // namespace kopa::controller
