// What this process knows of the queues in the store, kept current by one
// store watch over all of them: the ready and reserved tasks of each queue,
// and who waits on it. Reservations and queries take their candidates from
// here instead of reading the store, waiters are woken by the news the watch
// (or this process's own writes) brings, and housekeeping finds lapsed
// reservations and stale tasks without a store request. One watch and one
// thread serve every queue, whatever their number.
//
//   auto watch = std::make_shared<QueueWatch>(ctx, backend, "queue/", settings);
//   std::shared_ptr<QueueSlot> cmd = watch->Slot("cmd");
//
// Until the first read of the tasks has completed (and again while they are
// read after the watch ended), the indexes are not synced and callers read
// the store instead.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kopaqueue/backend.h"
#include "kopaqueue/ready_index.h"
#include "kopaqueue/reserved_index.h"
#include "kopaqueue/wakeups.h"
#include "platform/base/context.h"

namespace kopa::kopaqueue {

struct QueueSettings;

// One queue as this process knows it.
struct QueueSlot {
  explicit QueueSlot(std::string name) : name(std::move(name)) {}
  QueueSlot(const QueueSlot&) = delete;
  QueueSlot& operator=(const QueueSlot&) = delete;

  // count tasks became ready: as many reservations wake, and the queries.
  void Announce(size_t count);
  // No task known in either state, and nobody waits.
  bool Idle();

  const std::string name;
  ReadyIndex ready;
  ReservedIndex reserved;
  ReserveWaiters reservers;
  QueryWakeups queries;
};

class QueueWatch {
 public:
  // Starts following every queue under prefix ("queue/" for all of them,
  // "queue/<name>/" for one); the store is first asked by the watch's
  // thread. ctx ends the watch.
  QueueWatch(const Context& ctx, QueueEtcdBackend backend, std::string prefix, const QueueSettings& settings);
  // Stops the watch.
  ~QueueWatch();
  QueueWatch(const QueueWatch&) = delete;
  QueueWatch& operator=(const QueueWatch&) = delete;

  // The queue of that name, made empty on first use.
  std::shared_ptr<QueueSlot> Slot(const std::string& name);
  // The queues with a reservation that expired more than its grace before
  // now (Unix seconds).
  std::vector<std::string> Lapsed(int64_t now);
  // Forgets the queues nobody else holds on to that are idle.
  void Prune();
  size_t queues();

 private:
  void Run();
  // Reads every task into the slots; the revision of the read.
  Result<int64_t> ReadAll();
  void Apply(const etcdv3::WatchResponse& response);
  // With mu_ held.
  std::shared_ptr<QueueSlot>& SlotLocked(const std::string& name);

  const QueueEtcdBackend backend_;
  const std::string prefix_;
  const int watchEndLimit_;
  const std::function<void(const std::string& message)> giveUp_;
  const std::chrono::nanoseconds rereadPause_;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<QueueSlot>> slots_;
  // The revision slots made now start from while the watch follows the
  // store; 0 while it does not.
  int64_t synced_revision_ = 0;

  Context ctx_;
  std::function<void()> cancel_;
  std::thread thread_;
};

}  // namespace kopa::kopaqueue
