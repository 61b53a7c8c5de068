/*
 * Tests the embedded etcd store from the outside: its URL lists against the answers of a Go
 * program, its default settings field by field, and its start-up through a small helper
 * executable. The start-up tests share a fixture that gives each test its own temporary directory
 * for the etcd data and the helper's log. Helpers that stay up announce the etcd pid in that log,
 * and the fixture polls for it; helpers that must fail are run to their end and judged by exit
 * status and output. The running etcd is examined through /proc, so these tests need Linux.
 */
#include "etcdrunner/etcdrunner.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/etcd_server.h"
#include "support/go_peer.h"
#include "support/subprocess.h"

namespace kopa::etcdrunner {
namespace {

using namespace std::chrono_literals;

std::string Describe(const URLs& urls) {
  std::string out;
  for (const platform::http::URL& url : urls.urls()) {
    if (!out.empty()) out += "\n";
    out += url.scheme + "|" + url.host + "|" + url.path + "|" + url.String();
  }
  return out;
}

// The expected results are not written down here: the Go peer gets the same values and its replies
// decide which of them must parse. To cover another case, add it to the list.
TEST(URLsTest, ParsedAndPrintedAsGoDoes) {
  const std::vector<std::string> values = {
      "http://127.0.0.1:2379",
      "http://127.0.0.1:2379,http://10.0.0.2:2379",
      "http://0.0.0.0:2380",
      "",
      "http://a:1,,http://b:2",
      "http://a:1, http://b:2",
      "HTTP://Host.Example:1/a%20b",
      "http://[::1]:2379",
      "http://[fe80::1%25en0]:2380",
      "http://u:p%40ss@h:1/p?q=1#frag%20x",
      "http://h:1?",
      "http://h/%2Fx",
      "unix://etcd.sock",
      "unixs:///var/run/etcd.sock",
      "mailto:someone@example.com",
      "/only/a/path",
      "*",
      "a%20b",
      "http://x@y@z:1",
      "http://[::1",
      "http://h:port",
      "http://a b:1",
      "%zz",
      "1a:b",
      ":2379",
      "http://h:1,bad%zz",
      "http://h\x01",
      "http://%41:1",
      "http://[::1]x",
      "http://h#%zz",
      "http://us er@h",
      "http://user@h:1/p",
      "http:/no/authority",
      "http://[fe80::1%25%65n0]:1",
      "http://[fe80::1%25en%0A0]:1",
      "http://h/caf\xc3\xa9%zz",
      "http://h/p#a%21b(c)",
  };
  auto go = kopa::testing::CallGoPeer("etcdrunner-urls", values);
  // The loop below pairs replies with values by index, so a short reply list must end the test
  // here.
  ASSERT_EQ(go.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    URLs urls;
    Error err = urls.Set(values[i]);
    // A good reply carries the text Describe should give, a bad one the exact error message.
    if (go[i].ok) {
      EXPECT_TRUE(err.ok()) << values[i] << ": " << err.Message();
      EXPECT_EQ(Describe(urls), go[i].out) << values[i];
    } else {
      EXPECT_EQ(err.Message(), go[i].out) << values[i];
    }
  }
}

TEST(URLsTest, AFailedSetKeepsTheList) {
  URLs urls;
  ASSERT_TRUE(urls.Set("http://a:1,http://b:2").ok());
  ASSERT_EQ(urls.urls().size(), 2u);
  EXPECT_EQ(urls.urls()[0].host, "a:1");
  EXPECT_EQ(urls.urls()[1].host, "b:2");
  EXPECT_FALSE(urls.Set("http://c:3,http://[::1").ok());
  EXPECT_EQ(urls.String(), "http://a:1,http://b:2");
}

TEST(DefaultsTest, AreTheFlagDefaults) {
  ETCDServerConfig config = DefaultETCDServerConfig();
  EXPECT_EQ(config.Config.Name, "kopa-etcd");
  EXPECT_EQ(config.Config.Dir, "/tmp/etcd-data");
  EXPECT_EQ(config.LCUrls.String(), "http://127.0.0.1:2379");
  EXPECT_EQ(config.ACUrls.String(), "http://127.0.0.1:2379");
  EXPECT_EQ(config.LPUrls.String(), "http://0.0.0.0:2380");
  EXPECT_EQ(config.APUrls.String(), "http://0.0.0.0:2380");
  // The name before "=" has to equal Config.Name and the URL has to equal the advertised peer URL,
  // so these defaults can only change together.
  EXPECT_EQ(config.Config.InitialCluster, "kopa-etcd=http://0.0.0.0:2380");
  // Only the length is checked here: "kopa-quorum" has 11 characters. The token itself is checked
  // on the command line of the running etcd further down.
  EXPECT_EQ(config.Config.InitialClusterToken.size(), 11u);
  EXPECT_EQ(config.Config.ClusterState, "new");
  EXPECT_EQ(config.Config.AutoCompactionRetention, "30m");
  EXPECT_EQ(config.Config.AutoCompactionMode, "periodic");
}

// The standalone stand-in of start-up (testing/standalone_main.cpp).
class StandaloneTest : public ::testing::Test {
 protected:
  // Reads the whole file anew at each call, since the helper may still be writing to it. A log
  // that does not exist yet gives an empty string.
  std::string Log() {
    std::ifstream in(dir_.path() + "/log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The etcd pid from "ready <pid>", or 0 when the line does not come.
  pid_t WaitReady(kopa::testing::ChildProcess& process) {
    // Ends early when the helper exits, so a failed start does not cost the full 60 seconds. The
    // callers then print the log to show why.
    auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until && process.Running()) {
      std::istringstream lines(Log());
      for (std::string line; std::getline(lines, line);) {
        // "ready " is six characters long, so "ready 4711" gives 4711. Log lines of other kinds
        // around it are skipped.
        if (line.rfind("ready ", 0) == 0) return static_cast<pid_t>(std::stoi(line.substr(6)));
      }
      std::this_thread::sleep_for(50ms);
    }
    return 0;
  }

  // True when the process has no /proc entry any more or is a zombie. Without the zombie case a
  // killed etcd would count as alive for as long as nobody collects its exit status.
  static bool Gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The program name stands in parentheses and may itself contain spaces or ")", so the search
    // runs from the end. In "4711 (etcd) Z 1" the last ")" is at 10 and the state letter at 12.
    size_t close = line.rfind(')');
    return close != std::string::npos && line.substr(close + 2, 1) == "Z";  // exited, not yet reaped
  }

