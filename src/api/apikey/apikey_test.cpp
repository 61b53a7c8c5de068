/*
 * Drives the API key routes through a KeyServer over a real store, from the request through
 * authentication and the permission check to the stored key and back. The tests cover the answers
 * to good and bad input, which groups a caller may give, how long a session lives across
 * controllers, and what reaches the log. Each test builds its servers from the fixture's DAO and
 * root token, so servers within one test see the same keys. Many steps lean on keys that earlier
 * steps made, so their order matters.
 */
#include "api/apikey/apikey.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/x509.h>

#include "api/apikey/testing/key_server.h"
#include "db/etcd_client.h"
#include "db/testing/store_test.h"
#include "db/testing/store_testing.h"
#include "http_clients/http_clients.h"
#include "platform/gotext/json.h"
#include "support/etcd_server.h"
#include "support/eventually.h"

namespace kopa::api {
namespace {

using namespace std::chrono_literals;
using kopa::testing::Eventually;
using testing::As;
using testing::Bearer;
using testing::KeyServer;
namespace crypto = platform::crypto;

// SetUp stores this as the root token; As(kToken) then calls as the super user, and with a name
// and groups added, as that user.
const std::string kToken = "api-root-token";
const std::string kKeys = "/api/v1/apikey";

// The exact bytes of a refusal, final newline included, since the tests compare whole bodies.
// MarshalJson escapes quotes inside the message, as in the one that names the group "admins".
std::string Envelope(const std::string& message) {
  return "{\"status\":\"FAIL\",\"message\":" + *gotext::MarshalJson(message) + "}\n";
}

// The form the publicKey field takes: PKIX DER in standard Base64.
std::string PublicKeyText(const crypto::RsaPublicKey& key) {
  return gotext::Base64Encode(*crypto::MarshalPKIXPublicKey(key));
}

// groups is raw JSON and is spliced in as it stands, so it must be a valid array. CreateBody("k",
// 60) gives {"id":"k","ttl":60,"groups":[]}; publicKey is left out when empty and is not escaped,
// which suits Base64.
std::string CreateBody(const std::string& id, int64_t ttl, const std::string& groups = "[]",
                       const std::string& publicKey = "") {
  std::string body =
      R"({"id":)" + *gotext::MarshalJson(id) + R"(,"ttl":)" + std::to_string(ttl) + R"(,"groups":)" + groups;
  if (!publicKey.empty()) body += R"(,"publicKey":")" + publicKey + "\"";
  return body + "}";
}

class ApiKeyRoutesTest : public db::testing::StoreTest {
 protected:
  // The base class goes first, as it prepares the store. The token must be set before a test
  // builds a KeyServer and calls it.
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(token_.Set(kToken).ok());
  }
  // A session token of key id, logged in with its private key.
  static std::string Login(const KeyServer& server, const std::string& id, const std::string& privateKeyText) {
    // The client proves it holds the private key to the server's open "/tap" routes and gets the
    // session token back, so the server must be reachable at base() over a real connection.
    auto client = api_keys::NewAPIKeyClient(privateKeyText, id, Plain());
    EXPECT_TRUE(client.ok());
    auto token = (*client)->GetAuthToken(false, server.base());
    EXPECT_TRUE(token.ok()) << token.error().Message();
    return token.value_or("");
  }
  // An HTTP client that adds no credentials of its own, so a login cannot succeed by way of some
  // other token.
  static std::shared_ptr<const http_clients::BaseHttpClient> Plain() {
    return std::make_shared<http_clients::PlainHttpClient>(*platform::http::Client::New({}));
  }

  // Shared by the servers of a test, so kToken opens each of them.
  auth::superUser::RootToken token_;
};

