// The queue HTTP API of the node agents: nine routes over the queues of a
// queue manager, mounted by start-up under "/queue".
//
//   GET    /v1/inspect       queue_inspect         every task of every queue
//   GET    /v1/status        queue_status          "running"
//   POST   /v1/{queue}       queue_reserve         one task (?batch=1: up to "count")
//   PUT    /v1/{queue}       queue_extend_timeout  a reservation made longer
//   GET    /v1/{queue}       queue_get             the next ready task, left in place
//   DELETE /v1/{queue}       queue_done            a task completed
//   DELETE /v1/{queue}/task  queue_release         a reserved task put back
//   POST   /v1/{queue}/task  queue_post            a task posted
//   GET    /v1/{queue}/task  queue_query           the start request that fits a node
//
// Route names are also permission names. Every answer is the reply envelope;
// tasks travel as the Base64 text of their typed stream, except in the batch
// reserve and inspect answers, which hold them as JSON objects. Each queue
// operation is timed and its failures counted by operation and queue, the
// queue's own label kept for the first metrics::kMaxQueueLabels queues.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/controller/metrics/metrics.h"
#include "kopaqueue/manager.h"
#include "platform/base/fields.h"
#include "platform/http/router.h"

namespace kopa::kopaqueue {

// The body of a post.
struct PostHTTPRequest {
  static constexpr std::string_view kGoName = "PostHTTPRequest";
  std::string Task;  // the Base64 text of the task's typed stream
  std::chrono::nanoseconds TTL{0};
  int64_t Priority = 0;  // accepted and not used
  std::vector<std::string> Cancels;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Task", self.Task, {.json = "task"});
    v("TTL", self.TTL, {.json = "ttl"});
    v("Priority", self.Priority, {.json = "priority", .omitempty = true});
    v("Cancels", self.Cancels, {.json = "cancels"});
  }
};

// Told of each task a node takes by query, before the node is: the queue's
// name, the asking node's id and the task.
using QueryTaken =
    std::function<void(const std::string& queue, const std::string& nodeID, const cent_common::Task& task)>;

class QueueAPI {
 public:
  // The manager must outlive the routes.
  explicit QueueAPI(HTTPQueueManager& queueManager, QueryTaken queryTaken = {})
      : queueManager_(&queueManager), queryTaken_(std::move(queryTaken)) {}

  // Adds the nine routes, in the order of the table above; the routes hold a
  // copy of this object.
  void RegisterRoutes(platform::http::Router& router) const;

  void handleInspect(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  void handleStatus(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  void handleReserve(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  void handleExtendTimeout(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  void handleGet(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  void handleDone(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  void handleRelease(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  void handlePost(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  void handleQuery(platform::http::ResponseWriter& w, platform::http::Request& r) const;

 private:
  void handleReserveSingle(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  void handleReserveMany(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  // The queue named by the path; answers 400 and gives null for a name that
  // cannot be a queue.
  std::shared_ptr<HTTPQueue> queueGuard(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  // Calls op, observing how long it took and counting its failure under the
  // operation's label and the queue's.
  template <class F>
  auto Timed(std::string_view operation, const std::string& queue, F&& op) const;

  HTTPQueueManager* queueManager_;
  QueryTaken queryTaken_;
  // Shared by the copies the routes hold.
  std::shared_ptr<metrics::BoundedLabel> queueLabels_ =
      std::make_shared<metrics::BoundedLabel>(metrics::kMaxQueueLabels, metrics::kOtherQueues);
};

}  // namespace kopa::kopaqueue
