// One controller's permission administration in small, for tests and
// benchmarks: the "/admin" routes over group and resource controllers on a
// store, behind the middleware the server assembly puts in front of them
// (authentication through a chain into the request's user, 401 when none;
// with route authorization, the route check, 403 when refused; preflight
// requests let through).
#pragma once

#include <memory>
#include <string>

#include "auth/authentication/authenticator/authenticator.h"
#include "auth/authentication/authenticators/superUser/superUser.h"
#include "auth/authorization/group/authorize.h"
#include "auth/authorization/group/group.h"
#include "auth/authorization/handlers.h"
#include "auth/authorization/resource/resource.h"
#include "db/dao.h"
#include "platform/gotext/base64.h"
#include "platform/http/recorder.h"
#include "platform/http/router.h"
#include "response/response.h"

namespace kopa::auth::testing {

namespace http = platform::http;

struct AdminServer {
  AdminServer(std::shared_ptr<db::DAO> dao, const superUser::RootToken& token, bool routeAuthorization,
              group::ControllerSettings settings = {})
      : groups(std::make_shared<group::Controller>(group::NewDBBackend(dao), settings)),
        resources(std::make_shared<resource::Controller>(resource::NewDBBackend(dao))),
        management(resource::NewManagement(resources)),
        admin(root.PathPrefix("/admin").Subrouter()) {
    chain.Register(std::make_shared<superUser::Authenticator>(token));
    admin.Use([this, routeAuthorization](http::Handler next) -> http::Handler {
      return [this, routeAuthorization, next](http::ResponseWriter& w, http::Request& r) {
        w.Header().Set("Content-Type", "application/json");
        if (r.method == "OPTIONS") return next(w, r);
        auto user = chain.Authenticate(r);
        if (!user.ok() || !*user) return response::Unauthorized(w);
        r.set_context(ContextWithUser(r.context(), **user));
        if (routeAuthorization && !authorizer.Check(r).allowed) return response::Forbidden(w, "");
        next(w, r);
      };
    });
    authorization::AdminAccess access{.routeAuthorization = routeAuthorization, .authorizer = &authorizer};
    authorization::NewGroupHandler(resources, groups, access)->RegisterRoutes(admin);
    authorization::NewResourceHandler(resources, groups, {"node"}, access)->RegisterRoutes(admin);
    authorizer.RegisterPermissions(admin);
    authorizer.InitAuthorization(groups);
  }

  http::ResponseRecorder Serve(const std::string& method, const std::string& target, const std::string& body = "",
                               const http::Header& header = {}) const;

  std::shared_ptr<group::Controller> groups;
  std::shared_ptr<resource::Controller> resources;
  std::shared_ptr<resource::Management> management;
  authenticator::Manager chain;
  group::RouteAuthorizer authorizer;
  http::Router root;
  http::Router& admin;
};

// The answer of router to one request, served in-process.
inline http::ResponseRecorder Serve(const http::Router& router, const std::string& method, const std::string& target,
                                    const std::string& body = "", const http::Header& header = {}) {
  http::Request r = http::NewRequest(method, target, body);
  for (const auto& [key, values] : header) {
    for (const std::string& v : values) r.header.Add(key, v);
  }
  http::ResponseRecorder w;
  router.ServeHTTP(w, r);
  return w;
}

inline http::ResponseRecorder AdminServer::Serve(const std::string& method, const std::string& target,
                                                 const std::string& body, const http::Header& header) const {
  return testing::Serve(root, method, target, body, header);
}

// Root credentials, acting as user with groups when user is not empty.
inline http::Header As(const std::string& token, const std::string& user = "", const std::string& groups = "") {
  http::Header h;
  h.Set("Authorization", "Basic " + gotext::Base64Encode("root:" + token));
  if (!user.empty()) {
    h.Set("X-Auth-User", user);
    h.Set("X-Auth-Group", groups);
  }
  return h;
}

}  // namespace kopa::auth::testing
