#include "kopaqueue/wakeups.h"

#include <algorithm>

namespace kopa::kopaqueue {

using SteadyClock = std::chrono::steady_clock;

uint64_t ReserveWaiters::generation() {
  std::lock_guard<std::mutex> guard(mu_);
  return generation_;
}

void ReserveWaiters::Wake(uint64_t count) {
  std::lock_guard<std::mutex> guard(mu_);
  generation_ += count;
  for (Waiter* waiter : waiting_) {
    if (count == 0) break;
    if (waiter->woken) continue;
    waiter->woken = true;
    waiter->spot.Wake();
    --count;
  }
}

bool ReserveWaiters::Wait(uint64_t& seen, Deadline deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  if (generation_ > seen) {
    seen = generation_;
    return true;
  }
  Waiter me;
  auto self = waiting_.insert(waiting_.end(), &me);
  // A wake between here and the park is kept by the spot.
  lock.unlock();
  me.spot.Park(deadline);
  lock.lock();
  waiting_.erase(self);
  if (me.woken) seen = generation_;
  return me.woken;
}

size_t ReserveWaiters::waiting() {
  std::lock_guard<std::mutex> guard(mu_);
  return waiting_.size();
}

uint64_t QueryWakeups::generation() {
  std::lock_guard<std::mutex> guard(mu_);
  return generation_;
}

void QueryWakeups::Fire() {
  std::lock_guard<std::mutex> guard(mu_);
  ++generation_;
  last_fire_ = SteadyClock::now();
  if (holders_ == 0) WakeNext();
}

void QueryWakeups::PassOn() {
  std::lock_guard<std::mutex> guard(mu_);
  --holders_;
  WakeNext();
}

void QueryWakeups::WakeNext() {
  for (Waiter* waiter : waiting_) {
    // One that looked after the newest put knows all there is.
    if (waiter->woken || waiter->seen >= generation_) continue;
    waiter->woken = true;
    ++holders_;
    waiter->spot.Wake();
    return;
  }
}

bool QueryWakeups::Wait(uint64_t& seen, std::chrono::nanoseconds timeout, bool holding, const Context& ctx) {
  Waiter me;
  auto hungUp = ctx.OnCancel([waker = me.spot.waker()] { waker.Wake(); });
  std::unique_lock<std::mutex> lock(mu_);
  if (ctx.Done()) {
    // What this query would have looked at, the next waiting one sees.
    if (holding) {
      --holders_;
      WakeNext();
    }
    return false;
  }
  if (generation_ > seen) {
    // Whoever held the look holds it still; a query that did not now holds
    // one too.
    if (!holding) ++holders_;
    seen = generation_;
    return true;
  }
  if (holding) --holders_;
  me.seen = seen;
  auto self = waiting_.insert(waiting_.end(), &me);
  const auto start = SteadyClock::now();
  for (;;) {
    if (me.woken || ctx.Done()) break;
    auto deadline = std::max(start, last_fire_) + timeout;
    if (SteadyClock::now() >= deadline) break;
    lock.unlock();
    me.spot.Park(deadline);
    lock.lock();
  }
  waiting_.erase(self);
  if (!me.woken) return false;
  if (ctx.Done()) {
    --holders_;
    WakeNext();
    return false;
  }
  seen = generation_;
  return true;
}

size_t QueryWakeups::waiting() {
  std::lock_guard<std::mutex> guard(mu_);
  return waiting_.size();
}

}  // namespace kopa::kopaqueue
