/*
 * Tests the session authenticator against a real store, from the credential in the header down to
 * the record's bytes. The fixture builds authenticators with a 300 s session life; several over
 * one store stand for several controllers, each with its own cache and watch. A fake clock moves
 * session expiry without waiting, while store leases and background work run in real time, which
 * is why some checks poll with Eventually. The last test exchanges records and credentials with a
 * Go program to hold both sides to one format.
 */
#include "auth/authentication/authenticators/sessions/sessions.h"

#include <gtest/gtest.h>

#include "db/etcd_client.h"
#include "db/testing/store_test.h"
#include "db/testing/store_testing.h"
#include "platform/gob/gob.h"
#include "platform/gotext/base64.h"
#include "platform/gotext/json.h"
#include "support/etcd_server.h"
#include "support/eventually.h"
#include "support/go_peer.h"

namespace kopa::auth::sessions {
namespace {

using namespace std::chrono_literals;
using kopa::testing::Eventually;
namespace http = platform::http;

// The credential as the API-key client sends it.
std::string Bearer(const std::string& user, const std::string& token, const std::string& id) {
  // The line feed is inside the Base64, after the JSON object, so the decoder has to accept
  // trailing white space.
  types::AuthPayload p{.UserName = user, .Token = token, .SessionId = id};
  return "Bearer " + gotext::Base64Encode(*gotext::MarshalJson(p) + "\n");
}

http::Request WithAuthorization(const std::string& value) {
  http::Request r = http::NewRequest("GET", "/api/v1/vm");
  // An empty value leaves the header out altogether, which is how the table below gets its "no
  // header" case.
  if (!value.empty()) r.header.Set("Authorization", value);
  return r;
}

// A backend that counts its reads, around the real one.
class CountingBackend final : public backends::SessionBackend {
 public:
  explicit CountingBackend(std::shared_ptr<backends::SessionBackend> real) : real_(std::move(real)) {}
  Error CleanExpiredSessions() override { return real_->CleanExpiredSessions(); }
  Error DeleteSession(const types::Session& s) override { return real_->DeleteSession(s); }
  Error DeleteUserSessions(const std::string& u) override { return real_->DeleteUserSessions(u); }
  std::optional<types::Session> GetSession(const types::AuthPayload& p, const Context& ctx) override {
    // Counted before the call, so reads that fail or find nothing count as well; a cache hit does
    // not come through here.
    ++reads;
    return real_->GetSession(p, ctx);
  }
  Error StoreSession(const types::Session& s) override { return real_->StoreSession(s); }
  db::WatchQueue Watch() override { return real_->Watch(); }
  std::atomic<int> reads{0};

