// The etcd v3 client: key-value reads and writes, transactions, leases,
// watches, maintenance, cluster and authentication calls against one etcd
// cluster, over a few gRPC connections per endpoint shared by every call.
//
//   auto client = Client::New({.endpoints = {"http://127.0.0.1:2379"}});
//   if (!client.ok()) ...;
//   auto [ctx, cancel] = Context::Background().WithTimeout(20s);
//   auto put = (*client)->Put(ctx, {.key = "a", .value = "1"});
//   auto got = (*client)->Range(ctx, RangeRequest::Prefix("a"));
//
// Every call:
//   - runs under the caller's Context: its deadline becomes the call's
//     deadline and cancelling it cancels the call. The error is then
//     "context deadline exceeded" / "context canceled" and wraps the context's
//     sentinel (IsClientDeadline). Without a deadline a call may wait for ever;
//   - waits for a connection (wait-for-ready) instead of failing at once while
//     the store is down, so an outage runs into the caller's deadline;
//   - picks a connected endpoint, staying on the current one while it is
//     connected and moving to another when it is not;
//   - carries the auth token when a user is configured, authenticating on
//     first use and re-authenticating once (then retrying once) when the
//     server reports an invalid or missing token;
//   - returns errors as RpcError (errors.h): the server's "etcdserver: ..."
//     text, the client-side context error, or "rpc error: code = ... desc = ...".
//
// The client is safe for use from any number of threads. Watches and lease
// keep-alives each share one stream per client and resume by themselves after
// a connection loss (re-authenticating as needed). The Client is held by
// shared_ptr; Watchers and LeaseKeepAlives keep its internals alive, and Close
// (or the destructor) ends all of them.
//
// Reads (Range, Status, MemberList, TimeToLive), Grant and KeepAliveOnce are
// sent again when the connection dies under them, as Go's client does;
// writes are not (their outcome is unknown) and fail with "rpc error: code =
// Unavailable desc = ...".
//
// Recipes built on the client: RunStm (stm.h), Session (session.h), Mutex
// (mutex.h); HandoverQueue (handover_queue.h) hands stream entries between
// threads.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/etcd/errors.h"
#include "platform/etcd/types.h"

namespace kopa::platform::etcd {

// TLS towards the store, from PEM files. A file that cannot be loaded makes
// Client::New fail; the client never falls back to plaintext.
struct TlsConfig {
  std::string ca_file{};    // trusted roots; empty: the system's roots
  std::string cert_file{};  // client certificate chain; with key_file, or neither
  std::string key_file{};
  bool insecure_skip_verify = false;  // accept any server certificate and name
};

struct Config {
  // "host:port", "http://host:port" (plaintext) or "https://host:port" (TLS,
  // with the system roots when tls is not set). Without a scheme an endpoint
  // uses TLS exactly when tls is set.
  std::vector<std::string> endpoints{};
  // Longest wait for one connection attempt; 0 keeps gRPC's 20 s.
  std::chrono::milliseconds dial_timeout{0};
  // Connections to each configured endpoint that unary calls take turns
  // over; watches and keep-alives share the first. 0: 4.
  int connections_per_endpoint = 0;
  std::optional<TlsConfig> tls{};
  // Authenticate as this user (empty: no authentication).
  std::string username{};
  std::string password{};
};

class Core;
class Watcher;
class LeaseKeepAlive;

class Client {
 public:
  // Checks the configuration and loads the TLS files; makes no call to the
  // store (the first call connects). Fails with "etcdclient: no available
  // endpoints" for an empty endpoint list.
  static Result<std::shared_ptr<Client>> New(Config config);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Ends every watch and keep-alive and fails later calls with
  // ErrClientClosed().
  void Close();

  const Config& config() const;

  // --- KV ---
  Result<RangeResponse> Range(const Context& ctx, const RangeRequest& request);
  Result<PutResponse> Put(const Context& ctx, const PutRequest& request);
  Result<DeleteResponse> Delete(const Context& ctx, const DeleteRequest& request);
  Result<TxnResponse> Txn(const Context& ctx, const TxnRequest& request);

  // --- Lease ---
  Result<LeaseGrantResponse> Grant(const Context& ctx, int64_t ttl_seconds);
  // Deletes every key attached to the lease. ErrLeaseNotFound() when unknown.
  Result<LeaseRevokeResponse> Revoke(const Context& ctx, int64_t lease_id);
  // One renewal to the full granted TTL. ErrLeaseNotFound() when the lease is
  // gone (the server answers TTL 0).
  Result<LeaseKeepAliveResponse> KeepAliveOnce(const Context& ctx, int64_t lease_id);
  Result<LeaseTimeToLiveResponse> TimeToLive(const Context& ctx, int64_t lease_id, bool with_keys = false);
  // Keeps the lease alive in the background (a renewal every TTL/3) until the
  // handle is stopped or destroyed, the lease is gone, or no renewal succeeded
  // within the lease's TTL. ttl is the lease's TTL when known (it bounds the
  // wait for the first renewal); 0 when unknown.
  std::shared_ptr<LeaseKeepAlive> KeepAlive(int64_t lease_id, std::chrono::seconds ttl = std::chrono::seconds(0));

