/*
 * Runs the permission administration routes end to end against an etcd store and compares status,
 * JSON text and the keys left behind. Each test builds its own AdminServer from the fixture's
 * store client and root token, with route authorization on or off. Table tests replay their rows
 * in order against one store, so a row may rely on what an earlier one saved. Other tests cover
 * the cleanup after a deleted group, preflight answers and refusals with 401 or 403.
 */
#include "auth/authorization/handlers.h"

#include <gtest/gtest.h>

#include "auth/authorization/testing/admin_server.h"
#include "db/etcd_client.h"
#include "db/testing/store_testing.h"
#include "support/etcd_server.h"
#include "support/eventually.h"

namespace kopa::auth::authorization {
namespace {

using namespace std::chrono_literals;
using testing::AdminServer;
using testing::As;

const std::string kToken = "admin-root-token";

// The client is shared with the server under test, so Keys sees what the handlers wrote without
// going through a route.
class AdminRoutesTest : public kopa::testing::EtcdTest {
 protected:
  // The base class goes first because etcd() supplies the client's endpoint. A failed ASSERT here
  // keeps the test body from running without a root token.
  void SetUp() override {
    EtcdTest::SetUp();
    db::testing::LogToStderr(0);
    ASSERT_TRUE(token_.Set(kToken).ok());
    dao_ = std::make_shared<db::EtcdClient>(db::testing::MakeBaseClient({etcd().endpoint()}));
  }
  void TearDown() override { klog::testing::Reset(); }

  // A failed read also comes back as an empty list, so a count of 1 proves more than an empty
  // result.
  std::vector<std::string> Keys(const std::string& prefix) { return dao_->GetKeysWithPrefix(prefix).value_or({}); }

  struct Call {
    std::string name;
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string answer;  // the whole JSON answer, without its line end
  };
  // Sends the rows in order to one server with the same credentials. EXPECT lets the rest run
  // after a mismatch, so one failed save can make later rows fail too.
  void RunTable(const AdminServer& server, const std::vector<Call>& calls, const http::Header& who) {
    for (const Call& c : calls) {
      auto w = server.Serve(c.method, c.target, c.body, who);
      EXPECT_EQ(w.code, c.status) << c.name << ": " << w.body;
      std::string body = w.body;
      // Cuts one line end at most. The empty test must come first: back() on an empty string is
      // undefined, and the redirect rows expect no body.
      if (!body.empty() && body.back() == '\n') body.pop_back();
      EXPECT_EQ(body, c.answer) << c.name;
    }
  }

