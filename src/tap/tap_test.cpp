/*
 * Exercises the hand and shake protocol end to end against a real store, over HTTP with TapClient
 * and in-process through the router. Each test builds one or more TapServer objects, which join a
 * store backend, a Manager and the routes. Tests of several controllers give each its own DAO on
 * the same store, so that only stored state is shared. The cases cover single use, leases,
 * refusals, hand limits per client, racing callers, and stored keys exchanged with a Go peer
 * process.
 */
#include "tap/tap.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "db/etcd_client.h"
#include "db/testing/store_test.h"
#include "db/testing/store_testing.h"
#include "platform/gob/gob.h"
#include "platform/gotext/base64.h"
#include "platform/http/http_test_util.h"
#include "platform/http/recorder.h"
#include "response/response.h"
#include "support/etcd_server.h"
#include "support/go_peer.h"

namespace kopa::tap {
namespace {

using namespace std::chrono_literals;
namespace http = platform::http;
namespace crypto = platform::crypto;
using auth::sessions::types::AuthPayload;

// One controller's "/tap" routes on a test server.
struct TapServer {
  // The store, the challenge lifetime and the proxies can be set, while the clock is the system's.
  // Tests that need another time therefore build a separate Manager on the same store.
  TapServer(std::shared_ptr<db::DAO> dao, std::chrono::nanoseconds tokenTTL = kTokenTTL, http::PeerList proxies = {})
      : manager(std::make_shared<Manager>(std::make_shared<ETCDBackend>(dao), SystemClock(), tokenTTL)) {
    // The APIV1 is a temporary: the routes hold their own copies of it, so it need not outlive
    // this statement.
    APIV1(manager, std::move(proxies)).RegisterRoutes(root.PathPrefix("/tap").Subrouter());
    server = std::make_unique<http::testing::TestServer>(root.AsHandler());
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server->port()); }
  // A request through the routes, answered in-process.
  http::ResponseRecorder Post(const std::string& path, const std::string& body, const std::string& peer = {},
                              const std::string& forwardedFor = {}) const {
    http::Request r = http::NewRequest("POST", path, body);
    // The peer is written "address:port"; when it is empty the request keeps the address
    // NewRequest gave it, so such calls are all counted as one client.
    if (!peer.empty()) r.remote_addr = peer;
    if (!forwardedFor.empty()) r.header.Set("X-Forwarded-For", forwardedFor);
    http::ResponseRecorder w;
    root.ServeHTTP(w, r);
    return w;
  }

  std::shared_ptr<Manager> manager;
  http::Router root;
  // Declared last so that it is destroyed first, before the router whose handler it serves.
  std::unique_ptr<http::testing::TestServer> server;
};

// The expected failure body, line feed included: Envelope("key expired") is
// {"status":"FAIL","message":"key expired"} and a line feed. MarshalJson adds the quotes and
// escapes the message.
std::string Envelope(const std::string& message) {
  return "{\"status\":\"FAIL\",\"message\":" + *gotext::MarshalJson(message) + "}\n";
}

class TapTest : public db::testing::StoreTest {
 protected:
  static std::shared_ptr<const http_clients::BaseHttpClient> Plain() {
    return std::make_shared<http_clients::PlainHttpClient>(*http::Client::New({}));
  }
  // The user data of a key: a fixed credential naming it.
  static UserDataFunc Payload() {
    return [](const std::string& id) -> Result<gotext::JsonValue> {
      return gotext::JsonValue{{"userName", id}, {"token", "t-" + id}, {"sessionId", "s-" + id}};
    };
  }
};

// Runs the whole exchange over a real connection, so the URLs, the JSON and the Base64 of both
// sides have to agree.
TEST_F(TapTest, AClientLogsInWithItsPrivateKey) {
  TapServer server(dao_);
  server.manager->SetUserDataFunc(Payload());
  auto key = server.manager->CreateNewKey("key-1", 1h);
  ASSERT_TRUE(key.ok()) << key.error().Message();
  TapClient client("key-1", *key, Plain());
  auto payload = client.GetUserData(server.base());
  ASSERT_TRUE(payload.ok()) << payload.error().Message();
  EXPECT_EQ(payload->UserName, "key-1");
  EXPECT_EQ(payload->Token, "t-key-1");
  EXPECT_EQ(payload->SessionId, "s-key-1");

  // Another key's private half gets a challenge it cannot read.
  TapClient impostor("key-1", *crypto::GenerateRsaKey(2048), Plain());
  // The hand itself succeeds, since the server cannot tell who asks; the mismatch shows only when
  // this client tries to decrypt the answer.
  auto refused = impostor.GetUserData(server.base());
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Message().starts_with("failed decrypting token. error: ")) << refused.error().Message();
}

