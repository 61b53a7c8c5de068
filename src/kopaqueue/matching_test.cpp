/*
 * Exercises scoreTasks on hand-built ready entries, without a store or a queue. A start request is
 * encoded into an entry as the store would hold it, scored against one fixed node description, and
 * reduced to a single number, so a criterion can be checked by changing one field of the request.
 * The tests that read the log raise its level first and reset the logging at their end, so that
 * the setting does not carry over into later tests.
 */
#include "kopaqueue/matching.h"

#include <gtest/gtest.h>

#include <functional>

#include "auth/user.h"
#include "db/testing/store_testing.h"
#include "kopaqueue/values.h"

namespace kopa::kopaqueue {
namespace {

using cent_common::QueueQuery;
using cent_common::StartVmRequest;
using db::testing::Count;
using db::testing::Logged;
using db::testing::LogToStderr;

// A ready entry holding a start request for arm64 made as edit says.
ReadyEntry StartEntry(const std::string& requestID, const std::function<void(StartVmRequest&)>& edit = {}) {
  // The starting values fit the node of NodeQuery and score 0: the architecture matches and
  // "tpl-plain" is not among its preferred templates. What a case scores therefore comes from its
  // edit alone.
  auto task = std::make_shared<StartVmRequest>();
  task->RequestId = requestID;
  task->InstanceId = "inst-" + requestID;
  task->Arch = "arm64";
  task->SourceVmId = "tpl-plain";
  // The default edit is an empty std::function, and calling an empty one throws, hence the check.
  if (edit) edit(*task);
  auto value = Encode(task);
  EXPECT_TRUE(value.ok());
  // The key has to start with "queue", or scoreTasks drops the entry before decoding it. No
  // decoded task is handed over, so the value goes through DecodeValue.
  return ReadyEntry{"queue/cmd/ready/1000/" + requestID, value.ok() ? *value : "", 7};
}

QueueQuery NodeQuery() {
  QueueQuery query;
  query.NodeID = "n1";
  query.Arch = "arm64";
  query.VLANs = {"10", "20"};
  query.USBDevices = {"usbA"};
  query.Groups = {"g1"};
  // The double entry is deliberate input: scoring counts occurrences, so tplA is worth 2 and tplB
  // 1.
  query.Prefer = {"tplA", "tplA", "tplB"};
  return query;
}

// The score of the one entry, or -1 when it was left out.
int64_t ScoreOf(const ReadyEntry& entry, const QueueQuery& query, const Context& ctx = Context::Background()) {
  // Scores start at 0 and are only added to, so -1 cannot be mistaken for the score of a kept
  // entry.
  auto scored = scoreTasks(ctx, {entry}, query);
  EXPECT_LE(scored.size(), 1u);
  return scored.empty() ? -1 : scored.front().score;
}

TEST(ScoreTasksTest, FiltersAndScoresEachCriterionOfTheNode) {
  struct Case {
    std::string name;
    std::function<void(StartVmRequest&)> edit;
    int64_t score;  // -1: left out
  };
  const std::vector<Case> cases = {
      {"nothing asked", {}, 0},
      {"pinned to this node", [](auto& t) { t.NodeId = "n1"; }, 10},
      {"pinned to another node", [](auto& t) { t.NodeId = "n2"; }, -1},
      // The stream leaves empty texts out, so an empty node id arrives as none.
      {"pinned to an empty node id", [](auto& t) { t.NodeId = ""; }, 0},
      {"another architecture", [](auto& t) { t.Arch = "amd64"; }, -1},
      {"no architecture", [](auto& t) { t.Arch = ""; }, -1},
      {"a VLAN of the node", [](auto& t) { t.VLANTag = "20"; }, 10},
      {"a VLAN the node lacks", [](auto& t) { t.VLANTag = "30"; }, -1},
      {"a USB device of the node", [](auto& t) { t.USBDevice = "usbA"; }, 2},
      {"a USB device the node lacks", [](auto& t) { t.USBDevice = "usbB"; }, -1},
      {"an empty USB device name", [](auto& t) { t.USBDevice = ""; }, 0},
      {"a node group of the node", [](auto& t) { t.GroupID = "g1"; }, 2},
      {"a node group the node is not in", [](auto& t) { t.GroupID = "g2"; }, -1},
      {"a template preferred twice", [](auto& t) { t.SourceVmId = "tplA"; }, 2},
      {"a template preferred once", [](auto& t) { t.SourceVmId = "tplB"; }, 1},
      {"everything at once",
       [](auto& t) {
         // Node 10, VLAN 10, USB device 2, node group 2 and the twice listed template 2 add up to
         // 26.
         t.NodeId = "n1";
         t.VLANTag = "10";
         t.USBDevice = "usbA";
         t.GroupID = "g1";
         t.SourceVmId = "tplA";
       },
       26},
      {"a permission group, asked without a user", [](auto& t) { t.Group = "team"; }, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScoreOf(StartEntry("r", c.edit), NodeQuery()), c.score) << c.name;
  }

  // An empty architecture is compared like any other text and is no wildcard: it matches an empty
  // one, while an arm64 task is refused by a node that names none.
  QueueQuery noArch = NodeQuery();
  noArch.Arch = "";
  EXPECT_EQ(ScoreOf(StartEntry("r", [](auto& t) { t.Arch = ""; }), noArch), 0) << "both architectures empty";
  EXPECT_EQ(ScoreOf(StartEntry("r"), noArch), -1);
  QueueQuery caseDiffers = NodeQuery();
  caseDiffers.NodeID = "N1";
  EXPECT_EQ(ScoreOf(StartEntry("r", [](auto& t) { t.NodeId = "n1"; }), caseDiffers), -1) << "exact bytes";
}

TEST(ScoreTasksTest, ATaskOfAPermissionGroupIsOnlyForItsMembersAndTheSuperUser) {
  // The message about a skipped group is logged at V(2), so a lower level would leave nothing to
  // count.
  LogToStderr(2);
  ReadyEntry entry = StartEntry("r", [](auto& t) { t.Group = "team"; });
  Context none = Context::Background();
  EXPECT_EQ(ScoreOf(entry, NodeQuery(), none), 0) << "no user in the request";
  EXPECT_EQ(ScoreOf(entry, NodeQuery(), auth::ContextWithUser(none, auth::NewSuperUser())), 0);
  EXPECT_EQ(ScoreOf(entry, NodeQuery(), auth::ContextWithUser(none, auth::User("alice", {"x", "team"}))), 0);
  std::string logged = Logged([&] {
    EXPECT_EQ(ScoreOf(entry, NodeQuery(), auth::ContextWithUser(none, auth::User("bob", {"other", "x"}))), -1);
  });
  EXPECT_EQ(Count(logged,
                  "skipping task not in group scope: instance id \"inst-r\", instance group \"team\", user groups "
                  "[other x]"),
            1)
      << logged;
  // Without a group on the task the user is not asked for access at all.
  EXPECT_EQ(ScoreOf(StartEntry("r"), NodeQuery(), auth::ContextWithUser(none, auth::User("bob", {"other"}))), 0)
      << "a task of no group is for everyone";
  klog::testing::Reset();
}

TEST(ScoreTasksTest, OtherTasksAndBadValuesAreLoggedEveryTimeEmptyValuesAndOtherKeysSilently) {
  LogToStderr(0);
  auto restart = std::make_shared<cent_common::RestartVmRequest>();
  restart->RequestId = "rst-1";
  auto restartValue = Encode(restart);
  ASSERT_TRUE(restartValue.ok());
  std::vector<ReadyEntry> page = {
      ReadyEntry{"queue/cmd/ready/1000/rst", *restartValue, 3},
      ReadyEntry{"queue/cmd/ready/1000/bad", "not base64!", 4},
      ReadyEntry{"queue/cmd/ready/1000/empty", "", 5},
      StartEntry("fits"),
  };
  // This entry would score if its key were accepted, so only the key's prefix can keep it out.
  page.push_back(StartEntry("elsewhere"));
  page.back().key = "other/cmd/ready/1000/elsewhere";
  // The second round shows that a bad entry is reported again, not just the first time it is seen.
  for (int round = 0; round < 2; ++round) {
    std::vector<ScoredTask> scored;
    std::string logged = Logged([&] { scored = scoreTasks(Context::Background(), page, NodeQuery()); });
    ASSERT_EQ(scored.size(), 1u);
    EXPECT_EQ(scored.front().entry.key, "queue/cmd/ready/1000/fits");
    EXPECT_EQ(scored.front().task->InstanceId, "inst-fits");
    EXPECT_EQ(Count(logged, "A task that is not a startVMTask in query rst-1 queue/cmd/ready/1000/rst"), 1) << logged;
    // The expected text is taken from Decode itself, so the test does not depend on the wording of
    // the error.
    auto decodeError = Decode("not base64!");
    ASSERT_FALSE(decodeError.ok());
    EXPECT_EQ(Count(logged, decodeError.error().Message()), 1) << logged;
    // One line for the restart request and one for the undecodable value; the empty value and the
    // foreign key add none.
    EXPECT_EQ(Count(logged, "\n"), 2) << "nothing else is logged: " << logged;
  }
  klog::testing::Reset();
}

}  // namespace
}  // namespace kopa::kopaqueue
