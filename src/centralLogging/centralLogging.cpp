/*
 * Follows log links, gathers their lines into chunks and posts these as JSON over HTTP.
 * LogAgent::Run starts one thread for the client's sender loop and one per link; each follower
 * thread fills its own buffer, and flush hands it through MessagesClient to the queue, whose loop
 * calls the sender. Stop ends the queue and the followers, and the destructor then joins the
 * threads. The mutex mu guards the stopping flag and the list of live followers.
 */
#include "centralLogging/centralLogging.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "klog/klog.h"
#include "platform/filepath/path.h"
#include "platform/gotext/json.h"
#include "platform/gotext/print.h"
#include "utils/hostname.h"
#include "utils/panic.h"

namespace kopa::centralLogging {

using gotext::Errorf;

namespace {

// A threshold, not a limit: it is tested after a whole line is added, so a chunk can be larger.
// With 1001-byte lines, eight give 8008 and the ninth sends 9009 bytes.
constexpr size_t kChunkSize = 8192;
// The log server's answers are read up to this size.
constexpr size_t kMaxAnswerBytes = 1 << 20;
constexpr int kPausedRetries = 100;

}  // namespace

std::string Message::Format() const { return gotext::Sprintf("%s (%s) %s ", Host, MachineName, Content); }

// urlFunc is asked on each call, so a changed address takes effect at the next post. A failed Send
// asks again for its error text.
std::string RestSender::logServerUrl() const { return urlFunc ? gotext::Sprintf("%s/log", urlFunc()) : serverUrl; }

// The message is taken by value, so filling in the machine and service names leaves the caller's
// copy as it was; what the caller put in those two fields is overwritten.
Error RestSender::Send(Message message) {
  message.MachineName = machineName;
  message.Service = serviceName;
  Result<std::string> body = gotext::EncodeJson(message);
  if (!body.ok()) return Errorf("failed to encode message: %w", body.error());
  if (!httpClient) return NewError("the log agent HTTP client is not available");
  Result<http_clients::http::ClientResponse> answer =
      httpClient->Post(logServerUrl(), "application/json", std::move(*body));
  if (!answer.ok()) return Errorf("failed to send log message to %q: %w", logServerUrl(), answer.error());
  Result<std::string> text = http_clients::http::ReadAnswer(answer->body(), kMaxAnswerBytes);
  // The body has been read by now, but a read error counts only with a 200; another status is
  // reported without it.
  if (answer->status_code != 200) {
    return gotext::Errorf("failed to send log message to %q: server responded with status code %q", logServerUrl(),
                          answer->status);
  }
  StandardResponse response;
  Error err = text.ok() ? gotext::DecodeJson(*text, response) : text.error();
  if (!err.ok()) return Errorf("failed to decode response from log server %q: %w", logServerUrl(), err);
  if (response.Status != "OK") {
    return Errorf("failed to send log message to %q, server response was: %s %s", logServerUrl(), response.Status,
                  response.Message);
  }
  return Error();
}

std::shared_ptr<RestSender> NewRestSenderWithDynamicUrl(std::function<std::string()> urlFunc,
                                                        std::string serviceName) {
  return std::make_shared<RestSender>("", std::move(urlFunc), utils::Hostname(), std::move(serviceName),
                                      http_clients::GetLogAgentClient());
}

// The queue's callback holds this and reads the member sender, since the parameter of that name
// has been moved from. sender is declared before the queue, so it is built first and destroyed
// last.
MessagesClient::MessagesClient(std::shared_ptr<MessageSender> sender, MessagesClientOptions options)
    : sender(std::move(sender)),
      messagesChannel([this](const Message& m) { return this->sender->Send(m); }, options.queueSize,
                      options.retryInterval) {}

Error MessagesClient::Start() {
  // Run keeps the thread until Stop, so accepting must be switched on before it. A second caller
  // of Start waits here until the first one's loop has ended.
  std::call_once(once, [this] {
    messagesChannel.StartAccepting();
    messagesChannel.Run();
  });
  return Error();
}

Error MessagesClient::NewMessage(Message message) {
  using Offer = utils::ResendingQueue<Message>::Offer;
  // Just the paused outcome becomes an error; a chunk dropped after Stop looks like success to the
  // caller.
  if (messagesChannel.Push(std::move(message)) == Offer::kPaused) return MakeError<ClientPausedError>();
  return Error();
}

void MessagesClient::Stop() { messagesChannel.Stop(); }

LogAgent::LogAgent(std::shared_ptr<MessageSender> sender, std::string logDir, std::vector<std::string> ignoreSuffixes,
                   LogAgentOptions options)
    : client(std::make_unique<MessagesClient>(std::move(sender), options.client)),
      logDir(std::move(logDir)),
      ignoreSuffixes(std::move(ignoreSuffixes)),
      options(options) {}

LogAgent::~LogAgent() {
  // Stop must come before the joins, as the threads loop until they are told to end.
  Stop();
  for (std::thread& t : threads) t.join();
}

void LogAgent::Stop() {
  running.store(false);
  client->Stop();
  std::lock_guard lock(mu);
  // The flag is set and the list walked under one lock. A follower thread therefore either sees
  // stopping and returns, or is already listed and gets its Stop here.
  stopping = true;
  for (platform::tail::Follower* f : followers) f->Stop();
  cv.notify_all();
}

bool LogAgent::WaitStopping(std::chrono::nanoseconds d) {
  std::unique_lock lock(mu);
  // The predicate returns at once if the agent is already stopping, and spurious wake-ups do not
  // cut the wait short.
  return cv.wait_for(lock, d, [this] { return stopping; });
}

Error LogAgent::Run() {
  klog::Info("Starting log agent");
  running.store(true);
  threads.emplace_back([this] { utils::OutputPanicAndExit([this] { (void)client->Start(); }); });

  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(logDir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return Errorf("open %s: %s", logDir, ec.message());
  std::sort(names.begin(), names.end());
  std::vector<std::string> paths;
  for (const std::string& name : names) {
    const std::string path = platform::filepath::Join(logDir, name);
    struct stat st;
    // lstat looks at the link itself. With stat, a link to a regular file would count as a regular
    // file and be skipped below.
    if (::lstat(path.c_str(), &st) != 0) return Errorf("lstat %s: %s", path, std::strerror(errno));
    // The logger's links to its current files; its files themselves are
    // reached through them.
    if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode) || name.starts_with(".")) continue;
    if (std::any_of(ignoreSuffixes.begin(), ignoreSuffixes.end(),
                    [&](const std::string& suffix) { return name.ends_with(suffix); })) {
      continue;
    }
    paths.push_back(path);
  }
  // Followers start only after the whole listing has succeeded, so an error above leaves none of
  // them running.
  for (const std::string& path : paths) {
    threads.emplace_back([this, path] { utils::OutputPanicAndExit([&] { tailFileAndSendLines(path); }); });
  }
  return Error();
}

