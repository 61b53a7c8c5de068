/*
 * Converts integers, floats, booleans and quoted text to and from strings, following Go's syntax
 * and layout rules. Formatting functions append to a caller's string, and thin wrappers return a
 * fresh one; parsers return a Result holding either the value or an error. Float output takes
 * correctly rounded digits from to_chars, stores them in a Digits record and lays them out by
 * format letter, while binary and hexadecimal formats work straight from the bits. Float input
 * first passes one grammar scan, then goes to a decimal or a hexadecimal converter. Quoting and
 * unquoting walk the text rune by rune, with IsPrint deciding what may appear unescaped.
 */
#include "platform/gotext/strconv.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/gotext/isprint_tables.h"
#include "platform/gotext/utf8.h"

namespace kopa::gotext {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kDigits36[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// Sets bit 0x20, which turns 'A'-'Z' into 'a'-'z'. No other character lands in the letter range,
// so a range test on the result is exact, but the result is not a general lower-casing of
// punctuation or control characters.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

Error SyntaxError(std::string_view func, std::string_view s) {
  return MakeError<NumError>(std::string(func), std::string(s), ErrSyntax());
}

Error RangeError(std::string_view func, std::string_view s) {
  return MakeError<NumError>(std::string(func), std::string(s), ErrRange());
}

Error BaseError(std::string_view func, std::string_view s, int base) {
  return MakeError<NumError>(std::string(func), std::string(s), NewError("invalid base " + Itoa(base)));
}

Error BitSizeError(std::string_view func, std::string_view s, int bit_size) {
  return MakeError<NumError>(std::string(func), std::string(s), NewError("invalid bit size " + Itoa(bit_size)));
}

// --- quoting ---

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  // Tested before printability, because the delimiter and the backslash are themselves printable
  // and would otherwise be copied bare and end or corrupt the literal.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only) {
    if (r < kRuneSelf && IsPrint(r)) {
      out.push_back(static_cast<char>(r));
      return;
    }
  } else if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out.push_back(kLowerHex[(r >> 4) & 0xF]);
    out.push_back(kLowerHex[r & 0xF]);
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x10000) {
    out += "\\u";
    // Takes four bits at a time from the top, so U+20AC gives 2, 0, a, c with leading zeros kept.
    for (int s = 12; s >= 0; s -= 4) out.push_back(kLowerHex[(r >> s) & 0xF]);
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out.push_back(kLowerHex[(r >> s) & 0xF]);
  }
}

// Appends s rune by rune: an invalid UTF-8 byte as \xNN, every rune through
// write(rune, its bytes).
template <class Write>
void AppendRunes(std::string& out, std::string_view s, Write write) {
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    DecodedRune d = c < kRuneSelf ? DecodedRune{c, 1} : DecodeRune(s);
    // Width 1 is what tells a broken byte from a genuine U+FFFD in the text, which takes three
    // bytes and goes to write like other runes.
    if (d.width == 1 && d.rune == kRuneError) {
      out += "\\x";
      out.push_back(kLowerHex[c >> 4]);
      out.push_back(kLowerHex[c & 0xF]);
    } else {
      write(d.rune, s.substr(0, d.width));
    }
    s.remove_prefix(d.width);
  }
}

void AppendQuotedWith(std::string& out, std::string_view s, char quote, bool ascii_only) {
  // Room for the two quotes and text that needs no escapes; escapes may still make the string
  // grow.
  out.reserve(out.size() + s.size() + 2);
  out.push_back(quote);
  AppendRunes(out, s, [&](char32_t r, std::string_view) { AppendEscapedRune(out, r, quote, ascii_only); });
  out.push_back(quote);
}

}  // namespace

void AppendEscapedUnprintable(std::string& out, std::string_view s) {
  AppendRunes(out, s, [&](char32_t r, std::string_view bytes) {
    if (IsPrint(r)) {
      out.append(bytes);
    } else {
      // The quote argument has no effect on the result, since only unprintable runes arrive here.
      // Quotes and backslashes are printable, so the branch above copies them as they are.
      AppendEscapedRune(out, r, '"', false);
    }
  });
}

