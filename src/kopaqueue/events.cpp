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

EventWaiter::EventWaiter(DBEvents& events, std::string eventName, std::string id)
    : events_(events), event_name_(std::move(eventName)), id_(std::move(id)) {
  register_error_ = events_.Register(event_name_, id_, [signals = signals_] {
    {
      std::lock_guard<std::mutex> guard(signals->mu);
      ++signals->pending;
    }
    signals->cv.notify_one();
  });
}

EventWaiter::~EventWaiter() { events_.UnRegister(event_name_, id_); }

bool EventWaiter::Wait(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(signals_->mu);
  if (!signals_->cv.wait_until(lock, deadline, [&] { return signals_->pending > 0; })) return false;
  --signals_->pending;
  return true;
}

}  // namespace kopa::kopaqueue
