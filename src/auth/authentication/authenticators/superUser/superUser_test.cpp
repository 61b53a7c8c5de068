/*
 * Tests the root token's limits and the SuperUser authenticator, mostly as the first member of an
 * authenticator chain. Requests are built from small credential records, sent through a Manager,
 * and judged by the user or the exact error text that comes out. A stub standing second in the
 * chain either refuses everything or knows one bearer credential, which shows whether SuperUser
 * accepted, refused or declined. One test goes through the process-wide token instead of a token
 * of its own.
 */
#include "auth/authentication/authenticators/superUser/superUser.h"

#include <gtest/gtest.h>

#include "platform/gotext/base64.h"
#include "platform/http/url.h"

namespace kopa::auth::superUser {
namespace {

namespace http = platform::http;
using platform::crypto::ErrMismatchedHashAndPassword;

// 17 bytes, inside the accepted range of 10 to 72.
const std::string kToken = "s3cret-root-token";

// Walks both length limits from each side: 9 bytes fail and 10 pass, 72 pass and 73 fail. The NUL
// case gives its length of 14 explicitly, since a plain literal would end at the NUL and leave ten
// acceptable bytes.
TEST(RootTokenTest, SetTokenRefusals) {
  struct Case {
    std::string token;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "password is empty"},
      {std::string(9, 't'), "password is too short"},
      {std::string(10, 't'), ""},
      {std::string(72, 't'), ""},
      {std::string(73, 't'), "bcrypt: password length exceeds 72 bytes"},
      {std::string("0123456789\0abc", 14), "bcrypt: password contains a NUL byte"},
  };
  for (const Case& c : cases) {
    // A fresh token for each case, so that a non-null Get can only come from this case's Set.
    RootToken token;
    EXPECT_EQ(token.Set(c.token).Message(), c.error) << c.token.size();
    EXPECT_EQ(token.Get() != nullptr, c.error.empty()) << c.token.size();
  }
}

// A failed Set must return before it stores anything, so the earlier token still has to compare
// equal afterwards.
TEST(RootTokenTest, ARefusedTokenKeepsTheOldOne) {
  RootToken token;
  ASSERT_TRUE(token.Set(kToken).ok());
  EXPECT_FALSE(token.Set("short").ok());
  ASSERT_NE(token.Get(), nullptr);
  EXPECT_TRUE(token.Get()->Compare(kToken).ok());
}

// A second member that refuses every request, as the session
// authenticator refuses a request without a session.
class Refuses final : public authenticator::Authenticator {
 public:
  // Returns an error rather than an empty result, so its message in the chain's outcome proves
  // that the request got past SuperUser.
  Result<std::optional<User>> Authenticate(const http::Request&) override {
    return NewError("missing Authorization header");
  }
  std::string GetName() const override { return "Session"; }
};

// The cases fill this by position, so the order of the fields matters: {"", BasicCookie(kToken)}
// means no Authorization field and a cookie.
struct Credentials {
  std::string authorization{};  // the Authorization field, "" for none
  std::string cookie{};         // the Cookie field, "" for none
  std::string x_auth_user{};
  std::string x_auth_group{};
  // Needed to send an X-Auth-Group that is present but empty, because MakeRequest leaves out the
  // other fields when they are empty.
  bool send_x_auth_group = false;
};

http::Request MakeRequest(const Credentials& c) {
  http::Request r = http::NewRequest("GET", "/api/v1/status");
  if (!c.authorization.empty()) r.header.Set("Authorization", c.authorization);
  if (!c.cookie.empty()) r.header.Set("Cookie", c.cookie);
  if (!c.x_auth_user.empty()) r.header.Set("X-Auth-User", c.x_auth_user);
  if (c.send_x_auth_group) r.header.Set("X-Auth-Group", c.x_auth_group);
  return r;
}

// The user and password are joined by a colon before encoding, so an empty user still yields a
// well-formed ":password".
std::string Basic(const std::string& user, const std::string& password) {
  return "Basic " + gotext::Base64Encode(user + ":" + password);
}

// The console's "basic" cookie: the query-escaped credentials part.
std::string BasicCookie(const std::string& password) {
  // Base64 can contain "+", "/" and "=". Without the escaping, a "+" would come back from query
  // unescaping as a space and spoil the credentials.
  return "basic=" + http::QueryEscape(gotext::Base64Encode(":" + password));
}

// Each case runs one request through a chain of SuperUser, with or without the refusing second
// member. Three tokens are used: the usual one, one at the 72-byte limit, and one never set, with
// which Basic credentials are declined instead of refused.
TEST(SuperUserTest, ChainTable) {
  RootToken token;
  ASSERT_TRUE(token.Set(kToken).ok());
  RootToken long_token;
  // bcrypt reads at most 72 bytes, so a longer candidate with the same start could match if it
  // were merely cut off. The 73-byte case expects a mismatch.
  const std::string token72(72, '7');
  ASSERT_TRUE(long_token.Set(token72).ok());
  RootToken no_token;

  // The chain puts the member's name and a colon before its error. When several members fail,
  // their errors are joined by a newline in chain order.
  const std::string mismatch = "SuperUser: " + ErrMismatchedHashAndPassword().Message();
  struct Case {
    std::string name;
    const RootToken* root;
    bool with_session;  // a second member that refuses everything
    Credentials credentials;
    std::string user;  // "" when none; "root*" for the super user
    std::vector<std::string> groups;
    std::string error;
  };
  // The cookie cases fail at different steps: "%zz" at unescaping, "***" and "nocolon" at parsing
  // the credentials. With no token set, a bad cookie still fails because the candidate is read
  // before the hash. In the impersonation cases "dev,,ops" keeps its empty middle group, while an
  // empty group header gives no groups at all.
  const std::vector<Case> cases = {
      {"right Basic", &token, true, {Basic("anyone", kToken)}, "root*", {}, ""},
      {"user part ignored", &token, false, {Basic("", kToken)}, "root*", {}, ""},
      {"wrong Basic alone", &token, false, {Basic("root", kToken + "x")}, "", {}, mismatch},
      {"wrong Basic, then Session",
       &token,
       true,
       {Basic("root", "nope-nope-nope")},
       "",
       {},
       mismatch + "\nSession: missing Authorization header"},
      {"nothing at all, SuperUser only", &token, false, {}, "", {}, ""},
      {"nothing at all, then Session", &token, true, {}, "", {}, "Session: missing Authorization header"},
      {"Bearer is not Basic", &token, false, {"Bearer " + kToken}, "", {}, ""},
      {"72-byte token", &long_token, false, {Basic("root", token72)}, "root*", {}, ""},
      {"73 bytes that start with the 72-byte token",
       &long_token,
       false,
       {Basic("root", token72 + "7")},
       "",
       {},
       mismatch},
      {"NUL inside the candidate",
       &token,
       false,
       {Basic("root", kToken + std::string(1, '\0') + "x")},
       "",
       {},
       mismatch},
      {"cookie", &token, false, {"", BasicCookie(kToken)}, "root*", {}, ""},
      {"Basic wins over the cookie",
       &token,
       false,
       {Basic("root", "wrong-wrong"), BasicCookie(kToken)},
       "",
       {},
       mismatch},
      {"cookie with a bad escape",
       &token,
       false,
       {"", "basic=abc%zzdef"},
       "",
       {},
       "SuperUser: failed to unescape \"basic\" cookie value: invalid URL escape \"%zz\""},
      {"cookie without a colon",
       &token,
       false,
       {"", "basic=" + gotext::Base64Encode("nocolon")},
       "",
       {},
       "SuperUser: \"basic\" cookie contains invalid credentials"},
      {"cookie not Base64",
       &token,
       false,
       {"", "basic=***"},
       "",
       {},
       "SuperUser: \"basic\" cookie contains invalid credentials"},
      {"bad cookie fails even without a token",
       &no_token,
       false,
       {"", "basic=%zz"},
       "",
       {},
       "SuperUser: failed to unescape \"basic\" cookie value: invalid URL escape \"%zz\""},
      {"no token: Basic declined", &no_token, false, {Basic("root", kToken)}, "", {}, ""},
      {"no token: Basic left to Session",
       &no_token,
       true,
       {Basic("root", kToken)},
       "",
       {},
       "Session: missing Authorization header"},
      {"impersonation",
       &token,
       false,
       {Basic("root", kToken), "", "alice", "dev,,ops", true},
       "alice",
       {"dev", "", "ops"},
       ""},
      {"impersonation without groups", &token, false, {Basic("root", kToken), "", "bob", "", true}, "bob", {}, ""},
      {"group without user",
       &token,
       false,
       {Basic("root", kToken), "", "", "dev", true},
       "",
       {},
       "SuperUser: failed to authenticate root as a target user: X_AUTH_USER header is empty"},
      {"impersonation needs the token",
       &token,
       false,
       {Basic("root", "wrong-wrong"), "", "alice", "dev", true},
       "",
       {},
       mismatch},
  };
  for (const Case& c : cases) {
    // A new chain for each case, with SuperUser registered first so that its error leads the
    // joined message.
    authenticator::Manager chain;
    chain.Register(std::make_shared<Authenticator>(*c.root));
    if (c.with_session) chain.Register(std::make_shared<Refuses>());
    auto outcome = chain.Authenticate(MakeRequest(c.credentials));
    // An expected error ends the case here; the user and groups columns are not looked at.
    if (!c.error.empty()) {
      ASSERT_FALSE(outcome.ok()) << c.name;
      EXPECT_EQ(outcome.error().Message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(outcome.ok()) << c.name << ": " << outcome.error().Message();
    // No error and no user means that every member declined, as when SuperUser stands alone and
    // the request carries nothing.
    if (c.user.empty()) {
      EXPECT_FALSE(outcome->has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(outcome->has_value()) << c.name;
    const User& user = **outcome;
    // "root*" is a marker of the table, not a name: it asks for the super user, whose actual name
    // is "root". An impersonated user must not be the super user.
    EXPECT_EQ(user.IsSuperUser(), c.user == "root*") << c.name;
    EXPECT_EQ(user.Name, c.user == "root*" ? "root" : c.user) << c.name;
    EXPECT_EQ(user.Groups, c.groups) << c.name;
  }
}

// The second member fails as well, so the mismatch is one of two joined errors. Callers must still
// be able to find it with Is rather than by comparing text.
TEST(SuperUserTest, WrongPasswordCauseIsFoundThroughTheJoin) {
  RootToken token;
  ASSERT_TRUE(token.Set(kToken).ok());
  authenticator::Manager chain;
  chain.Register(std::make_shared<Authenticator>(token));
  chain.Register(std::make_shared<Refuses>());
  auto outcome = chain.Authenticate(MakeRequest({Basic("root", "wrong-wrong")}));
  ASSERT_FALSE(outcome.ok());
  EXPECT_TRUE(outcome.error().Is(ErrMismatchedHashAndPassword()));
}

// The credentials are right, so without the skip list the chain would return the super user. With
// "SuperUser" skipped, only the second member's refusal remains.
TEST(SuperUserTest, SkippingSuperUserLeavesRightCredentialsToTheOthers) {
  RootToken token;
  ASSERT_TRUE(token.Set(kToken).ok());
  authenticator::Manager chain;
  chain.Register(std::make_shared<Authenticator>(token));
  chain.Register(std::make_shared<Refuses>());
  auto outcome = chain.Authenticate(MakeRequest({Basic("root", kToken)}), {std::string(kName)});
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().Message(), "Session: missing Authorization header");
}

// A later member that knows one bearer credential, as the session
// authenticator knows its sessions.
class KnowsBob final : public authenticator::Authenticator {
 public:
  Result<std::optional<User>> Authenticate(const http::Request& r) override {
    // Any other Authorization value is declined with an empty result, not refused, so this member
    // adds no error of its own.
    if (r.header.Get("Authorization") != "Bearer bob-session") return std::optional<User>();
    return std::optional<User>(User("bob", {"viewers"}));
  }
  std::string GetName() const override { return "Session"; }
};

// The impersonation headers count only together with the root token. Here Bob's own session
// decides, and "root" and "admins" in the headers must change neither his name nor his groups.
TEST(SuperUserTest, ImpersonationHeadersOfOtherUsersAreIgnored) {
  RootToken token;
  ASSERT_TRUE(token.Set(kToken).ok());
  authenticator::Manager chain;
  chain.Register(std::make_shared<Authenticator>(token));
  chain.Register(std::make_shared<KnowsBob>());
  http::Request r = MakeRequest({"Bearer bob-session", "", "root", "admins", true});
  auto outcome = chain.Authenticate(r);
  ASSERT_TRUE(outcome.ok() && outcome->has_value());
  EXPECT_EQ((*outcome)->Name, "bob");
  EXPECT_EQ((*outcome)->Groups, std::vector<std::string>{"viewers"});
  EXPECT_FALSE((*outcome)->IsSuperUser());
  // A wrong root token with the headers gets nobody, not the named user.
  http::Request forged = MakeRequest({Basic("root", "not-the-token"), "", "root", "admins", true});
  // SuperUser fails on the mismatch before it reads the headers, and the second member declines,
  // so the outcome is an error.
  EXPECT_FALSE(chain.Authenticate(forged).ok());
}

TEST(SuperUserTest, ProcessTokenFeedsDefaultAuthenticators) {
  // Built before the token is set: it keeps a pointer to the process's RootToken and reads the
  // hash at each request, so a later SetToken reaches it.
  Authenticator root;
  EXPECT_EQ(root.GetName(), "SuperUser");
  // This changes state shared by the whole process and is not undone, so later tests that use the
  // default token would see it.
  ASSERT_TRUE(SetToken(kToken).ok());
  auto outcome = root.Authenticate(MakeRequest({Basic("root", kToken)}));
  ASSERT_TRUE(outcome.ok() && outcome->has_value());
  EXPECT_TRUE((*outcome)->IsSuperUser());
}

}  // namespace
}  // namespace kopa::auth::superUser