// The rows run in order on one server: the first makes "pub-1", which the duplicate row and the
// PUT row with ttl 0 then need. Reordering them changes the expected answers.
TEST_F(ApiKeyRoutesTest, CreateAndListTable) {
  KeyServer server(dao_, token_);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> p256(EVP_EC_gen("P-256"), EVP_PKEY_free);
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer itself, so it has to be released with
  // OPENSSL_free once the bytes are copied.
  int size = i2d_PUBKEY(p256.get(), &der);
  const std::string ec = gotext::Base64Encode(std::string(reinterpret_cast<char*>(der), size));
  OPENSSL_free(der);
  // One good modulus serves the exponent rows, so that the exponent alone can be the reason for
  // their refusal.
  const std::string n2048 = crypto::GenerateRsaKey(2048)->Public().Modulus();
  auto withExponent = [&](int64_t e) { return PublicKeyText(*crypto::RsaPublicKey::FromModulusExponent(n2048, e)); };
  std::string evenN = n2048;
  // The modulus is big-endian, so its lowest bit sits in the last byte. A product of two odd
  // primes is odd; clearing that bit makes it even and keeps its length.
  evenN.back() = static_cast<char>(evenN.back() & 0xfe);
  // The key's last bytes are its exponent 65537 (01 00 01); fe ff ff encodes -65537.
  std::string negativeE = *crypto::MarshalPKIXPublicKey(*crypto::RsaPublicKey::FromModulusExponent(n2048, 65537));
  // Three bytes replace three, so the lengths written in the DER still hold and the sign is the
  // only thing wrong with the key.
  negativeE.replace(negativeE.size() - 3, 3, "\xfe\xff\xff");
  struct Case {
    std::string name, method, target, body;
    int status;
    std::string answer;  // "" to check only the status
  };
  // The ttl 9223372037 is one second more than a nanosecond count in int64_t can hold. The id of
  // 257 bytes is one past the limit, and its echo keeps the first 256 and names the full length.
  const std::vector<Case> cases = {
      {"own public key", "POST", kKeys,
       CreateBody("pub-1", 3600, "[]", PublicKeyText(crypto::GenerateRsaKey(2048)->Public())), 200,
       "{\"status\":\"OK\",\"message\":\"\"}\n"},
      {"same id again", "POST", kKeys, CreateBody("pub-1", 3600), 400, Envelope("API Key pub-1 exists")},
      {"underscore", "POST", kKeys, CreateBody("a_b", 3600), 400, Envelope("invalid ID: a_b")},
      {"dot", "POST", kKeys, CreateBody("a.b", 3600), 400, Envelope("invalid ID: a.b")},
      {"empty id", "POST", kKeys, CreateBody("", 3600), 400, Envelope("invalid ID: ")},
      {"id past 256 bytes, echoed cut", "POST", kKeys, CreateBody(std::string(257, 'k'), 3600), 400,
       Envelope("invalid ID: " + std::string(256, 'k') + "... (257 bytes)")},
      {"ttl 0", "POST", kKeys, CreateBody("k", 0), 400, Envelope("missing TTL")},
      {"ttl beyond a duration", "POST", kKeys, CreateBody("k", 9223372037), 400, Envelope("invalid TTL")},
      {"not JSON", "POST", kKeys, "{", 400, Envelope("failed to parse json: unexpected EOF")},
      {"EC key", "POST", kKeys, CreateBody("k", 3600, "[]", ec), 400, Envelope("public key not in RSA")},
      {"bad Base64", "POST", kKeys, CreateBody("k", 3600, "[]", "***"), 400,
       Envelope("failed decoding base64 public key input: illegal base64 data at input byte 0")},
      {"e = 1", "POST", kKeys, CreateBody("k", 3600, "[]", withExponent(1)), 400,
       Envelope("public key not accepted: exponent 1 is too small")},
      {"e = 3", "POST", kKeys, CreateBody("k", 3600, "[]", withExponent(3)), 400,
       Envelope("public key not accepted: exponent 3 is too small")},
      {"1024 bits", "POST", kKeys, CreateBody("k", 3600, "[]", PublicKeyText(crypto::GenerateRsaKey(1024)->Public())),
       400, Envelope("public key not accepted: modulus of 1024 bits is below 2048")},
      {"even modulus", "POST", kKeys,
       CreateBody("k", 3600, "[]", PublicKeyText(*crypto::RsaPublicKey::FromModulusExponent(evenN, 65537))), 400,
       Envelope("public key not accepted: modulus is even")},
      {"negative exponent", "POST", kKeys, CreateBody("k", 3600, "[]", gotext::Base64Encode(negativeE)), 400,
       Envelope("failed decoding public key input: x509: RSA public exponent is not a positive number")},
      {"PUT ttl 0", "PUT", kKeys, R"({"id":"pub-1","ttl":0,"groups":["x"]})", 200,
       "{\"status\":\"OK\",\"message\":\"\"}\n"},
      {"PUT unknown", "PUT", kKeys, R"({"id":"ghost","ttl":60})", 500,
       "{\"status\":\"FAIL\",\"message\":\"Internal server error\"}\n"},
      {"PUT bad id", "PUT", kKeys, R"({"id":"a/b","ttl":60})", 400, Envelope("invalid ID: a/b")},
      {"GET unknown", "GET", kKeys + "?id=ghost", "", 200, "{\"status\":\"OK\",\"message\":\"\",\"body\":[]}\n"},
      {"GET bad id", "GET", kKeys + "?id=a_b", "", 400, Envelope("invalid ID: a_b")},
      {"DELETE unknown", "DELETE", kKeys, R"({"id":"ghost"})", 200, "{\"status\":\"OK\",\"message\":\"\"}\n"},
      {"DELETE bad id", "DELETE", kKeys, R"({"id":"../x"})", 400, Envelope("invalid ID: ../x")},
  };
  // Refusals are held to the no-store header just as successes are.
  for (const Case& c : cases) {
    auto w = server.Serve(c.method, c.target, c.body, As(kToken));
    EXPECT_EQ(w.code, c.status) << c.name << ": " << w.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(w.body, c.answer) << c.name;
    }
    EXPECT_EQ(w.sent_header.Get("Cache-Control"), "no-store") << c.name;
  }
  // Kept out of the table because only the start of the message is checked; what the parser adds
  // after it is left open.
  auto bad_der = server.Serve("POST", kKeys, CreateBody("k", 3600, "[]", gotext::Base64Encode("junk")), As(kToken));
  EXPECT_EQ(bad_der.code, 400);
  EXPECT_NE(bad_der.body.find("failed decoding public key input: x509: failed to parse public key"), std::string::npos);

  // A generated pair: the private half comes back once, as PKCS #1.
  auto made = server.Serve("POST", kKeys, CreateBody("gen-1", 3600, R"(["ops"])"), As(kToken));
  ASSERT_EQ(made.code, 200) << made.body;
  nlohmann::json answer = nlohmann::json::parse(made.body);
  // The private key must decode from Base64 and then parse as PKCS #1, which is what a client does
  // with it.
  auto privateKey = crypto::ParsePKCS1PrivateKey(*gotext::Base64Decode(answer["body"].get<std::string>()));
  ASSERT_TRUE(privateKey.ok());
  auto listed = nlohmann::json::parse(server.Serve("GET", kKeys, "", As(kToken)).body)["body"];
  // Only "pub-1" and "gen-1" exist, so none of the refused rows left a key behind. "gen-1" was
  // made last and yet is listed first.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], "gen-1");
  EXPECT_EQ(listed[1]["groups"], nlohmann::json({"x"})) << "the PUT replaced the groups";
  // Sent without credentials: a preflight has to be answered before authentication.
  auto options = server.Serve("OPTIONS", kKeys);
  EXPECT_EQ(options.code, 200);
  EXPECT_EQ(options.sent_header.Get("Access-Control-Allow-Methods"), "OPTIONS, GET, POST, PUT, DELETE");
}

