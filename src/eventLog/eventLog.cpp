/*
 * Takes event records from callers and posts them from a thread of their own. Send stamps the
 * record and passes it to the process's one EventClient, whose queue hands it to RestSender::Send
 * on the sender thread. The Error returned there steers the queue: an empty one finishes the
 * event, any other makes the queue try it again.
 */
#include "eventLog/eventLog.h"

#include "klog/klog.h"
#include "platform/base/clock.h"
#include "utils/hostname.h"
#include "utils/panic.h"

namespace kopa::eventLog {
namespace {

// The receiver's answers are read up to this size.
constexpr size_t kMaxAnswerBytes = 1 << 20;

}  // namespace

std::string Event::Format() const { return gotext::MarshalJson(Data).value_or(""); }

Error RestSender::Send(const Event& event) {
  Result<std::string> body = gotext::MarshalJson(event.Data);
  if (!body.ok()) {
    // Resending cannot help an event without a JSON form; it would only hold
    // back every later event.
    klog::Errorf("dropping an event that cannot be encoded: %s", body.error());
    return Error();
  }
  if (!httpClient) return NewError("the event log HTTP client is not available");
  // The URL is asked for at every attempt, so a resend follows a receiver that has moved.
  Result<http_clients::http::ClientResponse> answer = httpClient->Post(urlFunc(), "application/json", *body);
  if (!answer.ok()) return answer.error();
  // The body is read before the status is looked at, but a read error counts only when the status
  // is not 200.
  Result<std::string> text = http_clients::http::ReadAnswer(answer->body(), kMaxAnswerBytes);
  if (answer->status_code == 200) return Error();
  if (!text.ok()) return text.error();
  return MakeError<EventServerError>(std::move(*text));
}

std::shared_ptr<RestSender> NewRestSender(std::function<std::string()> urlFunc) {
  return std::make_shared<RestSender>(std::move(urlFunc), http_clients::GetEventLogClient());
}

// The queue's callback holds this, so the object must stay where it was built. Inside it,
// this->sender means the member; the constructor parameter of the same name has been moved from.
EventClient::EventClient(std::shared_ptr<EventSender> sender, EventClientOptions options)
    : sender(std::move(sender)),
      messagesChannel([this](const Event& e) { return this->sender->Send(e); }, options.queueBufferSize,
                      options.retryInterval) {}

EventClient::~EventClient() {
  // Stop has to come first, or join would wait for a Run that does not end.
  messagesChannel.Stop();
  if (thread.joinable()) thread.join();
}

Error EventClient::Start() {
  std::call_once(once, [this] {
    // Accepting starts before the thread does, so an event offered right after Start is not lost.
    messagesChannel.StartAccepting();
    thread = std::thread([this] { utils::OutputPanicAndExit([this] { messagesChannel.Run(); }); });
  });
  return Error();
}

Error EventClient::NewEvent(Event event) {
  const auto offer = messagesChannel.TryPush(std::move(event));
  // The lock guards only fullReported, which limits the warning to one per full spell: 50 refusals
  // in a row log one line, and the next queued event arms it again.
  std::lock_guard lock(mu);
  if (offer == utils::ResendingQueue<Event>::Offer::kFull) {
    if (!fullReported) klog::Warning("event queue is full: dropping events until the receiver catches up");
    fullReported = true;
  } else if (offer == utils::ResendingQueue<Event>::Offer::kQueued) {
    fullReported = false;
  }
  return Error();
}

namespace {

std::once_flag agentOnce;
std::atomic<EventClient*> instance{nullptr};

}  // namespace

void MakeAgent(std::function<std::string()> urlFunc) {
  std::call_once(agentOnce, [&] {
    // Lives as long as the process.
    auto* client = new EventClient(NewRestSender(std::move(urlFunc)));
    (void)client->Start();
    // Published only after Start, so a Send that sees the pointer finds a client that already
    // accepts events.
    instance.store(client);
  });
}

void Send(EventData data) {
  EventClient* client = instance.load();
  if (client == nullptr) return;
  // Stamped at hand-over, so an event that is resent for minutes keeps its original time.
  data["time"] = SystemClock().Now().Unix();
  data["machineName"] = utils::Hostname();
  (void)client->NewEvent(Event{std::move(data)});
}

}  // namespace kopa::eventLog
