#include "auth/authentication/authenticators/openIdConnect/openIdConnect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "auth/authentication/authenticators/testing/outcome.h"
#include "klog/testing.h"
#include "platform/gotext/base64.h"
#include "platform/http/recorder.h"
#include "platform/http/url.h"
#include "standin_process.h"
#include "support/subprocess.h"

namespace kopa::auth::openIdConnect {
namespace {

namespace http = platform::http;
using nlohmann::json;

// Distinctive, so that a log holding one is found.
constexpr char kSecret[] = "oidc-client-secret-canary-7c1e";

using auth::testing::Auth;
using auth::testing::Outcome;

Time Now() { return Time::FromSys(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())); }

DoFunc PlainClient() {
  // One client for the whole run; the lambda uses the static directly, so each returned DoFunc
  // shares it.
  static auto client = std::shared_ptr<const http::Client>(http::Client::New({}).value());
  return [](http::ClientRequest req) { return client->Do(std::move(req)); };
}

class OidcTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new kopa::testing::TempDir();
    standin_ = new kopa::testing::OidcStandin(kSecret, dir_->path() + "/standin.log");
    ASSERT_TRUE(standin_->ok()) << "the stand-in did not start";
  }
  static void TearDownTestSuite() {
    delete standin_;
    delete dir_;
  }
  void SetUp() override {
    klog::testing::LogToStderr();
    // Clears what an earlier test set through Control and names the user who logs in at the
    // provider. Tokens made with Mint carry the claims passed there instead.
    standin_->Control({{"reset", true}, {"user", {{"sub", "user-1"}, {"name", "alice"}, {"groups", {"dev"}}}}});
    clock_ = std::make_unique<FakeClock>(Now());
  }
  void TearDown() override { klog::testing::Reset(); }

  // Fills in just the settings the test left empty, so a test names what it is about. The clock
  // and both clients are replaced in any case, which keeps introspection away from the stored
  // outbound settings.
  std::shared_ptr<Authenticator> Make(OpenIDConnectConfig config = {}, Options options = {}) {
    if (config.ProviderUrl.empty()) config.ProviderUrl = standin_->issuer();
    if (config.ClientID.empty()) config.ClientID = kopa::testing::OidcStandin::kClientId;
    if (config.ClientSecret.empty()) config.ClientSecret = kSecret;
    options.clock = clock_.get();
    options.provider_client = PlainClient();
    options.introspection_client = PlainClient();
    auto a = NewAuthenticator(config, options);
    EXPECT_TRUE(a.ok()) << a.error().Message();
    return a.ok() ? *a : nullptr;
  }

  static http::Request Req(const std::string& authorization, const std::string& cookies) {
    http::Request r = http::NewRequest("GET", "/api/v1/vm");
    // An empty argument leaves the header out altogether. To send a cookie without a value, a test
    // passes "access_token=" instead.
    if (!authorization.empty()) r.header.Set("Authorization", authorization);
    if (!cookies.empty()) r.header.Set("Cookie", cookies);
    return r;
  }
  // Sends both tokens of one minted pair, the access token as header and the ID token as cookie,
  // which is what Authenticate needs for a user it has not cached.
  static http::Request Bearer(const json& minted) {
    return Req("Bearer " + minted["access_token"].get<std::string>(), "id_token=" + minted["id_token"].get<std::string>());
  }
  static json Alice() { return {{"sub", "user-1"}, {"name", "alice"}, {"groups", {"dev", "ops"}}}; }
  static int Count(const std::string& path) { return standin_->Counts()[path]; }

  static inline kopa::testing::TempDir* dir_;
  static inline kopa::testing::OidcStandin* standin_;
  std::unique_ptr<FakeClock> clock_;
};

// Gives a readable text when there was no error, so that a comparison with an expected message
// fails clearly instead of comparing with an empty one.
std::string ErrorOf(const Outcome& o) { return o.error.ok() ? "<no error>" : o.error.Message(); }

