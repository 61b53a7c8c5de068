/*
 * Writes Time values in Go's text forms and reads RFC 3339 text back. Formatting first splits the
 * zone-local second count into calendar fields, then appends date and clock, any fraction and the
 * zone in that order. Parsing walks a fixed table of layout elements, consuming the input from the
 * front, checks the day once month and year are known, and converts the fields back to Unix
 * seconds. The JSON functions reuse both paths with surrounding quotes and add a year limit when
 * writing.
 */
#include "platform/gotext/timefmt.h"

#include <cstdint>

#include "platform/gotext/time_quote.h"

namespace kopa::gotext {
namespace {

struct Civil {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
  int hour, minute, second;
};

// Rounds toward negative infinity where C++ division truncates toward zero. Second -1 divided by
// 86400 must give day -1, not 0, or times before 1970 would land on the wrong day with a negative
// clock.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The wall clock of t in its own zone. Days are counted from 1970-01-01 and
// converted with the proleptic Gregorian calendar (H. Hinnant's algorithm).
Civil ToCivil(const Time& t) {
  const int64_t local = t.Unix() + t.OffsetSeconds();
  int64_t days = FloorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so month
  // lengths before it do not depend on the year.
  days += 719468;
  // The calendar repeats every 400 years, or 146097 days. Unix time 0 gives day 719468, era 4 and
  // day 135080 within the era.
  const int64_t era = FloorDiv(days, 146097);
  const int64_t doe = days - era * 146097;
  // The corrections take out leap days before dividing by 365: 135080 - 92 + 3 - 0 = 134991, which
  // gives year 369 of the era.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and each run of five has 153 days. For Unix time 0, doy is 306,
  // so mp is 10, which becomes January, day 1.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  Civil c;
  // January and February belong to the March-based year that began earlier, so they need one more:
  // 369 + 1600 + 1 = 1970.
  c.year = yoe + era * 400 + (m <= 2 ? 1 : 0);
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  return c;
}

// Go's appendInt: at least width digits, sign first.
void AppendPadded(std::string& out, int64_t v, int width) {
  // Negating as unsigned also works for the smallest int64, whose magnitude has no signed form.
  // The sign does not count toward width: -5 at width 4 gives -0005.
  uint64_t u = static_cast<uint64_t>(v);
  if (v < 0) {
    out.push_back('-');
    u = 0 - u;
  }
  // Twenty digits are enough for the largest uint64. The buffer fills from the back, and the do
  // loop writes one digit even for zero.
  char buf[20];
  char* end = buf + sizeof(buf);
  char* p = end;
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  for (int64_t n = end - p; n < width; ++n) out.push_back('0');
  out.append(p, end);
}

// The "-0700" form, or "-07:00" with a colon: minutes east of UTC truncated
// toward zero.
void AppendNumericZone(std::string& out, int32_t offset_seconds, bool colon = false) {
  // Seconds are cut off before the sign is chosen, so -30 gives +0000, while -5400 gives -90
  // minutes and then -0130.
  int zone = offset_seconds / 60;
  if (zone < 0) {
    out.push_back('-');
    zone = -zone;
  } else {
    out.push_back('+');
  }
  AppendPadded(out, zone / 60, 2);
  if (colon) out.push_back(':');
  AppendPadded(out, zone % 60, 2);
}

// Days from 1970-01-01 to the given civil date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Inverse of the date part of ToCivil, with January and February again counted in the year
  // before. For 1970-01-01 the year becomes 1969, doe is 135080, and 4 * 146097 + 135080 - 719468
  // = 0.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool IsLeap(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// The month indexes the table, so it must be 1 to 12; ParseLayout rejects other months before it
// gets here.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

void AppendDateTime(std::string& out, const Civil& c, char separator) {
  AppendPadded(out, c.year, 4);
  out.push_back('-');
  AppendPadded(out, c.month, 2);
  out.push_back('-');
  AppendPadded(out, c.day, 2);
  out.push_back(separator);
  AppendPadded(out, c.hour, 2);
  out.push_back(':');
  AppendPadded(out, c.minute, 2);
  out.push_back(':');
  AppendPadded(out, c.second, 2);
}

// ".999999999": nanoseconds without trailing zeros, nothing when zero.
void AppendTrimmedNanos(std::string& out, int32_t nanos) {
  // Without this return a zero would be trimmed down to a lone point. Other values keep a non-zero
  // digit: 5000000 is padded to .005000000 and trimmed to .005.
  if (nanos == 0) return;
  out.push_back('.');
  AppendPadded(out, nanos, 9);
  out.erase(out.find_last_not_of('0') + 1);
}

// The "Z07:00" form.
void AppendISO8601Zone(std::string& out, int32_t offset_seconds) {
  // The offset decides, not the kind of zone, so a fixed offset of zero is written as Z too.
  if (offset_seconds == 0) {
    out.push_back('Z');
    return;
  }
  AppendNumericZone(out, offset_seconds, /*colon=*/true);
}

// --- parsing, a port of Go's time.parse for the RFC 3339 layout ---

enum class Std { kEnd, kLongYear, kZeroMonth, kZeroDay, kHour, kZeroMinute, kZeroSecond, kISO8601ColonTZ };

struct Chunk {
  std::string_view prefix;  // literal text before the element
  Std std;
  std::string_view std_text;
};

// Elements are matched in this order, each after its literal prefix. The text in the third column
// is what an error message names as the layout element.
constexpr Chunk kRFC3339Chunks[] = {{"", Std::kLongYear, "2006"},  {"-", Std::kZeroMonth, "01"},
                                    {"-", Std::kZeroDay, "02"},    {"T", Std::kHour, "15"},
                                    {":", Std::kZeroMinute, "04"}, {":", Std::kZeroSecond, "05"},
                                    {"", Std::kISO8601ColonTZ, "Z07:00"}};

bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Go's time.atoi: optional sign, then digits only ("" reads as 0).
bool TimeAtoi(std::string_view s, int64_t& x) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t q = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Keeps the multiplication from wrapping: the largest q let through, 922337203685477580,
    // becomes at most 9223372036854775809, which the test after it compares with 2^63.
    if (q > (uint64_t{1} << 63) / 10) return false;
    q = q * 10 + static_cast<uint64_t>(c - '0');
    if (q > (uint64_t{1} << 63)) return false;
  }
  x = neg ? -static_cast<int64_t>(q) : static_cast<int64_t>(q);
  return true;
}

