// The frame of the REST API: the route table, preflight answers, method
// refusals, the path variable of group names, body limits and the internal
// error answer.
#include "api/api.h"

#include <gtest/gtest.h>

#include "api/api_test_fixture.h"
#include "internal/handlers/json_body.h"

namespace kopa::api {
namespace {

using testing::Call;

// Every route under /api in the order it must be matched: the handler routes
// of a path, then its preflight route. "-" marks a route without a name; a
// trailing "*" a path prefix.
const std::vector<std::string> kExpectedRoutes = {
    "GET /api/v1/status -",
    "OPTIONS /api/v1/status -",
    "GET /api/v1/vm list_vms",
    "POST /api/v1/vm start_vm",
    "PUT /api/v1/vm update_vm",
    "DELETE /api/v1/vm terminate_vm",
    "OPTIONS /api/v1/vm -",
    "GET /api/v1/vlan list_vlans",
    "OPTIONS /api/v1/vlan -",
    "POST /api/v1/image save_image",
    "GET /api/v1/image list_images",
    "OPTIONS /api/v1/image -",
    "GET /api/v1/node list_nodes",
    "DELETE /api/v1/node delete_node",
    "OPTIONS /api/v1/node -",
    "POST /api/v1/node/config change_node_config",
    "OPTIONS /api/v1/node/config -",
    "POST /api/v1/node/group add_node_to_group",
    "DELETE /api/v1/node/group remove_group_from_node",
    "OPTIONS /api/v1/node/group -",
    "PUT /api/v1/node/update -",
    "OPTIONS /api/v1/node/update -",
    "POST /api/v1/group create_group",
    "GET /api/v1/group get_groups",
    "DELETE /api/v1/group delete_group",
    "PUT /api/v1/group update_group",
    "OPTIONS /api/v1/group -",
    "DELETE /api/v1/registry/vm/remove registry_vm_remove",
    "OPTIONS /api/v1/registry/vm/remove -",
    "GET /api/v1/registry/vm registry_list",
    "DELETE /api/v1/registry/vm registry_delete",
    "OPTIONS /api/v1/registry/vm -",
    "DELETE /api/v1/registry/revert -",
    "OPTIONS /api/v1/registry/revert -",
    "POST /api/v1/registry/vm/distribute registry_distribute",
    "GET /api/v1/registry/vm/distribute registry_distribute_status",
    "DELETE /api/v1/registry/vm/distribute registry_distribute_cancel",
    "OPTIONS /api/v1/registry/vm/distribute -",
    "GET /api/v1/registry/disk get_registry_disk_info",
    "OPTIONS /api/v1/registry/disk -",
    "POST /api/v1/config change_config",
    "GET /api/v1/config get_config",
    "OPTIONS /api/v1/config -",
    "GET /api/v1/registry/files* get_registry_files",
    "OPTIONS /api/v1/registry/files -",
    "GET /api/v1/registry/log* view_logs",
    "OPTIONS /api/v1/registry/log -",
    "GET /api/v1/userinfo -",
    "OPTIONS /api/v1/userinfo -",
    "GET /api/v1/usb list_usb_devices",
    "OPTIONS /api/v1/usb -",
    "GET /api/v1/stats get_stats",
    "OPTIONS /api/v1/stats -",
    "GET /api/v1/macaddr mac_address",
    "PUT /api/v1/macaddr mac_address",
    "DELETE /api/v1/macaddr mac_address",
    "OPTIONS /api/v1/macaddr -",
    "GET /api/v1/registry/apikey get_api_key",
    "DELETE /api/v1/registry/apikey delete_api_key",
    "POST /api/v1/registry/apikey create_api_key",
    "PUT /api/v1/registry/apikey update_api_key",
    "OPTIONS /api/v1/registry/apikey -",
    "GET /api/v1/registry/permission/group view_prmission_groups",
    "POST /api/v1/registry/permission/group update_permission_groups",
    "DELETE /api/v1/registry/permission/group delete_permission_groups",
    "OPTIONS /api/v1/registry/permission/group -",
    "GET /api/v1/registry/permission/resources/permissions view_resource_permissions",
    "OPTIONS /api/v1/registry/permission/resources/permissions -",
    "GET /api/v1/registry/permission/group/{groupName}/resources view_permission_group_resources",
    "POST /api/v1/registry/permission/group/{groupName}/resources update_permission_group_resources",
    "OPTIONS /api/v1/registry/permission/group/{groupName}/resources -",
    "GET /api/v1/registry/permission view_permissions",
    "OPTIONS /api/v1/registry/permission -",
    "POST /api/v1/rpc/vm/restart restart_vm",
    "OPTIONS /api/v1/rpc/vm/restart -",
};

// Writes each route as one line, in the order the router walks them, and compares the whole list.
// A route that is added, renamed or moved in the table therefore needs the same change in
// kExpectedRoutes.
TEST_F(ApiTest, RouteTableInMatchingOrder) {
  std::vector<std::string> routes;
  Error err = root.Walk([&](http::Route& route, http::Router&, const std::vector<http::Route*>& ancestors) {
    if (ancestors.empty()) return Error();  // the "/api" mount itself
    // The checks in this callback are EXPECT_ because ASSERT_ returns without a value, which a
    // lambda returning Error does not allow. The walk therefore goes on after a failure.
    EXPECT_TRUE(route.GetError().ok()) << route.GetPathTemplate() << ": " << route.GetError().Message();
    EXPECT_EQ(route.GetMethods().size(), 1u) << route.GetPathTemplate();
    // Since the check above does not stop the callback, a route without methods still gets here;
    // "?" avoids indexing an empty list and shows up in the comparison.
    std::string line = route.GetMethods().empty() ? "?" : route.GetMethods()[0];
    // The template includes the "/api" mount, and the star is added for prefixes, as in "GET
    // /api/v1/registry/files* get_registry_files".
    line += " " + route.GetPathTemplate() + (route.IsPrefix() ? "*" : "");
    line += " " + (route.GetName().empty() ? std::string("-") : route.GetName());
    routes.push_back(line);
    return Error();
  });
  // Checked first, because a walk that broke off would leave a short list and a misleading
  // difference below.
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(routes, kExpectedRoutes);
}

// The expected lists begin with OPTIONS, which PreflightMethods does not return, so the options
// handler has to add it. The rest follows the fixed order GET, POST, PUT, DELETE, with the methods
// a path does not serve left out.
TEST_F(ApiTest, PreflightListsEachPathsMethods) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/api/v1/vm", "OPTIONS, GET, POST, PUT, DELETE"},
      {"/api/v1/image", "OPTIONS, GET, POST"},  // registered POST first
      {"/api/v1/group", "OPTIONS, GET, POST, PUT, DELETE"},
      {"/api/v1/node/update", "OPTIONS, PUT"},
      {"/api/v1/registry/vm/distribute", "OPTIONS, GET, POST, DELETE"},
      {"/api/v1/registry/apikey", "OPTIONS, GET, POST, PUT, DELETE"},
      {"/api/v1/macaddr", "OPTIONS, GET, PUT, DELETE"},
      {"/api/v1/registry/files", "OPTIONS, GET"},
      {"/api/v1/registry/permission/group/Dev/resources", "OPTIONS, GET, POST"},
      {"/api/v1/registry/revert", "OPTIONS, DELETE"},
  };
  for (const auto& [path, methods] : cases) {
    // Only the method and the path are given; the request has no body, and its user stays at the
    // default.
    auto answer = Serve({"OPTIONS", path});
    EXPECT_EQ(answer.code, 200) << path;
    EXPECT_EQ(answer.body, "") << path;
    EXPECT_EQ(answer.header.Get("Access-Control-Allow-Methods"), methods) << path;
    EXPECT_EQ(answer.header.Get("Access-Control-Allow-Headers"),
              "Origin, X-Requested-With, Content-Type, Accept, Authorization")
        << path;
    EXPECT_EQ(answer.header.Get("Access-Control-Request-Headers"), "origin, content-type") << path;
  }
  // "/api/v1/vm" also has a POST route, so this shows that asking for its preflight answer did not
  // start an instance.
  EXPECT_TRUE(core->starts.empty());
}

