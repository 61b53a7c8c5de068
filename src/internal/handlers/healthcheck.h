// The endpoints that report the health switches: "/livez" and "/readyz",
// 200 when the switch is on, 503 when off, never a body.
#pragma once

#include "internal/health/health.h"
#include "platform/http/router.h"

namespace kopa::handlers {

class Healthcheck {
 public:
  // health is the process's; it must outlive the handlers.
  explicit Healthcheck(health::Health& health) : healthchecks_(&health) {}

  void HandleLivez(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  void HandleReadyz(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  // Adds "/livez" and "/readyz" for GET and HEAD. The routes hold a copy of
  // this handler set, so it need not outlive the router.
  void RegisterRoutes(platform::http::Router& router) const;

 private:
  health::Health* healthchecks_;
};

Healthcheck NewHealthcheckHandler(health::Health& health);

}  // namespace kopa::handlers
