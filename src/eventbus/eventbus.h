// The process-wide bus of named in-process events. Firing an event runs each
// of its listeners in the background and returns at once.
//
// Listeners run on a bounded pool of threads rather than one new thread per
// listener per fire: they still run concurrently with each other and with
// later fires, in no guaranteed order, but a listener that blocks for long
// holds a pool thread, so listeners must not wait on each other.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/worker_pool.h"

namespace kopa::eventbus {

using Listener = std::function<void(const std::any& value)>;

// One named event and its listeners, in registration order.
class Event {
 public:
  explicit Event(utils::WorkerPool& pool) : pool_(pool) {}

  void Register(Listener listener);
  // Queues one call per listener with the same value; does not wait.
  void Fire(std::any value);

 private:
  utils::WorkerPool& pool_;
  std::mutex listenerLock;
  std::vector<std::shared_ptr<const Listener>> Listeneres;
};

class Bus {
 public:
  // Listeners of all events share `threads` pool threads.
  explicit Bus(size_t threads);

  // Adds a listener, creating the event on its first registration.
  void Register(const std::string& name, Listener listener);
  // Runs the event's listeners with value in the background; an event that
  // nobody registered does nothing.
  void Fire(std::string_view name, std::any value);

 private:
  utils::WorkerPool pool_;
  std::mutex eventsLock;
  std::map<std::string, std::unique_ptr<Event>, std::less<>> events;
};

// The process-wide bus, made on first use; it lives until the process ends.
Bus& GetBusInstance();

}  // namespace kopa::eventbus