// Two keys are stored through the normal DAO and then listed through one from NewCutStreamsDao.
// The list must fail as a whole, because a 200 with only some of the keys would look complete.
TEST_F(ApiKeyRoutesTest, AListTheStoreCutShortAnswers500) {
  KeyServer server(dao_, token_);
  for (const char* id : {"k1", "k2"}) ASSERT_EQ(server.Serve("POST", kKeys, CreateBody(id, 3600), As(kToken)).code, 200);
  KeyServer cut(NewCutStreamsDao(1), token_);
  auto listed = cut.Serve("GET", kKeys, "", As(kToken));
  EXPECT_EQ(listed.code, 500) << listed.body;
  EXPECT_EQ(listed.body, "{\"status\":\"FAIL\",\"message\":\"Internal server error\"}\n");
}

TEST_F(ApiKeyRoutesTest, CallersGiveKeysOnlyGroupsTheyBelongTo) {
  KeyServer server(dao_, token_);
  // Leaves out delete_api_key on purpose, so the deletes below are refused by the route check and
  // never reach the handler.
  auth::group::Group keymakers{.Name = "keymakers", .Permissions = {"create_api_key", "update_api_key", "get_api_key"}};
  ASSERT_TRUE(server.groups->Set(keymakers).ok());
  // Presents the root token but acts as alice, so her groups count and not the super user's
  // rights. "Ops" is capitalised to test the comparison.
  const auto alice = As(kToken, "alice", "keymakers,Ops");
  auto create = [&](const std::string& id, const std::string& groups) {
    return server.Serve("POST", kKeys, CreateBody(id, 3600, groups), alice);
  };
  EXPECT_EQ(create("k1", R"(["ops"])").code, 200) << "group names compare in lower case";
  EXPECT_EQ(create("k2", "[]").code, 200);
  // "ops" passes because alice holds "Ops", so the refusal names "admins", the first group she
  // lacks.
  auto refused = create("k3", R"(["ops","admins"])");
  EXPECT_EQ(refused.code, 403);
  EXPECT_EQ(refused.body, Envelope("cannot give group \"admins\" to an api key"));
  // She may call PUT, so this 403 comes from the group check in the handler.
  auto update = server.Serve("PUT", kKeys, R"({"id":"k1","ttl":60,"groups":["admins"]})", alice);
  EXPECT_EQ(update.code, 403);
  EXPECT_EQ(server.Serve("POST", kKeys, CreateBody("k4", 3600, R"(["admins"])"), As(kToken)).code, 200)
      << "the super user gives any group";
  EXPECT_EQ(server.Serve("DELETE", kKeys, R"({"id":"k1"})", alice).code, 403) << "no delete_api_key";

  // The key's session user holds exactly its groups, never the super user's
  // rights.
  auto made = server.Serve("POST", kKeys, CreateBody("bot", 3600, R"(["keymakers"])"), As(kToken));
  const std::string privateKey = nlohmann::json::parse(made.body)["body"];
  const std::string session = Login(server, "bot", privateKey);
  auto status = server.Serve("GET", "/api/v1/status", "", Bearer(session));
  EXPECT_EQ(nlohmann::json::parse(status.body)["body"], "bot");
  EXPECT_EQ(server.Serve("GET", kKeys, "", Bearer(session)).code, 200);
  // The bot's group permits create_api_key, so the request reaches the handler and is refused
  // there for "ops". The delete after it already fails at the route check.
  EXPECT_EQ(server.Serve("POST", kKeys, CreateBody("k5", 3600, R"(["ops"])"), Bearer(session)).code, 403);
  EXPECT_EQ(server.Serve("DELETE", kKeys, R"({"id":"k2"})", Bearer(session)).code, 403);
}

