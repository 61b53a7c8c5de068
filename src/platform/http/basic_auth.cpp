/*
 * Reads the user and password from an Authorization value, giving nothing at the first check that
 * fails.
 */
#include "platform/http/basic_auth.h"

#include "platform/gotext/base64.h"

namespace kopa::platform::http {

std::optional<BasicCredentials> ParseBasicAuth(std::string_view authorization) {
  static constexpr std::string_view kPrefix = "basic ";
  if (authorization.size() < kPrefix.size()) return std::nullopt;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    char c = authorization[i];
    // Only ASCII capitals are lowered, independent of the locale.
    if ((c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c) != kPrefix[i]) return std::nullopt;
  }
  Result<std::string> decoded = gotext::Base64Decode(authorization.substr(kPrefix.size()));
  if (!decoded.ok()) return std::nullopt;
  // The first colon divides: "user:pa:ss:" gives "user" and "pa:ss:".
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

std::optional<BasicCredentials> BasicAuth(const Request& r) {
  std::string authorization = r.header.Get("Authorization");
  // An absent field and an empty one end alike, without credentials.
  if (authorization.empty()) return std::nullopt;
  return ParseBasicAuth(authorization);
}

}  // namespace kopa::platform::http
