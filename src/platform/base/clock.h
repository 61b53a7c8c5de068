// The one source of "now" for code whose behaviour depends on wall time, so
// that tests can set it.
#pragma once

#include <mutex>

#include "platform/base/time.h"

namespace kopa {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

// The process's real clock (instants in the local zone, as Go's time.Now()).
Clock& SystemClock();

// A clock that stands still until told to move.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start) : now_(start) {}
  Time Now() const override;
  void Set(Time t);
  void Advance(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mu_;
  Time now_;
};

}  // namespace kopa
