// Registry pass-through endpoints against the registry stand-in.
#include <gtest/gtest.h>

#include "api/api_test_fixture.h"
#include "registry-standin/standin.h"
#include "registry/testing.h"

namespace kopa::api {
namespace {

using namespace std::chrono_literals;
using tools::registry_standin::Canned;
using tools::registry_standin::Envelope;
using tools::registry_standin::RegistryStandin;

constexpr char kCatalogue[] = R"({
  "api_version": "v2",
  "disk": {"total": 100, "free": 40},
  "templates": [{"id": "t1", "name": "ubuntu", "arch": "amd64", "size": 3, "last_pull": 1, "last_push": 2,
                 "versions": [{"number": 1, "tag": "base", "extra": "dropped"}]},
                {"id": "t2", "name": "macos", "arch": "arm64"}],
  "permissions": [{"name": "start_vm", "extra": 1}],
  "groups": [{"name": "devs", "permissions": ["start_vm"]}],
  "resources": {"devs": [{"id": "n1", "id_type": "id", "type": "node", "permissions": ["list"]}]},
  "available_permissions": [{"resource_type": "node", "permissions": {"list": {"label": "List", "description": "d"}}}]
})";

class RegistryPassThroughTest : public ApiTest {
 protected:
  static void SetUpTestSuite() { ConfigureRegistryClient(); }

  void SetUp() override {
    ApiTest::SetUp();
    // Port 0 lets the system pick a free port, so the address is known only after the start and is
    // read back through Url().
    auto started = RegistryStandin::Start("127.0.0.1:0", kCatalogue);
    // A failed start ends SetUp here, before the result is dereferenced, and gtest then skips the
    // test body.
    ASSERT_TRUE(started.ok()) << started.error().Message();
    registry = std::move(*started);
    registry::testing::ResetApiVersionProbe(nullptr);
    core->settings["LocalRegistryAddress"] = registry->Url();
  }

  // Owned by the fixture object, which gtest creates anew for each test, so the list of recorded
  // requests starts without those of other tests.
  std::unique_ptr<RegistryStandin> registry;
};

