// The outbound HTTP/1.1 client over libcurl: connection pooling, dial, TLS
// handshake and whole-request time limits, trust roots and a client
// certificate, bodies streamed both ways, and cancellation through the
// caller's context. It adds no header of its own beyond framing and Host, and
// ignores proxy settings of the environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/body.h"
#include "platform/http/header.h"

namespace kopa::platform::http {

struct ClientTlsConfig {
  bool use_system_roots = true;
  // PEM files of further trusted roots.
  std::vector<std::string> ca_files;
  // A client certificate (with its chain) and its private key, PEM text.
  std::string cert_pem;
  std::string key_pem;
  // Accept any server certificate.
  bool insecure_skip_verify = false;
};

struct ClientConfig {
  // Limits for opening a connection and for its TLS handshake; zero leaves
  // libcurl's connect limit (300 s). libcurl times both phases together, so
  // the connection phase gets their sum.
  std::chrono::nanoseconds dial_timeout{0};
  std::chrono::nanoseconds tls_handshake_timeout{0};
  // The whole request: connecting, sending, waiting and reading the whole
  // answer body. Zero means no limit.
  std::chrono::nanoseconds request_timeout{0};
  // Idle connections kept for reuse. libcurl bounds its pool as a whole, not
  // per host; a client in this system talks to one service.
  int max_idle_conns_per_host = 2;
  ClientTlsConfig tls;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  // Sent as given; an empty value is sent as an empty field.
  http::Header header;
  // The body, read as it is sent; null for none. POST, PUT and PATCH without
  // a body send "Content-Length: 0".
  std::shared_ptr<Body> body;
  // The body's length, or -1 when unknown (sent chunked).
  int64_t content_length = -1;
  // Cancelling it (or its deadline passing) ends the request, also while its
  // answer body is being read.
  Context context = Context::Background();
};

// A request with an in-memory body ("" for none).
ClientRequest NewClientRequest(Context context, std::string method, std::string url, std::string body = "");

class ClientResponse {
 public:
  int status_code = 0;
  std::string status;  // "200 OK"
  http::Header header;
  int64_t content_length = -1;  // -1 when unknown

  // The answer body, read from the connection as asked for. Dropping the
  // response before its end closes the connection instead of pooling it.
  Body& body() const { return *body_; }

 private:
  friend class Client;
  std::shared_ptr<Body> body_;
};

class Client {
 public:
  // Reads the CA files and the client key pair; their errors are returned.
  static Result<std::shared_ptr<Client>> New(ClientConfig config);
  ~Client();

  // Sends the request and returns once the answer's status and header fields
  // have arrived. Answers of every status are returned as they are; redirects
  // are not followed. Errors read as Go's: `Get "http://host/x": <reason>`.
  Result<ClientResponse> Do(ClientRequest request) const;

  struct Shared;

 private:
  explicit Client(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// Initialises libcurl once for the process. Call it from main before other
// threads start; Client::New calls it as well.
void InitClientLibrary();

}  // namespace kopa::platform::http
