/*
 * Collects claims as JSON text and turns them into a user. merge adds one JSON object at a time to
 * raw_, where a later object replaces claims of the same name. mapClaimsToUser then reads the two
 * configured claims, and DumpToString renders the collection for the log.
 */
#include "auth/authentication/authenticators/openIdConnect/claims.h"

#include <set>

#include <nlohmann/json.hpp>

#include "platform/gotext/print.h"

namespace kopa::auth::openIdConnect {

Error claims::merge(std::string_view json_object) {
  std::map<std::string, gotext::JsonValue> members;
  if (Error err = gotext::UnmarshalJson(json_object, members); !err.ok()) return err;
  // With exceptions off, a failed parse gives a discarded value, which is no object and ends in
  // the error below. raw_ is changed only after both checks, so a failed merge leaves it as it
  // was.
  nlohmann::json doc = nlohmann::json::parse(json_object, nullptr, false);
  if (!doc.is_object()) return NewError("claims are not a JSON object");
  for (auto& [name, value] : doc.items()) raw_[name] = value.dump();
  return Error();
}

std::string claims::DumpToString() const {
  // The login's nonce and the token hashes identify one login: they stay
  // out of the log.
  static const std::set<std::string> kHidden = {"nonce", "at_hash", "c_hash"};
  std::string out;
  for (const auto& [name, value] : raw_) out += name + ": " + (kHidden.contains(name) ? "\"<redacted>\"" : value) + "\n";
  return out;
}

Result<User> mapClaimsToUser(const claims& c, const std::string& userNameClaimKey, const std::string& groupsClaimKey) {
  if (!c.hasClaim(userNameClaimKey)) return NewError("no Username claim in " + userNameClaimKey);
  std::string name;
  if (Error err = c.unmarshalClaim(userNameClaimKey, name); !err.ok()) {
    return WrapError(gotext::Sprintf("user name could not be parsed from claim '%s': %s", userNameClaimKey, err.Message()), err);
  }
  if (!c.hasClaim(groupsClaimKey)) return NewError("no Groups claim in " + groupsClaimKey);
  std::vector<std::string> groups;
  // An array is tried first, then a single string: "dev" becomes the one group {"dev"}. If both
  // fail, the error carries both reasons.
  if (Error array_err = c.unmarshalClaim(groupsClaimKey, groups); !array_err.ok()) {
    std::string one;
    Error string_err = c.unmarshalClaim(groupsClaimKey, one);
    if (!string_err.ok()) {
      return NewError(gotext::Sprintf("groups could not be parsed from claim %q. array type error: %s, string type error: %s",
                                      groupsClaimKey, array_err.Message(), string_err.Message()));
    }
    groups = {one};
  }
  return User(std::move(name), std::move(groups));
}

}  // namespace kopa::auth::openIdConnect