TEST_F(ApiKeyRoutesTest, AKeyMadeOnOneControllerWorksOnTheOtherUntilItIsDeleted) {
  // The second controller has a DAO of its own, so it can learn of keys and sessions only through
  // the store.
  KeyServer a(dao_, token_), b(NewDao(), token_);
  auto made = a.Serve("POST", kKeys, CreateBody("bot", 3600), As(kToken));
  ASSERT_EQ(made.code, 200);
  const std::string privateKey = nlohmann::json::parse(made.body)["body"];
  const std::string session = Login(a, "bot", privateKey);
  // Without this call the later 401 would prove nothing, as b might never have accepted the
  // session.
  EXPECT_EQ(b.Serve("GET", "/api/v1/status", "", Bearer(session)).code, 200);
  ASSERT_EQ(a.Serve("DELETE", kKeys, R"({"id":"bot"})", As(kToken)).code, 200);
  // Polled because b may learn of the delete a little later than a, which carried it out.
  EXPECT_TRUE(Eventually([&] { return b.Serve("GET", "/api/v1/status", "", Bearer(session)).code == 401; }, 10s));
  EXPECT_EQ(a.Serve("GET", "/api/v1/status", "", Bearer(session)).code, 401);
}

TEST_F(ApiKeyRoutesTest, TheOutboundClientLogsInAndAgainAfterA401) {
  KeyServer server(dao_, token_);
  api_keys::InstallAPIKeyClient();
  auto made = server.Serve("POST", kKeys, CreateBody("bot", 3600), As(kToken));
  const std::string privateKey = nlohmann::json::parse(made.body)["body"];
  auto client = http_clients::NewApiKeyHttpClient("bot", privateKey, Plain());
  ASSERT_TRUE(client.ok()) << client.error().Message();
  // Gives 0 when the request itself fails, so a transport error cannot pass for a status.
  auto get = [&] {
    auto answer = (*client)->Get(server.base() + "/api/v1/status");
    EXPECT_TRUE(answer.ok());
    return answer.ok() ? answer->status_code : 0;
  };
  EXPECT_EQ(get(), 200);
  // hands counts calls to "/tap/v1/hand", one for each login: the first request makes it 1, the
  // kept session leaves it at 1, and the revoked one raises it to 2.
  EXPECT_EQ(server.hands.load(), 1);
  EXPECT_EQ(get(), 200);
  EXPECT_EQ(server.hands.load(), 1) << "the session is kept";
  // The server ends the key's sessions: the next call meets a 401 and logs
  // in again once.
  ASSERT_TRUE(server.sessions->RevokeAllByUser("bot").ok());
  // The caller sees only the 200; the 401 and the new login stay inside the client.
  EXPECT_EQ(get(), 200);
  EXPECT_EQ(server.hands.load(), 2);
}

}  // namespace
}  // namespace kopa::api