TEST_F(TapTest, HandAnswersAreChallengesOnlyThePrivateKeyReads) {
  TapServer server(dao_);
  auto key = server.manager->CreateNewKey("key-1", 1h);
  auto first = server.Post("/tap/v1/hand", R"({"id":"key-1"})");
  auto second = server.Post("/tap/v1/hand", R"({"id":"key-1"})");
  ASSERT_EQ(first.code, 200) << first.body;
  // RSA with a 2048-bit key yields 256 bytes, and Base64 turns these into 86 groups of 4
  // characters, which is 344.
  EXPECT_EQ(first.body.size(), 344u);
  auto sealed = gotext::Base64Decode(first.body);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->size(), 256u);
  auto challenge = crypto::DecryptOAEP(*key, *sealed);
  ASSERT_TRUE(challenge.ok());
  EXPECT_EQ(challenge->size(), 27u);
  auto other = crypto::DecryptOAEP(*key, *gotext::Base64Decode(second.body));
  EXPECT_NE(*challenge, *other) << "two hands, two challenges";
  // The store holds the challenges' digests only, never the challenges.
  auto keys = dao_->GetKeysWithPrefix("tap/token/key-1/").value_or({});
  // The second hand adds a record and does not replace the first, so both challenges are open at
  // once.
  ASSERT_EQ(keys.size(), 2u);
  for (const auto& k : keys) EXPECT_EQ(k.find(*challenge), std::string::npos);
  // Rebuilding the key from the decrypted text proves that the record belongs to this very
  // challenge.
  EXPECT_NE(std::find(keys.begin(), keys.end(), TokenKey("key-1", *challenge)), keys.end());

  // Each challenge serves once, with the default user data.
  const std::string shake = R"({"id":"key-1","secret":")" + *challenge + "\"}";
  std::string logged;
  http::ResponseRecorder done;
  logged = db::testing::Logged([&] { done = server.Post("/tap/v1/shake", shake); });
  EXPECT_EQ(done.code, 200);
  EXPECT_EQ(done.body, "{\"id\":\"key-1\",\"data\":null}\n");
  EXPECT_NE(logged.find("TAP: no user func supplied for TAP"), std::string::npos);
  auto again = server.Post("/tap/v1/shake", shake);
  EXPECT_EQ(again.code, 400);
  EXPECT_EQ(again.body, Envelope("token does not exist"));
  // Using up the first challenge has left the second one valid.
  EXPECT_EQ(server.Post("/tap/v1/shake", R"({"id":"key-1","secret":")" + *other + "\"}").code, 200);
}

