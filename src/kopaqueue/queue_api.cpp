/*
 * Serves the queue operations over HTTP. RegisterRoutes binds each path and method to a handler
 * and puts a store deadline on the request before the handler runs. A handler that takes a body
 * decodes it first, then finds the path's queue with queueGuard, runs one queue operation inside
 * Timed and writes the result as a reply envelope. Whichever step fails has already written the
 * answer, so the handler must return at once. Errors from the queue operation itself go to
 * response::InternalError, wrapped with the operation and the queue's name.
 */
#include "kopaqueue/queue_api.h"

#include <chrono>
#include <map>

#include "internal/controller/metrics/metrics.h"
#include "internal/handlers/ids.h"
#include "internal/handlers/json_body.h"
#include "klog/bounded.h"
#include "klog/klog.h"
#include "kopaqueue/admin.h"
#include "kopaqueue/task_forms.h"
#include "kopaqueue/values.h"
#include "platform/gotext/json.h"
#include "platform/gotext/print.h"
#include "response/response.h"

namespace kopa::kopaqueue {

namespace http = platform::http;

namespace {

// Two overloads let Timed judge either kind of outcome: some queue operations return a bare Error,
// others a Result with a value.
bool Failed(const Error& err) { return !err.ok(); }
template <class T>
bool Failed(const Result<T>& result) {
  return !result.ok();
}

// Reads the first JSON value of the body into record; on failure answers the
// parse failure, with 400, or 413 for a body longer than limit, and returns
// false.
template <class T>
bool decode(http::ResponseWriter& w, http::Request& r, T& record, size_t limit = handlers::kMaxJsonBodyBytes) {
  Error err = handlers::DecodeJsonBody(r, record, limit);
  if (err.ok()) return true;
  response::ClientRequestError(w, handlers::StatusOfBodyError(err), response::MsgFailedToParseJson(err));
  return false;
}

// A TaskResponse of the task, or of nothing.
void AnswerTask(http::ResponseWriter& w, const QueuedTask& taken, const std::function<Error(const Error&)>& onEncode) {
  // An empty queue comes here with a null task. It encodes to an empty text, so the answer is 200
  // with an empty task and id, not an error.
  auto text = Encode(taken.task);
  // The callback runs only when encoding fails, so the error detail, which reads through the task
  // pointer, is not built for an empty answer.
  if (!text.ok()) return response::InternalError(w, onEncode(text.error()));
  response::Success(w, TaskResponse{*text, taken.id});
}

// A JSON object from each key to the JSON text given for it; keys in byte
// order, as Go writes a map.
Result<std::string> JsonObject(const std::map<std::string, std::string>& members) {
  // The values must already be JSON, since they are copied in unquoted; only the keys are quoted
  // here. Members a → 1 and b → null give {"a":1,"b":null}, and no members give {}.
  std::string out = "{";
  for (const auto& [key, json] : members) {
    auto quoted = gotext::MarshalJson(key);
    if (!quoted.ok()) return quoted.error();
    // The opening brace alone has size 1, so a longer text means that a member was written and a
    // comma is due.
    if (out.size() > 1) out += ',';
    out += *quoted + ':' + json;
  }
  return out + "}";
}

}  // namespace

template <class F>
auto QueueAPI::Timed(std::string_view operation, const std::string& queue, F&& op) const {
  // The label may be the shared one instead of the queue's name, so the name itself must not be
  // passed to the metrics below.
  const std::string_view label = queueLabels_->Of(queue);
  // A steady clock keeps the measured time right when the wall clock is set during the operation.
  auto start = std::chrono::steady_clock::now();
  auto result = op();
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  // Failed operations are observed too, so the error counter can be read as a share of this
  // histogram's count. The time includes any wait for a task inside op.
  metrics::QueueRequestDurationHist.WithLabelValues({operation, label}).Observe(elapsed.count());
  if (Failed(result)) metrics::QueueRequestErrorsCnt.WithLabelValues({operation, label}).Inc();
  return result;
}

void QueueAPI::RegisterRoutes(http::Router& router) const {
  // Read once at registration and copied into each route.
  const std::chrono::nanoseconds storeTimeout = queueManager_->etcdBackend().config().RequestTimeout;
  // The store calls made for one request end together: the store timeout
  // after the request arrived and after the longest the route waits for a
  // task.
  auto route = [&](std::string path, std::string_view method, std::string name,
                   void (QueueAPI::*handler)(http::ResponseWriter&, http::Request&) const,
                   std::chrono::nanoseconds wait = {}) {
    router
        .Handle(std::move(path),
                [self = *this, handler, time = wait + storeTimeout](http::ResponseWriter& w, http::Request& r) {
                  // The deadline counts from the arrival, not from now, so time spent before the
                  // handler uses it up. With a wait of 300 ms and a store timeout of 60 s it falls
                  // 60.3 s after arrival. The scoped context is a named local because the request
                  // uses it until the handler returns.
                  const db::etcd::ScopedContext store(db::etcd::WithStoreDeadline(r.context(), r.received + time));
                  r.set_context(store.ctx());
                  (self.*handler)(w, r);
                })
        .Methods({method})
        .Name(std::move(name));
  };
  const QueueSettings& waits = queueManager_->settings();
  // These two fixed paths also fit GET /v1/{queue}, so they are added ahead of it. Only GET is
  // taken: a POST to /v1/status still reserves from a queue named "status", but that queue cannot
  // be peeked at.
  route("/v1/inspect", "GET", "queue_inspect", &QueueAPI::handleInspect);
  route("/v1/status", "GET", "queue_status", &QueueAPI::handleStatus);
  // A batch reservation waits twice as long as a single one.
  route("/v1/{queue}", "POST", "queue_reserve", &QueueAPI::handleReserve, 2 * waits.reserveTimeout);
  // No wait is given for this route and the next four, so their deadline is the store timeout
  // alone.
  route("/v1/{queue}", "PUT", "queue_extend_timeout", &QueueAPI::handleExtendTimeout);
  route("/v1/{queue}", "GET", "queue_get", &QueueAPI::handleGet);
  route("/v1/{queue}", "DELETE", "queue_done", &QueueAPI::handleDone);
  route("/v1/{queue}/task", "DELETE", "queue_release", &QueueAPI::handleRelease);
  route("/v1/{queue}/task", "POST", "queue_post", &QueueAPI::handlePost);
  route("/v1/{queue}/task", "GET", "queue_query", &QueueAPI::handleQuery, waits.queryTimeout);
}

std::shared_ptr<HTTPQueue> QueueAPI::queueGuard(http::ResponseWriter& w, http::Request& r) const {
  // A missing path variable becomes the empty name, which is left to GetHTTPQueue to judge like
  // any other.
  auto name = r.vars().find("queue");
  auto queue = queueManager_->GetHTTPQueue(name == r.vars().end() ? "" : name->second);
  if (!queue.ok()) {
    response::BadRequest(w, queue.error().Message());
    return nullptr;
  }
  // The queue is bound to the request's context, which by now carries the deadline set in
  // RegisterRoutes.
  return (*queue)->Within(r.context());
}

void QueueAPI::handleInspect(http::ResponseWriter& w, http::Request& r) const {
  // A fixed name, not one from the path. It serves to reach the backend and to label the metrics;
  // the inspection itself covers all queues.
  const std::string name = "admin";
  auto queue = queueManager_->GetHTTPQueue(name);
  // The caller did not choose this name, so a failure here is an internal error and not the 400
  // that queueGuard gives.
  if (!queue.ok()) return response::InternalError(w, queue.error());
  auto inspected = Timed("inspect", name, [&] { return Inspect((*queue)->Within(r.context())->backend()); });
  if (!inspected.ok()) {
    return response::InternalError(
        w, gotext::Errorf("handleInspect: Inspect() on queue %q failed: %w", name, inspected.error()));
  }
  std::map<std::string, std::string> members;
  for (const auto& [key, value] : *inspected) {
    // An entry with neither a task nor a text stays null, so its key still shows in the answer.
    Result<std::string> json = std::string("null");
    if (value.task) {
      json = TaskJson(*value.task);
    } else if (value.text) {
      json = gotext::MarshalJson(*value.text);
    }
    if (!json.ok()) return response::InternalError(w, json.error());
    members.emplace(key, std::move(*json));
  }
  auto body = JsonObject(members);
  if (!body.ok()) return response::InternalError(w, body.error());
  // The body is finished JSON and is handed over as a string_view, which goes into the envelope as
  // it is and not as a quoted string.
  response::WriteEnvelope(w, 200, response::kStatusOK, "", std::string_view(*body));
}

void QueueAPI::handleStatus(http::ResponseWriter& w, http::Request&) const {
  // Touches neither queue nor store, so it answers even when the store does not.
  response::WriteEnvelope(w, 200, response::kStatusOK, "running");
}

void QueueAPI::handleReserve(http::ResponseWriter& w, http::Request& r) const {
  // Any non-empty value selects the batch form, "0" included, while "?batch=" reserves singly. The
  // choice comes before the body is read because the two forms decode different records.
  if (!r.Query().Get("batch").empty()) return handleReserveMany(w, r);
  handleReserveSingle(w, r);
}

void QueueAPI::handleReserveSingle(http::ResponseWriter& w, http::Request& r) const {
  cent_common::ReserveRequest request;
  // The body is checked before the queue name, so a request with both wrong is told about the
  // body.
  if (!decode(w, r, request)) return;
  auto queue = queueGuard(w, r);
  if (!queue) return;
  const std::string& name = queue->Name();
  // Finding no task in time is a success with a null task, not a failure, and is not counted as an
  // error.
  auto taken = Timed("reserve", name, [&] { return queue->Reserve(request); });
  if (!taken.ok()) {
    return response::InternalError(w, gotext::Errorf("handleReserveSingle: Reserve() on queue %q failed for %s: %w",
                                                     name, klog::BoundedRecord(request), taken.error()));
  }
  AnswerTask(w, *taken, [&](const Error& err) {
    return gotext::Errorf("handleReserveSingle: Encode() on queue %q failed for task %s: %w", name,
                          TaskDetail(*taken->task), err);
  });
}

void QueueAPI::handleReserveMany(http::ResponseWriter& w, http::Request& r) const {
  cent_common::ReserveManyRequest request;
  if (!decode(w, r, request)) return;
  auto queue = queueGuard(w, r);
  if (!queue) return;
  const std::string& name = queue->Name();
  // A label of its own keeps the longer batch waits out of the times of single reservations.
  auto taken = Timed("reserve-many", name, [&] { return queue->ReserveMany(request); });
  if (!taken.ok()) {
    return response::InternalError(w, gotext::Errorf("handleReserveMany: ReserveMany() on queue %q failed for %s: %w",
                                                     name, klog::BoundedRecord(request), taken.error()));
  }
  // Keyed by task id. If nothing was reserved the map stays empty and the body is {}, not null.
  std::map<std::string, std::string> members;
  for (const auto& [id, task] : *taken) {
    auto json = TaskJson(*task);
    if (!json.ok()) return response::InternalError(w, json.error());
    members.emplace(id, std::move(*json));
  }
  auto body = JsonObject(members);
  if (!body.ok()) return response::InternalError(w, body.error());
  response::WriteEnvelope(w, 200, response::kStatusOK, "", std::string_view(*body));
}

void QueueAPI::handleExtendTimeout(http::ResponseWriter& w, http::Request& r) const {
  cent_common::TimoutExtensionRequst request;
  // The id is checked only after the body has decoded; whichever check fails has written the
  // answer.
  if (!decode(w, r, request) || !handlers::IdFits(w, "id", request.ID)) return;
  auto queue = queueGuard(w, r);
  if (!queue) return;
  const std::string& name = queue->Name();
  // A task that is gone is no error here: the caller gets the same 200 as for an extended one.
  if (Error err = Timed("extend-timeout", name, [&] { return queue->AddTimeout(request); }); !err.ok()) {
    return response::InternalError(w, gotext::Errorf("handleExtendTimeout: AddTimeout() on queue %q failed for %s: %w",
                                                     name, klog::BoundedRecord(request), err));
  }
  response::WriteEnvelope(w, 200, response::kStatusOK, "");
}

void QueueAPI::handleGet(http::ResponseWriter& w, http::Request& r) const {
  auto queue = queueGuard(w, r);
  if (!queue) return;
  const std::string& name = queue->Name();
  // Only looks: the task stays ready, and another caller can still reserve it.
  auto next = Timed("get", name, [&] { return queue->Get(); });
  if (!next.ok()) {
    return response::InternalError(w, gotext::Errorf("handleGet: Get() on queue %q failed: %w", name, next.error()));
  }
  AnswerTask(w, *next, [&](const Error& err) {
    return gotext::Errorf("handleGet: Encode() on queue %q failed for task id %q: %w", name, next->id, err);
  });
}

void QueueAPI::handleDone(http::ResponseWriter& w, http::Request& r) const {
  DoneRequest request;
  if (!decode(w, r, request) || !handlers::IdFits(w, "id", request.ID)) return;
  auto queue = queueGuard(w, r);
  if (!queue) return;
  const std::string& name = queue->Name();
  // Only failure matters here; the value Done returns on success is not sent. A malformed id
  // fails, while a well-formed id of a task that is gone succeeds.
  auto done = Timed("done", name, [&] { return queue->Done(request.ID); });
  if (!done.ok()) {
    return response::InternalError(w, gotext::Errorf("handleDone: Done() on queue %q failed for request %s: %w", name,
                                                     klog::BoundedRecord(request), done.error()));
  }
  response::WriteEnvelope(w, 200, response::kStatusOK, "");
}

void QueueAPI::handleRelease(http::ResponseWriter& w, http::Request& r) const {
  ReleaseRequest request;
  if (!decode(w, r, request) || !handlers::IdFits(w, "id", request.ID)) return;
  auto queue = queueGuard(w, r);
  if (!queue) return;
  const std::string& name = queue->Name();
  // As with Done, releasing a task that is gone answers 200.
  if (Error err = Timed("release", name, [&] { return queue->Release(request.ID); }); !err.ok()) {
    return response::InternalError(w, gotext::Errorf("handleRelease: Release() on queue %q failed for %s: %w", name,
                                                     klog::BoundedRecord(request), err));
  }
  response::WriteEnvelope(w, 200, response::kStatusOK, "released");
}

void QueueAPI::handlePost(http::ResponseWriter& w, http::Request& r) const {
  PostHTTPRequest request;
  // The task is stored whole: a body longer than the store takes is 413.
  if (!decode(w, r, request, handlers::kMaxStoredJsonBodyBytes) || !handlers::IdFits(w, "cancels", request.Cancels)) {
    return;
  }
  auto queue = queueGuard(w, r);
  if (!queue) return;
  const std::string& name = queue->Name();
  // The task may hold passwords and scripts: the log shows its size only.
  PostHTTPRequest shown = request;
  // The size is that of the Base64 text, not of the decoded task: a text of 1200 characters is
  // shown as [REDACTED 1200 bytes]. Errors below must print this copy and never request.
  shown.Task = gotext::Sprintf("[REDACTED %d bytes]", request.Task.size());
  // Decoding first keeps a text that is no task out of the store. Such a text is answered with
  // 500, not 400.
  auto task = Decode(request.Task);
  if (!task.ok()) {
    return response::InternalError(w, gotext::Errorf("handlePost: Decode() on queue %q failed for %s: %w", name,
                                                     klog::BoundedRecord(shown), task.error()));
  }
  // The body's priority is not passed on.
  cent_common::PostRequest post{*task, request.TTL, request.Cancels};
  auto id = Timed("post", name, [&] { return queue->Post(post); });
  if (!id.ok()) {
    return response::InternalError(w, gotext::Errorf("handlePost: Post() on queue %q failed for %s: %w", name,
                                                     klog::BoundedRecord(shown), id.error()));
  }
  response::Success(w, PostResponse{*id});
}

void QueueAPI::handleQuery(http::ResponseWriter& w, http::Request& r) const {
  cent_common::QueueQuery query;
  if (!decode(w, r, query) || !handlers::IdFits(w, "node_id", query.NodeID)) return;
  auto queue = queueGuard(w, r);
  if (!queue) return;
  const std::string& name = queue->Name();
  auto taken = Timed("query", name, [&] { return queue->Query(r.context(), query); });
  if (!taken.ok()) {
    return response::InternalError(w, gotext::Errorf("handleQuery: Query() on queue %q failed for %s: %w", name,
                                                     klog::BoundedRecord(query), taken.error()));
  }
  // A null task means that nothing fitted the node: there is nothing to log or report, but the
  // empty answer below is still sent.
  if (taken->task) {
    klog::Infof("nodeId %q reserving taskId %q originated by requestId %q", query.NodeID, taken->id,
                taken->task->GetRequestId());
    // Runs after the reservation is made and before the answer is written, so a slow callback
    // delays the node. The callback is optional, hence the test.
    if (queryTaken_) queryTaken_(name, query.NodeID, *taken->task);
  }
  AnswerTask(w, *taken, [&](const Error& err) {
    return gotext::Errorf("handleQuery: Encode() on queue %q failed for task %s: %w", name, TaskDetail(*taken->task),
                          err);
  });
}

}  // namespace kopa::kopaqueue
