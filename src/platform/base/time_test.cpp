/*
 * Tries the time type on awkward input: negative and oversized nanoseconds, borders between
 * seconds, both ends of the ranges, and zones. The tables compare plain integers and print the
 * case, so a failure shows which input caused it. The last test changes TZ for the whole process
 * and puts it back, so nothing else may depend on the local zone while it runs.
 */
#include "platform/base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

namespace kopa {
namespace {

TEST(TimeTest, ZeroIsYearOne) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Unix(), -Time::kUnixToYear1Seconds);
  // The Unix epoch lies 62135596800 seconds after the zero time.
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
}

TEST(TimeTest, UnixRoundTripsAndNormalisesNanos) {
  struct Case {
    int64_t sec, nsec, want_sec;
    int32_t want_nsec;
  } cases[] = {
      {1700000000, 5, 1700000000, 5},
      {0, -1, -1, 999999999},
      {10, 2'500'000'000, 12, 500000000},
      {-5, 0, -5, 0},
  };
  for (const auto& c : cases) {
    Time t = Time::FromUnix(c.sec, c.nsec);
    EXPECT_EQ(t.Unix(), c.want_sec) << c.sec << "," << c.nsec;
    EXPECT_EQ(t.Nanosecond(), c.want_nsec) << c.sec << "," << c.nsec;
  }
  // The last 456789 ns are cut off, not rounded.
  EXPECT_EQ(Time::FromUnixNano(1'700'000'000'123'456'789).UnixMilli(), 1'700'000'000'123);
}

TEST(TimeTest, AddAndSubAcrossSecondBorders) {
  Time t = Time::FromUnix(100, 999'999'999);
  // One nanosecond carries into second 101; the negative step below uses up the 999999999 ns and
  // one whole second more.
  EXPECT_EQ(t.Add(std::chrono::nanoseconds(1)), Time::FromUnix(101, 0));
  EXPECT_EQ(t.Add(std::chrono::nanoseconds(-1'999'999'999)), Time::FromUnix(99, 0));
  EXPECT_EQ(t.Add(std::chrono::seconds(3)).Sub(t), std::chrono::seconds(3));
}

// Values beyond what a time, a duration or an int64_t count holds give the
// nearest end of that range.
TEST(TimeTest, EndsOfTheRangesAreClamped) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // FromYear1 stores its arguments as given, so the expected ends do not depend on the clamping
  // being tested.
  const Time latest = Time::FromYear1(kMax, 999'999'999);
  // The offset is added so that Unix() gives exactly kMin without overflowing.
  const Time earliest = Time::FromYear1(kMin + Time::kUnixToYear1Seconds, 0);
  const Time now = Time::FromUnix(1'700'000'000);
  // In the carried case the seconds alone land exactly on kMax, so only the 2 s from the
  // nanoseconds push it over. From year 1 to now is some two thousand years, far more than the 292
  // or so a duration can hold.
  struct Case {
    const char* name;
    int64_t got, want;
  } cases[] = {
      {"FromUnix past the last second", Time::FromUnix(kMax).Year1Seconds(), latest.Year1Seconds()},
      {"FromUnix past the last second, nanos", Time::FromUnix(kMax).Nanosecond(), 999'999'999},
      {"FromUnix with carried nanos", Time::FromUnix(kMax - Time::kUnixToYear1Seconds, 2'000'000'000).Year1Seconds(),
       kMax},
      {"FromUnix before the first second", Time::FromUnix(kMin, -1'000'000'000).Unix(), kMin},
      {"FromUnixMilli, last", Time::FromUnixMilli(kMax).UnixNano(), kMax},
      {"FromUnixMilli, first", Time::FromUnixMilli(kMin).UnixNano(), kMin},
      {"FromUnixMilli in range", Time::FromUnixMilli(-1'500).UnixNano(), -1'500'000'000},
      {"FromUnixMilli round trip", Time::FromUnixMilli(1'700'000'000'123).UnixMilli(), 1'700'000'000'123},
      {"UnixMilli of the latest", latest.UnixMilli(), kMax},
      {"UnixNano of the earliest", earliest.UnixNano(), kMin},
      {"Sub up to the latest", latest.Sub(now).count(), kMax},
      {"Sub down to the earliest", earliest.Sub(now).count(), kMin},
      {"Sub of now and year 1", now.Sub(Time()).count(), kMax},
      {"Sub in range", now.Sub(Time::FromUnix(1'699'999'999, 500'000'000)).count(), 500'000'000},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(TimeTest, ZoneKeepsInstant) {
  Time utc = Time::FromUnix(1'700'000'000);
  Time plus2 = utc.WithOffset(7200);
  EXPECT_TRUE(plus2.Equal(utc));
  // Equal compares the instant only, while == also counts the zone.
  EXPECT_FALSE(plus2 == utc);
  EXPECT_FALSE(plus2.IsUTC());
  EXPECT_EQ(plus2.OffsetSeconds(), 7200);
  // Offset zero outside UTC is still a zone of its own, as in Go.
  EXPECT_FALSE(utc.WithOffset(0) == utc);
}

TEST(TimeTest, LocalOffsetFollowsTZ) {
  const char* old = std::getenv("TZ");
  // The text is copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  // localtime_r need not read TZ again by itself, so tzset has to follow each change.
  tzset();
  // EXPECT rather than ASSERT, so that a failure still reaches the lines that restore TZ.
  EXPECT_EQ(LocalOffsetAt(1'700'000'000), 3600);  // November: CET
  EXPECT_EQ(LocalOffsetAt(1'690'000'000), 7200);  // July: CEST
  // An unset TZ differs from an empty one, so it is removed again if it was not there before.
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace kopa