namespace {

void AppendQuotedRuneWith(std::string& out, char32_t r, char quote, bool ascii_only) {
  out.push_back(quote);
  // An invalid code point is replaced up front, so it prints as U+FFFD does, even where that rune
  // is printable and needs no escape.
  AppendEscapedRune(out, ValidRune(r) ? r : kRuneError, quote, ascii_only);
  out.push_back(quote);
}

// Looks r up in a flat sorted list of inclusive pairs: low, high, low, high. The search finds the
// first entry not below r; clearing or setting the index's lowest bit then gives that pair's two
// ends. With {10, 20, 40, 50}, r = 15 finds index 1 and tests 10 to 20, while r = 30 finds index 2
// and fails against 40. The list needs an even length.
template <class T>
bool InRangeTable(std::span<const T> ranges, T r) {
  auto it = std::lower_bound(ranges.begin(), ranges.end(), r);
  size_t i = static_cast<size_t>(it - ranges.begin());
  return i < ranges.size() && ranges[i & ~size_t{1}] <= r && r <= ranges[i | 1];
}

bool InList(std::span<const uint16_t> list, uint16_t r) { return std::binary_search(list.begin(), list.end(), r); }

// Leaves v untouched when b is not a hex digit, so callers must check the result before using it.
bool Unhex(char b, char32_t& v) {
  if (b >= '0' && b <= '9') v = static_cast<char32_t>(b - '0');
  else if (b >= 'a' && b <= 'f') v = static_cast<char32_t>(b - 'a' + 10);
  else if (b >= 'A' && b <= 'F') v = static_cast<char32_t>(b - 'A' + 10);
  else return false;
  return true;
}

struct UnquotedChar {
  char32_t value = 0;
  bool multibyte = false;
};

// Go's UnquoteChar: decodes one character or escape at the start of s and
// removes it from s. False on a syntax error.
bool UnquoteChar(std::string_view& s, char quote, UnquotedChar& out) {
  if (s.empty()) return false;
  const char c = s[0];
  // A bare delimiter ends the literal, so it can't be a character within it.
  if (c == quote && (quote == '\'' || quote == '"')) return false;
  if (static_cast<unsigned char>(c) >= kRuneSelf) {
    DecodedRune d = DecodeRune(s);
    s.remove_prefix(d.width);
    out = {d.rune, true};
    return true;
  }
  if (c != '\\') {
    s.remove_prefix(1);
    out = {static_cast<char32_t>(c), false};
    return true;
  }
  if (s.size() <= 1) return false;
  const char e = s[1];
  // Drops the backslash and the letter before the digits are checked, so after a failure s may
  // already be shortened and should not be reused.
  s.remove_prefix(2);
  out = {};
  switch (e) {
    case 'a': out.value = '\a'; break;
    case 'b': out.value = '\b'; break;
    case 'f': out.value = '\f'; break;
    case 'n': out.value = '\n'; break;
    case 'r': out.value = '\r'; break;
    case 't': out.value = '\t'; break;
    case 'v': out.value = '\v'; break;
    case 'x':
    case 'u':
    case 'U': {
      const size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s.size() < n) return false;
      char32_t v = 0;
      for (size_t j = 0; j < n; ++j) {
        char32_t x;
        if (!Unhex(s[j], x)) return false;
        // Eight digits fill the 32 bits exactly, so the shift loses nothing even for \U.
        v = (v << 4) | x;
      }
      s.remove_prefix(n);
      if (e == 'x') {
        out.value = v;
        break;
      }
      // Hex digits can spell values that are not code points, such as the surrogate D800; these
      // are refused and not replaced.
      if (!ValidRune(v)) return false;
      out = {v, true};
      break;
    }
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
      char32_t v = static_cast<char32_t>(e - '0');
      if (s.size() < 2) return false;
      for (size_t j = 0; j < 2; ++j) {
        if (s[j] < '0' || s[j] > '7') return false;
        v = (v << 3) | static_cast<char32_t>(s[j] - '0');
      }
      s.remove_prefix(2);
      // Three octal digits reach 511, but the escape denotes one byte, so \377 is the largest
      // accepted.
      if (v > 255) return false;
      out.value = v;
      break;
    }
    case '\\': out.value = '\\'; break;
    case '\'':
    case '"':
      // Only the quote that delimits the literal may be escaped: \' fails inside double quotes,
      // and \" fails inside single quotes.
      if (e != quote) return false;
      out.value = static_cast<char32_t>(e);
      break;
    default: return false;
  }
  return true;
}

// --- integers ---

constexpr uint64_t kMaxUint64 = std::numeric_limits<uint64_t>::max();

// Checks that each underscore sits between digits, or between a base prefix and a digit. "1_000"
// and "0x_1F" pass; "_1", "1_", "1__0" and "1_.5" fail. It looks at underscores only, so the rest
// of the grammar is the caller's job.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which is what allows an underscore directly after it.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if ((s[i] >= '0' && s[i] <= '9') || (hex && Lower(s[i]) >= 'a' && Lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// ParseUint's core; on a range error value holds the clamped maximum.
Error ParseUintCore(std::string_view s, int base, int bit_size, std::string_view func, uint64_t& value) {
  value = 0;
  if (s.empty()) return SyntaxError(func, s);
  // Remembered because base is overwritten below, and underscores are accepted only when the
  // caller left the base to be detected.
  const bool base0 = base == 0;
  const std::string_view s0 = s;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      // Needs a character after the prefix. A bare "0x" therefore falls to the octal case, where
      // 'x' is too large a digit and gives a syntax error. A lone "0" also goes there, leaves no
      // digits to read and yields 0.
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return BaseError(func, s0, base);
  }
  if (bit_size == 0) {
    bit_size = 64;
  } else if (bit_size < 0 || bit_size > 64) {
    return BitSizeError(func, s0, bit_size);
  }
  // The smallest n for which n * base no longer fits in 64 bits. For base 10 it is
  // 1844674407370955162, whose tenfold is just above the 64-bit maximum.
  const uint64_t cutoff = kMaxUint64 / static_cast<uint64_t>(base) + 1;
  // Shifting a 64-bit value by 64 is undefined, so the full width is handled apart.
  const uint64_t max_val = bit_size == 64 ? kMaxUint64 : (uint64_t{1} << bit_size) - 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return SyntaxError(func, s0);
    }
    if (d >= base) return SyntaxError(func, s0);
    // Returns at the first digit that overflows, leaving the rest unread: "300x" with 8 bits is a
    // range error, not a syntax error.
    if (n >= cutoff) {
      value = max_val;
      return RangeError(func, s0);
    }
    n *= static_cast<uint64_t>(base);
    const uint64_t n1 = n + static_cast<uint64_t>(d);
    // The first test catches the addition wrapping round 64 bits; the second applies the narrower
    // limit of bit_size.
    if (n1 < n || n1 > max_val) {
      value = max_val;
      return RangeError(func, s0);
    }
    n = n1;
  }
  // Uses the untouched input, since the prefix stripped from s matters for where underscores may
  // stand.
  if (underscores && !UnderscoreOK(s0)) return SyntaxError(func, s0);
  value = n;
  return Error();
}

