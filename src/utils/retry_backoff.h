// The pace of a loop that retries a call that keeps failing (a store that is
// down or refusing): the wait before the next try doubles with each failure
// in a row, up to a cap, and starts over after a success; the failures are
// logged at ERROR at most once per report interval, with how many there were,
// rather than once per try.
//
//   utils::RetryBackoff retry(clock);
//   while (!ctx.Done()) {
//     auto got = queue->Reserve(request);
//     if (!got.ok()) {
//       ctx.WaitFor(retry.Failed(got.error()));
//       continue;
//     }
//     retry.Succeeded();
//     ...
//   }
//
// One object serves one loop; it takes no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <source_location>

#include "platform/base/clock.h"
#include "platform/base/error.h"

namespace kopa::utils {

class RetryBackoff {
 public:
  struct Pace {
    std::chrono::nanoseconds first = std::chrono::milliseconds(100);
    std::chrono::nanoseconds cap = std::chrono::seconds(5);
    std::chrono::nanoseconds reportEvery = std::chrono::seconds(30);
  };

  // The report interval is judged by clock.
  explicit RetryBackoff(const Clock& clock) : RetryBackoff(clock, Pace{}) {}
  RetryBackoff(const Clock& clock, Pace pace) : clock_(clock), pace_(pace), next_(pace.first) {}

  // Notes a failed try, logs it when a report is due (at the caller's
  // position), and tells how long to wait before the next try.
  std::chrono::nanoseconds Failed(const Error& err, std::source_location where = std::source_location::current());
  // A try went through: the next failure waits the shortest time again.
  void Succeeded() { next_ = pace_.first; }

 private:
  const Clock& clock_;
  const Pace pace_;
  std::chrono::nanoseconds next_;  // the wait after the next failure
  int64_t unreported_ = 0;         // failures since the last report
  std::optional<Time> reportedAt_;
};

}  // namespace kopa::utils