TEST_F(OidcTest, ConstructionFailures) {
  struct Case {
    OpenIDConnectConfig config;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{.ClientID = "x", .ClientSecret = "y"}, "missing Provider URL"},
           {{.ProviderUrl = "http://p", .ClientSecret = "y"}, "missing Client ID"},
           {{.ProviderUrl = "http://p", .ClientID = "x"}, "missing Client Secret"},
       }) {
    auto a = NewAuthenticator(c.config, {.provider_client = PlainClient(), .introspection_client = PlainClient()});
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().Message(), c.error);
  }
  // The issuer must match exactly, trailing "/" included.
  auto slash = NewAuthenticator({.ProviderUrl = standin_->issuer() + "/", .ClientID = "x", .ClientSecret = "y"},
                                {.provider_client = PlainClient(), .introspection_client = PlainClient()});
  ASSERT_FALSE(slash.ok());
  EXPECT_TRUE(slash.error().Message().starts_with("failed creating OIDC provider: oidc: issuer did not match"))
      << slash.error().Message();
  // Makes the discovery document too large. The limit in the message is 1048576 = 1024 * 1024
  // bytes.
  standin_->Control({{"mischief", {{"oversize", {"discovery"}}}}});
  auto oversized = NewAuthenticator({.ProviderUrl = standin_->issuer(), .ClientID = "x", .ClientSecret = "y"},
                                    {.provider_client = PlainClient(), .introspection_client = PlainClient()});
  ASSERT_FALSE(oversized.ok());
  EXPECT_EQ(oversized.error().Message(), "failed creating OIDC provider: " + standin_->issuer() +
                                             "/.well-known/openid-configuration: answer larger than 1048576 bytes");
  // Back to normal answers: the next case has to get through discovery, because the introspection
  // client is made only after it.
  standin_->Control({{"mischief", json::object()}});
  // Introspection goes through the stored outbound settings, none here.
  auto unstored = NewAuthenticator({.ProviderUrl = standin_->issuer(), .ClientID = "x", .ClientSecret = "y"},
                                   {.provider_client = PlainClient()});
  ASSERT_FALSE(unstored.ok());
  EXPECT_EQ(unstored.error().Message(), "could not get saved TLS configuration");
  // The configured scopes follow the three fixed ones in the given order.
  auto a = Make({.Scopes = {"groups", "offline_access"}});
  EXPECT_EQ(a->scopes(), (std::vector<std::string>{"openid", "profile", "email", "groups", "offline_access"}));
}

TEST_F(OidcTest, AcceptsAProviderUserAndCachesIt) {
  auto a = Make();
  json minted = standin_->Mint(Alice());
  // The first use goes the whole way: ID token verification, introspection, claims, and the entry
  // in the user cache that the loop below relies on.
  auto first = Auth(*a, Bearer(minted));
  ASSERT_TRUE(first.user.has_value()) << ErrorOf(first);
  EXPECT_EQ(first.user->Name, "alice");
  EXPECT_EQ(first.user->Groups, (std::vector<std::string>{"dev", "ops"}));
  EXPECT_FALSE(first.user->IsSuperUser());
  // The same token again: from the cache, the provider is not asked.
  int introspections = Count("/introspect");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Auth(*a, Bearer(minted)).user.has_value());
  EXPECT_EQ(Count("/introspect"), introspections);
  // The cookie works as the header does.
  auto by_cookie = Auth(*a, Req("", "access_token=" + minted["access_token"].get<std::string>() +
                                                "; id_token=" + minted["id_token"].get<std::string>()));
  EXPECT_TRUE(by_cookie.user.has_value()) << ErrorOf(by_cookie);
}

