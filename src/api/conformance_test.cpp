// The black-box conformance program (tests/peers/apiconform) against the API
// served on a real listener over the in-memory core and the registry
// stand-in. Authentication and route permissions are played by a small
// stand-in of what start-up puts in front of the "/api" routes: the root
// token with the acting-user headers, and permission groups made through
// POST /admin/v1/api/permission/group.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "api/api_test_fixture.h"
#include "api/internal.h"
#include "platform/gotext/base64.h"
#include "platform/http/http_test_util.h"
#include "registry-standin/standin.h"
#include "registry/records.h"
#include "support/subprocess.h"

namespace kopa::api {
namespace {

constexpr char kCatalogue[] = R"({
  "templates": [{"id": "t1", "name": "ubuntu", "arch": "amd64"}, {"id": "t2", "name": "old", "arch": "amd64"}],
  "groups": [{"name": "devs", "permissions": []}],
  "resources": {"devs": [{"id": "n1", "id_type": "id", "type": "node", "permissions": ["list"]}]}
})";

class AuthStandin {
 public:
  explicit AuthStandin(std::string token) : token_(std::move(token)) {}

  // 401 unless the Basic password is the root token; the caller is the user
  // the acting-user headers name, else the super user.
  http::Middleware Authenticate() {
    return [this](http::Handler next) {
      return [this, next](http::ResponseWriter& w, http::Request& r) {
        if (r.method == "OPTIONS") return next(w, r);
        if (!RootTokenGiven(r)) return response::Unauthorized(w);
        auto acting = auth::GetUserContextFromRootRequest(r.header);
        if (!acting.ok()) return response::Unauthorized(w);
        r.set_context(auth::ContextWithUser(r.context(), acting->value_or(auth::NewSuperUser())));
        next(w, r);
      };
    };
  }

  // 403 "Forbidden" when the route has a name none of the caller's groups grants.
  http::Middleware Authorize() {
    return [this](http::Handler next) {
      return [this, next](http::ResponseWriter& w, http::Request& r) {
        const std::string name = r.route() ? r.route()->GetName() : "";
        auto user = auth::UserFromContext(r.context());
        if (r.method != "OPTIONS" && !name.empty() && user && !user->IsSuperUser() && !Grants(*user, name)) {
          return response::Forbidden(w, "");
        }
        next(w, r);
      };
    };
  }

  void RegisterAdmin(http::Router& root) {
    http::Router& admin = root.PathPrefix("/admin").Subrouter();
    admin.Use(Authenticate());
    admin.Path("/v1/api/permission/group").Methods({"POST"}).SetHandler([this](http::ResponseWriter& w, http::Request& r) {
      registry::Group group;
      if (Error err = detail::decodeBody(r, group); !err.ok()) {
        return response::BadRequest(w, response::MsgFailedToParseJson(err));
      }
      std::lock_guard lock(mu_);
      groups_[group.Name] = std::set<std::string>(group.Permissions.begin(), group.Permissions.end());
      response::WriteEnvelope(w, 200, response::kStatusOK, "Saved");
    });
  }

 private:
  bool RootTokenGiven(const http::Request& r) const {
    const std::string header = r.header.Get("Authorization");
    if (!header.starts_with("Basic ")) return false;
    auto credentials = gotext::Base64Decode(header.substr(6));
    if (!credentials.ok()) return false;
    const size_t colon = credentials->find(':');
    return colon != std::string::npos && credentials->substr(colon + 1) == token_;
  }

  bool Grants(const auth::User& user, const std::string& permission) {
    std::lock_guard lock(mu_);
    for (const auto& group : user.Groups) {
      auto it = groups_.find(group);
      if (it != groups_.end() && it->second.contains(permission)) return true;
    }
    return false;
  }

  std::string token_;
  std::mutex mu_;
  std::map<std::string, std::set<std::string>> groups_;
};

class ConformanceTest : public ApiTest {
 protected:
  static void SetUpTestSuite() { ConfigureRegistryClient(); }
};

TEST_F(ConformanceTest, TheGoProgramFindsTheApiAsSpecified) {
  auto registry = tools::registry_standin::RegistryStandin::Start("127.0.0.1:0", kCatalogue);
  ASSERT_TRUE(registry.ok()) << registry.error().Message();
  core->settings["LocalRegistryAddress"] = (*registry)->Url();
  AddInstance("i1");
  AddNode("n1", {"t1"}).VLANTags = {"100"};
  core->macRange = true;

  AuthStandin auth("root-token-0123456789");
  http::Router root;
  auth.RegisterAdmin(root);
  http::Router& apiRouter = testing::MountApi(root, api);
  apiRouter.Use(auth.Authenticate());
  apiRouter.Use(auth.Authorize());
  http::testing::TestServer server(root.AsHandler());

  auto run = kopa::testing::RunProgram(
      {KOPA_APICONFORM_PATH, "-url", server.Url(""), "-token", "root-token-0123456789"}, "", {},
      std::chrono::seconds(120));
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("48 routes (44 named), 26 refusal texts checked; 0 failures"), std::string::npos) << run.out;
  RecordProperty("apiconform", run.out);
  server.Stop();
  (*registry)->Stop();
}

}  // namespace
}  // namespace kopa::api
