/*
 * Checks resource lists from plain functions up to controllers sharing a store. The first tests
 * call validation, lookup and encoding directly, using a Go peer process to confirm that stored
 * lists read the same on both sides. The controller tests then run over an in-memory backend that
 * counts full reads and can delay them, which makes load sharing, discarded loads and filtering
 * observable without a server. The last group uses etcd, where a change made through one
 * controller reaches another only by the store watch, so those checks poll instead of asserting at
 * once.
 */
#include "auth/authorization/resource/resource.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "db/etcd_client.h"
#include "db/testing/store_test.h"
#include "db/testing/store_testing.h"
#include "platform/gob/gob.h"
#include "platform/gotext/json.h"
#include "support/etcd_server.h"
#include "support/eventually.h"
#include "support/go_peer.h"

namespace kopa::auth::resource {
namespace {

using namespace std::chrono_literals;
using kopa::testing::Eventually;

const EnabledResourceTypes kNodes = {"node"};

// Builds an entry of type "node". Leaving out the id type gives "id"; passing "" gives an entry
// with none, which the tests use to see how an empty id type is stored and encoded.
Resource Node(std::string id, std::vector<std::string> permissions, std::string idType = "id") {
  return {.Id = std::move(id), .IdType = std::move(idType), .Type = "node", .Permissions = std::move(permissions)};
}

TEST(ResourceTest, ValidateTable) {
  struct Case {
    std::string name;
    Resources list;
    EnabledResourceTypes types;
    // The whole expected message, compared exactly; empty means the list must validate.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"valid", {Node("n1", {"list", "remove"}), Node("n2", {})}, kNodes, ""},
      {"empty list", {}, kNodes, ""},
      {"id type not checked", {Node("n1", {"list"}, "mac")}, kNodes, ""},
      {"template not enabled",
       {{.Id = "t1", .IdType = "id", .Type = "template", .Permissions = {"pull"}}},
       kNodes,
       "validation failed: unexpected resource type \"template\""},
      {"template when enabled",
       {{.Id = "t1", .IdType = "id", .Type = "template", .Permissions = {"pull"}}},
       {"node", "template"},
       ""},
      {"empty id", {Node("", {"list"})}, kNodes, "validation failed: missing or invalid resource id: \"\""},
      {"unknown type enabled",
       {{.Id = "x", .Type = "vm", .Permissions = {}}},
       {"vm"},
       "validation failed: missing or invalid resource type: \"vm\""},
      {"permission of another type",
       {Node("n1", {"list", "pull"})},
       kNodes,
       "validation failed: missing or invalid resource permissions: resource id \"n1\", resource type \"node\", "
       "resource permission \"pull\""},
      {"stops at the first failure",
       {Node("", {}), Node("n1", {"bogus"})},
       kNodes,
       "validation failed: missing or invalid resource id: \"\""},
  };
  for (const Case& c : cases) {
    Error err = Validate(c.list, c.types);
    EXPECT_EQ(err.Message(), c.error) << c.name;
    // A success carries no wrapped error, so the check for ErrValidationFailed applies to failing
    // cases alone.
    if (!err.ok()) {
      EXPECT_TRUE(err.Is(ErrValidationFailed())) << c.name;
    }
  }
}

TEST(ResourceTest, ListHelpers) {
  // The same id appears under two id types with different permissions, so a lookup that ignored
  // the id type would wrongly find "remove" under "id".
  Resources list = {Node("n1", {"list"}), Node("n2", {}), Node("n1", {"remove"}, "mac")};
  EXPECT_TRUE(IsAllowed(list, "node", "id", "n1", "list"));
  EXPECT_FALSE(IsAllowed(list, "node", "id", "n1", "remove")) << "id type must match exactly";
  EXPECT_TRUE(IsAllowed(list, "node", "mac", "n1", "remove"));
  EXPECT_FALSE(IsAllowed(list, "template", "id", "n1", "list"));
  Resources granting = FilterResourcesWithNonEmptyPermissions(list);
  ASSERT_EQ(granting.size(), 2u);
  // Dropping n2, which grants nothing, moves the third entry to index 1; its id type shows that
  // order is kept.
  EXPECT_EQ(granting[1].IdType, "mac");
  EXPECT_EQ(AccessDeniedError("list", "n1").Message(),
            "access denied: missing resource permission \"list\" for resource \"n1\"");
}

TEST(ResourceTest, AvailablePermissionsJson) {
  // The permissions are expected in name order, as the catalogue keeps them in a std::map.
  EXPECT_EQ(*gotext::MarshalJson(ListAvailablePermissions(kNodes)),
            R"([{"resource_type":"node","permissions":{)"
            R"("change_config":{"label":"Change Node Configuration","description":"Change Node Configuration"},)"
            R"("create_instance":{"label":"Create Instance","description":"Create Instance"},)"
            R"("delete_template":{"label":"Delete Template from Node","description":"Delete Template from Node"},)"
            R"("distribute":{"label":"Distribute Template to Node","description":"Distribute Template to Node"},)"
            R"("force_upgrade":{"label":"Force Node Upgrade","description":"Force Node Upgrade"},)"
            R"("list":{"label":"List Node","description":"List Node"},)"
            R"("remove":{"label":"Remove Node","description":"Remove Node"}}}])");
  EXPECT_EQ(AvailablePermissionsByType().at("template").at("save_image").Description, "Target Template for Save Image");
}

TEST(ResourceTest, StoredListsTravelBothWaysWithGo) {
  // Covers the values an encoding could lose: an empty id type on n-2 and an empty permission list
  // on t1. Both must come out of the Go side just as they print here.
  const Resources list = {Node("n1", {"list", "create_instance"}),
                          Node("n-2", {"remove"}, ""),
                          {.Id = "t1", .IdType = "id", .Type = "template", .Permissions = {}}};
  std::string ours;
  ASSERT_TRUE(gob::EncodeTo(ours, list).ok());
  auto go_json = kopa::testing::CallGoPeer("auth.json", "resources\n" + ours);
  ASSERT_TRUE(go_json.ok) << go_json.out;
  EXPECT_EQ(go_json.out, *gotext::MarshalJson(list));

  // The other direction: Go encodes this JSON as gob and it is decoded here. The final comparison
  // is on text, so an empty permission vector has to print as null, not as [].
  const std::string json = R"([{"id":"n9","id_type":"id","type":"node","permissions":["list","distribute"]},)"
                           R"({"id":"n8","id_type":"","type":"node","permissions":null}])";
  auto go_stream = kopa::testing::CallGoPeer("auth.gob", "resources\n" + json);
  ASSERT_TRUE(go_stream.ok) << go_stream.out;
  Resources back;
  ASSERT_TRUE(gob::Decode(go_stream.out, back).ok());
  EXPECT_EQ(*gotext::MarshalJson(back), json);
}

// --- the controller over a store double ---

// Resource lists in memory; GetAll can be held up to race a load against
// changes.
class MemoryBackend final : public Backend {
 public:
  Error Delete(const std::string& group) override {
    std::lock_guard lock(mu_);
    lists_.erase(group);
    return Error();
  }
  Result<Resources> Get(const std::string& group) override {
    std::lock_guard lock(mu_);
    return lists_.contains(group) ? lists_[group] : Resources();
  }
  Result<std::map<std::string, Resources>> GetAll() override {
    ++get_alls;
    // Runs before the mutex is taken, so Set and Delete can go ahead while a load is held here.
    // The lists are copied only once it returns.
    if (hold) hold();
    std::lock_guard lock(mu_);
    return lists_;
  }
  // The guard key is ignored; guarded writes are tested against etcd instead.
  Error Set(const std::string& group, const Resources& resources, const std::string&) override {
    std::lock_guard lock(mu_);
    lists_[group] = resources;
    return Error();
  }
  // Nothing is ever pushed to this queue, so with this backend a controller learns of changes only
  // through its own Set and Delete, and the load counts are not disturbed by watch events.
  db::WatchQueue Watch() override { return std::make_shared<platform::etcd::HandoverQueue<cent_common::DBEvent>>(); }

