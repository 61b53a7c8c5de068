// kopa-controller as a process from its command line to its first answer:
// the flag listing, arguments it refuses or does not know, warnings about
// settings without effect, the metrics listener, and every start-up failure
// with its exit status and text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "cmd/controller/process_testing.h"
#include "platform/gotext/print.h"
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
  EXPECT_EQ(all.size(), 4u + 15u + 104u) << "storage paths, logger, application";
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
      {"session cleaning job",
       {registry, endpoint, "-enable-auth", "-enable-api-keys", "-scheduler-interval=5h", "-clean-queues-interval=0"},
       1,
       "failed to register session cleaning task: failed registering cleanSessions to scheduler since its execution "
       "time (4h0m0s) is shorter than the scheduler's interval(5h0m0s)"},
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

TEST_F(StartUpTest, FailedMigrationsEndTheProcess) {
  TempDir dir;
  ASSERT_EQ(etcd().Etcdctl({"put", "/schema/ver", "not a schema version"}).exit_status, 0);
  Ended ended =
      RunController({"-log_dir=" + dir.path(), "-allow-empty-registry", "-etcd-endpoints=" + etcd().endpoint()});
  EXPECT_EQ(ended.status, 255) << ended.err;
  EXPECT_NE(ended.err.find("failed getting schema ver: "), std::string::npos) << ended.err;
}

// A crash can leave many MAC reservations whose instance was never stored;
// the start-up fill cleans them, and must not hold the controller back from
// serving while it does.
TEST_F(StartUpTest, StaleMacReservationsDoNotDelayServing) {
  for (int batch = 0; batch < 10; ++batch) {
    std::string puts = "\n";
    for (int i = 0; i < 100; ++i) {
      const int n = batch * 100 + i;
      puts += gotext::Sprintf("put /MAC_ADDR/00:50:56:01:%02x:%02x \"crashed-%d\"\n", n / 256, n % 256, n);
    }
    auto stored = etcd().Etcdctl({"txn"}, puts + "\n\n");
    ASSERT_EQ(stored.exit_status, 0) << stored.err;
  }
  const auto start = std::chrono::steady_clock::now();
  Controller controller({"-etcd-endpoints=" + etcd().endpoint(), "-manage-mac-addresses",
                         "-mac-addr-range=00:50:56:00:00:00-00:50:56:00:00:0f"});
  // Far below the minute the grace of the stale reservations lasts.
  ASSERT_TRUE(controller.WaitReady(std::chrono::seconds(40))) << controller.Output();
  const auto ready = std::chrono::steady_clock::now() - start;
  std::printf("ready after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(ready).count()));
  EXPECT_TRUE(controller.Logged("Starting Mac Address range creation/validation")) << "the fill ran first";
}

}  // namespace
}  // namespace kopa::cmd::controller
