#include "platform/gotext/timefmt.h"

#include <cstdint>

namespace kopa::gotext {
namespace {

struct Civil {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
  int hour, minute, second;
};

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The wall clock of t in its own zone. Days are counted from 1970-01-01 and
// converted with the proleptic Gregorian calendar (H. Hinnant's algorithm).
Civil ToCivil(const Time& t) {
  const int64_t local = t.Unix() + t.OffsetSeconds();
  int64_t days = FloorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  days += 719468;
  const int64_t era = FloorDiv(days, 146097);
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  Civil c;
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
  uint64_t u = static_cast<uint64_t>(v);
  if (v < 0) {
    out.push_back('-');
    u = 0 - u;
  }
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

// The "-0700" form: minutes east of UTC truncated toward zero.
void AppendNumericZone(std::string& out, int32_t offset_seconds) {
  int zone = offset_seconds / 60;
  if (zone < 0) {
    out.push_back('-');
    zone = -zone;
  } else {
    out.push_back('+');
  }
  AppendPadded(out, zone / 60, 2);
  AppendPadded(out, zone % 60, 2);
}

}  // namespace

void AppendTimeString(std::string& out, const Time& t) {
  const Civil c = ToCivil(t);
  AppendPadded(out, c.year, 4);
  out.push_back('-');
  AppendPadded(out, c.month, 2);
  out.push_back('-');
  AppendPadded(out, c.day, 2);
  out.push_back(' ');
  AppendPadded(out, c.hour, 2);
  out.push_back(':');
  AppendPadded(out, c.minute, 2);
  out.push_back(':');
  AppendPadded(out, c.second, 2);
  if (t.Nanosecond() != 0) {
    // ".999999999": nanoseconds without trailing zeros.
    std::string frac;
    AppendPadded(frac, t.Nanosecond(), 9);
    frac.erase(frac.find_last_not_of('0') + 1);
    out.push_back('.');
    out += frac;
  }
  out.push_back(' ');
  AppendNumericZone(out, t.OffsetSeconds());
  out.push_back(' ');
  if (t.IsUTC()) {
    out += "UTC";
  } else {
    AppendNumericZone(out, t.OffsetSeconds());
  }
}

std::string FormatTimeString(const Time& t) {
  std::string out;
  AppendTimeString(out, t);
  return out;
}

}  // namespace kopa::gotext
