// The machine's host name, as the process reports itself to outside services.
#pragma once

#include <string>

namespace kopa::utils {

// The kernel's host name; empty when it cannot be read.
std::string Hostname();

}  // namespace kopa::utils
