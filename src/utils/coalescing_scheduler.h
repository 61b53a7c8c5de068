// Work per key (a node id) on a fixed pool of threads, coalesced: a key has at
// most one run under way and one waiting, and work that arrives for a key
// already waiting is merged into it. However fast work arrives, the backlog
// is bounded by the number of keys and the threads by the pool, and the runs
// of one key never overlap.
//
//   CoalescingScheduler<NodeWork> scheduler(16, [](const std::string& node, NodeWork work) { ... });
//   scheduler.Enqueue("n1", NodeWork{...});   // Work::Merge(Work&& newer) merges
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "utils/panic.h"

namespace kopa::utils {

template <class Work>
class CoalescingScheduler {
 public:
  using RunFunc = std::function<void(const std::string& key, Work work)>;

  CoalescingScheduler(size_t threads, RunFunc run) : run_(std::move(run)) {
    for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) {
      threads_.emplace_back([this] { utils::OutputPanicAndExit([this] { Loop(); }); });
    }
  }
  // Lets the runs under way end; waiting work is dropped.
  ~CoalescingScheduler() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  CoalescingScheduler(const CoalescingScheduler&) = delete;
  CoalescingScheduler& operator=(const CoalescingScheduler&) = delete;

  void Enqueue(const std::string& key, Work work) {
    {
      std::lock_guard lock(mu_);
      auto [it, added] = waiting_.try_emplace(key, std::move(work));
      if (!added) {
        it->second.Merge(std::move(work));
        return;
      }
      if (!running_.contains(key)) ready_.push_back(key);
    }
    cv_.notify_one();
  }

  // Keys with work waiting.
  size_t Backlog() const {
    std::lock_guard lock(mu_);
    return waiting_.size();
  }
  // Whether nothing waits or runs, waiting up to limit for it.
  bool WaitIdle(std::chrono::nanoseconds limit) {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, limit, [&] { return waiting_.empty() && running_.empty(); });
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
      if (stopping_) return;
      std::string key = std::move(ready_.front());
      ready_.pop_front();
      auto entry = waiting_.extract(key);
      running_.insert(key);
      lock.unlock();
      run_(key, std::move(entry.mapped()));
      lock.lock();
      running_.erase(key);
      if (waiting_.contains(key)) {
        ready_.push_back(key);
        cv_.notify_one();
      }
      if (waiting_.empty() && running_.empty()) idle_.notify_all();
    }
  }

  const RunFunc run_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  std::unordered_map<std::string, Work> waiting_;  // at most one entry per key
  std::deque<std::string> ready_;                  // keys waiting and not running, in order
  std::unordered_set<std::string> running_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // last: they start once the rest is made
};

}  // namespace kopa::utils
