/*
 * Turns one static table of paths, methods and member function pointers into router entries, and
 * supplies the access tests that request handlers share. RegisterRoutes walks the table in order,
 * binds each entry to this object and closes each path with an OPTIONS route.
 * SetResourceManagement decides what resourcesManaged and nodeResourcesChecked report, and one of
 * these has to be asked before nodeAccessGranted, which uses the stored pointer unchecked. Tests
 * that take a ResponseWriter have already answered when they return false, so the handler must
 * simply return; those without one leave the refusal to the handler.
 */
#include "api/api.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "api/internal.h"
#include "auth/authorization/group/authorize.h"
#include "internal/handlers/options.h"
#include "platform/gotext/print.h"

namespace kopa::api {

namespace {

using H = ControllerApiV1;

// The views point at string literals in the table, which live as long as the program; a string
// built at run time would leave them dangling. The handler is a member pointer and needs a
// controller to be called on.
struct MethodRoute {
  std::string_view method;
  std::string_view name;  // "" for a route that needs no permission
  H::HandlerMethod handler;
};

// With prefix set, the handler routes also take paths below this one, such as
// "/v1/registry/files/logs".
struct PathRoutes {
  std::string_view path;
  bool prefix;
  std::vector<MethodRoute> routes;
};

// The route table in registration order: the router serves the first route
// whose path and method match.
const std::vector<PathRoutes>& RouteTable() {
  // Built once, on the first call, and shared by reference afterwards. Since the first match wins,
  // a new GET entry below "/v1/registry/files" or "/v1/registry/log" has to stand before that
  // prefix entry, or it is never reached.
  static const std::vector<PathRoutes> table = {
      {"/v1/status", false, {{"GET", "", &H::controllerStatus}}},
      {"/v1/vm",
       false,
       {{"GET", "list_vms", &H::listVMs},
        {"POST", "start_vm", &H::StartVM},
        {"PUT", "update_vm", &H::updateVM},
        {"DELETE", "terminate_vm", &H::terminateVM}}},
      {"/v1/vlan", false, {{"GET", "list_vlans", &H::listVLANs}}},
      {"/v1/image", false, {{"POST", "save_image", &H::HandleSaveImage}, {"GET", "list_images", &H::GetSaveImageStatus}}},
      {"/v1/node", false, {{"GET", "list_nodes", &H::showNodes}, {"DELETE", "delete_node", &H::deleteNode}}},
      {"/v1/node/config", false, {{"POST", "change_node_config", &H::configNodeSet}}},
      {"/v1/node/group",
       false,
       {{"POST", "add_node_to_group", &H::addNodeToGroup},
        {"DELETE", "remove_group_from_node", &H::handleRemoveGroupFromNode}}},
      {"/v1/node/update", false, {{"PUT", "", &H::handleForceUpdate}}},
      {"/v1/group",
       false,
       {{"POST", "create_group", &H::handleCreateGroup},
        {"GET", "get_groups", &H::handleGetGroups},
        {"DELETE", "delete_group", &H::handleDeleteGroup},
        {"PUT", "update_group", &H::handleUpdateGroup}}},
      {"/v1/registry/vm/remove", false, {{"DELETE", "registry_vm_remove", &H::handleRegistryVMRemove}}},
      {"/v1/registry/vm",
       false,
       {{"GET", "registry_list", &H::handleRegistryList}, {"DELETE", "registry_delete", &H::handleRegistryDelete}}},
      {"/v1/registry/revert", false, {{"DELETE", "", &H::handleRegistryRevertProxy}}},
      {"/v1/registry/vm/distribute",
       false,
       {{"POST", "registry_distribute", &H::handleRegistryDistribute},
        {"GET", "registry_distribute_status", &H::handleRegistryDistributeStatus},
        {"DELETE", "registry_distribute_cancel", &H::handleRegistryCancelDistribution}}},
      {"/v1/registry/disk", false, {{"GET", "get_registry_disk_info", &H::handleRegistryDiskInfo}}},
      {"/v1/config",
       false,
       {{"POST", "change_config", &H::handleConfigChange}, {"GET", "get_config", &H::handleConfigGet}}},
      {"/v1/registry/files", true, {{"GET", "get_registry_files", &H::handleRegistryFilesProxy}}},
      {"/v1/registry/log", true, {{"GET", "view_logs", &H::handleRegistryFilesProxy}}},
      {"/v1/userinfo", false, {{"GET", "", &H::handleUserInfo}}},
      {"/v1/usb", false, {{"GET", "list_usb_devices", &H::listUSBDevices}}},
      {"/v1/stats", false, {{"GET", "get_stats", &H::HandleStats}}},
      {"/v1/macaddr",
       false,
       {{"GET", "mac_address", &H::HandleGetMacAddr},
        {"PUT", "mac_address", &H::HandleMacAddr},
        {"DELETE", "mac_address", &H::HandlePurgeMacAddr}}},
      {"/v1/registry/apikey",
       false,
       {{"GET", "get_api_key", &H::handleRegistryGetAPIKey},
        {"DELETE", "delete_api_key", &H::handleRegistryDeleteAPIKey},
        {"POST", "create_api_key", &H::handleRegistryCreateAPIKey},
        {"PUT", "update_api_key", &H::handleRegistryUpdateAPIKey}}},
      {"/v1/registry/permission/group",
       false,
       {{"GET", "view_prmission_groups", &H::GetRegistryPermissionGroups},
        {"POST", "update_permission_groups", &H::SetRegistryPermissionGroups},
        {"DELETE", "delete_permission_groups", &H::DeleteRegistryPermissionGroups}}},
      {"/v1/registry/permission/resources/permissions",
       false,
       {{"GET", "view_resource_permissions", &H::ListRegistryAvailablePermissions}}},
      {"/v1/registry/permission/group/{groupName}/resources",
       false,
       {{"GET", "view_permission_group_resources", &H::GetRegistryResources},
        {"POST", "update_permission_group_resources", &H::SetRegistryResources}}},
      {"/v1/registry/permission", false, {{"GET", "view_permissions", &H::GetRegistryPermissionsList}}},
      {"/v1/rpc/vm/restart", false, {{"POST", "restart_vm", &H::handleRestartVM}}},
  };
  return table;
}

// The methods of a path's routes in the order preflight answers list them.
std::vector<std::string> PreflightMethods(const std::vector<MethodRoute>& routes) {
  std::vector<std::string> methods;
  // The order comes from this list and not from the table: "/v1/image" registers POST before GET
  // but yields GET, POST. A method that is not listed here, such as PATCH, would be left out of
  // the preflight answer even if a route served it.
  for (std::string_view method : {"GET", "POST", "PUT", "DELETE"}) {
    if (std::any_of(routes.begin(), routes.end(), [&](const MethodRoute& m) { return m.method == method; })) {
      methods.emplace_back(method);
    }
  }
  return methods;
}

// The result is a view into the argument's characters, so it must not outlive them; blank input
// gives an empty view.
std::string_view Trim(std::string_view s) {
  // std::isspace is undefined for negative values, which a plain char holds for bytes above 127 on
  // many platforms, hence the cast.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> getGroupFromRequest(const http::Request& r) {
  auto var = r.vars().find("groupName");
  if (var == r.vars().end()) return std::nullopt;
  // Copied out of the request before lower-casing, because Trim only gives a view of the stored
  // variable. " Dev " becomes "Dev" here and "dev" below.
  std::string name(Trim(var->second));
  if (name.empty()) return std::nullopt;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

// There are three outcomes: a failed lookup passes its error on, a caller with no permission set
// gets an empty list, and otherwise the names alone are returned, without the permission stored
// beside each. It is the default source for the user-info route.
Result<std::vector<std::string>> GroupUserPermissions(const http::Request& r) {
  auto held = auth::group::UserPermissions(r);
  if (!held.ok()) return held.error();
  std::vector<std::string> names;
  if (*held) {
    for (const auto& [name, permission] : **held) names.push_back(name);
  }
  return names;
}

// Resource management starts out unset, so its tests stay off until SetResourceManagement is
// called.
ControllerApiV1::ControllerApiV1(std::shared_ptr<ControllerCore> controller, std::shared_ptr<feature::Flags> features,
                                 std::string version, double vramThreshold)
    : controller(std::move(controller)),
      features(std::move(features)),
      version(std::move(version)),
      vramThreshold(vramThreshold) {}

void ControllerApiV1::RegisterRoutes(http::Router& router) {
  for (const PathRoutes& path : RouteTable()) {
    for (const MethodRoute& m : path.routes) {
      // Path and PathPrefix are called once per method, so each method gets a route of its own
      // that can carry its own name.
      http::Route& route = path.prefix ? router.PathPrefix(std::string(path.path)) : router.Path(std::string(path.path));
      route.Methods({m.method}).SetHandler(
          [this, handler = m.handler](http::ResponseWriter& w, http::Request& r) { (this->*handler)(w, r); });
      // Names need not be unique: the three "/v1/macaddr" routes share "mac_address", so one
      // permission covers them all.
      if (!m.name.empty()) route.Name(std::string(m.name));
    }
    // Left without a name, and so without a permission, because browsers send preflight requests
    // without credentials. The route takes the exact path even when the handler routes take a
    // prefix.
    router.Path(std::string(path.path)).Methods({"OPTIONS"}).SetHandler(handlers::NewOptionsHandler(PreflightMethods(path.routes)));
  }
}

// A null pointer switches the tests off again. The state is read anew at each test, so nothing has
// to be registered a second time.
void ControllerApiV1::SetResourceManagement(std::shared_ptr<auth::resource::Management> management) {
  resourceManagement = std::move(management);
}

void ControllerApiV1::SetUserPermissions(UserPermissionsFunc fn) { userPermissions = std::move(fn); }

bool ControllerApiV1::resourcesManaged() const { return auth::resource::Enabled(resourceManagement.get()); }

// Missing feature flags count as the switch being off. With management in force but the switch
// off, this is false while resourcesManaged stays true, so the two are not interchangeable.
bool ControllerApiV1::nodeResourcesChecked() const {
  return resourcesManaged() && features && features->IsEnabled(feature::kResourceManagement);
}

bool ControllerApiV1::groupsEnabled(http::ResponseWriter& w) {
  if (features && features->IsEnabled(feature::kGroups)) return true;
  response::BadRequest(w, detail::kGroupsDisabled);
  return false;
}

// The caller must have made sure that resource management is set. A lookup that fails gives a 500
// and a missing grant a 403 naming both sides, for example "create_instance" and "n2"; only on
// true is the response still unwritten.
bool ControllerApiV1::nodeAccessGranted(http::ResponseWriter& w, const http::Request& r, const std::string& nodeId,
                                        std::string_view permission) {
  Result<bool> granted = resourceManagement->HasAccessToNode(r.context(), nodeId, std::string(permission));
  if (!granted.ok()) {
    response::InternalError(w, granted.error());
    return false;
  }
  if (!*granted) {
    response::Forbidden(w, auth::resource::AccessDeniedError(permission, nodeId).Message());
    return false;
  }
  return true;
}

bool ControllerApiV1::callerInGroup(const http::Request& r, std::string_view group) {
  auto user = detail::caller(r);
  // Resource management comes only with authentication, so a missing user
  // is a fault of the set-up: refuse rather than admit.
  return user && user->HasAccessToGroup(group);
}

// An empty group passes before the user is even looked up, so it admits a request without a user
// too. callerInGroup has no such exception and tests an empty name like any other.
bool ControllerApiV1::mayActOnGroup(const http::Request& r, std::string_view group) {
  return group.empty() || callerInGroup(r, group);
}

std::string ControllerApiV1::callerName(const http::Request& r) {
  auto user = detail::caller(r);
  return user ? user->Name : std::string();
}

namespace detail {

void Pieces::Append(std::string_view text) {
  // 64 << 10 is 65536 bytes. With 65000 bytes in the last piece, a text of 1000 would make 66000,
  // so it opens a new piece.
  constexpr size_t kPiece = 64 << 10;
  if (pieces_.empty() || pieces_.back().size() + text.size() > kPiece) {
    // A text is never split: one of 100000 bytes gets a piece reserved at that size. Reserving up
    // front means that later appends to the piece do not reallocate it.
    pieces_.emplace_back().reserve(std::max(kPiece, text.size()));
  }
  pieces_.back() += text;
}

// Pieces go out in the order they were appended. A failed write drops the rest, and the caller is
// not told.
void Pieces::WriteTo(http::ResponseWriter& w) const {
  for (const std::string& piece : pieces_) {
    if (!w.Write(piece).ok()) return;  // the client has gone
  }
}

}  // namespace detail

}  // namespace kopa::api
