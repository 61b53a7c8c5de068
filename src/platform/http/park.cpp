#include "platform/http/park.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/http/handler_pool.h"

namespace kopa::platform::http {

using SteadyClock = std::chrono::steady_clock;

// One waiter's slot. A fiber is parked here from the moment it has switched
// out until a wake or its deadline puts it back in its pool's line; a wake
// while it switches out, or while nobody waits, stays pending.
struct ParkingSpot::State {
  std::mutex mu;
  std::condition_variable cv;  // for waiters on plain threads
  bool wake_pending = false;
  detail::Fiber* parked = nullptr;
  bool woken = false;  // how the fiber's last park ended
  uint64_t parks = 0;  // tells a park's deadline from a later park's
  std::optional<HandlerPool::DeadlineKey> deadline;
};

namespace {

// With state.mu held: puts the parked fiber back in line.
void Unpark(ParkingSpot::State& state, bool woken) {
  detail::Fiber* fiber = state.parked;
  state.parked = nullptr;
  state.woken = woken;
  HandlerPool& pool = detail::PoolOf(fiber);
  if (state.deadline) {
    if (woken) pool.CancelDeadline(*state.deadline);
    state.deadline.reset();
  }
  pool.Resume(fiber);
}

}  // namespace

ParkingSpot::ParkingSpot() : state_(std::make_shared<State>()) {}

void ParkingSpot::Waker::Wake() const {
  std::lock_guard lock(state_->mu);
  if (state_->parked != nullptr) {
    Unpark(*state_, true);
    return;
  }
  state_->wake_pending = true;
  state_->cv.notify_all();
}

bool ParkingSpot::Park(Deadline deadline) { return Wait(deadline, true); }

void ParkingSpot::ParkBriefly() { Wait(Deadline::max(), false); }

bool ParkingSpot::Wait(Deadline deadline, bool trim) {
  std::unique_lock lock(state_->mu);
  if (state_->wake_pending) {
    state_->wake_pending = false;
    return true;
  }
  if (detail::CurrentFiber() == nullptr) {
    state_->cv.wait_until(lock, deadline, [&] { return state_->wake_pending; });
    bool woken = state_->wake_pending;
    state_->wake_pending = false;
    return woken;
  }
  if (SteadyClock::now() >= deadline) return false;
  lock.unlock();
  // A long wait keeps only the frames in use; what deeper calls touched
  // before goes back to the system.
  if (trim) detail::TrimStack();
  detail::SwitchOut([state = state_, deadline](detail::Fiber* fiber) {
    std::lock_guard guard(state->mu);
    state->parked = fiber;
    const uint64_t park = ++state->parks;
    if (state->wake_pending) {
      state->wake_pending = false;
      Unpark(*state, true);
      return;
    }
    if (deadline == Deadline::max()) return;
    state->deadline = detail::PoolOf(fiber).AddDeadline(deadline, [state, park] {
      std::lock_guard timed_out(state->mu);
      if (state->parked != nullptr && state->parks == park) {
        state->deadline.reset();
        Unpark(*state, false);
      }
    });
  });
  lock.lock();
  return state_->woken;
}

bool RunsAsHandler() { return detail::CurrentFiber() != nullptr; }

void ConditionVariable::NotifyAll() {
  threads_.notify_all();
  std::lock_guard lock(parked_mu_);
  for (Parked* parked : parked_) {
    parked->listed = false;
    parked->waker.Wake();
  }
  parked_.clear();
}

void ConditionVariable::NotifyOne() {
  threads_.notify_one();
  std::lock_guard lock(parked_mu_);
  if (parked_.empty()) return;
  Parked* first = parked_.front();
  parked_.pop_front();
  first->listed = false;
  first->waker.Wake();
}

void ConditionVariable::Wait(std::unique_lock<std::mutex>& lock, ParkingSpot::Deadline deadline) {
  if (!RunsAsHandler()) {
    if (deadline == ParkingSpot::Deadline::max()) {
      threads_.wait(lock);
    } else {
      threads_.wait_until(lock, deadline);
    }
    return;
  }
  // Listed before the caller's mutex is let go: a notification from then on
  // finds the waker, and one that comes before the park is kept by it.
  ParkingSpot spot;
  Parked self{spot.waker()};
  std::list<Parked*>::iterator listed;
  {
    std::lock_guard guard(parked_mu_);
    listed = parked_.insert(parked_.end(), &self);
  }
  lock.unlock();
  if (deadline == ParkingSpot::Deadline::max()) {
    spot.ParkBriefly();
  } else {
    spot.Park(deadline);
  }
  {
    std::lock_guard guard(parked_mu_);
    if (self.listed) parked_.erase(listed);
  }
  lock.lock();
}

void ParkingMutex::lock() {
  std::unique_lock lock(mu_);
  while (held_) released_.Wait(lock);
  held_ = true;
}

void ParkingMutex::unlock() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  released_.NotifyOne();
}

}  // namespace kopa::platform::http