  superUser::RootToken token_;
  std::shared_ptr<db::EtcdClient> dao_;
};

// The row order matters: "  DevOps " is stored as "devops", then found as "DEVOPS" and listed. An
// unknown id gives 404 on GET but 200 on DELETE, so a delete can be repeated. The 404 text keeps
// the spelling that was sent, "Ghost".
TEST_F(AdminRoutesTest, GroupRoutesTable) {
  AdminServer server(dao_, token_, true);
  const std::string group = "/admin/v1/api/permission/group";
  // One byte over the limit of 256 and otherwise an acceptable name, so only the length is
  // refused.
  const std::string longName(257, 'n');
  // 3 << 19 is 1,572,864, so the body is just over 1.5 MiB. It is well-formed JSON, which leaves
  // size as the reason for 413; broken JSON gets 400.
  const std::string tooLarge = R"({"name":"big","permissions":[")" + std::string(3 << 19, 'p') + "\"]}";
  RunTable(
      server,
      {
          {"empty list", "GET", group, "", 200, R"({"status":"OK","message":"","body":[]})"},
          {"save trimmed lower-case", "POST", group, R"({"name":"  DevOps ","permissions":["start_vm","x"]})", 200,
           R"({"status":"OK","message":"Saved"})"},
          {"get in capitals", "GET", group + "?id=DEVOPS", "", 200,
           R"({"status":"OK","message":"","body":{"name":"devops","permissions":["start_vm","x"]}})"},
          {"list", "GET", group, "", 200,
           R"({"status":"OK","message":"","body":[{"name":"devops","permissions":["start_vm","x"]}]})"},
          {"unknown id echoed as sent", "GET", group + "?id=Ghost", "", 404,
           R"({"status":"FAIL","message":"no such group: Ghost"})"},
          {"empty name", "POST", group, R"({"name":"","permissions":[]})", 400,
           R"({"status":"FAIL","message":"Can't create a group with empty name"})"},
          {"blank name", "POST", group, R"({"name":" \t "})", 400,
           R"({"status":"FAIL","message":"Can't create a group with empty name"})"},
          {"name with a slash", "POST", group, R"({"name":"admins/x","permissions":["start_vm"]})", 400,
           R"({"status":"FAIL","message":"invalid group name \"admins/x\": must not be empty, \".\" or \"..\", or contain \"/\""})"},
          {"name ..", "POST", group, R"({"name":".."})", 400,
           R"({"status":"FAIL","message":"invalid group name \"..\": must not be empty, \".\" or \"..\", or contain \"/\""})"},
          {"id with a slash", "GET", group + "?id=a%2Fb", "", 400,
           R"({"status":"FAIL","message":"invalid group name \"a/b\": must not be empty, \".\" or \"..\", or contain \"/\""})"},
          {"bad JSON", "POST", group, R"({"name":)", 400,
           R"({"status":"FAIL","message":"failed to parse json: unexpected EOF"})"},
          {"wrong type", "POST", group, R"({"name":1})", 400,
           R"({"status":"FAIL","message":"failed to parse json: json: cannot unmarshal number into Go struct field Group.name of type string"})"},
          {"delete without id", "DELETE", group, "", 400,
           R"({"status":"FAIL","message":"missing required argument: id"})"},
          {"delete unknown", "DELETE", group + "?id=ghost", "", 200, R"({"status":"OK","message":"Deleted"})"},
          {"delete ..", "DELETE", group + "?id=..", "", 400,
           R"({"status":"FAIL","message":"invalid group name \"..\": must not be empty, \".\" or \"..\", or contain \"/\""})"},
          {"name past 256 bytes", "POST", group, R"({"name":")" + longName + "\"}", 400,
           R"({"status":"FAIL","message":"invalid group name: longer than 256 bytes"})"},
          {"id past 256 bytes", "GET", group + "?id=" + longName, "", 400,
           R"({"status":"FAIL","message":"invalid group name: longer than 256 bytes"})"},
          {"body past what the store takes", "POST", group, tooLarge, 413,
           R"({"status":"FAIL","message":"failed to parse json: http: request body too large"})"},
      },
      As(kToken));
  // A refused row that wrote something before failing, such as "big", would show up as a second
  // key.
  EXPECT_EQ(Keys("permissionGroups/").size(), 1u) << "only devops was written";
}

// Group and resource list lie under different key prefixes, so one DELETE has to clear both. A
// list left behind would grant its permissions to a later group of the same name.
TEST_F(AdminRoutesTest, DeletingAGroupRemovesItsResourceList) {
  AdminServer server(dao_, token_, true);
  const std::string group = "/admin/v1/api/permission/group";
  ASSERT_EQ(server.Serve("POST", group, R"({"name":"devops"})", As(kToken)).code, 200);
  ASSERT_EQ(server
                .Serve("POST", group + "/devops/resources", R"([{"id":"n1","type":"node","permissions":["list"]}])",
                       As(kToken))
                .code,
            200);
  // Shows that the list was stored; without it the empty check at the end would prove nothing.
  ASSERT_EQ(Keys("/resources/").size(), 1u);
  // The id must be lower-cased before either key is built, since both were written for "devops".
  auto w = server.Serve("DELETE", group + "?id=DevOps", "", As(kToken));
  EXPECT_EQ(w.code, 200);
  EXPECT_TRUE(Keys("permissionGroups/").empty());
  EXPECT_TRUE(Keys("/resources/").empty());
}

