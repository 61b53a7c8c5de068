// The one place that sends plain requests to the store: every request runs
// under a fresh client-side deadline of RequestTimeout and is sent once more,
// at once, when that deadline expired; every attempt is timed and every
// failure counted in the store metrics. Paged and streamed prefix reads,
// leases and defragmentation are built on it.
//
// A BaseClient is a small value: copies share the one connected etcd client,
// so the DAO, the queue backend, the scheduler and the MAC pool hold copies
// of one BaseClient and use one set of connections. Nothing here locks; the
// client is safe for use from any number of threads.
//
//   db::etcd::BaseClient base(config, client);
//   if (Error err = base.Connect(); !err.ok()) ...;
//   auto page = base.GetManyByPrefix("nodes/", 100);
//   while (page.ok() && !page->last_key.empty()) page = base.GetMoreFromPrefix("nodes/", page->last_key, 100);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cent_common/store.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/etcd/client.h"
#include "platform/etcd/handover_queue.h"

namespace kopa::db::etcd {

namespace etcdv3 = platform::etcd;

// The etcd client's settings (endpoints, dial timeout, TLS, user name and
// password) and the client-side deadline of one request attempt.
struct Config : etcdv3::Config {
  std::chrono::nanoseconds RequestTimeout{0};
};

// No store endpoint answered at start-up; one line per endpoint.
class EtcdUnreachableError final : public ErrorNode {
 public:
  explicit EtcdUnreachableError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  std::string TypeName() const override { return "*etcd.EtcdUnreachableError"; }

 private:
  std::string message_;
};

// One page of a prefix read: key to stored bytes, and the greatest key read
// (empty when the page holds no keys).
struct Page {
  std::map<std::string, std::string> values;
  std::string last_key;
};

// ctx with a context of its own for the store calls made for it: each of
// them, and all of them together, end by deadline, or when ctx ends. Call
// the function once the work for ctx is done.
std::pair<Context, std::function<void()>> WithStoreDeadline(const Context& ctx,
                                                            std::chrono::steady_clock::time_point deadline);
// The context WithStoreDeadline gave ctx (or an ancestor of it), if any.
std::optional<Context> StoreContext(const Context& ctx);

// A stream of entries handed over by a background thread, which keeps up to
// a page of them ready. The reader takes entries until Pop returns nullopt
// (the stream ended); a reader that stops early closes the queue so the
// thread ends too.
template <class T>
using StreamQueue = std::shared_ptr<etcdv3::HandoverQueue<T>>;

struct ObjectStream {
  StreamQueue<cent_common::KVPair> queue;
  int64_t total = 0;  // keys under the prefix when the stream started
  // Why the stream ended early: a later page's failure, set before the queue
  // closes, so the reader sees it once Pop has returned nullopt.
  std::shared_ptr<Error> failure = std::make_shared<Error>();
};

// A context that is released (cancelled) when the scope ends.
class ScopedContext {
 public:
  explicit ScopedContext(std::pair<Context, std::function<void()>> made)
      : ctx_(std::move(made.first)), release_(std::move(made.second)) {}
  ~ScopedContext() { release_(); }
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;
  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  std::function<void()> release_;
};

class BaseClient {
 public:
  BaseClient() = default;
  BaseClient(Config config, std::shared_ptr<etcdv3::Client> client)
      : config_(std::move(config)), client_(std::move(client)) {}

  const Config& config() const { return config_; }
  // A copy whose calls, also the later pages of its streams and its
  // transactions, run under the store context of ctx (WithStoreDeadline):
  // none outlives it, and a call that ran out of its time is not sent
  // again. Without a store context, a plain copy.
  BaseClient Within(const Context& ctx) const;
  // The shared client handle, for transactions, watches and the recipes.
  const std::shared_ptr<etcdv3::Client>& client() const { return client_; }

  // Asks every endpoint for its status, one after the other, each under
  // probe_timeout. Succeeds when one answered; otherwise closes the client
  // and returns EtcdUnreachableError.
  Error Connect(std::chrono::nanoseconds probe_timeout = std::chrono::seconds(5)) const;