namespace kopa::api {
namespace {

// A body the store could not take is refused before any store call, and
// only its start reaches the log.
TEST_F(ApiKeyRoutesTest, ABodyPastWhatTheStoreTakesIsRefusedUnstored) {
  KeyServer server(dao_, token_);
  // The groups text is 8388412 bytes and the rest of the body 33, which leaves the whole 163 bytes
  // under 8 MiB. It is refused all the same, so the handlers' limit has to lie below 8 MiB.
  const std::string groups = "[\"" + std::string((8 << 20) - 200, 'g') + "\"]";
  for (const char* method : {"POST", "PUT"}) {
    SCOPED_TRACE(method);
    // Taken just before the request, so that equal attempts afterwards show that neither the
    // checks in front nor the handler went to the store.
    const auto before = db::testing::StoreMetrics::Now();
    platform::http::ResponseRecorder w;
    std::string logged = db::testing::Logged([&] {
      // Verbosity 10 turns on the V(4) lines that print the input; the size check on the log would
      // mean little without them.
      db::testing::LogToStderr(10);
      w = server.Serve(method, kKeys, CreateBody("big", 3600, groups), As(kToken));
    });
    EXPECT_EQ(w.code, 413) << w.body;
    EXPECT_EQ(w.body, Envelope("failed to parse json: http: request body too large"));
    EXPECT_EQ(db::testing::StoreMetrics::Now().attempts, before.attempts);
    EXPECT_LT(logged.size(), 4096u) << logged.substr(0, 1000);
  }
  klog::testing::Reset();
  // Neither the POST nor the PUT left a key named "big".
  EXPECT_EQ(server.Serve("GET", kKeys + "?id=big", "", As(kToken)).body,
            "{\"status\":\"OK\",\"message\":\"\",\"body\":[]}\n");
}

// Every secret of a key's life, logged at the highest verbosity: none of them
// may reach the log.
TEST_F(ApiKeyRoutesTest, SecretsNeverReachTheLog) {
  KeyServer server(dao_, token_);
  // Declared outside the captured run because the log is searched for them after it ends.
  std::string privateKey, session;
  std::string logged = db::testing::Logged([&] {
    db::testing::LogToStderr(10);
    auto made = server.Serve("POST", kKeys, CreateBody("bot", 3600), As(kToken));
    privateKey = nlohmann::json::parse(made.body)["body"];
    session = Login(server, "bot", privateKey);
    EXPECT_EQ(server.Serve("GET", "/api/v1/status", "", Bearer(session)).code, 200);
    // Twenty characters are whole Base64 groups, so the text still decodes but its payload is cut
    // short. This takes the path that refuses a broken token, whose logging must not show it
    // either.
    EXPECT_EQ(server.Serve("GET", "/api/v1/status", "", Bearer(session.substr(0, 20) + "AAAA")).code, 401);
    EXPECT_EQ(server.Serve("PUT", kKeys, R"({"id":"bot","ttl":60})", As(kToken)).code, 200);
    // The update ended the session, so a once valid token is now refused, one more path that might
    // log it.
    EXPECT_EQ(server.Serve("GET", "/api/v1/status", "", Bearer(session)).code, 401);
  });
  ASSERT_FALSE(session.empty());
  // A session token is Base64 of JSON with an inner "token". That one is searched for too, since a
  // log of the decoded payload would not match the Base64 text.
  const std::string payload = *gotext::Base64Decode(session);
  const std::string sessionToken = nlohmann::json::parse(payload)["token"];
  // An empty log would pass the search below without testing anything.
  EXPECT_NE(logged.find("bot"), std::string::npos) << "the run did log";
  // Prefixes of 40 characters also catch a secret that was logged cut short. A failure prints just
  // ten characters, so the test does not spill the secret itself.
  for (const std::string& secret : {kToken, privateKey.substr(0, 40), session.substr(0, 40), sessionToken}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << "logged: " << secret.substr(0, 10) << "...";
  }
}

}  // namespace
}  // namespace kopa::api