TEST_F(TapTest, RefusalsTable) {
  TapServer server(dao_);
  // A manager with a clock stopped at second 1,000,000,000 stores a key that ends at
  // 1,000,003,600. The server checks it by the system clock, for which that is long past.
  FakeClock past(Time::FromUnix(1'000'000'000));
  Manager old(std::make_shared<ETCDBackend>(dao_), past);
  ASSERT_TRUE(old.CreateNewKey("expired", 1h).ok());
  auto key = server.manager->CreateNewKey("key-1", 1h);
  // A genuine, unused challenge of key-1. Presented below under the id "expired" it must fail,
  // because the id is part of the record's key.
  auto challenge =
      *crypto::DecryptOAEP(*key, *gotext::Base64Decode(server.Post("/tap/v1/hand", R"({"id":"key-1"})").body));
  struct Case {
    std::string path, body;
    int status;
    std::string message;
  };
  // The rows separate the stages of a request: a body that does not parse, an id of a form that is
  // refused, a well-formed id with no usable key, and a secret with no record. "ghost" passes the
  // id check and is refused only after the store lookup.
  const std::vector<Case> cases = {
      {"/tap/v1/hand", R"({"id":"key_1"})", 400, "invalid ID: key_1"},
      {"/tap/v1/hand", R"({"id":""})", 400, "invalid ID: "},
      {"/tap/v1/hand", R"({"id":"a/b"})", 400, "invalid ID: a/b"},
      {"/tap/v1/hand", "not json", 400, "failed to parse json: invalid character 'o' in literal null (expecting 'u')"},
      {"/tap/v1/hand", R"({"id":"ghost"})", 400, "TAP hand: no such key ghost"},
      {"/tap/v1/hand", R"({"id":"expired"})", 400, "key expired"},
      {"/tap/v1/shake", R"({"id":"key-1","secret":"wrong"})", 400, "token does not exist"},
      {"/tap/v1/shake", R"({"id":"expired","secret":")" + challenge + "\"}", 400, "token does not exist"},
      {"/tap/v1/shake", R"({"id":"..","secret":"x"})", 400, "invalid ID: .."},
      {"/tap/v1/shake", "{", 400, "failed to parse json: unexpected EOF"},
  };
  for (const Case& c : cases) {
    auto w = server.Post(c.path, c.body);
    EXPECT_EQ(w.code, c.status) << c.body;
    EXPECT_EQ(w.body, Envelope(c.message)) << c.body;
  }
}

// A key id no store key could hold is refused before the store, and only its
// start reaches the log, even at the highest verbosity, and the answer.
TEST_F(TapTest, AHugeKeyIdIsRefusedAndBarelyLogged) {
  TapServer server(dao_);
  // 7 << 20 is 7,340,032 characters, while the 256-character id below is still accepted. The third
  // case thus shows that the refusals come from the length and not from the letters used.
  const std::string id(7 << 20, 'k');
  const std::string longest(256, 'k');
  ASSERT_TRUE(server.manager->CreateNewKey(longest, 1h).ok());
  struct Case {
    std::string path, body;
    int status;
  };
  const std::vector<Case> cases = {
      {"/tap/v1/hand", R"({"id":")" + id + "\"}", 400},
      {"/tap/v1/shake", R"({"id":")" + id + R"(","secret":"s"})", 400},
      {"/tap/v1/hand", R"({"id":")" + longest + "\"}", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.body.size()));
    http::ResponseRecorder w;
    std::string logged = db::testing::Logged([&] {
      // Verbosity 10 is above the level 4 at which handleHand logs the payload, so that log line
      // is part of what is measured.
      db::testing::LogToStderr(10);
      w = server.Post(c.path, c.body);
    });
    EXPECT_EQ(w.code, c.status) << w.body.substr(0, 100);
    // The size limits apply to the refused requests only; the accepted id is checked by its status
    // alone.
    if (c.status == 400) {
      EXPECT_TRUE(w.body.starts_with("{\"status\":\"FAIL\",\"message\":\"invalid ID: kkk")) << w.body.substr(0, 100);
      EXPECT_LT(w.body.size(), 4096u) << "the answer quotes the id cut as a log line is";
      EXPECT_LT(logged.size(), 4096u) << logged.substr(0, 1000);
    }
  }
  // Undoes the log settings made inside the loop, so that they do not carry over into later tests.
  klog::testing::Reset();
}