 private:
  std::shared_ptr<backends::SessionBackend> real_;
};

class SessionsTest : public db::testing::StoreTest {
 protected:
  std::unique_ptr<Authenticator> NewAuthenticator(std::shared_ptr<db::DAO> dao, const Clock& clock = SystemClock(),
                                                  std::shared_ptr<CountingBackend>* counting = nullptr) {
    // Backend and authenticator get the same clock and the same 300 s, so cleaning in the store
    // and expiry in the cache agree on which sessions are over.
    auto backend = std::make_shared<CountingBackend>(std::make_shared<backends::etcdBackend>(dao, 300s, clock));
    if (counting != nullptr) *counting = backend;
    return std::make_unique<Authenticator>(backend, 300s, clock);
  }
  std::vector<std::string> Keys() { return dao_->GetKeysWithPrefix("/sessions/").value_or({}); }
};

// Sends one live session's credential in many forms and checks either the user that comes out or
// the exact error text, which shows how far the parsing got.
TEST_F(SessionsTest, CredentialReadingTable) {
  auto sessions = NewAuthenticator(dao_);
  auto created = sessions->Create(User("key-1", {"ops"}));
  ASSERT_TRUE(created.ok()) << created.error().Message();
  const auto& [id, token] = *created;
  // 40 random bytes are 320 bits; at 6 bits a character that takes 54 characters without padding.
  EXPECT_EQ(token.size(), 54u);
  const std::string good = Bearer("key-1", token, id);
  struct Case {
    std::string name;
    std::string authorization;
    std::string error;  // "" when accepted
  };
  // The refusals follow the order of the checks: scheme, URL escapes, Base64, JSON, session
  // lookup, token. The wrong token keeps the right length, so it is the comparison that refuses
  // it. For "other user" the id exists, but not under that name, so neither the cache key nor the
  // store key matches.
  const std::vector<Case> cases = {
      {"as the client sends it", good, ""},
      {"surrounding blanks", "  " + good + " \t", ""},
      {"without the trailing line feed",
       "Bearer " + gotext::Base64Encode(R"({"userName":"key-1","token":")" + token + R"(","sessionId":")" + id + "\"}"),
       ""},
      {"keys in any case",
       "Bearer " + gotext::Base64Encode(R"({"USERNAME":"key-1","Token":")" + token + R"(","sessionid":")" + id + "\"}"),
       ""},
      {"no header", "", "invalid auth payload"},
      {"Basic credentials", "Basic " + gotext::Base64Encode("root:x"), "invalid auth payload"},
      {"bearer in lower case", "bearer " + good.substr(7), "invalid auth payload"},
      {"only the scheme", "Bearer ", "invalid auth payload"},
      {"bad escape", "Bearer abc%zz", "invalid URL escape \"%zz\""},
      {"not Base64", "Bearer ***", "illegal base64 data at input byte 0"},
      {"not JSON", "Bearer " + gotext::Base64Encode("nope"), "invalid character 'o' in literal null (expecting 'u')"},
      {"wrong token", Bearer("key-1", token.substr(1) + "x", id), "invalid session token"},
      {"unknown id", Bearer("key-1", token, "00000000-0000-4000-8000-000000000000"), "session does not exist"},
      {"other user", Bearer("key-2", token, id), "session does not exist"},
  };
  for (const Case& c : cases) {
    auto outcome = sessions->Authenticate(WithAuthorization(c.authorization));
    if (c.error.empty()) {
      ASSERT_TRUE(outcome.ok()) << c.name << ": " << outcome.error().Message();
      ASSERT_TRUE(outcome->has_value()) << c.name;
      EXPECT_EQ((*outcome)->Name, "key-1");
      EXPECT_EQ((*outcome)->Groups, std::vector<std::string>{"ops"});
      // A session carries a name and groups only, so a session user must not come out as a
      // superuser.
      EXPECT_FALSE((*outcome)->IsSuperUser());
    } else {
      ASSERT_FALSE(outcome.ok()) << c.name;
      EXPECT_EQ(outcome.error().Message(), c.error) << c.name;
    }
  }
}

// Both parts become segments of a store key, so they are checked before any lookup. A name such as
// "a/b" would add a segment to the path. The last id has the full 36 characters and only its final
// slash is wrong, so it passes the length check and fails on the digit.
TEST_F(SessionsTest, NamesAndIdsThatCannotBeKeysAreRefusedWithoutAStoreRead) {
  std::shared_ptr<CountingBackend> counting;
  auto sessions = NewAuthenticator(dao_, SystemClock(), &counting);
  for (const auto& [user, id] :
       std::vector<std::pair<std::string, std::string>>{{"a/b", "00000000-0000-4000-8000-000000000000"},
                                                        {"key-1", "../x"},
                                                        {"", "00000000-0000-4000-8000-000000000000"},
                                                        {"key_1", "00000000-0000-4000-8000-000000000000"},
                                                        {"key-1", "00000000-0000-4000-8000-00000000000/"}}) {
    auto outcome = sessions->Authenticate(WithAuthorization(Bearer(user, "t", id)));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().Message(), "session does not exist") << user << " " << id;
  }
  // The error text is the same as for an unknown session, so only the read count shows that the
  // store was left out.
  EXPECT_EQ(counting->reads.load(), 0);
}

