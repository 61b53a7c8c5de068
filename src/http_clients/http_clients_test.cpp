/*
 * Drives the HTTP clients against real loopback servers and compares what the server received with
 * what the caller got back. Most cases script the answer statuses, make one call and then drain
 * the recorded requests, so that rows sharing a server stay apart. The API-key constructor and the
 * stored settings record are process-wide state, so the cases that set them also clear them. The
 * later cases use servers of their own, for the overall time limit and for TLS trust.
 */
#include "http_clients/http_clients.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "auth/user.h"
#include "config/config.h"
#include "platform/http/http_test_util.h"
#include "support/subprocess.h"

namespace kopa::http_clients {
namespace {

using namespace std::chrono_literals;
using platform::http::testing::TestServer;

// One request as the server received it; body holds "<unreadable>" when reading it failed, so that
// a broken upload shows up in a comparison.
struct Seen {
  std::string method;
  std::string target;
  http::Header header;
  std::string body;
};

// A server that records what arrives and answers the scripted statuses in
// turn (200 once they run out).
class RecordingServer {
 public:
  RecordingServer()
      : server_([this](http::ResponseWriter& w, http::Request& r) {
          // The body is read to its end before the lock is taken, so a slow sender does not hold
          // up Answer or Take.
          Seen seen{r.method, r.target, r.header, http::ReadAll(r.body()).value_or("<unreadable>")};
          int status = 200;
          {
            // The handler runs while the test thread is blocked in its call, hence on another
            // thread; the lock guards both the log and the script.
            std::lock_guard lock(mu_);
            seen_.push_back(std::move(seen));
            // With {401, 200} scripted, the first request gets 401, the second 200, and a third
            // falls back to the default 200.
            if (!statuses_.empty()) {
              status = statuses_.front();
              statuses_.pop_front();
            }
          }
          w.WriteHeader(status);
          (void)w.Write("answer " + std::to_string(status));
        }) {}

