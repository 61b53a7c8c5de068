// A private etcd server for tests: Debian's etcd on free loopback ports with a
// fresh data directory, removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "subprocess.h"

namespace kopa::testing {

class EtcdServer {
 public:
  struct Options {
    std::string scheme = "http";               // "https" with the TLS flags below
    std::vector<std::string> extra_flags{};    // added to etcd's command line
    std::vector<std::string> etcdctl_flags{};  // added to every etcdctl call
  };

  EtcdServer() : EtcdServer(Options{}) {}
  explicit EtcdServer(Options options);
  ~EtcdServer();

  // Starts etcd and waits until it answers; false (with a message on stderr)
  // when it does not come up.
  bool Start();
  // Kills the process; data and ports are kept for Start() again.
  void Stop();
  bool Restart() {
    Stop();
    return Start();
  }
  // Freezes and thaws the process (SIGSTOP / SIGCONT).
  void Pause();
  void Resume();

  // "127.0.0.1:<port>" and "<scheme>://127.0.0.1:<port>".
  std::string endpoint() const;
  std::string client_url() const { return options_.scheme + "://" + endpoint(); }
  const std::string& data_dir() const { return data_dir_; }

  // Runs etcdctl (API v3) against this server.
  RunResult Etcdctl(const std::vector<std::string>& args, const std::string& input = "") const;

 private:
  Options options_;
  TempDir dir_;
  std::string data_dir_;
  int client_port_;
  int peer_port_;
  ChildProcess process_;
};

// A test suite sharing one etcd server; each test starts from an empty key space.
class EtcdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static EtcdServer& etcd() { return *server_; }

 private:
  static std::unique_ptr<EtcdServer> server_;
};

}  // namespace kopa::testing