  // For files such as cmdline and environ, whose entries end in a NUL byte. Splitting there keeps
  // arguments that contain spaces in one piece.
  static std::vector<std::string> ProcFile(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
    std::vector<std::string> parts;
    std::string part;
    while (std::getline(in, part, '\0')) parts.push_back(part);
    return parts;
  }

  kopa::testing::TempDir dir_;
};

TEST_F(StandaloneTest, StartsASingleMemberClusterThatDiesWithTheController) {
  const int client_port = kopa::testing::FreePort();
  const int peer_port = kopa::testing::FreePort();
  // Starts from the test's own environment and adds variables that contradict the flags. The start
  // can only succeed, and the environ check below only pass, if they are kept from the child.
  auto env = kopa::testing::CurrentEnvironment();
  env["ETCD_NAME"] = "conflicting";  // etcd refuses these next to its flags
  env["ETCD_INITIAL_CLUSTER_STATE"] = "existing";
  kopa::testing::ChildProcess controller;
  ASSERT_TRUE(controller.Start({KOPA_STANDALONE_PATH, dir_.path() + "/data", std::to_string(client_port),
                                std::to_string(peer_port)},
                               env, dir_.path() + "/log"));
  const pid_t etcd = WaitReady(controller);
  ASSERT_NE(etcd, 0) << Log();

  auto members = kopa::testing::RunProgram(
      {"etcdctl", "--endpoints=127.0.0.1:" + std::to_string(client_port), "member", "list", "-w", "json"}, "",
      {{"ETCDCTL_API", "3"}}, 20s);
  ASSERT_EQ(members.exit_status, 0) << members.err;
  auto list = nlohmann::json::parse(members.out).at("members");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("name"), "kopa-etcd");
  // The member must advertise the ports given to the helper, which shows that the URL settings
  // reached etcd and not the defaults 2379 and 2380.
  EXPECT_EQ(list[0].at("peerURLs"), nlohmann::json::array({"http://127.0.0.1:" + std::to_string(peer_port)}));
  EXPECT_EQ(list[0].at("clientURLs"), nlohmann::json::array({"http://127.0.0.1:" + std::to_string(client_port)}));

