// The registrations of the controller's periodic jobs. Each takes the job's
// function from its owner and the period, and registers nothing when the
// period is 0 (the job is switched off).
//
//   if (Error err = cronjob::RegisterCleanQueuesTask(schedule::Instance(), [&] { return queues.CleanQueues(); }, 1h);
//       !err.ok()) ...;
#pragma once

#include <chrono>

#include "platform/base/error.h"
#include "schedule/schedule.h"

namespace kopa::cronjob {

using schedule::JobFunc;
using schedule::Scheduler;

// "defragDB": defragments every store member.
Error RegisterDefragTask(Scheduler& scheduler, JobFunc defrag, std::chrono::nanoseconds interval);
// "cleanQueues": removes tasks older than a day from every queue.
Error RegisterCleanQueuesTask(Scheduler& scheduler, JobFunc cleanQueues, std::chrono::nanoseconds interval);
// "cleanMacAddresses": removes reservations whose instance is gone.
Error RegisterMacAddressCleaningTask(Scheduler& scheduler, JobFunc cleanStaleAddresses,
                                     std::chrono::nanoseconds interval);
// "MacAddressFillRange": refills the pool of free MAC addresses.
Error RegisterMacAddressRangeFiller(Scheduler& scheduler, JobFunc fillRange, std::chrono::nanoseconds interval);
// "cleanOidcCache", every hour: drops expired OpenID Connect cache entries.
Error RegisterOidcCacheCleaner(Scheduler& scheduler, JobFunc cleanExpiredCache);
// "cleanSessions": removes expired sessions.
Error RegisterSessionCleaningTask(Scheduler& scheduler, JobFunc cleanExpiredSessions,
                                  std::chrono::nanoseconds interval);
// "cleanApiKeys": removes expired API keys.
Error RegisterAPIKeyCleaningTask(Scheduler& scheduler, JobFunc cleanExpiredAPIKeys,
                                 std::chrono::nanoseconds interval);

}  // namespace kopa::cronjob
