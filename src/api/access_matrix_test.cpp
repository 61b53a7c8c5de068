// Who may do what to an instance under resource management: every caller
// kind against every kind of instance group, on every instance endpoint.
#include <gtest/gtest.h>

#include "api/api_test_fixture.h"

namespace kopa::api {
namespace {

// An absent group and an empty one are separate cases because the API treats them differently: an
// ordinary caller may get an instance with no group (200) but not one whose group is the empty
// string (403).
enum class GroupKind { kAbsent, kEmpty, kTeam };

// One row makes three requests, one per caller, so the 18 rows below make 54. The endpoint is a
// word that Try compares; a word it does not know is sent as a start.
struct Row {
  GroupKind group;
  std::string endpoint;
  // The status each caller gets: the super user, a member of "team", and a
  // caller of another group.
  int super, member, nonMember;
};

// Start carries the group in its request; the other endpoints act on an
// instance of that group.
const std::vector<Row> kMatrix = {
    {GroupKind::kAbsent, "list", 200, 200, 200},
    {GroupKind::kAbsent, "get", 200, 200, 200},
    {GroupKind::kAbsent, "update", 200, 200, 200},
    {GroupKind::kAbsent, "restart", 200, 200, 200},
    {GroupKind::kAbsent, "terminate", 200, 200, 200},
    {GroupKind::kAbsent, "start", 400, 400, 400},
    {GroupKind::kEmpty, "list", 200, 0, 0},  // 0: answered, but not listed
    {GroupKind::kEmpty, "get", 200, 403, 403},
    {GroupKind::kEmpty, "update", 200, 200, 200},
    {GroupKind::kEmpty, "restart", 200, 200, 200},
    {GroupKind::kEmpty, "terminate", 200, 200, 200},
    {GroupKind::kEmpty, "start", 400, 400, 400},
    {GroupKind::kTeam, "list", 200, 200, 0},
    {GroupKind::kTeam, "get", 200, 200, 403},
    {GroupKind::kTeam, "update", 200, 200, 403},
    {GroupKind::kTeam, "restart", 200, 200, 403},
    {GroupKind::kTeam, "terminate", 200, 200, 403},
    {GroupKind::kTeam, "start", 200, 200, 400},
};

// The result is stored on the instance and, for a start, also decides whether the request has a
// "group" key at all. The return after the switch is reached only by a value that is no
// enumerator.
std::optional<std::string> GroupOf(GroupKind kind) {
  switch (kind) {
    case GroupKind::kAbsent:
      return std::nullopt;
    case GroupKind::kEmpty:
      return "";
    case GroupKind::kTeam:
      return "team";
  }
  return std::nullopt;
}

std::string Describe(GroupKind kind) {
  switch (kind) {
    case GroupKind::kAbsent:
      return "group absent";
    case GroupKind::kEmpty:
      return "group \"\"";
    case GroupKind::kTeam:
      return "group \"team\"";
  }
  return "";
}

class AccessMatrixTest : public ApiTest {
 protected:

  void SetUp() override {
    ApiTest::SetUp();
    ManageResources();
  }