  std::vector<std::string> args = ProcFile(etcd, "cmdline");
  for (const char* flag : {"--name=kopa-etcd", "--initial-cluster-token=kopa-quorum", "--initial-cluster-state=new",
                           "--auto-compaction-retention=30m", "--auto-compaction-mode=periodic"}) {
    EXPECT_NE(std::find(args.begin(), args.end(), flag), args.end()) << flag;
  }
  EXPECT_NE(std::find(args.begin(), args.end(), "--data-dir=" + dir_.path() + "/data"), args.end());
  // rfind with position 0 tests for a prefix: it gives 0 only if the variable starts with "ETCD_".
  for (const std::string& variable : ProcFile(etcd, "environ")) EXPECT_NE(variable.rfind("ETCD_", 0), 0u) << variable;

  controller.Kill();  // SIGKILL: no chance to clean up
  // The child's end follows the controller's with some delay, so it is polled for instead of being
  // checked once.
  auto until = std::chrono::steady_clock::now() + 15s;
  while (!Gone(etcd) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(Gone(etcd)) << "the etcd child outlived the controller";
}

TEST_F(StandaloneTest, ATakenPortEndsStartUpWithStatusOne) {
  int taken = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in address{};
  // sin_port stays 0, which lets the kernel choose a free port; getsockname below tells which one
  // it was.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);

  auto run = kopa::testing::RunProgram({KOPA_STANDALONE_PATH, dir_.path() + "/data", std::to_string(port),
                                        std::to_string(kopa::testing::FreePort())},
                                       "", {}, 60s);
  // The socket has to stay open until the helper has ended, or etcd could bind the port and start
  // normally.
  close(taken);
  EXPECT_EQ(run.exit_status, 1) << run.err;
  EXPECT_NE(run.err.find("Failed to start embedded ETCD server: etcd server exited during start-up: exit status 1"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.out, "");
}

// A healthy etcd already answers on the client port. A readiness check that only asked that port
// would succeed, although the helper's own child could not bind it and has exited.
TEST_F(StandaloneTest, AnotherStoreAnsweringOnThePortIsNotTakenForTheChild) {
  kopa::testing::EtcdServer other;
  ASSERT_TRUE(other.Start());
  const std::string port = other.endpoint().substr(other.endpoint().rfind(':') + 1);
  auto run = kopa::testing::RunProgram(
      {KOPA_STANDALONE_PATH, dir_.path() + "/data", port, std::to_string(kopa::testing::FreePort())}, "", {}, 60s);
  EXPECT_EQ(run.exit_status, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("Failed to start embedded ETCD server: etcd server exited during start-up: exit status 1"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.out, "") << "never ready on the other store's health";
}

TEST_F(StandaloneTest, AChildThatDiesLaterEndsTheProcessAtFatal) {
  kopa::testing::ChildProcess controller;
  ASSERT_TRUE(controller.Start({KOPA_STANDALONE_PATH, dir_.path() + "/data", std::to_string(kopa::testing::FreePort()),
                                std::to_string(kopa::testing::FreePort())},
                               kopa::testing::CurrentEnvironment(), dir_.path() + "/log"));
  const pid_t etcd = WaitReady(controller);
  ASSERT_NE(etcd, 0) << Log();
  ASSERT_EQ(kill(etcd, SIGKILL), 0);
  // Far below the 120 seconds after which the helper would end by itself with status 0, so an exit
  // seen here was caused by the kill.
  auto status = controller.Wait(20s);
  ASSERT_TRUE(status.has_value()) << "the process goes on without its store";
  EXPECT_EQ(*status, 255);
  EXPECT_NE(Log().find("embedded etcd server ended: signal: killed"), std::string::npos) << Log();
}

}  // namespace
}  // namespace kopa::etcdrunner