  // Plain requests, each under the deadline and single retry.
  Result<etcdv3::RangeResponse> Get(const etcdv3::RangeRequest& request) const;
  Result<etcdv3::RangeResponse> Get(const std::string& key) const { return Get(etcdv3::RangeRequest::Key(key)); }
  Error Put(const std::string& key, const std::string& value, int64_t lease = 0) const;
  Result<etcdv3::PutResponse> Put(const etcdv3::PutRequest& request) const;
  // A lease of ttl's whole seconds, then the value attached to it.
  Error PutWithTTL(const std::string& key, const std::string& value, std::chrono::nanoseconds ttl) const;
  Result<etcdv3::DeleteResponse> Delete(const etcdv3::DeleteRequest& request) const;
  Error DeleteFromPrefix(const std::string& prefix) const;
  Result<etcdv3::LeaseGrantResponse> Grant(int64_t ttl_seconds) const;
  Result<etcdv3::LeaseKeepAliveResponse> KeepAliveOnce(int64_t lease_id) const;
  Result<etcdv3::LeaseRevokeResponse> Revoke(int64_t lease_id) const;
  // The number of keys under prefix.
  Result<int64_t> Count(const std::string& prefix) const;

  // The first page of keys under prefix, in key order (limit <= 0: all).
  Result<Page> GetManyByPrefix(const std::string& prefix, int64_t limit) const;
  // The page after from_key, the previous page's last key: it starts at the
  // next possible key, so keys that extend from_key are never skipped.
  Result<Page> GetMoreFromPrefix(const std::string& prefix, const std::string& from_key, int64_t limit) const;

  // Every key and value under prefix, read in pages of batch_size (<= 0: one
  // page), the next page read while the current one is handed over; when more
  // than one page, the later pages' bounds come from one keys-only read. The
  // failure of the first page or of that read is returned; a later one is
  // logged, ends the stream early and is kept in the stream's failure.
  Result<ObjectStream> StreamObjects(const std::string& prefix, int64_t batch_size) const;
  // The same for keys only.
  Result<StreamQueue<std::string>> StreamKeysWithPrefix(const std::string& prefix, int64_t batch_size) const;

  // Defragments every member of the cluster, one after the other; the first
  // failure ends the run.
  Error Defrag() const;

  // Runs body once, and once more when the attempt ran into its client-side
  // deadline but the request the client is bound to (Within) still has time;
  // body gets the attempt's context and returns the store's error.
  // Each attempt is timed; a failed store call is counted under label.
  Error RetryOnTimeout(const std::string& label, const std::function<Error(const Context&)>& body) const;

 protected:
  // The context of one call made without RetryOnTimeout (a transaction, with
  // every run of its body, or a lease grant): it ends after the request
  // timeout, or earlier with the store context the client is bound to.
  ScopedContext OneCall() const { return ScopedContext(scope_.WithTimeout(config_.RequestTimeout)); }

 private:
  template <class Response, class Call>
  Result<Response> Request(const std::string& label, Call call) const;
  Result<etcdv3::RangeResponse> ReadPage(const std::string& prefix, const std::string& from_key, int64_t limit,
                                         bool keys_only) const;
  // Reads the page after the one that ended at last_key, the store having
  // said whether more keys followed; nothing when that was the last page.
  using NextPage =
      std::function<std::optional<Result<etcdv3::RangeResponse>>(const std::string& last_key, bool more)>;
  // Hands over page's entries while the next page is read, until the reader
  // leaves, the pages end or one fails (logged, and kept in failure when
  // given), then closes the queue.
  template <class T, class Entry>
  void RunStream(StreamQueue<T> queue, etcdv3::RangeResponse page, NextPage next_page, Entry entry,
                 std::shared_ptr<Error> failure = nullptr) const;

  Config config_;
  std::shared_ptr<etcdv3::Client> client_;
  Context scope_ = Context::Background();
};

}  // namespace kopa::db::etcd
