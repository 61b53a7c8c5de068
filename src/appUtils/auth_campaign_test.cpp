// The security campaign against the running authentication pieces, as the
// server assembles them: an HTTPS listener set up by SetTLS (CA file,
// revocation list, client certificates), the chain "SuperUser", "OpenID",
// "IngressNginx", "ClientCert", the login routes under /oidc/v1 and one
// guarded route that answers the caller's name or 401. Every request goes
// over the network through curl; the provider is the stand-in. All secrets
// are distinctive, and the last test looks for them in every log file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "appUtils/tls.h"
#include "auth/authentication/authenticator/authenticator.h"
#include "auth/authentication/authenticators/ingress/nginx/nginx.h"
#include "auth/authentication/authenticators/openIdConnect/openIdConnect.h"
#include "auth/authentication/authenticators/superUser/superUser.h"
#include "klog/klog.h"
#include "klog/testing.h"
#include "platform/http/http_test_util.h"
#include "platform/http/router.h"
#include "platform/http/url.h"
#include "platform/x509/testing/pki.h"
#include "response/response.h"
#include "standin_process.h"
#include "utils/flag/flags.h"

namespace kopa::appUtils {
namespace {

namespace http = platform::http;
namespace pki = platform::x509::testing;
namespace oidc = auth::openIdConnect;
using nlohmann::json;

constexpr char kRootToken[] = "root-token-canary-5d0b19e2";
constexpr char kClientSecret[] = "client-secret-canary-8a41f7";

// The errors of the chain, as the authentication middleware would log them.
std::mutex errors_mu;
std::vector<std::string> chain_errors;

std::string LastChainError() {
  std::lock_guard guard(errors_mu);
  return chain_errors.empty() ? "" : chain_errors.back();
}

// Every access token, ID token, state and nonce seen, for the canary: the
// value and what it is.
std::map<std::string, std::string> secrets;
void Secret(const std::string& what, const std::string& s) {
  if (s.size() >= 8) secrets.emplace(s, what);
}

class CampaignTest : public pki::FixtureTest {
 protected:
  static void SetUpTestSuite() {
    FixtureTest::SetUpTestSuite();
    log_dir_ = dir_->path() + "/logs";
    ASSERT_EQ(mkdir(log_dir_.c_str(), 0700), 0);
    klog::testing::Reset();
    utils::flag::FlagSet set("campaign", utils::flag::ContinueOnError);
    klog::InitFlags(&set);
    // Detail lines too: no level may let a secret through.
    ASSERT_TRUE(set.Parse({"-log_dir=" + log_dir_, "-logtostderr=false", "-v=6"}).ok());

    standin_ = std::make_unique<kopa::testing::OidcStandin>(kClientSecret, dir_->path() + "/standin.log");
    ASSERT_TRUE(standin_->ok());
    ASSERT_TRUE(auth::superUser::SetToken(kRootToken).ok());
    auto client = std::shared_ptr<const http::Client>(http::Client::New({}).value());
    oidc::DoFunc plain = [client](http::ClientRequest r) { return client->Do(std::move(r)); };
    auto openId = oidc::NewAuthenticator(
        {.ProviderUrl = standin_->issuer(), .ClientID = kopa::testing::OidcStandin::kClientId, .ClientSecret = kClientSecret},
        {.provider_client = plain, .introspection_client = plain});
    ASSERT_TRUE(openId.ok()) << openId.error().Message();
    openId_ = *openId;
    auto ingress = auth::nginx::Authenticator::New({.caPem = fx_->root.cert_pem + fx_->intermediate.cert_pem,
                                                    .trustedPeers = {"127.0.0.2"}});
    ASSERT_TRUE(ingress.ok());
    auto& chain = auth::authenticator::GetInstance();
    chain.Register(std::make_shared<auth::superUser::Authenticator>());
    chain.Register(openId_);
    chain.Register(*ingress);

    router_ = std::make_unique<http::Router>();
    openId_->RegisterRoutes(router_->PathPrefix("/oidc/v1").Subrouter());
    router_->Handle("/api/v1/whoami", [](http::ResponseWriter& w, http::Request& r) {
      auto user = auth::authenticator::GetInstance().Authenticate(r);
      if (!user.ok() || !*user) {
        if (!user.ok()) {
          klog::Error(user.error().Message());
          std::lock_guard guard(errors_mu);
          chain_errors.push_back(user.error().Message());
        }
        return response::Unauthorized(w);
      }
      (void)w.Write(json{{"name", (*user)->Name}, {"groups", (*user)->Groups}}.dump());
    });

    // The rogue CA plays a CA among the system's roots.
    setenv("SSL_CERT_FILE", fx_->Path("rogue-ca.pem").c_str(), 1);
    ServerTLSConfig tls{.CertPath = P("server.pem"),
                        .CertKeyPath = P("server-key.pem"),
                        .CAFilePath = P("ca-bundle.pem"),
                        .CRLFile = P("crl.pem"),
                        .AuthenticateClients = true};
    http::ServerTlsConfig server_tls = SetTLS(tls);  // registers "ClientCert"
    server_ = std::make_unique<http::testing::TestServer>(router_->AsHandler(),
                                                          [&](http::ServerConfig& c) { c.tls = server_tls; });
    unsetenv("SSL_CERT_FILE");
  }
  static void TearDownTestSuite() {
    server_.reset();
    standin_.reset();
    klog::testing::Reset();
    FixtureTest::TearDownTestSuite();
  }
  void SetUp() override { standin_->Control({{"mischief", json::object()}}); }

