/*
 * Runs the group store, its cache and its controllers against the store that the StoreTest fixture
 * supplies. Some tests drive a DBBackend directly to pin down keys and version order; others go
 * through a Controller, whose watcher and reloader threads work in the background. Effects of
 * those threads and of the clean-up are therefore polled for with Eventually, while the outcome of
 * a write is checked at once.
 */
#include "auth/authorization/group/group.h"

#include <gtest/gtest.h>

#include "db/etcd_client.h"
#include "db/testing/store_test.h"
#include "db/testing/store_testing.h"
#include "support/etcd_server.h"
#include "support/eventually.h"
#include "support/go_peer.h"

namespace kopa::auth::group {
namespace {

using namespace std::chrono_literals;
using kopa::testing::Eventually;

class GroupStoreTest : public db::testing::StoreTest {
 protected:
  // Reads the keys straight from the store, past the cache of the controller under test.
  std::vector<std::string> Keys(const std::string& prefix = std::string(kKeyPrefix)) {
    return dao_->GetKeysWithPrefix(prefix).value_or({});
  }
  // Shorter than the default 20 ms, 250 ms and 1 s, so that reloads and retries fit well inside
  // the polling limits below.
  static ControllerSettings Fast() { return {.settle = 5ms, .max_delay = 50ms, .retry_pause = 100ms}; }
};

TEST_F(GroupStoreTest, SetStoresVersionsUnderTrimmedLowerCaseNames) {
  Controller gc(NewDBBackend(dao_), Fast());
  Group g{.Name = "  DevOps\t", .Permissions = {"start_vm", "Start_VM"}};
  ASSERT_TRUE(gc.Set(g).ok());
  EXPECT_EQ(g.Name, "devops") << "the record given is changed in place";
  std::vector<std::string> keys = Keys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_TRUE(keys[0].starts_with("permissionGroups/devops/"));
  // Nanoseconds since 1970 have 19 digits from 2001 until int64_t runs out in 2262. This equal
  // length is what lets keys sorted as text stand in time order.
  EXPECT_EQ(keys[0].size(), std::string("permissionGroups/devops/").size() + 19) << keys[0];

  for (std::string_view name : {"devops", "DEVOPS", "DevOps"}) {
    auto got = gc.Get(name);
    ASSERT_TRUE(got.ok() && *got) << name;
    EXPECT_EQ((*got)->group.Permissions, (std::vector<std::string>{"start_vm", "Start_VM"}));
    EXPECT_EQ((*got)->key, keys[0]);
  }
  EXPECT_FALSE(*gc.Get(" devops")) << "reads lower-case, they do not trim";
  EXPECT_TRUE(HasPermission((*gc.Get("devops"))->group, "start_vm"));
  EXPECT_FALSE(HasPermission((*gc.Get("devops"))->group, "START_VM"));
}

TEST_F(GroupStoreTest, UnusableNamesAreRefusedWithNothingWritten) {
  Controller gc(NewDBBackend(dao_), Fast());
  struct Case {
    std::string name;
    std::string error;
  };
  // Names are trimmed before they are judged: " \t " becomes empty and gets the empty-name
  // message, and " . " is quoted back as ".".
  const std::vector<Case> cases = {
      {"", "Can't create a group with empty name"},
      {" \t ", "Can't create a group with empty name"},
      {"admins/x", "invalid group name \"admins/x\": must not be empty, \".\" or \"..\", or contain \"/\""},
      {"..", "invalid group name \"..\": must not be empty, \".\" or \"..\", or contain \"/\""},
      {" . ", "invalid group name \".\": must not be empty, \".\" or \"..\", or contain \"/\""},
  };
  for (const Case& c : cases) {
    Group g{.Name = c.name, .Permissions = {"start_vm"}};
    Error err = gc.Set(g);
    EXPECT_EQ(err.Message(), c.error) << c.name;
    // The type matters as well as the text: the HTTP handler answers 400 for a GroupError and 500
    // for other errors of Set.
    EXPECT_NE(err.As<GroupError>(), nullptr) << c.name;
  }
  EXPECT_TRUE(Keys().empty());
  EXPECT_EQ(gc.Delete("").Message(), "Group name is empty");
  EXPECT_NE(gc.Delete("a/b").As<GroupError>(), nullptr);
  // Reads of such names find nothing and touch no key.
  EXPECT_FALSE(*gc.Get("../x"));
  EXPECT_FALSE(*gc.Get(""));
}

TEST_F(GroupStoreTest, OldVersionsAreCleanedToTwentyAndTheNewestIsTheGroup) {
  auto backend = NewDBBackend(dao_);
  Controller gc(backend, Fast());
  for (int i = 0; i < 25; ++i) {
    Group g{.Name = "ops", .Permissions = {"p" + std::to_string(i)}};
    ASSERT_TRUE(gc.Set(g).ok());
  }
  // The clean-up runs behind the writes, so the count is waited for. Of p0 to p24, the oldest five
  // go.
  EXPECT_TRUE(Eventually([&] { return Keys().size() == kVersionsKept; }, 10s)) << Keys().size();
  EXPECT_EQ((*gc.Get("ops"))->group.Permissions, std::vector<std::string>{"p24"});
  // Asked of the backend as well, which has no cache and so shows what the store itself holds.
  EXPECT_EQ((*backend->Get("ops"))->group.Permissions, std::vector<std::string>{"p24"});
}

TEST_F(GroupStoreTest, AWriterWhoseClockRunsBehindStillWritesTheNewestVersion) {
  // The second writer's clock reads 1000000000 s, but it sees a version at 2000000000 s and writes
  // one nanosecond past it; its next write goes one further, to the ending 2 checked below.
  FakeClock ahead(Time::FromUnix(2'000'000'000));
  FakeClock behind(Time::FromUnix(1'000'000'000));
  DBBackend a(dao_, ahead);
  DBBackend b(NewDao(), behind);
  ASSERT_TRUE(a.Set({.Name = "ops", .Permissions = {"first"}}).ok());
  ASSERT_TRUE(b.Set({.Name = "ops", .Permissions = {"second"}}).ok());
  ASSERT_TRUE(b.Set({.Name = "ops", .Permissions = {"third"}}).ok());
  for (DBBackend* backend : {&a, &b}) {
    auto got = backend->Get("ops");
    ASSERT_TRUE(got.ok() && *got);
    EXPECT_EQ((*got)->group.Permissions, std::vector<std::string>{"third"});
  }
  std::vector<std::string> keys = Keys();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0], "permissionGroups/ops/2000000000000000000");
  EXPECT_EQ(keys[2], "permissionGroups/ops/2000000000000000002");
}

TEST_F(GroupStoreTest, ListGivesTheNewestVersionOfEachName) {
  auto backend = NewDBBackend(dao_);
  ASSERT_TRUE(backend->Set({.Name = "b", .Permissions = {"old"}}).ok());
  ASSERT_TRUE(backend->Set({.Name = "a", .Permissions = {"x"}}).ok());
  ASSERT_TRUE(backend->Set({.Name = "b", .Permissions = {"new"}}).ok());
  ASSERT_TRUE(backend->Set({.Name = "ab", .Permissions = {"y"}}).ok());
  auto listed = backend->List();
  ASSERT_TRUE(listed.ok());
  std::vector<std::string> seen;
  for (const StoredGroup& s : *listed) seen.push_back(s.group.Name + "=" + s.group.Permissions.front());
  // The older "b" is passed over. "a" precedes "ab" because their keys first differ at "/" against
  // "b", and "/" sorts lower.
  EXPECT_EQ(seen, (std::vector<std::string>{"a=x", "ab=y", "b=new"}));
}

TEST_F(GroupStoreTest, StoredGroupsTravelBothWaysWithGo) {
  // Go writes a version; we read it as the group.
  auto go_stream = kopa::testing::CallGoPeer("auth.gob", R"(group
{"name":"ops","permissions":["start_vm","mac_address"]})");
  ASSERT_TRUE(go_stream.ok) << go_stream.out;
  // Put before the controller is made, so that its first load already finds the group. Set will
  // place its own version above this one, whatever the clock reads.
  ASSERT_TRUE(dao_->Put("permissionGroups/ops/1700000000000000000", go_stream.out).ok());
  Controller gc(NewDBBackend(dao_), Fast());
  auto got = gc.Get("ops");
  ASSERT_TRUE(got.ok() && *got);
  EXPECT_EQ((*got)->group.Permissions, (std::vector<std::string>{"start_vm", "mac_address"}));

  // We write the next version; Go reads it.
  Group g{.Name = "ops", .Permissions = {"list_vms"}};
  ASSERT_TRUE(gc.Set(g).ok());
  std::vector<std::string> keys = Keys();
  ASSERT_EQ(keys.size(), 2u);
  // Fetched through the base client to get the stored bytes undecoded, as the Go side must decode
  // them itself.
  auto raw = dao_->BaseClient::Get(keys.back());
  ASSERT_TRUE(raw.ok() && raw->kvs.size() == 1);
  auto go_json = kopa::testing::CallGoPeer("auth.json", "group\n" + raw->kvs[0].value);
  ASSERT_TRUE(go_json.ok) << go_json.out;
  EXPECT_EQ(go_json.out, R"({"name":"ops","permissions":["list_vms"]})");
  // A group without permissions must reach Go as a nil list, which its JSON shows as null and not
  // as [].
  Group empty{.Name = "none"};
  ASSERT_TRUE(gc.Set(empty).ok());
  raw = dao_->BaseClient::Get(Keys("permissionGroups/none/").front());
  EXPECT_EQ(kopa::testing::CallGoPeer("auth.json", "group\n" + raw->kvs[0].value).out,
            R"({"name":"none","permissions":null})");
}

TEST_F(GroupStoreTest, NamesFromKeysAreDistinctAndSorted) {
  EXPECT_EQ(
      namesFromKeys({"permissionGroups/b/2", "permissionGroups/a/1", "permissionGroups/b/1", "permissionGroups/a-b/3"}),
      (std::vector<std::string>{"a-b", "a", "b"}))
      << "key order: \"-\" sorts before \"/\"";
  EXPECT_TRUE(namesFromKeys({}).empty());
}

TEST_F(GroupStoreTest, DeleteRemovesEveryVersionOfTheLowerCaseName) {
  Controller gc(NewDBBackend(dao_), Fast());
  Group devops{.Name = "devops", .Permissions = {"a"}};
  Group devops2{.Name = "devops2", .Permissions = {"b"}};
  ASSERT_TRUE(gc.Set(devops).ok());
  ASSERT_TRUE(gc.Set(devops).ok());
  ASSERT_TRUE(gc.Set(devops2).ok());
  ASSERT_TRUE(gc.Delete("DevOps").ok());
  // Both versions of "devops" go with one call, while the "/" that ends the prefix spares
  // "devops2".
  EXPECT_EQ(Keys().size(), 1u) << "devops2 stays";
  EXPECT_FALSE(*gc.Get("devops"));
  EXPECT_TRUE(gc.Delete("never-there").ok());
}

TEST_F(GroupStoreTest, ReadsGoToTheStoreUntilTheCacheIsLoadedAgain) {
  Controller gc(NewDBBackend(dao_), Fast());
  // The constructor loads before it returns, and an empty store counts as a load too.
  EXPECT_EQ(gc.Loads(), 1u);
  Group g{.Name = "ops", .Permissions = {"a"}};
  ASSERT_TRUE(gc.Set(g).ok());
  // Straight after the write, before any reload: the store answers.
  auto got = gc.Get("ops");
  ASSERT_TRUE(got.ok() && *got);
  EXPECT_EQ((*got)->group.Permissions, std::vector<std::string>{"a"});
  // At least 2, not exactly 2: Set and the watch event for the same write each request a reload,
  // and these may merge or run one after the other.
  EXPECT_TRUE(Eventually([&] { return gc.Loads() >= 2; }, 5s));
  auto listed = gc.List();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
}

TEST_F(GroupStoreTest, AnotherControllersWritesReachTheCache) {
  Controller a(NewDBBackend(dao_), Fast());
  // A DAO of its own, so b learns of a's writes through the store's watch and not through shared
  // objects.
  Controller b(NewDBBackend(NewDao()), Fast());
  Group g{.Name = "ops", .Permissions = {"start_vm"}};
  ASSERT_TRUE(a.Set(g).ok());
  EXPECT_TRUE(Eventually(
      [&] {
        // b's cache is loaded and empty at first, so b answers "absent" from memory until the
        // watch has brought a reload.
        auto got = b.Get("ops");
        return got.ok() && *got && HasPermission((*got)->group, "start_vm");
      },
      5s));
  ASSERT_TRUE(a.Delete("ops").ok());
  EXPECT_TRUE(Eventually([&] { return !*b.Get("ops"); }, 5s));
}

}  // namespace
}  // namespace kopa::auth::group