TEST_F(TapTest, AChallengeLivesOnlyForItsLease) {
  // A lease of 2 seconds replaces the usual 10 to keep the test short. The sleep of 3.5 seconds
  // leaves a margin, since the store need not drop a record at the very instant its lease ends.
  TapServer server(dao_, 2s);
  auto key = server.manager->CreateNewKey("key-1", 1h);
  auto challenge =
      *crypto::DecryptOAEP(*key, *gotext::Base64Decode(server.Post("/tap/v1/hand", R"({"id":"key-1"})").body));
  std::this_thread::sleep_for(3500ms);
  auto w = server.Post("/tap/v1/shake", R"({"id":"key-1","secret":")" + challenge + "\"}");
  EXPECT_EQ(w.code, 400);
  EXPECT_EQ(w.body, Envelope("token does not exist"));
}

TEST_F(TapTest, HandsPerKeyIdAreLimited) {
  TapServer server(dao_);
  ASSERT_TRUE(server.manager->CreateNewKey("key-1", 1h).ok());
  ASSERT_TRUE(server.manager->CreateNewKey("key-2", 1h).ok());
  // Requests without a peer share one client address, so these 20 hands fill a single window. The
  // loop and the next hand must fit within 10 seconds, or a new window would open.
  for (int i = 0; i < kHandsPerWindow; ++i) ASSERT_EQ(server.Post("/tap/v1/hand", R"({"id":"key-1"})").code, 200);
  auto refused = server.Post("/tap/v1/hand", R"({"id":"key-1"})");
  EXPECT_EQ(refused.code, 400);
  EXPECT_EQ(refused.body, Envelope("TAP hand: too many requests"));
  EXPECT_EQ(server.Post("/tap/v1/hand", R"({"id":"key-2"})").code, 200) << "other keys are not held back";
  // The refused hand wrote nothing: 21 were sent for key-1 and 20 records exist.
  EXPECT_EQ(dao_->GetKeysWithPrefix("tap/token/key-1/").value_or({}).size(), size_t(kHandsPerWindow));
}

// Hands are counted per key id and client, so that a stranger's hands, as
// many as they come, do not hold back the key's holder. Behind the trusted
// ingress the client is the one it names last in X-Forwarded-For; the header
// from anyone else names no one. An IPv6 client counts by its /64.
TEST_F(TapTest, AStrangersHandsDoNotBlockTheHolder) {
  http::PeerList ingress;
  ASSERT_TRUE(ingress.Add("10.0.0.0/8"));
  TapServer server(dao_, kTokenTTL, ingress);
  struct Case {
    const char* name;
    std::string strangerPeer, strangerForwarded, holderPeer, holderForwarded;
    int holder;
  };
  // The last column is the holder's status after the stranger has used up its own allowance: 200
  // when the two are counted apart, 400 when they share a window. The ports differ in every row,
  // so the 400 for the holder's own address also shows that the port plays no part in the count.
  const std::vector<Case> cases = {
      {"from another address", "198.51.100.7:4000", "", "203.0.113.5:5000", "", 200},
      {"from the holder's own address", "203.0.113.5:4000", "", "203.0.113.5:5000", "", 400},
      {"through the ingress", "10.0.0.2:1000", "192.0.2.9, 198.51.100.7", "10.0.0.2:1001", "203.0.113.5", 200},
      {"naming the holder, not through the ingress", "198.51.100.7:4000", "203.0.113.5", "10.0.0.2:1001", "203.0.113.5",
       200},
      {"from the holder's IPv6 /64", "[2001:db8:0:1::7]:4000", "", "[2001:db8:0:1::5]:5000", "", 400},
      {"from another IPv6 /64", "[2001:db8:0:2::7]:4000", "", "[2001:db8:0:1::5]:5000", "", 200},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows reuse addresses, so each gets a new key id, and with it windows that start from
    // zero.
    const std::string id = "key-" + std::to_string(++n);
    ASSERT_TRUE(server.manager->CreateNewKey(id, 1h).ok());
    const std::string hand = R"({"id":")" + id + "\"}";
    // 25 hands go past the limit of 20. Their answers are not checked, as only their effect on the
    // holder matters.
    for (int i = 0; i < kHandsPerWindow + 5; ++i)
      server.Post("/tap/v1/hand", hand, c.strangerPeer, c.strangerForwarded);
    // In a shared window this is the 26th hand and is refused; in a window of its own it is the
    // first.
    EXPECT_EQ(server.Post("/tap/v1/hand", hand, c.holderPeer, c.holderForwarded).code, c.holder);
  }
}