TEST_F(OidcTest, RefusalsWithoutTheProvider) {
  auto a = Make();
  // An API-key session in its wire form: Base64 of a JSON object with "sessionId", the member by
  // which the authenticator recognises it.
  std::string session = gotext::Base64Encode(R"({"userName":"bob","token":"t","sessionId":"s"})");
  struct Case {
    http::Request request;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({Req("", ""), "failed getting access token from cookie: http: named cookie not present"});
  cases.push_back({Req("Basic cm9vdDpwYXNzd29yZA==", ""), "access token is not a bearer token"});
  // The header is trimmed before the prefix is looked for, so "Bearer " becomes "Bearer" and no
  // longer starts with "Bearer " and its space. Hence this message and not "access token is
  // empty".
  cases.push_back({Req("Bearer ", ""), "access token is not a bearer token"});
  cases.push_back({Req("", "access_token="), "access token is empty"});
  // Worded like an inactive token, though the refusal comes from the form of the credential alone.
  cases.push_back({Req("Bearer " + session, ""), "access token is not active"});
  // A bearer token without a valid ID token of its own is refused before the provider is asked.
  cases.push_back({Req("Bearer at-random", ""), "failed to get id token from cookie: http: named cookie not present"});
  // The ID token is valid but was minted with another access token, so its at_hash does not fit
  // "at-random".
  cases.push_back({Req("Bearer at-random", "id_token=" + standin_->Mint(Alice())["id_token"].get<std::string>()),
                   "failed to verify ID Token: id token does not belong to the access token (at_hash)"});
  // Read after the cases are built, so that nothing done while minting counts as a request of the
  // authenticator.
  int before = Count("/introspect");
  for (const auto& c : cases) {
    auto o = Auth(*a, c.request);
    EXPECT_FALSE(o.user.has_value());
    EXPECT_EQ(ErrorOf(o), c.error);
  }
  EXPECT_EQ(Count("/introspect"), before);  // nothing of these reached the provider
}

TEST_F(OidcTest, IdTokenCookieAndSubject) {
  auto a = Make();
  json alice = standin_->Mint(Alice());
  json bob = standin_->Mint({{"sub", "user-2"}, {"name", "bob"}, {"groups", {"admins"}}});
  std::string at = "Bearer " + alice["access_token"].get<std::string>();
  // The message names the cookie that is missing altogether; the next line sends one with an empty
  // value, which takes a different path and has its own message.
  EXPECT_EQ(ErrorOf(Auth(*a, Req(at, ""))), "failed to get id token from cookie: http: named cookie not present");
  EXPECT_EQ(ErrorOf(Auth(*a, Req(at, "id_token="))), "missing id_token cookie");
  // Alice's active access token with Bob's valid ID token is refused: by its at_hash before the provider is
  // asked, and without an at_hash by the subject the provider names.
  int before = Count("/introspect");
  EXPECT_EQ(ErrorOf(Auth(*a, Req(at, "id_token=" + bob["id_token"].get<std::string>()))),
            "failed to verify ID Token: id token does not belong to the access token (at_hash)");
  EXPECT_EQ(Count("/introspect"), before);
  json bobWithoutHash =
      standin_->Mint({{"sub", "user-2"}, {"name", "bob"}, {"groups", {"admins"}}}, {{"at_hash", false}});
  // Without at_hash the local verification passes, and introspection is asked about Alice's token.
  // It names "user-1" while Bob's ID token says "user-2", so the comparison of subjects refuses
  // the pair.
  EXPECT_EQ(ErrorOf(Auth(*a, Req(at, "id_token=" + bobWithoutHash["id_token"].get<std::string>()))),
            "failed to verify ID Token: id token subject does not match access token");
}

TEST_F(OidcTest, ForgedAndShiftedIdTokens) {
  auto a = Make();
  struct Case {
    const char* name;
    json mischief;
    std::string error;  // "" = accepted
  };
  // Two wrappers are in front of each reason: verifyLocally adds the first part, validateIdToken
  // the second.
  const std::string prefix = "failed to verify ID Token: id token verification failed: ";
  // One change to a good ID token per row. The expiry has no allowance, as one second over is
  // refused, while "not before" has one that lies between the accepted 240 and the refused 360
  // seconds. Tokens for two audiences must also name this client as authorized party. The "none"
  // and "HS256" rows fail by the algorithm's name alone.
  for (const Case& c : std::vector<Case>{
           {"plain", json::object(), ""},
           {"ES256 from the key set", {{"id_token", "es256"}}, ""},
           {"altered payload", {{"id_token", "altered"}}, prefix + "failed to verify signature"},
           {"alg none", {{"id_token", "none"}}, prefix + "failed to verify signature: token signed with unsupported algorithm \"none\""},
           {"HS256 keyed with the public key", {{"id_token", "hs256_pubkey"}},
            prefix + "failed to verify signature: token signed with unsupported algorithm \"HS256\""},
           {"other issuer", {{"iss", standin_->issuer() + "/"}}, prefix + "id token issued by a different provider"},
           {"foreign audience", {{"aud", "someone-else"}}, prefix + "expected audience"},
           {"two audiences, foreign azp", {{"aud", {"kopa-controller", "other"}}, {"azp", "other"}},
            prefix + "expected authorized party"},
           {"two audiences, no azp", {{"aud", {"kopa-controller", "other"}}}, prefix + "expected authorized party"},
           {"expired a second ago", {{"exp_delta", -1}}, prefix + "token is expired"},
           {"not before in four minutes", {{"nbf_delta", 240}}, ""},
           {"not before in six minutes", {{"nbf_delta", 360}}, prefix + "current time"},
       }) {
    SCOPED_TRACE(c.name);
    // A new pair for every row, as a user cached by an accepted row would otherwise answer for the
    // next one without its ID token being looked at.
    json minted = standin_->Mint(Alice(), c.mischief);
    // The stand-in dates its tokens by the real clock: a verifier still at the fixture's start time would
    // find "a second ago" in its future once a slow machine has taken longer than that to get here.
    clock_->Set(Now());
    auto o = Auth(*a, Bearer(minted));
    if (c.error.empty()) {
      EXPECT_TRUE(o.user.has_value()) << ErrorOf(o);
    } else {
      EXPECT_FALSE(o.user.has_value());
      // Compares the start only, since some messages go on with details such as times or
      // audiences.
      EXPECT_TRUE(ErrorOf(o).starts_with(c.error)) << ErrorOf(o);
    }
  }
}

TEST_F(OidcTest, UnknownKeyIdsRefetchTheKeySetAtMostOnceAMinute) {
  auto a = Make();
  // Makes sure the key set has been loaded before the fetches are counted.
  ASSERT_TRUE(Auth(*a, Bearer(standin_->Mint(Alice()))).user.has_value());
  int fetches = Count("/jwks");
  for (int i = 0; i < 100; ++i) {
    auto o = Auth(*a, Bearer(standin_->Mint(Alice(), {{"id_token", "unknown_kid"}})));
    ASSERT_FALSE(o.user.has_value());
  }
  // The clock stands still during the loop, so the refetch interval of one minute lets through one
  // fetch at most for all 100 unknown key IDs. None is fine too, if the first load already counts
  // for that minute.
  EXPECT_LE(Count("/jwks") - fetches, 1);
  // A rotated key is found by one refetch once the minute has passed.
  standin_->Control({{"rotate", true}});
  // 61 seconds, just past the interval of 60. Without the step the key set would refuse to fetch
  // again and the new key would stay unknown.
  clock_->Advance(std::chrono::seconds(61));
  auto rotated = Auth(*a, Bearer(standin_->Mint(Alice())));
  EXPECT_TRUE(rotated.user.has_value()) << ErrorOf(rotated);
}

TEST_F(OidcTest, InactiveTokensAreRememberedBriefly) {
  auto a = Make();
  json minted = standin_->Mint(Alice());
  // Overrides one member of the introspection answer. The minted tokens themselves stay good, so
  // the ID token still verifies and the request gets as far as the provider.
  standin_->Control({{"mischief", {{"introspect", {{"active", false}}}}}});
  int before = Count("/introspect");
  // The first round asks the provider and puts the token in the negative cache, the other nine are
  // answered from there, with the same message.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ErrorOf(Auth(*a, Bearer(minted))), "access token is not active");
  EXPECT_EQ(Count("/introspect") - before, 1);
  // The entry lives for 30 seconds by default, so after 31 the provider has to be asked again.
  clock_->Advance(std::chrono::seconds(31));
  Auth(*a, Bearer(minted));
  EXPECT_EQ(Count("/introspect") - before, 2);
}

// Strangers' random bearer tokens never take the provider's introspections,
// and the holder of one valid ID token holds only a share of them: a fresh
// valid token is introspected and accepted throughout either flood.
TEST_F(OidcTest, AValidTokenAuthenticatesWhileRandomTokensFlood) {
  auto a = Make();
  // Made without at_hash so that it can be sent with any access token. It passes local
  // verification and so reaches the limit on introspections, which is what the second flood is
  // about.
  const std::string insider =
      standin_->Mint({{"sub", "user-9"}, {"name", "mallory"}, {"groups", {"dev"}}}, {{"at_hash", false}})["id_token"];
  struct Flood {
    const char* name;
    std::string cookies;
  };
  // The strangers have no ID token and are turned away before a slot is taken. The insider gets
  // slots, but no more than 16 / 4 = 4 at a time, which leaves 12 for others.
  for (const Flood& flood : std::vector<Flood>{{"strangers", ""}, {"one insider's ID token", "id_token=" + insider}}) {
    SCOPED_TRACE(flood.name);
    std::atomic<bool> done{false};
    std::atomic<int> sent{0};
    std::vector<std::thread> flooders;
    // More threads than the 16 slots, so that without a share per subject the insider could fill
    // them all.
    for (int t = 0; t < 24; ++t) {
      flooders.emplace_back([&, t] {
        for (int i = 0; !done.load(); ++i, ++sent) {
          // Every token is new within its flood, so none is answered from the negative cache.
          Auth(*a, Req("Bearer at-" + std::to_string(t) + "-" + std::to_string(i), flood.cookies));
        }
      });
    }
    int accepted = 0;
    for (int i = 0; i < 20; ++i) {
      auto o =
          Auth(*a, Bearer(standin_->Mint({{"sub", "fresh-" + std::to_string(i)}, {"name", "u"}, {"groups", {"g"}}})));
      accepted += o.user.has_value();
      // EXPECT and not ASSERT: an early return would destroy threads that have not been joined,
      // and that ends the process.
      EXPECT_TRUE(o.user.has_value()) << ErrorOf(o);
    }
    // The flooders run until they see this flag, so it must be set before they are joined.
    done = true;
    for (std::thread& t : flooders) t.join();
    EXPECT_EQ(accepted, 20);
    // Guards against an empty success, in case the flood never got going.
    EXPECT_GT(sent.load(), 0);
  }
}

TEST_F(OidcTest, IntrospectionAnswers) {
  auto a = Make();
  json minted = standin_->Mint(Alice());
  // The status and the body both show up in the message. Failures like this one are not
  // remembered, so the same token can be used again for the following steps.
  standin_->Control({{"mischief", {{"status", {{"/introspect", {401, "{\"error\":\"invalid_client\"}"}}}}}}});
  EXPECT_EQ(ErrorOf(Auth(*a, Bearer(minted))),
            "failed introspecting access token: introspection returned 401. Body: {\"error\":\"invalid_client\"}");
  standin_->Control({{"mischief", {{"oversize", {"introspect"}}}}});
  std::string oversize = ErrorOf(Auth(*a, Bearer(minted)));
  EXPECT_NE(oversize.find("answer larger than 1048576 bytes"), std::string::npos) << oversize;
  // A null subject leaves the field empty, and an empty subject is refused even though the token
  // is active.
  standin_->Control({{"mischief", {{"introspect", {{"sub", nullptr}}}}}});
  EXPECT_EQ(ErrorOf(Auth(*a, Bearer(minted))), "failed to verify ID Token: id token subject does not match access token");
  // Without "exp" the user stays a minute at most (never past the ID token).
  standin_->Control({{"mischief", {{"introspect", {{"exp", nullptr}}}}}});
  ::testing::internal::CaptureStderr();
  // The first success of this test: the earlier steps all returned before the user was cached, so
  // this one still asks the provider and logs the warning.
  EXPECT_TRUE(Auth(*a, Bearer(minted)).user.has_value());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("access token for user \"alice\" has no expiration time"),
            std::string::npos);
  // The user was cached for 60 seconds. After 61 the entry is still there but expired, so the
  // refusal below comes from the cache.
  clock_->Advance(std::chrono::seconds(61));
  EXPECT_EQ(ErrorOf(Auth(*a, Bearer(minted))), "access token for user \"alice\" expired");
}