  // The status the caller gets; for the list, 0 when the instance is not in it.
  int Try(const Row& row, const auth::User& caller) {
    // Starts add instances to the core, and one left over from an earlier row would make the list
    // non-empty and hide an expected 0.
    core->instances.clear();
    AddInstance("i1", GroupOf(row.group));
    // Read only before the request is served, so a terminate that drops the entry cannot leave
    // this reference dangling while it is in use.
    const cent_common::Instance& instance = core->instances["i1"];
    testing::Call call;
    call.user = caller;
    if (row.endpoint == "list") {
      // The list and get rows go to the same method and path; the "id" query alone tells them
      // apart.
      call = {"GET", "/api/v1/vm", "", caller};
    } else if (row.endpoint == "get") {
      call = {"GET", "/api/v1/vm?id=i1", "", caller};
    } else if (row.endpoint == "update") {
      call = {"PUT", "/api/v1/vm?id=i1", R"({"name":"n"})", caller};
    } else if (row.endpoint == "restart") {
      call = {"POST", "/api/v1/rpc/vm/restart", R"({"instance_id":"i1"})", caller};
    } else if (row.endpoint == "terminate") {
      call = {"DELETE", "/api/v1/vm?fail=true", R"({"id":"i1"})", caller};
    } else {
      nlohmann::json body = {{"vmid", "t1"}};
      // An absent group leaves the key out, while an empty one is sent as "group":"". The matrix
      // expects 400 for both, the super user included.
      if (instance.Group) body["group"] = *instance.Group;
      call = {"POST", "/api/v1/vm", body.dump(), caller};
    }
    auto answer = Serve(call);
    // The body is parsed only for a 200, so a refused list still reports its own status instead of
    // 0.
    if (row.endpoint == "list" && answer.code == 200 && answer.json()["body"].empty()) return 0;
    return answer.code;
  }
};

TEST_F(AccessMatrixTest, CallerByGroupByEndpoint) {
  const auth::User super = auth::NewSuperUser();
  // Both ordinary callers are in "ops", so "team" against "Team" is the only difference in groups
  // between them.
  const auth::User member = Member("mia", {"ops", "team"});
  const auth::User nonMember = Member("nick", {"ops", "Team"});  // case counts
  // Try rebuilds the instance for each caller, so the super user's terminate does not turn the
  // member's into a "not found".
  for (const Row& row : kMatrix) {
    EXPECT_EQ(Try(row, super), row.super) << "super user, " << Describe(row.group) << ", " << row.endpoint;
    EXPECT_EQ(Try(row, member), row.member) << "member, " << Describe(row.group) << ", " << row.endpoint;
    EXPECT_EQ(Try(row, nonMember), row.nonMember) << "non-member, " << Describe(row.group) << ", " << row.endpoint;
  }
}

// The last two cases show which answer wins when several could apply: an empty group on start is a
// missing argument, and an unknown instance is reported as not found, though nick is in neither
// case a member of "team".
TEST_F(AccessMatrixTest, RefusalsNameTheOperationTheCallerAndTheGroup) {
  AddInstance("i1", "team");
  const auth::User nick = Member("nick", {"ops"});
  const std::vector<std::pair<testing::Call, std::string>> cases = {
      {{"GET", "/api/v1/vm?id=i1", "", nick}, R"(failed to get VM instance: "nick" is not a member of group "team")"},
      {{"PUT", "/api/v1/vm?id=i1", "{}", nick}, R"(failed to update VM instance: "nick" is not a member of group "team")"},
      {{"POST", "/api/v1/rpc/vm/restart", R"({"instance_id":"i1"})", nick},
       R"(failed to restart VM instance: "nick" is not a member of group "team")"},
      {{"DELETE", "/api/v1/vm", R"({"id":"i1"})", nick},
       R"(failed to terminate VM instance: "nick" is not a member of group "team")"},
      {{"POST", "/api/v1/vm", R"({"vmid":"t1","group":"team"})", nick},
       R"(failed to start VM: "nick" is not a member of group "team")"},
      {{"POST", "/api/v1/vm", R"({"vmid":"t1","group":""})", nick}, R"(missing required argument "Group")"},
      {{"DELETE", "/api/v1/vm", R"({"id":"gone"})", nick}, R"(instance "gone" was not found)"},
  };
  for (const auto& [call, message] : cases) {
    EXPECT_EQ(Serve(call).message(), message) << call.method << " " << call.target;
  }
  // The text of an answer does not prove that nothing was done, so the core's records are checked
  // too: no start, restart or update arrived, and i1 survived both terminate requests.
  EXPECT_TRUE(core->starts.empty());
  EXPECT_TRUE(core->restarts.empty());
  EXPECT_TRUE(core->updates.empty());
  EXPECT_TRUE(core->instances.contains("i1"));
}

TEST_F(AccessMatrixTest, StartOnANodeNeedsCreateInstanceThere) {
  resources.Grant("team", "n1", {"create_instance"});
  // A grant on the node is not enough by itself: "list" on n2 does not cover "create_instance", so
  // the start there gets a 403.
  resources.Grant("team", "n2", {"list"});
  const auth::User mia = Member("mia", {"team"});
  auto onN1 = Serve({"POST", "/api/v1/vm", R"({"vmid":"t1","group":"team","node_id":"n1"})", mia});
  EXPECT_EQ(onN1.code, 200) << onN1.body;
  auto onN2 = Serve({"POST", "/api/v1/vm", R"({"vmid":"t1","group":"team","node_id":"n2"})", mia});
  EXPECT_EQ(onN2.code, 403);
  EXPECT_EQ(onN2.message(), R"(access denied: missing resource permission "create_instance" for resource "n2")");
  EXPECT_EQ(Serve({"POST", "/api/v1/vm", R"({"vmid":"t1","group":"team","node_id":""})", mia}).code, 200)
      << "an empty node id asks for no node";
  // When the grants cannot be read, the start on n1 that succeeded above must fail with a 500,
  // neither let through nor reported as a refusal.
  FailResources(NewError("resources: store unreachable"));
  EXPECT_EQ(Serve({"POST", "/api/v1/vm", R"({"vmid":"t1","group":"team","node_id":"n1"})", mia}).code, 500);
  // The two are the start on n1 and the one with the empty node id; the 403 and the 500 started
  // nothing.
  EXPECT_EQ(core->starts.size(), 2u);
}

TEST_F(AccessMatrixTest, WithoutResourceManagementNothingIsChecked) {
  api.SetResourceManagement(nullptr);
  AddInstance("i1", "team");
  // With no groups at all, nick would get a 403 for the get and the restart below if resource
  // management were in force.
  const auth::User nick = Member("nick", {});
  EXPECT_EQ(Serve({"GET", "/api/v1/vm?id=i1", "", nick}).code, 200);
  EXPECT_EQ(Serve({"POST", "/api/v1/rpc/vm/restart", R"({"instance_id":"i1"})", nick}).code, 200);
  // This start names no group, which is a 400 under resource management, and a node on which
  // nothing was granted.
  EXPECT_EQ(Serve({"POST", "/api/v1/vm", R"({"vmid":"t1","node_id":"n9"})", nick}).code, 200);
  // The list holds i1 and the instance just started, unfiltered.
  EXPECT_EQ(Serve({"GET", "/api/v1/vm", "", nick}).json()["body"].size(), 2u);
}

}  // namespace
}  // namespace kopa::api