Result<int64_t> ParseIntAs(std::string_view s, int base, int bit_size, std::string_view func) {
  if (s.empty()) return SyntaxError(func, s);
  const std::string_view s0 = s;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t un;
  Error err = ParseUintCore(s, base, bit_size, func, un);
  // A range error is let through on purpose, because the magnitude comes back clamped. With 8
  // bits, "300" arrives as 255, which exceeds the cutoff of 128 below and is reported there with
  // the sign included.
  if (!err.ok() && !err.Unwrap().Is(ErrRange())) {
    // Report the whole input, sign included.
    return MakeError<NumError>(std::string(func), std::string(s0), err.Unwrap());
  }
  if (bit_size == 0) bit_size = 64;
  // The negative side reaches one further than the positive: with 8 bits the cutoff is 128, so
  // "-128" passes and "128" does not.
  const uint64_t cutoff = uint64_t{1} << (bit_size - 1);
  if (!neg && un >= cutoff) return RangeError(func, s0);
  if (neg && un > cutoff) return RangeError(func, s0);
  // Negates while still unsigned, because the most negative value has no positive int64_t
  // counterpart.
  return neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
}

// --- floats: decimal digits, then Go's layouts ---

// A decimal significand: digits (no leading or trailing zeros; empty for 0)
// and the position of the decimal point relative to the first digit.
struct Digits {
  // Holds characters '0' to '9' without a terminator. Only the first nd are set; the rest is
  // uninitialised.
  char d[800];
  int nd = 0;
  // The value is 0.d1d2d3... times ten to the power dp. 123.45 is "12345" with dp 3, and 0.0012 is
  // "12" with dp -2.
  int dp = 0;
};

// Reads "d.ddde±x" as written by to_chars in scientific form.
void DigitsFromScientific(const char* first, const char* last, Digits& digs) {
  const char* e = std::find(first, last, 'e');
  int exp = 0;
  // from_chars accepts a minus but not a plus, so the plus is stepped over.
  std::from_chars(e + 1 + (e[1] == '+'), last, exp);
  digs.nd = 0;
  for (const char* p = first; p < e; ++p) {
    if (*p != '.') digs.d[digs.nd++] = *p;
  }
  while (digs.nd > 0 && digs.d[digs.nd - 1] == '0') --digs.nd;
  // Scientific form has one digit before the point, while dp counts from in front of the first
  // digit, hence the one added: "1.25e+02" becomes "125" with dp 3.
  digs.dp = digs.nd == 0 ? 0 : exp + 1;
}

// Reads "ddd.ddd" as written by to_chars in fixed form.
void DigitsFromFixed(const char* first, const char* last, Digits& digs) {
  digs.nd = 0;
  digs.dp = 0;
  bool seen_point = false;
  for (const char* p = first; p < last; ++p) {
    if (*p == '.') {
      seen_point = true;
      continue;
    }
    if (digs.nd == 0 && *p == '0') {
      // Zeros between the point and the first non-zero digit are not stored but move the point
      // left: "0.0012" ends as "12" with dp -2.
      if (seen_point) --digs.dp;
      continue;
    }
    // A double has at most 767 significant digits: anything past the
    // buffer is a zero, which trimming would drop anyway.
    if (digs.nd < static_cast<int>(sizeof(digs.d))) digs.d[digs.nd++] = *p;
    if (!seen_point) ++digs.dp;
  }
  while (digs.nd > 0 && digs.d[digs.nd - 1] == '0') --digs.nd;
  if (digs.nd == 0) digs.dp = 0;
}

// Lays out d.ddde±dd with prec digits after the point. It pads with zeros but does not round, so
// the digits must already be rounded to prec + 1 places. "125" with dp 3 and prec 4 gives
// 1.2500e+02.
void FmtE(std::string& out, bool neg, const Digits& d, int prec, char fmt) {
  if (neg) out.push_back('-');
  out.push_back(d.nd != 0 ? d.d[0] : '0');
  if (prec > 0) {
    out.push_back('.');
    int i = 1;
    const int m = std::min(d.nd, prec + 1);
    if (i < m) {
      out.append(d.d + i, static_cast<size_t>(m - i));
      i = m;
    }
    for (; i <= prec; ++i) out.push_back('0');
  }
  out.push_back(fmt);
  int exp = d.nd == 0 ? 0 : d.dp - 1;
  out.push_back(exp < 0 ? '-' : '+');
  exp = std::abs(exp);
  // The exponent has at least two digits, and three are enough for a double's whole range.
  if (exp < 10) {
    out.push_back('0');
    out.push_back(static_cast<char>('0' + exp));
  } else if (exp < 100) {
    out.push_back(static_cast<char>('0' + exp / 10));
    out.push_back(static_cast<char>('0' + exp % 10));
  } else {
    out.push_back(static_cast<char>('0' + exp / 100));
    out.push_back(static_cast<char>('0' + exp / 10 % 10));
    out.push_back(static_cast<char>('0' + exp % 10));
  }
}