TEST_F(OidcTest, ExpiredCacheEntriesAnswerWithoutTheProviderUntilCleaned) {
  auto a = Make();
  // The ID token outlives the access token's hour.
  json minted = standin_->Mint(Alice(), {{"exp_delta", 7200}});
  ASSERT_TRUE(Auth(*a, Bearer(minted)).user.has_value());
  clock_->Advance(std::chrono::minutes(30));
  // Needed for the step after it. The first request cleaned at minute 0, so at minute 61 the
  // authenticator would clean by itself, drop the entry and ask the provider. Cleaning at minute
  // 30 moves that to minute 90.
  EXPECT_TRUE(a->CleanExpiredCache().ok());  // the job's run; the process's own is due an hour later
  clock_->Advance(std::chrono::minutes(31));  // the token's hour is over
  int before = Count("/introspect");
  // 30 + 31 = 61 minutes, past the hour of the access token; the entry is found and refuses the
  // token by itself.
  EXPECT_EQ(ErrorOf(Auth(*a, Bearer(minted))), "access token for user \"alice\" expired");
  EXPECT_EQ(Count("/introspect"), before);
  EXPECT_TRUE(a->CleanExpiredCache().ok());
  EXPECT_EQ(a->cachedUsers(), 0u);
  Auth(*a, Bearer(minted));
  // With the entry gone the token is unknown again and takes the whole way, at the price of one
  // introspection.
  EXPECT_EQ(Count("/introspect"), before + 1);
}

