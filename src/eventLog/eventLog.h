// Event records (VM started, template deleted, ...) posted one by one to the
// event-log receiver. Callers hand events over with Send, which never blocks
// and never fails; one sender thread posts them in hand-over order. After a
// failed post the client stops taking events and resends the failed one
// every retry interval until the receiver accepts it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "http_clients/http_clients.h"
#include "platform/base/error.h"
#include "platform/gotext/json.h"
#include "utils/resending_queue.h"

namespace kopa::eventLog {

// The event's fields: text, booleans and integers under text keys.
using EventData = std::map<std::string, gotext::JsonValue>;

struct Event {
  EventData Data;

  std::string Name() const { return "event"; }
  // The JSON text of Data, keys sorted; empty when it cannot be encoded.
  std::string Format() const;
};

// The receiver refused the event; the text is its answer's body.
class EventServerError final : public ErrorNode {
 public:
  explicit EventServerError(std::string message) : message(std::move(message)) {}
  std::string Message() const override { return message; }
  std::string TypeName() const override { return "*eventLog.EventServerError"; }

 private:
  std::string message;
};

class EventSender {
 public:
  virtual ~EventSender() = default;
  virtual Error Send(const Event& event) = 0;
};

// Posts an event as compact JSON to the URL urlFunc gives at that moment;
// only status 200 accepts it.
class RestSender final : public EventSender {
 public:
  RestSender(std::function<std::string()> urlFunc, std::shared_ptr<const http_clients::BaseHttpClient> httpClient)
      : urlFunc(std::move(urlFunc)), httpClient(std::move(httpClient)) {}
  Error Send(const Event& event) override;

 private:
  std::function<std::string()> urlFunc;
  std::shared_ptr<const http_clients::BaseHttpClient> httpClient;
};

// A RestSender over the event-log client singleton.
std::shared_ptr<RestSender> NewRestSender(std::function<std::string()> urlFunc);

struct EventClientOptions {
  size_t queueBufferSize = 100;
  // The pause after each resend of a failed event.
  std::chrono::nanoseconds retryInterval = std::chrono::seconds(5);
};

class EventClient {
 public:
  explicit EventClient(std::shared_ptr<EventSender> sender, EventClientOptions options = {});
  // Ends the sender thread; events still queued are dropped.
  ~EventClient();
  EventClient(const EventClient&) = delete;
  EventClient& operator=(const EventClient&) = delete;

  // Starts the sender thread, once.
  Error Start();
  // Queues the event while the client accepts events. It is dropped while a
  // failed event is being resent, and when the queue is full.
  Error NewEvent(Event event);
  // True while events are accepted.
  bool Running() const { return messagesChannel.Accepting(); }

 private:
  std::shared_ptr<EventSender> sender;
  utils::ResendingQueue<Event> messagesChannel;
  std::mutex mu;
  bool fullReported = false;
  std::once_flag once;
  std::thread thread;
};

// Starts the process's event sender, once: later calls change nothing.
// urlFunc gives the receiver's URL and is asked before every post.
void MakeAgent(std::function<std::string()> urlFunc);

// Adds "time" (Unix seconds) and "machineName" (the host name), replacing
// keys of those names, and queues the event. Does nothing before MakeAgent.
void Send(EventData data);

}  // namespace kopa::eventLog
