// Go's time.Duration text: "1h0m0s", "1.5s", "300ms", "1.5µs", "0s".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace kopa::gotext {

// Go's Duration.String().
std::string FormatDuration(std::chrono::nanoseconds d);
void AppendDuration(std::string& out, std::chrono::nanoseconds d);

// Go's time.ParseDuration: a signed sequence of decimal numbers with optional
// fraction and a unit each ("ns", "us", "µs", "μs", "ms", "s", "m", "h").
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace kopa::gotext