// Every process cleans its own cache within the hour, job or no job, and
// the cache never holds more than its capacity.
TEST_F(OidcTest, CacheCleansItselfAndIsCapped) {
  auto a = Make({}, {.cache_capacity = 3});
  std::vector<json> tokens;
  for (int i = 0; i < 5; ++i) {
    // A pair of its own for each round: the cache goes by access token, so five tokens of the same
    // user are five entries.
    tokens.push_back(standin_->Mint(Alice()));
    ASSERT_TRUE(Auth(*a, Bearer(tokens.back())).user.has_value());
  }
  EXPECT_EQ(a->cachedUsers(), 3u);
  clock_->Advance(std::chrono::hours(2));
  // The request brings no credentials and fails, but the cleaning comes before the token is read.
  // Two hours are past both the hourly cleaning and the tokens' lifetime.
  Auth(*a, Req("", ""));
  EXPECT_EQ(a->cachedUsers(), 0u);
}

TEST_F(OidcTest, ClaimMapping) {
  // Other claim names than the defaults "name" and "groups", to show that the configured ones are
  // used and are named in the messages.
  auto a = Make({.UserNameClaim = "preferred_username", .GroupsClaim = "roles"});
  struct Case {
    json claims;
    std::string error;
    std::vector<std::string> groups;
  };
  // The groups claim may be one string, which gives a list of one, or null, which gives no groups
  // and still succeeds. A claim that is absent is an error, unlike null. For a number both
  // readings fail, as list and as string, and the message reports the two.
  for (const Case& c : std::vector<Case>{
           {{{"sub", "u"}, {"preferred_username", "carol"}, {"roles", "one"}}, "", {"one"}},
           {{{"sub", "u"}, {"preferred_username", "carol"}, {"roles", nullptr}}, "", {}},
           {{{"sub", "u"}, {"roles", {"a"}}}, "failed extracting user from claims: no Username claim in preferred_username", {}},
           {{{"sub", "u"}, {"preferred_username", "carol"}}, "failed extracting user from claims: no Groups claim in roles", {}},
           {{{"sub", "u"}, {"preferred_username", 7}, {"roles", {"a"}}},
            "failed extracting user from claims: user name could not be parsed from claim 'preferred_username': json: "
            "cannot unmarshal number into Go value of type string",
            {}},
           {{{"sub", "u"}, {"preferred_username", "carol"}, {"roles", 7}},
            "failed extracting user from claims: groups could not be parsed from claim \"roles\". array type error: json: "
            "cannot unmarshal number into Go value of type []string, string type error: json: cannot unmarshal number "
            "into Go value of type string",
            {}},
       }) {
    SCOPED_TRACE(c.claims.dump());
    auto o = Auth(*a, Bearer(standin_->Mint(c.claims)));
    if (c.error.empty()) {
      // Stops here without a user, because the next lines read from it.
      ASSERT_TRUE(o.user.has_value()) << ErrorOf(o);
      EXPECT_EQ(o.user->Name, "carol");
      EXPECT_EQ(o.user->Groups, c.groups);
    } else {
      EXPECT_EQ(ErrorOf(o), c.error);
    }
  }
}

