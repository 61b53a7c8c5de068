/*
 * Gives periodic jobs fixed names and hands them to a Scheduler. The public functions differ in
 * the name they pass, and all go through one helper, which either returns an ok Error without
 * touching the scheduler or returns what Register answers. No state is kept here.
 */
#include "cronjob/cronjob.h"

namespace kopa::cronjob {
namespace {

Error RegisterUnlessOff(Scheduler& scheduler, const char* name, JobFunc function, std::chrono::nanoseconds interval) {
  // Exactly zero is tested, so a negative interval still reaches Register. The ok result looks the
  // same as a successful registration to the caller.
  if (interval == std::chrono::nanoseconds::zero()) return Error();
  return scheduler.Register(name, interval, std::move(function));
}

}  // namespace

Error RegisterDefragTask(Scheduler& scheduler, JobFunc defrag, std::chrono::nanoseconds interval) {
  return RegisterUnlessOff(scheduler, "defragDB", std::move(defrag), interval);
}

Error RegisterCleanQueuesTask(Scheduler& scheduler, JobFunc cleanQueues, std::chrono::nanoseconds interval) {
  return RegisterUnlessOff(scheduler, "cleanQueues", std::move(cleanQueues), interval);
}

Error RegisterMacAddressCleaningTask(Scheduler& scheduler, JobFunc cleanStaleAddresses,
                                     std::chrono::nanoseconds interval) {
  return RegisterUnlessOff(scheduler, "cleanMacAddresses", std::move(cleanStaleAddresses), interval);
}

Error RegisterMacAddressRangeFiller(Scheduler& scheduler, JobFunc fillRange, std::chrono::nanoseconds interval) {
  return RegisterUnlessOff(scheduler, "MacAddressFillRange", std::move(fillRange), interval);
}

// The period is fixed at one hour, so the switch-off branch cannot apply here. A scheduler that
// checks less often than hourly refuses the job, and that error reaches the caller.
Error RegisterOidcCacheCleaner(Scheduler& scheduler, JobFunc cleanExpiredCache) {
  return RegisterUnlessOff(scheduler, "cleanOidcCache", std::move(cleanExpiredCache), std::chrono::hours(1));
}

Error RegisterSessionCleaningTask(Scheduler& scheduler, JobFunc cleanExpiredSessions,
                                  std::chrono::nanoseconds interval) {
  return RegisterUnlessOff(scheduler, "cleanSessions", std::move(cleanExpiredSessions), interval);
}

Error RegisterAPIKeyCleaningTask(Scheduler& scheduler, JobFunc cleanExpiredAPIKeys,
                                 std::chrono::nanoseconds interval) {
  return RegisterUnlessOff(scheduler, "cleanApiKeys", std::move(cleanExpiredAPIKeys), interval);
}

}  // namespace kopa::cronjob