TEST_F(TapTest, KeysAreCreatedOnceAndUpdatedOnlyWhenTheyExist) {
  Manager a(std::make_shared<ETCDBackend>(dao_));
  // The second manager has its own DAO, as another controller would, so the two can meet only in
  // the store.
  Manager b(std::make_shared<ETCDBackend>(NewDao()));
  auto first = crypto::GenerateRsaKey(2048);
  ASSERT_TRUE(a.CreateNewKeyWithPublicKey("key-1", 1h, first->Public()).ok());
  Error again = a.CreateNewKeyWithPublicKey("key-1", 1h, crypto::GenerateRsaKey(2048)->Public());
  EXPECT_EQ(again.Message(), "key key-1 already exists");
  AuthKey stored;
  ASSERT_TRUE(*dao_->Get(KeyKey("key-1"), stored));
  // Comparing the modulus shows that the refused creation, which brought a different key, did not
  // overwrite the first.
  EXPECT_EQ(FromStored(*stored.PublicKey)->Modulus(), first->Public().Modulus()) << "the stored key is unchanged";

  // The same id made on two controllers at once: one wins.
  for (int round = 0; round < 5; ++round) {
    const std::string id = "race-" + std::to_string(round);
    // Both threads wait at the latch until the other has arrived, which makes their writes likely
    // to overlap. Five rounds with new ids give the race several chances.
    std::latch go(2);
    Error ea, eb;
    std::thread ta([&] {
      go.arrive_and_wait();
      ea = a.CreateNewKeyWithPublicKey(id, 1h, first->Public());
    });
    std::thread tb([&] {
      go.arrive_and_wait();
      eb = b.CreateNewKeyWithPublicKey(id, 1h, first->Public());
    });
    ta.join();
    tb.join();
    // The results differ only if exactly one creation succeeded, so two successes and two failures
    // both fail the test.
    EXPECT_NE(ea.ok(), eb.ok()) << id << ": " << ea.Message() << " / " << eb.Message();
  }

  EXPECT_EQ(a.UpdateKeyExpiration("ghost", Time::FromUnix(1)).Message(), "key ghost does not exist");
  const Time later = SystemClock().Now().Add(48h);
  ASSERT_TRUE(a.UpdateKeyExpiration("key-1", later).ok());
  ASSERT_TRUE(*dao_->Get(KeyKey("key-1"), stored));
  // Equal compares the instant read back from the store with the one that was set.
  EXPECT_TRUE(stored.Expires.Equal(later));
  ASSERT_TRUE(a.RemoveKey("key-1").ok());
  EXPECT_FALSE(*dao_->Get(KeyKey("key-1"), db::Target()));
}

TEST_F(TapTest, TwoControllersShareChallengesAndEachServesOnce) {
  // Each server has its own manager and DAO, so B can know of A's challenge only through the
  // store.
  TapServer a(dao_), b(NewDao());
  a.manager->SetUserDataFunc(Payload());
  b.manager->SetUserDataFunc(Payload());
  auto key = a.manager->CreateNewKey("key-1", 1h);
  // Hand on A, shake on B.
  auto challenge = *crypto::DecryptOAEP(*key, *gotext::Base64Decode(a.Post("/tap/v1/hand", R"({"id":"key-1"})").body));
  EXPECT_EQ(b.Post("/tap/v1/shake", R"({"id":"key-1","secret":")" + challenge + "\"}").code, 200);
  // One challenge shaken on both at once: exactly one success.
  for (int round = 0; round < 5; ++round) {
    // With the one above, server A answers six hands in this test, well below the limit of 20.
    auto c = *crypto::DecryptOAEP(*key, *gotext::Base64Decode(a.Post("/tap/v1/hand", R"({"id":"key-1"})").body));
    const std::string shake = R"({"id":"key-1","secret":")" + c + "\"}";
    std::latch go(2);
    int ca = 0, cb = 0;
    std::thread ta([&] {
      go.arrive_and_wait();
      ca = a.Post("/tap/v1/shake", shake).code;
    });
    std::thread tb([&] {
      go.arrive_and_wait();
      cb = b.Post("/tap/v1/shake", shake).code;
    });
    ta.join();
    tb.join();
    EXPECT_EQ((ca == 200) + (cb == 200), 1) << ca << " " << cb;
    // One 200 and one 400 make 600. The sum rules out a loser that failed with 500, which the
    // check above would let through.
    EXPECT_EQ(ca + cb, 600);
  }
}