  static std::string Url(const std::string& path) { return server_->Url(path, true); }

  // curl over TLS, trusting the fixture's root; extra arguments first.
  static kopa::testing::RunResult Curl(std::vector<std::string> args, const std::string& path = "/api/v1/whoami") {
    args.insert(args.begin(), {"--cacert", P("root.pem"), "-w", "\n%{http_code}"});
    args.push_back(Url(path));
    return http::testing::Curl(args);
  }
  static int Status(const kopa::testing::RunResult& r) { return std::atoi(r.out.substr(r.out.rfind('\n') + 1).c_str()); }
  static std::string Body(const kopa::testing::RunResult& r) { return r.out.substr(0, r.out.rfind('\n')); }

  static json Mint(const json& claims, const json& mischief = json::object()) {
    json minted = standin_->Mint(claims, mischief);
    Secret("access token", minted["access_token"]);
    Secret("ID token", minted["id_token"]);
    return minted;
  }
  static std::vector<std::string> BearerArgs(const json& minted) {
    return {"-H", "Authorization: Bearer " + minted["access_token"].get<std::string>(), "-b",
            "id_token=" + minted["id_token"].get<std::string>()};
  }
  static json Alice() { return {{"sub", "user-1"}, {"name", "alice"}, {"groups", {"dev"}}}; }
  static int Count(const std::string& path) { return standin_->Counts()[path]; }