TEST_F(OidcTest, UserInfoClaimsYieldToTheIdToken) {
  auto a = Make({.UserInfo = true});
  // The groups come from user info only; the name from both, and the ID
  // token's wins.
  json minted = standin_->Mint({{"sub", "user-1"}, {"name", "alice"}}, json::object(),
                               {{"sub", "user-1"}, {"name", "from-userinfo"}, {"groups", {"ui"}}});
  auto o = Auth(*a, Bearer(minted));
  ASSERT_TRUE(o.user.has_value()) << ErrorOf(o);
  // Both sources name the user and the ID token is merged later, so its "alice" replaces
  // "from-userinfo".
  EXPECT_EQ(o.user->Name, "alice");
  // The ID token has no groups claim here, so the one from user info is left standing.
  EXPECT_EQ(o.user->Groups, std::vector<std::string>{"ui"});
  // User info of another subject is refused.
  json other = standin_->Mint(Alice(), json::object(), {{"sub", "user-2"}, {"name", "bob"}, {"groups", {"x"}}});
  // The subjects are compared before the merge, hence the refusal although the ID token alone
  // would have been enough to find the user.
  EXPECT_EQ(ErrorOf(Auth(*a, Bearer(other))),
            "failed extracting claims: failed to get userinfo: user info subject does not match id token subject");
}

// ---- login routes ----

struct Flow {
  http::ResponseRecorder login;
  std::string state, nonce, redirect_cookie, login_url;
};

std::string CookieOf(const http::Header& h, const std::string& name) {
  for (const auto& field : h.Values("Set-Cookie")) {
    // The "=" belongs to the match: without it a search for "state" would also find a cookie whose
    // name merely begins that way. The whole field is returned, attributes included, so tests can
    // compare those too.
    if (field.starts_with(name + "=")) return field;
  }
  return "";
}

