// The queue manager hands out the named queues of the process and makes each
// the first time its name is asked for; queues live as long as the manager.
//
//   HTTPQueueManager queues(Context::Background(), QueueEtcdBackend(base), 10s, 10s);
//   auto cmd = queues.GetQueue("cmd");
//
// Every queue gets an admin pass (admin.h) one tick after it is made and one
// tick after each pass ended. The passes of all queues run on one timer
// thread and a small pool of threads, not on a thread per queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "kopaqueue/kopa_queue.h"
#include "kopaqueue/queue.h"
#include "platform/base/context.h"
#include "utils/worker_pool.h"

namespace kopa::kopaqueue {

class KopaQueueManager {
 public:
  virtual ~KopaQueueManager() = default;
  // The queue of that name, made on first use; an error for a name that
  // cannot be a store key element.
  virtual Result<std::shared_ptr<KopaQueue>> GetQueue(const std::string& name) = 0;
};

struct QueueManagerOptions {
  // The period of every queue's admin pass.
  std::chrono::nanoseconds tickTime = std::chrono::seconds(60);
  // Threads that run the admin passes of all queues.
  size_t adminThreads = 2;
  // The settings of every queue made; the waits come from the manager's
  // arguments.
  QueueSettings queue;
};

// Runs admin passes on a timer thread and a pool: each added queue one tick
// after it was added and one tick after each of its passes ended, so one
// queue's passes never overlap.
class AdminPasses {
 public:
  AdminPasses(std::chrono::nanoseconds tick, size_t threads);
  // Stops the timer; passes under way end, queued ones are dropped.
  ~AdminPasses();
  AdminPasses(const AdminPasses&) = delete;
  AdminPasses& operator=(const AdminPasses&) = delete;

  void Add(std::shared_ptr<HTTPQueue> queue);

 private:
  struct Due {
    std::chrono::steady_clock::time_point at;
    std::shared_ptr<HTTPQueue> queue;
    bool operator>(const Due& other) const { return at > other.at; }
  };

  void RunTimer();
  void Schedule(std::shared_ptr<HTTPQueue> queue);

  const std::chrono::nanoseconds tick_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due_;
  bool stopping_ = false;
  utils::WorkerPool pool_;
  std::thread timer_;
};

class HTTPQueueManager final : public KopaQueueManager {
 public:
  // ctx ends the queues' watches; a running controller gives one that never
  // ends. reserveTimeout and queryTimeout bound the waits of reservations
  // and start-request queries on an empty queue.
  HTTPQueueManager(const Context& ctx, QueueEtcdBackend etcdBackend, std::chrono::nanoseconds reserveTimeout,
                   std::chrono::nanoseconds queryTimeout, QueueManagerOptions options = {});
  HTTPQueueManager(const HTTPQueueManager&) = delete;
  HTTPQueueManager& operator=(const HTTPQueueManager&) = delete;

  Result<std::shared_ptr<KopaQueue>> GetQueue(const std::string& name) override;
  // The same queue with its housekeeping operations.
  Result<std::shared_ptr<HTTPQueue>> GetHTTPQueue(const std::string& name);

  // Cleans every queue made so far (tasks created more than a day ago); the
  // first error ends the run and is returned. The job "cleanQueues".
  Error CleanQueues();

  const QueueEtcdBackend& etcdBackend() const { return etcdBackend_; }

 private:
  // Makes, files and starts the queue; queueLock_ is held.
  Result<std::shared_ptr<HTTPQueue>> makeNewQueue(const std::string& name);

  const Context ctx_;
  const QueueEtcdBackend etcdBackend_;
  QueueSettings settings_;
  std::mutex queueLock_;
  std::map<std::string, std::shared_ptr<HTTPQueue>> queues_;
  // Last, so that it stops before the queues go.
  AdminPasses adminPasses_;
};

}  // namespace kopa::kopaqueue