  static inline std::string log_dir_;
  static inline std::unique_ptr<kopa::testing::OidcStandin> standin_;
  static inline std::shared_ptr<oidc::Authenticator> openId_;
  static inline std::unique_ptr<http::Router> router_;
  static inline std::unique_ptr<http::testing::TestServer> server_;
};

// curl with a cookie jar: login, the provider, the callback, an API call.
TEST_F(CampaignTest, BlackBoxLogin) {
  std::string jar = dir_->path() + "/jar.txt";
  auto login = Curl({"-c", jar, "-b", jar}, "/oidc/v1/login?redirectUrl=" + http::QueryEscape(Url("/oidc/v1/callback")));
  ASSERT_EQ(Status(login), 200) << login.out << login.err;
  std::string login_url = json::parse(Body(login))["body"]["login_url"];
  // The provider logs the scripted user in at once and sends the browser to
  // the callback, which sets the cookies and sends it on to "/".
  auto flow = http::testing::Curl({"--cacert", P("root.pem"), "-L", "-c", jar, "-b", jar, "-o", "/dev/null", "-w",
                                   "%{url_effective} %{num_redirects}", login_url});
  ASSERT_EQ(flow.exit_status, 0) << flow.err;
  EXPECT_EQ(flow.out, Url("/") + " 2");
  auto whoami = Curl({"-b", jar});
  EXPECT_EQ(Status(whoami), 200) << whoami.out;
  EXPECT_EQ(json::parse(Body(whoami)), (json{{"name", "alice"}, {"groups", {"dev"}}}));
  // Impersonation headers mean nothing to a provider user.
  auto impersonating = Curl({"-b", jar, "-H", "X-Auth-User: root", "-H", "X-Auth-Group: admins"});
  EXPECT_EQ(json::parse(Body(impersonating))["name"], "alice");

  std::ifstream in(jar);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string f, last;
    std::string name;
    while (fields >> f) {
      name = last;
      last = f;
    }
    Secret("cookie " + name, last);
  }
}

TEST_F(CampaignTest, ForgedAndShiftedIdTokens) {
  const std::string prefix = "OpenID: failed to verify ID Token: id token verification failed: ";
  struct Row {
    const char* attack;
    json mischief;
    std::string error;  // "" = accepted
  };
  for (const Row& row : std::vector<Row>{
           {"altered payload, same kid", {{"id_token", "altered"}}, prefix + "failed to verify signature"},
           {"alg none", {{"id_token", "none"}}, prefix + "failed to verify signature: token signed with unsupported algorithm"},
           {"HS256 keyed with the public key", {{"id_token", "hs256_pubkey"}},
            prefix + "failed to verify signature: token signed with unsupported algorithm"},
           {"expired a second ago", {{"exp_delta", -1}}, prefix + "token is expired"},
           {"not before in 4 minutes", {{"nbf_delta", 240}}, ""},
           {"not before in 6 minutes", {{"nbf_delta", 360}}, prefix + "current time"},
           {"issuer with a trailing /", {{"iss", standin_->issuer() + "/"}}, prefix + "id token issued by a different provider"},
           {"audience without the client id", {{"aud", "other-client"}}, prefix + "expected audience"},
           {"two audiences, foreign azp", {{"aud", {"kopa-controller", "other"}}, {"azp", "other"}},
            prefix + "expected authorized party"},
       }) {
    SCOPED_TRACE(row.attack);
    int jwks = Count("/jwks");
    auto r = Curl(BearerArgs(Mint(Alice(), row.mischief)));
    if (row.error.empty()) {
      EXPECT_EQ(Status(r), 200) << r.out;
      continue;
    }
    EXPECT_EQ(Status(r), 401);
    EXPECT_EQ(Body(r), "{\"status\":\"FAIL\",\"message\":\"Authentication Required\"}\n");
    EXPECT_NE(LastChainError().find(row.error), std::string::npos) << LastChainError();
    EXPECT_EQ(Count("/jwks"), jwks);  // no key-set fetch for any of these
  }
}

TEST_F(CampaignTest, UnknownKeyIdsAndKeyConfusion) {
  int jwks = Count("/jwks");
  for (int i = 0; i < 100; ++i) {
    auto minted = Mint(Alice(), {{"id_token", "unknown_kid"}});
    http::Request r = http::NewRequest("GET", "/api/v1/whoami");  // in-process: 100 curls cost more than they show
    r.header.Set("Authorization", "Bearer " + minted["access_token"].get<std::string>());
    r.header.Set("Cookie", "id_token=" + minted["id_token"].get<std::string>());
    ASSERT_FALSE(auth::authenticator::GetInstance().Authenticate(r).ok());
  }
  EXPECT_LE(Count("/jwks") - jwks, 1);
  // ES256 is accepted with the provider's EC key.
  json es256 = Mint(Alice(), {{"id_token", "es256"}});
  EXPECT_EQ(Status(Curl(BearerArgs(es256))), 200);
}

// Refused by the ID token's at_hash before the provider is asked, and without
// an at_hash by the subject the provider names.
TEST_F(CampaignTest, AnotherUsersIdTokenWithAnActiveAccessToken) {
  json a = Mint(Alice());
  const json bob = {{"sub", "user-2"}, {"name", "bob"}, {"groups", {"admins"}}};
  struct Row {
    json mischief;
    std::string error;
  };
  for (const Row& row : std::vector<Row>{
           {json::object(), "OpenID: failed to verify ID Token: id token does not belong to the access token (at_hash)"},
           {{{"at_hash", false}}, "OpenID: failed to verify ID Token: id token subject does not match access token"},
       }) {
    json b = Mint(bob, row.mischief);
    auto r = Curl({"-H", "Authorization: Bearer " + a["access_token"].get<std::string>(), "-b",
                   "id_token=" + b["id_token"].get<std::string>()});
    EXPECT_EQ(Status(r), 401);
    EXPECT_NE(LastChainError().find(row.error), std::string::npos) << LastChainError();
  }
}

// A login and the provider's answer: the callback target (with its code and
// state) and the state. Each code is good for one exchange.
std::pair<std::string, std::string> LoginAtProvider(const std::function<kopa::testing::RunResult(const std::string&)>& get) {
  auto login = get("/oidc/v1/login?redirectUrl=" + http::QueryEscape("https://127.0.0.1/oidc/v1/callback"));
  std::string body = login.out.substr(0, login.out.rfind('\n'));
  std::string login_url = json::parse(body)["body"]["login_url"];
  auto at_provider = http::testing::Curl({"-o", "/dev/null", "-w", "%{redirect_url}", login_url});
  std::string callback = at_provider.out.substr(at_provider.out.find("/oidc/v1/callback"));
  std::string state = http::ParseURL(callback).value().Query().Get("state");
  Secret("state", state);
  return {callback, state};
}

TEST_F(CampaignTest, CallbackStateAndNonce) {
  auto get = [](const std::string& path) { return Curl({}, path); };
  struct Row {
    const char* attack;
    std::function<std::vector<std::string>(const std::string& state)> cookies;
    std::string message;
  };
  for (const Row& row : std::vector<Row>{
           {"no state cookie", [](const std::string&) { return std::vector<std::string>{}; },
            "missing required argument: state"},
           {"state mismatch",
            [](const std::string& state) {
              // Another first character: a random state starts with "x" one time in 64.
              const char other = state.starts_with("x") ? 'y' : 'x';
              return std::vector<std::string>{"-b", "state=" + (other + state.substr(1))};
            },
            "state did not match"},
           {"no nonce cookie", [](const std::string& state) { return std::vector<std::string>{"-b", "state=" + state}; },
            "failed to validate nonce: failed getting nonce cookie: http: named cookie not present"},
           {"nonce of another login",
            [](const std::string& state) {
              return std::vector<std::string>{"-b", "state=" + state + "; nonce=AAAAAAAAAAAAAAAAAAAAAA"};
            },
            "failed to validate nonce: nonce did not match"},
       }) {
    SCOPED_TRACE(row.attack);
    auto [callback, state] = LoginAtProvider(get);
    auto r = Curl(row.cookies(state), callback);
    EXPECT_EQ(Status(r), 400);
    EXPECT_EQ(json::parse(Body(r))["message"], row.message);
  }
}

TEST_F(CampaignTest, CredentialsThatNeverReachTheProvider) {
  int introspections = Count("/introspect");
  std::string session = "Bearer " + gotext::Base64Encode(R"({"userName":"svc","token":"session-token-canary-31c","sessionId":"0f8e"})");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-u", "root:wrong-root-password"},
           {"-H", "Authorization: " + session},
       }) {
    EXPECT_EQ(Status(Curl(args)), 401);
  }
  // A bearer token without a valid ID token of its own.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Status(Curl({"-H", "Authorization: Bearer inactive-token-canary-77"})), 401);
  EXPECT_EQ(Count("/introspect"), introspections);
  // An inactive token, repeated: one provider call.
  json inactive = Mint(Alice());
  standin_->Control({{"mischief", {{"introspect", {{"active", false}}}}}});
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Status(Curl(BearerArgs(inactive))), 401);
  EXPECT_EQ(Count("/introspect"), introspections + 1);
  // The root token works, and X-Auth-User acts for a user.
  auto root = Curl({"-u", std::string("root:") + kRootToken, "-H", "X-Auth-User: carol", "-H", "X-Auth-Group: ops"});
  EXPECT_EQ(json::parse(Body(root)), (json{{"name", "carol"}, {"groups", {"ops"}}}));
}

long RssKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, rss = 0;
  statm >> pages >> rss;
  return rss * sysconf(_SC_PAGESIZE) / 1024;
}

TEST_F(CampaignTest, OversizedProviderAnswersStayBounded) {
  json minted = Mint(Alice());
  standin_->Control({{"mischief", {{"oversize", {"introspect", "jwks"}}}}});
  Curl(BearerArgs(minted));  // warm-up: buffers of the first failure
  long before = RssKiB();
  for (int i = 0; i < 10; ++i) {
    auto r = Curl(BearerArgs(minted));
    EXPECT_EQ(Status(r), 401);
  }
  long growth = RssKiB() - before;
  EXPECT_LT(growth, 2048) << growth << " KiB";
  EXPECT_NE(LastChainError().find("answer larger than 1048576 bytes"), std::string::npos) << LastChainError();
  std::printf("RSS growth over 10 requests with 10 MiB answers: %ld KiB\n", growth);
}

TEST_F(CampaignTest, ClientCertificates) {
  struct Row {
    const char* leaf;
    int status;  // 0: the handshake fails
    std::string answer;
  };
  for (const Row& row : std::vector<Row>{
           {"client", 200, "alice"},
           {"rogue-client", 401, "ClientCert: x509: certificate signed by unknown authority"},
           {"expired", 0, ""},
           {"server-only", 0, ""},
           {"revoked", 0, ""},
       }) {
    SCOPED_TRACE(row.leaf);
    std::string leaf = row.leaf;
    auto r = Curl({"--cert", P(leaf + "-chain.pem"), "--key", P(leaf + "-key.pem")});
    if (row.status == 0) {
      EXPECT_NE(r.exit_status, 0) << r.out;
      continue;
    }
    EXPECT_EQ(Status(r), row.status) << r.out << r.err;
    if (row.status == 200) {
      EXPECT_EQ(json::parse(Body(r))["name"], row.answer);
    } else {
      EXPECT_NE(LastChainError().find(row.answer), std::string::npos) << LastChainError();
    }
  }
  // A certificate user cannot act for another user either.
  auto r = Curl({"--cert", P("client-chain.pem"), "--key", P("client-key.pem"), "-H", "X-Auth-User: root"});
  EXPECT_EQ(json::parse(Body(r))["name"], "alice");
}

