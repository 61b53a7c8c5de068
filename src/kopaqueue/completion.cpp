// The operations on tasks already in a queue: extending, peeking,
// completing, releasing, purging, listing and cleaning.
#include "klog/klog.h"
#include "kopaqueue/queue.h"
#include "kopaqueue/values.h"
#include "platform/gotext/duration.h"
#include "platform/gotext/print.h"

namespace kopa::kopaqueue {

using Task = cent_common::Task;
using TaskMap = std::map<std::string, std::shared_ptr<Task>>;

// The read returns the value together with its revision, and the write goes through only if the
// key still has that revision. A round that loses the race starts again from the value that beat
// it. A key that is missing, at the first read or in a later round, ends in the log line at the
// bottom and an ok result, so the caller sees no error for it.
Error HTTPQueue::AddTimeout(const cent_common::TimoutExtensionRequst& request) {
  klog::V(1).Info("Adding ", gotext::FormatDuration(request.Timeout), " timeout to ", name_, " ", request.ID);
  auto key = queueKeyFromQueueID(name_, request.ID);
  if (!key.ok()) {
    klog::V(9).Info("key error: ", key.error());
    return key.error();
  }
  std::string value;
  int64_t revision = 0;
  auto found = backend_.GetToString(key->getKey(), value, &revision);
  if (!found.ok()) return found.error();
  // The new value is written only over the value it was made from: a task
  // completed or released meanwhile is not brought back, and an extension
  // made meanwhile is extended again.
  while (*found) {
    auto task = Decode(value);
    if (!task.ok()) return task.error();
    // A value can decode without an error and still hold no task, so the pointer is checked before
    // it is used.
    if (!*task) return NewError(gotext::Sprintf("queue %s: %s holds no task", name_, request.ID));
    klog::V(1).Info(name_, " ", request.ID, " Current expiry: ", (*task)->GetReserveExpiry());
    (*task)->SetReserveExpiry(request.Timeout, *settings_.clock);
    auto encoded = Encode(*task);
    if (!encoded.ok()) return encoded.error();
    auto written = backend_.PutIfUnchanged(key->getKey(), *encoded, revision);
    if (!written.ok()) return written.error();
    if (written->moved) {
      // Only a ready key is reported through notePut, with the revision this write was given; Done
      // likewise reports only ready deletions to the index.
      if (key->State == kReady) notePut(ReadyEntry{key->getKey(), *encoded, written->revision});
      klog::V(1).Info("Timeout added succesfully ", name_, " ", request.ID, " New expiry: ",
                      (*task)->GetReserveExpiry());
      return Error();
    }
    // A refused write brings back the key's current state, so the next round needs no second read.
    // If the key is gone, the loop ends.
    const auto& now = written->seen.front().current;
    *found = now.has_value();
    if (now) {
      value = now->value;
      revision = now->mod_revision;
    }
  }
  klog::Error("Could not add timeout for ", name_, " ", request.ID, " key not found");
  return Error();
}

// Pairs the first value under prefix() with its queue ID, so key queue/n1/ready/0005/abc comes
// back as ready/5/abc. When nothing is stored both strings are empty.
Result<std::pair<std::string, std::string>> HTTPQueue::GetString() {
  std::string value;
  std::string key;
  auto found = backend_.GetFirstByPrefix(prefix(), value, &key);
  if (!found.ok()) return found.error();
  if (!*found) return std::pair<std::string, std::string>();
  auto parsed = queueKeyfromString(key);
  if (!parsed.ok()) return parsed.error();
  return std::make_pair(std::move(value), parsed->getQueueID());
}

Result<QueuedTask> HTTPQueue::Get() {
  auto first = GetString();
  if (!first.ok()) return first.error();
  // An empty ID can only mean that nothing was found, because an ID built from a parsed key holds
  // at least its two slashes.
  if (first->second.empty()) return QueuedTask{};
  auto task = Decode(first->first);
  if (!task.ok()) {
    klog::V(9).Info("decode err!!");
    return task.error();
  }
  return QueuedTask{std::move(*task), std::move(first->second)};
}

// The ID names a state as well as a task, so only the key in that state is deleted. If the task
// has since moved to the other state, nothing is deleted and the result is false, not an error.
Result<bool> HTTPQueue::Done(const std::string& id) {
  auto key = queueKeyFromQueueID(name_, id);
  if (!key.ok()) {
    klog::V(9).Info("key error: ", key.error());
    return key.error();
  }
  klog::V(9).Info("Deleting done queue key ", key->getKey());
  auto deleted = backend_.Delete(etcdv3::DeleteRequest::Key(key->getKey()));
  if (!deleted.ok()) return deleted.error();
  if (deleted->deleted == 0) return false;
  if (key->State == kReady) index_.NoteGone(key->getKey(), deleted->header.revision);
  return true;
}

// An ID that is already ready has nothing to undo. Otherwise only the state changes:
// reserved/5/abc becomes ready/5/abc, and with the same priority and task ID it sorts where it did
// before.
Error HTTPQueue::Release(const std::string& id) {
  auto key = queueKeyFromQueueID(name_, id);
  if (!key.ok()) return gotext::Errorf("error getting %s: %w", id, key.error());
  if (key->State == kReady) return Error();
  QueueKey ready = *key;
  ready.State = kReady;
  auto moved = backend_.MoveAndDelete(key->getKey(), ready.getKey(), std::chrono::nanoseconds(0));
  if (!moved.ok()) return gotext::Errorf("could not release %s: %w", id, moved.error());
  // An empty result means that no task was moved; that still counts as success, but there is no
  // new ready entry to note.
  if (*moved) notePut(**moved);
  return Error();
}

Error HTTPQueue::Purge() {
  // Exactly this queue and its cancellation queue: never a queue whose name
  // only begins with this one's.
  etcdv3::TxnRequest txn;
  // Both deletions go in one transaction, so the queue and its cancellation queue are emptied
  // together. Repeating it after a timeout is harmless, since deleting a prefix again only removes
  // what is there.
  txn.success.emplace_back(etcdv3::DeleteRequest::Prefix(QueuePrefix(name_)));
  txn.success.emplace_back(etcdv3::DeleteRequest::Prefix(QueuePrefix(cent_common::GetCancellationQueueName(name_))));
  return backend_.RetryOnTimeout("delete", [&](const Context& ctx) { return backend_.client()->Txn(ctx, txn).error(); });
}

// The prefix covers the whole queue, so ready and reserved tasks are both in the map, by store
// key. A value that does not decode stays in it as null instead of failing the call; Clean relies
// on that to find such values.
Result<TaskMap> HTTPQueue::GetAll() {
  auto read = backend_.GetByPrefixWithLimit(QueuePrefix(name_), 0);
  if (!read.ok()) return read.error();
  TaskMap all;
  for (const ReadyEntry& entry : *read) {
    auto task = Decode(entry.value);
    all[entry.key] = task.ok() ? *task : nullptr;
  }
  return all;
}

Error HTTPQueue::Clean() {
  int64_t now = settings_.clock->Now().Unix();
  std::vector<StaleEntry> stale;
  // With a synced index the stale entries come from memory, ready and reserved separately.
  // Otherwise the whole queue is read and decoded.
  if (index_.synced()) {
    stale = index_.Stale(now, kCleanAgeSeconds);
    auto reserved = slot_->reserved.Stale(now, kCleanAgeSeconds);
    stale.insert(stale.end(), reserved.begin(), reserved.end());
  } else {
    auto all = GetAll();
    if (!all.ok()) return all.error();
    for (const auto& [key, task] : *all) {
      int64_t created = task ? task->GetTimestamp() : 0;
      // The age must exceed the limit: with now at 1000 + kCleanAgeSeconds, a task created at 1000
      // stays and one created at 999 goes. A task whose timestamp is zero or negative is not
      // removed for its age.
      if (!task || (created > 0 && now - created > kCleanAgeSeconds)) stale.push_back(StaleEntry{key, task != nullptr});
    }
  }
  for (const StaleEntry& entry : stale) {
    // Nothing can ever take it; left in place it would be read forever.
    if (!entry.task) klog::Warning("Removing a stored value that is not a task: ", entry.key);
    // The first failed delete ends the pass, and the keys deleted before it stay deleted. A key
    // that went away meanwhile is no error here, as the deleted count is not looked at.
    auto deleted = backend_.Delete(etcdv3::DeleteRequest::Key(entry.key));
    if (!deleted.ok()) return deleted.error();
  }
  return Error();
}

}  // namespace kopa::kopaqueue
