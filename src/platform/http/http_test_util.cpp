/*
 * Runs an HTTP server inside the test process and gives tests the means to talk to it. A
 * TestServer listens in its constructor, serves on its own thread and collects log lines under a
 * mutex, waking whoever waits for one; stopping it ends the serving and joins the thread. Clients
 * are either a raw socket that gathers all it receives in one buffer, or a curl process with a
 * bounded run time. Certificates come from a chain of openssl commands in which each issuer must
 * exist before what it signs.
 */
#include "platform/http/http_test_util.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace kopa::platform::http::testing {

TestServer::TestServer(Handler handler, const std::function<void(ServerConfig&)>& adjust) {
  ServerConfig config;
  config.handler = std::move(handler);
  config.error_log = [this](std::string_view line) {
    std::lock_guard lock(mu_);
    logs_.emplace_back(line);
    cv_.notify_all();
  };
  // Copied before adjust runs, so both kinds of line land in logs_ by default, and an adjust that
  // replaces error_log leaves limit_log as it is.
  config.limit_log = config.error_log;
  if (adjust) adjust(config);
  server_ = std::make_unique<Server>(std::move(config));
  Error err = server_->Listen();
  // A constructor cannot use gtest's ASSERT macros, so the failure is recorded and the thread is
  // never started; Stop checks joinable for this case.
  if (!err.ok()) {
    ADD_FAILURE() << "listen: " << err.Message();
    return;
  }
  thread_ = std::thread([this] {
    Error serve = server_->Serve();
    if (!serve.ok()) ADD_FAILURE() << "serve: " << serve.Message();
  });
}

TestServer::~TestServer() { Stop(); }

// Runs at most once, as the destructor calls it again after an explicit Stop. The server is told
// to stop before the join, which otherwise would wait for a Serve that has no reason to return.
void TestServer::Stop() {
  if (stopped_) return;
  stopped_ = true;
  server_->Stop();
  if (thread_.joinable()) thread_.join();
}

std::string TestServer::Url(const std::string& path, bool tls) const {
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + path;
}

std::vector<std::string> TestServer::Logs() const {
  std::lock_guard lock(mu_);
  return logs_;
}

// The predicate looks through all lines kept so far before it sleeps, so text logged before the
// call counts too.
bool TestServer::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    for (const auto& line : logs_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

RawConnection::RawConnection(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "connect to port " << port << " failed";
  }
}

RawConnection::~RawConnection() { Close(); }

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
// connection into a false result instead of a SIGPIPE that would kill the test.
bool RawConnection::Send(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string RawConnection::ReadUntil(std::string_view marker, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  // received_ is kept between calls, so a marker that came in earlier ends the loop without a
  // read. An empty marker would match at once in find, so it is tested apart and means reading to
  // the end.
  while (!eof_ && (marker.empty() || received_.find(marker) == std::string::npos)) {
    // The timeout covers the whole call: of 5000 ms, data arriving after 1200 leaves 3800 for the
    // next poll.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      break;
    }
    received_.append(buf, static_cast<size_t>(n));
  }
  return received_;
}

std::string RawConnection::ReadToEnd(std::chrono::milliseconds timeout) { return ReadUntil("", timeout); }

// Drains what is still unread first, since the close shows only after the last byte.
bool RawConnection::PeerClosed(std::chrono::milliseconds timeout) {
  ReadToEnd(timeout);
  return eof_;
}

void RawConnection::ShutdownWrite() { shutdown(fd_, SHUT_WR); }

void RawConnection::Close() {
  if (fd_ >= 0) close(fd_);
  // Keeps the destructor from closing the number again after it may have been given to another
  // file.
  fd_ = -1;
}

kopa::testing::RunResult Curl(std::vector<std::string> args, int max_seconds) {
  std::vector<std::string> argv = {"curl", "-sS", "--noproxy", "*", "--max-time", std::to_string(max_seconds)};
  argv.insert(argv.end(), args.begin(), args.end());
  // The extra 10 s let curl's own limit strike first, so a slow server shows up as a curl error.
  return kopa::testing::RunProgram(argv, "", {}, std::chrono::seconds(max_seconds + 10));
}

namespace {

void Openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = kopa::testing::RunProgram(argv, "", {}, std::chrono::seconds(60));
  if (result.exit_status != 0) ADD_FAILURE() << "openssl " << args[0] << " failed: " << result.err;
}

// A key and a certificate signed by issuer (self-signed when issuer is empty).
void MakeCert(const std::string& dir, const std::string& name, const std::string& subject,
              const std::string& issuer, const std::string& extensions) {
  const std::string key = dir + "/" + name + ".key", cert = dir + "/" + name + ".pem";
  const std::string ext_file = dir + "/" + name + ".ext";
  WriteFile(ext_file, extensions);
  // Here the extension file is the whole openssl configuration and needs a [req] section; for a
  // signed certificate below it supplies only the extensions.
  if (issuer.empty()) {
    Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out",
             cert, "-days", "2", "-subj", subject, "-extensions", "ext", "-config", ext_file});
    return;
  }
  const std::string csr = dir + "/" + name + ".csr";
  Openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out",
           csr, "-subj", subject});
  Openssl({"x509", "-req", "-in", csr, "-CA", dir + "/" + issuer + ".pem", "-CAkey", dir + "/" + issuer + ".key",
           "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext_file, "-extensions", "ext"});
}

}  // namespace

TestPki MakeTestPki(const std::string& dir) {
  const std::string ca_ext =
      "[req]\ndistinguished_name=dn\n[dn]\n[ext]\nbasicConstraints=critical,CA:true\nkeyUsage=keyCertSign,cRLSign\n";
  MakeCert(dir, "ca", "/CN=Kopa Test CA", "", ca_ext);
  // Signs the rogue client certificate, which therefore does not chain to ca.pem.
  MakeCert(dir, "rogue-ca", "/CN=Rogue CA", "", ca_ext);
  MakeCert(dir, "server", "/CN=localhost", "ca",
           "[ext]\nsubjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n");
  MakeCert(dir, "client", "/CN=alice/O=dev/O=ops", "ca", "[ext]\nextendedKeyUsage=clientAuth\n");
  MakeCert(dir, "rogue", "/CN=mallory", "rogue-ca", "[ext]\nextendedKeyUsage=clientAuth\n");
  return TestPki{dir,
                 dir + "/ca.pem",
                 dir + "/server.pem",
                 dir + "/server.key",
                 dir + "/client.pem",
                 dir + "/client.key",
                 dir + "/rogue.pem",
                 dir + "/rogue.key"};
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// set_ is never cleared, so a wait that begins after the notification returns true at once.
void Signal::Notify() {
  std::lock_guard lock(mu_);
  set_ = true;
  cv_.notify_all();
}

bool Signal::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return set_; });
}

}  // namespace kopa::platform::http::testing
