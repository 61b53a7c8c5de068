// A port of Go 1.19's fmt/print.go and fmt/format.go, reduced to the value
// kinds C++ callers hand in (see print.h).
#include "platform/gotext/print.h"

#include "platform/gotext/strconv.h"
#include "platform/gotext/utf8.h"

namespace kopa::gotext {
namespace {

// Index 16 holds the prefix letter, so code that writes 0x or 0X takes digits[16] from the same
// table as the digits and the case matches.
constexpr char kLDigits[] = "0123456789abcdefx";
constexpr char kUDigits[] = "0123456789ABCDEFX";
constexpr std::string_view kNilAngle = "<nil>";
constexpr int kMaxWidth = 1'000'000;

// Takes int64_t so that an operand can be range-checked before it is narrowed to int.
bool TooLarge(int64_t x) { return x > kMaxWidth || x < -kMaxWidth; }

// Go's parsenum: digits from start; sets num and returns whether any were read.
bool ParseNum(std::string_view s, size_t& i, int& num) {
  num = 0;
  bool isnum = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // The test comes before the multiply, so num stays at or below 10,000,009 and cannot overflow
    // int. Moving i to the end makes DoPrintf stop with NOVERB when this was a width or precision
    // in the format.
    if (TooLarge(num)) {
      i = s.size();
      num = 0;
      return false;
    }
    num = num * 10 + (s[i] - '0');
    isnum = true;
  }
  return isnum;
}

}  // namespace

namespace detail {

// v is the character pointer itself, not the address of one. It must be non-null and
// NUL-terminated, since string_view measures its length.
void PrintCString(Printer& p, const void* v, char32_t verb, int) {
  p.Enter(v, &kCStringOps);
  p.FmtString(std::string_view(static_cast<const char*>(v)), verb);
}

Error ErrorfImpl(std::string_view format, std::span<const Arg> args) {
  std::string text;
  Printer p(text);
  // Must come before DoPrintf: FmtError turns %w into a bad-verb text while wrap_errs_ is false.
  p.AllowWrap();
  p.DoPrintf(format, args);
  return WrapError(std::move(text), p.wrapped());
}

}  // namespace detail

// --- fmt: padding and the basic kinds ---

void Printer::WriteRune(char32_t r) { AppendRune(buf_, r); }

void Printer::WritePadding(int n) {
  // Callers pass width minus length unchecked; text that already fills the width gives zero or
  // less and adds nothing.
  if (n <= 0) return;
  buf_.append(static_cast<size_t>(n), flags_.zero ? '0' : ' ');
}

// Width counts runes, not bytes: "é1" is three bytes but two runes, so width 6 adds four fill
// characters. The minus flag puts them after the text.
void Printer::Pad(std::string_view s) {
  if (!flags_.wid_present || wid_ == 0) {
    buf_ += s;
    return;
  }
  const int width = wid_ - static_cast<int>(RuneCount(s));
  if (!flags_.minus) {
    WritePadding(width);
    buf_ += s;
  } else {
    buf_ += s;
    WritePadding(width);
  }
}


void Printer::FmtBoolean(bool v) { Pad(v ? "true" : "false"); }

// Writes at least four hex digits, so 0x41 gives U+0041, and the sharp flag adds the character if
// printable: U+0041 'A'.
void Printer::FmtUnicode(uint64_t u) {
  std::string out = "U+";
  std::string hex;
  for (uint64_t x = u;; x >>= 4) {
    hex.insert(hex.begin(), kUDigits[x & 0xF]);
    // Tested after the insert, so zero still yields one digit.
    if (x < 16) break;
  }
  // A precision can only raise the digit count above four; a smaller one is ignored.
  const int prec = flags_.prec_present && prec_ > 4 ? prec_ : 4;
  for (int n = static_cast<int>(hex.size()); n < prec; ++n) out.push_back('0');
  out += hex;
  if (flags_.sharp && u <= kMaxRune && IsPrint(static_cast<char32_t>(u))) {
    out += " '";
    AppendRune(out, static_cast<char32_t>(u));
    out.push_back('\'');
  }
  const bool old_zero = flags_.zero;
  // Zeros in front of "U+" would corrupt the notation, so the fill is forced to blanks.
  flags_.zero = false;
  Pad(out);
  flags_.zero = old_zero;
}

