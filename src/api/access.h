// What the REST handlers ask of authorization: the resource permissions they
// test on nodes and templates, and the route permissions a caller holds.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/http/request.h"

namespace kopa::api {

// The resource permissions the handlers ask for.
inline constexpr std::string_view kPermissionList = "list";
inline constexpr std::string_view kPermissionCreateInstance = "create_instance";
inline constexpr std::string_view kPermissionChangeConfig = "change_config";
inline constexpr std::string_view kPermissionRemove = "remove";
inline constexpr std::string_view kPermissionDistribute = "distribute";
inline constexpr std::string_view kPermissionForceUpgrade = "force_upgrade";
inline constexpr std::string_view kPermissionSaveImage = "save_image";

// The names of the route permissions the request's caller holds: none without
// an authenticated user, all for the super user.
using UserPermissionsFunc = std::function<Result<std::vector<std::string>>(const platform::http::Request&)>;

// The route permissions of the process's permission groups.
Result<std::vector<std::string>> GroupUserPermissions(const platform::http::Request& r);

}  // namespace kopa::api
