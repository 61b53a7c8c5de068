// Distribution, template removal and image-saving endpoints.
#include <gtest/gtest.h>

#include "api/api_test_fixture.h"
#include "internal/handlers/json_body.h"
#include "registry-standin/standin.h"

namespace kopa::api {
namespace {

using namespace std::chrono_literals;

using DistributionTest = ApiTest;

// Runs without ManageResources(), so a request needs neither a group nor a user. The rows share
// one core and run in order, and the checks after the loop rely on the last two rows being the
// ones that succeed.
TEST_F(DistributionTest, Distribute) {
  AddNode("n1");
  AddNode("n2");
  struct Case {
    std::string body;
    int code;
    std::string message;
  };
  // The rows cover bad JSON, a missing template, an unknown group and a node list that matches no
  // known node. The parse error comes back bare here, while the remove and image endpoints put
  // "failed to parse json: " in front of it.
  const std::vector<Case> cases = {
      {"[", 400, "unexpected EOF"},
      {R"({"group":"x"})", 400, "missing required argument: template_id"},
      {R"({"template_id":"t1","group_id":"nope"})", 400, "No such group nope"},
      {R"({"template_id":"t1","node_ids":["n9"]})", 400, "no nodes to distribute to"},
      {R"({"template_id":"t1","node_ids":["n2"]})", 200, ""},
      {R"({"template_id":"t1"})", 200, ""},
  };
  for (const auto& c : cases) {
    auto answer = Serve({"POST", "/api/v1/registry/vm/distribute", c.body});
    EXPECT_EQ(answer.code, c.code) << c.body;
    EXPECT_EQ(answer.message(), c.message) << c.body;
    EXPECT_EQ(answer.header.Get("Cache-Control"), "no-store") << c.body;
  }
  // Counting from the end ties these checks to the last two rows whatever entries came before. The
  // last row named no nodes and reached n1 and n2; the one before it asked for n2 alone.
  EXPECT_EQ(core->distributedTo.back(), (std::vector<std::string>{"n1", "n2"})) << "no list: every node";
  EXPECT_EQ(core->distributedTo[core->distributedTo.size() - 2], std::vector<std::string>{"n2"});

  // With the feature blocked the answer is about the feature, not "No such group g", so the
  // feature check comes before the group lookup.
  features->Block("groups");
  EXPECT_EQ(Serve({"POST", "/api/v1/registry/vm/distribute", R"({"template_id":"t1","group_id":"g"})"}).message(),
            "node groups feature is not enabled");
  // The same core call is made to fail twice to show how the error's type picks the status: an
  // access denial becomes 403, a plain error 500.
  core->Fail("DistributeTemplateToNodes", cent_common::NewAccessDeniedError("registry forbidden: t1"));
  EXPECT_EQ(Serve({"POST", "/api/v1/registry/vm/distribute", R"({"template_id":"t1"})"}).code, 403);
  core->Fail("DistributeTemplateToNodes", NewError("queue n1 unavailable"));
  EXPECT_EQ(Serve({"POST", "/api/v1/registry/vm/distribute", R"({"template_id":"t1"})"}).code, 500);
}

// Covers the narrowing of the target nodes to those on which the caller's group holds the
// "distribute" permission.
TEST_F(DistributionTest, DistributeUnderResourceManagement) {
  for (const char* id : {"n1", "n2", "n3"}) AddNode(id);
  // The three nodes differ in what team holds: "distribute" on n1, just "list" on n2 and nothing
  // on n3. So n1 is the one valid target for mia, and n2 shows that some other permission is not
  // enough.
  resources.Grant("team", "n1", {"distribute"});
  resources.Grant("team", "n2", {"list"});
  ManageResources();
  const auth::User mia = Member("mia", {"team"});
  struct Case {
    std::string body;
    int code;
    std::string message;
  };
  // Group checks come first, then the nodes. Asking for n2 and n3 leaves nothing permitted and
  // gives 403. Asking for n1, n2, n1 drops n2 and the repeated n1, and giving no list starts from
  // all three nodes and also ends at n1.
  const std::vector<Case> cases = {
      {R"({"template_id":"t1"})", 400, R"(missing required argument "Group")"},
      {R"({"template_id":"t1","group":"other"})", 403,
       R"(failed to start template distribution: "mia" is not a member of group "other")"},
      {R"({"template_id":"t1","group":"team","node_ids":["n2","n3"]})", 403,
       "failed to start template distribution: no node resources assigned"},
      {R"({"template_id":"t1","group":"team","node_ids":["n1","n2","n1"]})", 200, ""},
      {R"({"template_id":"t1","group":"team"})", 200, ""},
  };
  for (const auto& c : cases) {
    auto answer = Serve({"POST", "/api/v1/registry/vm/distribute", c.body, mia});
    EXPECT_EQ(answer.code, c.code) << c.body;
    EXPECT_EQ(answer.message(), c.message) << c.body;
  }
  // Two entries for five rows show that the three refused requests recorded no distribution. This
  // is an ASSERT because the next lines index into the vector.
  ASSERT_EQ(core->distributedTo.size(), 2u);
  EXPECT_EQ(core->distributedTo[0], std::vector<std::string>{"n1"}) << "the permitted nodes, once each";
  EXPECT_EQ(core->distributedTo[1], std::vector<std::string>{"n1"});

  // The grant is on n9, which was not added as a node, so nick's permitted set and the known nodes
  // have nothing in common. With no node_ids in the request this ends in the core's 400, unlike
  // the 403 above for an explicit list.
  const auth::User nick = Member("nick", {"team2"});
  resources.Grant("team2", "n9", {"distribute"});
  auto none = Serve({"POST", "/api/v1/registry/vm/distribute", R"({"template_id":"t1","group":"team2"})", nick});
  EXPECT_EQ(none.code, 400) << "no accessible node among all: the core finds none";
  EXPECT_EQ(none.message(), "no nodes to distribute to");
}

// Follows two distributions through listing, reading by id and cancelling, as seen by a member of
// the owning group and by an outsider.
TEST_F(DistributionTest, StatusAndCancel) {
  AddNode("n1");
  ManageResources();
  // The super user can start distributions for "team" and "other" without belonging to either,
  // which gives the test records of both groups from one caller.
  const auth::User super = auth::NewSuperUser();
  auto first = Serve({"POST", "/api/v1/registry/vm/distribute", R"({"template_id":"t1","group":"team"})", super});
  auto second = Serve({"POST", "/api/v1/registry/vm/distribute", R"({"template_id":"t2","group":"other"})", super});
  const std::string teamId = first.json()["body"]["request_id"];
  const std::string otherId = second.json()["body"]["request_id"];
  core->distributions[otherId].Request.Group.reset();  // a distribution without a group

  const auth::User mia = Member("mia", {"team"});
  const auth::User nick = Member("nick", {"ops"});
  // mia gets both records: one belongs to her group and the other has no group, which hides it
  // from nobody here. The second started comes first in the list.
  auto forMia = Serve({"GET", "/api/v1/registry/vm/distribute", "", mia});
  ASSERT_EQ(forMia.code, 200);
  ASSERT_EQ(forMia.json()["body"].size(), 2u);
  EXPECT_EQ(forMia.json()["body"][0]["request"]["request_id"], otherId) << "newest first";
  EXPECT_EQ(forMia.json()["body"][1]["request"]["group"], "team");
  EXPECT_EQ(forMia.json()["body"][1]["distribute_status"]["n1"],
            nlohmann::json::parse(R"({"status":false,"progress":0})"));
  // nick is in neither group, so the team record is filtered out and the one without a group
  // remains.
  EXPECT_EQ(Serve({"GET", "/api/v1/registry/vm/distribute", "", nick}).json()["body"].size(), 1u);

  // Filtering is for the list; asking for a hidden record by its id is refused openly with 403.
  auto refused = Serve({"GET", "/api/v1/registry/vm/distribute?id=" + teamId, "", nick});
  EXPECT_EQ(refused.code, 403);
  EXPECT_EQ(refused.message(),
            R"(failed to get template distribution status: "nick" is not a member of group "team")");
  EXPECT_EQ(Serve({"GET", "/api/v1/registry/vm/distribute?id=" + teamId, "", mia}).code, 200);
  // An unknown id is a 400 when reading the status, while cancelling a distribution that is gone
  // gives 404 below.
  EXPECT_EQ(Serve({"GET", "/api/v1/registry/vm/distribute?id=nope", "", mia}).code, 400);

  auto cancelRefused = Serve({"DELETE", "/api/v1/registry/vm/distribute?id=" + teamId, "", nick});
  EXPECT_EQ(cancelRefused.code, 403);
  EXPECT_EQ(cancelRefused.message(), "failed to cancel distribution requestId \"" + teamId +
                                         R"(": "nick" is not a member of group "team")");
  // This request carries no user and no id; the missing argument is what gets reported.
  EXPECT_EQ(Serve({"DELETE", "/api/v1/registry/vm/distribute"}).message(), "missing required argument: id");
  auto cancelled = Serve({"DELETE", "/api/v1/registry/vm/distribute?id=" + teamId, "", mia});
  ASSERT_EQ(cancelled.code, 200);
  EXPECT_NE(cancelled.json()["body"]["request_id"], teamId) << "the cancel request's own id";
  // The first cancel took the distribution away, so repeating it with the same id finds nothing,
  // even for a member of the group.
  auto again = Serve({"DELETE", "/api/v1/registry/vm/distribute?id=" + teamId, "", mia});
  EXPECT_EQ(again.code, 404);
  EXPECT_EQ(again.message(), "distribute request not found");

  core->distributions.clear();
  EXPECT_EQ(Serve({"GET", "/api/v1/registry/vm/distribute"}).json()["body"], nullptr) << "none left: null";
}

// The second argument of AddNode lists the templates a node holds: t1 is on n1 and n3, and n2
// holds t2.
TEST_F(DistributionTest, RemoveFromNodes) {
  AddNode("n1", {"t1"});
  AddNode("n2", {"t2"});
  AddNode("n3", {"t1"});
  EXPECT_EQ(Serve({"DELETE", "/api/v1/registry/vm/remove"}).message(), "missing required argument: id");
  // Without a body the request goes to the nodes that hold the template, so n2 is left out and two
  // requests are counted.
  auto all = Serve({"DELETE", "/api/v1/registry/vm/remove?id=t1"});
  EXPECT_EQ(all.json()["body"], nlohmann::json::parse(R"({"requests_sent":2,"node_ids":["n1","n3"]})"));
  // The optional body narrows the removal to the nodes it names.
  auto some = Serve({"DELETE", "/api/v1/registry/vm/remove?id=t1", R"({"node_ids":["n3"]})"});
  EXPECT_EQ(some.json()["body"]["node_ids"], nlohmann::json({"n3"}));
  // The JSON value itself is complete here; what follows it must still be rejected, so a body is
  // read to its end and not just to the closing brace.
  EXPECT_EQ(Serve({"DELETE", "/api/v1/registry/vm/remove?id=t1", R"({"node_ids":["n3"]} x)"}).message(),
            "failed to parse json: invalid character 'x' after top-level value");
  // One byte over the limit is enough to be refused. The body is all spaces, so the error has to
  // come from its size and not from a syntax error met earlier.
  EXPECT_EQ(Serve({"DELETE", "/api/v1/registry/vm/remove?id=t1", std::string(handlers::kMaxJsonBodyBytes + 1, ' ')}).message(),
            "failed to read request body: http: request body too large");
  core->Fail("DeleteTemplateFromNodes", NewError("store down"));
  EXPECT_EQ(Serve({"DELETE", "/api/v1/registry/vm/remove?id=t1"}).code, 500);
}

// Checks how each kind of failure maps to a status, and that a script sent with the request stays
// out of the log.
TEST_F(DistributionTest, SaveImage) {
  AddInstance("i1", "team");
  AddInstance("i2", std::nullopt);
  // Puts i2 in a state other than "Started", which the 412 row below depends on.
  core->instances["i2"].State = "Pulling";
  struct Case {
    std::string body;
    int code;
    std::string message;
  };
  // A save needs either a new template name or a target. An unknown instance is 404 and one in the
  // wrong state 412. The last row sends a script as well and must still succeed.
  const std::vector<Case> cases = {
      {"{", 400, "failed to parse json: unexpected EOF"},
      {R"({"id":"i1"})", 400, "missing required argument: new_template_name / target_vm_id"},
      {R"({"id":"nope","new_template_name":"n"})", 404, "Instance not found"},
      {R"({"id":"i2","new_template_name":"n"})", 412, "Instance i2 is not in 'Started' State"},
      {R"({"id":"i1","new_template_name":"n","script":"secret-script"})", 200, ""},
  };
  for (const auto& c : cases) {
    auto answer = Serve({"POST", "/api/v1/image", c.body});
    EXPECT_EQ(answer.code, c.code) << c.body;
    EXPECT_EQ(answer.message(), c.message) << c.body;
  }
  // The first argument is the architecture of the running instance and the second that of the
  // target template, as the expected message shows. The caller gets this text with a 400.
  core->Fail("SaveImage", MakeError<IncompatibleSaveImageArchitecture>("amd64", "arm64"));
  auto arch = Serve({"POST", "/api/v1/image", R"({"id":"i1","target_vm_id":"t1"})"});
  EXPECT_EQ(arch.code, 400);
  EXPECT_EQ(arch.message(),
            "can not perform save image due to incompatible architecture. Running instance arch is amd64 and target "
            "template arch is arm64");
  core->Fail("SaveImage", NewError("queue down"));
  // Declared outside the lambda so that the answer can be checked after Logged() has returned the
  // captured text.
  testing::Answer failed;
  std::string logged = Logged([&] {
    failed = Serve({"POST", "/api/v1/image", R"({"id":"i1","new_template_name":"n","script":"secret-script"})"});
  });
  EXPECT_EQ(failed.code, 500);
  // The log line must identify the request by its instance but leave out the script text, which
  // may hold secrets.
  EXPECT_NE(logged.find("failed to save image for {InstanceID:i1"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("secret-script"), std::string::npos) << logged;
}

// Reads saves back one by one and as a list, first without resource management and then with it.
// i1 belongs to team and i2 to no group, so the two saves differ in who may see them.
TEST_F(DistributionTest, SaveImageStatuses) {
  AddInstance("i1", "team");
  AddInstance("i2", std::nullopt);
  const std::string teamSave = Serve({"POST", "/api/v1/image", R"({"id":"i1","new_template_name":"n"})"})
                                   .json()["body"]["request_id"];
  Serve({"POST", "/api/v1/image", R"({"id":"i2","new_template_name":"m"})"});

  auto one = Serve({"GET", "/api/v1/image?id=" + teamSave});
  ASSERT_EQ(one.code, 200);
  EXPECT_EQ(one.json()["body"]["status"], "pending");
  EXPECT_EQ(one.json()["body"]["error"], nullptr);
  EXPECT_TRUE(one.json()["body"]["request"].contains("ReserveExpiryTimestamp")) << one.body;
  EXPECT_FALSE(one.json()["body"].contains("Group"));
  // An unknown id is a success with a null body, not a 404. The whole text is compared, including
  // the newline that ends it.
  EXPECT_EQ(Serve({"GET", "/api/v1/image?id=nope"}).body, R"({"status":"OK","message":"","body":null})"
                                                          "\n");
  EXPECT_EQ(Serve({"GET", "/api/v1/image"}).json()["body"].size(), 2u);
  // A read that fails is no answer that the request does not exist.
  core->Fail("GetSaveImageStatus", NewError("GetSaveImageStatus: Error communicating with DB: store down"));
  testing::Answer failed;
  // The caller gets a fixed message, and the store's own error text must appear in the log
  // together with the request id.
  std::string logged = Logged([&] { failed = Serve({"GET", "/api/v1/image?id=" + teamSave}); });
  EXPECT_EQ(failed.code, 500);
  EXPECT_EQ(failed.body, R"({"status":"FAIL","message":"Internal server error"})"
                         "\n");
  EXPECT_NE(logged.find("failed to get save image status for request \"" + teamSave +
                        "\": GetSaveImageStatus: Error communicating with DB: store down"),
            std::string::npos)
      << logged;
  // The same read is used again below and has to reach the stored saves, so the failure set above
  // is dropped first.
  core->ClearFailures();

  ManageResources();
  const auth::User nick = Member("nick", {"ops"});
  auto refused = Serve({"GET", "/api/v1/image?id=" + teamSave, "", nick});
  EXPECT_EQ(refused.code, 403);
  EXPECT_EQ(refused.message(), R"(failed to get save image status: "nick" is not a member of group "team")");
  // The save of i2 has no group and stays visible to nick; the save for team is left out.
  EXPECT_EQ(Serve({"GET", "/api/v1/image", "", nick}).json()["body"].size(), 1u);
  core->saves.clear();
  // An empty list is encoded differently in the two modes: null under resource management, and []
  // once it is switched off.
  EXPECT_EQ(Serve({"GET", "/api/v1/image", "", nick}).json()["body"], nullptr);
  api.SetResourceManagement(nullptr);
  EXPECT_EQ(Serve({"GET", "/api/v1/image"}).json()["body"], nlohmann::json::array());
}

class SaveImageTargetTest : public DistributionTest {
 protected:
  // GoogleTest calls this once, before the first test of the suite, so the registry client is
  // configured before a test here uses it.
  static void SetUpTestSuite() { ConfigureRegistryClient(); }
};

// Saving onto an existing template needs two things at once: membership in the instance's group
// and "save_image" on the target template. Each caller below has a different share of them.
TEST_F(SaveImageTargetTest, ATargetTemplateNeedsSaveImageOnIt) {
  // Port 0 lets the system choose a free port, so the address is known only after the start and is
  // passed on through the setting below. Both groups can reach t1, but just builders may save onto
  // it.
  auto started = tools::registry_standin::RegistryStandin::Start("127.0.0.1:0", R"({"groups": [{"name": "team"}, {"name": "builders"}], "resources": {
      "team": [{"id": "t1", "id_type": "id", "type": "template", "permissions": ["list"]}],
      "builders": [{"id": "t1", "id_type": "id", "type": "template", "permissions": ["save_image"]}]}})");
  ASSERT_TRUE(started.ok());
  auto& registry = *started;
  core->settings["LocalRegistryAddress"] = registry->Url();
  AddInstance("i1", "team");
  ManageResources();
  const std::string body = R"({"id":"i1","target_vm_id":"t1"})";