// One route serves both forms: without an id it lists the templates, with an id it answers a
// single record. The scripted failure comes last, so the requests before it are answered from the
// catalogue.
TEST_F(RegistryPassThroughTest, TemplatesListAndInfo) {
  auto list = Serve({"GET", "/api/v1/registry/vm"});
  ASSERT_EQ(list.code, 200) << list.body;
  EXPECT_EQ(list.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(list.json()["body"][0]["id"], "t1");
  EXPECT_EQ(list.json()["body"][0]["size"], 3);

  ASSERT_EQ(Serve({"GET", "/api/v1/registry/vm?search=&apiVer=v1"}).code, 200);
  // Seen().back() is the latest request, so this check must directly follow the call it is about.
  EXPECT_EQ(registry->Seen().back().target, "/registry/vm") << "v1 asked for: the first list form";
  ASSERT_EQ(Serve({"GET", "/api/v1/registry/vm?search="}).code, 200);
  EXPECT_EQ(registry->Seen().back().target, "/registry/v2/vm?search=") << "an empty search is passed on";

  auto info = Serve({"GET", "/api/v1/registry/vm?id=t1"});
  ASSERT_EQ(info.code, 200) << info.body;
  EXPECT_EQ(info.json()["body"]["versions"][0]["tag"], "base");
  EXPECT_FALSE(info.json()["body"]["versions"][0].contains("extra")) << "re-encoded from the client's record";

  EXPECT_EQ(Serve({"GET", "/api/v1/registry/vm?id=nope"}).code, 500) << "only a 403 is told apart here";
  // The list route does not hand on the registry's 500: the caller gets a 404 with a fixed text,
  // and "down" does not appear in it.
  registry->Script("GET", "/registry/v2/vm", {Canned{.status = 500, .body = Envelope("FAIL", "down")}});
  auto gone = Serve({"GET", "/api/v1/registry/vm"});
  EXPECT_EQ(gone.code, 404);
  EXPECT_EQ(gone.message(), "vms not found");
}

// Repeats one call while only the registry's status changes. A 403 gains a prefix, 404 and 409
// pass the registry's text on as it is, and a 500 replaces it with a fixed message.
TEST_F(RegistryPassThroughTest, FailuresMapByKind) {
  struct Case {
    int registryStatus;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {403, 403, "registry forbidden: not yours"},
      {404, 404, "not yours"},
      {409, 409, "not yours"},
      {500, 500, "Internal server error"},
  };
  for (const auto& c : cases) {
    registry->Script("POST", "/v1/apikey", {Canned{.status = c.registryStatus, .body = Envelope("FAIL", "not yours")}});
    testing::Answer answer;
    // Logged returns the log text of the call it runs, so the answer has to leave the lambda
    // through a variable declared outside it.
    std::string logged = Logged([&] {
      answer = Serve({"POST", "/api/v1/registry/apikey", R"({"id":"k1","ttl":60,"groups":["a"],"publicKey":"PK"})"});
    });
    EXPECT_EQ(answer.code, c.code) << c.registryStatus;
    EXPECT_EQ(answer.message(), c.message) << c.registryStatus;
    EXPECT_EQ(answer.header.Get("Cache-Control"), "no-store");
    // In this row the caller learns nothing about the cause, so the log must name the handler that
    // failed.
    if (c.code == 500) {
      EXPECT_NE(logged.find("api.(*ControllerApiV1).handleRegistryCreateAPIKey: "), std::string::npos) << logged;
    }
  }
}

TEST_F(RegistryPassThroughTest, ApiKeys) {
  auto created = Serve({"POST", "/api/v1/registry/apikey", R"({"id":"k1","ttl":60,"publicKey":"PK"})"});
  ASSERT_EQ(created.code, 200) << created.body;
  EXPECT_TRUE(created.json()["body"].is_string());
  const auto sent = nlohmann::json::parse(registry->SeenOn("POST", "/v1/apikey").back().body);
  EXPECT_EQ(sent["groups"], nullptr) << "groups left out travel as null";
  EXPECT_EQ(sent["ttl"], 60);

  EXPECT_EQ(Serve({"PUT", "/api/v1/registry/apikey", R"({"id":"k1","ttl":30,"groups":[]})"}).code, 200);
  auto listed = Serve({"GET", "/api/v1/registry/apikey"});
  ASSERT_EQ(listed.code, 200) << listed.body;
  EXPECT_EQ(listed.json()["body"][0]["id"], "k1");

  EXPECT_EQ(Serve({"DELETE", "/api/v1/registry/apikey"}).message(), "missing required argument: id");
  EXPECT_EQ(Serve({"DELETE", "/api/v1/registry/apikey?id=k1"}).code, 200);
  EXPECT_EQ(Serve({"POST", "/api/v1/registry/apikey", "x"}).message(),
            "failed to parse json: invalid character 'x' looking for beginning of value");
}

TEST_F(RegistryPassThroughTest, PermissionGroupsAndResources) {
  auto permissions = Serve({"GET", "/api/v1/registry/permission"});
  EXPECT_EQ(permissions.json()["body"], nlohmann::json::parse(R"([{"name":"start_vm"}])"))
      << "a permission keeps only its name";
  auto groups = Serve({"GET", "/api/v1/registry/permission/group?id=devs"});
  EXPECT_EQ(groups.json()["body"][0]["name"], "devs");

  // The space after the closing brace would be lost if the body were decoded and encoded again, so
  // the comparison below holds only for the original bytes.
  const std::string groupBody = R"({"name":"ops","permissions":["start_vm"]} )";
  EXPECT_EQ(Serve({"POST", "/api/v1/registry/permission/group", groupBody}).code, 200);
  EXPECT_EQ(registry->SeenOn("POST", "/admin/v1/api/permission/group").back().body, groupBody)
      << "the body is handed on unread and unchanged";

  // The path element decodes to " DEVS ", which is trimmed and lowercased to "devs" before it goes
  // into the registry's path. A name that is just a space trims to nothing and is refused.
  auto resources = Serve({"GET", "/api/v1/registry/permission/group/%20DEVS%20/resources"});
  ASSERT_EQ(resources.code, 200) << resources.body;
  EXPECT_EQ(resources.json()["body"][0]["id"], "n1");
  EXPECT_EQ(registry->Seen().back().path, "/admin/v1/api/permission/group/devs/resources");
  EXPECT_EQ(Serve({"GET", "/api/v1/registry/permission/group/%20/resources"}).message(), "invalid group name");

  const std::string resourceBody = R"([{"id":"n2","type":"node","permissions":["list"]}])";
  EXPECT_EQ(Serve({"POST", "/api/v1/registry/permission/group/Devs/resources", resourceBody}).code, 200);
  EXPECT_EQ(registry->SeenOn("POST", "/admin/v1/api/permission/group/devs/resources").back().body, resourceBody);

  auto available = Serve({"GET", "/api/v1/registry/permission/resources/permissions"});
  EXPECT_EQ(available.json()["body"][0]["resource_type"], "node");
  EXPECT_EQ(Serve({"DELETE", "/api/v1/registry/permission/group?id=ops"}).code, 200);

  auto disk = Serve({"GET", "/api/v1/registry/disk"});
  EXPECT_EQ(disk.json()["body"], nlohmann::json::parse(R"({"total":100,"free":40})"));
  EXPECT_EQ(disk.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(Serve({"DELETE", "/api/v1/registry/vm"}).message(), "missing required argument: id");
  EXPECT_EQ(Serve({"DELETE", "/api/v1/registry/vm?id=t2"}).code, 200);
}

// The caller's name and groups travel in headers of their own, with the groups joined by commas,
// while the Authorization header carries the root credentials whoever the caller is.
TEST_F(RegistryPassThroughTest, CallsNameTheCallerToTheRegistry) {
  Serve({"GET", "/api/v1/registry/disk", "", Member("mia", {"a", "b"})});
  const auto seen = registry->Seen().back();
  EXPECT_EQ(seen.header.Get("X-Auth-User"), "mia");
  EXPECT_EQ(seen.header.Get("X-Auth-Group"), "a,b");
  EXPECT_EQ(seen.header.Get("Authorization"), auth::RootBasicAuthorization(kRootToken));
}

}  // namespace
}  // namespace kopa::api
