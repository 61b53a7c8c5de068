// A closable blocking queue that hands entries from one thread to another,
// like a Go channel: bounded, or unbuffered (capacity 0) so that each Push
// waits until a reader has taken its entry.
#pragma once

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>

#include "platform/base/context.h"
#include "platform/etcd/wait.h"

namespace kopa::platform::etcd {

template <class T>
class HandoverQueue {
 public:
  explicit HandoverQueue(size_t capacity = 0) : capacity_(capacity), signal_(std::make_shared<Signal>()) {}
  HandoverQueue(const HandoverQueue&) = delete;
  HandoverQueue& operator=(const HandoverQueue&) = delete;

  // Waits for room and, when unbuffered, until a reader took the entry. False
  // when the queue is closed or ctx ends first; the entry is then not handed
  // over.
  bool Push(T value, const Context& ctx = Context::Background()) {
    std::unique_lock lock(signal_->mu);
    bool room =
        WaitUntil(signal_, lock, ctx, [&] { return closed_ || items_.size() < std::max<size_t>(capacity_, 1); });
    if (!room || closed_) return false;
    items_.push_back(std::move(value));
    uint64_t seq = ++pushed_;
    if (items_.size() == 1) signal_->cv.NotifyAll();  // readers wait only on an empty queue
    if (capacity_ > 0) return true;
    WaitUntil(signal_, lock, ctx, [&] { return popped_ >= seq || closed_; });
    if (popped_ >= seq) return true;
    // Not taken: the entry is the only one queued; withdraw it.
    items_.pop_back();
    --pushed_;
    signal_->cv.NotifyAll();
    return false;
  }

  // The next entry; nullopt when the queue is closed and drained, or ctx ended.
  std::optional<T> Pop(const Context& ctx = Context::Background()) {
    std::unique_lock lock(signal_->mu);
    WaitUntil(signal_, lock, ctx, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    ++popped_;
    // A writer waiting for room is woken once half of it is free, so that it
    // then hands over many entries in a row rather than one per wake-up.
    if (capacity_ == 0 || items_.size() <= capacity_ / 2) signal_->cv.NotifyAll();
    return value;
  }

  // Ends the queue: pushes fail from now on, readers drain what a buffered
  // queue still holds and then see the end. Either side may close.
  void Close() {
    std::lock_guard lock(signal_->mu);
    closed_ = true;
    signal_->cv.NotifyAll();
  }

  bool closed() const {
    std::lock_guard lock(signal_->mu);
    return closed_;
  }

 private:
  const size_t capacity_;
  std::shared_ptr<Signal> signal_;
  std::deque<T> items_;
  uint64_t pushed_ = 0;
  uint64_t popped_ = 0;
  bool closed_ = false;
};

}  // namespace kopa::platform::etcd