// Lays out plain decimal notation, filling zeros where no digit is stored. Like FmtE it cuts and
// does not round, so rounding must happen beforehand.
void FmtF(std::string& out, bool neg, const Digits& d, int prec) {
  if (neg) out.push_back('-');
  if (d.dp > 0) {
    int m = std::min(d.nd, d.dp);
    out.append(d.d, static_cast<size_t>(m));
    for (; m < d.dp; ++m) out.push_back('0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 0; i < prec; ++i) {
      // Index of the digit i places after the point. It is negative for zeros ahead of the first
      // stored digit: "12" with dp -2 and prec 4 gives j = -2, -1, 0, 1, hence 0.0012.
      const int j = d.dp + i;
      out.push_back(j >= 0 && j < d.nd ? d.d[j] : '0');
    }
  }
}

// Writes the mantissa as a whole number times a power of two. Subtracting mantbits accounts for
// the fraction bits: 1.0 as a double prints as 4503599627370496p-52.
void FmtB(std::string& out, bool neg, uint64_t mant, int exp, int mantbits) {
  if (neg) out.push_back('-');
  AppendUint(out, mant);
  out.push_back('p');
  exp -= mantbits;
  if (exp >= 0) out.push_back('+');
  AppendInt(out, exp);
}

void FmtX(std::string& out, int prec, char fmt, bool neg, uint64_t mant, int exp, int mantbits) {
  if (mant == 0) exp = 0;
  // Puts the leading bit at position 60, leaving 60 fraction bits, or 15 hex digits, below it.
  mant <<= 60 - mantbits;
  // Subnormal numbers have no leading bit in place, so they are shifted up until the digit before
  // the point is 1. Zero is excluded, as the loop would not end.
  while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    --exp;
  }
  if (prec >= 0 && prec < 15) {
    const unsigned shift = static_cast<unsigned>(prec * 4);
    const uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    // Rounds half to even. extra holds the dropped bits with one half at 2^59, so the sum passes
    // it when they exceed half, or equal half while the kept part is odd. For 1.5 with prec 0,
    // extra is 2^59 and mant is 1, so it rounds up.
    if ((extra | (mant & 1)) > (uint64_t{1} << 59)) ++mant;
    mant <<= 60 - shift;
    // Rounding may carry into the next bit. In the 1.5 example mant becomes 2, so it is halved and
    // the exponent raised, giving 0x1p+01.
    if (mant & (uint64_t{1} << 61)) {
      mant >>= 1;
      ++exp;
    }
  }
  const char* hex = fmt == 'X' ? "0123456789ABCDEF" : kLowerHex;
  if (neg) out.push_back('-');
  out.push_back('0');
  out.push_back(fmt);
  out.push_back(static_cast<char>('0' + ((mant >> 60) & 1)));
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    out.push_back('.');
    for (; mant != 0; mant <<= 4) out.push_back(hex[(mant >> 60) & 15]);
  } else if (prec > 0) {
    out.push_back('.');
    for (int i = 0; i < prec; ++i, mant <<= 4) out.push_back(hex[(mant >> 60) & 15]);
  }
  out.push_back(fmt == 'X' ? 'P' : 'p');
  out.push_back(exp < 0 ? '-' : '+');
  exp = std::abs(exp);
  if (exp < 10) out.push_back('0');
  AppendInt(out, exp);
}

void FormatDigits(std::string& out, bool shortest, bool neg, const Digits& digs, int prec, char fmt) {
  switch (fmt) {
    case 'e':
    case 'E':
      FmtE(out, neg, digs, prec, fmt);
      return;
    case 'f':
      FmtF(out, neg, digs, prec);
      return;
    case 'g':
    case 'G': {
      int eprec = prec;
      if (eprec > digs.nd && digs.nd >= digs.dp) eprec = digs.nd;
      // %e is used if the exponent from the conversion is less than -4 or
      // greater than or equal to the precision; shortest output uses 6.
      if (shortest) eprec = 6;
      // The exponent as scientific notation would show it. In shortest form 100000 has exponent 5
      // and stays as it is, while 1000000 has 6 and prints as 1e+06.
      const int exp = digs.dp - 1;
      if (exp < -4 || exp >= eprec) {
        if (prec > digs.nd) prec = digs.nd;
        // Precision here counts all significant digits, but FmtE counts those after the point,
        // hence the one less. The letter arithmetic turns 'g' into 'e' and 'G' into 'E'.
        FmtE(out, neg, digs, prec - 1, static_cast<char>(fmt + 'e' - 'g'));
        return;
      }
      // Drops trailing zeros by asking only for the digits that exist: 2.5 with prec 5 has two
      // digits and dp 1, so one decimal is printed.
      if (prec > digs.dp) prec = digs.nd;
      FmtF(out, neg, digs, std::max(prec - digs.dp, 0));
      return;
    }
    default:
      out.push_back('%');
      out.push_back(fmt);
  }
}

// --- float parsing ---

