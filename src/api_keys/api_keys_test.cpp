/*
 * Exercises the key manager and the client against a store, with the hand/shake made over HTTP.
 * The Keys fixture wires one controller: sessions, tap and manager share a DAO and a clock, and
 * tap's routes run on a test server. Login goes through a client to that server and yields the
 * bearer token, which Present hands to the session authenticator to learn whom it names. Two Keys
 * on separate DAOs act as two controllers, and tests about expiry move a FakeClock rather than
 * wait.
 */
#include "api_keys/api_keys.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "db/etcd_client.h"
#include "db/testing/store_test.h"
#include "db/testing/store_testing.h"
#include "platform/etcd/errors.h"
#include "platform/gob/gob.h"
#include "platform/gotext/base64.h"
#include "platform/gotext/json.h"
#include "platform/http/http_test_util.h"
#include "support/etcd_server.h"
#include "support/eventually.h"
#include "support/go_peer.h"

namespace kopa::api_keys {
namespace {

using namespace std::chrono_literals;
using kopa::testing::Eventually;
namespace http = platform::http;
namespace crypto = platform::crypto;

// One controller's key machinery on a store: sessions, hand/shake (served on
// a test server) and the key manager.
struct Keys {
  // Members are built in declaration order, and manager takes the sessions and tap built before
  // it, so that order must stay. Building the manager also installs tap's user-data function,
  // which has to be there before the first login.
  Keys(std::shared_ptr<db::DAO> dao, const Clock& clock = SystemClock())
      : sessions(std::make_shared<auth::sessions::Authenticator>(
            std::make_shared<auth::sessions::backends::etcdBackend>(dao, 300s, clock), 300s, clock)),
        tap(std::make_shared<tap::Manager>(std::make_shared<tap::ETCDBackend>(dao), clock)),
        manager(std::make_shared<ApiKeyManager>(backends::NewEtcdBackend(dao), sessions, tap, clock)) {
    tap::APIV1(tap).RegisterRoutes(root.PathPrefix("/tap").Subrouter());
    server = std::make_unique<http::testing::TestServer>(root.AsHandler());
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server->port()); }
  // A login with the private key, as the outbound clients do it.
  Result<std::string> Login(const std::string& id, const crypto::RsaPrivateKey& key) const {
    // Turns the key into the Base64 of its PKCS #1 DER, the form NewAPIKeyClient takes. The client
    // is new for each call and has no token cached, so each Login makes a real shake.
    auto client = NewAPIKeyClient(gotext::Base64Encode(*crypto::MarshalPKCS1PrivateKey(key)), id, Plain());
    if (!client.ok()) return client.error();
    return (*client)->GetAuthToken(false, base());
  }
  // Who the session credential names, through the session authenticator.
  Result<std::optional<auth::User>> Present(const std::string& token) const {
    http::Request r = http::NewRequest("GET", "/api/v1/status");
    r.header.Set("Authorization", "Bearer " + token);
    return sessions->Authenticate(r);
  }
  static std::shared_ptr<const http_clients::BaseHttpClient> Plain() {
    return std::make_shared<http_clients::PlainHttpClient>(*http::Client::New({}));
  }

