// What a browser or a node needs before or without logging in: the public
// configuration routes of the web console, the console itself and the node
// agent installers. None of their routes has a name, so no permission guards
// them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "auth/authentication/auth_config.h"
#include "feature/feature.h"
#include "platform/gotext/json.h"
#include "platform/http/file_tree.h"
#include "platform/http/router.h"

namespace kopa::cmd::controller {

struct FeaturesResponse {
  static constexpr std::string_view kGoName = "FeaturesResponse";
  std::map<std::string, bool> Features;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Features", self.Features, {.json = "features"});
  }
};

// GET (and OPTIONS) /config/v1/auth and /config/v1/features.
class ConfigInterface {
 public:
  // authConfig (one entry per enabled login or access feature) may be null,
  // answered as {}; it must outlive the routes, which hold copies of this
  // object.
  ConfigInterface(const auth::authentication::AuthConfig* authConfig, std::shared_ptr<feature::Flags> featureFlags)
      : authConfig(authConfig), featureFlags(std::move(featureFlags)) {}

  void GetAuthConfig(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  void getFeatures(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  // Adds the two paths, each followed by its preflight route.
  void RegisterRoutes(platform::http::Router& router) const;

 private:
  const auth::authentication::AuthConfig* authConfig;
  std::shared_ptr<feature::Flags> featureFlags;
};

// The agent installers under "/pkg/".
class PKGHandler {
 public:
  explicit PKGHandler(platform::http::FileTree packages);
  // The request path without "/pkg", served from the installers' tree.
  void HandlePackages(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  // GET and HEAD on "/pkg/" and every path below it; router is mounted at "/pkg".
  void RegisterRoutes(platform::http::Router& router) const;

 private:
  platform::http::Handler serve;
};

// The web console: every GET path is a file of the console's tree.
class FrontendHandler {
 public:
  FrontendHandler(bool useHttps, platform::http::FileTree dashboard);
  // An absolute http:// target on an HTTPS listener and "/admin/ui..." are
  // redirected (301); anything else is a file of the tree.
  void HandleFrontend(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  // GET on "/" and on every path.
  void RegisterFrontend(platform::http::Router& router) const;

 private:
  bool useHttps;
  platform::http::Handler serve;
};

// Swallows the HTTP servers' own complaints (clients that hang up, bad
// requests): they are no business of the controller's logs.
struct NilLogger {
  void operator()(std::string_view) const {}
};

}  // namespace kopa::cmd::controller
