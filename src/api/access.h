// What the REST handlers need of authorization: resource permissions on
// nodes, and the route permissions a caller holds.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "auth/user.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/http/request.h"

namespace kopa::api {

inline constexpr std::string_view kResourceTypeNode = "node";
inline constexpr std::string_view kResourceTypeTemplate = "template";
inline constexpr std::string_view kIdTypeId = "id";

// The resource permissions the handlers ask for.
inline constexpr std::string_view kPermissionList = "list";
inline constexpr std::string_view kPermissionCreateInstance = "create_instance";
inline constexpr std::string_view kPermissionChangeConfig = "change_config";
inline constexpr std::string_view kPermissionRemove = "remove";
inline constexpr std::string_view kPermissionDistribute = "distribute";
inline constexpr std::string_view kPermissionForceUpgrade = "force_upgrade";
inline constexpr std::string_view kPermissionSaveImage = "save_image";

using IdSet = std::set<std::string>;

// Resource management: which nodes the caller's permission groups grant a
// resource permission on.
class ResourceManagement {
 public:
  virtual ~ResourceManagement() = default;
  // Whether resource permissions are checked at all.
  virtual bool Enabled() const = 0;
  // Removes from ids every id on which none of the user's groups grants the
  // permission. No user, or the super user, keeps every id.
  virtual Error FilterResources(const auth::User* user, IdSet& ids, std::string_view type, std::string_view idType,
                                std::string_view permission) = 0;
  // Whether the context's user holds the permission on the node.
  virtual Result<bool> HasAccessToNode(const Context& ctx, const std::string& nodeId, std::string_view permission) = 0;
  // The given node ids the user holds the permission on, once each, in no
  // particular order.
  virtual Result<std::vector<std::string>> ListAccessibleNodes(const auth::User* user,
                                                               const std::vector<std::string>& ids,
                                                               std::string_view permission) = 0;
};

// "access denied: missing resource permission <permission> for resource <id>",
// both quoted.
std::string ResourceAccessDeniedText(std::string_view permission, std::string_view id);

// The names of the route permissions the request's caller holds: none without
// an authenticated user, all for the super user.
using UserPermissionsFunc = std::function<Result<std::vector<std::string>>(const platform::http::Request&)>;

}  // namespace kopa::api
