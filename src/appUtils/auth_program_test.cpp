// The campaign's rows against kopa-controller itself: HTTPS with a CA file
// and a revocation list, the root token, OpenID Connect through the provider
// stand-in, and the ingress trusted from one peer only. Every request goes
// over the network through curl; afterwards no log file of the program holds
// a secret of the run.
#include <gtest/gtest.h>

#include <dirent.h>

#include <nlohmann/json.hpp>

#include "cmd/controller/process_testing.h"
#include "platform/http/url.h"
#include "platform/x509/testing/pki.h"
#include "standin_process.h"

namespace kopa::appUtils {
namespace {

namespace http = platform::http;
namespace pki = platform::x509::testing;
using cmd::controller::testing::Controller;
using kopa::testing::FreePort;
using nlohmann::json;

constexpr char kRootToken[] = "program-root-token-canary-3b9d";
constexpr char kClientSecret[] = "program-client-secret-canary-c06e";
// Guarded, named in the chain's error log, needs a permission alice lacks:
// 401 for nobody, 403 for an authenticated user without it.
constexpr char kGuarded[] = "/admin/v1/api/permission";

class ProgramTest : public pki::FixtureTest {
 protected:
  static void SetUpTestSuite() {
    FixtureTest::SetUpTestSuite();
    standin_ = std::make_unique<kopa::testing::OidcStandin>(kClientSecret, dir_->path() + "/standin.log");
    ASSERT_TRUE(standin_->ok());
    std::string client = "http://127.0.0.1:" + std::to_string(FreePort());
    std::string peer = "http://127.0.0.1:" + std::to_string(FreePort());
    controller_ = std::make_unique<Controller>(std::vector<std::string>{
        "-standalone", "-data-dir=" + dir_->path() + "/etcd", "-etcd-endpoints=" + client.substr(7),
        "-listen-client-urls=" + client, "-advertise-client-urls=" + client, "-listen-peer-urls=" + peer,
        "-initial-advertise-peer-urls=" + peer, "-initial-cluster=kopa-etcd=" + peer, "-v=6", "-use-https",
        "-server-cert=" + P("server.pem"), "-server-key=" + P("server-key.pem"), "-ca-cert=" + P("ca-bundle.pem"),
        "-crl=" + P("crl.pem"), "-enable-auth", std::string("-root-token=") + kRootToken,
        "-oidc-provider-url=" + standin_->issuer(), "-oidc-client-id=kopa-controller",
        std::string("-oidc-client-secret=") + kClientSecret, "-enable-ingress-nginx",
        "-ingress-nginx-trusted-peers=127.0.0.2"});
    for (int i = 0; i < 600 && controller_->process().Running(); ++i) {
      if (Curl({}, "/livez").exit_status == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(Curl({}, "/livez").exit_status, 0) << controller_->Output();
  }
  static void TearDownTestSuite() {
    controller_.reset();
    standin_.reset();
    FixtureTest::TearDownTestSuite();
  }

  static std::string Url(const std::string& path) {
    // The controller's port is private to its helper; its plain URL names it.
    std::string plain = controller_->Url(path);
    return "https" + plain.substr(4);
  }
  static kopa::testing::RunResult Curl(std::vector<std::string> args, const std::string& path = kGuarded) {
    args.insert(args.begin(), {"--cacert", P("root.pem"), "-w", "\n%{http_code}"});
    args.push_back(Url(path));
    return http::testing::Curl(args);
  }
  static int Status(const kopa::testing::RunResult& r) {
    return r.exit_status != 0 ? 0 : std::atoi(r.out.substr(r.out.rfind('\n') + 1).c_str());
  }
  static std::string Body(const kopa::testing::RunResult& r) { return r.out.substr(0, r.out.rfind('\n')); }

  static inline std::unique_ptr<kopa::testing::OidcStandin> standin_;
  static inline std::unique_ptr<Controller> controller_;
  static inline std::vector<std::string> secrets_;
};

TEST_F(ProgramTest, Rows) {
  // The published features.
  EXPECT_EQ(json::parse(Body(Curl({}, "/config/v1/auth")))["body"],
            (json{{"ingress_nginx", json::object()}, {"oidc", {{"display_name", ""}}}, {"superuser", {{"enabled", true}}}}));

  // Black-box login with a cookie jar.
  std::string jar = dir_->path() + "/jar.txt";
  auto login = Curl({"-c", jar, "-b", jar}, "/oidc/v1/login?redirectUrl=" + http::QueryEscape(Url("/oidc/v1/callback")));
  ASSERT_EQ(Status(login), 200) << login.out;
  std::string login_url = json::parse(Body(login))["body"]["login_url"];
  auto flow = http::testing::Curl({"--cacert", P("root.pem"), "-L", "-c", jar, "-b", jar, "-o", "/dev/null", "-w",
                                   "%{url_effective} %{num_redirects}", login_url});
  EXPECT_EQ(flow.out, Url("/") + " 2") << flow.err;
  EXPECT_EQ(Status(Curl({"-b", jar})), 403);  // alice: known, without the permission
  EXPECT_EQ(Status(Curl({})), 401);

  struct Row {
    const char* attack;
    std::vector<std::string> args;
    int status;  // 0: the handshake fails
  };
  auto minted = [&](const json& mischief) {
    json m = standin_->Mint({{"sub", "user-1"}, {"name", "alice"}, {"groups", {"dev"}}}, mischief);
    secrets_.push_back(m["access_token"]);
    secrets_.push_back(m["id_token"]);
    return std::vector<std::string>{"-H", "Authorization: Bearer " + m["access_token"].get<std::string>(), "-b",
                                    "id_token=" + m["id_token"].get<std::string>()};
  };
  auto cert = [&](const std::string& leaf) {
    return std::vector<std::string>{"--cert", P(leaf + "-chain.pem"), "--key", P(leaf + "-key.pem")};
  };
  auto fromIngress = [&](const pki::Issued& leaf) {
    return std::vector<std::string>{"--interface", "127.0.0.2", "-H", "Ssl-Client-Verify: SUCCESS", "-H",
                                    "Ssl-Client-Cert: " + http::QueryEscape(leaf.cert_pem)};
  };
  const std::vector<Row> rows = {
      {"root token", {"-u", std::string("root:") + kRootToken}, 200},
      {"wrong root token", {"-u", "root:wrong-root-password"}, 401},
      {"ID token as minted", minted(json::object()), 403},
      {"altered ID token", minted({{"id_token", "altered"}}), 401},
      {"alg none", minted({{"id_token", "none"}}), 401},
      {"HS256 keyed with the public key", minted({{"id_token", "hs256_pubkey"}}), 401},
      {"expired a second ago", minted({{"exp_delta", -1}}), 401},
      {"not before in 6 minutes", minted({{"nbf_delta", 360}}), 401},
      {"foreign audience", minted({{"aud", "other"}}), 401},
      {"client certificate", cert("client"), 403},
      {"revoked certificate", cert("revoked"), 0},
      {"expired certificate", cert("expired"), 0},
      {"server-only certificate", cert("server-only"), 0},
      {"certificate of another CA", cert("rogue-client"), 0},
      {"forged ingress headers",
       {"-H", "Ssl-Client-Verify: SUCCESS", "-H", "Ssl-Client-Cert: " + http::QueryEscape(fx_->client.cert_pem)},
       401},
      {"certificate forwarded by the ingress", fromIngress(fx_->client), 403},
      {"revoked certificate forwarded by the ingress", fromIngress(fx_->revoked), 401},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.attack);
    EXPECT_EQ(Status(Curl(row.args)), row.status);
  }
  EXPECT_TRUE(controller_->Logged("peer certificate revoked: serial "));
  EXPECT_TRUE(controller_->Logged("OpenID: failed to verify ID Token: id token verification failed: "));
}

// Last: no log file of the program holds a secret of the run.
TEST_F(ProgramTest, ZzNoSecretInTheProgramsLogs) {
  // The logger writes its files out every 5 s.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  std::vector<std::string> all = secrets_;
  all.insert(all.end(), {kRootToken, kClientSecret, "wrong-root-password"});
  std::ifstream jar(dir_->path() + "/jar.txt");
  std::string line;
  while (std::getline(jar, line)) {
    if (line.empty() || line[0] == '#') continue;
    all.push_back(line.substr(line.rfind('\t') + 1));
  }
  size_t bytes = 0;
  DIR* d = opendir(controller_->logDir().c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string text = cmd::controller::testing::ReadFile(controller_->logDir() + "/" + name);
    bytes += text.size();
    for (const auto& s : all) {
      if (s.size() >= 8) {
        EXPECT_EQ(text.find(s), std::string::npos) << name << " holds " << s.substr(0, 6) << "...";
      }
    }
  }
  closedir(d);
  std::string output = controller_->Output();
  for (const auto& s : all) {
    if (s.size() >= 8) {
      EXPECT_EQ(output.find(s), std::string::npos) << "standard output holds " << s.substr(0, 6) << "...";
    }
  }
  EXPECT_GT(bytes, 0u);
  std::printf("program canary: %zu secrets looked for in %zu bytes of logs\n", all.size(), bytes);
}

}  // namespace
}  // namespace kopa::appUtils
