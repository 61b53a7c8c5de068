// Settings, user info, inventory, statistics and the forced agent upgrade.
#include <gtest/gtest.h>

#include "api/api_test_fixture.h"

namespace kopa::api {
namespace {

// Sends settings, inventory, statistics, MAC address and upgrade requests through the API with a
// fake core behind it. The tests prepare the core's fields directly and read back its settings and
// upgraded members to see what the handlers passed on. Fail makes a named core method return an
// error, which leads to the 500 answers, and Logged captures the cause where a test checks it.
// Rows of a table share one core, so what one row changes is there for the next.
class SettingsTest : public ApiTest {};

// Follows the local registry address from its start-up value to a stored one and back.
TEST_F(SettingsTest, ChangeAndShowSettings) {
  // This core has start-up addresses and replaces the fixture's. The API object and router are
  // built anew around it, so requests must go through the local serve and not the fixture's Serve.
  core = std::make_shared<testing::FakeCore>("http://local:5000", "http://remote:5000");
  ControllerApiV1 local(core, features, "v", 0);
  http::Router router;
  testing::MountApi(router, local);
  auto serve = [&](testing::Call call) { return testing::Serve(router, call); };

  // Compares the exact text, with the newline that ends the envelope and with {} for settings that
  // hold nothing.
  EXPECT_EQ(serve({"GET", "/api/v1/config"}).body, R"({"status":"OK","message":"","body":{}})"
                                                   "\n")
      << "start-up values are not shown";
  auto set = serve({"POST", "/api/v1/config",
                    R"({"LocalRegistryAddress":"https://registry.example:8443/base","Foo":"bar"})"});
  EXPECT_EQ(set.code, 200);
  // A change answers through detail::ok, which leaves the body member out instead of sending null.
  EXPECT_FALSE(set.json().contains("body"));
  EXPECT_EQ(core->LocalRegAddr(), "https://registry.example:8443/base");
  EXPECT_EQ(serve({"GET", "/api/v1/config"}).json()["body"],
            nlohmann::json::parse(R"({"Foo":"bar","LocalRegistryAddress":"https://registry.example:8443/base"})"));

  EXPECT_EQ(serve({"POST", "/api/v1/config", R"({"LocalRegistryAddress":""})"}).code, 200);
  EXPECT_EQ(core->LocalRegAddr(), "http://local:5000") << "unset: the start-up value returns";

  // An array cannot be decoded into the map of settings, so the request ends before any name is
  // checked.
  EXPECT_EQ(serve({"POST", "/api/v1/config", R"(["x"])"}).message(),
            "failed to parse json: json: cannot unmarshal array into Go value of type map[string]string");
  // "Foo" has a value here, so the write takes the PersistConfigParam path; an empty value would
  // go to UnsetConfigParam and miss this error.
  core->Fail("PersistConfigParam", NewError("etcd down"));
  EXPECT_EQ(serve({"POST", "/api/v1/config", R"({"Foo":"baz"})"}).code, 500);
  core->Fail("GetConfig", NewError("etcd down"));
  EXPECT_EQ(serve({"GET", "/api/v1/config"}).code, 500);
}

// Sends refused and accepted changes to one core, so the settings left at the end show whether a
// refused request wrote anything.
TEST_F(SettingsTest, AddressSettingsAndNamesAreChecked) {
  // The group name "admins" gives no extra right: only the super user may change an address
  // setting.
  const auth::User member = Member("mia", {"admins"});
  struct Case {
    std::string body;
    // No value means a request without a caller, as with authentication off, and the super user
    // check is then skipped.
    std::optional<auth::User> user;
    int code;
    std::string message;
  };
  // Two rows test sizes. A name of 257 bytes is over the limit for a key element and gets 400. A
  // value of 3 << 19 bytes, which is 1.5 MiB, makes the body too large, so it gets 413 before its
  // name is checked.
  const std::vector<Case> cases = {
      {R"({"EventLogUrl":"/relative/path"})", std::nullopt, 400,
       R"(invalid value "/relative/path" for EventLogUrl: an absolute http or https URL without user information is required)"},
      {R"({"RemoteRegistryAddress":"ftp://registry"})", std::nullopt, 400,
       R"(invalid value "ftp://registry" for RemoteRegistryAddress: an absolute http or https URL without user information is required)"},
      {R"({"LocalRegistryAddress":"http://user:pw@evil.example"})", std::nullopt, 400,
       R"(invalid value "http://user:pw@evil.example" for LocalRegistryAddress: an absolute http or https URL without user information is required)"},
      {R"({"LocalRegistryAddress":"http://"})", std::nullopt, 400,
       R"(invalid value "http://" for LocalRegistryAddress: an absolute http or https URL without user information is required)"},
      {R"({"LocalRegistryAddress":"http://evil.example"})", member, 403, "Forbidden"},
      {R"({"EventLogUrl":""})", member, 403, "Forbidden"},
      {R"({"":"x"})", std::nullopt, 400, R"(invalid setting name "")"},
      {R"({"a/b":"x"})", std::nullopt, 400, R"(invalid setting name "a/b")"},
      {R"({".":"x"})", std::nullopt, 400, R"(invalid setting name ".")"},
      {R"({"..":"x","Fine":"y"})", std::nullopt, 400, R"(invalid setting name "..")"},
      {R"({")" + std::string(257, 's') + R"(":"x"})", std::nullopt, 400,
       R"(invalid setting name ")" + std::string(257, 's') + "\""},
      {R"({"Big":")" + std::string(3 << 19, 'x') + "\"}", std::nullopt, 413,
       "failed to parse json: http: request body too large"},
      {R"({"Foo":"bar"})", member, 200, ""},
      {R"({"EventLogUrl":"http://collector:9000/log/event"})", auth::NewSuperUser(), 200, ""},
      {R"({"RemoteRegistryAddress":"https://registry"})", std::nullopt, 200, ""},
  };
  for (const auto& c : cases) {
    auto answer = Serve({"POST", "/api/v1/config", c.body, c.user});
    EXPECT_EQ(answer.code, c.code) << c.body;
    EXPECT_EQ(answer.message(), c.message) << c.body;
  }
  // Four rows are accepted by name and value but only three entries may remain, as the row with
  // "Fine" also holds "..", and one bad name refuses the whole request.
  EXPECT_EQ(core->settings, (std::map<std::string, std::string>{{"EventLogUrl", "http://collector:9000/log/event"},
                                                                {"Foo", "bar"},
                                                                {"RemoteRegistryAddress", "https://registry"}}))
      << "refused requests wrote nothing";
}

// The first request runs with no permission callback set and must give [] and not null. The later
// ones use the callback installed here, which picks its result by the caller's name.
TEST_F(SettingsTest, UserInfo) {
  EXPECT_EQ(Serve({"GET", "/api/v1/userinfo"}).body, R"({"status":"OK","message":"","body":[]})"
                                                     "\n");
  api.SetUserPermissions([](const http::Request& r) -> Result<std::vector<std::string>> {
    auto user = auth::UserFromContext(r.context());
    // A request may carry no user, so the pointer is checked before the name is read.
    if (!user) return std::vector<std::string>{};
    if (user->Name == "broken") return NewError("store down");
    return std::vector<std::string>{"list_vms", "start_vm"};
  });
  EXPECT_EQ(Serve({"GET", "/api/v1/userinfo", "", Member("mia", {})}).json()["body"],
            nlohmann::json({"list_vms", "start_vm"}));
  testing::Answer failed;
  // The caller sees only the 500. The cause is looked for in the log, and the text must match the
  // handler's wording letter for letter.
  std::string logged = Logged([&] { failed = Serve({"GET", "/api/v1/userinfo", "", Member("broken", {})}); });
  EXPECT_EQ(failed.code, 500);
  EXPECT_NE(logged.find("failed to list user permissons: store down"), std::string::npos) << logged;
}

// The two nodes share a USB device name and a VLAN tag, so the expected values differ from a plain
// joining of both lists.
TEST_F(SettingsTest, Inventory) {
  auto& n1 = core->nodes["n1"];
  n1.NodeID = "n1";
  // The flag marks a device as busy. The yubikey is busy on n1 and free on n2, which gives busy 1
  // and available 1; the dongle is free on its one node, which gives busy 0 and available 1.
  n1.USBDevices = {{"yubikey", true}, {"dongle", false}};
  n1.VLANTags = {"100", "200"};
  auto& n2 = core->nodes["n2"];
  n2.NodeID = "n2";
  n2.USBDevices = {{"yubikey", false}};
  // Tag 200 is now on both nodes, and the answer must list it once.
  n2.VLANTags = {"200"};
  // The fields not named here stay zero and still appear in the JSON, as the expected object below
  // shows.
  core->stats["StartVmResponse"] = TaskStats{.Type = "StartVmResponse", .MinQueueTime = 999999, .NumSamples = 250,
                                             .TasksPerSecond = 12.5};

  EXPECT_EQ(Serve({"GET", "/api/v1/usb"}).json()["body"],
            nlohmann::json::parse(R"({"dongle":{"busy":0,"available":1},"yubikey":{"busy":1,"available":1}})"));
  EXPECT_EQ(Serve({"GET", "/api/v1/vlan"}).json()["body"], nlohmann::json({"100", "200"}));
  EXPECT_EQ(Serve({"GET", "/api/v1/stats"}).json()["body"]["StartVmResponse"],
            nlohmann::json::parse(R"({"type":"StartVmResponse","average_queue_time":0,"min_queue_time":999999,
              "max_queue_time":0,"average_processing_time":0,"min_processing_time":0,"max_processing_time":0,
              "average_total_time":0,"num_samples":250,"tasks_per_second":12.5})"));
  core->Fail("ListVLANs", NewError("no nodes readable"));
  EXPECT_EQ(Serve({"GET", "/api/v1/vlan"}).code, 500);

  // With no nodes and no statistics left, both answers must be {} and not null.
  core->nodes.clear();
  core->stats.clear();
  EXPECT_EQ(Serve({"GET", "/api/v1/usb"}).json()["body"], nlohmann::json::object());
  EXPECT_EQ(Serve({"GET", "/api/v1/stats"}).json()["body"], nlohmann::json::object());
}

// Sends requests to one route before and after the core has an address range, using the same Case
// type for both tables.
TEST_F(SettingsTest, MacAddresses) {
  struct Case {
    std::string method, target;
    int code;
    std::string body;  // the envelope's body, or the message of a refusal
  };
  // Without a range the core's calls fail, so reading, filling and purging all end in the same
  // general 500.
  const std::vector<Case> withoutRange = {
      {"GET", "/api/v1/macaddr?count=1", 500, "Internal server error"},
      {"GET", "/api/v1/macaddr?limit=5", 500, "Internal server error"},
      {"PUT", "/api/v1/macaddr", 500, "Internal server error"},
      {"DELETE", "/api/v1/macaddr", 500, "Internal server error"},
  };
  for (const auto& c : withoutRange) {
    auto answer = Serve({c.method, c.target});
    EXPECT_EQ(answer.code, c.code) << c.method << " " << c.target;
    EXPECT_EQ(answer.message(), c.body) << c.method << " " << c.target;
  }
  core->macRange = true;
  // One address in use does not lower the other count: the rows below expect 16 available and 1 in
  // use.
  core->macInUse = {"02:00:00:00:00:00"};
  // The order of the rows matters: the DELETE empties the pool, so the same "limit=2" query gives
  // two addresses before it and null after it. The row with last ending in 0d gets just 0e and 0f,
  // because the range stops there although the limit is 500.
  const std::vector<Case> withRange = {
      {"PUT", "/api/v1/macaddr", 200, "null"},
      {"GET", "/api/v1/macaddr?count=1&limit=5", 200, R"({"available":16})"},
      {"GET", "/api/v1/macaddr?in_use=no", 200, R"({"in_use":1})"},
      {"GET", "/api/v1/macaddr?count=yes&in_use=yes", 200, R"({"available":16,"in_use":1})"},
      {"GET", "/api/v1/macaddr", 400, "Must supply limit between 1 and 500"},
      {"GET", "/api/v1/macaddr?limit=abc", 500, "Internal server error"},
      {"GET", "/api/v1/macaddr?limit=0", 400, "Server accepts limit between 1 and 500"},
      {"GET", "/api/v1/macaddr?limit=501", 400, "Server accepts limit between 1 and 500"},
      {"GET", "/api/v1/macaddr?limit=500&last=02:00:00:00:00:0d", 200,
       R"({"addresses":["02:00:00:00:00:0e","02:00:00:00:00:0f"]})"},
      {"GET", "/api/v1/macaddr?limit=2", 200, R"({"addresses":["02:00:00:00:00:00","02:00:00:00:00:01"]})"},
      {"DELETE", "/api/v1/macaddr", 200, "null"},
      {"GET", "/api/v1/macaddr?limit=2", 200, R"({"addresses":null})"},
  };
  for (const auto& c : withRange) {
    auto answer = Serve({c.method, c.target});
    EXPECT_EQ(answer.code, c.code) << c.method << " " << c.target;
    if (c.code == 200) {
      // PUT and DELETE answer without a body member. The default then supplies a null value, which
      // dumps as "null" and matches their rows.
      EXPECT_EQ(answer.json().value("body", nlohmann::json()).dump(), c.body) << c.method << " " << c.target;
    } else {
      EXPECT_EQ(answer.message(), c.body) << c.method << " " << c.target;
    }
  }
}

// Runs the upgrade first without permission checks, then with them for a caller with a grant and
// for one without.
TEST_F(SettingsTest, ForcedUpgrade) {
  for (const char* id : {"n1", "n2", "n3"}) core->nodes[id].NodeID = id;
  ASSERT_EQ(Serve({"PUT", "/api/v1/node/update"}).code, 200);
  EXPECT_EQ(core->upgraded.back(), (std::vector<std::string>{"n1", "n2", "n3"}));

  // The grant belongs to the group "team", so mia holds it through her membership and for n2
  // alone.
  resources.Grant("team", "n2", {"force_upgrade"});
  ManageResources();
  testing::Answer answer;
  std::string logged = Logged([&] { answer = Serve({"PUT", "/api/v1/node/update", "", Member("mia", {"team"})}); });
  ASSERT_EQ(answer.code, 200);
  EXPECT_EQ(core->upgraded.back(), std::vector<std::string>{"n2"});
  EXPECT_NE(logged.find("upgrade requested by user &{mia [team]}"), std::string::npos) << logged;
  // The log must name a node that was left out, because the 200 answer does not mention it.
  EXPECT_NE(logged.find(R"(handleForceUpdate: node "n1" wont be upgraded because user &{mia [team]} doesnt have "force_upgrade" permission)"),
            std::string::npos)
      << logged;

  // With no groups, nick keeps no node. The core is still called, with an empty list, so the last
  // entry of upgraded is empty and not the n2 of the call before.
  ASSERT_EQ(Serve({"PUT", "/api/v1/node/update", "", Member("nick", {})}).code, 200);
  EXPECT_TRUE(core->upgraded.back().empty()) << "no grant: the upgrade is asked of no node";
  // Here the listing and the permission check succeed and the upgrade call itself fails, which
  // must turn the answer into a 500.
  core->Fail("ForceUpdateAgents", NewError("n1: queue down"));
  EXPECT_EQ(Serve({"PUT", "/api/v1/node/update", "", auth::NewSuperUser()}).code, 500);
}

}  // namespace
}  // namespace kopa::api