// These paths are known to the router but have no route for the method, which makes the answer a
// 405 and not a 404. It also comes with an empty body, not the JSON envelope the handlers write.
TEST_F(ApiTest, MethodsAPathDoesNotServeAre405) {
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"PATCH", "/api/v1/vm"},
           {"GET", "/api/v1/node/update"},
           {"POST", "/api/v1/status"},
           // Below a prefix only the GET route matches; its preflight route
           // takes the exact path alone.
           {"OPTIONS", "/api/v1/registry/files/logs"},
       }) {
    auto answer = Serve({method, path});
    EXPECT_EQ(answer.code, 405) << method << " " << path;
    EXPECT_EQ(answer.body, "") << method << " " << path;
  }
}

TEST_F(ApiTest, GroupNameFromThePathVariable) {
  auto nameOf = [](std::map<std::string, std::string> vars) {
    http::Request r = http::NewRequest("GET", "/x");
    r.SetRouteMatch(nullptr, std::move(vars));
    return getGroupFromRequest(r).value_or("<none>");
  };
  EXPECT_EQ(nameOf({{"groupName", " Dev "}}), "dev");
  EXPECT_EQ(nameOf({{"groupName", "QA-Team"}}), "qa-team");
  EXPECT_EQ(nameOf({{"groupName", " \t "}}), "<none>");
  EXPECT_EQ(nameOf({{"groupName", ""}}), "<none>");
  // A variable under another name is not taken as a substitute.
  EXPECT_EQ(nameOf({{"other", "dev"}}), "<none>");
  EXPECT_EQ(nameOf({}), "<none>");
}

