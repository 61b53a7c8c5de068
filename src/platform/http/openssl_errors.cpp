/*
 * Drains the calling thread's OpenSSL error queue, oldest entry first, so that old errors don't
 * mix with later ones.
 */
#include "platform/http/openssl_errors.h"

#include <openssl/err.h>

namespace kopa::platform::http {

std::string TakeOpenSslErrors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

}  // namespace kopa::platform::http
