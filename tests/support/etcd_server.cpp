/*
 * Runs a private etcd as a child process and talks to it through etcdctl. Directory and ports are
 * settled once in the constructor, so a stopped server can start again with the same data and
 * address. The fixture keeps one server per suite and wipes its keys before each test.
 */
#include "etcd_server.h"

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <thread>

namespace kopa::testing {

// Members are initialised in declaration order, so dir_ exists before data_dir_ is built from its
// path.
EtcdServer::EtcdServer(Options options)
    : options_(std::move(options)),
      data_dir_(dir_.path() + "/data"),
      client_port_(FreePort()),
      peer_port_(FreePort()) {}

EtcdServer::~EtcdServer() { Stop(); }

std::string EtcdServer::endpoint() const { return "127.0.0.1:" + std::to_string(client_port_); }

bool EtcdServer::Start() {
  std::string peer_url = "http://127.0.0.1:" + std::to_string(peer_port_);
  std::vector<std::string> argv = {
      "etcd",
      "--name=test",
      "--data-dir=" + data_dir_,
      "--listen-client-urls=" + client_url(),
      "--advertise-client-urls=" + client_url(),
      "--listen-peer-urls=" + peer_url,
      "--initial-advertise-peer-urls=" + peer_url,
      "--initial-cluster=test=" + peer_url,
      "--logger=zap",
      "--log-level=warn",
  };
  argv.insert(argv.end(), options_.extra_flags.begin(), options_.extra_flags.end());
  // etcd refuses to start when an ETCD_* variable repeats a flag.
  if (!process_.Start(argv, CurrentEnvironment({"ETCD_", "ETCDCTL_"}), dir_.path() + "/etcd.log")) {
    std::fprintf(stderr, "cannot start etcd\n");
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // An etcd that has already exited, for instance over a bad flag, ends the wait at once instead
    // of using up the 30 seconds.
    if (!process_.Running()) break;
    if (Etcdctl({"endpoint", "health", "--command-timeout=1s"}).exit_status == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fprintf(stderr, "etcd did not come up; its log is in %s/etcd.log\n", dir_.path().c_str());
  return false;
}

void EtcdServer::Stop() {
  // With no process running this does nothing, so the destructor can follow an explicit Stop().
  if (process_.Running()) {
    process_.Signal(SIGCONT);
    process_.Kill();
  }
}

void EtcdServer::Pause() {
  process_.Signal(SIGSTOP);
  // The signal is only queued: wait until the process really stands still,
  // so that no request sent after Pause() is still served.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(process_.pid()) + "/stat");
    // The stat line begins with the pid, the name in parentheses and the state letter: T is
    // stopped by a signal, t by a tracer. Splitting at blanks works because etcd's name has none.
    std::string pid, name, state;
    stat >> pid >> name >> state;
    if (state == "T" || state == "t") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
void EtcdServer::Resume() { process_.Signal(SIGCONT); }

RunResult EtcdServer::Etcdctl(const std::vector<std::string>& args, const std::string& input) const {
  std::vector<std::string> argv = {"etcdctl", "--endpoints=" + client_url()};
  argv.insert(argv.end(), options_.etcdctl_flags.begin(), options_.etcdctl_flags.end());
  argv.insert(argv.end(), args.begin(), args.end());
  // Older etcdctl builds default to the v2 API, which has no put or del command.
  return RunProgram(argv, input, {{"ETCDCTL_API", "3"}}, std::chrono::seconds(30));
}

std::unique_ptr<EtcdServer> EtcdTest::server_;

void EtcdTest::SetUpTestSuite() {
  server_ = std::make_unique<EtcdServer>();
  if (!server_->Start()) GTEST_FAIL() << "etcd did not start";
}

void EtcdTest::TearDownTestSuite() { server_.reset(); }

void EtcdTest::SetUp() {
  // A server left down or frozen by an earlier test is reported here, not as a puzzling failure in
  // the test body.
  ASSERT_TRUE(server_ && server_->Etcdctl({"endpoint", "health"}).exit_status == 0) << "etcd is not running";
  // The empty key with --prefix matches the whole key space.
  auto wipe = server_->Etcdctl({"del", "--prefix", ""});
  ASSERT_EQ(wipe.exit_status, 0) << wipe.err;
}

}  // namespace kopa::testing