  std::shared_ptr<auth::sessions::Authenticator> sessions;
  std::shared_ptr<tap::Manager> tap;
  std::shared_ptr<ApiKeyManager> manager;
  http::Router root;
  // Declared last and so destroyed first: the server goes while the router and the managers behind
  // it still exist.
  std::unique_ptr<http::testing::TestServer> server;
};

class ApiKeysTest : public db::testing::StoreTest {
 protected:
  std::vector<std::string> StoredKeys(const std::string& prefix) {
    return dao_->GetKeysWithPrefix(prefix).value_or({});
  }
};

TEST_F(ApiKeysTest, AKeyLogsInAsItsIdWithItsGroups) {
  Keys keys(dao_);
  auto key = keys.manager->CreateAPIKey("robot-1", {"ops", "dev"}, 1h);
  ASSERT_TRUE(key.ok()) << key.error().Message();
  auto listed = keys.manager->GetAPIKeys("robot-1");
  ASSERT_TRUE(listed.ok() && listed->size() == 1);
  EXPECT_EQ(listed->front().Groups, (std::vector<std::string>{"ops", "dev"}));
  EXPECT_EQ(listed->front().Expiration.Sub(listed->front().Created), 1h);
  EXPECT_EQ(StoredKeys("tap/key/"), std::vector<std::string>{"tap/key/robot-1"});

  auto token = keys.Login("robot-1", *key);
  ASSERT_TRUE(token.ok()) << token.error().Message();
  // The token is the Base64 of the payload's JSON and a line feed.
  auto json = gotext::Base64Decode(*token);
  ASSERT_TRUE(json.ok());
  EXPECT_TRUE(json->starts_with(R"({"userName":"robot-1","token":")")) << *json;
  EXPECT_EQ(json->back(), '\n');
  auto user = keys.Present(*token);
  ASSERT_TRUE(user.ok() && user->has_value()) << user.error().Message();
  EXPECT_EQ((*user)->Name, "robot-1");
  EXPECT_EQ((*user)->Groups, (std::vector<std::string>{"ops", "dev"}));
  EXPECT_FALSE((*user)->IsSuperUser());
}

TEST_F(ApiKeysTest, CreationRefusals) {
  Keys keys(dao_);
  ASSERT_TRUE(keys.manager->CreateAPIKey("robot-1", {}, 1h).ok());
  auto again = keys.manager->CreateAPIKey("robot-1", {}, 1h);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "API Key robot-1 exists");
  EXPECT_NE(again.error().As<UserError>(), nullptr);
  // A hand/shake key left without its record takes the id too.
  ASSERT_TRUE(keys.tap->CreateNewKey("leftover", 1h).ok());
  // GetAPIKeys finds no record for this id, so the refusal comes from tap's KeyExistsError, turned
  // into a UserError, and has tap's wording.
  Error left = keys.manager->CreateAPIKeyWithPublicKey("leftover", {}, 1h, crypto::GenerateRsaKey(2048)->Public());
  EXPECT_EQ(left.Message(), "key leftover already exists");
  EXPECT_NE(left.As<UserError>(), nullptr);
  EXPECT_EQ(StoredKeys("/apiKeys/"), std::vector<std::string>{"/apiKeys/robot-1"});
}

TEST_F(ApiKeysTest, OneIdCreatedOnTwoControllersAtOnceGivesOneKey) {
  // Separate DAOs: the two managers share the store but no lock in memory.
  Keys a(dao_), b(NewDao());
  const crypto::RsaPublicKey pub = crypto::GenerateRsaKey(2048)->Public();
  for (int round = 0; round < 5; ++round) {
    const std::string id = "race-" + std::to_string(round);
    // Releases both threads together to make an overlap of the two creations likely; each round
    // takes a new id.
    std::latch go(2);
    Error ea, eb;
    std::thread ta([&] {
      go.arrive_and_wait();
      ea = a.manager->CreateAPIKeyWithPublicKey(id, {"a"}, 1h, pub);
    });
    std::thread tb([&] {
      go.arrive_and_wait();
      eb = b.manager->CreateAPIKeyWithPublicKey(id, {"b"}, 1h, pub);
    });
    ta.join();
    tb.join();
    // Exactly one may win. The loser can be turned away by the first lookup, the hand/shake key or
    // the record, and each way must give a UserError.
    ASSERT_NE(ea.ok(), eb.ok()) << id << ": " << ea.Message() << " / " << eb.Message();
    const Error& lost = ea.ok() ? eb : ea;
    EXPECT_NE(lost.As<UserError>(), nullptr) << lost.Message();
    // The winner's record must outlast whatever the loser cleaned up.
    EXPECT_EQ(a.manager->GetAPIKeys(id)->size(), 1u);
  }
}

TEST_F(ApiKeysTest, UpdateKeepsCreationReplacesGroupsAndEndsSessions) {
  FakeClock clock(Time::FromUnix(1'800'000'000));
  Keys keys(dao_, clock);
  auto key = keys.manager->CreateAPIKey("robot-1", {"ops"}, 1h);
  const Time created = keys.manager->GetAPIKeys("robot-1")->front().Created;
  auto token = keys.Login("robot-1", *key);
  ASSERT_TRUE(keys.Present(*token).ok());
  clock.Advance(30min);
  // Called 30 minutes after creation with a ttl of 2h: the new expiry counts from now, so it lies
  // 2h30m after creation, while Created stays.
  ASSERT_TRUE(keys.manager->UpdateAPIKey("robot-1", {"dev"}, 2h).ok());
  const auto updated = keys.manager->GetAPIKeys("robot-1")->front();
  EXPECT_TRUE(updated.Created.Equal(created));
  EXPECT_EQ(updated.Groups, std::vector<std::string>{"dev"});
  EXPECT_EQ(updated.Expiration.Sub(clock.Now()), 2h);
  EXPECT_EQ(keys.Present(*token).error().Message(), "session does not exist") << "at once";
  // The same private key still logs in, since an update changes the hand/shake key's expiry and
  // not its pair; the new session has the new groups.
  auto fresh = keys.Present(*keys.Login("robot-1", *key));
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ((*fresh)->Groups, std::vector<std::string>{"dev"});

  Error unknown = keys.manager->UpdateAPIKey("ghost", {}, 1h);
  EXPECT_EQ(unknown.Message(), "API Key ghost does not exist");
}

// The key "old" lives 1h and "young" 5h, so after 1h and 1s one is expired and the other has
// almost 4h left.
TEST_F(ApiKeysTest, ExpiredKeysCannotLogInAndTheCleaningRemovesThem) {
  FakeClock clock(Time::FromUnix(1'800'000'000));
  Keys keys(dao_, clock);
  auto old = keys.manager->CreateAPIKey("old", {}, 1h);
  auto young = keys.manager->CreateAPIKey("young", {}, 5h);
  auto session = keys.Login("old", *old);
  ASSERT_TRUE(session.ok());
  clock.Advance(1h);
  EXPECT_TRUE(keys.Login("old", *old).ok()) << "valid at the exact instant of its expiry";
  clock.Advance(1s);
  auto refused = keys.Login("old", *old);
  ASSERT_FALSE(refused.ok());
  // It is tap's own check that refuses here: userData would say "API Key is expired" instead.
  EXPECT_NE(refused.error().Message().find("key expired"), std::string::npos) << refused.error().Message();
  EXPECT_EQ(keys.manager->GetAPIKeys("")->size(), 2u) << "listed until the cleaning";

  ASSERT_TRUE(keys.manager->CleanExpiredAPIKeys().ok());
  // The cleaning works in the background and removes record, sessions and hand/shake key in
  // separate steps, so each is awaited by itself, for up to 5 seconds.
  EXPECT_TRUE(Eventually([&] { return StoredKeys("/apiKeys/") == std::vector<std::string>{"/apiKeys/young"}; }, 5s));
  EXPECT_TRUE(Eventually([&] { return StoredKeys("tap/key/") == std::vector<std::string>{"tap/key/young"}; }, 5s));
  EXPECT_TRUE(Eventually([&] { return StoredKeys("/sessions/old/").empty(); }, 5s));
  ASSERT_TRUE(keys.manager->CleanExpiredAPIKeys().ok()) << "a second run finds nothing to do";
  EXPECT_TRUE(keys.Login("young", *young).ok());
}

TEST_F(ApiKeysTest, KeysTheStoreHandsOverInPartAreNeitherListedNorCleanedAsAWhole) {
  FakeClock clock(Time::FromUnix(1'800'000'000));
  Keys keys(dao_, clock);
  for (const char* id : {"k1", "k2", "k3"}) ASSERT_TRUE(keys.manager->CreateAPIKey(id, {}, 1h).ok());
  clock.Advance(2h);
  // A second manager over the same keys, whose streams break off. The three keys are an hour past
  // their expiry, so one handed on to the cleaning would be deleted.
  Keys cut(NewCutStreamsDao(1), clock);
  auto listed = cut.manager->GetAPIKeys("");
  EXPECT_FALSE(listed.ok()) << "listed " << listed->size() << " of 3";
  EXPECT_FALSE(cut.manager->CleanExpiredAPIKeys().ok()) << "a cleaning that saw a part is not done";
  EXPECT_EQ(keys.manager->GetAPIKeys("")->size(), 3u) << "whole again on a store that answers";
}

// The reads a listing makes for a request end with the request's store
// deadline.
TEST_F(ApiKeysTest, AListingPastItsRequestsStoreDeadlineFails) {
  Keys keys(dao_);
  ASSERT_TRUE(keys.manager->CreateAPIKey("k1", {}, 1h).ok());
  // The deadline is the present moment, so it has passed by the time the first read starts.
  const db::etcd::ScopedContext late(
      db::etcd::WithStoreDeadline(Context::Background(), std::chrono::steady_clock::now()));
  // The empty id takes the streaming path and "k1" the single read; both must obey the context.
  for (const std::string id : {"", "k1"}) {
    SCOPED_TRACE("id \"" + id + "\"");
    auto listed = keys.manager->GetAPIKeys(id, late.ctx());
    ASSERT_FALSE(listed.ok()) << "listed " << listed->size();
    EXPECT_TRUE(platform::etcd::IsClientDeadline(listed.error())) << listed.error().Message();
    EXPECT_EQ(keys.manager->GetAPIKeys(id)->size(), 1u) << "without a store deadline";
  }
}

TEST_F(ApiKeysTest, AnExpiredRecordIsRefusedEvenWhenItsHandshakeKeyIsNot) {
  FakeClock clock(Time::FromUnix(1'800'000'000));
  Keys keys(dao_, clock);
  auto key = keys.manager->CreateAPIKey("robot-1", {}, 1h);
  // Sets the two expiries apart: the hand/shake key runs to 10h, the record to 1h. At 2h tap
  // accepts the key and userData's own check has to refuse.
  ASSERT_TRUE(keys.tap->UpdateKeyExpiration("robot-1", clock.Now().Add(10h)).ok());
  clock.Advance(2h);
  // Starts with an error of its own, so the text checks below would fail if the login had not run.
  Result<std::string> refused = NewError("not tried");
  std::string logged = db::testing::Logged([&] { refused = keys.Login("robot-1", *key); });
  ASSERT_FALSE(refused.ok());
  // The shake answers 500 and logs why.
  EXPECT_TRUE(refused.error().Message().starts_with("TAP Shake request failed. Status Code: 500"))
      << refused.error().Message();
  EXPECT_NE(logged.find("TAP shake: failed getting user data: API Key is expired"), std::string::npos) << logged;
}

TEST_F(ApiKeysTest, DeleteRemovesEverythingAndUnknownIdsAreNoError) {
  Keys keys(dao_);
  auto key = keys.manager->CreateAPIKey("robot-1", {}, 1h);
  auto token = keys.Login("robot-1", *key);
  ASSERT_TRUE(keys.manager->DeleteAPIKey("robot-1").ok());
  EXPECT_TRUE(StoredKeys("/apiKeys/").empty());
  EXPECT_TRUE(StoredKeys("tap/key/").empty());
  // The prefix is not tied to one id, so no session of any user may be left.
  EXPECT_TRUE(StoredKeys("/sessions/").empty());
  EXPECT_FALSE(keys.Present(*token).ok());
  EXPECT_TRUE(keys.manager->DeleteAPIKey("ghost").ok());
}

TEST_F(ApiKeysTest, ListingPassesOverUnreadableRecords) {
  Keys keys(dao_);
  ASSERT_TRUE(keys.manager->CreateAPIKey("b", {}, 1h).ok());
  ASSERT_TRUE(keys.manager->CreateAPIKey("a", {}, 1h).ok());
  // Written past the manager, in a form the record decoder cannot read.
  ASSERT_TRUE(dao_->Put("/apiKeys/broken", "not a stream").ok());
  std::vector<types::APIKey> all;
  std::string logged = db::testing::Logged([&] { all = *keys.manager->GetAPIKeys(""); });
  ASSERT_EQ(all.size(), 2u);
  // Listed in the order of their ids, not of creation: b was made first.
  EXPECT_EQ(all[0].Id, "a");
  EXPECT_EQ(all[1].Id, "b");
  EXPECT_NE(logged.find("StreamKeys: Failed to decode instance /apiKeys/broken "), std::string::npos) << logged;
  // Asked for by id, the broken record is an error; an empty answer would make it look like the
  // missing "ghost" below.
  EXPECT_FALSE(keys.manager->GetAPIKeys("broken").ok());
  EXPECT_TRUE(keys.manager->GetAPIKeys("ghost")->empty());
}

TEST_F(ApiKeysTest, TheClientKeepsItsTokenAndLogsInAgainWhenTold) {
  Keys keys(dao_);
  auto key = keys.manager->CreateAPIKey("robot-1", {}, 1h);
  const std::string text = gotext::Base64Encode(*crypto::MarshalPKCS1PrivateKey(*key));
  auto client = NewAPIKeyClient(text, "robot-1", Keys::Plain());
  ASSERT_TRUE(client.ok());
  auto first = (*client)->GetAuthToken(false, keys.base());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*(*client)->GetAuthToken(false, keys.base()), *first) << "cached";
  auto forced = (*client)->GetAuthToken(true, keys.base());
  ASSERT_TRUE(forced.ok());
  // Each login opens a new session, so a forced one gives a different token.
  EXPECT_NE(*forced, *first);
  // A failed login keeps the token it had.
  ASSERT_TRUE(keys.manager->DeleteAPIKey("robot-1").ok());
  EXPECT_FALSE((*client)->GetAuthToken(true, keys.base()).ok());
  // Without force the client does not contact the server, so it still returns its token although
  // the key is gone.
  EXPECT_EQ(*(*client)->GetAuthToken(false, keys.base()), *forced);

  // The two messages tell the steps apart: "***" is no Base64, while "junk" passes that step once
  // encoded and then fails as a DER key.
  EXPECT_TRUE(
      NewAPIKeyClient("***", "x", Keys::Plain()).error().Message().starts_with("failed decoding private key: "));
  EXPECT_TRUE(NewAPIKeyClient(gotext::Base64Encode("junk"), "x", Keys::Plain())
                  .error()
                  .Message()
                  .starts_with("failed converting to private key: x509: failed to parse private key"));
}

// Records must read the same here and in the Go peer: first a record written here is decoded by
// Go, then one encoded by Go is read here, with JSON as the common form for comparing.
TEST_F(ApiKeysTest, GoReadsAndWritesKeyRecords) {
  Keys keys(dao_);
  ASSERT_TRUE(keys.manager->CreateAPIKey("robot-1", {"ops"}, 1h).ok());
  auto raw = dao_->BaseClient::Get(backends::getApiKeyDBKey("robot-1"));
  ASSERT_TRUE(raw.ok() && raw->kvs.size() == 1);
  types::APIKey ours;
  ASSERT_TRUE(gob::Decode(raw->kvs[0].value, ours).ok());
  auto go_json = kopa::testing::CallGoPeer("auth.json", "apikey\n" + raw->kvs[0].value);
  ASSERT_TRUE(go_json.ok) << go_json.out;
  EXPECT_EQ(go_json.out, *gotext::MarshalJson(ours));

  // One date has nanoseconds and the other no fraction; both must survive the trip unchanged.
  const std::string json =
      R"({"id":"go-key","groups":["a","b"],"expiration":"2100-01-02T03:04:05.123456789Z","created":"2024-05-06T07:08:09Z"})";
  auto stream = kopa::testing::CallGoPeer("auth.gob", "apikey\n" + json);
  ASSERT_TRUE(stream.ok) << stream.out;
  ASSERT_TRUE(dao_->Put(backends::getApiKeyDBKey("go-key"), stream.out).ok());
  auto got = keys.manager->GetAPIKeys("go-key");
  ASSERT_TRUE(got.ok() && got->size() == 1);
  EXPECT_EQ(*gotext::MarshalJson(got->front()), json);
}

}  // namespace
}  // namespace kopa::api_keys
