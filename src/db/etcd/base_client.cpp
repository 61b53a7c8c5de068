/*
 * Puts time limits, metrics and one retry around an etcd v3 client, and builds prefix reads, pages
 * and streams on top. Reads, writes and lease calls pass through Request into RetryOnTimeout,
 * which derives a context for each attempt from scope_; Connect and Defrag call the client
 * directly instead. Within returns a copy whose scope_ is a request's store context. A stream
 * reads its first page in the caller's thread, so an early error is returned directly; later pages
 * are fetched and pushed to a queue by a detached thread running RunStream.
 */
#include "db/etcd/base_client.h"

#include <deque>
#include <future>
#include <thread>

#include "internal/controller/metrics/metrics.h"
#include "klog/klog.h"
#include "platform/gotext/print.h"
#include "utils/panic.h"

namespace kopa::db::etcd {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// How many later pages of a stream are read at once.
constexpr size_t kPagesAhead = 3;

// The first key after every key that starts with key.
std::string NextKey(const std::string& key) { return key + std::string(1, '\0'); }

constexpr std::string_view kStoreContextKey = "kopa.store-context";

}  // namespace

// The deadline is not put on the returned context itself: the limited context travels inside it as
// a value. Work using the returned context keeps ctx's own limits, while store calls bound through
// Within end at the deadline. The returned function cancels the store context.
std::pair<Context, std::function<void()>> WithStoreDeadline(const Context& ctx, Clock::time_point deadline) {
  auto [store, cancel] = ctx.WithDeadline(deadline);
  return {ctx.WithValue(std::string(kStoreContextKey), store), cancel};
}

std::optional<Context> StoreContext(const Context& ctx) {
  const Context* store = ctx.ValueAs<Context>(kStoreContextKey);
  if (store == nullptr) return std::nullopt;
  return *store;
}

BaseClient BaseClient::Within(const Context& ctx) const {
  BaseClient bound = *this;
  // Without a store context the copy keeps the scope_ it was copied with.
  if (auto store = StoreContext(ctx)) bound.scope_ = *store;
  return bound;
}

// Makes at most two attempts, each with its own RequestTimeout, and repeats solely after a
// client-side deadline; another error returns at once. With a timeout of 5s, an unbound call can
// thus take about 10s. A timed-out attempt may still have reached the server, so body must
// tolerate running twice.
Error BaseClient::RetryOnTimeout(const std::string& label, const std::function<Error(const Context&)>& body) const {
  Error err;
  for (int attempt = 1;; ++attempt) {
    auto [ctx, cancel] = scope_.WithTimeout(config_.RequestTimeout);
    auto start = Clock::now();
    err = body(ctx);
    metrics::EtcdRequestDurationHist.Observe(SecondsSince(start));
    cancel();
    if (err.ok()) return err;
    // Counted per attempt: a call that times out once and then succeeds adds one error and one
    // deadline.
    metrics::EtcdRequestErrorsCnt.WithLabelValues({label}).Inc();
    if (!etcdv3::IsClientDeadline(err)) return err;
    metrics::EtcdRequestDeadlinesCnt.Inc();
    if (klog::V(2).Enabled()) klog::Warning("etcd action client side timeout");
    // The time of a bound call is its request's: no second attempt.
    if (scope_.Done()) return err;
    if (attempt == 2) break;
    klog::V(2).Info("Retrying request to DB");
  }
  klog::Error("Multiple consecutive client side etcd timeouts occurred");
  return err;
}

// Adapts a call that yields a Result to RetryOnTimeout, which passes on errors alone. The response
// is kept in an optional outside the lambda; an ok Error means that the last attempt filled it, so
// the dereference at the end is valid.
template <class Response, class Call>
Result<Response> BaseClient::Request(const std::string& label, Call call) const {
  std::optional<Response> response;
  Error err = RetryOnTimeout(label, [&](const Context& ctx) {
    auto result = call(*client_, ctx);
    if (!result.ok()) return result.error();
    response = std::move(*result);
    return Error();
  });
  if (!err.ok()) return err;
  return std::move(*response);
}