std::string ValueOf(const std::string& set_cookie) {
  size_t eq = set_cookie.find('='), semi = set_cookie.find(';');
  // For "state=abc; Max-Age=3600" the "=" is at 5 and the ";" at 9, so 9 - 5 - 1 = 3 characters
  // from position 6 give "abc". An empty field, from a cookie that was not set, gives an empty
  // value.
  return set_cookie.substr(eq + 1, semi - eq - 1);
}

TEST_F(OidcTest, LoginRoute) {
  auto a = Make();
  http::ResponseRecorder w;
  http::Request r = http::NewRequest("GET", "/oidc/v1/login");
  a->handleLogin(w, r);
  EXPECT_EQ(w.code, 400);
  EXPECT_EQ(w.body, "{\"status\":\"FAIL\",\"message\":\"missing required argument: redirectUrl\"}\n");
  // A refused login leaves no cookies behind, as the argument is checked before state and nonce
  // are made.
  EXPECT_TRUE(w.sent_header.Values("Set-Cookie").empty());

  http::ResponseRecorder ok;
  http::Request lr = http::NewRequest("GET", "/oidc/v1/login?redirectUrl=" + http::QueryEscape("http://console.test/oidc/v1/callback"));
  a->handleLogin(ok, lr);
  ASSERT_EQ(ok.code, 200) << ok.body;
  EXPECT_EQ(ok.sent_header.Get("Cache-Control"), "no-store");
  std::string url = json::parse(ok.body)["body"]["login_url"];
  std::string state = CookieOf(ok.sent_header, "state"), nonce = CookieOf(ok.sent_header, "nonce");
  // The handler asks for a length of 16 and gets 22 characters, the size of 16 bytes in unpadded
  // Base64: 128 bits at 6 a character, rounded up.
  EXPECT_EQ(ValueOf(state).size(), 22u);
  // Compared as a whole, so the absence of attributes is checked as well: no Path, which limits
  // the cookie to the login routes, and no Secure, since the request came without TLS.
  EXPECT_EQ(state, "state=" + ValueOf(state) + "; Max-Age=3600; HttpOnly; SameSite=Lax");
  // The spaces between the scopes are sent as "+", and the redirect URL is escaped as a single
  // value.
  std::string expected = standin_->issuer() + "/authorize?client_id=kopa-controller&nonce=" + ValueOf(nonce) +
                         "&redirect_uri=http%3A%2F%2Fconsole.test%2Foidc%2Fv1%2Fcallback&response_type=code"
                         "&scope=openid+profile+email&state=" + ValueOf(state);
  EXPECT_EQ(url, expected);

  http::ResponseRecorder bad;
  // It parses as a URL with a scheme, so the check has to look at which scheme it is.
  http::Request br = http::NewRequest("GET", "/oidc/v1/login?redirectUrl=" + http::QueryEscape("javascript:alert(1)"));
  a->handleLogin(bad, br);
  EXPECT_EQ(bad.code, 400);
}

// Runs login → provider → callback with the cookies the browser would send.
class CallbackTest : public OidcTest {
 protected:
  struct Result {
    http::ResponseRecorder w;
    std::string state, nonce;
  };
  // The login, then the provider's authorization answer: the callback
  // target with code and state.
  std::pair<std::string, std::string> LoginAtProvider(Authenticator& a, std::string* cookies) {
    http::ResponseRecorder login;
    http::Request lr = http::NewRequest("GET", "/oidc/v1/login?redirectUrl=" + http::QueryEscape("http://127.0.0.1:9/oidc/v1/callback"));
    a.handleLogin(login, lr);
    std::string url = json::parse(login.body)["body"]["login_url"];
    // curl does not follow the redirect, it prints the target. Nothing has to listen on the
    // callback address, and the test passes the target to the handler itself. The --noproxy option
    // keeps proxy settings of the environment out of the way.
    auto r = kopa::testing::RunProgram({"curl", "-sS", "--noproxy", "*", "-o", "/dev/null", "-w", "%{redirect_url}", url});
    std::string location = r.out;
    *cookies = "state=" + ValueOf(CookieOf(login.sent_header, "state")) + "; nonce=" +
               ValueOf(CookieOf(login.sent_header, "nonce")) + "; redirect_url=" +
               ValueOf(CookieOf(login.sent_header, "redirect_url"));
    // Cuts scheme and host off the location, as the handler is given a path with its query, and
    // returns the state for tests that build their own cookies.
    return {location.substr(location.find("/oidc/v1/callback")), ValueOf(CookieOf(login.sent_header, "state"))};
  }
  http::ResponseRecorder Callback(Authenticator& a, const std::string& target, const std::string& cookies) {
    http::ResponseRecorder w;
    http::Request r = http::NewRequest("GET", target);
    if (!cookies.empty()) r.header.Set("Cookie", cookies);
    // Calls the handler without the router, so the path in the target has no effect; its query and
    // the cookies do.
    a.handleCallback(w, r);
    return w;
  }
};

