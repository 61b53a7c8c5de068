// HTTP cookies as Go's net/http reads and writes them: the "Cookie" header
// parsed leniently (malformed pairs dropped), "Set-Cookie" values written in
// Go's attribute order with invalid bytes dropped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/http/header.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace kopa::platform::http {

enum class SameSite { kDefault, kLax, kStrict, kNone };

struct Cookie {
  std::string name{};
  std::string value{};
  std::string path{};  // written when not empty
  int max_age = 0;     // 0: no attribute; below 0: "Max-Age=0" (delete now)
  bool http_only = false;
  bool secure = false;
  SameSite same_site = SameSite::kDefault;  // kDefault: no attribute

  // The "Set-Cookie" value (Go's Cookie.String): "" for an invalid name.
  std::string String() const;
};

// "http: named cookie not present"
const Error& ErrNoCookie();

// The cookies of every "Cookie" field, in order; only those named filter
// when it is not empty (Go's readCookies).
std::vector<Cookie> ReadCookies(const Header& header, std::string_view filter = {});

// The first cookie named name, or ErrNoCookie (Go's Request.Cookie).
Result<Cookie> GetCookie(const Request& r, std::string_view name);

// Adds cookie as one "Set-Cookie" field, unless its name is invalid.
void SetCookie(ResponseWriter& w, const Cookie& cookie);

}  // namespace kopa::platform::http
