/*
 * Keeps many watches alive on one stream. Add registers a watcher and sends its create request,
 * OnResponse finds the watcher by id and queues its events, and Next takes them off that queue.
 * When a stream opens, OnOpen sends each registered watch again from its next_revision. The hub's
 * mu_ guards the map and the stream's bookkeeping, each watcher's signal->mu guards its queue and
 * end, and the two are never held together.
 */
#include "platform/etcd/watch_hub.h"

#include "platform/etcd/convert.h"

namespace kopa::platform::etcd {
namespace {

Error Ended(WatchEndReason reason, std::string text, int64_t compact_revision = 0, Error cause = {}) {
  return MakeError<WatchEndedError>(reason, std::move(text), compact_revision, std::move(cause));
}

bool IsAuthFailure(const std::string& reason) {
  for (const char* text : {"permission denied", "invalid auth token", "user name is empty", "auth store is old"}) {
    if (reason.find(text) != std::string::npos) return true;
  }
  return false;
}

// The server's text inside a cancel reason that carries a whole gRPC status
// ("rpc error: code = PermissionDenied desc = etcdserver: permission denied").
std::string ServerText(const std::string& reason) {
  constexpr std::string_view kDesc = " desc = ";
  if (reason.rfind("rpc error: ", 0) != 0) return reason;
  size_t at = reason.find(kDesc);
  return at == std::string::npos ? reason : reason.substr(at + kDesc.size());
}

}  // namespace

WatchHub::WatchHub(Core* core)
    : core_(core),
      runner_(core, {
                        .open = [](Connection& connection,
                                   grpc::ClientContext* call) { return connection.watch->Watch(call); },
                        .on_open = [this](uint64_t generation) { OnOpen(generation); },
                        .on_response = [this](pb::WatchResponse& response) { OnResponse(response); },
                        .on_tick = nullptr,
                    }) {}

// The id is queued and the request handed over under one hold of mu_, so the queue keeps the order
// of the creates.
void WatchHub::SendCreate(const WatcherState& watcher) {
  pb::WatchRequest create;
  *create.mutable_create_request() = ToProto(watcher.request, watcher.id, watcher.next_revision);
  unanswered_creates_.push_back(watcher.id);
  runner_.Send(std::move(create), generation_);
}

std::shared_ptr<WatcherState> WatchHub::Add(const WatchRequest& request) {
  std::unique_lock lock(mu_);
  auto watcher = std::make_shared<WatcherState>(next_id_++, request);
  // A watch added after Close comes back already ended, so its first Next returns the error
  // instead of waiting.
  if (closed_) {
    lock.unlock();
    End(watcher, Ended(WatchEndReason::kCanceled, ErrClientClosed().Message(), 0, ErrClientClosed()));
    return watcher;
  }
  watchers_.emplace(watcher->id, watcher);
  // Before the first stream opens, OnOpen sends it.
  if (generation_ != 0) SendCreate(*watcher);
  lock.unlock();
  runner_.Start();
  return watcher;
}

// Erasing the entry decides who ends the watch: a second Cancel, or one after Close, finds nothing
// and returns. Events still on their way are dropped by the lookup in OnResponse.
void WatchHub::Cancel(const std::shared_ptr<WatcherState>& watcher) {
  {
    std::lock_guard lock(mu_);
    auto it = watchers_.find(watcher->id);
    if (it == watchers_.end()) return;
    watchers_.erase(it);
    if (generation_ != 0) {
      pb::WatchRequest cancel;
      cancel.mutable_cancel_request()->set_watch_id(watcher->id);
      runner_.Send(std::move(cancel), generation_);
    }
  }
  End(watcher, Ended(WatchEndReason::kCanceled, ContextCanceled().Message(), 0, ContextCanceled()));
}

void WatchHub::Close() {
  std::map<int64_t, std::shared_ptr<WatcherState>> watchers;
  {
    std::lock_guard lock(mu_);
    // Set in the same hold as the swap, so a concurrent Add either is in the swapped map and gets
    // ended below, or sees closed_.
    closed_ = true;
    watchers.swap(watchers_);
  }
  runner_.Close();
  for (auto& [id, watcher] : watchers) {
    End(watcher, Ended(WatchEndReason::kCanceled, ErrClientClosed().Message(), 0, ErrClientClosed()));
  }
}

void WatchHub::OnOpen(uint64_t generation) {
  std::lock_guard lock(mu_);
  generation_ = generation;
  unanswered_creates_.clear();
  for (const auto& [id, watcher] : watchers_) SendCreate(*watcher);
}

void WatchHub::OnResponse(pb::WatchResponse& response) {
  std::unique_lock lock(mu_);
  int64_t id = response.watch_id();
  // The queue is popped before the lookup, so the answer for a watch cancelled meanwhile leaves it
  // too. With 4 and 5 waiting, a refusal with id -1 belongs to 4, and the next one to 5.
  if (response.created() && !unanswered_creates_.empty()) {
    if (id == -1) id = unanswered_creates_.front();
    unanswered_creates_.pop_front();
  }
  auto it = watchers_.find(id);
  if (it == watchers_.end()) return;  // cancelled meanwhile
  std::shared_ptr<WatcherState> watcher = it->second;

  if (response.canceled()) {
    const std::string reason = ServerText(response.cancel_reason());
    Error end;
    if (response.compact_revision() != 0) {
      end = Ended(WatchEndReason::kCompacted, ErrCompacted().Message(), response.compact_revision(), ErrCompacted());
    } else if (IsAuthFailure(reason)) {
      // Tokens are checked when a watch is created, so a token that expired
      // or died with a server restart shows here: retry once with a new one.
      if (!watcher->auth_retried) {
        // The watcher stays in the map, so OnOpen creates it again on the new stream. mu_ is
        // released first because OnOpen takes it. A second refusal before a successful create ends
        // the watch.
        watcher->auth_retried = true;
        lock.unlock();
        runner_.RestartWithNewToken();
        return;
      }
      end = Ended(WatchEndReason::kAuthFailed, reason);
    } else {
      end = Ended(WatchEndReason::kCanceled, reason.empty() ? "etcdserver: watch canceled" : reason);
    }
    watchers_.erase(it);
    lock.unlock();
    End(watcher, end);
    return;
  }

  if (response.created()) {
    // A watch from "now" resumes after the revision it was created at.
    if (watcher->next_revision == 0) watcher->next_revision = response.header().revision() + 1;
    watcher->auth_retried = false;
  }
  WatchResponse batch;
  if (response.events_size() > 0) {
    batch.header = FromProto(response.header());
    batch.events.reserve(response.events_size());
    for (auto& event : *response.mutable_events()) batch.events.push_back(FromProto(event));
    // Events come in revision order, so the last one sets the restart point: after 7, 8, 8 it is
    // 9.
    watcher->next_revision = batch.events.back().kv.mod_revision + 1;
  }
  lock.unlock();

  std::lock_guard delivery(watcher->signal->mu);
  // Cancel or Close may have ended the watch since mu_ was released; the batch is then dropped.
  if (watcher->ended) return;
  watcher->registered = true;
  if (!batch.events.empty()) watcher->pending.push_back(std::move(batch));
  watcher->signal->cv.NotifyAll();
}

// The first end wins and later ones are ignored; queued events stay for Next to hand out first.
void WatchHub::End(const std::shared_ptr<WatcherState>& watcher, Error end) {
  std::lock_guard lock(watcher->signal->mu);
  if (watcher->ended) return;
  watcher->ended = true;
  watcher->registered = true;
  watcher->end = std::move(end);
  watcher->signal->cv.NotifyAll();
}

Watcher::~Watcher() { Cancel(); }

void Watcher::Cancel() {
  {
    // This lock is dropped before the hub is called, since End locks the same mutex and would
    // deadlock.
    std::lock_guard lock(state_->signal->mu);
    if (state_->ended) return;
  }
  core_->watch_hub().Cancel(state_);
}

Result<WatchResponse> Watcher::Next(const Context& ctx) {
  std::unique_lock lock(state_->signal->mu);
  WaitUntil(state_->signal, lock, ctx, [&] { return !state_->pending.empty() || state_->ended; });
  // The queue is checked before the end and the context, so batches received earlier are still
  // handed out after either.
  if (!state_->pending.empty()) {
    WatchResponse batch = std::move(state_->pending.front());
    state_->pending.pop_front();
    return batch;
  }
  if (state_->ended) return state_->end;
  return ctx.Err();
}

}  // namespace kopa::platform::etcd