// u carries the operand's 64-bit pattern, and is_signed says whether its top bit is a sign. The
// text is built backwards: digits, leading zeros, prefix, sign, and then Pad applies the width.
void Printer::FmtIntegerBase(uint64_t u, int base, bool is_signed, char32_t verb, const char* digits) {
  const bool negative = is_signed && static_cast<int64_t>(u) < 0;
  // Unsigned negation gives the right magnitude even for the smallest int64_t, which has no
  // positive counterpart.
  if (negative) u = 0 - u;

  // Two ways to ask for leading zero digits: %.3d or %03d. With both, the
  // zero flag is ignored and padding uses blanks.
  int prec = 0;
  if (flags_.prec_present) {
    prec = prec_;
    if (prec == 0 && u == 0) {
      // Precision 0 and value 0 print nothing but padding.
      const bool old_zero = flags_.zero;
      flags_.zero = false;
      WritePadding(wid_);
      flags_.zero = old_zero;
      return;
    }
  } else if (flags_.zero && flags_.wid_present) {
    prec = wid_;
    // For %05d and -42, prec drops from 5 to 4, the digits become 0042 and the sign completes
    // -0042, exactly five wide.
    if (negative || flags_.plus || flags_.space) --prec;  // room for the sign
  }

  // Right to left into buf; 68 bytes hold %b of any int64 with sign and prefix.
  std::string big;
  char small[68];
  char* buf = small;
  size_t size = sizeof(small);
  if (flags_.wid_present || flags_.prec_present) {
    // The 3 covers a sign and a two-character prefix on top of the widest zero-filled number.
    // prec_ may be left from an earlier verb when only a width was given, which merely makes the
    // buffer larger.
    const size_t width = 3 + static_cast<size_t>(wid_) + static_cast<size_t>(prec_);
    if (width > size) {
      big.resize(width);
      buf = big.data();
      size = width;
    }
  }
  size_t i = size;
  const auto b = static_cast<uint64_t>(base);
  // Stops with one digit still in u, so the line after the loop also writes the single 0 for a
  // zero value.
  while (u >= b) {
    buf[--i] = digits[u % b];
    u /= b;
  }
  buf[--i] = digits[u];
  while (i > 0 && prec > static_cast<int>(size - i)) buf[--i] = '0';

  if (flags_.sharp) {
    switch (base) {
      case 2:
        buf[--i] = 'b';
        buf[--i] = '0';
        break;
      case 8:
        // Octal needs just one leading zero, so none is added if the precision already made one:
        // %#o of 8 gives 010, and %#.4o gives 0010.
        if (buf[i] != '0') buf[--i] = '0';
        break;
      case 16:
        buf[--i] = digits[16];
        buf[--i] = '0';
        break;
      default:
        break;
    }
  }
  // Comes on top of whatever the sharp flag wrote; FmtInteger passes base 8 for this verb.
  if (verb == 'O') {
    buf[--i] = 'o';
    buf[--i] = '0';
  }
  // Written last because the sign stands left of the prefix, as in -0x2a.
  if (negative) {
    buf[--i] = '-';
  } else if (flags_.plus) {
    buf[--i] = '+';
  } else if (flags_.space) {
    buf[--i] = ' ';
  }
  // Zero padding on the left was done above as precision.
  const bool old_zero = flags_.zero;
  // If a precision was also given, the zero flag is still set here. Clearing it makes %08.3d of 7
  // print five blanks and 007.
  flags_.zero = false;
  Pad(std::string_view(buf + i, size - i));
  flags_.zero = old_zero;
}

// Precision counts runes and the cut falls on a rune boundary: precision 2 on "héllo" keeps the
// three bytes of "hé". The result is a view into s, so it lives only as long as s does.
std::string_view Printer::Truncate(std::string_view s) const {
  if (flags_.prec_present) {
    int n = prec_;
    for (size_t i = 0; i < s.size();) {
      if (--n < 0) return s.substr(0, i);
      i += static_cast<unsigned char>(s[i]) < kRuneSelf ? 1 : DecodeRune(s.substr(i)).width;
    }
  }
  return s;
}

void Printer::FmtS(std::string_view s) { Pad(Truncate(s)); }

