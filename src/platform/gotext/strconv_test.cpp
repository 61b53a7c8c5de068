/*
 * Compares the C++ conversions with the answers a Go process gives for the same calls. Each table
 * method runs the C++ function at once, keeps its answer and queues a JSON request for the same
 * call; ExpectMatchesGo then sends the whole batch and compares by index. A test therefore has to
 * queue its cases first and finish with that call, since nothing is compared before it. The last
 * test needs no peer and looks at the error object itself.
 */
#include "platform/gotext/strconv.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "platform/gotext/testing/peer_value.h"
#include "support/go_peer.h"

namespace kopa::gotext {
namespace {

using kopa::testing::CallGoPeer;
using testing::Hex;
using testing::HexBits;

// Collects strconv calls with their C++ answers; Go answers them all at once.
class GoStrconvTable {
 public:
  // The two vectors grow together only here, which keeps requests_[i] and answers_[i] about the
  // same call.
  void Add(nlohmann::json request, const Result<std::string>& answer) {
    requests_.push_back(request.dump());
    answers_.push_back(answer);
  }

  void ParseInt(std::string_view s, int base, int bits) {
    // The gotext:: qualifier is needed because the member of the same name hides the function
    // under test.
    auto r = gotext::ParseInt(s, base, bits);
    // Inputs travel as hex because some, such as "1\xff", are not valid UTF-8, and nlohmann's dump
    // throws on such strings.
    Add({{"fn", "ParseInt"}, {"s", Hex(s)}, {"base", base}, {"bits", bits}}, Text(r));
  }
  void ParseUint(std::string_view s, int base, int bits) {
    auto r = gotext::ParseUint(s, base, bits);
    Add({{"fn", "ParseUint"}, {"s", Hex(s)}, {"base", base}, {"bits", bits}}, Text(r));
  }
  void Atoi(std::string_view s) { Add({{"fn", "Atoi"}, {"s", Hex(s)}}, Text(gotext::Atoi(s))); }
  void ParseBool(std::string_view s) {
    auto r = gotext::ParseBool(s);
    // Text would turn true into "1" through std::to_string, so the bool is spelled out here.
    Add({{"fn", "ParseBool"}, {"s", Hex(s)}}, r.ok() ? Result<std::string>(FormatBool(*r)) : r.error());
  }
  void ParseFloat(std::string_view s, int bits) {
    auto r = gotext::ParseFloat(s, bits);
    // Bits are compared instead of decimal text, so -0 (8000000000000000) differs from 0. NaN has
    // many bit patterns and is reduced to one word. A 32-bit parse also goes out as the 16 digits
    // of the double that holds it.
    Result<std::string> answer =
        !r.ok() ? Result<std::string>(r.error())
                : Result<std::string>(std::isnan(*r) ? "NaN" : HexBits(std::bit_cast<uint64_t>(*r), 16));
    Add({{"fn", "ParseFloat"}, {"s", Hex(s)}, {"bits", bits}}, answer);
  }
  void Quote(std::string_view s) {
    Add({{"fn", "Quote"}, {"s", Hex(s)}}, gotext::Quote(s));
    Add({{"fn", "QuoteToASCII"}, {"s", Hex(s)}}, gotext::QuoteToASCII(s));
  }
  void Unquote(std::string_view s) { Add({{"fn", "Unquote"}, {"s", Hex(s)}}, gotext::Unquote(s)); }
  void FormatInt(int64_t v, int base) {
    // The value is sent as a decimal string, since a JSON reader that stores numbers as doubles
    // would round integers beyond 2^53.
    Add({{"fn", "FormatInt"}, {"v", std::to_string(v)}, {"base", base}}, gotext::FormatInt(v, base));
  }
  void FormatUint(uint64_t v, int base) {
    Add({{"fn", "FormatUint"}, {"v", std::to_string(v)}, {"base", base}}, gotext::FormatUint(v, base));
  }
  void FormatFloat(double v, char fmt, int prec, int bits) {
    // The format letter is wrapped in a string because nlohmann writes a plain char as a number,
    // 101 for 'e'.
    Add({{"fn", "FormatFloat"},
         {"v", HexBits(std::bit_cast<uint64_t>(v), 16)},
         {"fmt", std::string(1, fmt)},
         {"prec", prec},
         {"bits", bits}},
        gotext::FormatFloat(v, fmt, prec, bits));
  }

