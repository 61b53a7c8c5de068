// The shared internals behind Client, Watcher and LeaseKeepAlive: endpoints
// and their channels, the auth token, the call wrapper, and the watch and
// keep-alive streams.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "etcdserverpb/rpc.grpc.pb.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/etcd/client.h"
#include "platform/etcd/wait.h"
#include "platform/http/park.h"

namespace kopa::platform::etcd {

namespace pb = ::etcdserverpb;

// One connection to an endpoint (a channel of its own) and the stubs on it.
struct Connection {
  explicit Connection(std::shared_ptr<grpc::Channel> channel);

  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pb::KV::Stub> kv;
  std::unique_ptr<pb::Watch::Stub> watch;
  std::unique_ptr<pb::Lease::Stub> lease;
  std::unique_ptr<pb::Cluster::Stub> cluster;
  std::unique_ptr<pb::Maintenance::Stub> maintenance;
  std::unique_ptr<pb::Auth::Stub> auth;
};

// One store endpoint and its connections. gRPC C++ serialises the transport
// work of each HTTP/2 connection, so one connection caps many concurrent
// unary calls well below what the server serves; unary calls take turns over
// a few connections instead. The first one also carries the watch and
// keep-alive streams and tells whether the endpoint counts as connected.
struct Endpoint {
  Endpoint(std::string name, std::vector<std::unique_ptr<Connection>> connections);

  // The connection of the streams.
  Connection& primary() const { return *connections.front(); }
  // The connection for the next unary call: the next in turn that is ready,
  // else the next in turn (the call's wait-for-ready waits for it).
  Connection& ForCall();

  std::string name;  // as configured
  std::vector<std::unique_ptr<Connection>> connections;  // never empty
  std::atomic<size_t> turn{0};
};

// The auth token a call carries, and the generation it belongs to, so that a
// call that saw it rejected refreshes it only if nobody has done so since.
struct Token {
  std::string value;  // empty: none
  uint64_t generation = 0;
};

class WatchHub;
class LeaseKeeper;

class Core {
 public:
  static Result<std::shared_ptr<Core>> New(Config config);
  ~Core();

  const Config& config() const { return config_; }
  void Close();
  bool closed() const { return closed_.load(); }

  // The endpoint for the next call: the current one while it is connected,
  // else the first connected one after it. With several endpoints and none
  // connected, waits until one is or ctx ends. A single endpoint is returned
  // at once and the call's wait-for-ready does the waiting.
  Result<Endpoint*> Pick(const Context& ctx);
  // The configured endpoint named endpoint, or a new one made for the call.
  std::shared_ptr<Endpoint> EndpointFor(const std::string& endpoint);

  // The token to send, authenticating first when none was fetched yet.
  Result<Token> CurrentToken(const Context& ctx);
  // Fetches a new token unless the one of seen_generation was already replaced.
  Error RefreshToken(const Context& ctx, uint64_t seen_generation);
  // True when status says the token is invalid or missing and a user is set.
  bool NeedsNewToken(const grpc::Status& status) const;

  // Sets wait-for-ready, ctx's deadline and the token on a call.
  static void Prepare(grpc::ClientContext& call, const Context& ctx, const std::string& token);
  // The error for a failed call made under ctx.
  Error ToError(const grpc::Status& status, const Context& ctx) const;

  struct CallOptions {
    Endpoint* fixed = nullptr;  // call this endpoint instead of picking one
    bool with_token = true;
    // Safe to send again: retried when the connection failed under it.
    bool repeatable = false;
  };

  // Runs one unary call made by fn(connection, call context, response, done)
  // (see Unary), with endpoint and connection choice, deadline,
  // cancellation, the token refresh-and-retry-once rule, and for repeatable
  // calls Go's retry of "Unavailable" (a connection that died under the call)
  // every 25 ms, at most 100 times, within ctx. A caller that runs as an HTTP
  // handler parks while the call is under way, so that a store that is slow
  // to answer holds none of the server's threads; any other caller blocks,
  // which answers it soonest.
  template <class Response, class Fn>
  Result<Response> Call(const Context& ctx, const CallOptions& options, Fn&& fn);

  WatchHub& watch_hub();
  LeaseKeeper& lease_keeper();

  // Cancelled by Close: background waits use it.
  const Context& lifetime() const { return lifetime_; }

 private:
  Core(Config config, std::shared_ptr<grpc::ChannelCredentials> plain, std::shared_ptr<grpc::ChannelCredentials> tls);
  std::shared_ptr<Endpoint> MakeEndpoint(const std::string& endpoint, int connections) const;
  Error Authenticate(const Context& ctx);