size_t CommonPrefixLenIgnoreCase(std::string_view s, std::string_view prefix) {
  size_t n = std::min(s.size(), prefix.size());
  for (size_t i = 0; i < n; ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 'a' - 'A');
    if (c != prefix[i]) return i;
  }
  return n;
}

// Go's special(): infinities and NaN. Sets consumed to the bytes read.
bool SpecialFloat(std::string_view s, double& f, size_t& consumed) {
  if (s.empty()) return false;
  double sign = 1;
  size_t nsign = 0;
  switch (s[0]) {
    case '+':
    case '-':
      if (s[0] == '-') sign = -1;
      nsign = 1;
      s.remove_prefix(1);
      // After a sign only infinity can follow, so a signed NaN is not recognised.
      [[fallthrough]];
    case 'i':
    case 'I': {
      size_t n = CommonPrefixLenIgnoreCase(s, "infinity");
      // A partial spelling such as "infi" counts as "inf" alone. The caller then sees unread bytes
      // and rejects the input.
      if (3 < n && n < 8) n = 3;
      if (n == 3 || n == 8) {
        f = sign * std::numeric_limits<double>::infinity();
        consumed = nsign + n;
        return true;
      }
      return false;
    }
    case 'n':
    case 'N':
      if (CommonPrefixLenIgnoreCase(s, "nan") == 3) {
        f = std::numeric_limits<double>::quiet_NaN();
        consumed = 3;
        return true;
      }
      return false;
    default:
      return false;
  }
}

// The number read is mantissa times 10^exp, or 2^exp when hex is set. trunc records that a
// non-zero digit did not fit in mantissa, and n is how far reading got, even on failure.
struct ReadFloatResult {
  uint64_t mantissa = 0;
  int exp = 0;
  bool neg = false;
  bool trunc = false;
  bool hex = false;
  size_t n = 0;
  bool ok = false;
};

// Go's readFloat: checks the grammar and gathers the hexadecimal mantissa.
ReadFloatResult ReadFloat(std::string_view s) {
  ReadFloatResult r;
  bool underscores = false;
  size_t i = 0;
  if (i >= s.size()) return r;
  if (s[i] == '+') {
    ++i;
  } else if (s[i] == '-') {
    r.neg = true;
    ++i;
  }
  uint64_t base = 10;
  // The largest digit counts that fit in 64 bits whatever the digits are: 19 decimal or 16
  // hexadecimal.
  int max_mant_digits = 19;
  char exp_char = 'e';
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    base = 16;
    max_mant_digits = 16;
    i += 2;
    exp_char = 'p';
    r.hex = true;
  }
  bool sawdot = false, sawdigits = false;
  int nd = 0, nd_mant = 0, dp = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (sawdot) break;
      sawdot = true;
      dp = nd;
      continue;
    }
    if (c >= '0' && c <= '9') {
      sawdigits = true;
      if (c == '0' && nd == 0) {
        // Leading zeros take no mantissa digit but still shift the point. The count matters only
        // after the dot, since dp is reset at the dot, or at the end if there is none.
        --dp;
        continue;
      }
      ++nd;
      if (nd_mant < max_mant_digits) {
        r.mantissa = r.mantissa * base + static_cast<uint64_t>(c - '0');
        ++nd_mant;
      } else if (c != '0') {
        r.trunc = true;
      }
      continue;
    }
    if (base == 16 && Lower(c) >= 'a' && Lower(c) <= 'f') {
      sawdigits = true;
      ++nd;
      if (nd_mant < max_mant_digits) {
        r.mantissa = r.mantissa * 16 + static_cast<uint64_t>(Lower(c) - 'a' + 10);
        ++nd_mant;
      } else {
        r.trunc = true;
      }
      continue;
    }
    break;
  }
  r.n = i;
  if (!sawdigits) return r;
  if (!sawdot) dp = nd;
  if (base == 16) {
    // Each hexadecimal digit is four bits, and the exponent after 'p' is a power of two, so both
    // counts are turned into bits.
    dp *= 4;
    nd_mant *= 4;
  }
  if (i < s.size() && Lower(s[i]) == exp_char) {
    ++i;
    r.n = i;
    if (i >= s.size()) return r;
    int esign = 1;
    if (s[i] == '+') {
      ++i;
    } else if (s[i] == '-') {
      ++i;
      esign = -1;
    }
    r.n = i;
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return r;
    int e = 0;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      // Stops growing once e reaches 10000, which keeps a long exponent from overflowing int.
      if (e < 10000) e = e * 10 + (s[i] - '0');
    }
    r.n = i;
    dp += e * esign;
  } else if (base == 16) {
    // A hexadecimal float must have a 'p' exponent; ok is still false here.
    return r;
  }
  // Moves the point to the end of the digits kept: "123.45" has dp 3 and five digits, so it is
  // 12345 with exponent -2.
  if (r.mantissa != 0) r.exp = dp - nd_mant;
  if (underscores && !UnderscoreOK(s.substr(0, i))) return r;
  r.ok = true;
  return r;
}

struct FloatInfo {
  unsigned mantbits;
  unsigned expbits;
  // Negative, so that adding it to the stored exponent field gives the true exponent.
  int bias;
};
constexpr FloatInfo kFloat32Info{23, 8, -127};
constexpr FloatInfo kFloat64Info{52, 11, -1023};

