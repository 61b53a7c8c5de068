// URLs as Go's net/url parses and prints them, for the URL-list flags of the
// embedded store.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace kopa::etcdrunner {

struct Userinfo {
  std::string username;
  std::string password;
  bool password_set = false;
};

struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // the rest of a URL without "//" or "/" after its scheme
  std::optional<Userinfo> user;
  std::string host;  // host or host:port
  std::string path;  // decoded
  std::string raw_path;
  bool force_query = false;
  std::string raw_query;
  std::string fragment;
  std::string raw_fragment;

  // Go's URL.String.
  std::string String() const;
};

// Go's url.Parse, errors included ("parse \"http://[::1\": missing ']' in host").
Result<URL> ParseURL(std::string_view raw);

}  // namespace kopa::etcdrunner