  Config config_;
  std::shared_ptr<grpc::ChannelCredentials> plain_credentials_;
  std::shared_ptr<grpc::ChannelCredentials> tls_credentials_;  // null without a TLS config
  std::vector<std::shared_ptr<Endpoint>> endpoints_;
  std::atomic<size_t> current_{0};
  std::atomic<bool> closed_{false};
  Context lifetime_ = Context::Background();
  std::function<void()> end_lifetime_;

  std::mutex token_mu_;
  Token token_;
  bool token_fetched_ = false;
  // One authentication at a time: set while one runs.
  std::shared_ptr<Signal> authenticating_ = std::make_shared<Signal>();
  bool authenticating_now_ = false;

  std::mutex streams_mu_;
  std::unique_ptr<WatchHub> watch_hub_;
  std::unique_ptr<LeaseKeeper> lease_keeper_;
};

// Cancels a gRPC call when either context is cancelled, for as long as it lives.
class CancelLink {
 public:
  CancelLink(const Context& a, const Context& b, grpc::ClientContext* call);
  ~CancelLink();
  CancelLink(const CancelLink&) = delete;
  CancelLink& operator=(const CancelLink&) = delete;

 private:
  struct Target {
    std::mutex mu;
    grpc::ClientContext* call;
  };
  std::shared_ptr<Target> target_;
  Context::Subscription first_;
  Context::Subscription second_;
};

// The RpcError for a context that ended (ctx_err is its Err()).
Error ContextError(const Error& ctx_err);

// Where a unary call's status goes once it has ended; empty for a call made
// blocking.
using Done = std::function<void(grpc::Status)>;

// Makes one unary call of stub: blocking when done is empty (the status is
// returned), otherwise through gRPC's callback API (done receives the status
// from another thread, and what is returned means nothing).
template <class Stub, class Request, class Response>
grpc::Status Unary(Stub& stub, grpc::ClientContext* call, const Request& request, Response* out, Done& done,
                   grpc::Status (Stub::*blocking)(grpc::ClientContext*, const Request&, Response*),
                   void (Stub::StubInterface::async_interface::*completing)(grpc::ClientContext*, const Request*,
                                                                            Response*, Done)) {
  if (!done) return (stub.*blocking)(call, request, out);
  (stub.async()->*completing)(call, &request, out, std::move(done));
  return grpc::Status();
}

// Waits for pause, parking when the caller runs as an HTTP handler; true when
// ctx ended first.
bool Pause(const Context& ctx, std::chrono::nanoseconds pause);

template <class Response, class Fn>
Result<Response> Core::Call(const Context& ctx, const CallOptions& options, Fn&& fn) {
  constexpr int kUnavailableRetries = 100;
  bool token_refreshed = false;
  for (int unavailable = 0;;) {
    if (closed()) return ErrClientClosed();
    if (Error err = ctx.Err(); !err.ok()) return ContextError(err);
    Token token;
    if (options.with_token) {
      auto current = CurrentToken(ctx);
      if (!current.ok()) return current.error();
      token = std::move(*current);
    }
    Endpoint* endpoint = options.fixed;
    if (endpoint == nullptr) {
      auto picked = Pick(ctx);
      if (!picked.ok()) return picked.error();
      endpoint = *picked;
    }
    grpc::ClientContext call;
    Prepare(call, ctx, token.value);
    // With several endpoints, Pick has waited for one that is ready; should
    // its connection drop before the call goes out, the call fails rather
    // than waits for that endpoint to come back, and a repeatable one goes
    // to another.
    if (options.fixed == nullptr && endpoints_.size() > 1) call.set_wait_for_ready(false);
    Response response;
    grpc::Status status;
    {
      CancelLink link(ctx, lifetime_, &call);
      if (http::RunsAsHandler()) {
        http::ParkingSpot ended;
        Done done = [&status, waker = ended.waker()](grpc::Status outcome) {
          status = std::move(outcome);
          waker.Wake();
        };
        fn(endpoint->ForCall(), &call, &response, done);
        ended.ParkBriefly();
      } else {
        Done blocking;
        status = fn(endpoint->ForCall(), &call, &response, blocking);
      }
    }
    if (status.ok()) return response;
    if (options.with_token && !token_refreshed && NeedsNewToken(status)) {
      token_refreshed = true;
      if (Error err = RefreshToken(ctx, token.generation); !err.ok()) return err;
      continue;
    }
    if (options.repeatable && status.error_code() == grpc::StatusCode::UNAVAILABLE &&
        ++unavailable <= kUnavailableRetries && !Pause(ctx, std::chrono::milliseconds(25))) {
      continue;
    }
    return ToError(status, ctx);
  }
}

}  // namespace kopa::platform::etcd