  std::string Url(const std::string& path) const { return server_.Url(path); }
  int port() const { return server_.port(); }
  void Answer(std::vector<int> statuses) {
    std::lock_guard lock(mu_);
    // Replaces whatever is left of an earlier script, so statuses one row did not use cannot leak
    // into the next.
    statuses_.assign(statuses.begin(), statuses.end());
  }
  std::vector<Seen> Take() {
    std::lock_guard lock(mu_);
    // Hands over the log and leaves it empty, so the next call returns only requests that arrived
    // since.
    return std::exchange(seen_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::deque<int> statuses_;
  // Declared last on purpose: the handler uses the members above, which must exist before the
  // server starts and outlive it on destruction.
  TestServer server_;
};

// Both authentication flags stay false and the TLS pointer null, so this record alone gives an
// undecorated client; tests switch on just what they examine.
KopaHTTPClientConfig BaseConfig() {
  KopaHTTPClientConfig c;
  c.DialTimeout = 5s;
  c.TlsHandshakeTimeout = 5s;
  c.RequestTimeout = 15s;
  c.MaxIdleConnsPerHost = 50;
  return c;
}

// Folds a failed call, a body that breaks off and a complete body into one string, so a table row
// can state its outcome as a single value. It consumes the answer's body, so call it once per
// answer.
std::string BodyOf(Result<http::ClientResponse>& answer) {
  if (!answer.ok()) return "error: " + answer.error().Message();
  return http::ReadAll(answer->body()).value_or("<unreadable>");
}

// The header fields that carry credentials, as "Name: value" lines.
std::string Credentials(const http::Header& h) {
  // An absent field adds no line while an empty one adds "Name: " with nothing after it, which
  // keeps a user without groups distinct from no user at all.
  std::string out;
  for (const char* name : {"Authorization", "X-Auth-User", "X-Auth-Group"}) {
    if (h.Has(name)) out += std::string(name) + ": " + h.Get(name) + "\n";
  }
  return out;
}

// Expected line for the root token "s3cret", which the root-token tests configure; the two must
// change together.
const std::string kRootBasic = "Authorization: " + auth::RootBasicAuthorization("s3cret") + "\n";

// An API-key client double: hands out numbered tokens and records its calls.
class FakeAPIKeysClient final : public APIKeysClient {
 public:
  explicit FakeAPIKeysClient(bool fail = false) : fail_(fail) {}
  Result<std::string> GetAuthToken(bool force, const std::string& baseAddress) override {
    std::lock_guard lock(mu_);
    // Recorded before the failure check, so refused calls are logged too, and before the number is
    // taken, so the first token is "token-1". Differing tokens show whether a second attempt
    // really used a new login.
    calls.push_back({force, baseAddress});
    if (fail_) return NewError("hand/shake refused");
    return "token-" + std::to_string(calls.size());
  }
  struct Call {
    bool force;
    std::string base;
    bool operator==(const Call&) const = default;
  };
  std::mutex mu_;
  std::vector<Call> calls;

 private:
  bool fail_;
};

// GoogleTest builds a new fixture for each test, so the server and the construction log start out
// empty, but rows inside one test share them.
class HttpClientsTest : public ::testing::Test {
 protected:
  // The registered function captures this fixture, so leaving it installed would let a later test
  // call into a destroyed object.
  void TearDown() override { RegisterNewAPIKeyClient(nullptr); }

  // Registers an API-key client constructor that hands out fake.
  void UseFakeApiKeys(std::shared_ptr<FakeAPIKeysClient> fake) {
    RegisterNewAPIKeyClient([this, fake](const std::string& key, const std::string& id,
                                         std::shared_ptr<const BaseHttpClient> plain) {
      // Logs the id first although the key is the first parameter, giving "key-1/a2V5"; a missing
      // plain client adds a suffix that makes the comparison fail.
      constructed.push_back(id + "/" + key + (plain ? "" : " without plain client"));
      return Result<std::shared_ptr<APIKeysClient>>(fake);
    });
  }

  std::vector<std::string> constructed;
  RecordingServer server;
};

// One combination of the two authentication flags, with whether a constructor is registered and
// what should follow from it.
struct ModeCase {
  std::string name;
  bool root;
  bool apiKey;
  bool apiKeyClientAvailable;
  bool clientMade;
  std::string credentials;  // as the server saw them
  size_t apiKeyClientsConstructed;
};

TEST_F(HttpClientsTest, GetClientChoosesOneDecorator) {
  const std::vector<ModeCase> cases = {
      {"neither", false, false, true, true, "", 0},
      {"root token", true, false, true, true, kRootBasic, 0},
      {"both: root token wins, no API-key client is built", true, true, true, true, kRootBasic, 0},
      {"API key", false, true, true, true, "Authorization: Bearer token-1\n", 1},
      {"API key without an API-key client", false, true, false, false, "", 0},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The log belongs to the fixture, so without this the count would include clients built for
    // earlier rows.
    constructed.clear();
    auto fake = std::make_shared<FakeAPIKeysClient>();
    if (c.apiKeyClientAvailable) {
      UseFakeApiKeys(fake);
    } else {
      // Removes the constructor the previous row installed; otherwise the last row would find one
      // and get a client.
      RegisterNewAPIKeyClient(nullptr);
    }
    KopaHTTPClientConfig config = BaseConfig();
    config.UseRootTokenAuthentication = c.root;
    // The token, key id and key are filled in for every row, so only the two flags can decide
    // which decorator is chosen.
    config.RootToken = "s3cret";
    config.UseAPIKeyAuthentication = c.apiKey;
    config.APIKeyId = "key-1";
    config.APIKeyString = "a2V5";
    std::shared_ptr<KopaHttpClient> client = GetClient(config);
    ASSERT_EQ(client != nullptr, c.clientMade);
    EXPECT_EQ(constructed.size(), c.apiKeyClientsConstructed);
    // The row without a constructor ends here: no client was made, so there is nothing to send.
    if (!client) continue;
    if (c.apiKeyClientsConstructed > 0) {
      EXPECT_EQ(constructed[0], "key-1/a2V5");
    }
    auto answer = client->Get(server.Url("/x"));
    EXPECT_EQ(BodyOf(answer), "answer 200");
    auto seen = server.Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(Credentials(seen[0].header), c.credentials);
  }
}

struct UserCase {
  std::string name;
  std::optional<auth::User> user;
  std::string credentials;
};

// Sends one request per kind of caller through a single root client. Groups are joined with
// commas, so {"a", "b"} arrives as "a,b", and a user without groups still gets an empty
// X-Auth-Group.
TEST_F(HttpClientsTest, RootTokenNamesTheCallingUser) {
  std::shared_ptr<KopaHttpClient> client = [] {
    KopaHTTPClientConfig config = BaseConfig();
    config.UseRootTokenAuthentication = true;
    config.RootToken = "s3cret";
    return GetClient(config);
  }();
  ASSERT_TRUE(client);
  const std::vector<UserCase> cases = {
      {"no user", std::nullopt, kRootBasic},
      {"super user", auth::NewSuperUser(), kRootBasic},
      {"alice in a and b", auth::User("alice", {"a", "b"}),
       kRootBasic + "X-Auth-User: alice\nX-Auth-Group: a,b\n"},
      {"bob without groups", auth::User("bob", {}), kRootBasic + "X-Auth-User: bob\nX-Auth-Group: \n"},
  };
  for (const UserCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The calling user travels only in the request's context; the client itself is shared by the
    // rows and knows none of them.
    Context ctx = c.user ? auth::ContextWithUser(Context::Background(), *c.user) : Context::Background();
    http::ClientRequest request = http::NewClientRequest(ctx, "GET", server.Url("/do"));
    // Credentials the caller set are replaced.
    request.header.Set("Authorization", "Bearer stale");
    // For alice and bob these preset names must give way to the context's user, in bob's case down
    // to an empty group list.
    request.header.Set("X-Auth-User", "mallory");
    request.header.Set("X-Auth-Group", "admins");
    if (!c.user || c.user->IsSuperUser()) {
      request.header.Del("X-Auth-User");
      request.header.Del("X-Auth-Group");
    }
    auto answer = client->Do(std::move(request));
    EXPECT_EQ(BodyOf(answer), "answer 200");
    auto seen = server.Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(Credentials(seen[0].header), c.credentials);
  }
  // Get and Post run under an empty context: root alone.
  auto get = client->Get(server.Url("/get"));
  auto post = client->Post(server.Url("/post"), "application/json", "{\"a\":1}");
  EXPECT_EQ(BodyOf(get), "answer 200");
  EXPECT_EQ(BodyOf(post), "answer 200");
  auto seen = server.Take();
  // The two calls ran one after the other, so index 0 is the GET and index 1 the POST.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(Credentials(seen[0].header), kRootBasic);
  EXPECT_EQ(Credentials(seen[1].header), kRootBasic);
  EXPECT_EQ(seen[1].header.Get("Content-Type"), "application/json");
  // The text {"a":1} is 7 bytes; an in-memory body is sent with its length rather than chunked.
  EXPECT_EQ(seen[1].header.Get("Content-Length"), "7");
  EXPECT_EQ(seen[1].body, "{\"a\":1}");
}

// "%zz" is not a valid percent escape. The configuration itself is sound, so the client is made
// and the error comes from the call.
TEST_F(HttpClientsTest, BadUrlSendsNothing) {
  KopaHTTPClientConfig config = BaseConfig();
  config.UseRootTokenAuthentication = true;
  config.RootToken = "s3cret";
  auto client = GetClient(config);
  ASSERT_TRUE(client);
  auto answer = client->Get("http://127.0.0.1:1/%zz");
  ASSERT_FALSE(answer.ok());
  EXPECT_TRUE(server.Take().empty());
}

// One exchange through the API-key decorator: sentAuthorization has an entry per attempt that
// reached the server, tokenCalls an entry per token request, both in order.
struct ApiKeyCase {
  std::string name;
  std::string authorization;  // set by the caller; "<none>" for no field
  std::vector<int> statuses;
  bool tokenFails;
  std::string result;  // the answer's body or the error
  std::vector<std::string> sentAuthorization;
  std::vector<FakeAPIKeysClient::Call> tokenCalls;
};

// In the "401 then accepted" row the first token is asked for without force, the 401 triggers a
// forced login, and "token-2" gets the 200. A second 401 becomes an error, while a caller's own
// credentials bypass the token client entirely.
TEST_F(HttpClientsTest, ApiKeyDecoratorLogsInAgainOnceAfter401) {
  const std::string body = std::string(3000, 'b');  // replayed whole on the second attempt
  // The login address the decorator must derive from the request URL: scheme, host and port
  // without the path.
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const std::vector<ApiKeyCase> cases = {
      {"accepted at once", "<none>", {200}, false, "answer 200", {"Bearer token-1"}, {{false, base}}},
      {"401 then accepted", "<none>", {401, 200}, false, "answer 200",
       {"Bearer token-1", "Bearer token-2"}, {{false, base}, {true, base}}},
      {"401 twice", "<none>", {401, 401}, false, "error: exceeded 2 authentication retries",
       {"Bearer token-1", "Bearer token-2"}, {{false, base}, {true, base}}},
      {"other error statuses are returned", "<none>", {403}, false, "answer 403", {"Bearer token-1"}, {{false, base}}},
      {"caller's credentials are kept, no retry", "Basic abc", {401}, false, "answer 401", {"Basic abc"}, {}},
      {"blank credentials count as none", "   ", {200}, false, "answer 200", {"Bearer token-1"}, {{false, base}}},
      {"no token: sent without one", "<none>", {200}, true, "answer 200", {"<none>"}, {{false, base}}},
  };
  for (const ApiKeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake per row restarts the numbering at "token-1" and begins with an empty call log.
    auto fake = std::make_shared<FakeAPIKeysClient>(c.tokenFails);
    UseFakeApiKeys(fake);
    auto plain = std::make_shared<PlainHttpClient>(*http::Client::New({}));
    auto client = NewApiKeyHttpClient("key-1", "a2V5", plain);
    ASSERT_TRUE(client.ok()) << client.error().Message();
    server.Answer(c.statuses);
    http::ClientRequest request = http::NewClientRequest(Context::Background(), "POST", server.Url("/keyed"), body);
    if (c.authorization != "<none>") request.header.Set("Authorization", c.authorization);
    auto answer = (*client)->Do(std::move(request));
    EXPECT_EQ(BodyOf(answer), c.result);
    auto seen = server.Take();
    std::vector<std::string> sent;
    for (const Seen& s : seen) {
      // Marks an absent field explicitly, so a request sent without a token cannot be mistaken for
      // one with an empty value.
      sent.push_back(s.header.Has("Authorization") ? s.header.Get("Authorization") : "<none>");
      // Checked for each attempt, so a retry that sent an empty or shortened body would fail here.
      EXPECT_EQ(s.body, body);
    }
    EXPECT_EQ(sent, c.sentAuthorization);
    EXPECT_EQ(fake->calls, c.tokenCalls);
  }
}

TEST_F(HttpClientsTest, ApiKeyClientThatCannotBeMade) {
  RegisterNewAPIKeyClient([](const std::string&, const std::string&, std::shared_ptr<const BaseHttpClient>) {
    return Result<std::shared_ptr<APIKeysClient>>(NewError("failed decoding private key: bad"));
  });
  // A null plain client will do, as the constructor registered above fails without looking at it.
  auto client = NewApiKeyHttpClient("id", "key", nullptr);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().Message(), "API Key Client cannot be initialized: failed decoding private key: bad");
}

TEST(ExtractTapServerUrl, SchemeHostAndPort) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://registry:8080/v1/apikey?id=1", "http://registry:8080"},
      {"https://registry/v1/apikey", "https://registry:"},
      {"https://user:pw@registry:443/x", "https://registry:443"},
      {"http://[::1]:9000/x", "http://[::1]:9000"},
      {"http://[::1]/x", "http://[::1]:"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(extractTapServerUrl(url), want) << url;
}

TEST(ClientConfiguration, StoredAsACopy) {
  // The store outlives single tests, so the record is removed first to make the missing case hold
  // whatever ran before.
  config::GetConfigInstance().Unet(kClientConfigKey);
  Result<KopaHTTPClientConfig> missing = GetClientConfiguration();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "could not get saved TLS configuration");
  EXPECT_EQ(GetNewDefaultClient(), nullptr);

