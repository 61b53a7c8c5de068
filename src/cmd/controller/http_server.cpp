// The main listener: its routing tree, the readiness switch, and serving.
#include "cmd/controller/controller.h"
#include "internal/handlers/controller/metrics_handler.h"
#include "internal/handlers/healthcheck.h"
#include "klog/klog.h"
#include "kopaqueue/queue_api.h"
#include "platform/http/server.h"

namespace kopa::cmd::controller {

namespace http = platform::http;

void startHTTPServer(kopaqueue::HTTPQueueManager& queueManager) {
  klog::Info("Starting http server");
  http::Router router;
  router.Use(handlers::controller::MetricsHandler);

  // Timed once by the root router and once here.
  http::Router& queueRouter = router.PathPrefix("/queue").Subrouter();
  queueRouter.Use(handlers::controller::MetricsHandler);
  kopaqueue::QueueAPI(queueManager).RegisterRoutes(queueRouter);

  http::Router& healthcheckRouter = router.PathPrefix("/").Subrouter();
  handlers::NewHealthcheckHandler(healthchecks).RegisterRoutes(healthcheckRouter);

  healthchecks.SetReadyz(true);
  klog::Info("Use https: ", false);
  klog::Info("!! Not Using tls");
  http::ServerConfig config;
  config.address = listenAddr;
  config.handler = router.AsHandler();
  // The server's own complaints (clients that hang up, bad requests) are
  // not the controller's to log.
  config.error_log = [](std::string_view) {};
  http::Server server(std::move(config));
  Error err = server.ListenAndServe();
  klog::Fatal(err.ok() ? "http server stopped" : err.Message());
}

}  // namespace kopa::cmd::controller
