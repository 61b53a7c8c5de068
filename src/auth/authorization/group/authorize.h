// Route permissions: every named route of the guarded routers needs the
// permission of its name, which the caller holds when one of its groups lists
// it; the super user holds all of them.
//
//   group::RegisterPermissions(adminRouter);   // after every route is added
//   group::InitAuthorization(controller);
//   auto decision = group::Check(request);     // in the authorization middleware
//   if (!decision.allowed) ...403, naming decision.missing...
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/authorization/group/group.h"
#include "platform/http/request.h"
#include "platform/http/router.h"

namespace kopa::auth::group {

struct Decision {
  bool allowed = false;
  // The permission the caller lacks, when a guarded route refused it.
  std::optional<Permission> missing{};
};

// The route guards, the permission catalogue and the group controller the
// checks read. Filled at start-up, before any listener serves, and only read
// afterwards.
class RouteAuthorizer {
 public:
  // Adds a guard for every named route with methods (sub-routers included, in
  // registration order) and each name new to this walk to the catalogue.
  void RegisterPermissions(platform::http::Router& router);
  void InitAuthorization(std::shared_ptr<Controller> controller) { groupController_ = std::move(controller); }

  // Whether the request's user may use the route it asks for. A request
  // without a user is refused; a route without a guard is open.
  Decision Check(const platform::http::Request& r) const;
  // The permissions the request's user holds, by name; nullopt without a
  // user.
  Result<std::optional<std::map<std::string, Permission>>> UserPermissions(const platform::http::Request& r) const;
  // The catalogue: one entry per route name and walk, in registration order.
  const std::vector<Permission>& Permissions() const { return catalogue_; }

 private:
  const Permission* permissionFromRequest(const platform::http::Request& r) const;

  std::vector<Permission> catalogue_;
  std::vector<Permission> routeGuards_;
  std::shared_ptr<Controller> groupController_;
};

// The process's authorizer and the functions over it.
RouteAuthorizer& ProcessAuthorizer();
void RegisterPermissions(platform::http::Router& router);
void InitAuthorization(std::shared_ptr<Controller> controller);
Decision Check(const platform::http::Request& r);
Result<std::optional<std::map<std::string, Permission>>> UserPermissions(const platform::http::Request& r);
const std::vector<Permission>& Permissions();

}  // namespace kopa::auth::group
