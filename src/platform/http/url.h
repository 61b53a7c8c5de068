// URL pieces in the manner of Go's net/url: query values, percent escaping,
// request targets and path cleaning, so that redirects and listings read as
// Go's server writes them.
#pragma once

#include <map>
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

// A parsed request target or URL: only the parts a server and its redirects use.
struct URL {
  std::string scheme;     // lower case; "" for an origin-form target
  std::string host;       // "" for an origin-form target
  std::string path;       // decoded
  std::string raw_path;   // the escaped form when it differs from the default escaping of path
  std::string raw_query;  // without the "?"
  bool force_query = false;  // the target ended in a lone "?"

  // The escaped path: raw_path when it is a valid encoding of path, otherwise
  // path escaped (Go's URL.EscapedPath).
  std::string EscapedPath() const;
  // Go's URL.String for these parts.
  std::string String() const;
  // The decoded query; malformed pairs are dropped.
  Values Query() const { return ParseQuery(raw_query).values; }
  // Sets path from its escaped form, as Go's URL.setPath does.
  Error SetEscapedPath(std::string_view escaped);
};

// Go's url.ParseRequestURI: "*", an absolute path, or an absolute URL.
Result<URL> ParseRequestURI(std::string_view target);

// Go's path.Clean: the shortest equivalent slash-separated path.
std::string CleanPath(std::string_view path);

}  // namespace kopa::platform::http
