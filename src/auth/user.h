// The authenticated caller, carried in each request's context, and the
// two-header convention by which a root-token caller acts as another user.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/fields.h"
#include "platform/base/result.h"

namespace kopa::auth {

inline constexpr std::string_view kXAuthUserHeader = "X-Auth-User";
inline constexpr std::string_view kXAuthGroupHeader = "X-Auth-Group";

// The context key of the user. Values under it that are not a User (another
// package's "user", say) are not taken for one.
inline constexpr std::string_view kUserContextKey = "user";

class User {
 public:
  static constexpr std::string_view kGoName = "User";

  User() = default;
  User(std::string name, std::vector<std::string> groups) : Name(std::move(name)), Groups(std::move(groups)) {}

  std::string Name;
  std::vector<std::string> Groups;

  bool IsSuperUser() const { return isSuper; }
  // The super user passes every group check; others need the exact group.
  bool HasAccessToGroup(std::string_view group) const;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Name", self.Name, {.json = "name"});
    v("Groups", self.Groups, {.json = "groups"});
  }

 private:
  friend User NewSuperUser();
  bool isSuper = false;
};

// "root", no groups, the super-user flag set.
User NewSuperUser();

// A child context carrying the user.
Context ContextWithUser(const Context& ctx, User user);
// The user the context carries, or null.
std::shared_ptr<const User> UserFromContext(const Context& ctx);

// Header fields as the HTTP layer keeps them: Get gives the first value of a
// name in any letter case ("" when missing), Set replaces every value.
template <class H>
concept HeaderReader = requires(const H& h, std::string_view name) {
  { h.Get(name) } -> std::convertible_to<std::string>;
};
template <class H>
concept HeaderWriter = requires(H& h, std::string_view name, std::string value) { h.Set(name, value); };

// The user a root-token request acts as, from the values of X-Auth-User and
// X-Auth-Group: none when both are empty; an error when only the group is set.
Result<std::optional<User>> UserFromRootRequestHeaders(std::string_view xAuthUser, std::string_view xAuthGroup);

template <HeaderReader H>
Result<std::optional<User>> GetUserContextFromRootRequest(const H& headers) {
  return UserFromRootRequestHeaders(std::string(headers.Get(kXAuthUserHeader)),
                                    std::string(headers.Get(kXAuthGroupHeader)));
}

// "Basic " and the standard Base64 of "root:<token>".
std::string RootBasicAuthorization(std::string_view rootToken);

// Prepares an outgoing request to the registry: basic authentication as root
// with the token and, when the request's context carries a user who is not
// the super user, that user's name and groups (joined by ",") in X-Auth-User
// and X-Auth-Group. A request without a context (null) carries no user.
template <HeaderWriter H>
void SetUserContextToRootRequest(H& headers, const Context* ctx, std::string_view rootToken) {
  headers.Set("Authorization", RootBasicAuthorization(rootToken));
  std::shared_ptr<const User> user = ctx ? UserFromContext(*ctx) : nullptr;
  if (!user || user->IsSuperUser()) return;
  std::string groups;
  for (size_t i = 0; i < user->Groups.size(); ++i) {
    if (i > 0) groups += ',';
    groups += user->Groups[i];
  }
  headers.Set(kXAuthUserHeader, user->Name);
  headers.Set(kXAuthGroupHeader, std::move(groups));
}

}  // namespace kopa::auth
