// The assembly of the routing trees and the listeners that serve them.
#include <thread>

#include "appUtils/tls.h"
#include "cmd/controller/server.h"
#include "internal/handlers/controller/metrics_handler.h"
#include "internal/handlers/healthcheck.h"
#include "klog/klog.h"
#include "kopaqueue/queue_api.h"
#include "platform/prometheus/prometheus.h"
#include "utils/panic.h"

namespace kopa::cmd::controller {

namespace http = platform::http;
using handlers::controller::MetricsHandler;

std::unique_ptr<Routes> AssembleRoutes(const Flags& f, kopaqueue::HTTPQueueManager& queueManager,
                                       std::shared_ptr<feature::Flags> featureFlags) {
  auto routes = std::make_unique<Routes>();
  http::Router& router = routes->router;
  router.Use(MetricsHandler);

  http::Router& apiV1Router = router.PathPrefix("/api").Subrouter();
  apiV1Router.Use(jsonHandler);
  http::Router& adminRouter = router.PathPrefix("/admin").Subrouter();
  adminRouter.Use(jsonHandler);
  http::Router& configRouter = router.PathPrefix("/config").Subrouter();
  configRouter.Use(jsonHandler);

  http::Router* queueRouter;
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

  kopaqueue::QueueAPI(queueManager).RegisterRoutes(*queueRouter);

  routes->middleWareChain = middleware::NewChain();
  routes->middleWareChain.Append(recoverHandler);
  routes->noAuthMiddleware = middleware::NewChain();
  routes->noAuthMiddleware.Append(recoverHandler);
  if (f.allowCors) {
    routes->middleWareChain.Append(corsHandler);
    routes->noAuthMiddleware.Append(corsHandler);
  }

  ConfigInterface(&routes->authConfig, std::move(featureFlags)).RegisterRoutes(configRouter);

  http::Router& healthcheckRouter = router.PathPrefix("/").Subrouter();
  handlers::NewHealthcheckHandler(healthchecks).RegisterRoutes(healthcheckRouter);

  http::Router& frontendRouter = router.PathPrefix("/").Subrouter();
  FrontendHandler(f.useHttps, dashboardFS).RegisterFrontend(frontendRouter);

  routes->middleWareChain.RegisterAllRoutesToMiddleware(apiV1Router);
  (routes->queueMiddleWareChain ? *routes->queueMiddleWareChain : routes->middleWareChain)
      .RegisterAllRoutesToMiddleware(*queueRouter);
  routes->noAuthMiddleware.RegisterAllRoutesToMiddleware(configRouter);
  routes->noAuthMiddleware.RegisterAllRoutesToMiddleware(frontendRouter);

  routes->apiV1Router = &apiV1Router;
  routes->queueRouter = queueRouter;
  return routes;
}

std::unique_ptr<http::Server> NewListener(const std::string& address, http::Handler handler, int64_t maxConnections,
                                          std::optional<http::ServerTlsConfig> tls) {
  http::ServerConfig config;
  config.address = address;
  config.handler = std::move(handler);
  config.tls = std::move(tls);
  config.max_connections = static_cast<size_t>(std::max<int64_t>(maxConnections, 1));
  config.error_log = NilLogger();
  return std::make_unique<http::Server>(std::move(config));
}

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
  if (!f.queueServerCert.empty() || !f.queueServerKey.empty()) {
    tls.cert_file = f.queueServerCert;
    tls.key_file = f.queueServerKey;
  }
  return tls;
}

}  // namespace

void startHTTPServer(const Flags& f, kopaqueue::HTTPQueueManager& queueManager,
                     std::shared_ptr<feature::Flags> featureFlags) {
  klog::Info("Starting http server");
  std::shared_ptr<Routes> routes = AssembleRoutes(f, queueManager, std::move(featureFlags));

  if (routes->queueAPIRouter) {
    // Set up here rather than on the listener's thread, so that it is done
    // before any listener serves.
    std::optional<http::ServerTlsConfig> tls;
    if (f.useQueueTLS) tls = QueueListenerTLS(f);
    std::thread([routes, tls, address = f.queueAddr, maxConnections = f.maxConnections] {
      utils::OutputPanicAndExit([&] {
        klog::Info(tls ? "Using tls for queue server" : "!! Not Using tls for queue server");
        Error err = NewListener(address, routes->queueAPIRouter->AsHandler(), maxConnections, tls)->ListenAndServe();
        klog::Fatal(err.ok() ? "queue server stopped" : err.Message());
      });
    }).detach();
  }

  healthchecks.SetReadyz(true);
  klog::Info("Use https: ", f.useHttps);
  std::optional<http::ServerTlsConfig> tls;
  if (f.useHttps) {
    tls = appUtils::SetTLS(f.serverTLSConfig);
    klog::Info("Using tls");
  } else {
    klog::Info("!! Not Using tls");
  }
  Error err = NewListener(f.listenAddr, routes->router.AsHandler(), f.maxConnections, tls)->ListenAndServe();
  klog::Fatal(err.ok() ? "http server stopped" : err.Message());
}

}  // namespace kopa::cmd::controller
