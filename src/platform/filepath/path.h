// Lexical path operations of Go's path/filepath on a '/'-separated system.
#pragma once

#include <string>
#include <string_view>

namespace kopa::platform::filepath {

// The shortest path equal to path by lexical processing: doubled separators,
// "." elements and "name/.." pairs are removed; "" becomes ".".
std::string Clean(std::string_view path);

// The non-empty elements joined with '/' and cleaned; "" when all are empty.
std::string Join(std::string_view dir, std::string_view name);

}  // namespace kopa::platform::filepath
