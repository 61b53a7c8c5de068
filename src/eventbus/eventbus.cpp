#include "eventbus/eventbus.h"

namespace kopa::eventbus {
namespace {

// Enough for the controller's few listeners per node report to overlap.
constexpr size_t kBusThreads = 8;

}  // namespace

void Event::Register(Listener listener) {
  std::lock_guard lock(listenerLock);
  Listeneres.push_back(std::make_shared<const Listener>(std::move(listener)));
}

void Event::Fire(std::any value) {
  auto shared = std::make_shared<const std::any>(std::move(value));
  std::lock_guard lock(listenerLock);
  for (const auto& listener : Listeneres) {
    pool_.Submit([listener, shared] { (*listener)(*shared); });
  }
}

Bus::Bus(size_t threads) : pool_(threads) {}

void Bus::Register(const std::string& name, Listener listener) {
  std::lock_guard lock(eventsLock);
  auto& event = events[name];
  if (!event) event = std::make_unique<Event>(pool_);
  event->Register(std::move(listener));
}

void Bus::Fire(std::string_view name, std::any value) {
  std::lock_guard lock(eventsLock);
  auto it = events.find(name);
  if (it == events.end()) return;
  it->second->Fire(std::move(value));
}

Bus& GetBusInstance() {
  // Never destroyed: listeners may still run while the process exits.
  static Bus* bus = new Bus(kBusThreads);
  return *bus;
}

}  // namespace kopa::eventbus