// Go's getnum: one or two digits; fixed demands two.
bool GetNum(std::string_view& s, bool fixed, int& n) {
  // A failed read leaves 0, which passes the hour, minute and second range tests, so the caller
  // reports it as a syntax error.
  n = 0;
  if (!IsDigitAt(s, 0)) return false;
  // A single digit is accepted only when fixed is false, which ParseLayout uses for the hour:
  // "T5:04" reads as hour 5.
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    n = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  n = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

Result<Time> ParseLayout(std::string_view layout, std::string_view open, std::string_view close,
                         std::string_view original) {
  std::string_view value = original;
  // An empty message selects the "cannot parse" wording in TimeParseError::Message; any other
  // message brings its own leading ": ".
  auto fail = [&](std::string_view layout_elem, std::string_view value_elem, std::string message) -> Error {
    return MakeError<TimeParseError>(std::string(layout), std::string(original), std::string(layout_elem),
                                     std::string(value_elem), std::move(message));
  };
  auto skip = [&](std::string_view prefix) {
    for (char c : prefix) {
      if (value.empty() || value[0] != c) return false;
      value.remove_prefix(1);
    }
    return true;
  };
  int64_t year = 0;
  int month = -1, day = -1, hour = 0, minute = 0, second = 0;
  int64_t nsec = 0;
  bool utc = false;
  int64_t zone_offset = -1;
  const size_t n_chunks = std::size(kRFC3339Chunks);
  // Runs one round past the table. That extra round matches the closing text and rejects whatever
  // is left over.
  for (size_t k = 0; k <= n_chunks; ++k) {
    const bool last = k == n_chunks;
    std::string_view prefix = last ? close : kRFC3339Chunks[k].prefix;
    // The first element's own prefix is empty, so the opening text can take its place.
    if (k == 0) prefix = open;
    if (!skip(prefix)) return fail(prefix, value, "");
    if (last) {
      if (!value.empty()) return fail("", value, ": extra text: " + detail::TimeQuote(value));
      break;
    }
    const Chunk& chunk = kRFC3339Chunks[k];
    bool ok = true;
    const char* range_err = nullptr;
    switch (chunk.std) {
      case Std::kLongYear:
        // The length test must come before four characters are removed. Only the first digit is
        // checked here; TimeAtoi rejects a bad one among the others.
        if (value.size() < 4 || !IsDigitAt(value, 0)) {
          ok = false;
          break;
        }
        ok = TimeAtoi(value.substr(0, 4), year);
        value.remove_prefix(4);
        break;
      case Std::kZeroMonth:
        ok = GetNum(value, true, month);
        // Needs ok, because a failed read leaves month at 0 and would otherwise be reported as out
        // of range.
        if (ok && (month <= 0 || month > 12)) range_err = "month";
        break;
      case Std::kZeroDay:
        // The upper limit depends on month and year, so the range is checked after the loop.
        ok = GetNum(value, true, day);
        break;
      case Std::kHour:
        ok = GetNum(value, false, hour);
        if (hour < 0 || hour >= 24) range_err = "hour";
        break;
      case Std::kZeroMinute:
        ok = GetNum(value, true, minute);
        if (minute < 0 || minute >= 60) range_err = "minute";
        break;
      case Std::kZeroSecond:
        ok = GetNum(value, true, second);
        if (second < 0 || second >= 60) {
          range_err = "second";
          break;
        }
        // A fractional second may follow even though the layout has none.
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigitAt(value, 1)) {
          size_t n = 2;
          while (IsDigitAt(value, n)) ++n;
          // Here n counts the separator as well as the digits. Digits after the ninth are dropped
          // without rounding but still consumed below.
          const size_t digits = std::min<size_t>(n, 10) - 1;  // nanoseconds: at most nine digits
          int64_t frac = 0;
          TimeAtoi(value.substr(1, digits), frac);
          // Scales to nanoseconds: .5 has one digit, so 5 is multiplied by ten eight times and
          // becomes 500000000.
          for (size_t i = digits; i < 9; ++i) frac *= 10;
          nsec = frac;
          value.remove_prefix(n);
        }
        break;
      case Std::kISO8601ColonTZ: {
        if (!value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          utc = true;
          break;
        }
        // The numeric form takes exactly six characters with the colon at index 3, as in +05:30,
        // which gives (5 * 60 + 30) * 60 = 19800 seconds.
        if (value.size() < 6 || value[3] != ':') {
          ok = false;
          break;
        }
        const char sign = value[0];
        const std::string_view hh = value.substr(1, 2), mm = value.substr(4, 2);
        value.remove_prefix(6);
        int64_t hr = 0, mn = 0;
        ok = TimeAtoi(hh, hr) && TimeAtoi(mm, mn);
        zone_offset = (hr * 60 + mn) * 60;
        if (sign == '-') {
          zone_offset = -zone_offset;
        } else if (sign != '+') {
          ok = false;
        }
        break;
      }
      case Std::kEnd:
        break;
    }
    // A range error takes precedence over a syntax error, since it carries the more specific
    // message.
    if (range_err != nullptr) return fail(chunk.std_text, value, std::string(": ") + range_err + " out of range");
    if (!ok) return fail(chunk.std_text, value, "");
  }
  // The loop has already confirmed the month, so the DaysIn lookup stays in bounds. This turns
  // down 2023-02-29 but accepts 2024-02-29.
  if (day < 1 || day > DaysIn(month, year)) return fail("", value, ": day out of range");
  const int64_t local = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  if (utc) return Time::FromUnix(local, nsec).InUTC();
  // The fields were counted as if they were UTC, so the offset is subtracted to get the instant:
  // 12:00+05:30 is 06:30 UTC. The offset is then attached again so the zone is kept.
  return Time::FromUnix(local - zone_offset, nsec).WithOffset(static_cast<int32_t>(zone_offset));
}

constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";
constexpr std::string_view kRFC3339JsonLayout = "\"2006-01-02T15:04:05Z07:00\"";

}  // namespace

void AppendTimeString(std::string& out, const Time& t) {
  AppendDateTime(out, ToCivil(t), ' ');
  AppendTrimmedNanos(out, t.Nanosecond());
  out.push_back(' ');
  AppendNumericZone(out, t.OffsetSeconds());
  out.push_back(' ');
  // The zone's name, as Go prints it; a zone without one (a fixed offset)
  // prints its offset again.
  const std::string name = t.IsUTC() ? "UTC" : t.IsLocal() ? LocalZoneNameAt(t.Unix()) : std::string();
  if (name.empty()) {
    AppendNumericZone(out, t.OffsetSeconds());
  } else {
    out += name;
  }
}

std::string FormatTimeString(const Time& t) {
  std::string out;
  AppendTimeString(out, t);
  return out;
}

std::string FormatRFC3339(const Time& t) {
  std::string out;
  AppendDateTime(out, ToCivil(t), 'T');
  // Fractions of a second are left out here; FormatRFC3339Nano keeps them.
  AppendISO8601Zone(out, t.OffsetSeconds());
  return out;
}

void AppendRFC3339Nano(std::string& out, const Time& t) {
  AppendDateTime(out, ToCivil(t), 'T');
  AppendTrimmedNanos(out, t.Nanosecond());
  AppendISO8601Zone(out, t.OffsetSeconds());
}

std::string FormatRFC3339Nano(const Time& t) {
  std::string out;
  AppendRFC3339Nano(out, t);
  return out;
}

std::string TimeParseError::Message() const {
  if (message_.empty()) {
    return "parsing time " + detail::TimeQuote(value_) + " as " + detail::TimeQuote(layout_) + ": cannot parse " +
           detail::TimeQuote(value_elem_) + " as " + detail::TimeQuote(layout_elem_);
  }
  return "parsing time " + detail::TimeQuote(value_) + message_;
}

Result<Time> ParseRFC3339(std::string_view text) { return ParseLayout(kRFC3339Layout, "", "", text); }

// The quotes are matched as literal text and JSON escapes are not decoded, so an escaped character
// inside the string fails to parse.
Result<Time> ParseTimeJson(std::string_view quoted) { return ParseLayout(kRFC3339JsonLayout, "\"", "\"", quoted); }

Error AppendTimeJson(std::string& out, const Time& t) {
  // Uses the year in the time's own zone: 9999-12-31 23:30 UTC at +01:00 is already in year 10000
  // and is refused. The check precedes the first write, so out is unchanged on error.
  const int64_t year = ToCivil(t).year;
  if (year < 0 || year >= 10000) return NewError("Time.MarshalJSON: year outside of range [0,9999]");
  out.push_back('"');
  AppendRFC3339Nano(out, t);
  out.push_back('"');
  return Error();
}

Result<std::string> MarshalTimeJson(const Time& t) {
  std::string out;
  if (Error err = AppendTimeJson(out, t); !err.ok()) return err;
  return out;
}

}  // namespace kopa::gotext
