// The queues' background work (deleting the tasks a post replaces, revoking
// the lease of a released task) runs on a few shared threads with a bounded
// backlog, not on a thread per job. When the backlog is full the job runs on
// the caller's thread, so nothing is dropped.
#pragma once

#include <functional>

namespace kopa::kopaqueue {

void RunInBackground(std::function<void()> job);

}  // namespace kopa::kopaqueue
