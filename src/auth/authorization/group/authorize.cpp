/*
 * Decides whether a request's user may use a route, and lists what that user holds. Registration
 * walks a router and turns its named routes into guards; Check finds the guard matching a request
 * and looks for its name in the user's groups, read through the controller. The free functions
 * forward to one authorizer shared by the process.
 */
#include "auth/authorization/group/authorize.h"

#include <set>

#include "auth/user.h"
#include "klog/klog.h"

namespace kopa::auth::group {

void RouteAuthorizer::RegisterPermissions(platform::http::Router& router) {
  // Lives for one walk only, so a name found in two routers enters the catalogue twice.
  std::set<std::string> seen;
  (void)router.Walk(
      [&](platform::http::Route& route, platform::http::Router&, const std::vector<platform::http::Route*>&) {
        // An empty error lets the walk go on; the skipped route gets no guard and stays open.
        if (!route.GetError().ok() || route.GetMethods().empty() || route.GetName().empty()) return kopa::Error();
        // The guard points into the router, which must outlive it. Only the first method is
        // recorded, but matching goes through the route itself.
        Permission permission{.Name = route.GetName(), .Route = &route, .Method = route.GetMethods().front()};
        routeGuards_.push_back(permission);
        if (seen.insert(permission.Name).second) catalogue_.push_back(std::move(permission));
        return kopa::Error();
      });
}

const Permission* RouteAuthorizer::permissionFromRequest(const platform::http::Request& r) const {
  // The first match in registration order wins.
  for (const Permission& guard : routeGuards_) {
    if (guard.Route->Match(r)) return &guard;
  }
  return nullptr;
}

Decision RouteAuthorizer::Check(const platform::http::Request& r) const {
  std::shared_ptr<const User> user = UserFromContext(r.context());
  if (!user) return {};
  if (user->IsSuperUser()) return {.allowed = true};
  const Permission* permission = permissionFromRequest(r);
  if (permission == nullptr) return {.allowed = true};
  for (const std::string& name : user->Groups) {
    if (!groupController_) break;
    auto group = groupController_->Get(name);
    if (!group.ok()) {
      // A failed lookup grants nothing, but a later group may still allow the request.
      klog::Errorf("Failed getting group %s: %s", name, group.error());
      continue;
    }
    if (*group && HasPermission((*group)->group, permission->Name)) return {.allowed = true};
  }
  return {.allowed = false, .missing = *permission};
}

Result<std::optional<std::map<std::string, Permission>>> RouteAuthorizer::UserPermissions(
    const platform::http::Request& r) const {
  std::shared_ptr<const User> user = UserFromContext(r.context());
  if (!user) return std::optional<std::map<std::string, Permission>>();
  std::map<std::string, Permission> held;
  if (user->IsSuperUser()) {
    // For a name catalogued twice the last entry stays, while the group path below takes the
    // first.
    for (const Permission& p : catalogue_) held[p.Name] = p;
    return std::optional(std::move(held));
  }
  for (const std::string& name : user->Groups) {
    if (!groupController_) break;
    auto group = groupController_->Get(name);
    // Unlike in Check, one failed lookup ends the whole listing, so no partial set is returned.
    if (!group.ok()) return group.error();
    if (!*group) continue;
    for (const std::string& permission : (*group)->group.Permissions) {
      if (held.contains(permission)) continue;
      // Names that no registered route bears find no entry and are left out.
      for (const Permission& p : catalogue_) {
        if (p.Name == permission) {
          held.emplace(permission, p);
          break;
        }
      }
    }
  }
  return std::optional(std::move(held));
}

RouteAuthorizer& ProcessAuthorizer() {
  static RouteAuthorizer authorizer;
  return authorizer;
}

void RegisterPermissions(platform::http::Router& router) { ProcessAuthorizer().RegisterPermissions(router); }
void InitAuthorization(std::shared_ptr<Controller> controller) {
  ProcessAuthorizer().InitAuthorization(std::move(controller));
}
Decision Check(const platform::http::Request& r) { return ProcessAuthorizer().Check(r); }
Result<std::optional<std::map<std::string, Permission>>> UserPermissions(const platform::http::Request& r) {
  return ProcessAuthorizer().UserPermissions(r);
}
const std::vector<Permission>& Permissions() { return ProcessAuthorizer().Permissions(); }

}  // namespace kopa::auth::group
