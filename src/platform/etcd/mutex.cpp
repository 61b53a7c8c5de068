/*
 * Implements the lock as a queue of keys ordered by create revision. TryAcquire puts the session's
 * key in the queue and reads its head in the same transaction, and HoldsLock compares the two.
 * Lock then waits in WaitDeletes for earlier keys to go, while TryLock takes its key out again.
 * key_ and revision_ carry the contender's place between these steps, so one object serves one
 * attempt at a time.
 */
#include "platform/etcd/mutex.h"

#include <cstdio>

namespace kopa::platform::etcd {

const Error& ErrLocked() {
  static const Error err = NewError("mutex: Locked by another session");
  return err;
}

const Error& ErrSessionExpired() {
  static const Error err = NewError("mutex: session is expired");
  return err;
}

// The added slash keeps a lock named "locks/q" from matching the keys of one named "locks/q2".
Mutex::Mutex(std::shared_ptr<Session> session, const std::string& prefix)
    : session_(std::move(session)), prefix_(prefix + "/") {}

Result<TxnResponse> Mutex::TryAcquire(const Context& ctx) {
  // Room for the 16 hex digits of a 64-bit id and the terminating null. Lease 255 under "locks/q"
  // gives the key "locks/q/ff".
  char lease_hex[17];
  std::snprintf(lease_hex, sizeof lease_hex, "%llx", static_cast<unsigned long long>(session_->lease()));
  key_ = prefix_ + lease_hex;

  // The holder: the key under the prefix with the lowest create revision.
  RangeRequest owner = RangeRequest::Prefix(prefix_);
  owner.sort_order = SortOrder::kAscend;
  owner.sort_target = SortTarget::kCreate;
  owner.limit = 1;

  TxnRequest txn;
  // A create revision of 0 means the key does not exist. Both branches list the owner query
  // second, so HoldsLock can read responses[1] whichever branch ran.
  txn.compare.push_back(Compare::CreateRevision(key_, CompareResult::kEqual, 0));
  txn.success = {PutRequest{key_, "", session_->lease(), false}, owner};
  txn.failure = {RangeRequest::Key(key_), owner};
  auto response = session_->client().Txn(ctx, txn);
  if (!response.ok()) return response.error();
  // When the put ran, the transaction's revision is also the new key's create revision. In the
  // other branch it is merely the store's current revision, hence the correction below.
  revision_ = response->header.revision;
  if (!response->succeeded) {
    // Our key exists already (same session): keep its place in the line.
    const auto& mine = std::get<RangeResponse>(response->responses[0]);
    if (!mine.kvs.empty()) revision_ = mine.kvs.front().create_revision;
  }
  return response;
}

bool Mutex::HoldsLock(const TxnResponse& response) const {
  const auto& holder = std::get<RangeResponse>(response.responses[1]);
  return holder.kvs.empty() || holder.kvs.front().create_revision == revision_;
}

Error Mutex::Lock(const Context& ctx) {
  auto response = TryAcquire(ctx);
  if (!response.ok()) return response.error();
  if (HoldsLock(*response)) {
    header_ = response->header;
    return Error();
  }
  // Only keys older than ours matter: with our key created at revision 12, the wait covers create
  // revisions up to 11.
  if (Error err = WaitDeletes(ctx, revision_ - 1); !err.ok()) {
    Abandon();
    return err;
  }
  // The session may have expired while waiting, taking our key with it.
  auto mine = session_->client().Range(ctx, RangeRequest::Key(key_));
  if (!mine.ok()) {
    Abandon();
    return mine.error();
  }
  // The key is already gone, so there is nothing to withdraw.
  if (mine->kvs.empty()) return ErrSessionExpired();
  header_ = mine->header;
  return Error();
}

Error Mutex::TryLock(const Context& ctx) {
  auto response = TryAcquire(ctx);
  if (!response.ok()) return response.error();
  if (HoldsLock(*response)) {
    header_ = response->header;
    return Error();
  }
  // Without this delete the key would stay in the queue and could become the holder later, though
  // the caller was told the lock is taken.
  auto removed = session_->client().Delete(ctx, DeleteRequest::Key(key_));
  if (!removed.ok()) return removed.error();
  key_.clear();
  revision_ = -1;
  return ErrLocked();
}

Error Mutex::Unlock(const Context& ctx) {
  auto removed = session_->client().Delete(ctx, DeleteRequest::Key(key_));
  if (!removed.ok()) return removed.error();
  // Cleared only after the delete succeeded, so that a failed Unlock can be called again for the
  // same key.
  key_.clear();
  revision_ = -1;
  return Error();
}

void Mutex::Abandon() {
  // The caller's context may be the very thing that ended, so the cleanup runs under its own. Its
  // result is dropped because Lock reports the error that made it give up.
  auto [ctx, cancel] = Context::Background().WithTimeout(session_->ttl());
  (void)Unlock(ctx);
  cancel();
}

// Waits on one predecessor at a time. With keys created at 10, 12 and 15 and ours being 15, it
// watches 12; if that contender gives up while 10 still holds the lock, the next pass finds 10 and
// watches it.
Error Mutex::WaitDeletes(const Context& ctx, int64_t max_revision) {
  Client& client = session_->client();
  for (;;) {
    // The last contender before us; once it is gone, look again.
    RangeRequest before = RangeRequest::Prefix(prefix_);
    before.sort_order = SortOrder::kDescend;
    before.sort_target = SortTarget::kCreate;
    before.limit = 1;
    before.max_create_revision = max_revision;
    auto response = client.Range(ctx, before);
    if (!response.ok()) return response.error();
    if (response->kvs.empty()) return Error();

    WatchRequest request = WatchRequest::Key(response->kvs.front().key);
    // Starting at the revision of the read means that a deletion between the read and the watch is
    // still delivered.
    request.start_revision = response->header.revision;
    auto watcher = client.Watch(ctx, request);
    if (!watcher.ok()) return watcher.error();
    for (bool deleted = false; !deleted;) {
      auto batch = (*watcher)->Next(ctx);
      if (!batch.ok()) return batch.error();
      for (const Event& event : batch->events) deleted = deleted || event.type == EventType::kDelete;
    }
  }
}

}  // namespace kopa::platform::etcd
