// kopa-controller as a process from its command line to its first answer:
// the flag listing, arguments it refuses or does not know, warnings about
// settings without effect, the metrics listener, and every start-up failure
// with its exit status and text.
#include <gtest/gtest.h>

#include <algorithm>

#include "cmd/controller/process_testing.h"
#include "standin_process.h"
#include "support/etcd_server.h"

namespace kopa::cmd::controller {
namespace {

using namespace testing;
namespace http = platform::http;

class StartUpTest : public kopa::testing::EtcdTest {};

TEST(CommandLineTest, HelpListsTheStoragePathsAloneAndThenEveryFlag) {
  auto run = RunProgram({KOPA_CONTROLLER_PATH, "-h", "-version"});
  EXPECT_EQ(run.exit_status, 0) << "start-up goes on after the listings";
  EXPECT_EQ(run.out, "\n\nController version:  " KOPA_VERSION "\n") << "each listing closes with a line feed";
  size_t second = run.err.find("Usage of ", 1);
  ASSERT_EQ(run.err.rfind("Usage of ", 0), 0u) << run.err;
  ASSERT_NE(second, std::string::npos) << run.err;
  auto flagsIn = [](const std::string& listing) {
    std::vector<std::string> names;
    for (size_t at = listing.find("\n-"); at != std::string::npos; at = listing.find("\n-", at + 1)) {
      names.push_back(listing.substr(at + 2, listing.find_first_of(" \n", at + 2) - at - 2));
    }
    return names;
  };
  EXPECT_EQ(flagsIn(run.err.substr(0, second)),
            (std::vector<std::string>{"base-path", "image-dir-path", "state-file-dir-path", "vm-dir-path"}));
  std::vector<std::string> all = flagsIn(run.err.substr(second));
  EXPECT_EQ(all.size(), 4u + 15u + 102u) << "storage paths, logger, application";
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  const std::string listing = run.err.substr(second);
  for (const std::string line : {
           "\n-vramThreshold (float)                 The minimum RAM percentage threshold to use for the UI graph\n",
           "\n-listen_addr (string)                  The address and port to listen on (format: \"[address]:port\")."
           " (default: \":80\")\n",
           "\n-etcd-endpoints (value)                \tComma separated list of etcd addresses.",
           "\n-instance-time-out (duration)          The time that instances stay in 'Terminated' or 'Terminating' "
           "state. (default: \"1m0s\")\n",
           "\n-standalone                            Run controller service with built etcd database in a single "
           "binary/service.\n",
       }) {
    EXPECT_NE(listing.find(line), std::string::npos) << line;
  }
}

TEST(CommandLineTest, ARefusedValueDoesNotDropTheFlagsAfterIt) {
  TempDir dir;
  // Parsing stopped at the refused value would leave -version unset: the
  // program would go on to start.
  Ended ended = RunController({"-log_dir=" + dir.path(), "-num-workers=x", "-version"});
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_NE(ended.err.find("invalid value \"x\" for flag -num-workers: strconv.ParseInt: parsing \"x\": invalid "
                           "syntax\nUsage of "),
            std::string::npos)
      << ended.err;
  EXPECT_NE(ended.err.find("Controller version:  " KOPA_VERSION), std::string::npos);
}

TEST_F(StartUpTest, UnknownArgumentsNameFlagsButNeverValues) {
  Controller controller({"-etcd-endpoints=" + etcd().endpoint(), "-root-tokn", "S3cret-value", "-typo=hidden"});
  ASSERT_TRUE(controller.WaitReady()) << controller.Output();
  EXPECT_TRUE(controller.Logged("Unknown arguments used: root-tokn, <redacted>, typo\n"));
  EXPECT_EQ(controller.Output().find("S3cret-value"), std::string::npos);
  EXPECT_EQ(controller.Output().find("hidden"), std::string::npos);
}

TEST_F(StartUpTest, SecurityFlagsWithoutEffectAreWarned) {
  Controller controller({"-etcd-endpoints=" + etcd().endpoint(), "-enable-controller-authorization",
                         "-enable-queue-auth", "-root-token=0123456789abc", "-use-queue-tls"});
  ASSERT_TRUE(controller.WaitReady()) << controller.Output();
  const std::vector<std::string> texts = {
      "enable-controller-authorization has no effect without enable-auth",
      "enable-queue-auth has no effect without enable-auth", "root-token has no effect without enable-auth",
      "enable-queue-auth has no effect without queue-addr", "use-queue-tls has no effect without queue-addr"};
  ASSERT_TRUE(controller.Logged(texts.back())) << "flushed";
  std::string warnings = ReadFile(controller.logDir() + "/kopa-controller.WARNING");
  for (const std::string& text : texts) EXPECT_NE(warnings.find(text), std::string::npos) << text << "\n" << warnings;
  EXPECT_EQ(warnings.find("enable-api-keys"), std::string::npos) << "only what was given";
}

TEST_F(StartUpTest, TheMetricsListenerServesOnlyItsPath) {
  int metricsPort = FreePort();
  Controller controller({"-etcd-endpoints=" + etcd().endpoint(), "-enable_metrics",
                         "-metrics-port=" + std::to_string(metricsPort), "-metrics-path=/stats"});
  ASSERT_TRUE(controller.WaitReady()) << controller.Output();
  ASSERT_EQ(Call("GET", controller.Url("/queue/v1/status")).code, 200);
  std::string base = "http://127.0.0.1:" + std::to_string(metricsPort);
  Answer stats = Call("GET", base + "/stats");
  EXPECT_EQ(stats.code, 200);
  EXPECT_NE(stats.body.find("kopa_controller_http_api_request_duration_bucket{method=\"GET\",status=\"200\","
                            "url=\"/queue/v1/status\""),
            std::string::npos)
      << stats.body;
  EXPECT_EQ(Call("GET", base + "/metrics").code, 404);
  EXPECT_EQ(Call("GET", base + "/livez").code, 404);
}

TEST_F(StartUpTest, StartUpFailuresEndTheProcessWithTheirStatusAndText) {
  TempDir dir;
  std::string logs = dir.path() + "/logs";
  std::string endpoint = "-etcd-endpoints=" + etcd().endpoint();
  std::string registry = "-kopa-registry=http://127.0.0.1:9";
  http::testing::TestServer busy([](http::ResponseWriter&, http::Request&) {});
  std::string busyAddr = "127.0.0.1:" + std::to_string(busy.port());
  std::ofstream(dir.path() + "/file") << "not a folder";
  http::testing::TestPki pki = http::testing::MakeTestPki(dir.path());
  struct Case {
    std::string title;
    std::vector<std::string> args;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"log directory",
       {"-log_dir=/proc/kopa-controller-test/logs", registry, endpoint},
       1,
       "failed to create log directory /proc/kopa-controller-test/logs: mkdir /proc/kopa-controller-test: "},
      {"embedded store",
       {"-standalone", "-data-dir=" + dir.path() + "/file/etcd",
        "-listen-peer-urls=http://127.0.0.1:" + std::to_string(FreePort())},
       1,
       "Failed to start embedded ETCD server: "},
      {"no registry", {endpoint}, 255, "kopa-registry param is mandatory"},
      {"no store endpoints", {registry, "-etcd-endpoints="}, 255, "no etcd endpoints specified"},
      {"store unreachable",
       {registry, "-etcd-endpoints=127.0.0.1:" + std::to_string(FreePort())},
       255,
       "Failed to connect to etcd:  [127.0.0.1:"},
      {"store TLS",
       {registry, endpoint, "-use-etcd-tls", "-etcd-ca-cert=" + dir.path() + "/none.pem"},
       1,
       "Could not load Etcd TLS certificates"},
      {"scheduler interval",
       {registry, endpoint, "-scheduler-interval=2h"},
       1,
       "failed registering cleanQueues to scheduler since its execution time (1h0m0s) is shorter than the "
       "scheduler's interval(2h0m0s)"},
      {"MAC address range",
       {registry, endpoint, "-manage-mac-addresses", "-mac-addr-range=00:00:00:00:00:09"},
       1,
       "missing mac addr range"},
      {"metrics path",
       {registry, endpoint, "-enable_metrics", "-metrics-path=metrics"},
       1,
       "invalid metrics-path \"metrics\""},
      {"metrics port",
       {registry, endpoint, "-enable_metrics", "-metrics-port=" + std::to_string(busy.port())},
       1,
       "failed to start metrics server on port \":" + std::to_string(busy.port()) + "\" and path \"/metrics\": "},
      {"main listener", {registry, endpoint, "-listen_addr=" + busyAddr}, 255, "bind: Address already in use"},
      {"queue listener",
       {registry, endpoint, "-listen_addr=127.0.0.1:0", "-queue-addr=" + busyAddr},
       255,
       "bind: Address already in use"},
      {"root token", {registry, endpoint, "-enable-auth", "-root-token=short"}, 255, "password is too short"},
      {"API keys",
       {registry, endpoint, "-enable-auth", "-enable-api-keys"},
       1,
       "enable-api-keys: API key authentication is not available in this build"},
      {"OpenID provider",
       {registry, endpoint, "-enable-auth", "-oidc-provider-url=http://" + busyAddr, "-oidc-client-id=kopa",
        "-oidc-client-secret=s"},
       255,
       "failed creating OIDC provider: oidc: failed to decode provider discovery object: "},
      {"outbound TLS",
       {registry, endpoint, "-root-cert=" + dir.path() + "/none.pem"},
       1,
       "Could not build tls configuration: open " + dir.path() + "/none.pem: no such file or directory"},
      {"listener certificate",
       {registry, endpoint, "-use-https", "-server-cert=" + dir.path() + "/none.pem"},
       255,
       "Could not set up tls from given cert files"},
      {"half a queue certificate pair",
       {registry, endpoint, "-listen_addr=127.0.0.1:0", "-queue-addr=127.0.0.1:0", "-use-queue-tls",
        "-server-cert=" + pki.server_cert, "-server-key=" + pki.server_key, "-queue-server-cert=" + pki.server_cert},
       255,
       "tls: loading private key : "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    std::vector<std::string> args = c.args;
    if (c.title != "log directory") args.push_back("-log_dir=" + logs);
    Ended ended = RunController(args);
    EXPECT_EQ(ended.status, c.status) << ended.err;
    EXPECT_NE(ended.err.find(c.text), std::string::npos) << ended.err;
  }
}

TEST_F(StartUpTest, BothListenersServeHttpsTheQueueWithTheMainCertificate) {
  TempDir dir;
  http::testing::TestPki pki = http::testing::MakeTestPki(dir.path());
  int queuePort = FreePort();
  Controller controller({"-etcd-endpoints=" + etcd().endpoint(), "-use-https", "-server-cert=" + pki.server_cert,
                         "-server-key=" + pki.server_key, "-min-tls-version=tls_1.2",
                         "-queue-addr=127.0.0.1:" + std::to_string(queuePort), "-use-queue-tls"});
  auto https = [&](const std::string& url) {
    return Curl({"-s", "-o", "/dev/null", "-w", "%{http_code} %{ssl_verify_result}", "--cacert", pki.ca_cert, url}).out;
  };
  std::string main = controller.Url("/readyz").replace(0, 4, "https");
  bool ready = false;
  for (int i = 0; i < 300 && !ready && controller.process().Running(); ++i) {
    ready = https(main) == "200 0";
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(ready) << controller.Output();
  EXPECT_EQ(https("https://127.0.0.1:" + std::to_string(queuePort) + "/queue/v1/status"), "200 0");
  EXPECT_EQ(Call("GET", controller.Url("/readyz")).code, 0) << "no plain HTTP on the main listener";
  EXPECT_TRUE(controller.Logged("Using tls for queue server"));
  EXPECT_TRUE(controller.Logged("Using tls\n"));
}

TEST_F(StartUpTest, EveryLoginMethodIsWiredAndPublished) {
  TempDir dir;
  const std::string secret = "provider-secret-4b1";
  kopa::testing::OidcStandin provider(secret, dir.path() + "/provider.log");
  ASSERT_TRUE(provider.ok());
  const std::string rootToken = "0123456789-root-token";
  Controller controller({"-etcd-endpoints=" + etcd().endpoint(), "-enable-auth", "-enable-controller-authorization",
                         "-root-token=" + rootToken, "-oidc-provider-url=" + provider.issuer(),
                         "-oidc-client-id=" + std::string(kopa::testing::OidcStandin::kClientId),
                         "-oidc-client-secret=" + secret, "-oidc-display-name=Corp SSO", "-enable-ingress-nginx",
                         "-ingress-nginx-trusted-peers=10.9.0.0/16"});
  ASSERT_TRUE(controller.WaitReady()) << controller.Output();

  EXPECT_EQ(Call("GET", controller.Url("/config/v1/auth")).body,
            "{\"status\":\"OK\",\"message\":\"\",\"body\":{\"authorization\":{\"enabled\":true},\"ingress_nginx\":{},"
            "\"oidc\":{\"display_name\":\"Corp SSO\"},\"superuser\":{\"enabled\":true}}}\n");
  Json login = Body(Call("GET", controller.Url("/oidc/v1/login?redirectUrl=http://console.example/oidc/v1/callback")));
  EXPECT_EQ(login.value("login_url", "").rfind(provider.issuer(), 0), 0u) << login.dump();
  auto job = etcd().Etcdctl({"get", "--print-value-only", "/schedule/jobs/cleanOidcCache"});
  EXPECT_NE(job.out.find("cleanOidcCache"), std::string::npos) << job.out;

  // A user of the provider, in a group that may do nothing yet.
  Json minted = provider.Mint({{"sub", "user-1"}, {"name", "alice"}, {"groups", {"dev"}}});
  auto asAlice = [&](const std::string& path) {
    return Curl({"-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                 "Authorization: Bearer " + minted["access_token"].get<std::string>(), "-b",
                 "id_token=" + minted["id_token"].get<std::string>(), controller.Url(path)})
        .out;
  };
  EXPECT_EQ(Call("GET", controller.Url("/queue/v1/status")).code, 401);
  EXPECT_EQ(asAlice("/queue/v1/status"), "403");
  auto root =
      Curl({"-s", "-o", "/dev/null", "-w", "%{http_code}", "-u", "root:" + rootToken, "--data-binary",
            R"({"name":"dev","permissions":["queue_status"]})", controller.Url("/admin/v1/api/permission/group")});
  ASSERT_EQ(root.out, "200");
  bool allowed = false;  // the group cache follows its store watch
  for (int i = 0; i < 50 && !allowed; ++i) {
    allowed = asAlice("/queue/v1/status") == "200";
    if (!allowed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(allowed);
  EXPECT_EQ(asAlice("/queue/v1/inspect"), "403");
}

TEST(StandaloneLoginTest, TheEmbeddedStoreGetsTheLoginCredentials) {
  TempDir data;
  std::string clientUrl = "http://127.0.0.1:" + std::to_string(FreePort());
  std::string peerUrl = "http://127.0.0.1:" + std::to_string(FreePort());
  const std::vector<std::string> standalone = {"-standalone",
                                               "-data-dir=" + data.path() + "/etcd",
                                               "-etcd-endpoints=" + clientUrl.substr(7),
                                               "-listen-client-urls=" + clientUrl,
                                               "-advertise-client-urls=" + clientUrl,
                                               "-listen-peer-urls=" + peerUrl,
                                               "-initial-advertise-peer-urls=" + peerUrl,
                                               "-initial-cluster=kopa-etcd=" + peerUrl};
  auto etcdctl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"etcdctl", "--endpoints=" + clientUrl});
    return RunProgram(args, "", {{"ETCDCTL_API", "3"}}, std::chrono::seconds(30));
  };
  {
    Controller first(standalone);
    ASSERT_TRUE(first.WaitReady(std::chrono::seconds(60))) << first.Output();
    for (auto args : std::vector<std::vector<std::string>>{
             {"user", "add", "root:st0re-secret"}, {"role", "add", "root"}, {"user", "grant-role", "root", "root"}}) {
      ASSERT_EQ(etcdctl(args).exit_status, 0) << etcdctl(args).err;
    }
  }
  std::vector<std::string> login = standalone;
  login.insert(login.end(), {"-use-etcd-login", "-etcd-username=root", "-etcd-password=st0re-secret"});
  Controller second(login);
  ASSERT_TRUE(second.WaitReady(std::chrono::seconds(60))) << second.Output();
  EXPECT_TRUE(second.Logged("Login successful"));
  EXPECT_NE(etcdctl({"get", "x"}).err.find("Error: etcdserver: user name is empty"), std::string::npos)
      << "the store now wants a login";
  // The controller logged in with what it was given: its store calls work.
  EXPECT_EQ(Call("GET", second.Url("/queue/v1/inspect")).code, 200);
  EXPECT_EQ(Call("POST", second.Url("/queue/v1/node-1"), "{\"timeout\":1000000000}").code, 200);
}

TEST_F(StartUpTest, EveryListenerKeepsToTheConnectionCap) {
  int queuePort = FreePort();
  int metricsPort = FreePort();
  Controller controller({"-etcd-endpoints=" + etcd().endpoint(), "-max-connections=2",
                         "-queue-addr=127.0.0.1:" + std::to_string(queuePort), "-enable_metrics",
                         "-metrics-port=" + std::to_string(metricsPort)});
  ASSERT_TRUE(controller.WaitReady()) << controller.Output();
  const std::map<std::string, std::string> listeners = {
      {"main", controller.Url("/livez")},
      {"queue", "http://127.0.0.1:" + std::to_string(queuePort) + "/queue/v1/status"},
      {"metrics", "http://127.0.0.1:" + std::to_string(metricsPort) + "/metrics"}};
  auto answered = [](const std::string& url) {
    return Curl({"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "2", url}, 5).out == "200";
  };
  for (const auto& [name, url] : listeners) {
    SCOPED_TRACE(name);
    int port = std::stoi(url.substr(url.rfind(':') + 1, url.find('/', 7) - url.rfind(':') - 1));
    auto first = std::make_unique<http::testing::RawConnection>(port);
    http::testing::RawConnection second(port);
    ASSERT_TRUE(first->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(second.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    first->ReadUntil("\r\n\r\n");
    second.ReadUntil("\r\n\r\n");
    EXPECT_FALSE(answered(url)) << "a third client waits while two connections are kept open";
    first.reset();
    EXPECT_TRUE(answered(url)) << "and is served once one of them closes";
  }
  EXPECT_TRUE(controller.Logged("http: 2 connections are open, as many as allowed; new clients wait"));
}

TEST_F(StartUpTest, FailedMigrationsEndTheProcess) {
  TempDir dir;
  ASSERT_EQ(etcd().Etcdctl({"put", "/schema/ver", "not a schema version"}).exit_status, 0);
  Ended ended =
      RunController({"-log_dir=" + dir.path(), "-allow-empty-registry", "-etcd-endpoints=" + etcd().endpoint()});
  EXPECT_EQ(ended.status, 255) << ended.err;
  EXPECT_NE(ended.err.find("failed getting schema ver: "), std::string::npos) << ended.err;
}

}  // namespace
}  // namespace kopa::cmd::controller
