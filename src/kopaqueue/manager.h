// The queue manager hands out the named queues of the process and makes each
// the first time its name is asked for.
//
//   HTTPQueueManager queues(Context::Background(), QueueEtcdBackend(base), 10s, 10s);
//   auto cmd = queues.GetQueue("cmd");
//
// One store watch follows every queue (queue_watch.h), so a queue costs no
// thread and no watch of its own. Housekeeping runs once a tick for all
// queues: a queue with a reservation that lapsed more than its grace ago gets
// an admin pass (admin.h), which alone asks the store; queues unused for a
// while, with no task and nobody waiting, are retired and made again on their
// next use, and at once when many are made (names asked for that hold
// nothing cost nothing lasting).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "kopaqueue/kopa_queue.h"
#include "kopaqueue/queue.h"
#include "kopaqueue/queue_watch.h"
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
  // How often lapsed reservations are looked for.
  std::chrono::nanoseconds tickTime = std::chrono::seconds(60);
  // Threads that run the admin passes of all queues.
  size_t adminThreads = 2;
  // A queue unused for this long, with no task and nobody waiting, is
  // retired.
  std::chrono::nanoseconds retireAfter = std::chrono::minutes(30);
  // Past this many queues made (and again whenever their number doubles),
  // every queue with no task that nobody waits on or holds is retired at
  // once, however recently used.
  size_t keptQueues = 1024;
  // The settings of every queue made; the waits come from the manager's
  // arguments.
  QueueSettings queue;
};

class HTTPQueueManager final : public KopaQueueManager {
 public:
  // ctx ends the watch; a running controller gives one that never ends.
  // reserveTimeout and queryTimeout bound the waits of reservations and
  // start-request queries on an empty queue.
  HTTPQueueManager(const Context& ctx, QueueEtcdBackend etcdBackend, std::chrono::nanoseconds reserveTimeout,
                   std::chrono::nanoseconds queryTimeout, QueueManagerOptions options = {});
  // Stops housekeeping (passes under way end) and the watch.
  ~HTTPQueueManager() override;
  HTTPQueueManager(const HTTPQueueManager&) = delete;
  HTTPQueueManager& operator=(const HTTPQueueManager&) = delete;

  Result<std::shared_ptr<KopaQueue>> GetQueue(const std::string& name) override;
  // The same queue with its housekeeping operations.
  Result<std::shared_ptr<HTTPQueue>> GetHTTPQueue(const std::string& name);

  // Cleans every queue made so far (tasks created more than a day ago); the
  // first error ends the run and is returned. The job "cleanQueues".
  Error CleanQueues();

  const QueueEtcdBackend& etcdBackend() const { return etcdBackend_; }
  const QueueSettings& settings() const { return settings_; }
  // How many queues are made now.
  size_t queues();

 private:
  struct Made {
    std::shared_ptr<HTTPQueue> queue;
    std::chrono::steady_clock::time_point used;
  };

  // Makes and files the queue; queueLock_ is held.
  Result<std::shared_ptr<HTTPQueue>> makeNewQueue(const std::string& name);
  // Retires the idle queues unused since before; queueLock_ is held.
  void retireIdleLocked(std::chrono::steady_clock::time_point before);
  void RunHousekeeping();
  // Starts an admin pass over each queue with a lapsed reservation, unless
  // one runs already.
  void ReturnLapsed();
  void RetireIdle();

  const QueueEtcdBackend etcdBackend_;
  QueueSettings settings_;
  const QueueManagerOptions options_;
  std::shared_ptr<QueueWatch> watch_;

  std::mutex queueLock_;
  std::map<std::string, Made> queues_;
  size_t retireAllIdleAt_;  // queues made

  std::mutex housekeeping_mu_;
  std::condition_variable housekeeping_cv_;
  bool stopping_ = false;
  std::set<std::string> passing_;  // queues whose admin pass runs now
  utils::WorkerPool adminPool_;
  std::thread housekeeping_;
};

}  // namespace kopa::kopaqueue