// Walks across the 300 s limit: at 299 s the session is accepted, at 301 s it is refused.
TEST_F(SessionsTest, SessionsLiveTheirTimeToLiveAndExpiredOnesGo) {
  FakeClock clock(Time::FromUnix(1'800'000'000));
  auto sessions = NewAuthenticator(dao_, clock);
  auto created = sessions->Create(User("key-1", {}));
  ASSERT_TRUE(created.ok());
  const auto& [id, token] = *created;
  clock.Advance(299s);
  EXPECT_TRUE(sessions->Authenticate(WithAuthorization(Bearer("key-1", token, id))).ok());
  clock.Advance(2s);
  // A wrong token on purpose: had the token been compared first, the error would be "invalid
  // session token".
  auto late = sessions->Authenticate(WithAuthorization(Bearer("key-1", "wrong", id)));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Message(), "session expired") << "the token is not even compared";
  // The fake clock does not move the store's own lease, which still has minutes to run, so the
  // record can only vanish this soon through the queued revocation.
  EXPECT_TRUE(Eventually([&] { return Keys().empty(); }, 5s)) << "the record goes in the background";
  // The record lives under a lease that outlasts the session by a minute.
  auto again = sessions->Create(User("key-1", {}));
  auto raw = dao_->BaseClient::Get(backends::SessionKey("key-1", again->first));
  ASSERT_TRUE(raw.ok() && raw->kvs.size() == 1);
  // A lease of zero would mean a record that the store keeps until someone deletes it.
  EXPECT_NE(raw->kvs[0].lease, 0);
}

// "ops" is a prefix of "ops-team", so this fails if either the cache range or the store prefix
// loses the separator after the name: "_" in the cache, "/" in the store.
TEST_F(SessionsTest, RevokingAUserLeavesUsersWhoseNamesStartAlike) {
  auto sessions = NewAuthenticator(dao_);
  auto ops = sessions->Create(User("ops", {}));
  auto team = sessions->Create(User("ops-team", {}));
  ASSERT_TRUE(sessions->RevokeAllByUser("ops").ok());
  EXPECT_EQ(sessions->Authenticate(WithAuthorization(Bearer("ops", ops->second, ops->first))).error().Message(),
            "session does not exist");
  EXPECT_TRUE(sessions->Authenticate(WithAuthorization(Bearer("ops-team", team->second, team->first))).ok());
  // Checks the store itself, since the two requests above could have been answered from the cache.
  EXPECT_EQ(Keys(), std::vector<std::string>{backends::SessionKey("ops-team", team->first)});
}

// Two authenticators with separate store clients and caches stand for two controllers.
TEST_F(SessionsTest, ARevocationOnOneControllerEndsTheSessionOnTheOther) {
  auto a = NewAuthenticator(dao_);
  auto b = NewAuthenticator(NewDao());
  auto created = a->Create(User("key-1", {"ops"}));
  const std::string credential = Bearer("key-1", created->second, created->first);
  // This request has to come before the revocation. It puts the session into B's cache, so that B
  // can refuse it later only if the watch drops the entry.
  ASSERT_TRUE(b->Authenticate(WithAuthorization(credential)).ok()) << "B reads it from the store, then caches it";
  ASSERT_TRUE(a->RevokeAllByUser("key-1").ok());
  // The deletion reaches B through its watch at some later moment, so B may still accept the
  // credential for a short while.
  EXPECT_TRUE(Eventually([&] { return !b->Authenticate(WithAuthorization(credential)).ok(); }, 5s));
  EXPECT_EQ(b->Authenticate(WithAuthorization(credential)).error().Message(), "session does not exist");
}

// The session read made for a request ends with the request's store
// deadline: past it nobody is let in, and nothing is cached for later.
TEST_F(SessionsTest, ASessionReadPastItsRequestsStoreDeadlineLetsNobodyIn) {
  auto a = NewAuthenticator(dao_);
  // B has not seen the session and must read the store. A would answer from its cache, where the
  // deadline plays no part.
  auto b = NewAuthenticator(NewDao());
  auto created = a->Create(User("key-1", {"ops"}));
  ASSERT_TRUE(created.ok()) << created.error().Message();
  const std::string credential = Bearer("key-1", created->second, created->first);
  http::Request late = WithAuthorization(credential);
  // The deadline is the present moment, so it has passed by the time the read is made.
  const db::etcd::ScopedContext past(db::etcd::WithStoreDeadline(late.context(), std::chrono::steady_clock::now()));
  late.set_context(past.ctx());
  auto refused = b->Authenticate(late);
  ASSERT_FALSE(refused.ok()) << "let in on a read past the deadline";
  EXPECT_EQ(refused.error().Message(), "session does not exist");
  // The same credential without the deadline is accepted, so the refusal came from the late read
  // and left nothing behind in B.
  EXPECT_TRUE(b->Authenticate(WithAuthorization(credential)).ok()) << "read in time";
}

// Sessions created at 0 s and 200 s are cleaned at 400 s: the first ended at 300 s and goes, the
// second runs until 500 s and stays. The broken record has no readable expiry, so it is logged and
// kept.
TEST_F(SessionsTest, CleaningRemovesExpiredRecordsAndLeavesUnreadableOnes) {
  FakeClock clock(Time::FromUnix(1'800'000'000));
  auto sessions = NewAuthenticator(dao_, clock);
  auto old = sessions->Create(User("key-1", {}));
  clock.Advance(200s);
  auto fresh = sessions->Create(User("key-2", {}));
  // Written straight to the store, because Create only writes records that decode.
  ASSERT_TRUE(dao_->Put("/sessions/key-3/broken", "not a stream").ok());
  clock.Advance(200s);
  std::string logged = db::testing::Logged([&] { EXPECT_TRUE(sessions->CleanExpiredSessions().ok()); });
  EXPECT_NE(logged.find("failed to decode session /sessions/key-3/broken "), std::string::npos) << logged;
  // The list also shows that the scan went on past the unreadable record instead of stopping with
  // an error.
  EXPECT_EQ(Keys(), (std::vector<std::string>{backends::SessionKey("key-2", fresh->first), "/sessions/key-3/broken"}));
  EXPECT_TRUE(sessions->Authenticate(WithAuthorization(Bearer("key-2", fresh->second, fresh->first))).ok());
  (void)old;
}

// At 400 s both sessions are 100 s past their end. The first cleaning runs on a store client whose
// streams are cut and must return an error, even if it has already removed some records. The
// second, on the ordinary client, must succeed and remove what is left.
TEST_F(SessionsTest, ACleaningTheStoreCutShortIsNoSuccess) {
  FakeClock clock(Time::FromUnix(1'800'000'000));
  auto sessions = NewAuthenticator(dao_, clock);
  for (const char* user : {"key-1", "key-2"}) ASSERT_TRUE(sessions->Create(User(user, {})).ok());
  clock.Advance(400s);
  EXPECT_FALSE(NewAuthenticator(NewCutStreamsDao(1), clock)->CleanExpiredSessions().ok());
  EXPECT_TRUE(sessions->CleanExpiredSessions().ok());
  EXPECT_TRUE(Keys().empty());
}

// Checks the format in both directions: Go reads a record written here, a record made by Go opens
// a session here, and Go reads the credential.
TEST_F(SessionsTest, GoReadsAndWritesSessionsAndReadsOurCredentials) {
  auto sessions = NewAuthenticator(dao_);
  auto created = sessions->Create(User("key-1", {"ops", "dev"}));
  auto raw = dao_->BaseClient::Get(backends::SessionKey("key-1", created->first));
  ASSERT_TRUE(raw.ok() && raw->kvs.size() == 1);
  types::Session ours;
  ASSERT_TRUE(gob::Decode(raw->kvs[0].value, ours).ok());
  auto go_json = kopa::testing::CallGoPeer("auth.json", "session\n" + raw->kvs[0].value);
  ASSERT_TRUE(go_json.ok) << go_json.out;
  // Both sides turn the same stored bytes into JSON, so a field lost or read differently by either
  // one shows up as a difference in the text.
  EXPECT_EQ(go_json.out, *gotext::MarshalJson(ours));

  // A session Go wrote (with a hash Go's bcrypt made) is accepted here.
  const std::string token = "go-made-token-0123456789";
  auto go_hash = kopa::testing::CallBcryptPeer("hash", {token})[0];
  ASSERT_TRUE(go_hash.ok);
  // The system clock is in use here, hence an expiry far ahead. The hash is Base64 because that is
  // how Go's JSON carries a byte slice.
  const std::string go_session = R"({"Expiration":"2100-01-01T00:00:00Z","Id":"11111111-2222-4333-8444-555555555555",)"
                                 R"("HashedToken":")" +
                                 gotext::Base64Encode(go_hash.out) + R"(","User":{"name":"key-9","groups":["ops"]}})";
  auto stream = kopa::testing::CallGoPeer("auth.gob", "session\n" + go_session);
  ASSERT_TRUE(stream.ok) << stream.out;
  // Put bypasses Create, so the session is in no cache and Authenticate has to decode Go's record
  // and check the token against Go's hash.
  ASSERT_TRUE(dao_->Put(backends::SessionKey("key-9", "11111111-2222-4333-8444-555555555555"), stream.out).ok());
  auto outcome =
      sessions->Authenticate(WithAuthorization(Bearer("key-9", token, "11111111-2222-4333-8444-555555555555")));
  ASSERT_TRUE(outcome.ok()) << outcome.error().Message();
  EXPECT_EQ((*outcome)->Groups, std::vector<std::string>{"ops"});

  // Go reads our credential.
  auto payload = kopa::testing::CallGoPeer("auth.payload", Bearer("key-1", created->second, created->first));
  ASSERT_TRUE(payload.ok) << payload.out;
  // Compared as text, so the field names and their order count too.
  EXPECT_EQ(payload.out,
            R"({"userName":"key-1","token":")" + created->second + R"(","sessionId":")" + created->first + "\"}");
}

}  // namespace
}  // namespace kopa::auth::sessions
