// Status, node and node-group endpoints over the in-memory core.
#include <gtest/gtest.h>

#include "api/api_test_fixture.h"
#include "api/node_info.h"
#include "registry-standin/standin.h"

namespace kopa::api {
namespace {

using cent_common::Node;
using namespace std::chrono_literals;

using NodesTest = ApiTest;

TEST_F(NodesTest, TheNodeView) {
  Node node;
  node.NodeID = "n1";
  node.NodeName = "mac-01";
  node.CPUCount = 12;
  node.RAM = 64;
  node.VMCount = 2;
  node.VCPUCount = 8;
  node.VRAM = 16384;
  node.CPUUtilization = 0.1f;
  node.RAMUtilization = 0.99f;  // replaced by the view's own figure
  node.IPAddress = "10.0.0.5";
  node.State = "Drain Mode";
  node.Capacity = 2;
  node.KopaVersion = {"Kopa", "1.0", "7"};
  node.CapacityMode = "default";
  // The shift needs a 64-bit operand, as 1 << 40 does not fit an int. The view must print it in
  // full: 1099511627776.
  node.DiskSize = 1ull << 40;
  node.FreeDiskSpace = 1ull << 39;
  node.KopaDiskUsage = 5;
  node.HostArch = "arm64";
  // Seconds and nanoseconds. The 5 ns must survive as .000000005Z, so a view that rounded to
  // micro- or milliseconds would be caught. This field becomes last_updated, while NodeTimestamp
  // below becomes timestamp.
  node.Timestamp = Time::FromUnix(1'700'000'000, 5);
  node.NodeTimestamp = 1'699'999'999;
  node.AgentVersion = "2.0.1";
  // With a threshold of 0 the RAM figure is 16384 MiB over 64 * 1024 MiB, which is 0.25 and not
  // the 0.99 set above.
  auto bare = gotext::MarshalJson(ToNodeInfo(node, 0));
  ASSERT_TRUE(bare.ok());
  // The comparison is of the whole string, so it fixes the order of the fields as well as their
  // values. It also shows that empty groups, USB devices, templates and VLAN tags are left out of
  // the answer rather than written as empty lists.
  EXPECT_EQ(*bare,
            R"({"node_id":"n1","node_name":"mac-01","cpu_count":12,"ram":64,"vm_count":2,"vcpu_count":8,"vram":16384,)"
            R"("cpu_util":0.1,"ram_util":0.25,"ip_address":"10.0.0.5","state":"Drain Mode","capacity":2,)"
            R"("kopa_version":{"product":"Kopa","version":"1.0","build":"7"},"capacity_mode":"default",)"
            R"("vcpu_override":0,"ram_override":0,"disk_size":1099511627776,"free_disk_space":549755813888,)"
            R"("kopa_disk_usage":5,"host_arch":"arm64","last_updated":"2023-11-14T22:13:20.000000005Z",)"
            R"("timestamp":1699999999,"agent_version":"2.0.1"})");

  // A group without a fallback is still written with the key, as "fallback_group_id":null.
  node.Groups = {{"g1", "builders", "", std::nullopt}};
  node.USBDevices = {{"yubikey", true}};
  node.Templates = {{"u1", "ubuntu", "v2"}};
  node.VLANTags = {"100"};
  auto full = gotext::MarshalJson(ToNodeInfo(node, 0));
  ASSERT_TRUE(full.ok());
  // The four lists are looked for one by one, so their place among the other fields is not fixed
  // here.
  for (const char* part : {R"("groups":[{"id":"g1","name":"builders","description":"","fallback_group_id":null}])",
                           R"("usb_devices":[{"name":"yubikey","is_busy":true}])",
                           R"("templates":[{"uuid":"u1","name":"ubuntu","tag":"v2"}])", R"("vlans":["100"])"}) {
    EXPECT_NE(full->find(part), std::string::npos) << part << " in " << *full;
  }
}

// RAM is counted in GiB and VRAM in MiB, and the threshold is added to the VRAM in use before
// dividing. The result is limited to 1.
TEST_F(NodesTest, RamUtilisationOfTheView) {
  struct Case {
    uint64_t ram, vram;
    double threshold;
    float util;
  };
  // Second row: (16384 + 8192) / 65536 = 0.375. Third: 90000 / 65536 is about 1.37 and is shown as
  // 1. A node with no RAM must not yield NaN or infinity, neither of which JSON can hold: nothing
  // in use gives 0, anything in use gives 1, and a threshold alone counts as use, as the last row
  // shows.
  const std::vector<Case> cases = {
      {64, 16384, 0, 0.25f},   // 16 GiB of 64 in use
      {64, 16384, 8192, 0.375f},
      {64, 90000, 0, 1.0f},    // over 1 is shown as 1
      {0, 0, 0, 0.0f},         // 0/0
      {0, 10, 0, 1.0f},        // x/0
      {0, 0, 4096, 1.0f},
  };
  for (const auto& c : cases) {
    Node node;
    node.RAM = c.ram;
    node.VRAM = c.vram;
    // Exact equality works on these floats because 0, 0.25, 0.375 and 1 all have exact binary
    // forms. A new case such as 0.1 would need care with rounding.
    EXPECT_EQ(ToNodeInfo(node, c.threshold).RAMUtilization, c.util) << c.ram << " " << c.vram << " " << c.threshold;
  }
}

TEST_F(NodesTest, ListAndOne) {
  // With no nodes the body is an empty array, not null, so a client can loop over it without a
  // check. The answer ends in a newline.
  EXPECT_EQ(Serve({"GET", "/api/v1/node"}).body, R"({"status":"OK","message":"","body":[]})"
                                                 "\n");
  AddNode("n1");
  // The state is set through the reference AddNode returns, after the node is in the core, and the
  // listing below must show it.
  AddNode("n2").State = "Offline";
  // An id that is present but empty counts as no id, and the whole list comes back.
  auto all = Serve({"GET", "/api/v1/node?id="});
  ASSERT_EQ(all.code, 200);
  EXPECT_EQ(all.header.Get("Cache-Control"), "no-store");
  ASSERT_EQ(all.json()["body"].size(), 2u);
  EXPECT_EQ(all.json()["body"][1]["state"], "Offline");

  auto one = Serve({"GET", "/api/v1/node?id=n2"});
  ASSERT_EQ(one.code, 200);
  // A lookup by id answers in the same shape as the list: an array, here of one element.
  ASSERT_EQ(one.json()["body"].size(), 1u);
  EXPECT_EQ(one.json()["body"][0]["node_id"], "n2");

  auto missing = Serve({"GET", "/api/v1/node?id=n9"});
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(missing.message(), R"(node "n9" not found)");
  EXPECT_EQ(missing.header.Get("Cache-Control"), "no-store") << "on every answer of the route";

  // n1 does exist, so this tells a store failure, 500, apart from the 404 of an unknown node.
  core->Fail("GetNode", NewError("store down"));
  EXPECT_EQ(Serve({"GET", "/api/v1/node?id=n1"}).code, 500);

  core->Fail("ForEachNode", NewError("store down"));
  auto cut = Serve({"GET", "/api/v1/node"});
  EXPECT_EQ(cut.code, 500) << "a list the store cut short is no answer: " << cut.body;
  EXPECT_EQ(cut.message(), "Internal server error");
}

// Lists the store could not read whole answer 500, and nothing is done with
// the part that was read.
TEST_F(NodesTest, ListsTheStoreCannotReadAnswer500) {
  // Two nodes and a group are in place, so that a list read in part would have something to show
  // by mistake.
  AddNode("n1");
  AddNode("n2");
  ASSERT_EQ(Serve({"POST", "/api/v1/group", R"({"name":"builders"})"}).code, 200);
  struct Case {
    std::string operation;
    testing::Call call;
  };
  // Each row pairs the store operation that is made to fail with a route that depends on it. The
  // update route belongs here because it reads the list of nodes before asking for upgrades.
  const std::vector<Case> cases = {
      {"ForEachNode", {"GET", "/api/v1/node"}},
      {"ListNodeGroups", {"GET", "/api/v1/group"}},
      {"ListNodes", {"PUT", "/api/v1/node/update"}},
      {"ListUsbDevices", {"GET", "/api/v1/usb"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call.method + " " + c.call.target);
    // The same call must succeed first, otherwise a 500 further down could come from something
    // other than the injected failure.
    ASSERT_EQ(Serve(c.call).code, 200) << "answers while the store does";
    // Counted after the successful call, since the update route may have asked for upgrades then.
    // Only requests made during the failure would change it.
    const size_t upgrades = core->upgraded.size();
    core->Fail(c.operation, NewError("etcdserver: request timed out"));
    auto failed = Serve(c.call);
    EXPECT_EQ(failed.code, 500) << failed.body;
    EXPECT_EQ(failed.message(), "Internal server error") << failed.body;
    EXPECT_EQ(core->upgraded.size(), upgrades) << "an upgrade was asked of a fleet read in part";
    // Without this the failure would still be in force when the next row makes its first call.
    core->ClearFailures();
  }
}

TEST_F(NodesTest, ResourceManagementNarrowsTheNodes) {
  for (int i = 1; i <= 5; ++i) AddNode("n" + std::to_string(i));
  // The three grants differ on purpose: n2 may be listed, n4 listed and removed, n5 removed but
  // not listed. n1 and n3 get no grant at all.
  resources.Grant("team", "n2", {"list"});
  resources.Grant("team", "n4", {"list", "remove"});
  resources.Grant("team", "n5", {"remove"});
  ManageResources();
  const auth::User mia = Member("mia", {"team"});

  auto listed = Serve({"GET", "/api/v1/node", "", mia});
  ASSERT_EQ(listed.code, 200);
  std::vector<std::string> ids;
  const nlohmann::json body = listed.json()["body"];
  for (const auto& n : body) ids.push_back(n["node_id"]);
  // n5 is missing although the team holds a grant on it, because that grant lacks "list".
  EXPECT_EQ(ids, (std::vector<std::string>{"n2", "n4"}));
  // The super user holds no grant here and still sees all five nodes.
  EXPECT_EQ(Serve({"GET", "/api/v1/node", "", auth::NewSuperUser()}).json()["body"].size(), 5u);

  EXPECT_EQ(Serve({"GET", "/api/v1/node?id=n4", "", mia}).code, 200);
  // A node asked for by id is refused with 403 and the missing permission named, whereas the list
  // above leaves such nodes out silently.
  auto refused = Serve({"GET", "/api/v1/node?id=n1", "", mia});
  EXPECT_EQ(refused.code, 403);
  EXPECT_EQ(refused.message(), R"(access denied: missing resource permission "list" for resource "n1")");

  // Permissions do not imply each other: being able to list n2 does not allow removing it, and n5
  // below can be removed without being listable.
  auto remove = Serve({"DELETE", "/api/v1/node", R"({"node_id":"n2"})", mia});
  EXPECT_EQ(remove.code, 403);
  EXPECT_EQ(remove.message(), R"(access denied: missing resource permission "remove" for resource "n2")");
  EXPECT_EQ(Serve({"DELETE", "/api/v1/node", R"({"node_id":"n5"})", mia}).code, 200);
  auto config = Serve({"POST", "/api/v1/node/config", R"({"node_id":"n4","max_vm_count":2})", mia});
  EXPECT_EQ(config.message(), R"(access denied: missing resource permission "change_config" for resource "n4")");

  // When the grants cannot be read the list answers 500, neither everything nor an empty list that
  // would look like a real result.
  FailResources(NewError("store down"));
  EXPECT_EQ(Serve({"GET", "/api/v1/node", "", mia}).code, 500);
  // Five nodes were added and n5 alone was deleted. The refused delete of n2 must have left it in
  // place.
  EXPECT_EQ(core->nodes.size(), 4u);
}

TEST_F(NodesTest, DeleteAndConfigure) {
  AddNode("n1");
  struct Case {
    testing::Call call;
    int code;
    std::string message;
    std::string cacheControl;
  };
  // Order matters: n1 is deleted in the last row because the configuration rows before it need the
  // node. An unknown node gives 404 when configured but 500 when deleted. The rows that are
  // refused expect no Cache-Control, the two that succeed expect no-store.
  const std::vector<Case> cases = {
      {{"DELETE", "/api/v1/node", "x"}, 400, "failed to parse json: invalid character 'x' looking for beginning of value", ""},
      {{"DELETE", "/api/v1/node", R"({"node_id":"n9"})"}, 500, "Internal server error", ""},
      {{"POST", "/api/v1/node/config", R"({"node_id":"n1","capacity_mode":"huge"})"}, 400, R"(invalid capacity mode "huge")", ""},
      {{"POST", "/api/v1/node/config", R"({"node_id":"n9"})"}, 404, "node n9 not found", ""},
      {{"POST", "/api/v1/node/config", R"({"node_id":"n1","max_vm_count":2,"drain_mode":true})"}, 200, "", "no-store"},
      {{"DELETE", "/api/v1/node", R"({"node_id":"n1"})"}, 200, "", "no-store"},
  };
  for (const auto& c : cases) {
    auto answer = Serve(c.call);
    EXPECT_EQ(answer.code, c.code) << c.call.method << " " << c.call.body;
    EXPECT_EQ(answer.message(), c.message) << c.call.method << " " << c.call.body;
    EXPECT_EQ(answer.header.Get("Cache-Control"), c.cacheControl) << c.call.method << " " << c.call.body;
  }
  // One entry shows that neither the bad capacity mode nor the unknown node left a configuration
  // behind.
  ASSERT_EQ(core->nodeConfigs.size(), 1u);
  EXPECT_EQ(core->nodeConfigs[0].second.MaxVMCount, 2u);
  EXPECT_EQ(core->nodeConfigs[0].second.DrainMode, true);
  EXPECT_TRUE(core->nodes.empty());
}

TEST_F(NodesTest, NodeGroups) {
  AddNode("n1");
  // The request sends an id of its own choosing, which must be ignored in favour of a generated
  // one.
  auto created = Serve({"POST", "/api/v1/group", R"({"id":"mine","name":"builders","fallback_group_id":null})"});
  ASSERT_EQ(created.code, 200);
  // The generated id is unknown beforehand, so it is read from the answer and spliced into the
  // targets and bodies of the table below.
  const std::string id = created.json()["body"]["id"];
  EXPECT_NE(id, "mine") << "the group gets an id of its own";
  EXPECT_EQ(created.json()["body"]["name"], "builders");
  EXPECT_TRUE(created.header.Get("Cache-Control").empty());

  auto listed = Serve({"GET", "/api/v1/group"});
  EXPECT_EQ(listed.json()["body"][0]["id"], id);

  struct Case {
    testing::Call call;
    int code;
    std::string message;
  };
  // The rows walk one group through its life: renamed, given to n1, taken from n1, deleted. The id
  // in the query decides which group is updated, not the one in the body. Names of blanks or a tab
  // count as empty, as does a missing name. An unknown group id gives 500 when assigning or
  // removing, while deleting the same group twice gives 200 both times.
  const std::vector<Case> cases = {
      {{"PUT", "/api/v1/group", "{}"}, 400, "missing required argument: group id"},
      {{"PUT", "/api/v1/group?id=" + id, "{"}, 400, "failed to parse json: unexpected EOF"},
      {{"PUT", "/api/v1/group?id=" + id, R"({"name":"b","fallback_group_id":")" + id + R"("})"}, 400,
       "Can't fallback to the same group"},
      {{"PUT", "/api/v1/group?id=" + id, R"({"id":"ignored","name":"renamed"})"}, 200, ""},
      {{"PUT", "/api/v1/group?id=" + id, R"({"name":" \t "})"}, 400, "group name is empty or blank"},
      {{"PUT", "/api/v1/group?id=" + id, R"({"description":"no name"})"}, 400, "group name is empty or blank"},
      {{"POST", "/api/v1/group", R"({"name":"   "})"}, 400, "group name is empty or blank"},
      {{"POST", "/api/v1/group", R"({"name":""})"}, 400, "group name is empty or blank"},
      {{"POST", "/api/v1/node/group", R"({"group_ids":[],"node_ids":["n1","n2"]})"}, 400,
       "can only assign groups to a single node"},
      {{"POST", "/api/v1/node/group", "{"}, 400, "failed to parse json: unexpected EOF"},
      {{"POST", "/api/v1/node/group", R"({"group_ids":["nope"],"node_ids":["n1"]})"}, 500, "Internal server error"},
      {{"POST", "/api/v1/node/group", R"({"group_ids":[")" + id + R"("],"node_ids":["n1"]})"}, 200, ""},
      {{"DELETE", "/api/v1/node/group", R"({"group_ids":[],"node_ids":["n1"]})"}, 400,
       "missing required argument: group ids"},
      {{"DELETE", "/api/v1/node/group", R"({"group_ids":["x"],"node_ids":[]})"}, 400,
       "can only remove groups from a single node"},
      {{"DELETE", "/api/v1/node/group", R"({"group_ids":["nope"],"node_ids":["n1"]})"}, 500, "Internal server error"},
      {{"DELETE", "/api/v1/node/group", R"({"group_ids":[")" + id + R"("],"node_ids":["n1"]})"}, 200, ""},
      {{"DELETE", "/api/v1/group", ""}, 400, "missing required argument: group id"},
      {{"DELETE", "/api/v1/group?id=" + id, ""}, 200, ""},
      {{"DELETE", "/api/v1/group?id=" + id, ""}, 200, ""},
  };
  for (const auto& c : cases) {
    auto answer = Serve(c.call);
    EXPECT_EQ(answer.code, c.code) << c.call.method << " " << c.call.target << " " << c.call.body;
    EXPECT_EQ(answer.message(), c.message) << c.call.method << " " << c.call.target << " " << c.call.body;
  }
  // Both checks depend on the last rows having run: the membership was removed before the group
  // was deleted.
  EXPECT_TRUE(core->groups.empty());
  EXPECT_TRUE(core->memberships["n1"].empty());

  // A group still in use is the caller's to resolve, so it answers 400 with the node's name in the
  // message.
  core->Fail("DeleteNodeGroup", controller::NewOccupiedGroupError("n1"));
  auto refused = Serve({"DELETE", "/api/v1/group?id=g"});
  EXPECT_EQ(refused.code, 400);
  EXPECT_EQ(refused.message(), "This group is attached to an active node n1");

  // A store that did not answer is no fault of the request.
  core->Fail("DeleteNodeGroup", NewError("etcdserver: request timed out"));
  core->Fail("UpdateNodeGroup", NewError("etcdserver: request timed out"));
  const testing::Call update{"PUT", "/api/v1/group?id=g", R"({"name":"renamed"})"};
  EXPECT_EQ(Serve({"DELETE", "/api/v1/group?id=g"}).code, 500);
  EXPECT_EQ(Serve(update).code, 500);
  // This replaces the timeout set above for the same operation, so the same call now gets 400
  // instead of 500.
  core->Fail("UpdateNodeGroup", controller::NewNoSuchGroupError("g"));
  EXPECT_EQ(Serve(update).code, 400) << "a group that does not exist is the request's to mend";
}

TEST_F(NodesTest, GroupRoutesNeedTheGroupsFeature) {
  features->Block("groups");
  AddNode("n1");
  // The type is spelled out because nested braces alone give the loop no element type to deduce.
  // Some of these bodies, such as {} for a new group, would be refused for other reasons too; the
  // expected message shows that the feature is checked first.
  for (const testing::Call& call : std::vector<testing::Call>{
           {"POST", "/api/v1/group", "{}"},
           {"GET", "/api/v1/group"},
           {"PUT", "/api/v1/group?id=g", "{}"},
           {"DELETE", "/api/v1/group?id=g"},
           {"POST", "/api/v1/node/group", R"({"node_ids":["n1"]})"},
           {"DELETE", "/api/v1/node/group", R"({"group_ids":["g"],"node_ids":["n1"]})"},
       }) {
    auto answer = Serve(call);
    EXPECT_EQ(answer.code, 400) << call.method << " " << call.target;
    EXPECT_EQ(answer.message(), "node groups feature is not enabled") << call.method << " " << call.target;
  }
  EXPECT_EQ(Serve({"GET", "/api/v1/node"}).code, 200) << "the node routes keep working";
}

TEST_F(NodesTest, StatusAsksTheRegistry) {
  ConfigureRegistryClient();
  // Port 0 lets the system pick a free port, so the address is read back with Url() wherever it is
  // needed.
  auto registry = tools::registry_standin::RegistryStandin::Start("127.0.0.1:0", R"({"status":{"status":"Ready"}})");
  ASSERT_TRUE(registry.ok());
  core = std::make_shared<testing::FakeCore>("", (*registry)->Url());
  ControllerApiV1 local(core, features, "1.2.3-4", 0);
  http::Router router;
  testing::MountApi(router, local);

  auto up = testing::Serve(router, {"GET", "/api/v1/status"});
  EXPECT_EQ(up.body, R"({"status":"OK","message":"","body":{"status":"Running","version":"1.2.3-4",)"
                     R"("registry_address":")" + (*registry)->Url() + R"(","registry_status":"Ready"}})"
                                                                    "\n");
  EXPECT_EQ(up.header.Get("Cache-Control"), "no-store");
  (*registry)->Stop();
  // A registry that is gone does not make the status request fail: the controller still reports
  // itself as running and puts FAIL in the registry's field alone.
  auto down = testing::Serve(router, {"GET", "/api/v1/status"});
  EXPECT_EQ(down.code, 200);
  EXPECT_EQ(down.json()["body"]["status"], "Running");
  EXPECT_EQ(down.json()["body"]["registry_status"], "FAIL");
}

}  // namespace
}  // namespace kopa::api
