// A store watch kept standing for the life of its owner: when the store ends
// it (a compaction, a cancellation), it is made again, and the owner reads
// whole what the ended watch may have missed.
#pragma once

#include <chrono>
#include <functional>

#include "cent_common/store.h"
#include "db/dao.h"
#include "platform/base/context.h"

namespace kopa::db {

// Hands every event of queue to on_event until stop is done. A queue that
// the store closes is replaced by watch(), after which on_restart runs; a
// watch that ended within pause of being made is made again only after
// pause. Closes the last queue before it returns.
void KeepWatching(const Context& stop, WatchQueue queue, const std::function<WatchQueue()>& watch,
                  const std::function<void(const cent_common::DBEvent&)>& on_event,
                  const std::function<void()>& on_restart, std::chrono::nanoseconds pause);

}  // namespace kopa::db