TEST_F(CallbackTest, SuccessSetsTheCookiesAndTheUserIsKnown) {
  auto a = Make();
  std::string cookies;
  auto [target, state] = LoginAtProvider(*a, &cookies);
  auto w = Callback(*a, target, cookies);
  ASSERT_EQ(w.code, 302) << w.body;
  EXPECT_EQ(w.sent_header.Get("Location"), "/");
  std::string at = CookieOf(w.sent_header, "access_token");
  // Path=/ sends the cookie along with API requests and not just with the login routes.
  EXPECT_EQ(at, "access_token=" + ValueOf(at) + "; Path=/; Max-Age=3600; SameSite=Lax");
  EXPECT_EQ(CookieOf(w.sent_header, "oidc_username"), "oidc_username=alice; Path=/; Max-Age=3600; SameSite=Lax");
  // The callback cached the user: no introspection for its token.
  int before = Count("/introspect");
  // Sends back what the callback set, as a browser would on its next request.
  auto o = Auth(*a, Req("", "access_token=" + ValueOf(at) + "; id_token=" + ValueOf(CookieOf(w.sent_header, "id_token"))));
  ASSERT_TRUE(o.user.has_value()) << ErrorOf(o);
  EXPECT_EQ(o.user->Name, "alice");
  EXPECT_EQ(Count("/introspect"), before);
}

TEST_F(CallbackTest, StateAndNonceErrors) {
  auto a = Make();
  std::string cookies;
  auto [target, state] = LoginAtProvider(*a, &cookies);
  // No cookies at all: the state cookie is looked at first, so its absence is what gets reported.
  auto no_state = Callback(*a, target, "");
  EXPECT_EQ(no_state.code, 400);
  EXPECT_EQ(json::parse(no_state.body)["message"], "missing required argument: state");
  std::string other = state;
  // Changes one character to another that is sure to differ, and keeps the length, so that the
  // comparison fails by content.
  other[0] = other[0] == 'A' ? 'B' : 'A';
  auto mismatch = Callback(*a, target, "state=" + other);
  EXPECT_EQ(json::parse(mismatch.body)["message"], "state did not match");
  // The state fits, so the code is exchanged and the ID token verified before the nonce is missed.
  // The redirect cookie is absent as well, and the exchange works with the URL stored by the last
  // login.
  auto no_nonce = Callback(*a, target, "state=" + state);
  EXPECT_EQ(no_nonce.code, 400);
  EXPECT_EQ(json::parse(no_nonce.body)["message"],
            "failed to validate nonce: failed getting nonce cookie: http: named cookie not present");

  // A second login, because the code of the first has been spent on the exchange above.
  auto [target2, state2] = LoginAtProvider(*a, &cookies);
  // As long as a real nonce, but not the one in the ID token.
  auto wrong_nonce = Callback(*a, target2, "state=" + state2 + "; nonce=AAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_EQ(json::parse(wrong_nonce.body)["message"], "failed to validate nonce: nonce did not match");
}

TEST_F(CallbackTest, RefusedBasicClientAuthFallsBackToTheForm) {
  auto a = Make();
  standin_->Control({{"mischief", {{"refuse_basic", true}}}});
  std::string cookies;
  auto [target, state] = LoginAtProvider(*a, &cookies);
  auto w = Callback(*a, target, cookies);
  EXPECT_EQ(w.code, 302) << w.body;
}

TEST_F(CallbackTest, OversizedTokenAnswerFails) {
  auto a = Make();
  // Set after Make, as discovery must be done by then, and before the login, whose callback is the
  // first to use the token endpoint.
  standin_->Control({{"mischief", {{"oversize", {"token"}}}}});
  std::string cookies;
  auto [target, state] = LoginAtProvider(*a, &cookies);
  ::testing::internal::CaptureStderr();
  auto w = Callback(*a, target, cookies);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.code, 500);
  // The details are looked for in the log, which SetUp sends to stderr, because that is where the
  // internal error writes its cause.
  EXPECT_NE(log.find("failed to exchange token: "), std::string::npos);
  EXPECT_NE(log.find("answer larger than 1048576 bytes"), std::string::npos);
}

}  // namespace
}  // namespace kopa::auth::openIdConnect
