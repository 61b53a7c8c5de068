/*
 * Formats and parses durations such as "1h30m5s", and quotes text for the parser's error messages.
 * Formatting fills a small buffer from its end towards its start, so the smallest unit is produced
 * first and the sign last. Parsing consumes number and unit pairs from the front of a view and
 * adds them up in nanoseconds. Both directions work on an unsigned magnitude, because the most
 * negative duration has the magnitude 2^63, which does not fit a signed 64-bit integer.
 */
#include "platform/gotext/duration.h"

#include <cstdint>

#include "platform/gotext/time_quote.h"
#include "platform/gotext/utf8.h"

namespace kopa::gotext {
namespace detail {

// Wraps the text in double quotes, puts a backslash before quotes and backslashes, and writes
// control characters and non-ASCII runes as \x escapes byte by byte. A micro sign therefore
// appears as \xc2\xb5.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune >= kRuneSelf || d.rune < ' ') {
      // Go escapes the bytes of the rune; a U+FFFD read from an invalid byte
      // covers one byte, and so does a real U+FFFD at the very end (Go's
      // quirk: it then drops that rune's other two bytes).
      size_t width = d.width;
      if (d.rune == kRuneError) width = (i + 2 < s.size() && s.substr(i, 3) == "\xEF\xBF\xBD") ? 3 : 1;
      for (size_t j = 0; j < width; ++j) {
        const auto b = static_cast<unsigned char>(s[i + j]);
        out += "\\x";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
      }
    } else {
      if (d.rune == '"' || d.rune == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(d.rune));
    }
    i += d.width;
  }
  out.push_back('"');
  return out;
}

}  // namespace detail

namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
constexpr uint64_t kTwo63 = uint64_t{1} << 63;

// Writes the fraction of v/10^prec right to left ending at *w, omitting
// trailing zeros and the point when the fraction is zero; returns v/10^prec.
uint64_t FmtFrac(char*& w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    // Turns true at the first nonzero digit from the right and stays true, so zeros inside the
    // fraction are kept. With v = 1500000 and prec = 6 only ".5" is written and 1 is returned.
    print = print || digit != 0;
    if (print) *--w = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--w = '.';
  return v;
}

void FmtInt(char*& w, uint64_t v) {
  // The body runs at least once, so zero is written as "0", as in the minutes of "1h0m0s".
  do {
    *--w = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
}

Error InvalidDuration(std::string_view orig) { return NewError("time: invalid duration " + detail::TimeQuote(orig)); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Go's leadingInt: false on overflow.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Checked before multiplying so that x * 10 plus a digit cannot wrap 64 bits. The later check
    // still admits exactly 2^63, which "-9223372036854775808ns" needs. On failure s is not
    // advanced.
    if (x > kTwo63 / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kTwo63) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Go's leadingFraction: digits after the point, ignoring those that overflow.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Digits past the overflow are still consumed, so that the unit is found after them, but they
    // change neither x nor scale.
    if (overflow) continue;
    if (x > (kTwo63 - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kTwo63) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Returns 0 for an unknown unit, which the caller tests before dividing by the result. The match
// is case-sensitive, and both the micro sign and the Greek mu are accepted.
uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return kNanosecond;
  if (u == "us" || u == "\u00B5s" || u == "\u03BCs") return kMicrosecond;
  if (u == "ms") return kMillisecond;
  if (u == "s") return kSecond;
  if (u == "m") return kMinute;
  if (u == "h") return kHour;
  return 0;
}

}  // namespace

void AppendDuration(std::string& out, std::chrono::nanoseconds d) {
  // Large enough for the longest text, "-2562047h47m16.854775808s", which has 25 characters.
  char buf[32];
  char* const end = buf + sizeof(buf);
  char* w = end;
  uint64_t u = static_cast<uint64_t>(d.count());
  const bool neg = d.count() < 0;
  // Unsigned negation turns the minimum value into 2^63 without signed overflow.
  if (neg) u = 0 - u;
  if (u < kSecond) {
    // Below a second, use the largest unit that keeps an integer part.
    int prec;
    *--w = 's';
    if (u == 0) {
      out += "0s";
      return;
    } else if (u < kMicrosecond) {
      prec = 0;
      *--w = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      *--w = '\xB5';  // U+00B5 MICRO SIGN
      *--w = '\xC2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    u = FmtFrac(w, u, prec);
    FmtInt(w, u);
  } else {
    *--w = 's';
    // Splits off nine fraction digits and leaves whole seconds in u. For 3723004005006 that is
    // 3723 seconds, written as "1h2m3.004005006s". Hours are the largest unit, so a day reads
    // "24h0m0s".
    u = FmtFrac(w, u, 9);
    FmtInt(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      FmtInt(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        FmtInt(w, u);
      }
    }
  }
  if (neg) *--w = '-';
  out.append(w, end);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::string out;
  AppendDuration(out, d);
  return out;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return InvalidDuration(orig);
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return InvalidDuration(orig);
    uint64_t v, f = 0;
    double scale = 1;
    const size_t before = s.size();
    if (!LeadingInt(s, v)) return InvalidDuration(orig);
    const bool pre = before != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t at = s.size();
      LeadingFraction(s, f, scale);
      post = at != s.size();
    }
    // Digits on either side of the point are enough: "5.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return InvalidDuration(orig);
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return NewError("time: missing unit in duration " + detail::TimeQuote(orig));
    // The unit runs up to the next digit or point, so stray characters join it: "1 s" fails with
    // the unknown unit " s", and "1h-1m" with "h-".
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = UnitNanos(u);
    if (unit == 0) {
      return NewError("time: unknown unit " + detail::TimeQuote(u) + " in duration " + detail::TimeQuote(orig));
    }
    // Dividing first keeps the multiplication below from wrapping.
    if (v > kTwo63 / unit) return InvalidDuration(orig);
    v *= unit;
    if (f > 0) {
      // For "1.5s", f is 5 and scale is 10, which adds 500000000. The cast truncates, so "0.1ns"
      // adds nothing.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kTwo63) return InvalidDuration(orig);
    }
    d += v;
    if (d > kTwo63) return InvalidDuration(orig);
  }
  // A magnitude of 2^63 is valid only with a minus sign, so this return comes before the stricter
  // limit for positive values.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
  if (d > kTwo63 - 1) return InvalidDuration(orig);
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

}  // namespace kopa::gotext