// Probes each endpoint in turn and succeeds if at least one answers, dropping the messages of the
// others. If none answers, which includes an empty endpoint list, the client is closed, so it must
// not be used after this error.
Error BaseClient::Connect(std::chrono::nanoseconds probe_timeout) const {
  std::string unreachable;
  bool answered = false;
  for (const std::string& endpoint : config_.endpoints) {
    // Each probe has its own timeout, so with three silent endpoints and 2s the check takes about
    // 6s.
    auto [ctx, cancel] = Context::Background().WithTimeout(probe_timeout);
    auto status = client_->Status(ctx, endpoint);
    cancel();
    if (status.ok()) {
      answered = true;
      continue;
    }
    if (!unreachable.empty()) unreachable += "\n";
    if (etcdv3::IsClientDeadline(status.error())) {
      unreachable += gotext::Sprintf("Etcd endpoint at %v is unreachable", endpoint);
    } else {
      unreachable += status.error().Message();
    }
  }
  if (answered) return Error();
  client_->Close();
  return MakeError<EtcdUnreachableError>(unreachable);
}

Result<etcdv3::RangeResponse> BaseClient::Get(const etcdv3::RangeRequest& request) const {
  return Request<etcdv3::RangeResponse>(
      "get", [&](etcdv3::Client& client, const Context& ctx) { return client.Range(ctx, request); });
}

Error BaseClient::Put(const std::string& key, const std::string& value, int64_t lease) const {
  return Put(etcdv3::PutRequest{.key = key, .value = value, .lease = lease}).error();
}

Result<etcdv3::PutResponse> BaseClient::Put(const etcdv3::PutRequest& request) const {
  return Request<etcdv3::PutResponse>(
      "put", [&](etcdv3::Client& client, const Context& ctx) { return client.Put(ctx, request); });
}

Error BaseClient::PutWithTTL(const std::string& key, const std::string& value, std::chrono::nanoseconds ttl) const {
  // The cast drops fractions: 1500ms asks for 1 second and 900ms for 0. The lease has to be
  // granted first because the put names its id.
  auto lease = Grant(std::chrono::duration_cast<std::chrono::seconds>(ttl).count());
  if (!lease.ok()) return lease.error();
  return Put(key, value, lease->id);
}

Result<etcdv3::DeleteResponse> BaseClient::Delete(const etcdv3::DeleteRequest& request) const {
  return Request<etcdv3::DeleteResponse>(
      "delete", [&](etcdv3::Client& client, const Context& ctx) { return client.Delete(ctx, request); });
}

Error BaseClient::DeleteFromPrefix(const std::string& prefix) const {
  return Delete(etcdv3::DeleteRequest::Prefix(prefix)).error();
}

Result<etcdv3::LeaseGrantResponse> BaseClient::Grant(int64_t ttl_seconds) const {
  return Request<etcdv3::LeaseGrantResponse>(
      "grant", [&](etcdv3::Client& client, const Context& ctx) { return client.Grant(ctx, ttl_seconds); });
}

Result<etcdv3::LeaseKeepAliveResponse> BaseClient::KeepAliveOnce(int64_t lease_id) const {
  return Request<etcdv3::LeaseKeepAliveResponse>(
      "keep-alive-once", [&](etcdv3::Client& client, const Context& ctx) { return client.KeepAliveOnce(ctx, lease_id); });
}

Result<etcdv3::LeaseRevokeResponse> BaseClient::Revoke(int64_t lease_id) const {
  return Request<etcdv3::LeaseRevokeResponse>(
      "revoke", [&](etcdv3::Client& client, const Context& ctx) { return client.Revoke(ctx, lease_id); });
}

Result<int64_t> BaseClient::Count(const std::string& prefix) const {
  etcdv3::RangeRequest request = etcdv3::RangeRequest::Prefix(prefix);
  request.keys_only = true;
  // The store then sends the number of matching keys without the entries themselves.
  request.count_only = true;
  auto response = Get(request);
  if (!response.ok()) return response.error();
  return response->count;
}

Result<etcdv3::RangeResponse> BaseClient::ReadPage(const std::string& prefix, const std::string& from_key,
                                                   int64_t limit, bool keys_only) const {
  etcdv3::RangeRequest request = etcdv3::RangeRequest::Prefix(prefix);
  // from_key is exclusive. After "a/1" the range starts at "a/1" plus a zero byte, so "a/10" is
  // still found; the range end stays that of the prefix.
  if (!from_key.empty()) request.key = NextKey(from_key);
  // Paging depends on ascending keys: the last key of one page is where the next one continues.
  request.sort_order = etcdv3::SortOrder::kAscend;
  request.sort_target = etcdv3::SortTarget::kKey;
  // Zero or a negative limit asks for everything in the range, which StreamObjects uses for its
  // list of keys.
  if (limit > 0) request.limit = limit;
  request.keys_only = keys_only;
  return Get(request);
}