// Go's atofHex: rounds a hexadecimal mantissa and binary exponent to the float.
Result<double> AtofHex(std::string_view s, const FloatInfo& flt, uint64_t mantissa, int exp, bool neg, bool trunc) {
  // The all-ones exponent field is kept for infinity and NaN, so the largest usable exponent is
  // 1023 for a double.
  const int max_exp = (1 << flt.expbits) + flt.bias - 2;
  const int min_exp = flt.bias + 1;
  exp += static_cast<int>(flt.mantbits);
  // Aligns the mantissa with two spare bits below the final ones: the upper is the half bit, the
  // lower gathers everything beneath it.
  while (mantissa != 0 && (mantissa >> (flt.mantbits + 2)) == 0) {
    mantissa <<= 1;
    --exp;
  }
  if (trunc) mantissa |= 1;
  while ((mantissa >> (1 + flt.mantbits + 2)) != 0) {
    // OR-ing the lost bit back in keeps a record that something non-zero was shifted out, so an
    // inexact value is not later mistaken for an exact half.
    mantissa = (mantissa >> 1) | (mantissa & 1);
    ++exp;
  }
  // Values below the normal range are shifted down to the smallest exponent, giving up bits as
  // subnormals do. This must precede rounding, or they would be rounded twice.
  while (mantissa > 1 && exp < min_exp - 2) {
    mantissa = (mantissa >> 1) | (mantissa & 1);
    ++exp;
  }
  uint64_t round = mantissa & 3;
  mantissa >>= 2;
  // Yields 3 when the dropped part is above half, or exactly half with an odd mantissa: round half
  // to even.
  round |= mantissa & 1;
  exp += 2;
  if (round == 3) {
    ++mantissa;
    if (mantissa == uint64_t{1} << (1 + flt.mantbits)) {
      mantissa >>= 1;
      ++exp;
    }
  }
  // Without the leading bit the value is zero or subnormal, whose exponent field is 0. Doing this
  // before the range check also lets zero with a huge exponent through.
  if ((mantissa >> flt.mantbits) == 0) exp = flt.bias;
  if (exp > max_exp) return RangeError("ParseFloat", s);
  uint64_t bits = mantissa & ((uint64_t{1} << flt.mantbits) - 1);
  bits |= static_cast<uint64_t>((exp - flt.bias) & ((1 << flt.expbits) - 1)) << flt.mantbits;
  if (neg) bits |= uint64_t{1} << flt.mantbits << flt.expbits;
  if (flt.mantbits == kFloat32Info.mantbits) return static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(bits)));
  return std::bit_cast<double>(bits);
}

// Converts a decimal already checked by ReadFloat, correctly rounded to T.
template <class T>
Result<double> AtofDecimal(std::string_view s, std::string_view number) {
  std::string clean;
  clean.reserve(number.size());
  bool neg = false;
  for (char c : number) {
    // from_chars takes neither underscores nor a leading plus. The sign of the number is held in
    // neg, while a minus in the exponent is kept because clean is no longer empty by then.
    if (c == '_' || c == '+') continue;
    if (c == '-' && clean.empty()) {
      neg = true;
      continue;
    }
    clean.push_back(c);
  }
  // Parsing straight into T rounds once. Going through double for a 32-bit result would round
  // twice and could miss the nearest float.
  T value{};
  auto [ptr, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Out of range either way; a significand whose decimal point sits right
    // of its first non-zero digit means the value is too large.
    ReadFloatResult r = ReadFloat(number);
    int digits = 0;
    for (uint64_t m = r.mantissa; m != 0; m /= 10) ++digits;
    // "1e400" has one digit and exponent 400, so it is too large and fails; "1e-400" gives -399
    // and becomes zero.
    if (r.exp + digits > 0) return RangeError("ParseFloat", s);
    value = 0;
  } else if (ec != std::errc() || ptr != clean.data() + clean.size()) {
    return SyntaxError("ParseFloat", s);
  }
  // Negating at the end keeps the sign of zero, so "-0" gives negative zero.
  return static_cast<double>(neg ? -value : value);
}

}  // namespace

const Error& ErrSyntax() {
  static const Error err = NewError("invalid syntax");
  return err;
}

const Error& ErrRange() {
  static const Error err = NewError("value out of range");
  return err;
}

std::string NumError::Message() const { return "strconv." + func_ + ": parsing " + Quote(num_) + ": " + err_.Message(); }

// base must be from 2 to 36, which is not checked here. The buffer covers the 64 digits of base 2,
// is filled from its end, and the do-while makes zero print as "0".
void AppendUint(std::string& out, uint64_t v, int base) {
  char buf[65];
  char* end = buf + sizeof(buf);
  char* p = end;
  const auto b = static_cast<uint64_t>(base);
  do {
    *--p = kDigits36[v % b];
    v /= b;
  } while (v != 0);
  out.append(p, end);
}

void AppendInt(std::string& out, int64_t v, int base) {
  if (v < 0) {
    out.push_back('-');
    // Negates as unsigned, which is well defined even for the lowest int64_t.
    AppendUint(out, 0 - static_cast<uint64_t>(v), base);
  } else {
    AppendUint(out, static_cast<uint64_t>(v), base);
  }
}

std::string FormatInt(int64_t v, int base) {
  std::string s;
  AppendInt(s, v, base);
  return s;
}

