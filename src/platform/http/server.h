// An HTTP/1.x server with a thread per connection: plain or TLS, keep-alive,
// streamed request and response bodies, Expect: 100-continue, and request
// contexts that end when the client goes away.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/response_writer.h"

namespace kopa::platform::http {

enum class TlsVersion { kDefault, kTls10, kTls11, kTls12, kTls13 };

enum class ClientAuth {
  kNone,            // no certificate is asked for
  kVerifyIfGiven,   // a client may present none; one presented must verify
  kRequireAndVerify,
};

struct ServerTlsConfig {
  std::string cert_file;  // PEM: the certificate, then its chain
  std::string key_file;   // PEM private key
  TlsVersion min_version = TlsVersion::kDefault;
  TlsVersion max_version = TlsVersion::kDefault;
  // OpenSSL cipher list for TLS 1.2 and below ("" keeps OpenSSL's default).
  // TLS 1.3 suites are not set this way but with tls13_ciphersuites.
  std::string cipher_list;
  std::string tls13_ciphersuites;
  bool prefer_server_ciphers = false;

  ClientAuth client_auth = ClientAuth::kNone;
  // Trust anchors for client certificates: PEM files, and optionally the
  // system's roots. The files' subjects are sent as acceptable issuers.
  std::vector<std::string> client_ca_files;
  bool client_ca_system_roots = false;
  // Any trust anchor ends a chain, an intermediate as well as a root (as in
  // a Go certificate pool).
  bool client_ca_partial_chain = false;
  // Called in every handshake after a presented client chain verified, with
  // the chain as presented (DER, leaf first). An error fails the handshake
  // (a revocation check goes here).
  std::function<Error(const std::vector<std::string>& peer_certificates)> verify_peer;
};

struct ServerConfig {
  // "host:port"; ":port" listens on every interface; port 0 picks a free port.
  std::string address = "127.0.0.1:0";
  Handler handler;
  std::optional<ServerTlsConfig> tls;
  // At most this many connections are open at once; further clients wait in
  // the listen queue.
  size_t max_connections = 10000;
  // Limit for the request line and header fields (Go's default, 1 MiB).
  size_t max_header_bytes = 1 << 20;
  // Stack size of each connection thread.
  size_t thread_stack_size = 256 * 1024;
  // Receives the server's own errors (failed handshakes, handler exceptions,
  // superfluous WriteHeader calls) as single lines; standard error when unset.
  std::function<void(std::string_view)> error_log;
};

class Server {
 public:
  explicit Server(ServerConfig config);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Stops the server if it still runs.
  ~Server();

  // Loads the TLS settings and binds the listener. Errors name what failed.
  Error Listen();
  // The port bound by Listen.
  int port() const { return port_; }

  // Accepts connections until Stop (then returns ok) or until the listener
  // fails (then returns that error). Each connection gets its own thread.
  Error Serve();
  Error ListenAndServe();

  // Stops accepting, cancels the contexts of running requests, closes every
  // connection and waits for the connection threads to end (handlers must
  // honour their request context).
  void Stop();

  struct Connection;
  class Watcher;
  struct TlsContext;

 private:
  void Log(std::string_view line) const;
  void RunConnection(std::shared_ptr<Connection> conn);
  void ConnectionEnded(const std::shared_ptr<Connection>& conn);
  bool AcquireSlot();
  void ReleaseSlot();

  ServerConfig config_;
  std::unique_ptr<TlsContext> tls_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // eventfd that wakes the accept loop
  int port_ = 0;

  std::unique_ptr<Watcher> watcher_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> next_connection_id_{1};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, std::shared_ptr<Connection>> connections_;
  size_t threads_ = 0;   // connection threads still running
  size_t slots_used_ = 0;
  bool serving_ = false;
};

}  // namespace kopa::platform::http
