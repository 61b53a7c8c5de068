// The assembly of the routing trees and the listeners that serve them.
#include <thread>

#include "api/apikey/apikey.h"
#include "api_keys/api_keys.h"
#include "api_keys/backends/etcd.h"
#include "appUtils/tls.h"
#include "auth/authentication/authenticators/ingress/nginx/nginx.h"
#include "auth/authentication/authenticators/openIdConnect/openIdConnect.h"
#include "auth/authentication/authenticators/sessions/backends/etcd.h"
#include "auth/authentication/authenticators/sessions/sessions.h"
#include "auth/authorization/handlers.h"
#include "cmd/controller/server.h"
#include "cronjob/cronjob.h"
#include "internal/handlers/controller/metrics_handler.h"
#include "internal/handlers/healthcheck.h"
#include "klog/klog.h"
#include "kopaqueue/queue_api.h"
#include "platform/prometheus/prometheus.h"
#include "platform/x509/certificate.h"
#include "schedule/schedule.h"
#include "tap/tap.h"
#include "utils/panic.h"

namespace kopa::cmd::controller {

namespace http = platform::http;
using handlers::controller::MetricsHandler;

namespace {

// With enable-auth: the permission groups and resource lists over the store,
// the authenticators after the root token's, their routes and cleaning jobs,
// the permission administration routes, the route permissions of every
// guarded router, and authentication (with authorization) in the chains.
void AssembleAuthentication(const Flags& f, const feature::Flags& features, std::shared_ptr<db::EtcdClient> store,
                            const AuthObjects& auth, Routes& routes, http::Router& adminRouter) {
  namespace authorization = auth::authorization;
  // The chains authenticate, and check route permissions, only while their
  // feature switches are on.
  const bool authenticate = features.IsEnabled(feature::kAuthentication);
  // Each switch depends on the one before it: with the authentication feature off, authorize is
  // false even when enableControllerAuthorization is set, so an authorization handler is never
  // appended without the authHandler that puts the user into the request context.
  const bool authorize =
      authenticate && f.enableControllerAuthorization && features.IsEnabled(feature::kAuthorization);
  routes.resourceController = auth::resource::NewController(auth::resource::NewDBBackend(store));
  routes.groupController = auth::group::NewController(auth::group::NewDBBackend(store));
  auth.authorizer->InitAuthorization(routes.groupController);
  // The admin handlers are told whether route permissions are in force, so access has to carry the
  // same value that decides about the chains below.
  const authorization::AdminAccess access{.routeAuthorization = authorize, .authorizer = auth.authorizer};
  auto groupHandler = authorization::NewGroupHandler(routes.resourceController, routes.groupController, access);

  // The authenticator itself is already in the chain; only its token is set here. Without a root
  // token the console's configuration has no "superuser" entry.
  if (!f.rootToken.empty()) {
    if (Error err = auth.rootToken->Set(f.rootToken); !err.ok()) klog::Fatal(err.Message());
    routes.authConfig.Register("superuser", {{"enabled", true}});
  }

  // Both the provider URL and the client id are needed. With only one of them the whole block is
  // skipped and "oidc" is not listed in authConfig.
  if (!f.oidcProviderUrl.empty() && !f.oidcClientId.empty()) {
    auto oidc = auth::openIdConnect::NewAuthenticator({.ProviderUrl = f.oidcProviderUrl,
                                                       .ClientID = f.oidcClientId,
                                                       .ClientSecret = f.oidcClientSecret,
                                                       .UserNameClaim = f.oidcUserNameClaim,
                                                       .GroupsClaim = f.oidcGroupsClaim,
                                                       .Scopes = f.oidcScopes,
                                                       .DisplayName = f.oidcDisplayName,
                                                       .UserInfo = f.oidcUserInfo});
    if (!oidc.ok()) klog::Fatal(oidc.error().Message());
    auth.chain->Register(*oidc);
    routes.authConfig.Register("oidc", {{"display_name", f.oidcDisplayName}});
    // The capture copies the handle out of the Result, which ends with this block, while the
    // schedule runs the job later.
    if (Error err = cronjob::RegisterOidcCacheCleaner(schedule::Instance(),
                                                      [oidc = *oidc] { return oidc->CleanExpiredCache(); });
        !err.ok()) {
      ExitWithError(1, err.Message());
    }
    // Neither chain is attached to this router: a user who is still logging in has nothing yet
    // that authHandler could accept.
    http::Router& oidcV1Router = routes.router.PathPrefix("/oidc/v1").Subrouter();
    oidcV1Router.Use(jsonHandler);
    (*oidc)->RegisterRoutes(oidcV1Router);
  }

  if (f.enableIngressNginxAuth) {
    klog::Info("Enabling Ingress Nginx authentication");
    auth::nginx::Options options{.trustedPeers = auth::nginx::ParsePeerList(f.ingressNginxTrustedPeers)};
    // The revocation check is built from the CRL file and the CA together, so crlFile is looked at
    // only inside this branch. An unreadable CA file ends the process instead of leaving caPem
    // unset.
    if (!f.caFile.empty()) {
      auto ca = platform::x509::ReadFile(f.caFile);
      if (!ca.ok()) ExitWithError(1, ca.error().Message());
      options.caPem = *ca;
      // A certificate revoked at the handshake is revoked when forwarded too.
      if (!f.crlFile.empty()) options.revocationCheck = appUtils::RevocationCheck(f.crlFile, *ca);
    }
    auto nginx = auth::nginx::Authenticator::New(options);
    if (!nginx.ok()) ExitWithError(1, nginx.error().Message());
    auth.chain->Register(*nginx);
    routes.authConfig.Register("ingress_nginx", gotext::JsonValue::object());
  }

  if (f.enableApiKeyAuth) {
    klog::Info("Enabling API keys authentication");
    // One session object is shared by the authenticator chain, the cleaning job and the API key
    // manager below, so all of them work on the same sessions. The backend and the authenticator
    // are given the same TTL and should stay in step.
    auto sessions = std::make_shared<auth::sessions::Authenticator>(
        std::make_shared<auth::sessions::backends::etcdBackend>(store, f.apiKeysSessionTTL), f.apiKeysSessionTTL);
    auth.chain->Register(sessions);
    if (Error err = cronjob::RegisterSessionCleaningTask(
            schedule::Instance(), [sessions] { return sessions->CleanExpiredSessions(); }, f.apiKeysCleanInterval);
        !err.ok()) {
      ExitWithError(1, gotext::Sprintf("failed to register session cleaning task: %s", err));
    }
    auto tapManager = std::make_shared<tap::Manager>(std::make_shared<tap::ETCDBackend>(store));
    http::Router& tapRouter = routes.router.PathPrefix("/tap").Subrouter();
    tapRouter.Use(jsonHandler);
    // Behind the trusted ingress, a hand counts for the client it names.
    http::PeerList ingress;
    // Without ingress authentication the list stays empty, so no peer is taken for the ingress.
    if (f.enableIngressNginxAuth) {
      for (const std::string& peer : auth::nginx::ParsePeerList(f.ingressNginxTrustedPeers)) ingress.Add(peer);
    }
    tap::APIV1(tapManager, std::move(ingress)).RegisterRoutes(tapRouter);
    // Clients come here to log in, so they cannot be asked for a login first. This chain holds the
    // recover handler and, if allowed, CORS, both appended by AssembleRoutes before this function
    // is called.
    routes.noAuthMiddleware.RegisterAllRoutesToMiddleware(tapRouter);
    auto keys = api_keys::NewApiKeyManager(api_keys::backends::NewEtcdBackend(store), sessions, tapManager);
    // These routes join the /api router, which puts them behind the main chain and makes them part
    // of the permissions registered at the end of this function.
    api::apiKeyV1(keys).RegisterRoutes(*routes.apiV1Router);
    if (Error err = cronjob::RegisterAPIKeyCleaningTask(
            schedule::Instance(), [keys] { return keys->CleanExpiredAPIKeys(); }, f.apiKeysCleanInterval);
        !err.ok()) {
      ExitWithError(1, gotext::Sprintf("failed to register api key cleaning task: %s", err));
    }
    routes.authConfig.Register("api_keys", {{"enabled", true}});
  }

  groupHandler->RegisterRoutes(adminRouter);
  if (f.enableResourceManagement) {
    klog::Info("Enabling resource management");
    authorization::NewResourceHandler(routes.resourceController, routes.groupController, {"node"}, access)
        ->RegisterRoutes(adminRouter);
    routes.authConfig.Register("resource_management", {{"enabled", true}});
    // The REST API was built, and its routes registered, before the resource controller existed,
    // so it receives resource management afterwards through this setter.
    routes.restApi->SetResourceManagement(auth::resource::NewManagement(routes.resourceController));
  }

  // Comes after the last RegisterRoutes on these routers, so that the API key, group and resource
  // routes added above are included. It runs even when authorize is false; the permissions are
  // then registered but no handler in the chains checks them.
  auth.authorizer->RegisterPermissions(adminRouter);
  auth.authorizer->RegisterPermissions(*routes.apiV1Router);
  auth.authorizer->RegisterPermissions(*routes.queueRouter);

  // Authentication has to precede authorization in the chain, since the permission check needs the
  // user that authHandler stores in the request context.
  if (authenticate) routes.middleWareChain.Append(authHandler(*auth.chain));
  if (authorize) {
    routes.authConfig.Register("authorization", {{"enabled", true}});
    routes.middleWareChain.Append(authorizationHandler(*auth.authorizer));
  }
  // The separate queue chain exists only when the queue has its own address, and only there does
  // queueEnableAuth count. A queue on the main listener goes through middleWareChain and is
  // authenticated like /api, whatever that flag says.
  if (routes.queueMiddleWareChain && f.queueEnableAuth && authenticate) {
    routes.queueMiddleWareChain->Append(authHandler(*auth.chain));
    if (authorize) routes.queueMiddleWareChain->Append(authorizationHandler(*auth.authorizer));
  }
  routes.middleWareChain.RegisterAllRoutesToMiddleware(adminRouter);
}

}  // namespace

// Subrouters and their routes come first, then the chains, then authentication, then the catch-all
// routers, and last the chains are attached. The result lives on the heap because its address must
// not change: the configuration routes keep a pointer to its authConfig, and apiV1Router and
// queueRouter point to routers reached through it.
std::unique_ptr<Routes> AssembleRoutes(const Flags& f, const Served& served, AuthObjects auth) {
  auto routes = std::make_unique<Routes>();
  http::Router& router = routes->router;
  router.Use(MetricsHandler);

  http::Router& apiV1Router = router.PathPrefix("/api").Subrouter();
  apiV1Router.Use(jsonHandler);
  // Among the routers built here, only /api requests get a store deadline.
  apiV1Router.Use(storeDeadlineHandler(f.etcdRequestTimeout));
  http::Router& adminRouter = router.PathPrefix("/admin").Subrouter();
  adminRouter.Use(jsonHandler);
  http::Router& configRouter = router.PathPrefix("/config").Subrouter();
  configRouter.Use(jsonHandler);

  http::Router* queueRouter;
  // With its own address the queue moves to a separate router and the main one has no /queue
  // subrouter. The path prefix is the same either way. The separate chain starts with the recover
  // handler and gets no CORS handler, even when allowCors is set.
  if (!f.queueAddr.empty()) {
    routes->queueAPIRouter = std::make_unique<http::Router>();
    queueRouter = &routes->queueAPIRouter->PathPrefix("/queue").Subrouter();
    routes->queueMiddleWareChain.emplace(middleware::NewChain());
    routes->queueMiddleWareChain->Append(recoverHandler);
  } else {
    queueRouter = &router.PathPrefix("/queue").Subrouter();
  }
  // On the main listener a queue request is thus timed twice.
  queueRouter->Use(MetricsHandler);

  http::Router& pkgRouter = router.PathPrefix("/pkg").Subrouter();
  PKGHandler(agentPackagesFS).RegisterRoutes(pkgRouter);

  routes->restApi =
      std::make_shared<api::ControllerApiV1>(served.controller, served.featureFlags, served.version, f.vramThreshold);
  routes->restApi->RegisterRoutes(apiV1Router);

  kopaqueue::QueueAPI(*served.queueManager, served.queryTaken).RegisterRoutes(*queueRouter);

  routes->middleWareChain = middleware::NewChain();
  // Recover goes in first so that it surrounds whatever is appended later. CORS follows ahead of
  // authentication, so that a browser can also read an Unauthorized answer.
  routes->middleWareChain.Append(recoverHandler);
  routes->noAuthMiddleware = middleware::NewChain();
  routes->noAuthMiddleware.Append(recoverHandler);
  if (f.allowCors) {
    routes->middleWareChain.Append(corsHandler);
    routes->noAuthMiddleware.Append(corsHandler);
  }

  // Passes the address of authConfig, not a copy, so the entries that AssembleAuthentication
  // registers later still show up in the answers.
  ConfigInterface(&routes->authConfig, served.featureFlags).RegisterRoutes(configRouter);

  // Must be set before AssembleAuthentication, which dereferences both pointers.
  routes->apiV1Router = &apiV1Router;
  routes->queueRouter = queueRouter;
  if (f.enableAuth) AssembleAuthentication(f, *served.featureFlags, served.store, auth, *routes, adminRouter);

  // Has to be mounted before the frontend, which takes every GET path and would otherwise answer
  // /readyz as a console file. No chain is attached, so probes need no login.
  http::Router& healthcheckRouter = router.PathPrefix("/").Subrouter();
  handlers::NewHealthcheckHandler(healthchecks).RegisterRoutes(healthcheckRouter);

  http::Router& frontendRouter = router.PathPrefix("/").Subrouter();
  FrontendHandler(f.useHttps, dashboardFS).RegisterFrontend(frontendRouter);

  // Attached only now, when AssembleAuthentication has appended its handlers. Without enableAuth
  // the chains hold just recover and, where added, CORS.
  routes->middleWareChain.RegisterAllRoutesToMiddleware(apiV1Router);
  (routes->queueMiddleWareChain ? *routes->queueMiddleWareChain : routes->middleWareChain)
      .RegisterAllRoutesToMiddleware(*queueRouter);
  // The console and its configuration stay open, because a browser loads them to find out how to
  // log in.
  routes->noAuthMiddleware.RegisterAllRoutesToMiddleware(configRouter);
  routes->noAuthMiddleware.RegisterAllRoutesToMiddleware(frontendRouter);
  return routes;
}

// Splits the open files left after a reserve evenly among the listeners and caps wanted at that
// share. With 1024 files and 2 listeners the reserve is 256 and the share (1024 - 256) / 2 = 384:
// wanted 1000 gives 384, wanted 100 stays 100. The result is at least 1.
size_t ConnectionCap(int64_t wanted, size_t fileLimit, size_t listeners) {
  // A tenth of the limit, but no less than 256, and never more than half. For 100 files the half
  // wins and 50 are kept back; for 65536 it is the tenth, 6553.
  const size_t reserve = std::min(std::max<size_t>(fileLimit / 10, 256), fileLimit / 2);
  const size_t share = std::max<size_t>((fileLimit - reserve) / std::max<size_t>(listeners, 1), 1);
  // Raising wanted to 1 before the cast matters: a negative number turned into size_t would become
  // huge and always yield the full share.
  return std::min(static_cast<size_t>(std::max<int64_t>(wanted, 1)), share);
}

ListenerLimits ListenerLimitsFor(const Flags& f, size_t fileLimit) {
  // The main listener always counts; the queue and metrics listeners count when configured. This
  // must match the listeners really started, or their shares together could exceed the file limit.
  const size_t listeners = 1 + (f.queueAddr.empty() ? 0 : 1) + (f.enableMetrics ? 1 : 0);
  ListenerLimits limits{.maxConnections = ConnectionCap(f.maxConnections, fileLimit, listeners),
                        .tlsHandshakeTimeout = f.tlsHandshakeTimeout};
  // Compared as signed numbers, so a zero or negative flag, which ConnectionCap raises to 1,
  // brings no warning.
  if (static_cast<int64_t>(limits.maxConnections) < f.maxConnections) {
    klog::Warningf(
        "max-connections %d does not fit the limit of %d open files: each of the %d listeners keeps at most "
        "%d connections open",
        f.maxConnections, fileLimit, listeners, limits.maxConnections);
  }
  return limits;
}

std::unique_ptr<http::Server> NewListener(const std::string& address, http::Handler handler,
                                          const ListenerLimits& limits, std::optional<http::ServerTlsConfig> tls) {
  http::ServerConfig config;
  config.address = address;
  config.handler = std::move(handler);
  config.tls = std::move(tls);
  // Reads config.tls, as the tls parameter has been moved from. A refusal is logged and only turns
  // HTTP/2 off; the listener is still created. Without TLS, http2 keeps its default.
  if (config.tls) {
    // HTTP/2 is offered in the TLS handshake when the TLS settings allow it.
    Error refusal = http::Http2Refusal(*config.tls);
    config.http2 = refusal.ok();
    if (!refusal.ok()) klog::Errorf("failed to configure http2 server: %s", refusal);
  }
  config.max_connections = limits.maxConnections;
  // Zero or a negative timeout leaves the server's default in place.
  if (limits.tlsHandshakeTimeout > std::chrono::nanoseconds::zero()) {
    config.tls_handshake_timeout = limits.tlsHandshakeTimeout;
  }
  config.error_log = NilLogger();
  // Clients held back or cut off by a limit are the controller's business.
  config.limit_log = [](std::string_view line) { klog::Error(line); };
  return std::make_unique<http::Server>(std::move(config));
}

// The content type is set before the write, since headers leave with the first part of the body.
// The result of the write is dropped because there is no other way to answer a client that has
// gone.
void MetricsExposition(http::ResponseWriter& w, http::Request&) {
  w.Header().Set("Content-Type", std::string(platform::prometheus::kTextContentType));
  (void)w.Write(platform::prometheus::DefaultRegistry().ExpositionText());
}

namespace {

// The queue listener's TLS: its own certificate when both of its files are
// given, otherwise the main listener's settings. Loading is asked for with
// the queue's own file names whenever one is given, so that a half-given
// pair fails instead of quietly serving the main certificate.
http::ServerTlsConfig QueueListenerTLS(const Flags& f) {
  bool own = !f.queueServerCert.empty() && !f.queueServerKey.empty();
  http::ServerTlsConfig tls = appUtils::SetTLS(own ? f.queueTLSConfig : f.serverTLSConfig);
  // With a queue certificate "q.pem" and no key, own is false and the base is the main listener's
  // settings, but both names are overwritten here: cert_file becomes "q.pem" and key_file empty.
  if (!f.queueServerCert.empty() || !f.queueServerKey.empty()) {
    tls.cert_file = f.queueServerCert;
    tls.key_file = f.queueServerKey;
  }
  return tls;
}

}  // namespace

// Serves the main listener on the calling thread and the queue, if separate, on a thread of its
// own. It does not return in normal operation, as both ends lead to Fatal.
void startHTTPServer(const Flags& f, const Served& served, const ListenerLimits& limits) {
  klog::Info("Starting http server");
  // Shared rather than unique, because the detached queue thread holds the routes too.
  std::shared_ptr<Routes> routes = AssembleRoutes(f, served);

  if (routes->queueAPIRouter) {
    // Set up here rather than on the listener's thread, so that it is done
    // before any listener serves.
    std::optional<http::ServerTlsConfig> tls;
    if (f.useQueueTLS) tls = QueueListenerTLS(f);
    // Everything is captured by value, so the detached thread does not depend on this function's
    // locals.
    std::thread([routes, tls, address = f.queueAddr, limits] {
      utils::OutputPanicAndExit([&] {
        klog::Info(tls ? "Using tls for queue server" : "!! Not Using tls for queue server");
        Error err = NewListener(address, routes->queueAPIRouter->AsHandler(), limits, tls)->ListenAndServe();
        // Even an end without an error is fatal, so the controller does not go on running without
        // its queue.
        klog::Fatal(err.ok() ? "queue server stopped" : err.Message());
      });
    }).detach();
  }

  // Set once the routes are assembled and before the main listener opens, so the first /readyz it
  // answers does not find the flag still unset.
  healthchecks.SetReadyz(true);
  klog::Info("Use https: ", f.useHttps);
  std::optional<http::ServerTlsConfig> tls;
  if (f.useHttps) {
    tls = appUtils::SetTLS(f.serverTLSConfig);
    klog::Info("Using tls");
  } else {
    klog::Info("!! Not Using tls");
  }
  Error err = NewListener(f.listenAddr, routes->router.AsHandler(), limits, tls)->ListenAndServe();
  klog::Fatal(err.ok() ? "http server stopped" : err.Message());
}

}  // namespace kopa::cmd::controller