std::string FormatUint(uint64_t v, int base) {
  std::string s;
  AppendUint(s, v, base);
  return s;
}

void AppendFloat(std::string& out, double val, char fmt, int prec, int bit_size) {
  const FloatInfo& flt = bit_size == 32 ? kFloat32Info : kFloat64Info;
  const uint64_t bits = bit_size == 32 ? std::bit_cast<uint32_t>(static_cast<float>(val)) : std::bit_cast<uint64_t>(val);
  const bool neg = (bits >> (flt.expbits + flt.mantbits)) != 0;
  int exp = static_cast<int>(bits >> flt.mantbits) & ((1 << flt.expbits) - 1);
  uint64_t mant = bits & ((uint64_t{1} << flt.mantbits) - 1);
  // An all-ones exponent field means infinity, or NaN if any mantissa bit is set. The precision
  // plays no part.
  if (exp == (1 << flt.expbits) - 1) {
    out += mant != 0 ? "NaN" : neg ? "-Inf" : "+Inf";
    return;
  }
  if (exp == 0) {
    // Subnormals share the exponent of the smallest normal numbers but lack the implicit leading
    // bit.
    ++exp;
  } else {
    mant |= uint64_t{1} << flt.mantbits;
  }
  exp += flt.bias;
  if (fmt == 'b') {
    FmtB(out, neg, mant, exp, static_cast<int>(flt.mantbits));
    return;
  }
  if (fmt == 'x' || fmt == 'X') {
    FmtX(out, prec, fmt, neg, mant, exp, static_cast<int>(flt.mantbits));
    return;
  }

  // to_chars gives the correctly rounded (or shortest round-trip) digits;
  // Go's layout rules are applied to them afterwards.
  const double magnitude = std::fabs(val);
  const float magnitude32 = std::fabs(static_cast<float>(val));
  Digits digs;
  char buf[sizeof(digs.d) + 16];
  const bool shortest = prec < 0;
  if (shortest) {
    // The float overload matters: the shortest digits that identify 0.1 as a float are just "1",
    // while the same value widened to double needs many more.
    auto res = bit_size == 32 ? std::to_chars(buf, buf + sizeof(buf), magnitude32, std::chars_format::scientific)
                              : std::to_chars(buf, buf + sizeof(buf), magnitude, std::chars_format::scientific);
    DigitsFromScientific(buf, res.ptr, digs);
    switch (fmt) {
      case 'e':
      case 'E': prec = std::max(digs.nd - 1, 0); break;
      // Digits to the right of the point: 123.45 has five digits and dp 3, so two.
      case 'f': prec = std::max(digs.nd - digs.dp, 0); break;
      case 'g':
      case 'G': prec = digs.nd; break;
      default: break;
    }
  } else {
    const double exact = bit_size == 32 ? static_cast<double>(magnitude32) : magnitude;
    if (fmt == 'f') {
      // Fixed notation may need up to 309 integer digits plus the fraction.
      std::string fixed(static_cast<size_t>(prec) + 330, '\0');
      auto res = std::to_chars(fixed.data(), fixed.data() + fixed.size(), exact, std::chars_format::fixed, prec);
      DigitsFromFixed(fixed.data(), res.ptr, digs);
    } else {
      int digits = 1;
      if (fmt == 'e' || fmt == 'E') {
        digits = prec + 1;
      } else if (fmt == 'g' || fmt == 'G') {
        // A precision of zero significant digits is treated as one.
        if (prec == 0) prec = 1;
        digits = prec;
      }
      // Digits past the 767th are always zero for a double; keep the buffer bounded.
      const int asked = std::min(digits, static_cast<int>(sizeof(digs.d)) - 1);
      // to_chars counts digits after the point, hence the one less. Digits beyond the limit are
      // filled in as zeros by FmtE or FmtF.
      auto res = std::to_chars(buf, buf + sizeof(buf), exact, std::chars_format::scientific, asked - 1);
      DigitsFromScientific(buf, res.ptr, digs);
    }
  }
  FormatDigits(out, shortest, neg, digs, prec, fmt);
}

std::string FormatFloat(double v, char fmt, int prec, int bit_size) {
  std::string s;
  AppendFloat(s, v, fmt, prec, bit_size);
  return s;
}

// Decides from ranges first, then from lists of exceptions inside those ranges. Among Latin-1
// characters the ordinary space counts as printable, but the no-break space A0 and the soft hyphen
// AD do not.
bool IsPrint(char32_t r) {
  if (r <= 0xFF) {
    if (r >= 0x20 && r <= 0x7E) return true;
    if (r >= 0xA1 && r <= 0xFF) return r != 0xAD;
    return false;
  }
  if (r < 0x10000) {
    const auto rr = static_cast<uint16_t>(r);
    return InRangeTable(detail::kIsPrint16, rr) && !InList(detail::kIsNotPrint16, rr);
  }
  if (!InRangeTable(detail::kIsPrint32, static_cast<uint32_t>(r))) return false;
  if (r >= 0x20000) return true;
  // The list stores 16-bit offsets from 0x10000, which fit because runes from 0x20000 up have
  // already returned.
  return !InList(detail::kIsNotPrint32, static_cast<uint16_t>(r - 0x10000));
}

