// The permission administration routes: the permission catalogue, permission
// groups and the resource lists of groups. Mounted on the "/admin" router,
// whose middleware authenticates and, with route authorization, checks each
// route's name as a permission. With route authorization off these routes
// serve the super user alone: nobody else may hand out permissions that
// would count once authorization is switched on.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "auth/authorization/group/authorize.h"
#include "auth/authorization/group/group.h"
#include "auth/authorization/resource/resource.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/http/router.h"

namespace kopa::auth::authorization {

namespace http = platform::http;

// How the routes are guarded beyond the "/admin" router's middleware.
struct AdminAccess {
  // Whether the middleware checks route permissions; without it only the
  // super user is served.
  bool routeAuthorization = false;
  // The catalogue the permission list shows.
  const group::RouteAuthorizer* authorizer = &group::ProcessAuthorizer();
};

class GroupHandler {
 public:
  GroupHandler(std::shared_ptr<resource::Controller> rc, std::shared_ptr<group::Controller> gc, AdminAccess access)
      : rc(std::move(rc)), gc(std::move(gc)), access_(access) {}

  // Adds the permission and group routes (paths below "/admin").
  void RegisterRoutes(http::Router& router) const;

  void ListAvailablePermissions(http::ResponseWriter& w, http::Request& r) const;
  void GetGroups(http::ResponseWriter& w, http::Request& r) const;
  void SetGroup(http::ResponseWriter& w, http::Request& r) const;
  void DeleteGroup(http::ResponseWriter& w, http::Request& r) const;

 private:
  std::shared_ptr<resource::Controller> rc;
  std::shared_ptr<group::Controller> gc;
  AdminAccess access_;
};

class ResourceHandler {
 public:
  ResourceHandler(std::shared_ptr<resource::Controller> rc, std::shared_ptr<group::Controller> gc,
                  resource::EnabledResourceTypes resourceTypes, AdminAccess access)
      : rc(std::move(rc)), gc(std::move(gc)), resourceTypes(std::move(resourceTypes)), access_(access) {}

  // Adds the resource routes (paths below "/admin").
  void RegisterRoutes(http::Router& router) const;

  void ListAvailablePermissions(http::ResponseWriter& w, http::Request& r) const;
  void SetResources(http::ResponseWriter& w, http::Request& r) const;
  void GetResources(http::ResponseWriter& w, http::Request& r) const;

 private:
  std::shared_ptr<resource::Controller> rc;
  std::shared_ptr<group::Controller> gc;
  resource::EnabledResourceTypes resourceTypes;
  AdminAccess access_;
};

std::shared_ptr<GroupHandler> NewGroupHandler(std::shared_ptr<resource::Controller> rc,
                                              std::shared_ptr<group::Controller> gc, AdminAccess access);
std::shared_ptr<ResourceHandler> NewResourceHandler(std::shared_ptr<resource::Controller> rc,
                                                    std::shared_ptr<group::Controller> gc,
                                                    resource::EnabledResourceTypes resourceTypes, AdminAccess access);

// The path variable "groupName", trimmed and lower-cased; nothing when it is
// absent, empty or cannot be a group name.
std::optional<std::string> getGroupFromRequest(const http::Request& r);

}  // namespace kopa::auth::authorization
