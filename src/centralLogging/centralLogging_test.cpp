/*
 * Tests the log shipping layer by layer. RestSender posts to a local HTTP server, and its request
 * bodies are compared with those of a Go peer. MessagesClient and LogAgent run over
 * RecordingSender, which keeps what it is sent and can be told to block or fail, so the tests
 * control when the receiver answers. The agent tests use real files and links in a temporary
 * directory, with intervals cut to milliseconds; some of them rely on sleeps and on the ratio
 * between those intervals.
 */
#include "centralLogging/centralLogging.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/gotext/strconv.h"
#include "platform/http/status.h"
#include "registry-standin/standin.h"
#include "support/go_peer.h"
#include "support/subprocess.h"

namespace kopa::centralLogging {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tools::registry_standin::Canned;
using tools::registry_standin::Envelope;
using tools::registry_standin::RegistryStandin;

std::shared_ptr<http_clients::KopaHttpClient> PlainClient() {
  http_clients::KopaHTTPClientConfig config;
  config.RequestTimeout = 5s;
  return http_clients::GetClient(config);
}

TEST(RestSender, PostsOneChunkAndOnlyOKAcceptsIt) {
  auto started = RegistryStandin::Start("127.0.0.1:0", "{}");
  ASSERT_TRUE(started.ok());
  std::unique_ptr<RegistryStandin> standin = std::move(*started);
  int asked = 0;
  // The comma expression counts the call before giving the address, which lets the test check how
  // often the URL is asked for.
  RestSender sender("http://unused", [&] { return ++asked, standin->Url(); }, "mac-01", "controller", PlainClient());
  const std::string url = standin->Url() + "/log";
  EXPECT_EQ(sender.logServerUrl(), url);
  const std::string notJson = "<html>";
  struct Case {
    std::string name;
    std::optional<Canned> answer;  // none: the stand-in's own
    std::string error;             // empty: accepted
  };
  // The pad alone is 1048576 bytes, so the JSON around it takes that answer past the limit. The
  // 503 case says OK in its body and must still fail, because the status code is judged first.
  const std::vector<Case> cases = {
      {"OK", std::nullopt, ""},
      {"lower-case ok", Canned{.status = 200, .body = Envelope("ok", "fine")},
       "failed to send log message to " + gotext::Quote(url) + ", server response was: ok fine"},
      {"FAIL", Canned{.status = 200, .body = Envelope("FAIL", "disk full")},
       "failed to send log message to " + gotext::Quote(url) + ", server response was: FAIL disk full"},
      {"not JSON", Canned{.status = 200, .body = notJson},
       "failed to decode response from log server " + gotext::Quote(url) + ": " +
           kopa::testing::CallGoPeer("clients.decode-error", notJson).out},
      {"past 1 MiB",
       Canned{.status = 200, .body = R"({"status":"OK","message":"","pad":")" + std::string(1 << 20, 'x') + "\"}"},
       "failed to decode response from log server " + gotext::Quote(url) + ": answer larger than 1048576 bytes"},
      {"503", Canned{.status = 503, .body = Envelope("OK", "")},
       "failed to send log message to " + gotext::Quote(url) + ": server responded with status code " +
           gotext::Quote("503 " + std::string(platform::http::StatusText(503)))},
  };
  // The names given here must not reach the server. The content holds angle brackets, an ampersand
  // and line feeds, whose JSON escaping can differ between encoders.
  Message message{.MachineName = "ignored", .Service = "ignored", .Host = "", .Content = "a <b> & c\nline 2\n"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the earlier cases' posts, so that exactly one is expected below.
    standin->ClearSeen();
    if (c.answer) standin->Script("POST", "/log", {*c.answer});
    Error err = sender.Send(message);
    EXPECT_EQ(err.ok() ? "" : err.Message(), c.error);
    auto seen = standin->SeenOn("POST", "/log");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header.Get("Content-Type"), "application/json");
    // nlohmann::json sorts its keys by name, so its own dump is not what the body is compared
    // with; the peer turns the same values into the expected text, byte for byte.
    nlohmann::json want = {{"machine_name", "mac-01"}, {"service", "controller"}, {"host", ""},
                           {"content", message.Content}};
    auto go = kopa::testing::CallGoPeer("clients.log-message", want.dump());
    ASSERT_TRUE(go.ok) << go.out;
    EXPECT_EQ(seen[0].body, go.out);
  }
  // The 1 is the test's own call of logServerUrl, the 6 are the posts, and the 5 are the cases
  // other than OK.
  EXPECT_EQ(asked, 1 + 6 + 5) << "the URL is asked for each post and again for each error text";

  standin->Stop();
  Error down = sender.Send(message);
  EXPECT_TRUE(down.Message().starts_with("failed to send log message to " + gotext::Quote(url) + ": Post "))
      << down.Message();

  // Without urlFunc the fixed address is used as it stands, with no "/log" added.
  RestSender fixed("http://fixed:1/log", nullptr, "", "svc", PlainClient());
  EXPECT_EQ(fixed.logServerUrl(), "http://fixed:1/log");
}

