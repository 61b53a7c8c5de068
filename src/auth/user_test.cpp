/*
 * Checks group access, the trip of a user through a context, and the two headers in both
 * directions. Incoming headers go through GetUserContextFromRootRequest, outgoing ones through
 * SetUserContextToRootRequest, and the last test feeds the output of the second into the first.
 * The expected Authorization value comes from a Go peer, so the encoding is compared with another
 * implementation.
 */
#include "auth/user.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/header.h"
#include "support/go_peer.h"

namespace kopa::auth {
namespace {

using ::testing::ElementsAre;

// The HTTP layer's header fields: names in any letter case.
using Headers = platform::http::Header;

TEST(UserTest, GroupAccess) {
  User u("alice", {"qa", "dev"});
  EXPECT_FALSE(u.IsSuperUser());
  EXPECT_TRUE(u.HasAccessToGroup("dev"));
  // The match is exact, so a change of case or an empty name is refused.
  EXPECT_FALSE(u.HasAccessToGroup("Dev"));
  EXPECT_FALSE(u.HasAccessToGroup(""));

  User root = NewSuperUser();
  EXPECT_EQ(root.Name, "root");
  EXPECT_TRUE(root.Groups.empty());
  EXPECT_TRUE(root.IsSuperUser());
  EXPECT_TRUE(root.HasAccessToGroup("anything"));
}

TEST(UserTest, ContextCarriesTheUser) {
  Context bg = Context::Background();
  EXPECT_EQ(UserFromContext(bg), nullptr);

  Context with = ContextWithUser(bg, User("alice", {"qa"}));
  ASSERT_NE(UserFromContext(with), nullptr);
  EXPECT_EQ(UserFromContext(with)->Name, "alice");
  auto [child, cancel] = with.WithCancel();
  // WithCancel derives a new context, and the lookup has to reach the value held by its parent.
  EXPECT_EQ(UserFromContext(child)->Name, "alice");  // seen through children
  cancel();

  // Another package's value under the same text key is not a user.
  EXPECT_EQ(UserFromContext(bg.WithValue("user", std::string("mallory"))), nullptr);
  // Even a plain User is refused, because the lookup asks for the shared pointer type that
  // ContextWithUser stores.
  EXPECT_EQ(UserFromContext(bg.WithValue("user", User("mallory", {}))), nullptr);
}

TEST(UserTest, ActingUserOfRootRequests) {
  struct Case {
    std::string user, group;
    bool has_user;
    std::vector<std::string> groups;
    std::string err;
  } cases[] = {
      {"", "", false, {}, ""},
      {"", "qa", false, {}, "failed to authenticate root as a target user: X_AUTH_USER header is empty"},
      {"alice", "a,,b", true, {"a", "", "b"}, ""},
      {"alice", "", true, {}, ""},
      {"alice", " qa , dev", true, {" qa ", " dev"}, ""},
      {"alice", ",", true, {"", ""}, ""},
  };
  // Group names keep their spaces and gaps: " qa , dev" stays " qa " and " dev", and a lone ","
  // gives two empty names.
  for (const auto& c : cases) {
    Headers h;
    // An empty value leaves the header unset, so these rows also cover a missing header.
    if (!c.user.empty()) h.Set("x-auth-user", c.user);  // names in any letter case
    if (!c.group.empty()) h.Set("X-AUTH-GROUP", c.group);
    auto got = GetUserContextFromRootRequest(h);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ASSERT_EQ(got->has_value(), c.has_user) << c.user;
    if (!c.has_user) continue;
    EXPECT_EQ((*got)->Name, c.user);
    EXPECT_EQ((*got)->Groups, c.groups) << c.group;
    EXPECT_FALSE((*got)->IsSuperUser());
  }
}

TEST(UserTest, OutgoingRootRequests) {
  // The token holds a colon itself, which must reach the encoded text unchanged.
  const std::string basic = kopa::testing::CallGoPeer("records-basicauth", "s3cr:et").out;
  ASSERT_TRUE(basic.starts_with("Basic ")) << basic;

  Headers plain;
  SetUserContextToRootRequest(plain, nullptr, "s3cr:et");
  EXPECT_EQ(plain.Get("Authorization"), basic);
  EXPECT_EQ(plain.fields().size(), 1u);

  Context root_ctx = ContextWithUser(Context::Background(), NewSuperUser());
  Headers as_root;
  SetUserContextToRootRequest(as_root, &root_ctx, "s3cr:et");
  // The super user sends Authorization alone, just like a request with no context.
  EXPECT_EQ(as_root.fields().size(), 1u);

  Context alice_ctx = ContextWithUser(Context::Background(), User("alice", {}));
  Headers as_alice;
  // A value left from before must be replaced, or the request would act as the wrong user.
  as_alice.Set("X-Auth-User", "stale");
  SetUserContextToRootRequest(as_alice, &alice_ctx, "s3cr:et");
  EXPECT_EQ(as_alice.Get("Authorization"), basic);
  EXPECT_EQ(as_alice.Get("X-Auth-User"), "alice");
  EXPECT_EQ(as_alice.fields().size(), 3u);  // an empty X-Auth-Group is sent
  EXPECT_EQ(as_alice.Get("X-Auth-Group"), "");

  Context bob_ctx = ContextWithUser(Context::Background(), User("bob", {"qa", "dev"}));
  Headers as_bob;
  SetUserContextToRootRequest(as_bob, &bob_ctx, "s3cr:et");
  EXPECT_EQ(as_bob.Get("X-Auth-Group"), "qa,dev");

  // The acting user read back from those headers is the same user.
  auto back = GetUserContextFromRootRequest(as_bob);
  ASSERT_TRUE(back.ok() && back->has_value());
  EXPECT_EQ((*back)->Name, "bob");
  EXPECT_THAT((*back)->Groups, ElementsAre("qa", "dev"));
}

}  // namespace
}  // namespace kopa::auth
