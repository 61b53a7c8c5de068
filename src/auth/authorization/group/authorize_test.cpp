/*
 * Tests route permissions against a small set of routers and groups kept in a real etcd server.
 * The fixture registers three routers one after another, then connects the authorizer to a group
 * controller. Tests store groups, build requests carrying a user in their context, and compare the
 * decision or the list of held permissions with the expected names.
 */
#include "auth/authorization/group/authorize.h"

#include <gtest/gtest.h>

#include "auth/user.h"
#include "db/etcd_client.h"
#include "db/testing/store_testing.h"
#include "support/etcd_server.h"
#include "support/eventually.h"

namespace kopa::auth::group {
namespace {

using namespace std::chrono_literals;
namespace http = platform::http;

// The handlers are never run; the routes exist only to be walked and matched.
void Noop(http::ResponseWriter&, http::Request&) {}

// The route tables in miniature: names shared within a router and across
// routers, unnamed routes, OPTIONS routes, a prefix route.
struct Routers {
  // Must be declared before the subrouters, whose initializers below use it.
  http::Router root;
  http::Router& admin = root.PathPrefix("/admin").Subrouter();
  http::Router& api = root.PathPrefix("/api").Subrouter();
  http::Router& queue = root.PathPrefix("/queue").Subrouter();

  Routers() {
    // This name also occurs in the api router, which makes it the one name catalogued by two
    // walks.
    admin.Path("/v1/api/permission").Methods({"GET"}).Name("view_permissions").SetHandler(Noop);
    admin.Path("/v1/api/permission").Methods({"OPTIONS"}).SetHandler(Noop);
    api.Path("/v1/status").Methods({"GET"}).SetHandler(Noop);
    api.Path("/v1/vm").Methods({"POST"}).Name("start_vm").SetHandler(Noop);
    api.Path("/v1/vm").Methods({"GET"}).Name("list_vms").SetHandler(Noop);
    api.Path("/v1/vm").Methods({"OPTIONS"}).SetHandler(Noop);
    // Three routes share one name: the catalogue gets a single entry, from GET, but each route
    // gets its own guard.
    api.Path("/v1/macaddr").Methods({"GET"}).Name("mac_address").SetHandler(Noop);
    api.Path("/v1/macaddr").Methods({"PUT"}).Name("mac_address").SetHandler(Noop);
    api.Path("/v1/macaddr").Methods({"DELETE"}).Name("mac_address").SetHandler(Noop);
    api.Path("/v1/registry/apikey").Methods({"GET"}).Name("get_api_key").SetHandler(Noop);
    api.Path("/v1/registry/permission").Methods({"GET"}).Name("view_permissions").SetHandler(Noop);
    api.PathPrefix("/v1/registry/log").Methods({"GET"}).Name("view_logs").SetHandler(Noop);
    api.Path("/v1/apikey").Methods({"GET"}).Name("get_api_key").SetHandler(Noop);
    // Named but without methods, so registration skips it and requests to it stay open.
    api.Path("/v1/nomethods").Name("never_guarded").SetHandler(Noop);
    // The unclosed brace gives the route an error, so neither a guard nor a catalogue entry may
    // come of it.
    api.Path("/v1/broken/{x").Methods({"GET"}).Name("broken").SetHandler(Noop);
    queue.Path("/v1/post/{queue}").Methods({"POST"}).Name("post").SetHandler(Noop);
  }
};

class AuthorizeTest : public kopa::testing::EtcdTest {
 protected:
  void SetUp() override {
    EtcdTest::SetUp();
    db::testing::LogToStderr(0);
    auto dao = std::make_shared<db::EtcdClient>(db::testing::MakeBaseClient({etcd().endpoint()}));
    controller_ = std::make_shared<Controller>(NewDBBackend(dao), ControllerSettings{.settle = 5ms, .max_delay = 50ms});
    // Three separate walks, in this order; it fixes the order of the catalogue that the tests
    // expect.
    authorizer_.RegisterPermissions(routers_.admin);
    authorizer_.RegisterPermissions(routers_.api);
    authorizer_.RegisterPermissions(routers_.queue);
    authorizer_.InitAuthorization(controller_);
  }
  void TearDown() override { klog::testing::Reset(); }

  // Returns nothing because ASSERT_TRUE needs a void function. A failure leaves only this helper,
  // and the calling test goes on.
  void Store(std::string name, std::vector<std::string> permissions) {
    Group g{.Name = std::move(name), .Permissions = std::move(permissions)};
    ASSERT_TRUE(controller_->Set(g).ok());
  }

  // Without a user the context is left untouched, which is how a request that nobody authenticated
  // looks to the authorizer.
  static http::Request As(std::optional<User> user, const std::string& method, const std::string& target) {
    http::Request r = http::NewRequest(method, target);
    if (user) r.set_context(ContextWithUser(r.context(), *user));
    return r;
  }

