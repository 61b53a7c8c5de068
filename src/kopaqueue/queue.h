// HTTPQueue: a named task queue in the store, shared by every controller
// process that uses the same store.
//
// A task is posted under its ready key; a reservation moves it to its
// reserved key in one guarded transaction (backend.h), stamping its
// reservation expiry; Done deletes it; Release moves it back. Reservers take
// their candidates from the queue's ReadyIndex, which a store watch keeps
// current (queue_watch.h: one watch for all the queues of a manager); the
// news it brings wakes callers waiting for work (wakeups.h). Until the index
// has been read (and again while it is being read after the watch ended),
// reservations read the store instead.
//
// Every operation may run on any number of threads, in this and in other
// processes; who gets a task is decided by the store alone.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kopaqueue/backend.h"
#include "kopaqueue/keys.h"
#include "kopaqueue/kopa_queue.h"
#include "kopaqueue/queue_watch.h"
#include "kopaqueue/ready_index.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"

namespace kopa::kopaqueue {

// The priority of a task posted with priority 0.
inline constexpr uint64_t kDefaultPriority = 1000;
// Tasks created longer ago than this are removed by Clean.
inline constexpr int64_t kCleanAgeSeconds = 86400;
// The longest queue name: a name becomes part of every key of its tasks.
inline constexpr size_t kMaxQueueNameBytes = 256;

// Writes the message to standard error and ends the process with status 2.
[[noreturn]] void ExitWithStatus2(const std::string& message);

struct QueueSettings {
  // How long an empty reservation waits for a new task (a batch
  // reservation twice as long).
  std::chrono::nanoseconds reserveTimeout = std::chrono::seconds(10);
  // How long an empty query waits for a new task.
  std::chrono::nanoseconds queryTimeout = std::chrono::seconds(10);
  // Creation times, reservation expiries and task IDs.
  const Clock* clock = &SystemClock();
  // After this many real ends of the queue's watch (compaction, cancellation,
  // an authentication failure; not a lost connection), giveUp runs.
  int watchEndLimit = 100;
  std::function<void(const std::string& message)> giveUp = ExitWithStatus2;
  // The pause before reading the ready tasks again after a failed read.
  std::chrono::nanoseconds rereadPause = std::chrono::seconds(1);
};

class HTTPQueue final : public KopaQueue, public std::enable_shared_from_this<HTTPQueue> {
  struct Made {};  // only NewHTTPQueue makes queues

 public:
  HTTPQueue(Made, std::string name, QueueEtcdBackend backend, QueueSettings settings,
            std::shared_ptr<QueueWatch> watch);
  HTTPQueue(const HTTPQueue&) = delete;
  HTTPQueue& operator=(const HTTPQueue&) = delete;

  // --- KopaQueue ---
  Error AddTimeout(const cent_common::TimoutExtensionRequst& request) override;
  Result<bool> Done(const std::string& id) override;
  Result<QueuedTask> Get() override;
  Result<std::map<std::string, std::shared_ptr<cent_common::Task>>> GetAll() override;
  const std::string& Name() const override { return name_; }
  Result<std::string> Post(const cent_common::PostRequest& request) override;
  // Removes the queue's tasks and those of its cancellation queue
  // (<name>-cancellation), and of no other queue.
  Error Purge() override;
  Error Release(const std::string& id) override;
  Result<QueuedTask> Reserve(const cent_common::ReserveRequest& request) override;
  Result<std::map<std::string, std::shared_ptr<cent_common::Task>>> ReserveMany(
      const cent_common::ReserveManyRequest& request) override;
  Result<std::map<std::string, std::shared_ptr<cent_common::Task>>> ReserveMany(
      const cent_common::ReserveManyRequest& request, const TakenForGood& forGood) override;
  // In matching.cpp.
  Result<QueuedTask> Query(const Context& ctx, const cent_common::QueueQuery& query) override;

  // --- housekeeping ---
  // As Get, with the stored text in place of the task.
  Result<std::pair<std::string, std::string>> GetString();
  // Removes tasks created more than a day ago, and values that are no task.
  // While the watch follows the store it knows them without a read.
  Error Clean();

  // This queue as one request sees it: its store calls end with the store
  // context of ctx (db::etcd::WithStoreDeadline), its tasks and waiters are
  // the queue's own.
  std::shared_ptr<HTTPQueue> Within(const Context& ctx) const;
  std::shared_ptr<KopaQueue> ForRequest(const Context& ctx) override { return Within(ctx); }

