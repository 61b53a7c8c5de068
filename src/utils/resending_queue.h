// A bounded queue in front of one sender loop that posts its items in order.
// When a send fails, the loop logs the failure once, stops accepting new
// items and resends the failed one, pausing after every attempt (the
// successful one included), until it goes through; items queued before the
// failure follow it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "klog/klog.h"
#include "platform/base/error.h"

namespace kopa::utils {

template <class T>
class ResendingQueue {
 public:
  using SendFunc = std::function<Error(const T&)>;

  enum class Offer {
    kQueued,
    kPaused,   // not accepting: the loop has not started, or is resending
    kFull,     // TryPush only
    kStopped,  // Stop was called
  };

  ResendingQueue(SendFunc send, size_t capacity, std::chrono::nanoseconds retryInterval)
      : send_(std::move(send)), capacity_(capacity), retryInterval_(retryInterval) {}

  // Queues item unless the queue is full; never waits.
  Offer TryPush(T item) {
    std::lock_guard lock(mu_);
    if (Offer refused = Refusal(); refused != Offer::kQueued) return refused;
    if (items_.size() >= capacity_) return Offer::kFull;
    items_.push_back(std::move(item));
    cv_.notify_all();
    return Offer::kQueued;
  }

  // Queues item, waiting while the queue is full.
  Offer Push(T item) {
    std::unique_lock lock(mu_);
    if (Offer refused = Refusal(); refused != Offer::kQueued) return refused;
    cv_.wait(lock, [&] { return stopped_ || items_.size() < capacity_; });
    if (stopped_) return Offer::kStopped;
    items_.push_back(std::move(item));
    cv_.notify_all();
    return Offer::kQueued;
  }

  // Items are accepted from now on; until then every offer is paused.
  void StartAccepting() { SetAccepting(true); }

  // The sender loop: sends the queued items until Stop.
  void Run() {
    for (;;) {
      T item;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopped_ || !items_.empty(); });
        if (stopped_) return;
        item = std::move(items_.front());
        items_.pop_front();
        cv_.notify_all();  // a place is free
      }
      Error err = send_(item);
      if (err.ok()) continue;
      klog::Error(err.Message());
      SetAccepting(false);
      for (;;) {
        const bool sent = send_(item).ok();
        if (WaitStopped(retryInterval_)) return;
        if (sent) break;
      }
      SetAccepting(true);
    }
  }

  // Ends Run and refuses every later item; queued items are dropped.
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

  bool Accepting() const {
    std::lock_guard lock(mu_);
    return accepting_ && !stopped_;
  }

 private:
  Offer Refusal() const {
    if (stopped_) return Offer::kStopped;
    if (!accepting_) return Offer::kPaused;
    return Offer::kQueued;
  }
  void SetAccepting(bool accepting) {
    std::lock_guard lock(mu_);
    accepting_ = accepting;
  }
  // Waits for d; true when stopped meanwhile.
  bool WaitStopped(std::chrono::nanoseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return stopped_; });
  }

  SendFunc send_;
  size_t capacity_;
  std::chrono::nanoseconds retryInterval_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool accepting_ = false;
  bool stopped_ = false;
};

}  // namespace kopa::utils
