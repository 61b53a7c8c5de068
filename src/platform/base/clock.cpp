/*
 * Supplies the current time either from the system clock, in nanoseconds and the local zone, or
 * from a stored instant guarded by a mutex.
 */
#include "platform/base/clock.h"

namespace kopa {
namespace {

class RealClock final : public Clock {
 public:
  Time Now() const override {
    return Time::FromSys(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()))
        .InLocal();
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

Time FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::Set(Time t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  // Read and written under one lock, so concurrent advances add up.
  now_ = now_.Add(d);
}

}  // namespace kopa
