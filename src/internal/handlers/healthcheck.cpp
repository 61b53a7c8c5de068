#include "internal/handlers/healthcheck.h"

namespace kopa::handlers {

namespace http = platform::http;

namespace {

// The request is not read: probes may send anything.
void Report(http::ResponseWriter& w, bool on) {
  w.Header().Set("Cache-Control", "no-store, must-revalidate");
  w.WriteHeader(on ? 200 : 503);
}

}  // namespace

Healthcheck NewHealthcheckHandler(health::Health& health) { return Healthcheck(health); }

void Healthcheck::HandleLivez(http::ResponseWriter& w, http::Request&) const { Report(w, healthchecks_->IsLivez()); }

void Healthcheck::HandleReadyz(http::ResponseWriter& w, http::Request&) const { Report(w, healthchecks_->IsReadyz()); }

void Healthcheck::RegisterRoutes(http::Router& router) const {
  // The routes keep their own copy: a Healthcheck is only a reference to
  // the process's Health.
  router.Handle("/livez", [self = *this](http::ResponseWriter& w, http::Request& r) { self.HandleLivez(w, r); })
      .Methods({"GET", "HEAD"});
  router.Handle("/readyz", [self = *this](http::ResponseWriter& w, http::Request& r) { self.HandleReadyz(w, r); })
      .Methods({"GET", "HEAD"});
}

}  // namespace kopa::handlers
