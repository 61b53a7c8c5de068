// Go's strconv: number and quoted-string conversions with Go's grammar, output
// and error texts ("strconv.Atoi: parsing \"x\": invalid syntax").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/result.h"

namespace kopa::gotext {

// The sentinel causes of NumError ("invalid syntax", "value out of range").
// Unquote returns ErrSyntax itself.
const Error& ErrSyntax();
const Error& ErrRange();

// A failed number conversion (Go's *strconv.NumError); Unwrap gives the cause.
class NumError final : public ErrorNode {
 public:
  NumError(std::string func, std::string num, Error err)
      : func_(std::move(func)), num_(std::move(num)), err_(std::move(err)) {}
  std::string Message() const override;
  Error Unwrap() const override { return err_; }
  std::string TypeName() const override { return "*strconv.NumError"; }
  const std::string& Func() const { return func_; }
  const std::string& Num() const { return num_; }

 private:
  std::string func_;  // "ParseInt", "Atoi", ...
  std::string num_;   // the input
  Error err_;
};

// Integers in base 2..36, lower-case digits.
std::string FormatInt(int64_t v, int base = 10);
std::string FormatUint(uint64_t v, int base = 10);
void AppendInt(std::string& out, int64_t v, int base = 10);
void AppendUint(std::string& out, uint64_t v, int base = 10);
inline std::string Itoa(int64_t v) { return FormatInt(v, 10); }
inline std::string FormatBool(bool v) { return v ? "true" : "false"; }

// Go's FormatFloat: fmt is one of 'e' 'E' 'f' 'g' 'G' 'b' 'x' 'X'; prec -1 asks
// for the fewest digits that read back exactly at bit_size (32 or 64).
std::string FormatFloat(double v, char fmt, int prec, int bit_size);
void AppendFloat(std::string& out, double v, char fmt, int prec, int bit_size);

// Double-quoted Go string literals; invalid UTF-8 bytes become \x escapes.
std::string Quote(std::string_view s);
std::string QuoteToASCII(std::string_view s);
void AppendQuote(std::string& out, std::string_view s);
void AppendQuoteToASCII(std::string& out, std::string_view s);
// s as it stands inside a %q literal, without the quotes and with '"' and
// '\\' left as they are: control characters, other unprintable runes and
// invalid UTF-8 bytes escaped (\n, \x1b, \u2028), printable text unchanged.
void AppendEscapedUnprintable(std::string& out, std::string_view s);
// Single-quoted rune literals.
void AppendQuoteRune(std::string& out, char32_t r);
void AppendQuoteRuneToASCII(std::string& out, char32_t r);
// True when s can be written as a raw `...` literal.
bool CanBackquote(std::string_view s);
// Go's definition of printable (letters, marks, numbers, punctuation, symbols
// and U+0020).
bool IsPrint(char32_t r);

// Reads a Go string literal: "...", `...` or a one-rune '...'.
Result<std::string> Unquote(std::string_view s);

// Parsers. base 0 reads a 0b/0o/0x/0 prefix and allows underscores; bit_size
// 0 means 64 (Go's int).
Result<int64_t> ParseInt(std::string_view s, int base, int bit_size);
Result<uint64_t> ParseUint(std::string_view s, int base, int bit_size);
// Go's ParseFloat: decimal or hexadecimal ("0x1p-2") forms, "inf", "infinity"
// and "nan" in any case. Overflow is an ErrRange error; underflow reads as 0.
Result<double> ParseFloat(std::string_view s, int bit_size);
// "1", "t", "T", "true", "TRUE", "True" and their false counterparts.
Result<bool> ParseBool(std::string_view s);
// ParseInt(s, 10, 0) reported as "Atoi".
Result<int64_t> Atoi(std::string_view s);

}  // namespace kopa::gotext
