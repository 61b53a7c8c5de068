// Addresses as log lines show them: a password in an address (a registry or
// log server given as "https://user:password@host") is not shown.
#pragma once

#include <string>

namespace kopa::controller {

// The address with its password replaced by "xxxxx", as Go's URL.Redacted
// writes it; an address without one, or that is no URL, unchanged.
std::string Redacted(const std::string& address);

}  // namespace kopa::controller
