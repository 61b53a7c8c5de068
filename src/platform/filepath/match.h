// Shell file-name patterns with the exact grammar of Go's path/filepath.Match:
// unlike fnmatch(3), a malformed pattern is an error, not a literal.
#pragma once

#include <string_view>

#include "platform/base/result.h"

namespace kopa::platform::filepath {

// The error of a malformed pattern: "syntax error in pattern".
const Error& ErrBadPattern();

// Reports whether name matches the whole pattern. '*' matches any run of
// non-'/' bytes, '?' one non-'/' character, "[...]" a class of characters with
// ranges ('^' negates), '\' escapes the next character. A malformed pattern
// gives ErrBadPattern once the matcher reaches the malformed part; as in Go
// 1.19, a mismatch before that point answers false without an error.
Result<bool> Match(std::string_view pattern, std::string_view name);

}  // namespace kopa::platform::filepath