TEST_F(TapTest, AClientFailsWithTheServersRefusal) {
  TapServer server(dao_);
  auto key = crypto::GenerateRsaKey(2048);
  // The key pair is valid but its id was never stored, so the exchange ends at the hand and the
  // client's error carries the server's answer whole.
  TapClient client("ghost", *key, Plain());
  auto refused = client.GetUserData(server.base());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "TAP Hand request failed. Status Code: 400, Body: " + Envelope("TAP hand: no such key ghost"));
  // A server without a user-data function gives no credential.
  ASSERT_TRUE(server.manager->CreateNewKeyWithPublicKey("key-1", 1h, key->Public()).ok());
  // The manager still has its default function, so hand and shake both answer 200 and it is the
  // client that rejects the null data.
  EXPECT_EQ(TapClient("key-1", *key, Plain()).GetUserData(server.base()).error().Message(),
            "shake response holds no user data");
}

TEST_F(TapTest, GoReadsAndWritesStoredKeys) {
  Manager manager(std::make_shared<ETCDBackend>(dao_));
  auto key = crypto::GenerateRsaKey(2048);
  ASSERT_TRUE(manager.CreateNewKeyWithPublicKey("key-1", 1h, key->Public()).ok());
  // Going through BaseClient fetches the raw stored bytes without decoding them, because the Go
  // peer has to read exactly what was written.
  auto raw = dao_->BaseClient::Get(KeyKey("key-1"));
  ASSERT_TRUE(raw.ok() && raw->kvs.size() == 1);
  AuthKey ours;
  ASSERT_TRUE(gob::Decode(raw->kvs[0].value, ours).ok());
  // The first line of the input names the type to decode, and the stored bytes follow it.
  auto go_json = kopa::testing::CallGoPeer("auth.json", "authkey\n" + raw->kvs[0].value);
  ASSERT_TRUE(go_json.ok) << go_json.out;
  // The expected JSON is built from our own decoding of the same bytes, so both readers must agree
  // on every field. N stands without quotes because Go writes a big integer as a JSON number.
  const std::string expected = R"({"Id":"key-1","PublicKey":{"N":)" + ours.PublicKey->N.ToDecimal() +
                               R"(,"E":65537},"Created":)" + *gotext::MarshalJson(ours.Created) + R"(,"Expires":)" +
                               *gotext::MarshalJson(ours.Expires) + "}";
  EXPECT_EQ(go_json.out, expected);

  // A key Go stored: its public half encrypts challenges our private half
  // of the same pair reads.
  auto stream = kopa::testing::CallGoPeer("auth.gob", "authkey\n" + expected);
  ASSERT_TRUE(stream.ok) << stream.out;
  // Put stores the peer's stream as it is; encoding it again would hide any difference between the
  // two formats.
  ASSERT_TRUE(dao_->Put(KeyKey("key-go"), stream.out).ok());
  // An empty client address is counted like any other text, so GetToken can be called without a
  // request.
  auto token = manager.GetToken("key-go", "");
  ASSERT_TRUE(token.ok()) << token.error().Message();
  EXPECT_EQ(crypto::DecryptOAEP(*key, *gotext::Base64Decode(*token))->size(), 27u);
}

}  // namespace
}  // namespace kopa::tap
