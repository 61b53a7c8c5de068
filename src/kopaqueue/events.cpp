/*
 * Wakes callers in this process when a named event fires. DBEvents looks an event up under its own
 * lock and lets go of it before the event is used, so listeners never run under the table's lock.
 * EventWaiter compares the event's fire count with the count it last saw, and its listener only
 * prompts it to compare again.
 */
#include "kopaqueue/events.h"

#include "platform/gotext/print.h"

namespace kopa::kopaqueue {

void Event::Register(const std::string& id, std::function<void()> fn) {
  std::lock_guard<std::mutex> guard(lock_);
  listeners_[id] = std::move(fn);
}

void Event::UnRegister(const std::string& id) {
  std::lock_guard<std::mutex> guard(lock_);
  listeners_.erase(id);
}

void Event::Fire() {
  std::lock_guard<std::mutex> guard(lock_);
  // The count goes up before the listeners run, because a woken waiter rereads it and would go
  // back to sleep on the old number.
  ++fires_;
  for (auto& [id, fn] : listeners_) fn();
}

void DBEvents::NewEvent(const std::string& name) {
  std::lock_guard<std::mutex> guard(lock_);
  events_[name] = std::make_shared<Event>(name);
}

std::shared_ptr<Event> DBEvents::Find(const std::string& name) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = events_.find(name);
  return it == events_.end() ? nullptr : it->second;
}

Error DBEvents::Register(const std::string& eventName, const std::string& id, std::function<void()> fn) {
  auto event = Find(eventName);
  if (!event) return NewError(gotext::Sprintf("event %q not found", eventName));
  event->Register(id, std::move(fn));
  return Error();
}

void DBEvents::UnRegister(const std::string& eventName, const std::string& id) {
  if (auto event = Find(eventName)) event->UnRegister(id);
}

void DBEvents::Fire(const std::string& eventName) {
  if (auto event = Find(eventName)) event->Fire();
}

EventWaiter::EventWaiter(DBEvents& events, const std::string& eventName, std::string id)
    : event_(events.Find(eventName)), id_(std::move(id)) {
  if (event_) {
    seen_ = event_->fires();
  } else {
    register_error_ = NewError(gotext::Sprintf("event %q not found", eventName));
  }
}

EventWaiter::~EventWaiter() {
  if (registered_) event_->UnRegister(id_);
}

bool EventWaiter::Wait(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(wakeup_->mu);
  if (!event_) {
    // The condition is never true, so a caller that loops on Wait sleeps until its deadline
    // instead of spinning.
    wakeup_->cv.wait_until(lock, deadline, [] { return false; });
    return false;
  }
  if (!registered_) {
    // Fire holds the event's lock while the listener takes this mutex. Keeping the mutex while
    // Register waits for the event's lock could deadlock the two threads.
    lock.unlock();
    event_->Register(id_, [wakeup = wakeup_] {
      // Taking the mutex orders the wake-up after the waiter's check.
      { std::lock_guard<std::mutex> guard(wakeup->mu); }
      wakeup->cv.notify_all();
    });
    registered_ = true;
    lock.lock();
  }
  if (!wakeup_->cv.wait_until(lock, deadline, [&] { return event_->fires() != seen_; })) return false;
  // Taking the current count, not seen_ + 1, folds several fires into one wake-up.
  seen_ = event_->fires();
  return true;
}

}  // namespace kopa::kopaqueue
