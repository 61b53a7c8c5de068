// The errors OpenSSL queued on this thread, as text.
#pragma once

#include <string>

namespace kopa::platform::http {

// Empties this thread's OpenSSL error queue and returns its entries joined by
// "; ", or "" when it held none.
std::string TakeOpenSslErrors();

}  // namespace kopa::platform::http