  // Declared before the authorizer, so it is destroyed after it: the guards hold pointers to these
  // routes.
  Routers routers_;
  RouteAuthorizer authorizer_;
  std::shared_ptr<Controller> controller_;
};

// "view_permissions" appears twice, once from the admin walk and once from the api walk, while
// "mac_address" and "get_api_key" repeat within one walk and appear once. Unnamed routes, the one
// without methods and the broken one are absent.
TEST_F(AuthorizeTest, CatalogueHasOneEntryPerNameAndWalk) {
  std::vector<std::string> names;
  for (const Permission& p : authorizer_.Permissions()) names.push_back(p.Name + " " + p.Method);
  EXPECT_EQ(names, (std::vector<std::string>{"view_permissions GET", "start_vm POST", "list_vms GET", "mac_address GET",
                                             "get_api_key GET", "view_permissions GET", "view_logs GET", "post POST"}));
  EXPECT_EQ(*gotext::MarshalJson(authorizer_.Permissions().front()), R"({"name":"view_permissions"})");
}

// Covers the ways to a decision: no user, super user, open route, granted by some group, and
// refused. Only a refusal on a guarded route names a missing permission; the request without a
// user is refused with none.
TEST_F(AuthorizeTest, CheckTable) {
  // "Start_VM" is capitalised on purpose: it must not grant "start_vm", though a user's group
  // "DevOps" does find this group.
  Store("devops", {"mac_address", "Start_VM", "view_logs"});
  Store("starters", {"start_vm"});
  Store("empty", {});
  const User super = NewSuperUser();
  struct Case {
    std::string name;
    std::optional<User> user;
    std::string method;
    std::string target;
    bool allowed;
    std::string missing;  // the permission named in a refusal
  };
  const std::vector<Case> cases = {
      {"no user", std::nullopt, "GET", "/api/v1/status", false, ""},
      {"super user, guarded", super, "POST", "/api/v1/vm", true, ""},
      {"super user, unnamed", super, "GET", "/api/v1/status", true, ""},
      {"unnamed route open", User("u", {}), "GET", "/api/v1/status", true, ""},
      {"OPTIONS open", User("u", {}), "OPTIONS", "/api/v1/vm", true, ""},
      {"no groups", User("u", {}), "POST", "/api/v1/vm", false, "start_vm"},
      {"group lists it", User("u", {"starters"}), "POST", "/api/v1/vm", true, ""},
      {"second group lists it", User("u", {"empty", "starters"}), "POST", "/api/v1/vm", true, ""},
      {"capital permission grants nothing", User("u", {"devops"}), "POST", "/api/v1/vm", false, "start_vm"},
      {"user group in capitals", User("u", {"DevOps"}), "GET", "/api/v1/macaddr", true, ""},
      {"shared name: PUT", User("u", {"devops"}), "PUT", "/api/v1/macaddr", true, ""},
      {"shared name: DELETE", User("u", {"devops"}), "DELETE", "/api/v1/macaddr", true, ""},
      {"shared name refused on all", User("u", {"starters"}), "DELETE", "/api/v1/macaddr", false, "mac_address"},
      {"prefix route", User("u", {"devops"}), "GET", "/api/v1/registry/log/a/b", true, ""},
      {"groups not stored", User("u", {"ghost", "", "../x"}), "GET", "/api/v1/macaddr", false, "mac_address"},
      {"queue route with variable", User("u", {"starters"}), "POST", "/queue/v1/post/cmd", false, "post"},
      {"admin route", User("u", {"devops"}), "GET", "/admin/v1/api/permission", false, "view_permissions"},
      {"route without methods never guarded", User("u", {}), "GET", "/api/v1/nomethods", true, ""},
  };
  for (const Case& c : cases) {
    Decision d = authorizer_.Check(As(c.user, c.method, c.target));
    EXPECT_EQ(d.allowed, c.allowed) << c.name;
    EXPECT_EQ(d.missing ? d.missing->Name : "", c.missing) << c.name;
    // A refusal also has to carry a usable route, checked by its path template beginning with a
    // slash.
    if (d.missing) {
      EXPECT_EQ(d.missing->Route->GetPathTemplate().substr(0, 1), "/") << c.name;
    }
  }
}

// Here "no_such_route" is dropped because no route bears it, the repeated "mac_address" counts
// once, and the unknown group "ghost" is passed over without an error.
TEST_F(AuthorizeTest, UserPermissionsTable) {
  Store("devops", {"mac_address", "no_such_route", "view_logs", "mac_address"});
  Store("viewers", {"view_permissions", "view_logs"});
  // Flattens the result to text so that "none" for no user differs from "" for a user who holds
  // nothing. The names come out sorted because the result is a map.
  auto names = [&](std::optional<User> user) -> std::string {
    auto held = authorizer_.UserPermissions(As(user, "GET", "/"));
    if (!held.ok()) return "error";
    if (!*held) return "none";
    std::string out;
    for (const auto& [name, p] : **held) out += name + ",";
    return out;
  };
  EXPECT_EQ(names(std::nullopt), "none");
  EXPECT_EQ(names(User("u", {})), "");
  EXPECT_EQ(names(User("u", {"DevOps", "viewers", "ghost"})), "mac_address,view_logs,view_permissions,");
  // Eight catalogue entries give seven names, since "view_permissions" is held once.
  EXPECT_EQ(names(NewSuperUser()), "get_api_key,list_vms,mac_address,post,start_vm,view_logs,view_permissions,");
}

TEST_F(AuthorizeTest, AWithoutControllerRefusesGroupMembers) {
  RouteAuthorizer bare;
  bare.RegisterPermissions(routers_.api);
  // The group would grant the permission, but it is stored through the fixture's controller, which
  // this authorizer was never given. Its loop over the groups stops at once and the guarded route
  // is refused.
  Store("starters", {"start_vm"});
  Decision d = bare.Check(As(User("u", {"starters"}), "POST", "/api/v1/vm"));
  EXPECT_FALSE(d.allowed);
}

}  // namespace
}  // namespace kopa::auth::group
