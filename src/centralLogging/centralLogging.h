// Ships the process's own log output to a central log receiver: the
// logger's per-severity links in the log directory are followed (through
// their rotations), new lines are gathered into chunks of about 8 KiB or what
// came before a quiet period, and one sender thread posts the chunks in
// order. After a failed post the client stops taking chunks and resends the
// failed one every retry interval until the receiver accepts it; meanwhile
// the followers offer their refused chunks again every second, up to 100
// times, then drop them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http_clients/http_clients.h"
#include "platform/base/error.h"
#include "platform/base/fields.h"
#include "platform/tail/follower.h"
#include "utils/resending_queue.h"

namespace kopa::centralLogging {

// One chunk as the receiver gets it.
struct Message {
  static constexpr std::string_view kGoName = "Message";
  std::string MachineName;
  std::string Service;
  std::string Host;
  // Whole lines, each ended by a line feed.
  std::string Content;

  // "<host> (<machine>) <content> "
  std::string Format() const;
  std::string Name() const { return Service; }

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("MachineName", self.MachineName, {.json = "machine_name"});
    v("Service", self.Service, {.json = "service"});
    v("Host", self.Host, {.json = "host"});
    v("Content", self.Content, {.json = "content"});
  }
};

// The receiver's answer.
struct StandardResponse {
  static constexpr std::string_view kGoName = "StandardResponse";
  std::string Status;
  std::string Message;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Status", self.Status, {.json = "status"});
    v("Message", self.Message, {.json = "message"});
  }
};

class MessageSender {
 public:
  virtual ~MessageSender() = default;
  virtual Error Send(Message message) = 0;
};

// Posts a chunk to "<urlFunc()>/log" (or to serverUrl when urlFunc is
// unset); the receiver accepts it with 200 and "status" exactly "OK".
class RestSender final : public MessageSender {
 public:
  RestSender(std::string serverUrl, std::function<std::string()> urlFunc, std::string machineName,
             std::string serviceName, std::shared_ptr<const http_clients::BaseHttpClient> httpClient)
      : serverUrl(std::move(serverUrl)),
        urlFunc(std::move(urlFunc)),
        machineName(std::move(machineName)),
        serviceName(std::move(serviceName)),
        httpClient(std::move(httpClient)) {}

  Error Send(Message message) override;
  std::string logServerUrl() const;

 private:
  std::string serverUrl;
  std::function<std::string()> urlFunc;
  std::string machineName;
  std::string serviceName;
  std::shared_ptr<const http_clients::BaseHttpClient> httpClient;
};

// A RestSender over the log-agent client singleton, with this machine's host name.
std::shared_ptr<RestSender> NewRestSenderWithDynamicUrl(std::function<std::string()> urlFunc,
                                                        std::string serviceName);

// "Client is paused": the client is not taking chunks now.
class ClientPausedError final : public ErrorNode {
 public:
  std::string Message() const override { return "Client is paused"; }
  std::string TypeName() const override { return "*centralLogging.ClientPausedError"; }
};

struct MessagesClientOptions {
  size_t queueSize = 100;
  // The pause after each resend of a failed chunk.
  std::chrono::nanoseconds retryInterval = std::chrono::seconds(5);
};

class MessagesClient {
 public:
  explicit MessagesClient(std::shared_ptr<MessageSender> sender, MessagesClientOptions options = {});

  // Runs the sender loop in the calling thread until Stop; once per client.
  Error Start();
  // Queues the chunk, waiting while the queue is full. ClientPausedError
  // while the loop has not started or a failed chunk is being resent; after
  // Stop the chunk is dropped without an error.
  Error NewMessage(Message message);
  // Ends the sender loop; later chunks are dropped.
  void Stop();
  bool Running() const { return messagesChannel.Accepting(); }

 private:
  std::shared_ptr<MessageSender> sender;
  utils::ResendingQueue<Message> messagesChannel;
  std::once_flag once;
};

struct LogAgentOptions {
  // A chunk goes out after this long without a new line.
  std::chrono::nanoseconds quietPeriod = std::chrono::seconds(5);
  // How long a follower waits before offering a refused chunk again.
  std::chrono::nanoseconds pausedRetryInterval = std::chrono::seconds(1);
  // How often the followed files are looked at while nothing comes.
  std::chrono::nanoseconds pollInterval = std::chrono::milliseconds(250);
  MessagesClientOptions client;
};

class LogAgent {
 public:
  LogAgent(std::shared_ptr<MessageSender> sender, std::string logDir, std::vector<std::string> ignoreSuffixes,
           LogAgentOptions options = {});
  // Stops and waits for the agent's threads.
  ~LogAgent();
  LogAgent(const LogAgent&) = delete;
  LogAgent& operator=(const LogAgent&) = delete;

  // Starts the sender and one follower thread per log link found in the log
  // directory now; the directory's read error is returned and nothing runs.
  Error Run();
  // Ends the followers and the sender; lines not yet accepted are lost.
  void Stop();

 private:
  void tailFileAndSendLines(const std::string& path);
  // Hands the chunk to the client, offering it again while the client is
  // paused; the buffer is emptied.
  void flush(std::string& buffer);
  // Waits for d; true when the agent stops meanwhile.
  bool WaitStopping(std::chrono::nanoseconds d);

  std::unique_ptr<MessagesClient> client;
  std::string logDir;
  std::atomic<bool> running{false};
  std::vector<std::string> ignoreSuffixes;
  LogAgentOptions options;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::vector<platform::tail::Follower*> followers;
  std::vector<std::thread> threads;
};

// The program's agent: chunks posted to "<urlFunc()>/log" as serviceName.
std::unique_ptr<LogAgent> NewLogAgentWithDynamicUrl(std::function<std::string()> urlFunc, std::string logDir,
                                                    std::string serviceName, std::vector<std::string> ignoreSuffixes,
                                                    LogAgentOptions options = {});

}  // namespace kopa::centralLogging