  // mia is in the instance's group, yet team holds only "list" on t1, so the template's permission
  // is what stops her.
  auto refused = Serve({"POST", "/api/v1/image", body, Member("mia", {"team"})});
  EXPECT_EQ(refused.code, 403);
  EXPECT_EQ(refused.message(), R"(access denied: missing resource permission "save_image" for resource "t1")");
  for (const auto& seen : registry->Seen()) {
    EXPECT_FALSE(seen.header.Has("X-Auth-User")) << "asked as the controller itself";
  }
  // The two conditions may be met by different groups: team gives access to the instance and
  // builders the permission on t1.
  EXPECT_EQ(Serve({"POST", "/api/v1/image", body, Member("mia", {"team", "builders"})}).code, 200);
  EXPECT_EQ(Serve({"POST", "/api/v1/image", body, auth::NewSuperUser()}).code, 403)
      << "the super user has no groups to grant it";
  // The reverse of the first case: builders may save onto t1, but nick is not in the instance's
  // group.
  auto outsider = Serve({"POST", "/api/v1/image", body, Member("nick", {"builders"})});
  EXPECT_EQ(outsider.message(), R"(user is not part of instance's group "team")");
  EXPECT_EQ(Serve({"POST", "/api/v1/image", R"({"id":"nope","new_template_name":"n"})", auth::NewSuperUser()}).code,
            500)
      << "under resource management a missing instance is an internal error";
  registry->Stop();
}

}  // namespace
}  // namespace kopa::api