// A sender that records what it is given and fails while told to.
class RecordingSender final : public MessageSender {
 public:
  // Blocks while held, then counts the attempt, failed or not; only accepted messages are kept.
  // The wait releases the mutex, so a test can meanwhile read Waiting or lift the hold.
  Error Send(Message message) override {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.wait(lock, [&] { return !held_; });
    --waiting_;
    ++attempts_;
    if (failing_) return NewError("receiver down");
    sent_.push_back(std::move(message));
    // One condition variable serves both a held Send and WaitFor, so all waiters are woken and
    // each checks its own condition.
    cv_.notify_all();
    return Error();
  }
  void Hold(bool held) {
    std::lock_guard lock(mu_);
    held_ = held;
    cv_.notify_all();
  }
  void Fail(bool failing) {
    std::lock_guard lock(mu_);
    // No wake-up is needed: Send reads the flag once per attempt, after its wait for the hold.
    failing_ = failing;
  }
  int Attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
  }
  int Waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  // Waits until done holds over the messages sent so far.
  std::vector<Message> WaitFor(const std::function<bool(const std::vector<Message>&)>& done) {
    std::unique_lock lock(mu_);
    // A timeout is recorded as a failure but does not end the test; what was sent so far is still
    // returned, as a copy that needs no lock.
    EXPECT_TRUE(cv_.wait_for(lock, 10s, [&] { return done(sent_); }));
    return sent_;
  }
  std::vector<std::string> Contents() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const Message& m : sent_) out.push_back(m.Content);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool failing_ = false;
  int attempts_ = 0;
  int waiting_ = 0;
  std::vector<Message> sent_;
};

Message Chunk(std::string content) {
  Message m;
  m.Content = std::move(content);
  return m;
}

TEST(MessagesClient, PausedBeforeStartDroppedAfterStopWaitsWhenFull) {
  auto sender = std::make_shared<RecordingSender>();
  MessagesClient client(sender, {.queueSize = 2, .retryInterval = 10ms});
  // A chunk refused before Start is not queued, which is why "early" is missing from the final
  // list.
  Error early = client.NewMessage(Chunk("early"));
  ASSERT_NE(early.As<ClientPausedError>(), nullptr);
  EXPECT_EQ(early.Message(), "Client is paused");

  sender->Hold(true);
  // Start does not return until Stop, so it needs a thread of its own.
  std::thread loop([&] { (void)client.Start(); });
  for (int i = 0; i < 5000 && !client.Running(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(client.Running());
  ASSERT_TRUE(client.NewMessage(Chunk("m1")).ok());
  // m1 is taken by the loop and held in Send; m2 and m3 fill the queue.
  for (int i = 0; i < 5000 && sender->Waiting() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(client.NewMessage(Chunk("m2")).ok());
  ASSERT_TRUE(client.NewMessage(Chunk("m3")).ok());
  std::atomic<bool> fourthQueued{false};
  std::thread fourth([&] {
    EXPECT_TRUE(client.NewMessage(Chunk("m4")).ok());
    fourthQueued = true;
  });
  // Gives the fourth call time to return wrongly. A slow machine can hide such an error here but
  // cannot cause a false failure.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fourthQueued.load()) << "the queue of 2 is full: the caller waits";
  // Lets m1 finish, so the loop takes m2 from the queue and makes room for m4.
  sender->Hold(false);
  fourth.join();
  auto sent = sender->WaitFor([](const auto& s) { return s.size() == 4; });
  std::vector<std::string> contents;
  for (const Message& m : sent) contents.push_back(m.Content);
  EXPECT_EQ(contents, (std::vector<std::string>{"m1", "m2", "m3", "m4"}));

  // Must precede the join, since Start returns only once the loop is stopped.
  client.Stop();
  loop.join();
  EXPECT_TRUE(client.NewMessage(Chunk("after stop")).ok()) << "dropped without an error";
  EXPECT_FALSE(client.Running());
}

// Each test holds its agent as a local, so the agent's threads are joined before the directory and
// the other fixture members go away.
class LogAgentTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) { return dir.path() + "/" + name; }
  void Write(const std::string& name, const std::string& text) {
    // Appending lets repeated calls grow a file as a logger would.
    std::ofstream out(Path(name), std::ios::app | std::ios::binary);
    out << text;
  }
  // The target is stored as given, so a bare file name is resolved from the link's own directory.
  void Link(const std::string& target, const std::string& name) { fs::create_symlink(target, Path(name)); }

  std::unique_ptr<LogAgent> NewAgent(std::vector<std::string> ignore = {}) {
    return std::make_unique<LogAgent>(sender, dir.path(), std::move(ignore), options);
  }

  kopa::testing::TempDir dir;
  std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
  // The retry interval is far shorter than the quiet period, so a chunk refused because the sender
  // loop has not started yet is soon offered again.
  LogAgentOptions options{.quietPeriod = 100ms,
                          .pausedRetryInterval = 10ms,
                          .pollInterval = 5ms,
                          .client = {.queueSize = 100, .retryInterval = 20ms}};
};

TEST_F(LogAgentTest, FollowsOnlyTheLinksPresentAtRun) {
  Write("ctl.INFO.file", "info\n");
  Link("ctl.INFO.file", "ctl.INFO");
  Write("hidden.file", "hidden\n");
  Link("hidden.file", ".ctl.HIDDEN");
  Write("old.file", "old\n");
  // The suffix is matched against the link's name, not its target's.
  Link("old.file", "ctl.ERROR.old");
  Write("plain.log", "plain\n");
  fs::create_directory(Path("sub"));
  auto agent = NewAgent({".old"});
  ASSERT_TRUE(agent->Run().ok());
  // This link appears after Run has listed the directory, so it gets no follower.
  Write("late.file", "late\n");
  Link("late.file", "ctl.WARNING");
  Write("ctl.INFO.file", "info 2\n");
  sender->WaitFor([](const auto& s) { return !s.empty() && s.back().Content.find("info 2") != std::string::npos; });
  std::string all;
  // Where one chunk ends and the next begins depends on timing, so the joined text is compared
  // instead.
  for (const std::string& c : sender->Contents()) all += c;
  EXPECT_EQ(all, "info\ninfo 2\n") << "only the link: not the files, hidden names, ignored suffixes, later links";
}

TEST_F(LogAgentTest, ADirectoryThatCannotBeReadStartsNothing) {
  LogAgent agent(sender, Path("missing"), {}, options);
  Error err = agent.Run();
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Message().find("missing"), std::string::npos) << err.Message();
}

