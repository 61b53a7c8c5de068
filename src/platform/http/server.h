// An HTTP/1.x server, plain or TLS, and HTTP/2 on TLS, for many mostly idle
// or waiting clients.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// Why HTTP/2 cannot be offered with these TLS settings (it needs TLS 1.2 or
// later, and a TLS 1.2 cipher list that holds one of its required suites);
// ok when it can.
Error Http2Refusal(const ServerTlsConfig& tls);

struct ServerConfig {
  // "host:port"; ":port" listens on every interface; port 0 picks a free port.
  std::string address = "127.0.0.1:0";
  Handler handler;
  std::optional<ServerTlsConfig> tls;
  // Offer HTTP/2 in the TLS handshake (ALPN "h2" before "http/1.1"), unless
  // Http2Refusal refuses the TLS settings. A connection whose handshake
  // settled on an older version or a suite HTTP/2 forbids gets HTTP/1.1.
  // Never offered on plain connections.
  bool http2 = false;
  // Streams of one HTTP/2 connection whose handlers may run at once.
  uint32_t http2_max_streams = 250;
  // At most this many connections are open at once. When a client comes to a
  // full listener, the connections that have waited longest for a request
  // (not yet sent, or the next one on a kept-alive connection) are closed to
  // make room; while none waits, further clients wait in the listen queue.
  size_t max_connections = 50000;
  // Limit for the request line and header fields (Go's default, 1 MiB).
  size_t max_header_bytes = 1 << 20;
  // A client has this long after connecting (TLS handshake included), and
  // after the first byte of each later request, to send the request head.
  std::chrono::nanoseconds header_timeout = std::chrono::seconds(30);
  // A TLS client has this long after connecting to complete its handshake.
  std::chrono::nanoseconds tls_handshake_timeout = std::chrono::seconds(5);
  // How long a keep-alive connection may wait for its next request, and how
  // long reading a request body or sending an answer may stall.
  std::chrono::nanoseconds idle_timeout = std::chrono::minutes(5);
  // A request body gets body_grace of waiting for it, and then must keep
  // coming at min_body_rate bytes a second on average (time its handler
  // spends not reading does not count); a slower one is answered 408 and its
  // connection closed.
  std::chrono::nanoseconds body_grace = std::chrono::seconds(30);
  size_t min_body_rate = 1024;
  // Threads that move the bytes and run the handlers (handler_pool.h); a
  // handler that parks (park.h) holds none of them while it waits.
  size_t handler_threads = 32;
  // Address space of each handler's stack.
  size_t handler_stack_size = 256 * 1024;
  // Receives the server's own errors (failed handshakes, handler exceptions,
  // superfluous WriteHeader calls) as single lines; standard error when unset.
  std::function<void(std::string_view)> error_log;
  // Receives a line whenever clients are held back or cut off by a limit: the
  // connection cap or the file limit reached, every handler thread busy,
  // request heads not sent in time. Each kind at most every ten seconds;
  // standard error when unset.
  std::function<void(std::string_view)> limit_log;
};

// Serves HTTP/1.x asynchronously on a bounded pool of threads: connections
// hold no thread while they wait for a request head, a body, the client's
// reading or (parked handlers) for work; each request's handler runs on a
// fiber. Keep-alive, streamed request and response bodies, Expect:
// 100-continue, and request contexts that end when the client goes away.
// HTTP/2 connections run each stream's handler the same way, with flow
// control on both directions of the streamed bodies (http2.h).
// The process's limit of open files, raised to the hard limit the first time
// (every connection is a file).
size_t FileLimit();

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
  int port() const;

  // Serves until Stop (then returns ok) or until the listener fails (then
  // returns that error); the calling thread waits meanwhile.
  Error Serve();
  Error ListenAndServe();

  // Stops accepting, cancels the contexts of running requests, closes every
  // connection and waits for the handlers to end (handlers must honour their
  // request context; parked ones end at their deadline).
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kopa::platform::http
