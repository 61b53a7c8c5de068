// A strict reader of the Prometheus text exposition (version 0.0.4), for
// tests: every rule a scraper or `promtool check metrics` relies on.
#pragma once

#include <string>
#include <vector>

namespace kopa::platform::prometheus {

// The problems found in text; empty when it is well-formed.
std::vector<std::string> CheckExpositionText(const std::string& text);

}  // namespace kopa::platform::prometheus
