// One controller with API keys, for tests and benchmarks: the open "/tap"
// routes, and the "/api" router with the key routes and an unnamed
// "/v1/status" that names the caller, behind what the server assembly puts
// in front of "/api" (the chain SuperUser, Session → 401; the route check →
// 403), served on a free port.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "api/apikey/apikey.h"
#include "api_keys/api_keys.h"
#include "auth/authentication/authenticator/authenticator.h"
#include "auth/authentication/authenticators/sessions/sessions.h"
#include "auth/authentication/authenticators/superUser/superUser.h"
#include "auth/authorization/group/authorize.h"
#include "auth/authorization/group/group.h"
#include "auth/authorization/testing/admin_server.h"
#include "db/dao.h"
#include "platform/gotext/base64.h"
#include "platform/http/http_test_util.h"
#include "platform/http/recorder.h"
#include "response/response.h"

namespace kopa::api::testing {

// Assembles a working controller around one DAO and serves it both in process, through Serve, and
// over a real port, through base(). A request to "/api" passes the middleware, which authenticates
// it, puts the user in its context and checks the route's permission before the handler runs;
// "/tap" needs no user, since logins start there. Members are built in the order they are
// declared, and keys needs sessions and tap before it. The server comes last, so it is destroyed
// first, ahead of the router and managers that its handlers use.
struct KeyServer {
  KeyServer(std::shared_ptr<db::DAO> dao, const auth::superUser::RootToken& token,
            std::chrono::nanoseconds sessionTtl = std::chrono::minutes(5))
      : sessions(std::make_shared<auth::sessions::Authenticator>(
            std::make_shared<auth::sessions::backends::etcdBackend>(dao, sessionTtl), sessionTtl)),
        tap(std::make_shared<tap::Manager>(std::make_shared<tap::ETCDBackend>(dao))),
        keys(api_keys::NewApiKeyManager(api_keys::backends::NewEtcdBackend(dao), sessions, tap)),
        groups(std::make_shared<auth::group::Controller>(
            auth::group::NewDBBackend(dao),
            auth::group::ControllerSettings{.settle = std::chrono::milliseconds(5),
                                            .max_delay = std::chrono::milliseconds(50)})) {
    chain.Register(std::make_shared<auth::superUser::Authenticator>(token));
    chain.Register(sessions);
    http::Router& tapRouter = root.PathPrefix("/tap").Subrouter();
    tapRouter.Use([this](http::Handler next) -> http::Handler {
      return [this, next](http::ResponseWriter& w, http::Request& r) {
        // Counts logins before passing the request on, so a test can tell a kept session from a
        // new one.
        if (r.url.path == "/tap/v1/hand") ++hands;
        next(w, r);
      };
    });
    tap::APIV1(tap).RegisterRoutes(tapRouter);
    http::Router& api = root.PathPrefix("/api").Subrouter();
    api.Use([this](http::Handler next) -> http::Handler {
      return [this, next](http::ResponseWriter& w, http::Request& r) {
        w.Header().Set("Content-Type", "application/json");
        // Preflights carry no credentials, so they skip both checks.
        if (r.method == "OPTIONS") return next(w, r);
        auto user = chain.Authenticate(r);
        if (!user.ok() || !*user) return response::Unauthorized(w);
        // Must come before the permission check and the handlers, which read the caller from this
        // context.
        r.set_context(auth::ContextWithUser(r.context(), **user));
        if (!authorizer.Check(r).allowed) return response::Forbidden(w, "");
        next(w, r);
      };
    });
    // The user can be dereferenced because the middleware lets no GET through without one. The
    // route has no name and so needs no permission: a key without groups gets its 200.
    api.Path("/v1/status").Methods({"GET"}).SetHandler([](http::ResponseWriter& w, http::Request& r) {
      response::Success(w, auth::UserFromContext(r.context())->Name);
    });
    apiKeyV1(keys).RegisterRoutes(api);
    // Comes after the key routes are mounted, because their names are the permissions.
    authorizer.RegisterPermissions(api);
    authorizer.InitAuthorization(groups);
    server = std::make_unique<http::testing::TestServer>(root.AsHandler());
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(server->port()); }

  // Goes straight into the router without a socket, through the same middleware as a request over
  // the port.
  http::ResponseRecorder Serve(const std::string& method, const std::string& target, const std::string& body = "",
                               const http::Header& header = {}) const {
    return auth::testing::Serve(root, method, target, body, header);
  }

  std::shared_ptr<auth::sessions::Authenticator> sessions;
  std::shared_ptr<tap::Manager> tap;
  std::shared_ptr<api_keys::ApiKeyManager> keys;
  std::shared_ptr<auth::group::Controller> groups;
  auth::authenticator::Manager chain;
  auth::group::RouteAuthorizer authorizer;
  // Atomic because requests raise it on the server's side while the test reads it.
  std::atomic<int> hands{0};
  http::Router root;
  std::unique_ptr<http::testing::TestServer> server;
};

using auth::testing::As;

// The header a client sends once it holds a session token.
inline http::Header Bearer(const std::string& sessionToken) {
  http::Header h;
  h.Set("Authorization", "Bearer " + sessionToken);
  return h;
}

}  // namespace kopa::api::testing
