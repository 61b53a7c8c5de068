/*
 * Builds the caller's identity, stores it in and reads it from a request context, and turns the
 * two acting-user header values back into a User. The group value is split on commas as it stands,
 * with no trimming and no dropping of empty names.
 */
#include "auth/user.h"

#include <algorithm>

#include "platform/gotext/base64.h"

namespace kopa::auth {

bool User::HasAccessToGroup(std::string_view group) const {
  return isSuper || std::find(Groups.begin(), Groups.end(), group) != Groups.end();
}

User NewSuperUser() {
  User u("root", {});
  u.isSuper = true;
  return u;
}

Context ContextWithUser(const Context& ctx, User user) {
  return ctx.WithValue(std::string(kUserContextKey), std::make_shared<const User>(std::move(user)));
}

std::shared_ptr<const User> UserFromContext(const Context& ctx) {
  const auto* user = ctx.ValueAs<std::shared_ptr<const User>>(kUserContextKey);
  return user ? *user : nullptr;
}

Result<std::optional<User>> UserFromRootRequestHeaders(std::string_view xAuthUser, std::string_view xAuthGroup) {
  if (xAuthUser.empty() && xAuthGroup.empty()) return std::optional<User>();
  if (xAuthUser.empty()) {
    return NewError("failed to authenticate root as a target user: X_AUTH_USER header is empty");
  }
  std::vector<std::string> groups;
  // Without this check the loop would add one group named "" for an empty value.
  if (!xAuthGroup.empty()) {
    size_t start = 0;
    // Runs one step past the last character so that the final group is stored too: "a,,b" gives
    // "a" at i = 1, "" at i = 2 and "b" at i = 4.
    for (size_t i = 0; i <= xAuthGroup.size(); ++i) {
      if (i == xAuthGroup.size() || xAuthGroup[i] == ',') {
        groups.emplace_back(xAuthGroup.substr(start, i - start));
        start = i + 1;
      }
    }
  }
  return std::optional<User>(User(std::string(xAuthUser), std::move(groups)));
}

std::string RootBasicAuthorization(std::string_view rootToken) {
  return "Basic " + gotext::Base64Encode("root:" + std::string(rootToken));
}

}  // namespace kopa::auth
