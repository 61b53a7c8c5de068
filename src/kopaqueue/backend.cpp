/*
 * Builds the etcd requests behind the queue's reads, writes and moves, and turns the answers into
 * results. Guarded writes go through Txn, the software transactional moves through StmMove.
 * MoveManyInTransaction ties the parts together: it reads a prefix, lets the caller's transform
 * choose, and passes the chosen keys with the revisions they were read at to MoveGuarded. The
 * functions keep no state between calls, so an earlier read is protected only by the mod revision
 * that is handed back with it.
 */
#include "kopaqueue/backend.h"

#include <algorithm>

#include "klog/klog.h"
#include "kopaqueue/background.h"
#include "platform/etcd/stm.h"
#include "platform/gotext/print.h"

namespace kopa::kopaqueue {
namespace {

// Takes the first key of a range answer, or nullopt when the range found none. The pair is moved
// out, so an answer can be taken this way once. An answer of another kind would make std::get
// throw.
std::optional<etcdv3::KeyValue> FirstKv(etcdv3::OpResponse& response) {
  auto& range = std::get<etcdv3::RangeResponse>(response);
  if (range.kvs.empty()) return std::nullopt;
  return std::move(range.kvs.front());
}

}  // namespace

// A deadline that passes leaves the result open: the store may still have committed the
// transaction, so an error here does not prove that nothing was written.
Result<etcdv3::TxnResponse> QueueEtcdBackend::Txn(const etcdv3::TxnRequest& request) const {
  auto [ctx, cancel] = Context::Background().WithTimeout(config().RequestTimeout);
  auto response = client()->Txn(ctx, request);
  cancel();
  return response;
}

Result<bool> QueueEtcdBackend::GetToString(const std::string& key, std::string& out, int64_t* mod_revision) const {
  auto response = Get(key);
  if (!response.ok()) return response.error();
  if (response->kvs.empty()) return false;
  out = response->kvs.front().value;
  if (mod_revision) *mod_revision = response->kvs.front().mod_revision;
  return true;
}

Result<std::vector<ReadyEntry>> QueueEtcdBackend::GetByPrefixWithLimit(const std::string& prefix,
                                                                        int64_t limit) const {
  etcdv3::RangeRequest request = etcdv3::RangeRequest::Prefix(prefix);
  request.limit = std::max<int64_t>(limit, 0);
  auto response = Get(request);
  if (!response.ok()) return response.error();
  std::vector<ReadyEntry> entries;
  entries.reserve(response->kvs.size());
  for (etcdv3::KeyValue& kv : response->kvs) {
    entries.push_back(ReadyEntry{std::move(kv.key), std::move(kv.value), kv.mod_revision});
  }
  return entries;
}

Result<bool> QueueEtcdBackend::GetFirstByPrefix(const std::string& prefix, std::string& value,
                                                std::string* key) const {
  auto first = GetByPrefixWithLimit(prefix, 1);
  if (!first.ok()) return first.error();
  if (first->empty()) return false;
  value = first->front().value;
  if (key) *key = first->front().key;
  return true;
}

Result<int64_t> QueueEtcdBackend::PutAtRevision(const std::string& key, const std::string& value,
                                                int64_t lease) const {
  int64_t revision = 0;
  // The closure may run again after a timeout, and both puts may have reached the store; revision
  // is that of the attempt that was answered.
  Error err = RetryOnTimeout("put", [&](const Context& ctx) {
    auto response = client()->Put(ctx, etcdv3::PutRequest{.key = key, .value = value, .lease = lease});
    if (!response.ok()) return response.error();
    revision = response->header.revision;
    return Error();
  });
  if (!err.ok()) return err;
  return revision;
}

Result<MoveOutcome> QueueEtcdBackend::PutIfUnchanged(const std::string& key, const std::string& value,
                                                     int64_t mod_revision) const {
  etcdv3::TxnRequest txn;
  // A deleted key compares as mod revision 0, so a revision taken from a read cannot match it and
  // the put cannot recreate the key.
  txn.compare.push_back(etcdv3::Compare::ModRevision(key, etcdv3::CompareResult::kEqual, mod_revision));
  txn.success.emplace_back(etcdv3::PutRequest{.key = key, .value = value});
  txn.failure.emplace_back(etcdv3::RangeRequest::Key(key));
  auto response = Txn(txn);
  if (!response.ok()) return response.error();
  MoveOutcome outcome{.moved = response->succeeded, .revision = response->header.revision};
  if (!outcome.moved) outcome.seen.push_back({FirstKv(response->responses.front()), false});
  return outcome;
}

Result<int64_t> QueueEtcdBackend::newLeaseOpt(std::chrono::nanoseconds ttl) const {
  auto lease = Grant(std::chrono::duration_cast<std::chrono::seconds>(ttl).count());
  if (!lease.ok()) return lease.error();
  return lease->id;
}

Result<ReadyEntry> QueueEtcdBackend::StmMove(const std::string& key, const std::string& newKey,
                                             const std::string& value, std::chrono::nanoseconds ttl,
                                             const std::vector<std::string>& others, const char* absent) const {
  // Granted before the transaction, because the function given to RunStm runs again after a
  // conflict and would otherwise ask for a lease on every attempt.
  int64_t lease = 0;
  if (ttl.count() > 0) {
    auto granted = newLeaseOpt(ttl);
    if (!granted.ok()) return granted.error();
    lease = *granted;
  }
  ReadyEntry written{.key = newKey};
  auto [ctx, cancel] = Context::Background().WithTimeout(config().RequestTimeout);
  auto committed = etcdv3::RunStm(*client(), ctx, [&](etcdv3::Stm& stm) -> Error {
    auto old = stm.Get(key);
    if (!old.ok()) return old.error();
    // The read gives a string, so a missing key and an empty value look alike and both end here
    // without a write. A mover that lost the race ends here too: its rerun finds the key already
    // taken.
    if (old->empty()) return NewError(absent);
    written.value = value.empty() ? *old : value;
    stm.Put(newKey, written.value, lease);
    stm.Del(key);
    for (const std::string& other : others) stm.Del(other);
    return Error();
  });
  cancel();
  if (!committed.ok()) return committed.error();
  // Keys written by one etcd transaction all get its revision, which spares a read of newKey.
  written.mod_revision = committed->header.revision;
  return written;
}

Result<bool> QueueEtcdBackend::Move(const std::string& key, const std::string& newKey,
                                    std::chrono::nanoseconds ttl) const {
  auto moved = StmMove(key, newKey, "", ttl, {}, "value not found");
  if (!moved.ok()) return moved.error();
  return true;
}

Result<bool> QueueEtcdBackend::MoveAndSet(const std::string& key, const std::string& newKey, const std::string& value,
                                          std::chrono::nanoseconds ttl) const {
  auto moved = StmMove(key, newKey, value, ttl, {}, "value does not exist");
  if (!moved.ok()) return moved.error();
  return true;
}

Result<std::optional<ReadyEntry>> QueueEtcdBackend::MoveAndDelete(const std::string& key, const std::string& newKey,
                                                                  std::chrono::nanoseconds ttl,
                                                                  const std::vector<std::string>& others) const {
  // This read supplies the lease and settles the missing key quietly. StmMove reads again in its
  // own transaction, so a key that vanishes in between gives the error "value not found" instead
  // of nullopt.
  auto read = Get(key);
  if (!read.ok()) return gotext::Errorf("transaction failed: %w", read.error());
  if (read->kvs.empty()) {
    klog::Error("No such key ", key);
    return std::optional<ReadyEntry>();
  }
  int64_t old_lease = read->kvs.front().lease;
  auto moved = StmMove(key, newKey, "", ttl, others, "value not found");
  if (!moved.ok()) return moved.error();
  // Revoking a lease deletes the keys still attached to it, so this waits until the move has
  // committed; a failed move has returned above and leaves the lease alone.
  if (old_lease > 0) {
    // The closure holds copies, as it may run after this call has returned and its arguments are
    // gone.
    RunInBackground([backend = *this, old_lease, key] {
      if (auto revoked = backend.Revoke(old_lease); !revoked.ok()) {
        klog::Errorf("failed to revoke lease %d for key %s: %s", old_lease, key, revoked.error());
      }
    });
  }
  return std::optional<ReadyEntry>(std::move(*moved));
}

Result<MoveOutcome> QueueEtcdBackend::MoveGuarded(const std::vector<MoveStep>& steps) const {
  etcdv3::TxnRequest txn;
  for (const MoveStep& step : steps) {
    // One condition that fails sends the whole transaction to the failure branch, so the steps
    // move together or not at all.
    txn.compare.push_back(etcdv3::Compare::ModRevision(step.key, etcdv3::CompareResult::kEqual, step.mod_revision));
    txn.success.emplace_back(etcdv3::DeleteRequest::Key(step.key));
    txn.failure.emplace_back(etcdv3::RangeRequest::Key(step.key));
    if (step.new_key.empty()) continue;  // taken for good
    // Create revision 0 is how etcd compares a key that does not exist.
    txn.compare.push_back(etcdv3::Compare::CreateRevision(step.new_key, etcdv3::CompareResult::kEqual, 0));
    txn.success.emplace_back(etcdv3::PutRequest{.key = step.new_key, .value = step.new_value});
    etcdv3::RangeRequest twin = etcdv3::RangeRequest::Key(step.new_key);
    twin.count_only = true;
    txn.failure.emplace_back(std::move(twin));
  }
  auto response = Txn(txn);
  if (!response.ok()) return response.error();
  MoveOutcome outcome{.moved = response->succeeded, .revision = response->header.revision};
  if (!outcome.moved) {
    // The answers follow the order in which the failure reads were added: one per step, plus one
    // when it has a new key. For the steps a to x, b deleted, c to y they are a, x, b, c, y, so
    // read ends at 5.
    size_t read = 0;
    for (const MoveStep& step : steps) {
      MoveOutcome::Seen& seen = outcome.seen.emplace_back();
      seen.current = FirstKv(response->responses[read++]);
      if (!step.new_key.empty()) seen.new_key_exists = std::get<etcdv3::RangeResponse>(response->responses[read++]).count > 0;
    }
  }
  return outcome;
}

Result<BatchMoved> QueueEtcdBackend::MoveManyInTransaction(const std::string& prefix, int64_t batchSize,
                                                           int64_t limit, const MoveTransform& transform) const {
  klog::V(3).Info("limit ", limit, " batchSize ", batchSize);
  int64_t batch = std::min<int64_t>({batchSize, limit, static_cast<int64_t>(kMaxMovesPerTransaction)});
  auto read = GetByPrefixWithLimit(prefix, limit);
  if (!read.ok()) return gotext::Errorf("got error while getting %s: %w", prefix, read.error());
  if (read->empty()) {
    klog::V(3).Info("No tasks in prefix ", prefix);
    return BatchMoved{.ok = true};
  }
  batch = std::min<int64_t>(batch, static_cast<int64_t>(read->size()));
  // A batch size of 0 or less is not ok; the check also keeps the division below from dividing by
  // zero.
  if (batch < 1) return BatchMoved{};
  klog::V(3).Info("Batch size ", batch, " batches ", static_cast<int64_t>(read->size()) / batch);
  // Batches are made of the keys that transform keeps, in key order: a key it
  // leaves out never holds up the ones behind it.
  size_t next = 0;
  while (next < read->size()) {
    size_t first = next;
    std::vector<MoveStep> steps;
    size_t bytes = 0;
    for (; next < read->size() && steps.size() < static_cast<size_t>(batch); ++next) {
      const ReadyEntry& entry = (*read)[next];
      auto moved = transform(entry.key, entry.value);
      if (!moved.ok()) return gotext::Errorf("error transforming %s: %w", entry.value, moved.error());
      if (!*moved) continue;
      size_t size = entry.key.size() + (*moved)->first.size() + (*moved)->second.size();
      // The first step is taken whatever its size, or one oversized key would end the loop and
      // hold up those behind it. When a later one does not fit, next stays on it, so it opens the
      // following batch and transform is called on it again.
      if (!steps.empty() && bytes + size > kMaxMoveBytes) break;
      bytes += size;
      steps.push_back(MoveStep{entry.key, entry.mod_revision, std::move((*moved)->first), std::move((*moved)->second)});
    }
    if (steps.empty()) break;
    klog::V(3).Info("Trying to reserve ", first, " ", next);
    auto outcome = MoveGuarded(steps);
    if (!outcome.ok()) return gotext::Errorf("error running transaction in prefix %s: %w", prefix, outcome.error());
    // A batch that lost its guard is not tried again: its keys stay as they are and the loop goes
    // on behind them. An error from the transaction ends the call instead.
    if (outcome->moved) return BatchMoved{.moved = std::move(steps), .ok = true, .revision = outcome->revision};
  }
  return BatchMoved{};
}

Error QueueEtcdBackend::RunWatcherForPrefix(const Context& ctx, const std::string& prefix, int64_t start_revision,
                                            const std::function<void(const etcdv3::WatchResponse&)>& apply) const {
  Error end;
  etcdv3::WatchRequest request = etcdv3::WatchRequest::Prefix(prefix);
  request.start_revision = start_revision;
  auto watcher = client()->Watch(ctx, request);
  if (!watcher.ok()) {
    end = watcher.error();
  } else {
    for (;;) {
      auto response = (*watcher)->Next(ctx);
      if (!response.ok()) {
        end = response.error();
        break;
      }
      apply(*response);
    }
    (*watcher)->Cancel();
  }
  klog::Info("RunWatcherForPrefix for prefix ", prefix, " going out");
  // Checked after the loop, so that an error that comes with the end of the caller's own context
  // is not reported as a failure of the watch.
  return ctx.Done() ? Error() : end;
}

}  // namespace kopa::kopaqueue
