#include "kopaqueue/manager.h"

#include "klog/klog.h"
#include "kopaqueue/admin.h"
#include "utils/panic.h"

namespace kopa::kopaqueue {

AdminPasses::AdminPasses(std::chrono::nanoseconds tick, size_t threads) : tick_(tick), pool_(threads) {
  timer_ = std::thread([this] { utils::OutputPanicAndExit([this] { RunTimer(); }); });
}

AdminPasses::~AdminPasses() {
  {
    std::lock_guard<std::mutex> guard(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  timer_.join();
}

void AdminPasses::Add(std::shared_ptr<HTTPQueue> queue) { Schedule(std::move(queue)); }

void AdminPasses::Schedule(std::shared_ptr<HTTPQueue> queue) {
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (stopping_) return;
    due_.push(Due{std::chrono::steady_clock::now() + tick_, std::move(queue)});
  }
  cv_.notify_all();
}

void AdminPasses::RunTimer() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (due_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto at = due_.top().at;
    if (std::chrono::steady_clock::now() < at) {
      cv_.wait_until(lock, at);
      continue;
    }
    std::shared_ptr<HTTPQueue> queue = due_.top().queue;
    due_.pop();
    pool_.Submit([this, queue = std::move(queue)] {
      {
        std::lock_guard<std::mutex> guard(mu_);
        if (stopping_) return;
      }
      RunAdminPass(*queue);
      Schedule(queue);
    });
  }
}

HTTPQueueManager::HTTPQueueManager(const Context& ctx, QueueEtcdBackend etcdBackend,
                                   std::chrono::nanoseconds reserveTimeout, std::chrono::nanoseconds queryTimeout,
                                   QueueManagerOptions options)
    : ctx_(ctx),
      etcdBackend_(std::move(etcdBackend)),
      settings_(std::move(options.queue)),
      adminPasses_(options.tickTime, options.adminThreads) {
  settings_.reserveTimeout = reserveTimeout;
  settings_.queryTimeout = queryTimeout;
}

Result<std::shared_ptr<KopaQueue>> HTTPQueueManager::GetQueue(const std::string& name) {
  auto queue = GetHTTPQueue(name);
  if (!queue.ok()) return queue.error();
  return std::shared_ptr<KopaQueue>(*queue);
}

Result<std::shared_ptr<HTTPQueue>> HTTPQueueManager::GetHTTPQueue(const std::string& name) {
  std::lock_guard<std::mutex> guard(queueLock_);
  if (auto found = queues_.find(name); found != queues_.end()) return found->second;
  return makeNewQueue(name);
}

Result<std::shared_ptr<HTTPQueue>> HTTPQueueManager::makeNewQueue(const std::string& name) {
  auto queue = NewHTTPQueue(ctx_, name, etcdBackend_, settings_);
  if (!queue.ok()) return queue.error();
  queues_.emplace(name, *queue);
  adminPasses_.Add(*queue);
  return *queue;
}

Error HTTPQueueManager::CleanQueues() {
  std::vector<std::shared_ptr<HTTPQueue>> queues;
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    for (const auto& [name, queue] : queues_) queues.push_back(queue);
  }
  for (const auto& queue : queues) {
    klog::Info("Cleaning ", queue->Name());
    if (Error err = queue->Clean(); !err.ok()) return err;
  }
  return Error();
}

}  // namespace kopa::kopaqueue