namespace {

// Empties the response: keys and values are moved into the page. last_key stays empty for an empty
// response, and passing that to GetMoreFromPrefix would start again at the beginning of the
// prefix.
Page ToPage(etcdv3::RangeResponse& response) {
  Page page;
  for (etcdv3::KeyValue& kv : response.kvs) {
    // Has to come before the move below, which takes the key away.
    if (page.last_key < kv.key) page.last_key = kv.key;
    page.values.emplace(std::move(kv.key), std::move(kv.value));
  }
  return page;
}

}  // namespace

Result<Page> BaseClient::GetManyByPrefix(const std::string& prefix, int64_t limit) const {
  auto response = ReadPage(prefix, "", limit, false);
  if (!response.ok()) return response.error();
  return ToPage(*response);
}

Result<Page> BaseClient::GetMoreFromPrefix(const std::string& prefix, const std::string& from_key, int64_t limit) const {
  auto response = ReadPage(prefix, from_key, limit, false);
  if (!response.ok()) return response.error();
  return ToPage(*response);
}

// Fetches the next page in a helper thread while the current one is pushed, so a slow reader does
// not delay the fetch. next_page answers nullopt when the stream is finished. The queue is closed
// on leaving the loop, which is how the reader learns of the end.
template <class T, class Entry>
void BaseClient::RunStream(StreamQueue<T> queue, etcdv3::RangeResponse page, NextPage next_page, Entry entry,
                           std::shared_ptr<Error> failure) const {
  for (;;) {
    if (page.kvs.empty()) break;
    std::optional<Result<etcdv3::RangeResponse>> next;
    // The entries' keys move on to the reader, so the page's end is taken first.
    std::thread reader([&, last_key = page.kvs.back().key, more = page.more] {
      utils::OutputPanicAndExit([&] { next = next_page(last_key, more); });
    });
    bool taken = true;
    for (etcdv3::KeyValue& kv : page.kvs) {
      if (!(taken = queue->Push(entry(kv)))) break;
    }
    // Joined even when the reader has left: the helper writes to next and refers to locals of this
    // loop, and destroying an unjoined thread would end the process.
    reader.join();
    if (!taken || !next) break;  // the reader left, or no more keys followed
    if (!next->ok()) {
      klog::Error(next->error().Message());
      // Stored before the queue is closed, so a reader that finds the queue closed can then look
      // here to tell a failure from a normal end.
      if (failure) *failure = next->error();
      break;
    }
    page = std::move(next->value());
  }
  queue->Close();
}

