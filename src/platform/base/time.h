// Time values as the controller's peers see them: an instant with nanoseconds
// and the zone offset it is shown in, covering Go's full range (year 1 is zero).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kopa {

using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

class Time {
 public:
  // Seconds from 0001-01-01T00:00:00Z to the Unix epoch.
  static constexpr int64_t kUnixToYear1Seconds = 62135596800LL;

  // The zero time, 0001-01-01 00:00:00 UTC.
  constexpr Time() = default;

  static Time FromYear1(int64_t seconds, int32_t nanos) { return Time(seconds, nanos); }
  // Seconds beyond the range of seconds since year 1 give its nearest end.
  static Time FromUnix(int64_t seconds, int64_t nanos = 0);
  static Time FromUnixNano(int64_t nanos) { return FromUnix(0, nanos); }
  // Clamped to the instants UnixNano can give (the years 1677 to 2262), so
  // that a stamp from outside keeps later arithmetic in range.
  static Time FromUnixMilli(int64_t ms);
  static Time FromSys(SysNanos t);

  bool IsZero() const { return seconds_ == 0 && nanos_ == 0; }
  int64_t Year1Seconds() const { return seconds_; }
  int64_t Unix() const { return seconds_ - kUnixToYear1Seconds; }
  // Both clamped to the range of int64_t.
  int64_t UnixMilli() const;
  int64_t UnixNano() const;
  int32_t Nanosecond() const { return nanos_; }
  SysNanos ToSys() const;

  // Zone: UTC, or a fixed offset east of UTC in seconds (which may be 0, as
  // for a local zone at Greenwich; that is distinct from UTC).
  bool IsUTC() const { return utc_; }
  // Shown in the process's local zone, whose name it then prints with.
  bool IsLocal() const { return local_; }
  int32_t OffsetSeconds() const { return utc_ ? 0 : offset_; }
  Time InUTC() const;
  Time WithOffset(int32_t offset_seconds) const;
  // The same instant shown in the process's local zone (TZ).
  Time InLocal() const;

  Time Add(std::chrono::nanoseconds d) const;
  // As Go's Sub: a difference beyond the range of a duration (about 292
  // years) is the nearest end of that range.
  std::chrono::nanoseconds Sub(const Time& other) const;
  // Same instant, whatever the zone (Go's Equal).
  bool Equal(const Time& o) const { return seconds_ == o.seconds_ && nanos_ == o.nanos_; }
  bool Before(const Time& o) const {
    return seconds_ < o.seconds_ || (seconds_ == o.seconds_ && nanos_ < o.nanos_);
  }
  bool After(const Time& o) const { return o.Before(*this); }
  // Same instant and zone (Go's ==, minus the monotonic reading). The zone
  // counts by its offset: a local time equals the same instant at the same
  // fixed offset, as the store gives it back.
  bool operator==(const Time& o) const {
    return seconds_ == o.seconds_ && nanos_ == o.nanos_ && utc_ == o.utc_ && offset_ == o.offset_;
  }

 private:
  constexpr Time(int64_t seconds, int32_t nanos) : seconds_(seconds), nanos_(nanos) {}

  int64_t seconds_ = 0;  // since year 1, UTC
  int32_t nanos_ = 0;    // [0, 1e9)
  bool utc_ = true;
  bool local_ = false;
  int32_t offset_ = 0;
};

// The local zone's offset east of UTC at the given Unix second.
int32_t LocalOffsetAt(int64_t unix_seconds);
// The local zone's abbreviation at the given Unix second ("CET", "UTC");
// empty for a zone that has none.
std::string LocalZoneNameAt(int64_t unix_seconds);

}  // namespace kopa