  // --- Watch ---
  // Starts a watch and waits until the server has registered it (so a change
  // made after Watch returns is seen), or until ctx ends (then ctx's error).
  // Events come from Watcher::Next in order.
  Result<std::shared_ptr<Watcher>> Watch(const Context& ctx, const WatchRequest& request);

  // --- Maintenance and cluster ---
  // Status of one endpoint, which need not be in the configured list (for
  // example a member's client URL).
  Result<StatusResponse> Status(const Context& ctx, const std::string& endpoint);
  Result<MemberListResponse> MemberList(const Context& ctx);
  // Defragments the member serving endpoint.
  Error Defragment(const Context& ctx, const std::string& endpoint);
  // Drops the history before revision, cluster-wide; ErrCompacted() when it
  // is gone already.
  Error Compact(const Context& ctx, int64_t revision);
  // The alarms raised on any member.
  Result<std::vector<AlarmMember>> Alarms(const Context& ctx);
  // Clears one member's alarm.
  Error Disarm(const Context& ctx, const AlarmMember& alarm);

  // --- Auth ---
  // Turns authentication on for the cluster (a root user with the root role
  // must exist).
  Error AuthEnable(const Context& ctx);

 private:
  explicit Client(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

// Why a watch ended. A watch never ends on a connection loss: it resumes from
// the revision after the last one it delivered.
enum class WatchEndReason {
  kCompacted,   // its next revision was compacted away (compact_revision())
  kCanceled,    // Cancel(), Client::Close(), or the server cancelled it
  kAuthFailed,  // permission denied even with a fresh token
};

// The error Watcher::Next returns once the watch has ended.
class WatchEndedError : public ErrorNode {
 public:
  WatchEndedError(WatchEndReason reason, std::string text, int64_t compact_revision, Error cause = {})
      : reason_(reason), text_(std::move(text)), compact_revision_(compact_revision), cause_(std::move(cause)) {}
  WatchEndReason reason() const { return reason_; }
  int64_t compact_revision() const { return compact_revision_; }
  std::string Message() const override { return text_; }
  Error Unwrap() const override { return cause_; }
  std::string TypeName() const override { return "rpctypes.EtcdError"; }

 private:
  WatchEndReason reason_;
  std::string text_;
  int64_t compact_revision_;
  Error cause_;
};

struct WatcherState;

// One watch. Responses are buffered inside the client, so a slow reader never
// holds up other watches.
class Watcher {
 public:
  Watcher(std::shared_ptr<Core> core, std::shared_ptr<WatcherState> state)
      : core_(std::move(core)), state_(std::move(state)) {}
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  ~Watcher();

  // The next batch of events (never empty). When the watch has ended: a
  // WatchEndedError (err.As<WatchEndedError>()); when ctx ends first: ctx's
  // error. Batches buffered before the end are delivered first.
  Result<WatchResponse> Next(const Context& ctx = Context::Background());
  // Ends the watch (reason kCanceled). Idempotent.
  void Cancel();

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<WatcherState> state_;
};

struct KeepAliveState;

// A lease kept alive in the background; see Client::KeepAlive.
class LeaseKeepAlive {
 public:
  LeaseKeepAlive(std::shared_ptr<Core> core, std::shared_ptr<KeepAliveState> state)
      : core_(std::move(core)), state_(std::move(state)) {}
  LeaseKeepAlive(const LeaseKeepAlive&) = delete;
  LeaseKeepAlive& operator=(const LeaseKeepAlive&) = delete;
  ~LeaseKeepAlive();

  int64_t lease_id() const;
  // The TTL of the last renewal; 0 before the first.
  int64_t ttl() const;
  // True once the keep-alive has stopped for any reason.
  bool Done() const;
  // Waits until Done() or ctx ends; returns Done().
  bool WaitDone(const Context& ctx) const;
  // Why it stopped: ErrLeaseNotFound() when the lease is gone, "etcdclient:
  // lease keep-alive timed out" when no renewal came within the TTL,
  // ErrClientClosed() on Client::Close; ok while running or after Stop().
  Error Err() const;
  // Stops renewing (the lease itself is left to expire). Idempotent.
  void Stop();

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<KeepAliveState> state_;
};

}  // namespace kopa::platform::etcd