  // --- for the operations built on top (matching, the admin loop) ---
  const QueueEtcdBackend& backend() const { return backend_; }
  ReadyIndex& readyIndex() { return slot_->ready; }
  QueueSlot& slot() { return *slot_; }
  const QueueSettings& settings() const { return settings_; }
  // Reservations and queries waiting on the queue now.
  size_t waiting() { return slot_->reservers.waiting() + slot_->queries.waiting(); }
  // queue/<name>/ready/ and queue/<name>/reserved/.
  std::string prefix() const { return StatePrefix(name_, kReady); }
  std::string reservedPrefix() const { return StatePrefix(name_, kReserved); }
  // A new task ID: post time in nanoseconds (rising within the process),
  // "_", a new request ID.
  Result<std::string> createJobID() const;

  // A ready task made ready to move to its reserved key: expiry now + timeout
  // (0 when timeout is not above 0).
  struct Reservation {
    QueueKey reserved;
    std::string new_value;
    std::shared_ptr<cent_common::Task> task;
    bool for_good = false;  // deleted, not moved: new_value is not written
    // Where the task goes (none when taken for good), and its queue ID.
    std::string NewKey() const { return for_good ? std::string() : reserved.getKey(); }
    std::string QueueID() const;
  };
  // Why a ready entry cannot be reserved.
  struct Unreservable {
    enum class Why { kKey, kDecode, kEncode } why;
    Error cause{};          // ok when the value held no task
    QueueKey reserved{};    // the parsed key, state "reserved" (kDecode, kEncode)
    std::string requestId{};  // kEncode
  };
  // A task that forGood accepts (when given) is taken for good as it is.
  std::variant<Reservation, Unreservable> prepareReservation(const std::string& key, const std::string& taskBody,
                                                             std::chrono::nanoseconds timeout,
                                                             const TakenForGood* forGood = nullptr) const;
  // prepareReservation with the batch reservation's errors. The value is
  // never part of them: it may hold secrets nobody can redact.
  std::variant<Reservation, Error> transformTask(const std::string& key, const std::string& taskBody,
                                                 std::chrono::nanoseconds timeout,
                                                 const TakenForGood* forGood = nullptr) const;

 private:
  enum class TakeOutcome { kTaken, kLost, kSetAside };

  // One pass over the candidates; nullopt when none could be taken.
  Result<std::optional<QueuedTask>> takeOne(const std::string& procID, std::chrono::nanoseconds timeout);
  Result<std::map<std::string, std::shared_ptr<cent_common::Task>>> takeMany(const std::string& procID,
                                                                             size_t count,
                                                                             std::chrono::nanoseconds timeout,
                                                                             const TakenForGood& forGood);
  // Moves one candidate; on kTaken fills taken.
  Result<TakeOutcome> tryTake(const std::string& procID, const ReadyEntry& entry, std::chrono::nanoseconds timeout,
                              bool indexed, QueuedTask& taken);
  // Logs why an entry was set aside (once per entry when indexed).
  void setAside(const std::string& procID, const ReadyEntry& entry, const std::string& why, bool indexed);
  // Waits for the next announced task until the deadline; false when it
  // passed.
  bool waitForTaskWithTimeout(uint64_t& seen, std::chrono::steady_clock::time_point deadline,
                              const std::string& procID);
  void deleteCancelled(const std::vector<std::string>& ids);

  // A ready task this process wrote: into the index, and a waiter woken at
  // once rather than when the watch brings it (the watch then announces it
  // no second time).
  void notePut(const ReadyEntry& entry);

  const std::string name_;
  const QueueEtcdBackend backend_;
  const QueueSettings settings_;
  const std::shared_ptr<QueueWatch> watch_;
  const std::shared_ptr<QueueSlot> slot_;
  ReadyIndex& index_;

  friend Result<std::shared_ptr<HTTPQueue>> NewHTTPQueue(std::shared_ptr<QueueWatch> watch, std::string name,
                                                         QueueEtcdBackend backend, QueueSettings settings);
};

// Names of at most kMaxQueueNameBytes of printable UTF-8 that can be an
// element of a store key (keys.h).
Error CheckQueueName(std::string_view name);

// Checks the name and makes the queue, with a watch of its own; the store is
// first asked by the watch's thread. ctx ends the watch.
Result<std::shared_ptr<HTTPQueue>> NewHTTPQueue(const Context& ctx, std::string name, QueueEtcdBackend backend,
                                                QueueSettings settings = {});
// The same, on a watch that follows this queue among others.
Result<std::shared_ptr<HTTPQueue>> NewHTTPQueue(std::shared_ptr<QueueWatch> watch, std::string name,
                                                QueueEtcdBackend backend, QueueSettings settings);

}  // namespace kopa::kopaqueue