TEST_F(CampaignTest, ForgedAndReplayedIngressHeaders) {
  // Straight from a caller who is not the ingress: ignored, whatever they hold.
  for (const auto* issued : {&fx_->rogue_client, &fx_->client}) {
    auto r = Curl({"-H", "Ssl-Client-Verify: SUCCESS", "-H", "Ssl-Client-Cert: " + http::QueryEscape(issued->cert_pem)});
    EXPECT_EQ(Status(r), 401);
  }
  // Without the peer list, a forged certificate still fails the CA check
  // and only a genuine one passes (with a warning at start).
  ::testing::internal::CaptureStderr();
  auto open = auth::nginx::Authenticator::New({.caPem = fx_->root.cert_pem + fx_->intermediate.cert_pem}).value();
  klog::Flush();
  ::testing::internal::GetCapturedStderr();
  http::Request forged = http::NewRequest("GET", "/");
  forged.header.Set("Ssl-Client-Verify", "SUCCESS");
  forged.header.Set("Ssl-Client-Cert", http::QueryEscape(fx_->rogue_client.cert_pem));
  auto refused = open->Authenticate(forged);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "failed to verify certificate: x509: certificate signed by unknown authority");
  forged.header.Set("Ssl-Client-Cert", http::QueryEscape(fx_->client.cert_pem));
  EXPECT_EQ(open->Authenticate(forged).value()->Name, "alice");
}

// Last: no log file holds a secret of the campaign.
TEST_F(CampaignTest, ZzNoSecretInAnyLog) {
  klog::Flush();
  std::map<std::string, std::string> all = secrets;
  for (const char* s : {kRootToken, kClientSecret, "session-token-canary-31c", "inactive-token-canary-77",
                        "wrong-root-password"}) {
    all.emplace(s, "credential");
  }
  // The fixture's private keys, by a line of their Base64 body.
  for (const auto* issued : {&fx_->client, &fx_->server, &fx_->root, &fx_->intermediate}) {
    std::istringstream lines(issued->key_pem);
    std::string line;
    std::getline(lines, line);
    std::getline(lines, line);
    all.emplace(line, "private key");
  }
  ASSERT_GT(all.size(), 30u);
  int files = 0;
  size_t bytes = 0;
  DIR* d = opendir(log_dir_.c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::ifstream in(log_dir_ + "/" + name, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ++files;
    bytes += text.size();
    for (const auto& [s, what] : all) EXPECT_EQ(text.find(s), std::string::npos) << name << " holds a " << what;
  }
  closedir(d);
  EXPECT_GT(bytes, 0u);
  std::printf("canary: %zu secrets looked for in %d log files (%zu bytes)\n", all.size(), files, bytes);
}

}  // namespace
}  // namespace kopa::appUtils