TEST_F(ApiTest, DecodedBodiesAreCapped) {
  core->nodes["n1"].NodeID = "n1";
  // The JSON text is 16 bytes long, so the padding brings the body to exactly the cap. Spaces
  // after the value are valid JSON whitespace and change nothing but the size.
  const std::string justUnder = R"({"node_id":"n1"})" + std::string(handlers::kMaxJsonBodyBytes - 16, ' ');
  // Guards the 16 above: if the JSON text is edited without it, the test stops here and does not
  // probe the wrong size.
  ASSERT_EQ(justUnder.size(), handlers::kMaxJsonBodyBytes);
  EXPECT_EQ(Serve({"POST", "/api/v1/node/config", justUnder}).code, 200);

  // One more space is enough for a 400, although the JSON value itself is complete and unchanged,
  // so the cap counts the whole body and not just the value.
  auto tooLarge = Serve({"POST", "/api/v1/node/config", justUnder + " "});
  EXPECT_EQ(tooLarge.code, 400);
  EXPECT_EQ(tooLarge.message(), "failed to parse json: http: request body too large");
  // The single entry comes from the body at the cap; the larger one never reached the core.
  EXPECT_EQ(core->nodeConfigs.size(), 1u);
}

// Clients see these parser texts in the 400 message, so the wording is compared exactly. An empty
// body is "EOF", whereas one that ends inside a value is "unexpected EOF".
TEST_F(ApiTest, BodiesReadAsGosDecoderReadsThem) {
  core->nodes["n1"].NodeID = "n1";
  // The message is the envelope's text after a failure and empty after a success.
  struct Case {
    std::string body;
    int code;
    std::string message;
  };
  // In "nope" the n can only begin null, so the parser complains about the o where it expects a u.
  // The last case also shows that an unknown key is ignored.
  const std::vector<Case> cases = {
      {"", 400, "failed to parse json: EOF"},
      {"{", 400, "failed to parse json: unexpected EOF"},
      {"nope", 400, "failed to parse json: invalid character 'o' in literal null (expecting 'u')"},
      {R"({"node_id":7})", 400,
       "failed to parse json: json: cannot unmarshal number into Go struct field ConfigNodeRequest.node_id of type "
       "string"},
      // Keys match without regard to case; what follows the first value is not read.
      {R"({"NODE_ID":"n1","unknown":1} trailing)", 200, ""},
  };
  for (const auto& c : cases) {
    auto answer = Serve({"POST", "/api/v1/node/config", c.body});
    EXPECT_EQ(answer.code, c.code) << c.body;
    EXPECT_EQ(answer.message(), c.message) << c.body;
  }
}

TEST_F(ApiTest, InternalErrorsKeepTheirDetailInTheLog) {
  // Makes the core's DeleteNode fail with a text that is easy to recognise, so that it can be
  // looked for in both the answer and the log.
  core->Fail("DeleteNode", NewError("etcd: request timed out"));
  testing::Answer answer;
  // The answer is declared outside because the lambda runs inside Logged, which hands back the log
  // text; the answer comes out through the captured reference.
  std::string logged = Logged([&] { answer = Serve({"DELETE", "/api/v1/node", R"({"node_id":"n1"})"}); });
  EXPECT_EQ(answer.code, 500);
  // The whole body is compared, final newline included, so any detail added to the answer would
  // fail the test.
  EXPECT_EQ(answer.body, R"({"status":"FAIL","message":"Internal server error"})"
                         "\n");
  EXPECT_EQ(answer.header.Get("Content-Type"), "application/json");
  // Only a part of the log is searched for, which leaves the rest of the line free. The request is
  // printed in the style of Go's %+v, with field names.
  EXPECT_NE(logged.find("failed to delete node for {NodeID:n1}: etcd: request timed out"), std::string::npos)
      << logged;
}

}  // namespace
}  // namespace kopa::api
