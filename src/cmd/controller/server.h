// The HTTP side of the program: the routing trees of the main listener and
// of the separate queue listener, the middlewares and chains around their
// routes, and the listeners themselves.
//
// Routing tree of the main listener, tried in this order (a request that no
// route of a sub-router matches falls through to the next):
//
//   prefix     router middleware  routes                         chain
//   /api       json               REST API                       middleWareChain
//   /admin     json               permission administration      middleWareChain
//   /config    json               public configuration           noAuthMiddleware
//   /queue     metrics            queue API (without queue-addr) middleWareChain
//   /pkg       -                  agent installers               -
//   /oidc/v1   json               OpenID Connect login           -
//   /tap       json               hand/shake protocol            noAuthMiddleware
//   /          -                  /livez, /readyz                -
//   /          -                  web console (every GET path)   noAuthMiddleware
//
// The root router times every request (metrics). middleWareChain holds panic
// recovery, the CORS header (allow-cors), authentication (enable-auth) and
// the permission check (enable-controller-authorization); noAuthMiddleware
// only the first two. With queue-addr the queue API is served by a listener
// of its own, under queueMiddleWareChain (recovery, and authentication and
// the permission check when enable-queue-auth is set too; never CORS).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api/api.h"
#include "auth/authentication/auth_config.h"
#include "auth/authentication/authenticator/authenticator.h"
#include "auth/authentication/authenticators/superUser/superUser.h"
#include "auth/authorization/group/authorize.h"
#include "auth/authorization/group/group.h"
#include "auth/authorization/resource/resource.h"
#include "cmd/controller/controller.h"
#include "cmd/controller/public_routes.h"
#include "db/etcd_client.h"
#include "feature/feature.h"
#include "kopaqueue/manager.h"
#include "kopaqueue/queue_api.h"
#include "middleware/middleware.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace kopa::cmd::controller {

// Logs message at ERROR, flushes the logs and ends the process.
[[noreturn]] void ExitWithError(int status, const std::string& message);

// --- middlewares ---
// Sets the answer's Content-Type to application/json.
platform::http::Handler jsonHandler(platform::http::Handler next);
// Adds "Access-Control-Allow-Origin: *" to the answer.
platform::http::Handler corsHandler(platform::http::Handler next);
// Turns an exception of next into a logged 500 answer (the server's own
// abort is let go silently), so one failing request never ends the process.
platform::http::Handler recoverHandler(platform::http::Handler next);
// Gives the request's store calls one deadline, timeout after its arrival,
// however many calls it makes.
platform::http::Middleware storeDeadlineHandler(std::chrono::nanoseconds timeout);
// Puts the user that chain finds into the request's context; 401 when it
// finds none. Preflight requests (OPTIONS) pass untouched.
platform::http::Middleware authHandler(const auth::authenticator::Manager& chain);
// Lets the request through when its user holds the permission of the route
// it asks for; 403 otherwise. Preflight requests pass untouched.
platform::http::Middleware authorizationHandler(const auth::group::RouteAuthorizer& authorizer);

// The authentication and authorization objects that the assembly fills and
// the middlewares read: the process's own unless a test gives others.
struct AuthObjects {
  auth::authenticator::Manager* chain = &auth::authenticator::GetInstance();
  auth::superUser::RootToken* rootToken = &auth::superUser::ProcessRootToken();
  auth::group::RouteAuthorizer* authorizer = &auth::group::ProcessAuthorizer();
};

// The routing trees and what the assembly keeps for their life.
struct Routes {
  platform::http::Router router;
  // The queue listener's root, with queue-addr only.
  std::unique_ptr<platform::http::Router> queueAPIRouter;
  platform::http::Router* apiV1Router = nullptr;
  // The REST API under "/api"; its routes call it.
  std::shared_ptr<api::ControllerApiV1> restApi;
  platform::http::Router* queueRouter = nullptr;
  middleware::Chain middleWareChain;
  middleware::Chain noAuthMiddleware;
  std::optional<middleware::Chain> queueMiddleWareChain;
  // Published at /config/v1/auth; filled before any listener serves.
  auth::authentication::AuthConfig authConfig;
  // With enable-auth: the permission groups and the groups' resource lists.
  std::shared_ptr<auth::group::Controller> groupController;
  std::shared_ptr<auth::resource::Controller> resourceController;
};

// What the routes serve: the controller (as the REST API sees it), the
// store, the queues and the feature switches; they must outlive the routes.
struct Served {
  std::shared_ptr<api::ControllerCore> controller;
  std::string version;
  std::shared_ptr<db::EtcdClient> store;
  kopaqueue::HTTPQueueManager* queueManager = nullptr;
  std::shared_ptr<feature::Flags> featureFlags;
  // Told of each task a node takes from a queue by query.
  kopaqueue::QueryTaken queryTaken;
};

// Builds both routing trees, every route and chain in place, and with
// enable-auth the authenticators, the permission groups and the jobs that
// clean after them. The objects of auth must outlive the routes.
std::unique_ptr<Routes> AssembleRoutes(const Flags& f, const Served& served, AuthObjects auth = {});

// What each listener of the process may hold.
struct ListenerLimits {
  size_t maxConnections = 1;
  std::chrono::nanoseconds tlsHandshakeTimeout{0};
};

// The connections each of listeners listeners may keep open: wanted, unless
// all of them together would not fit the file limit with a reserve left for
// the store, the logs, the etcd child and outbound calls; then an equal
// share of what does fit.
size_t ConnectionCap(int64_t wanted, size_t fileLimit, size_t listeners);

// The limits of the process's listeners (the main one, and the queue and
// metrics listeners where their flags ask for them) under the file limit;
// says so when max-connections asks for more than fits.
ListenerLimits ListenerLimitsFor(const Flags& f, size_t fileLimit);

// A server on address for handler, over TLS when tls is given (offering
// HTTP/2 when the TLS settings allow it), with the listener limits that every
// listener of the process shares.
std::unique_ptr<platform::http::Server> NewListener(const std::string& address, platform::http::Handler handler,
                                                    const ListenerLimits& limits,
                                                    std::optional<platform::http::ServerTlsConfig> tls = std::nullopt);

// The text exposition of the process's metrics.
void MetricsExposition(platform::http::ResponseWriter& w, platform::http::Request& r);

// Assembles the routes, starts the queue listener when queue-addr is set,
// marks the process ready and serves the main listener; never returns: a
// listener that stops ends the process at FATAL.
[[noreturn]] void startHTTPServer(const Flags& f, const Served& served, const ListenerLimits& limits);

}  // namespace kopa::cmd::controller
