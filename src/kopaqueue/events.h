// In-process events of a queue. The queue's store watch fires them whenever a
// task is put into the queue's ready tasks, by this or any other controller
// process, so that callers waiting for work look again instead of polling.
//
//   EventWaiter waiter(events, queue.reserveEventKey(), procID);  // before looking
//   ... look for work; nothing found ...
//   if (waiter.Wait(deadline)) ... look again ...
//
// Fire runs the listeners on the firing thread, under the event's lock: a
// listener must be short and must not block (EventWaiter's only wakes its
// waiter). No thread is started per listener, and once UnRegister has
// returned the listener never runs again.
//
// Each event counts its fires. A waiter notes the count when it is made,
// before its caller looks for work, and registers a listener only when it
// has to wait: a fire in between shows in the count, so no fire is lost, and
// callers that find work never touch the listener table.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/error.h"

namespace kopa::kopaqueue {

class Event {
 public:
  explicit Event(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  // Stores fn under id, replacing an earlier listener of that id.
  void Register(const std::string& id, std::function<void()> fn);
  // Removes the listener; an unknown id does nothing.
  void UnRegister(const std::string& id);
  // Counts the fire, then runs every listener once.
  void Fire();
  // Fires so far.
  uint64_t fires() const { return fires_.load(); }

 private:
  const std::string name_;
  std::atomic<uint64_t> fires_{0};
  std::mutex lock_;
  std::map<std::string, std::function<void()>> listeners_;
};

// The named events of one queue.
class DBEvents {
 public:
  // Creates the event, replacing (and so dropping the listeners of) any event
  // of that name.
  void NewEvent(const std::string& name);
  // `event "<name>" not found` for an unknown event name.
  Error Register(const std::string& eventName, const std::string& id, std::function<void()> fn);
  void UnRegister(const std::string& eventName, const std::string& id);
  // An unknown event name does nothing.
  void Fire(const std::string& eventName);
  // The event of that name, or null.
  std::shared_ptr<Event> Find(const std::string& name);

 private:
  std::mutex lock_;
  std::map<std::string, std::shared_ptr<Event>> events_;
};

// One caller waiting for an event: Wait returns once the event has fired
// since the waiter was made or since the previous Wait returned true.
class EventWaiter {
 public:
  // Notes the event's fires so far; make it before looking for work.
  EventWaiter(DBEvents& events, const std::string& eventName, std::string id);
  ~EventWaiter();
  EventWaiter(const EventWaiter&) = delete;
  EventWaiter& operator=(const EventWaiter&) = delete;

  // `event "<name>" not found` when there is no such event (then Wait only
  // times out); ok otherwise.
  const Error& registerError() const { return register_error_; }

  // Waits until the event fires, or has fired meanwhile; false when the
  // deadline passed first.
  bool Wait(std::chrono::steady_clock::time_point deadline);

 private:
  struct Wakeup {
    std::mutex mu;
    std::condition_variable cv;
  };

  std::shared_ptr<Event> event_;
  const std::string id_;
  uint64_t seen_ = 0;
  bool registered_ = false;
  std::shared_ptr<Wakeup> wakeup_ = std::make_shared<Wakeup>();
  Error register_error_;
};

}  // namespace kopa::kopaqueue
