/*
 * Returns tasks whose reservation ran out to their queue, and dumps the stored queue keys.
 * RunAdminPass does the first for one queue: it takes that queue's etcd lock, scans the reserved
 * entries and unlocks, to keep processes that share the store from scanning the same queue at
 * once. Inspect only reads and takes no lock.
 */
#include "kopaqueue/admin.h"

#include "klog/klog.h"
#include "kopaqueue/task_forms.h"
#include "kopaqueue/values.h"
#include "platform/gotext/print.h"

namespace kopa::kopaqueue {

namespace etcdv3 = platform::etcd;

namespace {

// Every queue's keys, and not the admin mutexes under "queue-locks/".
constexpr std::string_view kQueueKeysPrefix = "queue/";

}  // namespace

// The mutex key hangs on the session's lease, so if the holder dies, etcd drops the lock once the
// lease runs out. The request timeout bounds the wait for a lock held elsewhere.
Result<AdminLock> ReserveLock(const QueueEtcdBackend& backend, const std::string& key) {
  auto session = etcdv3::Session::New(backend.client(), Context::Background(), {.ttl = kAdminLockTTL});
  if (!session.ok()) return session.error();
  AdminLock lock{*session, std::make_shared<etcdv3::Mutex>(*session, std::string(kQueueLocksPrefix) + key)};
  auto [ctx, cancel] = Context::Background().WithTimeout(backend.config().RequestTimeout);
  Error err = lock.mutex->Lock(ctx);
  cancel();
  if (!err.ok()) {
    (void)lock.session->Close();
    return err;
  }
  return lock;
}

Error ReserveUnLock(const QueueEtcdBackend& backend, AdminLock& lock) {
  auto [ctx, cancel] = Context::Background().WithTimeout(backend.config().RequestTimeout);
  Error err = lock.mutex->Unlock(ctx);
  cancel();
  (void)lock.session->Close();
  // The session is closed even if the unlock failed; ending its lease removes the key as well.
  return err;
}

Error CheckReservedAndKick(HTTPQueue& queue) {
  auto reserved = queue.backend().GetByPrefixWithLimit(queue.reservedPrefix(), 0);
  if (!reserved.ok()) return reserved.error();
  klog::V(6).Info("Checking ", static_cast<int64_t>(reserved->size()), " tasks");
  int64_t now = queue.settings().clock->Now().Unix();
  for (const ReadyEntry& entry : *reserved) {
    klog::V(10).Info("Checking task ", entry.key);
    auto task = Decode(entry.value);
    if (!task.ok() || !*task) continue;
    int64_t expiry = (*task)->GetReserveExpiry();
    // An expiry of 0 or less would otherwise count as decades overdue.
    if (expiry <= 0 || expiry >= now) continue;
    auto key = queueKeyfromString(entry.key);
    if (!key.ok()) {
      klog::Error(key.error().Message());
      continue;
    }
    int64_t passed = now - expiry;
    // The grace must be exceeded: with expiry 1000 and now 1060, 60 seconds have passed, so a
    // grace count of 60 keeps the task reserved and 59 releases it.
    if (passed <= ReleaseGrace(**task).count()) continue;
    std::string id = gotext::Sprintf("%s/%v/%s", key->State, key->Priority, key->TaskID);
    if (Error err = queue.Release(id); !err.ok()) {
      klog::Errorf("failed releasing task %s: %s", id, err);
      // One failed release does not keep the remaining tasks from being checked.
      continue;
    }
    klog::Infof("task %q, type %s, originating request %q: released back to queue. %d seconds passed from expiration time",
                entry.key, TaskTypeName(**task), (*task)->GetRequestId(), passed);
  }
  return Error();
}

void RunAdminPass(HTTPQueue& queue) {
  klog::V(6).Info("Checking stuck reserved tasks for queue ", queue.Name());
  auto lock = ReserveLock(queue.backend(), queue.Name());
  if (!lock.ok()) return;
  if (Error err = CheckReservedAndKick(queue); !err.ok()) klog::Error(err.Message());
  if (Error err = ReserveUnLock(queue.backend(), *lock); !err.ok()) {
    klog::Errorf("failed to unlock reserve lock for queue %s: %s", queue.Name(), err);
  }
}

Result<std::map<std::string, InspectedValue>> Inspect(const QueueEtcdBackend& backend) {
  auto all = backend.GetByPrefixWithLimit(std::string(kQueueKeysPrefix), 0);
  if (!all.ok()) return all.error();
  std::map<std::string, InspectedValue> inspected;
  for (ReadyEntry& entry : *all) {
    // Creates the map entry before looking at the value, so a key with an empty value is still
    // listed.
    InspectedValue& value = inspected[entry.key];
    if (entry.value.empty()) continue;
    auto task = Decode(entry.value);
    if (task.ok()) {
      value.task = std::move(*task);
    } else {
      // Data that does not decode is kept as raw text, so it still shows up in the result.
      value.text = std::move(entry.value);
    }
  }
  return inspected;
}

}  // namespace kopa::kopaqueue
