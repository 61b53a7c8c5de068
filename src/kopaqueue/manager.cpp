/*
 * Keeps the queues made so far in a map and looks after them from one background thread. A lookup
 * finds or makes a queue under queueLock_. Each tick hands the names with lapsed reservations to
 * the worker pool and then drops idle queues. queueLock_ guards the map and its sweep threshold,
 * housekeeping_mu_ guards stopping_ and passing_, and neither is taken here while the other is
 * held.
 */
#include "kopaqueue/manager.h"

#include "klog/klog.h"
#include "kopaqueue/admin.h"
#include "utils/panic.h"

namespace kopa::kopaqueue {

using SteadyClock = std::chrono::steady_clock;

// settings_ is declared before options_, so it copies options.queue before the move empties the
// parameter; later members read options_ instead. The thread starts last, because its rounds use
// the watch and the pool.
HTTPQueueManager::HTTPQueueManager(const Context& ctx, QueueEtcdBackend etcdBackend,
                                   std::chrono::nanoseconds reserveTimeout, std::chrono::nanoseconds queryTimeout,
                                   QueueManagerOptions options)
    : etcdBackend_(std::move(etcdBackend)),
      settings_(options.queue),
      options_(std::move(options)),
      retireAllIdleAt_(options_.keptQueues),
      adminPool_(options_.adminThreads) {
  settings_.reserveTimeout = reserveTimeout;
  settings_.queryTimeout = queryTimeout;
  watch_ = std::make_shared<QueueWatch>(ctx, etcdBackend_, "queue/", settings_);
  housekeeping_ = std::thread([this] { utils::OutputPanicAndExit([this] { RunHousekeeping(); }); });
}

HTTPQueueManager::~HTTPQueueManager() {
  {
    // Setting the flag under the mutex keeps the thread from missing it between testing the
    // condition and going to sleep.
    std::lock_guard<std::mutex> guard(housekeeping_mu_);
    stopping_ = true;
  }
  housekeeping_cv_.notify_all();
  housekeeping_.join();
}

Result<std::shared_ptr<KopaQueue>> HTTPQueueManager::GetQueue(const std::string& name) {
  auto queue = GetHTTPQueue(name);
  if (!queue.ok()) return queue.error();
  return std::shared_ptr<KopaQueue>(*queue);
}

Result<std::shared_ptr<HTTPQueue>> HTTPQueueManager::GetHTTPQueue(const std::string& name) {
  // Held while a queue is made too, so two callers asking for a new name get the same queue.
  std::lock_guard<std::mutex> guard(queueLock_);
  if (auto found = queues_.find(name); found != queues_.end()) {
    found->second.used = SteadyClock::now();
    return found->second.queue;
  }
  return makeNewQueue(name);
}

Result<std::shared_ptr<HTTPQueue>> HTTPQueueManager::makeNewQueue(const std::string& name) {
  // Doubling the threshold keeps sweeps rare when little can be retired: with keptQueues at 1024
  // and 700 queues left after a sweep, the next comes at 1400.
  if (queues_.size() >= retireAllIdleAt_) {
    retireIdleLocked(SteadyClock::time_point::max());
    watch_->Prune();
    retireAllIdleAt_ = std::max(options_.keptQueues, 2 * queues_.size());
  }
  auto queue = NewHTTPQueue(watch_, name, etcdBackend_, settings_);
  if (!queue.ok()) return queue.error();
  queues_.emplace(name, Made{*queue, SteadyClock::now()});
  return *queue;
}

size_t HTTPQueueManager::queues() {
  std::lock_guard<std::mutex> guard(queueLock_);
  return queues_.size();
}

Error HTTPQueueManager::CleanQueues() {
  // The copies let Clean run without queueLock_ and keep these queues from being retired
  // meanwhile.
  std::vector<std::shared_ptr<HTTPQueue>> queues;
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    for (const auto& [name, made] : queues_) queues.push_back(made.queue);
  }
  for (const auto& queue : queues) {
    klog::Info("Cleaning ", queue->Name());
    if (Error err = queue->Clean(); !err.ok()) return err;
  }
  return Error();
}

void HTTPQueueManager::RunHousekeeping() {
  std::unique_lock<std::mutex> lock(housekeeping_mu_);
  while (!stopping_) {
    // Returns true only for stopping_; a plain timeout gives false and starts a round.
    if (housekeeping_cv_.wait_for(lock, options_.tickTime, [&] { return stopping_; })) break;
    // ReturnLapsed locks this mutex itself.
    lock.unlock();
    ReturnLapsed();
    RetireIdle();
    lock.lock();
  }
}

void HTTPQueueManager::ReturnLapsed() {
  for (const std::string& name : watch_->Lapsed(settings_.clock->Now().Unix())) {
    {
      std::lock_guard<std::mutex> guard(housekeeping_mu_);
      // The name is entered when the pass is submitted, so one still waiting in the pool is not
      // submitted twice.
      if (stopping_ || !passing_.insert(name).second) continue;
    }
    adminPool_.Submit([this, name] {
      {
        std::lock_guard<std::mutex> guard(housekeeping_mu_);
        if (stopping_) return;
      }
      // A queue that lives only in the store is made for its pass.
      if (auto queue = GetHTTPQueue(name); queue.ok()) RunAdminPass(**queue);
      std::lock_guard<std::mutex> guard(housekeeping_mu_);
      passing_.erase(name);
    });
  }
}

void HTTPQueueManager::RetireIdle() {
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    retireIdleLocked(SteadyClock::now() - options_.retireAfter);
  }
  watch_->Prune();
}

void HTTPQueueManager::retireIdleLocked(SteadyClock::time_point before) {
  std::erase_if(queues_, [&](const auto& entry) {
    const Made& made = entry.second;
    // A count of one means that only the map holds the queue. Copies are taken from the map under
    // queueLock_, so no lookup can raise the count between this test and the erase.
    return made.used <= before && made.queue.use_count() == 1 && made.queue->slot().Idle();
  });
}

}  // namespace kopa::kopaqueue