  KopaHTTPClientConfig config = BaseConfig();
  config.RootToken = "first";
  SetClientConfiguration(config);
  // Changes only the caller's record; reading back "first" below shows that the store does not
  // share it.
  config.RootToken = "changed after storing";
  Result<KopaHTTPClientConfig> stored = GetClientConfiguration();
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->RootToken, "first");
  EXPECT_EQ(stored->RequestTimeout, 15s);
  EXPECT_NE(GetNewDefaultClient(), nullptr);
  config::GetConfigInstance().Unet(kClientConfigKey);
}

// The ten writes 100 ms apart take about a second, so a 300 ms limit expires in mid-body, while a
// limit of zero lets all ten bytes through.
TEST(ClientLimits, RequestTimeoutCoversTheWholeBody) {
  // A body that trickles for about a second.
  TestServer slow([](http::ResponseWriter& w, http::Request&) {
    for (int i = 0; i < 10; ++i) {
      (void)w.Write("x");
      // Pushes each byte out at once, so the client is already receiving the body when the limit
      // strikes.
      platform::http::Flush(w);
      std::this_thread::sleep_for(100ms);
    }
  });
  struct Case {
    std::chrono::nanoseconds limit;
    bool completes;
  };
  for (const Case& c : {Case{300ms, false}, Case{0ns, true}}) {
    KopaHTTPClientConfig config = BaseConfig();
    config.RequestTimeout = c.limit;
    auto client = GetClient(config);
    ASSERT_TRUE(client);
    auto answer = client->Get(slow.Url("/slow"));
    std::string body = BodyOf(answer);
    if (c.completes) {
      EXPECT_EQ(body, "xxxxxxxxxx");
    } else {
      // Accepts any outcome but the full body, as the limit may surface as a failed call or as a
      // body that cannot be read to its end.
      EXPECT_NE(body, "xxxxxxxxxx") << "the limit ends the transfer";
    }
  }
}

TEST(ClientTls, UsesTheConfiguredTrustRoots) {
  // Holds the certificate files; declared before the server, so the directory is destroyed after
  // it.
  kopa::testing::TempDir dir;
  auto pki = platform::http::testing::MakeTestPki(dir.path());
  TestServer server([](http::ResponseWriter& w, http::Request&) { (void)w.Write("secure"); },
                    [&](http::ServerConfig& c) {
                      c.tls = http::ServerTlsConfig{};
                      c.tls->cert_file = pki.server_cert;
                      c.tls->key_file = pki.server_key;
                    });
  KopaHTTPClientConfig config = BaseConfig();
  auto untrusted = GetClient(config);
  // Missing trust does not stop the client from being made; it only makes the request below fail.
  ASSERT_TRUE(untrusted);
  auto refused = untrusted->Get(server.Url("/", true));
  EXPECT_FALSE(refused.ok()) << "the test CA is not among the platform's roots";

  auto tls = std::make_shared<http::ClientTlsConfig>();
  tls->ca_files = {pki.ca_cert};
  config.TLSClientConfig = tls;
  auto trusted = GetClient(config);
  ASSERT_TRUE(trusted);
  auto answer = trusted->Get(server.Url("/", true));
  EXPECT_EQ(BodyOf(answer), "secure");

  // The roots are loaded when a client is made, so a missing file shows up as a null client from
  // the factory and not as a failed request later.
  tls->ca_files = {dir.path() + "/missing.pem"};
  config.TLSClientConfig = tls;
  EXPECT_EQ(GetClient(config), nullptr) << "unreadable trust roots make no client";
}

}  // namespace
}  // namespace kopa::http_clients