TEST_F(LogAgentTest, ChunksOfAbout8KiBOrWhatCameBeforeTheQuiet) {
  Write("f", "");
  Link("f", "ctl.INFO");
  auto agent = NewAgent();
  ASSERT_TRUE(agent->Run().ok());
  // Eight lines make 8008 bytes, below 8192, and the ninth makes 9009. The tenth then starts a new
  // chunk, which the 10001 bytes of the huge line bring to 11002; the 5 bytes of the tail wait for
  // the quiet period.
  const std::string line(1000, 'x');  // 1001 bytes with its line feed
  std::string text;
  for (int i = 0; i < 10; ++i) text += line + "\n";
  const std::string huge(10000, 'h');
  text += huge + "\n" + "tail\n";
  Write("f", text);
  auto sent = sender->WaitFor([](const auto& s) { return s.size() >= 3; });
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].Content, text.substr(0, 9 * 1001)) << "9 lines reach 8192 bytes";
  EXPECT_EQ(sent[1].Content, line + "\n" + huge + "\n") << "the line that passes the size ends the chunk";
  EXPECT_EQ(sent[2].Content, "tail\n") << "after the quiet period";
}

TEST_F(LogAgentTest, AStreamThatEndsHandsOverWhatItHas) {
  fs::create_directory(Path("adir"));
  // lstat sees a link, so Run accepts it; the failure comes only in the follower, whose end
  // flushes a still empty buffer.
  Link("adir", "ctl.INFO");  // a link to a directory cannot be read as a file
  auto agent = NewAgent();
  ASSERT_TRUE(agent->Run().ok());
  auto sent = sender->WaitFor([](const auto& s) { return !s.empty(); });
  EXPECT_EQ(sent[0].Content, "") << "an empty chunk";
}

TEST_F(LogAgentTest, RefusedChunksAreOfferedAgainThenDropped) {
  Write("f", "");
  Link("f", "ctl.INFO");
  // Set before Run, so that the very first post already fails.
  sender->Fail(true);
  auto agent = NewAgent();
  ASSERT_TRUE(agent->Run().ok());
  Write("f", "first\n");
  // The first chunk fails; the client pauses and resends it.
  for (int i = 0; i < 1000 && sender->Attempts() < 2; ++i) std::this_thread::sleep_for(1ms);
  Write("f", "refused\n");
  // Offered 101 times, 10 ms apart, then dropped; then the next is offered.
  std::this_thread::sleep_for(101 * 10ms + 1s);
  // After 100 ms of quiet this chunk is offered for up to a second. The 300 ms sleep uses about
  // 200 ms of that, so it is still being offered when the receiver recovers.
  Write("f", "later\n");
  std::this_thread::sleep_for(300ms);
  // The next resend delivers "first", and the client then takes chunks again; "refused" was
  // dropped earlier and must not appear.
  sender->Fail(false);
  (void)sender->WaitFor([](const auto& s) { return s.size() >= 2; });
  EXPECT_EQ(sender->Contents(), (std::vector<std::string>{"first\n", "later\n"}));
}

}  // namespace
}  // namespace kopa::centralLogging
