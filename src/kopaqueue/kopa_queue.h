// KopaQueue: one named, persistent task queue, as the controller and the
// queue HTTP API use it. Tasks are named by queue IDs (keys.h) within their
// queue.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "cent_common/queue_requests.h"
#include "cent_common/task.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/result.h"

namespace kopa::kopaqueue {

// Tells the tasks that a batch reservation may take for good (see
// KopaQueue::ReserveMany).
using TakenForGood = std::function<bool(const cent_common::Task&)>;

// A task with its queue ID; both empty when there was no task.
struct QueuedTask {
  std::shared_ptr<cent_common::Task> task;
  std::string id;
};

class KopaQueue {
 public:
  virtual ~KopaQueue() = default;

  // Moves the reservation expiry of the task to now + Timeout.
  virtual Error AddTimeout(const cent_common::TimoutExtensionRequst& request) = 0;
  // Deletes the task: completes a reserved one, withdraws a ready one. False
  // when there was no such task.
  virtual Result<bool> Done(const std::string& id) = 0;
  // The next ready task, left in place.
  virtual Result<QueuedTask> Get() = 0;
  // Every task of the queue, ready and reserved: store key to task (null
  // when the value does not decode).
  virtual Result<std::map<std::string, std::shared_ptr<cent_common::Task>>> GetAll() = 0;
  virtual const std::string& Name() const = 0;
  // Stores the task as ready and returns its queue ID.
  virtual Result<std::string> Post(const cent_common::PostRequest& request) = 0;
  // Removes every task of the queue.
  virtual Error Purge() = 0;
  // Puts a reserved task back in its place among the ready tasks.
  virtual Error Release(const std::string& id) = 0;
  // Takes the next ready task, waiting a bounded time when there is none.
  virtual Result<QueuedTask> Reserve(const cent_common::ReserveRequest& request) = 0;
  // Takes up to Count ready tasks at once; queue ID to task.
  virtual Result<std::map<std::string, std::shared_ptr<cent_common::Task>>> ReserveMany(
      const cent_common::ReserveManyRequest& request) = 0;
  // As ReserveMany; the tasks that forGood accepts are deleted instead of
  // moved to their reserved key, and come under their ready queue IDs. For
  // tasks that a later one of their kind makes obsolete: writing them again
  // only to keep them for a taker that may crash is not worth the store's
  // space.
  virtual Result<std::map<std::string, std::shared_ptr<cent_common::Task>>> ReserveMany(
      const cent_common::ReserveManyRequest& request, const TakenForGood& forGood) = 0;
  // Reserves the ready start request that fits the asking node best
  // (matching.h), waiting a bounded time when there is none; ctx carries the
  // caller's user.
  virtual Result<QueuedTask> Query(const Context& ctx, const cent_common::QueueQuery& query) = 0;
  // This queue with its store calls ending with the store deadline of ctx
  // (db::etcd::WithStoreDeadline), for the calls made for one request. A
  // queue that cannot bind its calls is itself (not owned).
  virtual std::shared_ptr<KopaQueue> ForRequest(const Context& /*ctx*/) {
    return std::shared_ptr<KopaQueue>(std::shared_ptr<KopaQueue>(), this);
  }
};

}  // namespace kopa::kopaqueue