// Follows one group's resource list from absent to saved to removed. This server accepts only node
// entries, hence the refused template row and the catalogue of node alone. Of the two saved
// entries "n2" has no permissions, so only "n1" reads back, with id_type filled in.
TEST_F(AdminRoutesTest, ResourceRoutesTable) {
  AdminServer server(dao_, token_, true);
  ASSERT_EQ(server.Serve("POST", "/admin/v1/api/permission/group", R"({"name":"ops"})", As(kToken)).code, 200);
  const std::string ops = "/admin/v1/api/permission/group/ops/resources";
  const std::string tooLarge =
      R"([{"id":")" + std::string(3 << 19, 'n') + R"(","type":"node","permissions":["list"]}])";
  RunTable(
      server,
      {
          {"no list yet", "GET", ops, "", 200, R"({"status":"OK","message":"","body":[]})"},
          {"unknown group", "POST", "/admin/v1/api/permission/group/Ghost/resources", "[]", 404,
           R"({"status":"FAIL","message":"group ghost does not exist"})"},
          {"unknown group read", "GET", "/admin/v1/api/permission/group/ghost/resources", "", 404,
           R"({"status":"FAIL","message":"group ghost does not exist"})"},
          {"blank group name", "GET", "/admin/v1/api/permission/group/%20/resources", "", 400,
           R"({"status":"FAIL","message":"invalid group name"})"},
          // Names that end or leave a path segment never reach the handler:
          // the router redirects the cleaned path.
          {"group name ..", "POST", "/admin/v1/api/permission/group/%2E%2E/resources", "[]", 301, ""},
          {"group name /", "POST", "/admin/v1/api/permission/group/%2F/resources", "[]", 301, ""},
          {"template entry", "POST", ops, R"([{"id":"t1","type":"template","permissions":["pull"]}])", 400,
           R"({"status":"FAIL","message":"validation failed: unexpected resource type \"template\""})"},
          {"empty id", "POST", ops, R"([{"id":"","type":"node","permissions":["list"]}])", 400,
           R"({"status":"FAIL","message":"validation failed: missing or invalid resource id: \"\""})"},
          {"unknown permission", "POST", ops, R"([{"id":"n1","type":"node","permissions":["fly"]}])", 400,
           R"({"status":"FAIL","message":"validation failed: missing or invalid resource permissions: resource id \"n1\", resource type \"node\", resource permission \"fly\""})"},
          {"body past what the store takes", "POST", ops, tooLarge, 413,
           R"({"status":"FAIL","message":"http: request body too large"})"},
          {"undecodable", "POST", ops, R"([{"id":1}])", 400,
           R"({"status":"FAIL","message":"json: cannot unmarshal number into Go struct field Resource.id of type string"})"},
          {"save", "POST", ops,
           R"([{"id":"n1","type":"node","permissions":["list"]},{"id":"n2","type":"node","permissions":[]}])", 200,
           R"({"status":"OK","message":"Saved"})"},
          {"read back, empty entries dropped, id type set", "GET", ops, "", 200,
           R"({"status":"OK","message":"","body":[{"id":"n1","id_type":"id","type":"node","permissions":["list"]}]})"},
          {"nothing granted deletes the list", "POST", ops, R"([{"id":"n1","type":"node","permissions":[]}])", 200,
           R"({"status":"OK","message":"Saved"})"},
          {"gone", "GET", ops, "", 200, R"({"status":"OK","message":"","body":[]})"},
          {"catalogue of node permissions", "GET", "/admin/v1/api/permission/resources/permissions", "", 200,
           R"({"status":"OK","message":"","body":[{"resource_type":"node","permissions":{)"
           R"("change_config":{"label":"Change Node Configuration","description":"Change Node Configuration"},)"
           R"("create_instance":{"label":"Create Instance","description":"Create Instance"},)"
           R"("delete_template":{"label":"Delete Template from Node","description":"Delete Template from Node"},)"
           R"("distribute":{"label":"Distribute Template to Node","description":"Distribute Template to Node"},)"
           R"("force_upgrade":{"label":"Force Node Upgrade","description":"Force Node Upgrade"},)"
           R"("list":{"label":"List Node","description":"List Node"},)"
           R"("remove":{"label":"Remove Node","description":"Remove Node"}}}]})"},
      },
      As(kToken));
  // The keys tell a removed list from a stored empty one; GET would answer "body":[] for both.
  EXPECT_TRUE(Keys("/resources/").empty());
  EXPECT_EQ(Keys("permissionGroups/").size(), 1u);
}

