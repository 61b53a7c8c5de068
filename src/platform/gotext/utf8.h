// UTF-8 as Go's unicode/utf8 reads and writes it: an invalid or truncated
// sequence decodes as U+FFFD of width one byte, surrogates and overlong forms
// are invalid, and encoding an invalid rune writes U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kopa::gotext {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;
inline constexpr char32_t kRuneSelf = 0x80;

struct DecodedRune {
  char32_t rune;
  size_t width;  // bytes consumed; 0 only for empty input
};

// Decodes the rune that starts s.
DecodedRune DecodeRune(std::string_view s);

// Appends r in UTF-8 (U+FFFD when r is not a valid rune).
void AppendRune(std::string& out, char32_t r);

// Number of runes in s, counting each invalid byte as one.
size_t RuneCount(std::string_view s);

bool ValidString(std::string_view s);

// True for Unicode scalar values (no surrogates, at most U+10FFFF).
constexpr bool ValidRune(char32_t r) { return r < 0xD800 || (r > 0xDFFF && r <= kMaxRune); }

}  // namespace kopa::gotext
