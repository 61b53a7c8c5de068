#include "platform/base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kopa {
namespace {

TEST(TimeTest, ZeroIsYearOne) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Unix(), -Time::kUnixToYear1Seconds);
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
  EXPECT_EQ(Time::FromUnixNano(1'700'000'000'123'456'789).UnixMilli(), 1'700'000'000'123);
}

TEST(TimeTest, AddAndSubAcrossSecondBorders) {
  Time t = Time::FromUnix(100, 999'999'999);
  EXPECT_EQ(t.Add(std::chrono::nanoseconds(1)), Time::FromUnix(101, 0));
  EXPECT_EQ(t.Add(std::chrono::nanoseconds(-1'999'999'999)), Time::FromUnix(99, 0));
  EXPECT_EQ(t.Add(std::chrono::seconds(3)).Sub(t), std::chrono::seconds(3));
}

TEST(TimeTest, ZoneKeepsInstant) {
  Time utc = Time::FromUnix(1'700'000'000);
  Time plus2 = utc.WithOffset(7200);
  EXPECT_TRUE(plus2.Equal(utc));
  EXPECT_FALSE(plus2 == utc);
  EXPECT_FALSE(plus2.IsUTC());
  EXPECT_EQ(plus2.OffsetSeconds(), 7200);
  // Offset zero outside UTC is still a zone of its own, as in Go.
  EXPECT_FALSE(utc.WithOffset(0) == utc);
}

TEST(TimeTest, LocalOffsetFollowsTZ) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  EXPECT_EQ(LocalOffsetAt(1'700'000'000), 3600);  // November: CET
  EXPECT_EQ(LocalOffsetAt(1'690'000'000), 7200);  // July: CEST
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace kopa