// Seven names stand for the seven guarded routes that the next test lists. Their spelling counts:
// "view_prmission_groups" is the same string that AdministrationNeedsItsPermission grants.
TEST_F(AdminRoutesTest, PermissionCatalogueAndPreflight) {
  AdminServer server(dao_, token_, true);
  auto w = server.Serve("GET", "/admin/v1/api/permission", "", As(kToken));
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body,
            R"({"status":"OK","message":"","body":[{"name":"view_permissions"},{"name":"view_prmission_groups"},)"
            R"({"name":"update_permission_groups"},{"name":"delete_permission_groups"},)"
            R"({"name":"view_resource_permissions"},{"name":"update_permission_group_resources"},)"
            R"({"name":"view_permission_group_resources"}]})"
            "\n");
  struct Preflight {
    std::string target;
    std::string methods;
  };
  // Browsers send preflight requests without credentials, so they must be answered before
  // authentication. Group "x" is never created: the answer depends on the route alone.
  for (const Preflight& p :
       std::vector<Preflight>{{"/admin/v1/api/permission", "OPTIONS, GET"},
                              {"/admin/v1/api/permission/group", "OPTIONS, GET, POST, DELETE"},
                              {"/admin/v1/api/permission/resources/permissions", "OPTIONS, GET"},
                              {"/admin/v1/api/permission/group/x/resources", "OPTIONS, GET, POST"}}) {
    auto answer = server.Serve("OPTIONS", p.target);  // no credentials
    EXPECT_EQ(answer.code, 200) << p.target;
    EXPECT_EQ(answer.sent_header.Get("Access-Control-Allow-Methods"), p.methods) << p.target;
  }
}

// With no permission checks in the middleware, a user name sent along with the valid token means
// 403 on each listed route; the token alone passes.
TEST_F(AdminRoutesTest, WithoutRouteAuthorizationOnlyTheSuperUserIsServed) {
  AdminServer server(dao_, token_, false);
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/admin/v1/api/permission"},
      {"GET", "/admin/v1/api/permission/group"},
      {"POST", "/admin/v1/api/permission/group"},
      {"DELETE", "/admin/v1/api/permission/group?id=ops"},
      {"GET", "/admin/v1/api/permission/resources/permissions"},
      {"GET", "/admin/v1/api/permission/group/ops/resources"},
      {"POST", "/admin/v1/api/permission/group/ops/resources"},
  };
  for (const auto& [method, target] : routes) {
    auto w = server.Serve(method, target, R"({"name":"ops","permissions":["view_permissions"]})",
                          As(kToken, "alice", "admins"));
    EXPECT_EQ(w.code, 403) << method << " " << target;
    EXPECT_EQ(w.body, "{\"status\":\"FAIL\",\"message\":\"Forbidden\"}\n");
    // Past the guard the answers differ, so anything but 403 will do: the resource route, for
    // example, gives 404 because "ops" was never created.
    EXPECT_NE(server.Serve(method, target, "[]", As(kToken)).code, 403) << method << " " << target;
  }
  EXPECT_EQ(server.Serve("OPTIONS", "/admin/v1/api/permission/group").code, 200);
  // Without credentials the answer is 401, not 403: who is asking is settled before what they may
  // do.
  EXPECT_EQ(server.Serve("GET", "/admin/v1/api/permission").code, 401);
}

// A member of "viewers", who may only list groups, tries to give the group more rights, delete it
// and change its resource list; each needs a permission the group lacks.
TEST_F(AdminRoutesTest, AdministrationNeedsItsPermission) {
  AdminServer server(dao_, token_, true, {.settle = 5ms, .max_delay = 50ms});
  const std::string group = "/admin/v1/api/permission/group";
  ASSERT_EQ(
      server.Serve("POST", group, R"({"name":"viewers","permissions":["view_prmission_groups"]})", As(kToken)).code,
      200);
  const http::Header nobody = As(kToken, "mallory", "");
  // Saved as "viewers": the user's group names are matched without regard to case.
  const http::Header viewer = As(kToken, "victor", "Viewers");
  EXPECT_EQ(server.Serve("POST", group, R"({"name":"admins","permissions":["update_permission_groups"]})", nobody).code,
            403);
  // No wait is added after the root's save, so the grant has to be in force by now.
  EXPECT_EQ(server.Serve("GET", group, "", viewer).code, 200);
  auto refused =
      server.Serve("POST", group, R"({"name":"viewers","permissions":["update_permission_groups"]})", viewer);
  EXPECT_EQ(refused.code, 403);
  EXPECT_EQ(server.Serve("DELETE", group + "?id=viewers", "", viewer).code, 403);
  EXPECT_EQ(server.Serve("POST", group + "/viewers/resources", "[]", viewer).code, 403);
  // One key means that "admins" was not created and the refused DELETE left "viewers" in place.
  EXPECT_EQ(Keys("permissionGroups/").size(), 1u) << "nothing but the root's write";
  EXPECT_EQ(server.Serve("GET", group, "", As("wrong-root-token")).code, 401);
}

}  // namespace
}  // namespace kopa::auth::authorization
