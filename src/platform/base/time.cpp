/*
 * Converts between instants counted from year 1 and Unix seconds, milliseconds or nanoseconds, and
 * adds and subtracts them. Nanoseconds count forward from the second even before the epoch, so
 * negative input is floored, not truncated. The conversions to and from Unix counts and Sub
 * calculate in 128 bits and then take the nearest end of the target range. Changing the zone
 * leaves the instant alone.
 */
#include "platform/base/time.h"

#include <algorithm>
#include <ctime>
#include <limits>

namespace kopa {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Division in C++ truncates towards zero, so one is taken off when there is a remainder and the
// signs differ: -1 by 1e9 gives 0, then -1.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// value limited to the range of int64_t.
int64_t Clamped(__int128 value) {
  return static_cast<int64_t>(
      std::clamp<__int128>(value, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()));
}

}  // namespace

Time Time::FromUnix(int64_t seconds, int64_t nanos) {
  // The earliest second whose Unix seconds still fit in an int64.
  constexpr int64_t kEarliest = std::numeric_limits<int64_t>::min() + kUnixToYear1Seconds;
  // Whole seconds in nanos move to the seconds: 2500000000 carries 2 and leaves 500000000, while
  // -1 carries -1 and leaves -1, which becomes 999999999 below.
  const int64_t carry = FloorDiv(nanos, kNanosPerSecond);
  const __int128 year1 = static_cast<__int128>(seconds) + carry + kUnixToYear1Seconds;
  if (year1 > std::numeric_limits<int64_t>::max()) {
    return Time(std::numeric_limits<int64_t>::max(), static_cast<int32_t>(kNanosPerSecond - 1));
  }
  if (year1 < kEarliest) return Time(kEarliest, 0);
  const int64_t rest = nanos % kNanosPerSecond;
  return Time(static_cast<int64_t>(year1), static_cast<int32_t>(rest < 0 ? rest + kNanosPerSecond : rest));
}

Time Time::FromUnixMilli(int64_t ms) {
  constexpr int64_t kNanosPerMilli = 1'000'000;
  return FromUnixNano(Clamped(static_cast<__int128>(ms) * kNanosPerMilli));
}

Time Time::FromSys(SysNanos t) { return FromUnixNano(t.time_since_epoch().count()); }

int64_t Time::UnixMilli() const {
  // Half a second before the epoch is second -1 with 500000000 ns, so this gives -1000 + 500 =
  // -500.
  return Clamped((static_cast<__int128>(seconds_) - kUnixToYear1Seconds) * 1000 + nanos_ / 1'000'000);
}

int64_t Time::UnixNano() const {
  return Clamped((static_cast<__int128>(seconds_) - kUnixToYear1Seconds) * kNanosPerSecond + nanos_);
}

SysNanos Time::ToSys() const { return SysNanos(std::chrono::nanoseconds(UnixNano())); }

Time Time::InUTC() const { return Time(seconds_, nanos_); }

Time Time::WithOffset(int32_t offset_seconds) const {
  Time t(seconds_, nanos_);
  t.utc_ = false;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::InLocal() const {
  // The offset is the one in force at this instant, as summer time may change it. WithOffset
  // returns a time with local_ unset, so the flag has to be set afterwards.
  Time t = WithOffset(LocalOffsetAt(Unix()));
  t.local_ = true;
  return t;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  Time t = *this;
  // Only the part of d below a second is added to nanos_. From 100 s and 999999999 ns, adding
  // -1999999999 gives total 0 and takes one second off, which is 99 s exactly.
  int64_t total = static_cast<int64_t>(nanos_) + d.count() % kNanosPerSecond;
  t.seconds_ += d.count() / kNanosPerSecond + FloorDiv(total, kNanosPerSecond);
  t.nanos_ = static_cast<int32_t>(total - FloorDiv(total, kNanosPerSecond) * kNanosPerSecond);
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& other) const {
  const __int128 nanos =
      (static_cast<__int128>(seconds_) - other.seconds_) * kNanosPerSecond + (nanos_ - other.nanos_);
  return std::chrono::nanoseconds(Clamped(nanos));
}

namespace {

std::tm LocalAt(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

}  // namespace

int32_t LocalOffsetAt(int64_t unix_seconds) { return static_cast<int32_t>(LocalAt(unix_seconds).tm_gmtoff); }

std::string LocalZoneNameAt(int64_t unix_seconds) {
  const std::tm local = LocalAt(unix_seconds);
  // A std::string must not be built from a null pointer, so a missing name becomes an empty text.
  return local.tm_zone == nullptr ? std::string() : std::string(local.tm_zone);
}

}  // namespace kopa