Result<ObjectStream> BaseClient::StreamObjects(const std::string& prefix, int64_t batch_size) const {
  auto first = ReadPage(prefix, "", batch_size, false);
  if (!first.ok()) return first.error();
  // At least 1, since the loop that picks the page starts below advances by it.
  const size_t step = static_cast<size_t>(std::max<int64_t>(batch_size, 1));
  auto entry = [](etcdv3::KeyValue& kv) { return cent_common::KVPair{std::move(kv.key), std::move(kv.value)}; };
  // The queue holds a whole page, so one page alone is handed over at once,
  // without a thread.
  ObjectStream stream{std::make_shared<etcdv3::HandoverQueue<cent_common::KVPair>>(std::max(step, first->kvs.size())),
                      first->count};
  if (!first->more) {
    for (etcdv3::KeyValue& kv : first->kvs) stream.queue->Push(entry(kv));
    stream.queue->Close();
    return stream;
  }
  // A limited range makes the store walk every key up to the end of the
  // prefix, once per page. One keys-only read of the rest instead gives
  // where each later page starts, and each is read between its first key
  // and the next page's (or the prefix's end); keys written since fall
  // into the page of their place.
  auto keys = ReadPage(prefix, first->kvs.back().key, 0, true);
  // A failure here is returned before a thread has started or an entry was queued.
  if (!keys.ok()) return keys.error();
  std::vector<std::string> starts;
  // With batch_size 100 and 250 keys left, the starts are keys 0, 100 and 200, giving two pages of
  // 100 and a last one of 50 that runs to the end of the prefix.
  for (size_t i = 0; i < keys->kvs.size(); i += step) starts.push_back(std::move(keys->kvs[i].key));
  // With their bounds known, the next few pages are read at once: the store
  // answers them side by side.
  using PageRead = std::future<Result<etcdv3::RangeResponse>>;
  // Ignores its arguments, since the bounds are already known. The deque sits behind a shared_ptr
  // because futures cannot be copied, while this lambda is copied into the thread below.
  NextPage next_page = [self = *this, starts = std::move(starts),
                        prefix_end = etcdv3::RangeRequest::Prefix(prefix).range_end, page = size_t{0},
                        reads = std::make_shared<std::deque<PageRead>>()](
                           const std::string&, bool) mutable -> std::optional<Result<etcdv3::RangeResponse>> {
    // Tops the reads up to three. With five starts, the first call launches pages 0 to 2 and waits
    // for 0; the second launches page 3 and waits for 1.
    for (; reads->size() < kPagesAhead && page < starts.size(); ++page) {
      etcdv3::RangeRequest request;
      request.key = starts[page];
      request.range_end = page + 1 < starts.size() ? starts[page + 1] : prefix_end;
      // Client and request are captured by value, because the read outlives this loop iteration.
      reads->push_back(std::async(std::launch::async, [self, request] { return self.Get(request); }));
    }
    if (reads->empty()) return std::nullopt;
    // Waits for the oldest read, so pages come out in key order even when a later one is answered
    // first.
    Result<etcdv3::RangeResponse> response = reads->front().get();
    reads->pop_front();
    return response;
  };
  // The thread owns a copy of this client and shares the queue, so it can outlive both this call
  // and the object it was made on.
  std::thread([self = *this, queue = stream.queue, page = std::move(*first), next_page, entry,
               failure = stream.failure]() mutable {
    utils::OutputPanicAndExit([&] { self.RunStream(queue, std::move(page), next_page, entry, failure); });
  }).detach();
  return stream;
}

Result<StreamQueue<std::string>> BaseClient::StreamKeysWithPrefix(const std::string& prefix, int64_t batch_size) const {
  auto first = ReadPage(prefix, "", batch_size, true);
  if (!first.ok()) return first.error();
  auto queue = std::make_shared<etcdv3::HandoverQueue<std::string>>();
  // The bounds of a later page come from the page before it, so these reads run one after another,
  // unlike those of StreamObjects.
  auto next_page = [self = *this, prefix, batch_size](
                       const std::string& last_key, bool more) -> std::optional<Result<etcdv3::RangeResponse>> {
    if (!more) return std::nullopt;
    return self.ReadPage(prefix, last_key, batch_size, true);
  };
  std::thread([self = *this, queue, page = std::move(*first), next_page]() mutable {
    utils::OutputPanicAndExit([&] {
      self.RunStream(queue, std::move(page), next_page, [](etcdv3::KeyValue& kv) { return std::move(kv.key); });
    });
  }).detach();
  return queue;
}

// Defragments the members one at a time, since a member does not serve requests while it is being
// defragmented. The first failure ends the run and leaves the later members as they were. Nothing
// is retried, and the metrics are recorded by hand because RetryOnTimeout is not involved.
Error BaseClient::Defrag() const {
  auto [ctx, cancel] = Context::Background().WithTimeout(config_.RequestTimeout);
  auto start = Clock::now();
  auto members = client_->MemberList(ctx);
  metrics::EtcdRequestDurationHist.Observe(SecondsSince(start));
  cancel();
  if (!members.ok()) {
    metrics::EtcdRequestErrorsCnt.WithLabelValues({"member-list"}).Inc();
    return members.error();
  }
  for (const etcdv3::Member& member : members->members) {
    // A member that lists no client address cannot be called, so it is passed over without an
    // error.
    if (member.client_urls.empty()) continue;
    const std::string& url = member.client_urls.front();
    klog::Info("defragmentation ", url);
    start = Clock::now();
    // Runs without a deadline, because rebuilding a large database file can take far longer than
    // RequestTimeout.
    Error err = client_->Defragment(Context::Background(), url);
    metrics::EtcdRequestDurationHist.Observe(SecondsSince(start));
    if (!err.ok()) {
      metrics::EtcdRequestErrorsCnt.WithLabelValues({"defragment"}).Inc();
      return gotext::Errorf("error while defragmentation %d %s %s. error type %T, error %w", member.id, member.name,
                            url, err, err);
    }
    klog::Info("defragmentation Done", url);
  }
  return Error();
}

}  // namespace kopa::db::etcd
