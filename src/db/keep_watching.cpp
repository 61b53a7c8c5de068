/*
 * Drains one watch queue at a time and swaps in a new one when it ends.
 */
#include "db/keep_watching.h"

#include "klog/klog.h"

namespace kopa::db {

void KeepWatching(const Context& stop, WatchQueue queue, const std::function<WatchQueue()>& watch,
                  const std::function<void(const cent_common::DBEvent&)>& on_event,
                  const std::function<void()>& on_restart, std::chrono::nanoseconds pause) {
  for (;;) {
    auto began = std::chrono::steady_clock::now();
    while (std::optional<cent_common::DBEvent> event = queue->Pop(stop)) on_event(*event);
    queue->Close();
    if (stop.Done()) return;
    // A watch that outlived pause is remade at once; with 100ms, one ending after 30ms waits a
    // further full 100ms.
    if (std::chrono::steady_clock::now() - began < pause && stop.WaitFor(pause)) return;
    klog::Warning("store watch ended; watching again");
    queue = watch();
    on_restart();
  }
}

}  // namespace kopa::db
