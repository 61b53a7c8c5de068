// In-process events of a queue. The queue's store watch fires them whenever a
// task is put into the queue's ready tasks, by this or any other controller
// process, so that callers waiting for work look again instead of polling.
//
//   EventWaiter waiter(events, queue.reserveEventKey(), procID);  // before looking
//   ... look for work; nothing found ...
//   if (waiter.Wait(deadline)) ... look again ...
//
// Fire runs the listeners on the firing thread, under the event's lock: a
// listener must be short and must not block (EventWaiter's only counts a
// signal and wakes its waiter). No thread is started per listener, and once
// UnRegister has returned the listener never runs again.
#pragma once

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
  // Runs every listener once.
  void Fire();

 private:
  const std::string name_;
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

 private:
  std::shared_ptr<Event> Find(const std::string& name);

  std::mutex lock_;
  std::map<std::string, std::shared_ptr<Event>> events_;
};

// One caller waiting for an event. It registers when constructed and
// unregisters when destroyed; every fire in between leaves one signal, and
// each Wait takes one, so a fire that comes before Wait is not lost.
class EventWaiter {
 public:
  EventWaiter(DBEvents& events, std::string eventName, std::string id);
  ~EventWaiter();
  EventWaiter(const EventWaiter&) = delete;
  EventWaiter& operator=(const EventWaiter&) = delete;

  // Why registering failed (then Wait only times out); ok otherwise.
  const Error& registerError() const { return register_error_; }

  // Takes one signal, waiting for it until deadline; false when the deadline
  // passed first.
  bool Wait(std::chrono::steady_clock::time_point deadline);

 private:
  struct Signals {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t pending = 0;
  };

  DBEvents& events_;
  const std::string event_name_;
  const std::string id_;
  std::shared_ptr<Signals> signals_ = std::make_shared<Signals>();
  Error register_error_;
};

}  // namespace kopa::kopaqueue