  void ExpectMatchesGo() {
    auto replies = CallGoPeer("strconv", requests_);
    // A short reply list must stop the check here, before the loop indexes past its end.
    ASSERT_EQ(replies.size(), requests_.size());
    for (size_t i = 0; i < replies.size(); ++i) {
      const Result<std::string>& mine = answers_[i];
      EXPECT_EQ(mine.ok(), replies[i].ok) << requests_[i] << " go: " << replies[i].out;
      // A failed call is compared by its full message, so the function name, quoted input and
      // cause in the text are all checked.
      EXPECT_EQ(mine.ok() ? *mine : mine.error().Message(), replies[i].out) << requests_[i];
    }
  }

 private:
  template <class T>
  static Result<std::string> Text(const Result<T>& r) {
    if (!r.ok()) return r.error();
    return std::to_string(*r);
  }

  std::vector<std::string> requests_;
  std::vector<Result<std::string>> answers_;
};

TEST(StrconvTest, ParseIntegersWithGoGrammarAndErrors) {
  GoStrconvTable t;
  const char* inputs[] = {"0",      "42",         "-42",   "+7",       "",           "-",         "+",
                          " 1",     "1 ",         "1_000", "0x_1F",    "0x1F",       "0X1f",      "0b101",
                          "0o17",   "017",        "08",    "0_7",      "1__0",       "_1",        "1_",
                          "x",      "1e3",        "0x",    "9223372036854775807",    "9223372036854775808",
                          "-9223372036854775808", "-9223372036854775809", "18446744073709551615",
                          "18446744073709551616", "99999999999999999999999", "255", "256", "-128", "-129",
                          "65535",  "65536",      "zz",    "ZZ",       "1\xff",      "١٢"};
  for (const char* s : inputs) {
    // Every input meets 20 base and size pairs in both parsers, because validity depends on them:
    // "zz" is a number only in base 36, where it is 35 * 36 + 35 = 1295, too large for 8 bits but
    // fine for 16.
    for (int base : {0, 10, 16, 36}) {
      for (int bits : {0, 8, 16, 32, 64}) {
        t.ParseInt(s, base, bits);
        t.ParseUint(s, base, bits);
      }
    }
    t.Atoi(s);
  }
  // These calls pass arguments outside the supported ranges (base 2 to 36, size 0 to 64), where
  // the argument itself is the error. The last one is a plain overflow, one above the 16-bit
  // maximum.
  t.ParseInt("10", 1, 64);
  t.ParseInt("-10", 37, 64);
  t.ParseUint("10", 10, 65);
  t.ParseInt("-10", 10, -1);
  t.ParseUint("65536", 10, 16);
  t.ExpectMatchesGo();
}

TEST(StrconvTest, ParseBool) {
  GoStrconvTable t;
  for (const char* s : {"1", "t", "T", "true", "TRUE", "True", "0", "f", "F", "false", "FALSE", "False", "tRUE", "yes",
                        "", " true"}) {
    t.ParseBool(s);
  }
  t.ExpectMatchesGo();
}

TEST(StrconvTest, ParseFloatWithGoGrammar) {
  GoStrconvTable t;
  // Several entries sit on rounding edges: 9007199254740993 is 2^53 + 1, halfway between two
  // doubles, 1.000000059604644775390625 is 1 + 2^-24, halfway between two floats, and 0x1p-150 is
  // half the smallest float.
  const char* inputs[] = {"0",          "-0",         "1",           "+1.5",       "1e10",         "1E-10",
                          ".5",         "5.",         ".",           "e5",         "1e",           "1e+",
                          "1_000.5",    "1__0",       "_1",          "0x1p-2",     "0x1.8p1",      "0X_1P+4",
                          "0x1",        "0x1.fffffffffffffp1023",    "0x1p1024",   "1e308",        "1e309",
                          "-1e309",     "1e-400",     "4.9e-324",    "2.4703282292062327e-324",    "inf",
                          "+Inf",       "-infinity",  "INFINITY",    "infin",      "nan",          "NaN",
                          "-nan",       "nan(1)",     " 1",          "1 ",         "0.1",          "3.4028235e38",
                          "3.4028236e38", "1e39",     "1.000000059604644775390625", "123456789012345678901234567890",
                          "0.000000000000000000000000000000000000000000001", "1e-46", "0x1p-150", "0x1p-149",
                          "9007199254740993", "1.7976931348623159e308", "00012", "1e0001", "0e99999", "1e99999"};
  for (const char* s : inputs) {
    t.ParseFloat(s, 64);
    // The second size matters because text such as 1e39 fits a double but overflows a float.
    t.ParseFloat(s, 32);
  }
  t.ExpectMatchesGo();
}

TEST(StrconvTest, QuoteAndUnquote) {
  GoStrconvTable t;
  // The samples are std::string so that the one holding a NUL byte keeps its length. They include
  // a cut-off sequence (\xc3), an encoded surrogate (\xed\xa0\x80) and a correctly encoded U+FFFD,
  // which decoders also return for bad bytes.
  const std::string samples[] = {"",      "plain",          "\"q\"",       "\\",        "\a\b\f\n\r\t\v",
                                 "\x01\x7f", "é☺\U0001F600", "\xff",        "\xc3",      "\xed\xa0\x80",
                                 "\u00ad\u2028\u200b\ufeff", std::string("\0", 1), "'",  "\xef\xbf\xbd",
                                 "\U000E0001\U0010FFFF"};
  for (const std::string& s : samples) t.Quote(s);
  const char* quoted[] = {"\"\"",       "\"abc\"",     "\"a\\nb\"",     "\"\\x41\\u00e9\\U0001F600\"", "\"\\101\"",
                          "\"\\400\"",  "\"\\'\"",     "'\\''",         "'a'",        "'ab'",         "'\\n'",
                          "''",         "`raw\\n`",    "`a\rb`",        "`a`b`",      "\"unterminated", "\"a\"b\"",
                          "x",          "\"\\q\"",     "\"\\u12\"",     "\"\\uD800\"", "\"\\U00110000\"", "\"\n\"",
                          "\"\xff\"",   "'\xff'",      "'é'",           "\"\\xff\"",  "\"a\" ",         "\"é\""};
  for (const char* s : quoted) t.Unquote(s);
  t.ExpectMatchesGo();
}

TEST(StrconvTest, FormatIntegers) {
  GoStrconvTable t;
  // The minimum has no positive int64 counterpart, and in base 2 it gives the longest output: a
  // sign and 64 digits.
  for (int64_t v : {int64_t{0}, int64_t{-1}, int64_t{255}, std::numeric_limits<int64_t>::min(),
                    std::numeric_limits<int64_t>::max()}) {
    for (int base : {2, 8, 10, 16, 36}) t.FormatInt(v, base);
  }
  for (uint64_t v : {uint64_t{0}, std::numeric_limits<uint64_t>::max()}) {
    for (int base : {2, 10, 16, 36}) t.FormatUint(v, base);
  }
  t.ExpectMatchesGo();
}

TEST(StrconvTest, FormatFloatMatchesGoOnEdgesAndRandomValues) {
  GoStrconvTable t;
  std::vector<double> values = {0.0,  -0.0, 1.0, 0.1, 0.5, 1e21, 1e20, 1e-7, 123456789.0, 5e-324, 2.2250738585072014e-308,
                                1.7976931348623157e308, std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(), 0.3, 2.5, 0.125, 1.005, 9.5, 1e23, 8.41e21};
  // The standard fixes this generator's output, so the constant seed repeats the same values on
  // each run and a failure can be reproduced.
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 300; ++i) {
    // Random bits, unlike random numbers from a range, spread the values over all exponents.
    uint64_t bits = rng();
    double d = std::bit_cast<double>(bits);
    if (std::isnan(d)) continue;
    values.push_back(d);
  }
  for (int i = 0; i < 100; ++i) values.push_back(static_cast<double>(rng() % 100000000) / 1000.0);
  for (double v : values) {
    for (char fmt : {'e', 'E', 'f', 'g', 'G', 'b', 'x', 'X'}) {
      for (int prec : {-1, 0, 1, 5, 17}) t.FormatFloat(v, fmt, prec, 64);
    }
    // These precisions go past the 17 digits that identify a double, so the exact expansion shows:
    // 0.1 with 'g' and 25 digits is 0.1000000000000000055511151.
    t.FormatFloat(v, 'f', 30, 64);
    t.FormatFloat(v, 'g', 25, 64);
  }
  for (int i = 0; i < 300; ++i) {
    // Widening the float to double for the call keeps its value; size 32 then makes precision -1
    // look for the shortest text that identifies a float.
    float f = std::bit_cast<float>(static_cast<uint32_t>(rng()));
    if (std::isnan(f)) continue;
    for (char fmt : {'e', 'f', 'g'}) {
      for (int prec : {-1, 3, 10}) t.FormatFloat(f, fmt, prec, 32);
    }
  }
  t.ExpectMatchesGo();
}

TEST(StrconvTest, NumErrorCarriesItsCause) {
  Result<int64_t> r = Atoi("x");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrSyntax()));
  EXPECT_EQ(r.error().TypeName(), "*strconv.NumError");
  // As must find the concrete type behind the generic Error, and the ASSERT below guards the later
  // dereferences.
  const NumError* e = r.error().As<NumError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Func(), "Atoi");
  EXPECT_EQ(e->Num(), "x");
  EXPECT_TRUE(ParseUint("65536", 10, 16).error().Is(ErrRange()));
}

}  // namespace
}  // namespace kopa::gotext
