// The black-box conformance program (tests/peers/apiconform) against the API
// served on a real listener over the in-memory core and the registry
// stand-in, behind the real authentication chain (the root token, acting for
// X-Auth-User) and the route check of permission groups kept in a private
// etcd, with the permission administration routes beside it, as start-up
// puts them in front of the "/api" routes.
#include <gtest/gtest.h>

#include "api/api_test_fixture.h"
#include "auth/authorization/testing/admin_server.h"
#include "db/testing/store_testing.h"
#include "platform/http/http_test_util.h"
#include "registry-standin/standin.h"
#include "support/etcd_server.h"
#include "support/subprocess.h"

namespace kopa::api {
namespace {

constexpr char kToken[] = "root-token-0123456789";

constexpr char kCatalogue[] = R"({
  "templates": [{"id": "t1", "name": "ubuntu", "arch": "amd64"}, {"id": "t2", "name": "old", "arch": "amd64"}],
  "groups": [{"name": "devs", "permissions": []}],
  "resources": {"devs": [{"id": "n1", "id_type": "id", "type": "node", "permissions": ["list"]}]}
})";

class ConformanceTest : public kopa::testing::EtcdTest {
 protected:
  static void SetUpTestSuite() {
    EtcdTest::SetUpTestSuite();
    ConfigureRegistryClient();
  }
};

TEST_F(ConformanceTest, TheGoProgramFindsTheApiAsSpecified) {
  auto registry = tools::registry_standin::RegistryStandin::Start("127.0.0.1:0", kCatalogue);
  ASSERT_TRUE(registry.ok()) << registry.error().Message();
  auto core = std::make_shared<testing::FakeCore>();
  core->settings["LocalRegistryAddress"] = (*registry)->Url();
  core->instances["i1"].InstanceID = "i1";
  core->instances["i1"].State = cent_common::kInstanceStateStarted;
  core->nodes["n1"].NodeID = "n1";
  core->nodes["n1"].State = cent_common::kNodeStateActive;
  core->nodes["n1"].Templates = {{"t1", "ubuntu", "v1"}};
  core->nodes["n1"].VLANTags = {"100"};
  core->macRange = true;
  auto features = feature::NewFlagSet();
  features->Set({"*"});
  ControllerApiV1 api(core, features, "2.0.0-100", 0);

  auth::superUser::RootToken token;
  ASSERT_TRUE(token.Set(kToken).ok());
  auto store = std::make_shared<db::EtcdClient>(db::testing::MakeBaseClient({etcd().endpoint()}));
  auth::testing::AdminServer server(store, token, /*routeAuthorization=*/true);
  http::Router& apiRouter = server.root.PathPrefix("/api").Subrouter();
  apiRouter.Use([&server](http::Handler next) -> http::Handler {
    return [&server, next](http::ResponseWriter& w, http::Request& r) {
      w.Header().Set("Content-Type", "application/json");
      if (r.method == "OPTIONS") return next(w, r);
      auto user = server.chain.Authenticate(r);
      if (!user.ok() || !*user) return response::Unauthorized(w);
      r.set_context(auth::ContextWithUser(r.context(), **user));
      if (!server.authorizer.Check(r).allowed) return response::Forbidden(w, "");
      next(w, r);
    };
  });
  api.RegisterRoutes(apiRouter);
  server.authorizer.RegisterPermissions(apiRouter);
  http::testing::TestServer listener(server.root.AsHandler());

  auto run = kopa::testing::RunProgram({KOPA_APICONFORM_PATH, "-url", listener.Url(""), "-token", kToken}, "", {},
                                       std::chrono::seconds(120));
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("48 routes (44 named), 26 refusal texts checked; 0 failures"), std::string::npos) << run.out;
  RecordProperty("apiconform", run.out);
  listener.Stop();
  (*registry)->Stop();
}

}  // namespace
}  // namespace kopa::api
