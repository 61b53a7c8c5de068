// An incoming HTTP request as a handler sees it (Go's http.Request, server side).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/http/body.h"
#include "platform/http/header.h"
#include "platform/http/url.h"

namespace kopa::platform::http {

class Route;

// What the TLS handshake of the request's connection settled.
struct TlsState {
  std::string version;      // OpenSSL's name, e.g. "TLSv1.3"
  std::string cipher;       // OpenSSL's name of the negotiated suite
  std::string server_name;  // the name the client asked for (SNI), or ""
  // The certificates the client presented, leaf first, DER encoded; empty
  // when it presented none.
  std::vector<std::string> peer_certificates;
};

class Request {
 public:
  Request();

  std::string method = "GET";
  // The request target exactly as received ("/a%2Fb?x=1", or an absolute URL).
  std::string target;
  URL url;
  int proto_major = 1;
  int proto_minor = 1;
  // Field names canonical; "Host" and "Transfer-Encoding" are taken out into
  // the members below, as Go does.
  http::Header header;
  std::string host;
  // The declared body length; -1 when unknown (chunked). Whether a
  // Content-Length was sent is header.Has("Content-Length").
  int64_t content_length = 0;
  std::vector<std::string> transfer_encoding;
  std::string remote_addr;  // "ip:port" of the client
  // When the server had the request's head: time limits of the request count
  // from here, so that a wait for a free thread counts against them.
  std::chrono::steady_clock::time_point received = std::chrono::steady_clock::now();
  std::shared_ptr<const TlsState> tls;  // null on a plain connection

  bool ProtoAtLeast(int major, int minor) const {
    return proto_major > major || (proto_major == major && proto_minor >= minor);
  }
  // The decoded query string; malformed pairs are dropped (Go's URL.Query).
  Values Query() const { return url.Query(); }

  // The body; reading it on a server connection streams it from the client.
  Body& body() const { return *body_; }
  void set_body(std::shared_ptr<Body> body) { body_ = std::move(body); }

  // Cancelled when the client goes away, the handler returns or the server
  // stops. Request-scoped values travel as the context's values.
  const Context& context() const { return context_; }
  void set_context(Context context) { context_ = std::move(context); }

  // What the router matched: the route (null before routing) and the values
  // of its path variables.
  const Route* route() const { return route_; }
  const std::map<std::string, std::string>& vars() const { return vars_; }
  void SetRouteMatch(const Route* route, std::map<std::string, std::string> vars) {
    route_ = route;
    vars_ = std::move(vars);
  }

 private:
  std::shared_ptr<Body> body_;
  Context context_;
  const Route* route_ = nullptr;
  std::map<std::string, std::string> vars_;
};

// A request for tests and in-process calls (Go's httptest.NewRequest): the
// target parsed, Host "example.com" unless the target names one, remote
// address "192.0.2.1:1234", the body given with its length.
Request NewRequest(std::string method, std::string target, std::string body = "");

}  // namespace kopa::platform::http
