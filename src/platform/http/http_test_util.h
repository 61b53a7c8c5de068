// Helpers for the HTTP tests: a server running on a free port, a raw TCP
// client for what command-line clients cannot show (timing, half-sent
// requests), and test certificates made with OpenSSL at run time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.h"
#include "support/subprocess.h"

namespace kopa::platform::http::testing {

class TestServer {
 public:
  explicit TestServer(Handler handler, const std::function<void(ServerConfig&)>& adjust = {});
  ~TestServer();

  int port() const { return server_->port(); }
  std::string Url(const std::string& path, bool tls = false) const;
  std::vector<std::string> Logs() const;
  // Waits (bounded) for a log line containing text.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void Stop();

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> logs_;
  bool stopped_ = false;
};

// A plain TCP connection to 127.0.0.1:port.
class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  bool Send(std::string_view data);
  // Reads until the received text contains marker, the peer closes, or the
  // timeout passes; returns everything received so far.
  std::string ReadUntil(std::string_view marker, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads until the peer closes (or the timeout passes).
  std::string ReadToEnd(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Whether the peer has closed the connection (within the timeout).
  bool PeerClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void ShutdownWrite();
  void Close();

 private:
  int fd_ = -1;
  std::string received_;
  bool eof_ = false;
};

// Runs curl against our server: no proxy, a bounded time, extra arguments.
kopa::testing::RunResult Curl(std::vector<std::string> args, int max_seconds = 20);

// A throw-away PKI: a CA, a server certificate for 127.0.0.1 and localhost,
// a client certificate from the CA and a client certificate from another CA.
struct TestPki {
  std::string dir;
  std::string ca_cert, server_cert, server_key;
  std::string client_cert, client_key;
  std::string rogue_cert, rogue_key;
};
TestPki MakeTestPki(const std::string& dir);

// A fixture whose test suite shares one throw-away PKI in a temporary folder.
class PkiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<kopa::testing::TempDir>();
    pki_ = std::make_unique<TestPki>(MakeTestPki(dir_->path()));
  }
  static void TearDownTestSuite() {
    pki_.reset();
    dir_.reset();
  }
  // TLS with the suite's server certificate.
  static ServerTlsConfig ServerTls() {
    ServerTlsConfig tls;
    tls.cert_file = pki_->server_cert;
    tls.key_file = pki_->server_key;
    return tls;
  }
  static inline std::unique_ptr<kopa::testing::TempDir> dir_;
  static inline std::unique_ptr<TestPki> pki_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

// A latch for handlers to wait on from the test thread, always bounded.
class Signal {
 public:
  void Notify();
  bool WaitFor(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace kopa::platform::http::testing
