#include "platform/base/time.h"

#include <ctime>

namespace kopa {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

Time Time::FromUnix(int64_t seconds, int64_t nanos) {
  seconds += FloorDiv(nanos, kNanosPerSecond);
  nanos -= FloorDiv(nanos, kNanosPerSecond) * kNanosPerSecond;
  return Time(seconds + kUnixToYear1Seconds, static_cast<int32_t>(nanos));
}

Time Time::FromSys(SysNanos t) { return FromUnixNano(t.time_since_epoch().count()); }

int64_t Time::UnixMilli() const { return Unix() * 1000 + nanos_ / 1'000'000; }

int64_t Time::UnixNano() const { return Unix() * kNanosPerSecond + nanos_; }

SysNanos Time::ToSys() const { return SysNanos(std::chrono::nanoseconds(UnixNano())); }

Time Time::InUTC() const { return Time(seconds_, nanos_); }

Time Time::WithOffset(int32_t offset_seconds) const {
  Time t(seconds_, nanos_);
  t.utc_ = false;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::InLocal() const { return WithOffset(LocalOffsetAt(Unix())); }

Time Time::Add(std::chrono::nanoseconds d) const {
  Time t = *this;
  int64_t total = static_cast<int64_t>(nanos_) + d.count() % kNanosPerSecond;
  t.seconds_ += d.count() / kNanosPerSecond + FloorDiv(total, kNanosPerSecond);
  t.nanos_ = static_cast<int32_t>(total - FloorDiv(total, kNanosPerSecond) * kNanosPerSecond);
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& other) const {
  return std::chrono::nanoseconds((seconds_ - other.seconds_) * kNanosPerSecond + (nanos_ - other.nanos_));
}

int32_t LocalOffsetAt(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  localtime_r(&t, &local);
  return static_cast<int32_t>(local.tm_gmtoff);
}

}  // namespace kopa
