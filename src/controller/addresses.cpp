#include "controller/addresses.h"

#include "platform/http/url.h"

namespace kopa::controller {

std::string Redacted(const std::string& address) {
  auto url = platform::http::ParseURL(address);
  if (!url.ok() || !url->user || !url->user->password_set) return address;
  url->user->password = "xxxxx";
  return url->String();
}

}  // namespace kopa::controller
