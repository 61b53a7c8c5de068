// Housekeeping of the queues: returning lapsed reservations to the ready
// tasks, and listing every queue's tasks.
//
// A node that reserved a task and then went silent leaves it reserved. An
// admin pass over a queue puts every task whose reservation expired more than
// a grace ago back in its place among the ready tasks. Several controller
// processes may share a store; the pass runs under the queue's admin mutex in
// the store, so only one of them works on a queue's reservations at a time
// and a lapsed task is returned once.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kopaqueue/backend.h"
#include "kopaqueue/queue.h"
#include "platform/etcd/mutex.h"
#include "platform/etcd/session.h"

namespace kopa::kopaqueue {

// The admin mutexes live under this prefix and the queue name, apart from
// the queue keys: queue-locks/<name>/.
inline constexpr std::string_view kQueueLocksPrefix = "queue-locks/";
// The lease of an admin mutex's session, kept alive while the pass runs.
inline constexpr std::chrono::seconds kAdminLockTTL{120};

// A held admin mutex and the session it lives on.
struct AdminLock {
  std::shared_ptr<platform::etcd::Session> session;
  std::shared_ptr<platform::etcd::Mutex> mutex;
};

// Takes the admin mutex of the queue named key, waiting for earlier holders
// in any process at most the store's request timeout. On failure the session
// is closed again.
Result<AdminLock> ReserveLock(const QueueEtcdBackend& backend, const std::string& key);
// Releases the mutex (within the request timeout), then closes the session
// whatever came of that; the unlock's error.
Error ReserveUnLock(const QueueEtcdBackend& backend, AdminLock& lock);

// One pass over the queue's reserved tasks: each whose expiry lies more than
// its grace in the past is released. Tasks with expiry 0, empty values and
// values that do not decode are left alone. Only the read's failure is
// returned; a release that fails is logged and tried again next pass.
Error CheckReservedAndKick(HTTPQueue& queue);

// One admin pass: the check under the queue's admin mutex. A pass that
// cannot get the mutex is skipped silently.
void RunAdminPass(HTTPQueue& queue);

// A value under a queue key as inspection shows it: the task, or the stored
// text when it does not decode, or neither for an empty value.
struct InspectedValue {
  std::shared_ptr<const cent_common::Task> task;
  std::optional<std::string> text;
};

// Every task of every queue, ready and reserved, by store key, also of queues
// this process never made.
Result<std::map<std::string, InspectedValue>> Inspect(const QueueEtcdBackend& backend);

}  // namespace kopa::kopaqueue
