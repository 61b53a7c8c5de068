// HTTP Basic credentials as Go's Request.BasicAuth reads them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/http/request.h"

namespace kopa::platform::http {

struct BasicCredentials {
  std::string user;
  std::string password;
};

// "Basic " in any letter case, then the standard Base64 of the user, a colon
// and the password (which may hold further colons); nothing otherwise.
std::optional<BasicCredentials> ParseBasicAuth(std::string_view authorization);

// The credentials of the request's first "Authorization" field.
std::optional<BasicCredentials> BasicAuth(const Request& r);

}  // namespace kopa::platform::http
