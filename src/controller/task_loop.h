// The task loop: node agents post their answers, progress reports and status
// reports to the queue "controller"; one reserver thread takes them in
// batches and hands each to one of NumWorkers worker threads, which run the
// handler of the message's kind (Controller::Dispatch), count and time the
// work, and mark the task done when the handler succeeded. A task whose
// handler failed stays reserved and comes back when its reservation lapses.
// A thread of its own serves "node-unregister" one task at a time. Both
// loops wait longer after each reservation that failed in a row, so a store
// that refuses at once is not asked again at once.
//
// The contract every handler follows. Messages arrive twice (a reservation
// that lapsed, a Done that failed, an agent that posted again) and late, and
// copies run at once on several controllers sharing the store. So a handler:
//   - decides "already applied" inside its own store transaction, from the
//     stored record and the message's content (request id, node id, VM
//     uuid, state), never from the task's queue id;
//   - counts "already applied" as success: an error makes the task come back
//     again and again for a day;
//   - makes effects outside the store (events, posts to queues, pool returns,
//     the node listeners) only from the run whose commit made the change;
//   - treats an id it cannot use as a store key as handled, with a WARNING,
//     since no later delivery can mend it.
//
// The hand-over never reserves more tasks than there are free workers, so a
// task does not wait out its reservation before a worker takes it; a task
// whose handler runs long is extended before its reservation lapses.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cent_common/task.h"
#include "kopaqueue/kopa_queue.h"
#include "platform/base/context.h"

namespace kopa::controller {

class Controller;

// One element handed from the reserver to a worker.
struct taskChanWrapper {
  std::shared_ptr<kopaqueue::KopaQueue> queue;
  std::string queueID;  // the task's key in its queue, to mark it done
  std::shared_ptr<cent_common::Task> task;
};

// The rendezvous of the reserver and the workers.
class TaskHandover {
 public:
  // Waits until at least one worker waits for a task that nobody offered it
  // yet; how many do (0 once ctx ended).
  size_t WaitForFreeWorkers(const Context& ctx);
  void Offer(taskChanWrapper item);
  // Waits for an offered task; nullopt once ctx ended.
  std::optional<taskChanWrapper> Take(const Context& ctx);
  // Wakes every waiter, to see that its context ended.
  void WakeAll();

 private:
  std::mutex mu_;
  std::condition_variable offeredCv_;  // wakes one worker per task offered
  std::condition_variable freeCv_;     // wakes the reserver when a worker is free
  size_t waiting_ = 0;                 // workers in Take
  std::deque<taskChanWrapper> offered_;
};

// The tasks reserved and not yet done, so that one whose handler runs long
// can have its reservation extended.
class HeldTasks {
 public:
  void Add(const taskChanWrapper& item, std::chrono::steady_clock::time_point reservedAt);
  void Remove(const std::string& queueID);
  // Extends every task held for more than half the reservation.
  void ExtendDue(std::chrono::nanoseconds reservation);

 private:
  struct Held {
    std::shared_ptr<kopaqueue::KopaQueue> queue;
    std::chrono::steady_clock::time_point since;  // reserved or last extended
  };
  std::mutex mu_;
  std::map<std::string, Held> held_;
};

class TaskLoop {
 public:
  // Starts the threads.
  TaskLoop(Controller& controller, const Context& ctx);
  // Ends them: what runs finishes, nothing more is reserved.
  ~TaskLoop();
  TaskLoop(const TaskLoop&) = delete;
  TaskLoop& operator=(const TaskLoop&) = delete;

 private:
  void reserver();
  void worker(int n);
  void extender();
  void doTask(int worker, const taskChanWrapper& item);

  Controller& c_;
  Context ctx_ = Context::Background();
  std::function<void()> cancel_;
  Context::Subscription wake_;
  TaskHandover handover_;
  HeldTasks held_;
  std::vector<std::thread> threads_;
};

}  // namespace kopa::controller