  // Counts reads as they start, including those whose result the controller later discards. Atomic
  // because loads can come from several threads.
  std::atomic<int> get_alls{0};
  std::function<void()> hold;

 private:
  std::mutex mu_;
  std::map<std::string, Resources> lists_;
};

TEST(ResourceControllerTest, ConcurrentFirstUsesShareOneLoad) {
  auto backend = std::make_shared<MemoryBackend>();
  ASSERT_TRUE(backend->Set("ops", {Node("n1", {"list"})}, "").ok());
  // Keeps the first load in flight long enough for the other threads to arrive and have to wait
  // for it.
  backend->hold = [] { std::this_thread::sleep_for(50ms); };
  Controller rc(backend);
  std::vector<std::thread> threads;
  std::atomic<int> kept{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      IdSet ids{"n1", "n2"};
      ASSERT_TRUE(rc.FilterResourcesWithPermission({"ops"}, ids, "node", "id", "list").ok());
      kept += static_cast<int>(ids.size());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(backend->get_alls.load(), 1);
  // Each of the 8 threads starts with n1 and n2 and keeps only n1, so the sizes add up to 8.
  EXPECT_EQ(kept.load(), 8);
}

TEST(ResourceControllerTest, ALoadOvertakenByAChangeIsNotKept) {
  auto backend = std::make_shared<MemoryBackend>();
  ASSERT_TRUE(backend->Set("ops", {Node("n1", {"list"})}, "").ok());
  std::latch loading(1), changed(1);
  // The flag lives in the stored closure and so persists between calls: only the first load stops
  // here. The repeated load must pass straight through, since loading is already at zero and a
  // latch must not be counted down below that.
  backend->hold = [&, first = true]() mutable {
    if (!first) return;
    first = false;
    loading.count_down();
    changed.wait();
  };
  Controller rc(backend);
  IdSet ids{"n1", "n2"};
  std::thread filter([&] { ASSERT_TRUE(rc.FilterResourcesWithPermission({"ops"}, ids, "node", "id", "list").ok()); });
  // Wait until the load is inside GetAll; a Set made earlier would have no load to overtake.
  loading.wait();
  // The load has read the old list; this change lands before it finishes.
  ASSERT_TRUE(rc.Set("ops", {Node("n2", {"list"})}).ok());
  changed.count_down();
  filter.join();
  EXPECT_EQ(ids, IdSet{"n2"});
  // Two reads but one completed load: the first was overtaken by the Set and thrown away, and the
  // same filter call loaded again before answering.
  EXPECT_EQ(backend->get_alls.load(), 2);
  EXPECT_EQ(rc.Loads(), 1u);
  IdSet again{"n1", "n2"};
  ASSERT_TRUE(rc.FilterResourcesWithPermission({"ops"}, again, "node", "id", "list").ok());
  EXPECT_EQ(again, IdSet{"n2"});
  EXPECT_EQ(backend->get_alls.load(), 2) << "the second load was kept";
}

TEST(ResourceControllerTest, NothingStoredIsLoadedOnceAndGrantsNothing) {
  auto backend = std::make_shared<MemoryBackend>();
  Controller rc(backend);
  for (int i = 0; i < 5; ++i) {
    IdSet ids{"n1"};
    ASSERT_TRUE(rc.FilterResourcesWithPermission({"ops"}, ids, "node", "id", "list").ok());
    EXPECT_TRUE(ids.empty());
    // Get is answered from the same loaded state, so it adds no read to the count below.
    EXPECT_TRUE(rc.Get("ops")->empty());
  }
  EXPECT_EQ(backend->get_alls.load(), 1) << "an empty store is a loaded state, not a reason to read again";
}

TEST(ResourceControllerTest, FilterTable) {
  auto backend = std::make_shared<MemoryBackend>();
  Controller rc(backend);
  // n1 has two entries with one permission each; the index joins them, so both the "list" and the
  // "remove" cases keep n1. The stored list still has three separate entries.
  ASSERT_TRUE(rc.Set("ops", {Node("n1", {"list"}), Node("n1", {"remove"}), Node("n2", {"list"}, "")}).ok());
  ASSERT_TRUE(rc.Set("dev", {Node("n3", {"create_instance"})}).ok());
  EXPECT_EQ(rc.Get("ops")->at(2).IdType, "id") << "an empty id type is stored as \"id\"";
  struct Case {
    std::vector<std::string> groups;
    std::string permission;
    IdSet kept;
  };
  // Groups add up, names are case-sensitive ("OPS" is not "ops"), and no group or an unknown one
  // grants nothing. n4 is in no list and has to go in each case.
  const std::vector<Case> cases = {
      {{"ops"}, "list", {"n1", "n2"}},
      {{"ops"}, "remove", {"n1"}},
      {{"ops", "dev"}, "create_instance", {"n3"}},
      {{"OPS"}, "list", {}},
      {{}, "list", {}},
      {{"ghost"}, "list", {}},
  };
  for (const Case& c : cases) {
    IdSet ids{"n1", "n2", "n3", "n4"};
    ASSERT_TRUE(rc.FilterResourcesWithPermission(c.groups, ids, "node", "id", c.permission).ok());
    EXPECT_EQ(ids, c.kept) << c.permission;
  }
  Error empty = rc.Set("ops", {});
  EXPECT_EQ(empty.Message(), "failed to set resources: empty set");
  EXPECT_TRUE(empty.Is(ErrEmptySet()));
  EXPECT_EQ(backend->Get("ops")->size(), 3u) << "nothing written";

  // The controller drops the group itself on Delete, so the next filter sees the change without a
  // watch event.
  ASSERT_TRUE(rc.Delete("ops").ok());
  IdSet ids{"n1"};
  ASSERT_TRUE(rc.FilterResourcesWithPermission({"ops"}, ids, "node", "id", "list").ok());
  EXPECT_TRUE(ids.empty());
}

TEST(ResourceControllerTest, ManagementTable) {
  auto rc = std::make_shared<Controller>(std::make_shared<MemoryBackend>());
  ASSERT_TRUE(rc->Set("ops", {Node("n1", {"list", "create_instance"})}).ok());
  Management m(rc);
  EXPECT_TRUE(Enabled(&m));
  EXPECT_FALSE(Enabled(nullptr));
  const User super = NewSuperUser();
  const User ops("o", {"ops"});
  const User devops("d", {"OPS"});
  // A null user gives a context without one, which Management lets through, like the super user.
  auto ctx_of = [](const User* u) { return u ? ContextWithUser(Context::Background(), *u) : Context::Background(); };
  struct Case {
    const User* user;
    std::string node;
    std::string permission;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {nullptr, "n9", "remove", true}, {&super, "n9", "remove", true}, {&ops, "n1", "create_instance", true},
      {&ops, "n1", "remove", false},   {&ops, "n2", "list", false},    {&devops, "n1", "list", false},
  };
  for (const Case& c : cases) {
    auto allowed = m.HasAccessToNode(ctx_of(c.user), c.node, c.permission);
    ASSERT_TRUE(allowed.ok());
    EXPECT_EQ(*allowed, c.allowed) << (c.user ? c.user->Name : "none") << " " << c.node << " " << c.permission;
  }
  // n1 is asked for twice but comes back once.
  auto nodes = m.ListAccessibleNodes(&ops, {"n1", "n2", "n1"}, "list");
  ASSERT_TRUE(nodes.ok());
  EXPECT_EQ(*nodes, std::vector<Id>{"n1"});
  EXPECT_EQ(m.ListAccessibleNodes(&super, {"n1", "n2"}, "list")->size(), 2u);
  // The grant on n1 is for type "node"; the same id as a template is a different resource.
  EXPECT_FALSE(*m.HasAccessToTemplate(ctx_of(&ops), "n1", "list"));
}

// --- the controller over etcd ---

using ResourceStoreTest = db::testing::StoreTest;

TEST_F(ResourceStoreTest, ChangesByAnotherControllerReachTheFilters) {
  Controller a(NewDBBackend(NewDao()));
  Controller b(NewDBBackend(NewDao()));
  // Filters on b alone, so the result shows what b has learned. EXPECT is used because ASSERT
  // returns without a value, which a lambda returning a set cannot do.
  auto kept = [&](const std::string& permission) {
    IdSet ids{"n1", "n2"};
    EXPECT_TRUE(b.FilterResourcesWithPermission({"ops"}, ids, "node", "id", permission).ok());
    return ids;
  };
  // Makes b load the still empty store first. From here on b has a cached state, and the later
  // checks can pass only if a's changes cause it to be dropped.
  EXPECT_TRUE(kept("list").empty());
  ASSERT_TRUE(a.Set("ops", {Node("n1", {"list"})}).ok());
  EXPECT_TRUE(Eventually([&] { return kept("list") == IdSet{"n1"}; }, 5s));
  ASSERT_TRUE(a.Set("ops", {Node("n2", {"list"})}).ok());
  EXPECT_TRUE(Eventually([&] { return kept("list") == IdSet{"n2"}; }, 5s));
  ASSERT_TRUE(a.Delete("ops").ok());
  EXPECT_TRUE(Eventually([&] { return kept("list").empty(); }, 5s));
}

TEST_F(ResourceStoreTest, GuardedWriteNeedsTheGuardKey) {
  auto dao = NewDao();
  Controller rc(NewDBBackend(dao));
  ASSERT_TRUE(dao->Set("permissionGroups/ops/1", "g").ok());
  EXPECT_TRUE(rc.Set("ops", {Node("n1", {"list"})}, "permissionGroups/ops/1").ok());
  // The guard key for "gone" was never written, so the store refuses the write and the group's
  // list stays empty.
  EXPECT_TRUE(rc.Set("gone", {Node("n1", {"list"})}, "permissionGroups/gone/1").Is(db::ErrKeyNotFound()));
  EXPECT_EQ(rc.Get("gone")->size(), 0u);
  EXPECT_EQ(rc.Get("ops")->size(), 1u);
}

TEST_F(ResourceStoreTest, UndecodableListFailsTheLoad) {
  auto dao = NewDao();
  // The broken list belongs to "bad" while the filter asks about "ops": a load reads the lists of
  // all groups, so a single undecodable one fails the call for any group.
  ASSERT_TRUE(dao->Put("/resources/bad", "not a stream").ok());
  Controller rc(NewDBBackend(dao));
  IdSet ids{"n1"};
  Error err = rc.FilterResourcesWithPermission({"ops"}, ids, "node", "id", "list");
  EXPECT_TRUE(err.Message().starts_with("failed to decode resources by key \"/resources/bad\": ")) << err.Message();
  EXPECT_EQ(ids, IdSet{"n1"}) << "a failed filter leaves the set as it was";
}

}  // namespace
}  // namespace kopa::auth::resource
