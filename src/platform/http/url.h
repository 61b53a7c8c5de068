// Go's net/url: URL parsing and printing, query values, percent escaping and
// path cleaning, so that URLs, redirects and listings read as Go writes them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace kopa::platform::http {

// Query parameters (Go's url.Values): keys sorted, values in order given.
class Values {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value of key, or "".
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const { return values_.find(key) != values_.end(); }
  void Set(std::string key, std::string value);
  void Add(std::string key, std::string value);
  void Del(std::string_view key);

  // "a=1&b=2&b=3": keys sorted, query escaping (a space becomes "+").
  std::string Encode() const;

  const Map& map() const { return values_; }
  bool empty() const { return values_.empty(); }
  bool operator==(const Values&) const = default;

 private:
  Map values_;
};

// Go's url.ParseQuery: the pairs that parse, and the first error met (a bad
// escape, or "invalid semicolon separator in query").
struct ParsedQuery {
  Values values;
  Error error;
};
ParsedQuery ParseQuery(std::string_view query);

// Go's url.QueryEscape / QueryUnescape ("+" stands for a space).
std::string QueryEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
// Go's url.PathEscape (one path segment) / PathUnescape.
std::string PathEscape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

// The user name and optional password of a URL's authority.
struct Userinfo {
  std::string username;
  std::string password;
  bool password_set = false;

  // "name[:password]", escaped (Go's Userinfo.String).
  std::string String() const;
};

// A parsed URL or request target (Go's url.URL).
struct URL {
  std::string scheme;  // lower case; "" for an origin-form target
  std::string opaque;  // what follows "scheme:" when it does not start with "/"
  std::optional<Userinfo> user;
  std::string host;       // host or host:port; "" for an origin-form target
  std::string path;       // decoded
  std::string raw_path;   // the escaped form when it differs from the default escaping of path
  bool omit_host = false;    // "scheme:/path": no empty authority is written back
  bool force_query = false;  // the target ended in a lone "?"
  std::string raw_query;     // without the "?"
  std::string fragment;      // decoded, without the "#"
  std::string raw_fragment;  // the escaped form when it differs from the default escaping of fragment

  // The escaped path: raw_path when it is a valid encoding of path, otherwise
  // path escaped (Go's URL.EscapedPath).
  std::string EscapedPath() const;
  // Go's URL.String.
  std::string String() const;
  // The decoded query; malformed pairs are dropped.
  Values Query() const { return ParseQuery(raw_query).values; }
  // Sets path from its escaped form, as Go's URL.setPath does.
  Error SetEscapedPath(std::string_view escaped);
};

// Go's url.Parse: any URL reference, fragment included. Errors read as Go's
// ("parse \"http://[::1\": missing ']' in host").
Result<URL> ParseURL(std::string_view raw);

// Go's url.ParseRequestURI: "*", an absolute path, or an absolute URL; no
// fragment is split off.
Result<URL> ParseRequestURI(std::string_view target);

// Go's path.Clean: the shortest equivalent slash-separated path.
std::string CleanPath(std::string_view path);

}  // namespace kopa::platform::http