// Precision counts input bytes here, not runes or hex digits. The full output width is worked out
// first because left padding has to be written before the digits.
void Printer::FmtSbx(std::string_view s, const char* digits) {
  size_t length = s.size();
  if (flags_.prec_present && static_cast<size_t>(prec_) < length) length = static_cast<size_t>(prec_);
  // The width of the encoding, counting the sharp and space flags.
  size_t width = 2 * length;
  if (width > 0) {
    // For "hi" with both flags, 4 digits double to 8 and one blank makes 9, the length of "0x68
    // 0x69". length is at least 1 here, so length - 1 cannot wrap.
    if (flags_.space) {
      if (flags_.sharp) width *= 2;  // each byte gets its own 0x
      width += length - 1;           // blanks between bytes
    } else if (flags_.sharp) {
      width += 2;
    }
  } else {
    // Empty input, or precision 0, prints only padding, with no 0x even under the sharp flag.
    if (flags_.wid_present) WritePadding(wid_);
    return;
  }
  const bool pad = flags_.wid_present && wid_ > static_cast<int>(width);
  if (pad && !flags_.minus) WritePadding(wid_ - static_cast<int>(width));
  // The first prefix; later bytes get their own in the loop only when the space flag separates
  // them.
  if (flags_.sharp) {
    buf_.push_back('0');
    buf_.push_back(digits[16]);
  }
  for (size_t i = 0; i < length; ++i) {
    if (flags_.space && i > 0) {
      buf_.push_back(' ');
      if (flags_.sharp) {
        buf_.push_back('0');
        buf_.push_back(digits[16]);
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    buf_.push_back(digits[c >> 4]);
    buf_.push_back(digits[c & 0xF]);
  }
  if (pad && flags_.minus) WritePadding(wid_ - static_cast<int>(width));
}

void Printer::FmtQ(std::string_view s) {
  // Cutting before quoting makes precision count source runes, so the closing quote survives and
  // no escape is split. Width, applied at the end, does count quotes and escapes.
  s = Truncate(s);
  std::string quoted;
  if (flags_.sharp && CanBackquote(s)) {
    quoted.reserve(s.size() + 2);
    quoted.push_back('`');
    quoted += s;
    quoted.push_back('`');
  } else if (flags_.plus) {
    AppendQuoteToASCII(quoted, s);
  } else {
    AppendQuote(quoted, s);
  }
  Pad(quoted);
}

void Printer::FmtC(uint64_t c) {
  std::string s;
  // The range is checked on all 64 bits, before the cast: 0x100000041 would otherwise shrink to
  // 'A'. Negative integers arrive as huge values and become kRuneError as well.
  AppendRune(s, c > kMaxRune ? kRuneError : static_cast<char32_t>(c));
  Pad(s);
}

void Printer::FmtQc(uint64_t c) {
  const char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
  std::string s;
  // The plus flag asks for ASCII-only output.
  if (flags_.plus) {
    AppendQuoteRuneToASCII(s, r);
  } else {
    AppendQuoteRune(s, r);
  }
  Pad(s);
}

// prec is the verb's default, with -1 meaning the shortest text that reads back as the same value.
// An explicit precision replaces it.
void Printer::FmtFloatVerb(double v, int size, char verb, int prec) {
  if (flags_.prec_present) prec = prec_;
  // Room for a leading sign at num[0].
  std::string num = "+";
  AppendFloat(num, v, verb, prec, size);
  // If AppendFloat wrote its own sign, the placeholder goes: "+-1.5" becomes "-1.5". From here on
  // num[0] is always the sign and the digits start at num[1].
  if (num[1] == '-' || num[1] == '+') {
    num.erase(0, 1);
  }
  // The space flag puts a blank where a plus sign would go, unless plus asks
  // for the sign.
  if (flags_.space && num[0] == '+' && !flags_.plus) num[0] = ' ';
  // Infinities and NaN are not padded with zeros.
  if (num[1] == 'I' || num[1] == 'N') {
    const bool old_zero = flags_.zero;
    flags_.zero = false;
    // NaN drops the placeholder sign unless a flag asked for one, whereas positive infinity keeps
    // it and prints as +Inf.
    if (num[1] == 'N' && !flags_.space && !flags_.plus) num.erase(0, 1);
    Pad(num);
    flags_.zero = old_zero;
    return;
  }
  // The sharp flag forces a decimal point and keeps trailing zeros.
  if (flags_.sharp && verb != 'b') {
    // digits is the number of significant digits still owed. For %#g of 1.5 it starts at 6, the 1
    // and the 5 bring it to 4, and four zeros give 1.50000. For f and e it stays at 0 or below, so
    // only the point is forced.
    int digits = 0;
    if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') {
      digits = prec == -1 ? 6 : prec;
    }
    std::string tail;
    bool has_point = false;
    bool saw_nonzero = false;
    for (size_t i = 1; i < num.size(); ++i) {
      const char c = num[i];
      if (c == '.') {
        has_point = true;
      } else if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
        // The exponent is set aside so that the point and zeros land before it: 1e+06 becomes
        // 1.00000e+06. Under x an e is a hex digit, so only p ends the number there.
        tail = num.substr(i);
        num.resize(i);
        break;
      } else {
        if (c != '0') saw_nonzero = true;
        if (saw_nonzero) --digits;  // significant digits after the first non-zero one
      }
    }
    if (!has_point) {
      if (num.size() == 2 && num[1] == '0') --digits;  // a lone 0 counts once
      num.push_back('.');
    }
    for (; digits > 0; --digits) num.push_back('0');
    num += tail;
  }
  // True if a sign must show: a requested plus, a minus, or the blank from the space flag.
  if (flags_.plus || num[0] != '+') {
    // Zero padding goes between the sign and the digits.
    if (flags_.zero && flags_.wid_present && wid_ > static_cast<int>(num.size())) {
      // For %08.2f of -1.5 the sign goes first, then three zeros, then 1.50, giving -0001.50. Pad
      // would put the zeros before the sign.
      buf_.push_back(num[0]);
      WritePadding(wid_ - static_cast<int>(num.size()));
      buf_.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  // Drops the plus sign that nobody asked for.
  Pad(std::string_view(num).substr(1));
}

// --- pp: verbs per kind ---

void Printer::BadVerb(char32_t verb) {
  erroring_ = true;
  buf_ += "%!";
  WriteRune(verb);
  buf_.push_back('(');
  if (ops_ != nullptr) {
    const void* value = value_;
    const detail::ValueOps* ops = ops_;
    ops->type_name(value, buf_);
    buf_.push_back('=');
    ops->print(*this, value, 'v', 0);
  } else {
    buf_ += kNilAngle;
  }
  buf_.push_back(')');
  erroring_ = false;
}

void Printer::FmtBool(bool v, char32_t verb) {
  if (verb == 't' || verb == 'v') {
    FmtBoolean(v);
  } else {
    BadVerb(verb);
  }
}

// FmtIntegerBase takes the 0x prefix from the sharp flag, so the flag is borrowed for the call and
// then put back.
void Printer::Fmt0x64(uint64_t v, bool leading0x) {
  const bool sharp = flags_.sharp;
  flags_.sharp = leading0x;
  FmtIntegerBase(v, 16, false, 'v', kLDigits);
  flags_.sharp = sharp;
}

void Printer::FmtInteger(uint64_t v, bool is_signed, char32_t verb) {
  switch (verb) {
    case 'v':
      // %#v shows unsigned values in hex, so 255 prints as 0xff, while signed ones stay decimal.
      if (flags_.sharp_v && !is_signed) {
        Fmt0x64(v, true);
      } else {
        FmtIntegerBase(v, 10, is_signed, verb, kLDigits);
      }
      return;
    case 'd': FmtIntegerBase(v, 10, is_signed, verb, kLDigits); return;
    case 'b': FmtIntegerBase(v, 2, is_signed, verb, kLDigits); return;
    case 'o':
    // Both verbs share base 8; FmtIntegerBase looks at the verb itself to add 0o.
    case 'O': FmtIntegerBase(v, 8, is_signed, verb, kLDigits); return;
    case 'x': FmtIntegerBase(v, 16, is_signed, verb, kLDigits); return;
    case 'X': FmtIntegerBase(v, 16, is_signed, verb, kUDigits); return;
    case 'c': FmtC(v); return;
    case 'q': FmtQc(v); return;
    case 'U': FmtUnicode(v); return;
    default: BadVerb(verb);
  }
}

// Without an explicit precision, -1 asks for the shortest exact text and 6 is the fixed default of
// the e and f family. F is only another spelling of f.
void Printer::FmtFloat(double v, int size, char32_t verb) {
  switch (verb) {
    case 'v': FmtFloatVerb(v, size, 'g', -1); return;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X': FmtFloatVerb(v, size, static_cast<char>(verb), -1); return;
    case 'f':
    case 'e':
    case 'E': FmtFloatVerb(v, size, static_cast<char>(verb), 6); return;
    case 'F': FmtFloatVerb(v, size, 'f', 6); return;
    default: BadVerb(verb);
  }
}

void Printer::FmtString(std::string_view v, char32_t verb) {
  switch (verb) {
    case 'v':
      // Under %#v a string prints as a quoted literal.
      if (flags_.sharp_v) {
        FmtQ(v);
      } else {
        FmtS(v);
      }
      return;
    case 's': FmtS(v); return;
    case 'x': FmtSbx(v, kLDigits); return;
    case 'X': FmtSbx(v, kUDigits); return;
    case 'q': FmtQ(v); return;
    default: BadVerb(verb);
  }
}

// Handles the string verbs only; 'v' or 'd' arriving here is reported as a bad verb.
void Printer::FmtBytes(std::string_view v, char32_t verb) {
  switch (verb) {
    case 's': Pad(Truncate(v)); return;
    case 'x': FmtSbx(v, kLDigits); return;
    case 'X': FmtSbx(v, kUDigits); return;
    case 'q': FmtQ(v); return;
    default: BadVerb(verb);
  }
}

void Printer::FmtError(const Error& err, char32_t verb, int depth) {
  if (err.ok()) {
    // A nil error inside a composite value prints bare, whatever the verb.
    if (depth > 0) {
      buf_ += kNilAngle;
    } else if (verb == 'v') {
      Pad(kNilAngle);
    } else {
      // With ops_ cleared, BadVerb prints <nil> instead of a type and value.
      ops_ = nullptr;
      BadVerb(verb);
    }
    return;
  }
  if (verb == 'w') {
    // %w is valid once, in Errorf, with an error operand.
    if (!wrap_errs_ || !wrapped_err_.ok()) {
      // A second %w also discards the first one's error, so the result of Errorf wraps nothing,
      // though the text already written stays. Later %w verbs fail too, because wrap_errs_ is now
      // off.
      wrapped_err_ = Error();
      wrap_errs_ = false;
      BadVerb(verb);
      return;
    }
    wrapped_err_ = err;
    // The wrapped error's text prints as it would under %v.
    verb = 'v';
  }
  if (erroring_ && err.TypeName() == "*errors.errorString") {
    // Inside a bad-verb text Go shows the error's struct: &{text}.
    buf_ += "&{";
    FmtString(err.Message(), verb);
    buf_.push_back('}');
  } else if (UsesStringMethod(verb) || erroring_) {
    // Other errors and verbs would show Go's private fields and addresses;
    // the text is the useful part.
    FmtString(err.Message(), verb);
  } else {
    BadVerb(verb);
  }
}

void Printer::FmtNilPointer(char32_t verb) {
  switch (verb) {
    case 'v':
      if (flags_.sharp_v) {
        buf_.push_back('(');
        // ops_ must be non-null here, as the type name comes from it.
        ops_->type_name(value_, buf_);
        buf_ += ")(nil)";
      } else {
        Pad(kNilAngle);
      }
      return;
    case 'b':
    case 'o':
    case 'd':
    case 'x':
    // Numeric verbs treat a nil pointer as address 0.
    case 'X': FmtInteger(0, false, verb); return;
    default: BadVerb(verb);
  }
}

// --- pp: operands and the format loop ---

void Printer::PrintArg(const detail::Arg& arg, char32_t verb) {
  // Set before any verb check, since BadVerb describes the operand from these two members.
  value_ = arg.value;
  ops_ = arg.ops;
  if (arg.ops == nullptr) {
    if (verb == 'T' || verb == 'v') {
      Pad(kNilAngle);
    } else {
      BadVerb(verb);
    }
    return;
  }
  // Settled before the operand's own print runs, so %T works for every operand type. Going through
  // FmtS makes width and precision apply to the name.
  if (verb == 'T') {
    std::string type;
    arg.ops->type_name(arg.value, type);
    FmtS(type);
    return;
  }
  // Operand kinds are told apart by the address of their ops table. One marked is_basic goes on to
  // its own print with 'w', and this branch leaves the wrap state alone.
  if (verb == 'w' && !arg.ops->is_basic && arg.ops != &detail::kOps<Error>) {
    // %w needs an error operand; Go's method lookup also stops wrapping here.
    wrapped_err_ = Error();
    wrap_errs_ = false;
    BadVerb(verb);
    return;
  }
  arg.ops->print(*this, arg.value, verb, 0);
}

// Reads the operand for a '*' width or precision. An operand of the wrong type or beyond the limit
// is still used up and leaves num at 0; if none is left, arg_num stays put.
bool Printer::IntFromArg(std::span<const detail::Arg> args, int& arg_num, int& num) {
  num = 0;
  bool is_int = false;
  if (arg_num < static_cast<int>(args.size())) {
    const detail::Arg& a = args[static_cast<size_t>(arg_num)];
    int64_t v = 0;
    if (a.ops != nullptr && a.ops->as_int != nullptr && a.ops->as_int(a.value, v)) {
      num = static_cast<int>(TooLarge(v) ? 0 : v);
      is_int = !TooLarge(v);
    }
    ++arg_num;
  }
  return is_int;
}

// Go's argNumber: an explicit "[n]" operand index at format[i].
bool Printer::ArgNumber(int& arg_num, std::string_view format, size_t& i, int num_args) {
  if (i >= format.size() || format[i] != '[') return false;
  // Set even if the index turns out bad, which turns off the EXTRA report for the whole call.
  reordered_ = true;
  // Go's parseArgNumber: at least "[n]", up to the closing bracket.
  std::string_view rest = format.substr(i);
  // Without a closing bracket only the '[' is skipped, and parsing goes on right after it.
  size_t wid = 1;
  bool ok = false;
  int index = 0;
  if (rest.size() >= 3) {
    for (size_t k = 1; k < rest.size(); ++k) {
      if (rest[k] == ']') {
        size_t end = 1;
        int n = 0;
        // The digits must fill the bracket: "[3]" stops at k = 2 and gives index 2, while "[3x]"
        // stops early and is rejected.
        const bool isnum = ParseNum(rest.substr(0, k), end, n);
        wid = k + 1;
        if (isnum && end == k) {
          ok = true;
          index = n - 1;
        }
        break;
      }
    }
  }
  i += wid;
  if (ok && index >= 0 && index < num_args) {
    arg_num = index;
    return true;
  }
  good_arg_num_ = false;
  // A well-formed index that is out of range still returns true, but arg_num is unchanged and the
  // verb will print BADINDEX.
  return ok;
}

// Each verb is read in a fixed order: flags, index, width, precision, index, verb. For "%[2]*[1]d"
// with operands 7 and 5, the star takes 5 as the width, the second index goes back to 7, and the
// output is four blanks and 7.
void Printer::DoPrintf(std::string_view format, std::span<const detail::Arg> args) {
  const size_t end = format.size();
  const int num_args = static_cast<int>(args.size());
  int arg_num = 0;
  bool after_index = false;
  reordered_ = false;
  for (size_t i = 0; i < end;) {
    good_arg_num_ = true;
    const size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    if (i > lasti) buf_.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // the '%'

    // wid_ and prec_ keep their old values on the fast path; the cleared wid_present and
    // prec_present keep the formatters from applying them.
    flags_ = Flags();
    bool simple_done = false;
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        flags_.sharp = true;
      } else if (c == '0') {
        flags_.zero = !flags_.minus;  // zero padding only on the left
      } else if (c == '+') {
        flags_.plus = true;
      } else if (c == '-') {
        flags_.minus = true;
        // Clearing zero here as well makes the order of the flags irrelevant: %-05d and %0-5d both
        // pad on the right with blanks.
        flags_.zero = false;
      } else if (c == ' ') {
        flags_.space = true;
      } else {
        // Fast path: a lower-case verb with no width, precision or index.
        if (c >= 'a' && c <= 'z' && arg_num < num_args) {
          if (c == 'v') {
            // Under 'v' these flags choose a style for the whole value. Moving them aside keeps
            // the number formatters from reading them as a prefix or sign request.
            flags_.sharp_v = flags_.sharp;
            flags_.sharp = false;
            flags_.plus_v = flags_.plus;
            flags_.plus = false;
          }
          PrintArg(args[static_cast<size_t>(arg_num)], static_cast<char32_t>(c));
          ++arg_num;
          ++i;
          simple_done = true;
        }
        break;
      }
    }
    if (simple_done) continue;

    after_index = ArgNumber(arg_num, format, i, num_args);

    // Width.
    if (i < end && format[i] == '*') {
      ++i;
      flags_.wid_present = IntFromArg(args, arg_num, wid_);
      if (!flags_.wid_present) buf_ += "%!(BADWIDTH)";
      // A negative '*' width means left-justify, so -5 acts as width 5 with the minus flag.
      if (wid_ < 0) {
        wid_ = -wid_;
        flags_.minus = true;
        flags_.zero = false;
      }
      after_index = false;
    } else {
      flags_.wid_present = ParseNum(format, i, wid_);
      if (after_index && flags_.wid_present) good_arg_num_ = false;  // "%[3]2d"
    }

    // Precision.
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num_ = false;  // "%[3].2d"
      after_index = ArgNumber(arg_num, format, i, num_args);
      if (i < end && format[i] == '*') {
        ++i;
        flags_.prec_present = IntFromArg(args, arg_num, prec_);
        if (prec_ < 0) {
          prec_ = 0;
          flags_.prec_present = false;
        }
        if (!flags_.prec_present) buf_ += "%!(BADPREC)";
        after_index = false;
      } else {
        flags_.prec_present = ParseNum(format, i, prec_);
        // A point without digits means precision 0, so %.f of 2.7 prints 3.
        if (!flags_.prec_present) {
          prec_ = 0;
          flags_.prec_present = true;
        }
      }
    }

    // An index just before the verb, looked for only if the last one read was used up by a '*' or
    // there was none.
    if (!after_index) after_index = ArgNumber(arg_num, format, i, num_args);

    if (i >= end) {
      buf_ += "%!(NOVERB)";
      break;
    }

    // The cast to unsigned char keeps bytes of 0x80 and above from turning negative, so the
    // kRuneSelf test sees them correctly.
    char32_t verb = static_cast<unsigned char>(format[i]);
    size_t size = 1;
    if (verb >= kRuneSelf) {
      DecodedRune d = DecodeRune(format.substr(i));
      verb = d.rune;
      size = d.width;
    }
    i += size;

    // Tested before the operand checks, so %% works even with no operands or after a bad index.
    if (verb == '%') {
      buf_.push_back('%');  // absorbs no operand, ignores width and precision
    } else if (!good_arg_num_) {
      buf_ += "%!";
      WriteRune(verb);
      buf_ += "(BADINDEX)";
    } else if (arg_num >= num_args) {
      buf_ += "%!";
      WriteRune(verb);
      buf_ += "(MISSING)";
    } else {
      if (verb == 'v') {
        flags_.sharp_v = flags_.sharp;
        flags_.sharp = false;
        flags_.plus_v = flags_.plus;
        flags_.plus = false;
      }
      PrintArg(args[static_cast<size_t>(arg_num)], verb);
      ++arg_num;
    }
  }

  // Leftover operands, unless the format picked operands by index.
  if (!reordered_ && arg_num < num_args) {
    // Keeps the last verb's width and flags from shaping the leftovers: "%d" with 1 and "a" prints
    // 1%!(EXTRA string=a).
    flags_ = Flags();
    buf_ += "%!(EXTRA ";
    for (size_t k = static_cast<size_t>(arg_num); k < args.size(); ++k) {
      if (k > static_cast<size_t>(arg_num)) buf_ += ", ";
      const detail::Arg& a = args[k];
      if (a.ops == nullptr) {
        buf_ += kNilAngle;
      } else {
        a.ops->type_name(a.value, buf_);
        buf_.push_back('=');
        PrintArg(a, 'v');
      }
    }
    buf_.push_back(')');
  }
}

void Printer::DoPrint(std::span<const detail::Arg> args) {
  bool prev_string = false;
  for (size_t k = 0; k < args.size(); ++k) {
    const bool is_string = args[k].ops != nullptr && args[k].ops->is_string;
    // A blank between two operands when neither is a string.
    if (k > 0 && !is_string && !prev_string) buf_.push_back(' ');
    PrintArg(args[k], 'v');
    prev_string = is_string;
  }
}

// Unlike DoPrint, it separates strings with blanks too, and it writes the newline even with no
// operands.
void Printer::DoPrintln(std::span<const detail::Arg> args) {
  for (size_t k = 0; k < args.size(); ++k) {
    if (k > 0) buf_.push_back(' ');
    PrintArg(args[k], 'v');
  }
  buf_.push_back('\n');
}

}  // namespace kopa::gotext