void LogAgent::tailFileAndSendLines(const std::string& path) {
  if (!running.load()) return;
  platform::tail::Follower follower(path, {.poll_interval = options.pollInterval});
  {
    std::lock_guard lock(mu);
    if (stopping) return;
    // The list holds a pointer to this thread's local follower, valid until it is erased at the
    // end of this method.
    followers.push_back(&follower);
  }
  std::string buffer;
  buffer.reserve(kChunkSize);
  std::string line;
  for (;;) {
    const auto next = follower.ReadLine(line, options.quietPeriod);
    if (next == platform::tail::Follower::Next::kTimeout) {
      if (running.load() && !buffer.empty()) flush(buffer);
      continue;
    }
    if (next == platform::tail::Follower::Next::kLine) {
      // After Stop, lines still to come are read and discarded until the follower reports its end.
      if (!running.load()) continue;
      buffer += line;
      buffer += '\n';
      if (buffer.size() >= kChunkSize) flush(buffer);
      continue;
    }
    if (!follower.Err().ok()) klog::Error(follower.Err().Message());
    // Unlike the timeout case this does not test for an empty buffer, so a stream that ends
    // without lines sends an empty chunk.
    flush(buffer);
    break;
  }
  std::lock_guard lock(mu);
  followers.erase(std::find(followers.begin(), followers.end(), &follower));
}

void LogAgent::flush(std::string& buffer) {
  Message message;
  message.Content = std::exchange(buffer, std::string());
  // The exchange left a fresh string without the reserved room.
  buffer.reserve(kChunkSize);
  Error err = client->NewMessage(message);
  // The message is passed as a copy so that it can be offered again. With 100 retries there are
  // 101 offers and 100 waits, about 100 seconds at the default one-second interval; then the chunk
  // is given up.
  for (int retry = 0; err.As<ClientPausedError>() != nullptr; ++retry) {
    klog::Error(err.Message());
    if (retry == kPausedRetries || WaitStopping(options.pausedRetryInterval)) return;
    err = client->NewMessage(message);
  }
}

std::unique_ptr<LogAgent> NewLogAgentWithDynamicUrl(std::function<std::string()> urlFunc, std::string logDir,
                                                    std::string serviceName, std::vector<std::string> ignoreSuffixes,
                                                    LogAgentOptions options) {
  return std::make_unique<LogAgent>(NewRestSenderWithDynamicUrl(std::move(urlFunc), std::move(serviceName)),
                                    std::move(logDir), std::move(ignoreSuffixes), options);
}

}  // namespace kopa::centralLogging
