/*
 * Answers the public requests by two means: the configuration routes write JSON from the live
 * authConfig and feature flags, while installers and console are served by file servers built once
 * in the constructors. Each register method copies its object into the route handlers, so the
 * object itself may be a temporary. Routers are expected to be mounted already, since the paths
 * given here are relative to the mount.
 */
#include "cmd/controller/public_routes.h"

#include "internal/handlers/options.h"
#include "platform/http/file_server.h"
#include "response/response.h"

namespace kopa::cmd::controller {

namespace http = platform::http;

void ConfigInterface::GetAuthConfig(http::ResponseWriter& w, http::Request&) const {
  response::Success(w, authConfig != nullptr ? authConfig->GetConfig() : auth::authentication::AuthConfig::Map{});
}

void ConfigInterface::getFeatures(http::ResponseWriter& w, http::Request&) const {
  response::Success(w, FeaturesResponse{featureFlags->GetFlags()});
}

void ConfigInterface::RegisterRoutes(http::Router& router) const {
  router.Handle("/v1/auth", [self = *this](http::ResponseWriter& w, http::Request& r) { self.GetAuthConfig(w, r); })
      .Methods({"GET"});
  router.Handle("/v1/auth", handlers::NewOptionsHandler({"GET"})).Methods({"OPTIONS"});
  router.Handle("/v1/features", [self = *this](http::ResponseWriter& w, http::Request& r) { self.getFeatures(w, r); })
      .Methods({"GET"});
  router.Handle("/v1/features", handlers::NewOptionsHandler({"GET"})).Methods({"OPTIONS"});
}

// The file server sees the path without the mount: "/pkg/a.pkg" is looked up as "/a.pkg".
PKGHandler::PKGHandler(http::FileTree packages)
    : serve(http::StripPrefix("/pkg", http::FileServer(std::move(packages)))) {}

void PKGHandler::HandlePackages(http::ResponseWriter& w, http::Request& r) const { serve(w, r); }

void PKGHandler::RegisterRoutes(http::Router& router) const {
  auto handle = [self = *this](http::ResponseWriter& w, http::Request& r) { self.HandlePackages(w, r); };
  router.Handle("/", handle).Methods({"GET", "HEAD"});
  router.PathPrefix("/").SetHandler(handle).Methods({"GET", "HEAD"});
}

FrontendHandler::FrontendHandler(bool useHttps, http::FileTree dashboard)
    : useHttps(useHttps), serve(http::FileServer(std::move(dashboard))) {}

void FrontendHandler::HandleFrontend(http::ResponseWriter& w, http::Request& r) const {
  // An ordinary request target carries no scheme and passes on to the files. For an absolute one
  // only the scheme is changed, so host, path and query survive the redirect.
  if (useHttps && r.url.scheme == "http") {
    http::URL secure = r.url;
    secure.scheme = "https";
    return http::Redirect(w, r, secure.String(), 301);
  }
  // A prefix test, so "/admin/ui/groups" is redirected to the permission groups page as well.
  if (r.url.path.starts_with("/admin/ui")) return http::Redirect(w, r, "/#/permission-groups", 301);
  serve(w, r);
}

void FrontendHandler::RegisterFrontend(http::Router& router) const {
  auto handle = [self = *this](http::ResponseWriter& w, http::Request& r) { self.HandleFrontend(w, r); };
  router.Handle("/", handle).Methods({"GET"});
  router.PathPrefix("/").SetHandler(handle).Methods({"GET"});
}

}  // namespace kopa::cmd::controller