void AppendQuote(std::string& out, std::string_view s) { AppendQuotedWith(out, s, '"', false); }
void AppendQuoteToASCII(std::string& out, std::string_view s) { AppendQuotedWith(out, s, '"', true); }
void AppendQuoteRune(std::string& out, char32_t r) { AppendQuotedRuneWith(out, r, '\'', false); }
void AppendQuoteRuneToASCII(std::string& out, char32_t r) { AppendQuotedRuneWith(out, r, '\'', true); }

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuote(out, s);
  return out;
}

std::string QuoteToASCII(std::string_view s) {
  std::string out;
  AppendQuoteToASCII(out, s);
  return out;
}

// Tells whether s can stand unchanged between backquotes, where no escapes exist. Tab is the only
// control character allowed; a newline, a backquote, DEL or invalid UTF-8 rules it out. Empty text
// passes.
bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    s.remove_prefix(d.width);
    if (d.width > 1) {
      if (d.rune == 0xFEFF) return false;  // an invisible byte order mark
      continue;
    }
    if (d.rune == kRuneError) return false;
    if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7F) return false;
  }
  return true;
}

Result<std::string> Unquote(std::string_view in) {
  if (in.size() < 2) return ErrSyntax();
  const char quote = in[0];
  // Only the first matching quote, which may turn out to be an escaped one. The result is thus
  // tentative until backslashes have been ruled out.
  const size_t end_rel = in.substr(1).find(quote);
  if (end_rel == std::string_view::npos) return ErrSyntax();
  const size_t end = end_rel + 2;  // after the closing quote when there are no escapes
  if (quote == '`') {
    if (end != in.size()) return ErrSyntax();
    std::string out;
    // Raw strings have no escapes, and carriage returns are dropped, so the result may be shorter
    // than the body.
    for (char c : in.substr(1, end - 2)) {
      if (c != '\r') out.push_back(c);
    }
    return out;
  }
  if (quote != '"' && quote != '\'') return ErrSyntax();
  const std::string_view head = in.substr(0, end);
  // Shortcut for plain literals, whose body can be returned as it stands. Whatever fails the
  // validity check goes on to the loop below, which replaces invalid UTF-8 with U+FFFD.
  if (head.find('\\') == std::string_view::npos && head.find('\n') == std::string_view::npos) {
    const std::string_view body = in.substr(1, end - 2);
    bool valid;
    if (quote == '"') {
      valid = ValidString(body);
    } else {
      DecodedRune d = DecodeRune(body);
      // A single-quoted literal must hold exactly one rune: 'é' is two bytes plus two quotes,
      // matching an end of 4.
      valid = d.width + 2 == end && (d.rune != kRuneError || d.width != 1);
    }
    if (valid) {
      if (end != in.size()) return ErrSyntax();
      return std::string(body);
    }
  }
  std::string out;
  std::string_view rest = in.substr(1);
  while (!rest.empty() && rest[0] != quote) {
    if (rest[0] == '\n') return ErrSyntax();
    UnquotedChar c;
    if (!UnquoteChar(rest, quote, c)) return ErrSyntax();
    // Byte escapes are added raw, so a series of \x escapes can build up a UTF-8 sequence or
    // arbitrary bytes.
    if (c.value < kRuneSelf || !c.multibyte) {
      out.push_back(static_cast<char>(c.value));
    } else {
      AppendRune(out, c.value);
    }
    // Stops after one character, so in 'ab' the next byte is not the quote and the check below
    // fails.
    if (quote == '\'') break;
  }
  if (rest.empty() || rest[0] != quote) return ErrSyntax();
  if (rest.size() != 1) return ErrSyntax();  // text after the closing quote
  return out;
}

Result<uint64_t> ParseUint(std::string_view s, int base, int bit_size) {
  uint64_t v;
  Error err = ParseUintCore(s, base, bit_size, "ParseUint", v);
  if (!err.ok()) return err;
  return v;
}

Result<int64_t> ParseInt(std::string_view s, int base, int bit_size) { return ParseIntAs(s, base, bit_size, "ParseInt"); }

// The fixed base 10 means prefixes and underscores are refused, and size 0 selects 64 bits.
Result<int64_t> Atoi(std::string_view s) { return ParseIntAs(s, 10, 0, "Atoi"); }

Result<bool> ParseBool(std::string_view s) {
  // Only these exact spellings count; mixed case such as "tRUE" is a syntax error.
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return SyntaxError("ParseBool", s);
}

Result<double> ParseFloat(std::string_view s, int bit_size) {
  double special;
  size_t consumed;
  // Tried first because ReadFloat knows only digits. A match that leaves bytes unread, as in
  // "infx", is an error.
  if (SpecialFloat(s, special, consumed)) {
    if (consumed != s.size()) return SyntaxError("ParseFloat", s);
    return special;
  }
  ReadFloatResult r = ReadFloat(s);
  if (!r.ok || r.n != s.size()) return SyntaxError("ParseFloat", s);
  // A bit_size other than 32 is treated as 64. The result is a double either way, but for 32 it
  // holds a value already rounded to float.
  const FloatInfo& flt = bit_size == 32 ? kFloat32Info : kFloat64Info;
  if (r.hex) return AtofHex(s, flt, r.mantissa, r.exp, r.neg, r.trunc);
  return bit_size == 32 ? AtofDecimal<float>(s, s) : AtofDecimal<double>(s, s);
}

}  // namespace kopa::gotext
