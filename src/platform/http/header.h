// HTTP header fields keyed by their canonical form, in the manner of Go's
// http.Header: "content-type" and "CONTENT-TYPE" both name "Content-Type".
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kopa::platform::http {

// Go's textproto.CanonicalMIMEHeaderKey: the first letter and every letter
// after a hyphen upper case, the rest lower case. A key holding a byte that is
// not a token character is returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);

// True when c may appear in a header field name (an RFC 7230 token).
bool IsTokenByte(unsigned char c);

class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value of key, or "" when there is none.
  std::string Get(std::string_view key) const;
  // Every value of key, in the order added.
  const std::vector<std::string>& Values(std::string_view key) const;
  bool Has(std::string_view key) const;

  // Replaces the values of key with the single value.
  void Set(std::string_view key, std::string value);
  // Appends a value to key.
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);

  bool empty() const { return fields_.empty(); }
  // The fields sorted by canonical key, as Go writes them.
  const Map& fields() const { return fields_; }
  Map::const_iterator begin() const { return fields_.begin(); }
  Map::const_iterator end() const { return fields_.end(); }

  bool operator==(const Header&) const = default;

 private:
  Map fields_;
};

}  // namespace kopa::platform::http
