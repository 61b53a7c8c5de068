// The quoting Go's time package uses in its error texts: printable ASCII as
// is, every other byte as \x escapes (not strconv.Quote).
#pragma once

#include <string>
#include <string_view>

namespace kopa::gotext::detail {

std::string TimeQuote(std::string_view s);

}  // namespace kopa::gotext::detail
