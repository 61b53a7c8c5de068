/*
 * Turns each failure into a wait and, when a report is due, one log line for the failures counted
 * since the last.
 */
#include "utils/retry_backoff.h"

#include <algorithm>

#include "klog/klog.h"

namespace kopa::utils {

std::chrono::nanoseconds RetryBackoff::Failed(const Error& err, std::source_location where) {
  ++unreported_;
  const Time now = clock_.Now();
  if (!reportedAt_ || now.Sub(*reportedAt_) >= pace_.reportEvery) {
    // The first report takes this branch, since the count starts at zero, so reportedAt_ is set
    // whenever the other branch reads it.
    if (unreported_ == 1) {
      klog::Error(klog::detail::FirstValue(err, where));
    } else {
      klog::Errorf(klog::detail::Format("%s (failed %d times in the last %v)", where), err, unreported_,
                   std::chrono::round<std::chrono::milliseconds>(now.Sub(*reportedAt_)));
    }
    reportedAt_ = now;
    unreported_ = 0;
  }
  const std::chrono::nanoseconds wait = next_;
  next_ = std::min(2 * next_, pace_.cap);
  return wait;
}

}  // namespace kopa::utils
