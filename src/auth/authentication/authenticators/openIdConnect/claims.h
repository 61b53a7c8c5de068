// The claims of an ID token or a user-info answer, kept as raw JSON per
// claim, and their mapping to a User.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "auth/user.h"
#include "platform/base/result.h"

namespace kopa::auth::openIdConnect {

class claims {
 public:
  // Adds the members of a JSON object, replacing claims of the same name;
  // anything but an object (also null) is an error.
  Error merge(std::string_view json_object);

  // Decodes one claim into target as Go's encoding/json would; "claim not
  // present" when absent.
  template <class T>
  Error unmarshalClaim(const std::string& name, T& target) const;
  bool hasClaim(const std::string& name) const { return raw_.contains(name); }
  // "<name>: <raw JSON>\n" per claim; the values of "nonce", "at_hash" and
  // "c_hash" read "<redacted>".
  std::string DumpToString() const;

  const std::map<std::string, std::string>& raw() const { return raw_; }

 private:
  std::map<std::string, std::string> raw_;
};

// The user named by the user-name claim with the groups of the groups claim
// (a list of strings, or one string); never a super user.
Result<User> mapClaimsToUser(const claims& c, const std::string& userNameClaimKey, const std::string& groupsClaimKey);

}  // namespace kopa::auth::openIdConnect

#include "platform/gotext/json.h"

namespace kopa::auth::openIdConnect {

template <class T>
Error claims::unmarshalClaim(const std::string& name, T& target) const {
  auto it = raw_.find(name);
  if (it == raw_.end()) return NewError("claim not present");
  return gotext::UnmarshalJson(it->second, target);
}

}  // namespace kopa::auth::openIdConnect
