#include "eventLog/eventLog.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/http/http_test_util.h"
#include "registry-standin/standin.h"
#include "support/go_peer.h"

namespace kopa::eventLog {
namespace {

using namespace std::chrono_literals;
using tools::registry_standin::Canned;
using tools::registry_standin::RegistryStandin;
using tools::registry_standin::SeenRequest;

std::shared_ptr<http_clients::KopaHttpClient> PlainClient() {
  http_clients::KopaHTTPClientConfig config;
  config.DialTimeout = 5s;
  config.TlsHandshakeTimeout = 5s;
  config.RequestTimeout = 5s;
  return http_clients::GetClient(config);
}

// Has the Go peer re-encode the body. A failed call marks the test as failed but does not stop it,
// and the peer's output is returned either way.
std::string GoEventJson(const std::string& body) {
  kopa::testing::PeerReply reply = kopa::testing::CallGoPeer("clients.event-json", body);
  EXPECT_TRUE(reply.ok) << reply.out;
  return reply.out;
}

class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port, so runs side by side do not collide. The real
    // address is known only after the start, which is why receiver is built last.
    auto started = RegistryStandin::Start("127.0.0.1:0", "{}");
    ASSERT_TRUE(started.ok()) << started.error().Message();
    standin = std::move(*started);
    receiver = standin->Url() + "/log/event";
  }

  // The names of the events posted to the receiver, every attempt included.
  std::vector<std::string> Attempts() {
    std::vector<std::string> names;
    for (const SeenRequest& s : standin->SeenOn("POST", "/log/event")) {
      names.push_back(nlohmann::json::parse(s.body)["name"]);
    }
    return names;
  }
  // Holds less than Attempts: refused posts are missing, and so is a post answered by a scripted
  // 200. That is why e1 does not appear here in the pause test although it was taken in the end.
  std::vector<std::string> Accepted() {
    std::vector<std::string> names;
    for (const std::string& body : standin->Events()) names.push_back(nlohmann::json::parse(body)["name"]);
    return names;
  }

  std::unique_ptr<RegistryStandin> standin;
  std::string receiver;
};

Event Named(const std::string& name) { return Event{{{"name", name}}}; }

TEST_F(EventLogTest, RestSenderPostsOneEventAndOnlyStatus200AcceptsIt) {
  int urlAsked = 0;
  // Counts how often the sender asks for its address; the comma expression then yields receiver.
  RestSender sender([&] { return ++urlAsked, receiver; }, PlainClient());
  struct Case {
    std::string name;
    Canned answer;
    bool accepted;
    std::string error;  // the refusal's text
  };
  const std::vector<Case> cases = {
      {"200 with any body", {.status = 200, .body = "not even JSON"}, true, ""},
      {"201", {.status = 201, .body = "created"}, false, "created"},
      {"204", {.status = 204, .body = ""}, false, ""},
      {"503", {.status = 503, .body = "{\"status\":\"FAIL\"}"}, false, "{\"status\":\"FAIL\"}"},
  };
  // The values probe the encoder: keys out of sorted order, characters Go escapes, and 1 << 60,
  // which lies beyond 2^53 and could lose digits if it passed through a double.
  Event event{{{"name", "VMStarted"},
               {"type", "vm"},
               {"html", "<a href=\"x\">&</a>"},
               {"count", 7},
               {"big", int64_t{1} << 60},
               {"ok", true}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the previous case's post, so the size check below counts this case alone.
    standin->ClearSeen();
    standin->Script("POST", "/log/event", {c.answer});
    Error err = sender.Send(event);
    if (c.accepted) {
      EXPECT_TRUE(err.ok()) << err.Message();
    } else {
      // A refusal is told from a transport failure by its type, and its text is the answer's body,
      // which is empty for 204.
      ASSERT_NE(err.As<EventServerError>(), nullptr) << err.Message();
      EXPECT_EQ(err.Message(), c.error);
    }
    auto seen = standin->SeenOn("POST", "/log/event");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header.Get("Content-Type"), "application/json");
    // The posted body is compared with its own re-encoding by Go, so they match only if it already
    // had Go's form.
    EXPECT_EQ(seen[0].body, GoEventJson(seen[0].body)) << "Go's own form of the map: sorted keys, <>& escaped";
    EXPECT_EQ(seen[0].body, event.Format());
  }
  // Four cases, one lookup each: the address is asked for on every send and not cached.
  EXPECT_EQ(urlAsked, 4);

  // The sender and address stay the same; with nobody listening, the send fails before there is
  // any status to judge.
  standin->Stop();
  Error down = sender.Send(event);
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.As<EventServerError>(), nullptr) << "a transport failure comes back as it is";
  EXPECT_TRUE(down.Message().starts_with("Post \"" + receiver + "\": ")) << down.Message();
}

TEST_F(EventLogTest, AnAnswerIsReadUpToOneMebibyte) {
  RestSender sender([&] { return receiver; }, PlainClient());
  // Exactly 1 << 20 = 1048576 bytes is still read whole and reported as a refusal; the second half
  // sends one byte more and gets a different error, without the refusal type.
  standin->Script("POST", "/log/event", {{.status = 503, .body = std::string(1 << 20, 'x')}});
  Error whole = sender.Send(Named("e1"));
  ASSERT_NE(whole.As<EventServerError>(), nullptr) << whole.Message().substr(0, 100);
  EXPECT_EQ(whole.Message().size(), size_t{1} << 20);

  standin->Script("POST", "/log/event", {{.status = 503, .body = std::string((1 << 20) + 1, 'x')}});
  Error past = sender.Send(Named("e2"));
  EXPECT_EQ(past.As<EventServerError>(), nullptr);
  EXPECT_EQ(past.Message(), "answer larger than 1048576 bytes");
}

TEST_F(EventLogTest, FailingReceiverPausesAndTheFailedEventIsResent) {
  constexpr auto kInterval = 200ms;
  auto sender = std::make_shared<RestSender>([&] { return receiver; }, PlainClient());
  // The interval is long enough that a missing pause shows up clearly in the gaps measured at the
  // end.
  EventClient client(sender, {.queueBufferSize = 100, .retryInterval = kInterval});
  ASSERT_TRUE(client.Start().ok());
  // The receiver is down; its first refusal waits until e2 and e3 are
  // queued, before the client learns of the failure.
  platform::http::testing::Signal queued;
  standin->Script("POST", "/log/event",
                  {Canned{.status = 503, .body = "slow refusal", .before = [&] { queued.WaitFor(10s); }},
                   Canned{.status = 503, .body = "down"}},
                  /*holdLast=*/true);
  (void)client.NewEvent(Named("e1"));
  // Makes sure e1 is the event in flight before e2 and e3 are queued behind it.
  ASSERT_TRUE(standin->WaitUntil([&] { return !standin->SeenOn("POST", "/log/event").empty(); }, 10s));
  (void)client.NewEvent(Named("e2"));
  (void)client.NewEvent(Named("e3"));
  queued.Notify();
  // The first refusal has now reached the client. An event offered from here until it runs again
  // is dropped, so its name must not turn up in any list below.
  ASSERT_TRUE(standin->WaitUntil([&] { return !client.Running(); }, 10s));
  (void)client.NewEvent(Named("lost while paused"));
  // Four attempts are the first post, the immediate resend and two spaced by the interval, all for
  // e1.
  ASSERT_TRUE(standin->WaitUntil([&] { return Attempts().size() >= 4; }, 10s));
  EXPECT_FALSE(client.Running());

  // A receiver that answers 200 whatever its body says takes the event.
  standin->Script("POST", "/log/event", {Canned{.status = 200, .body = "{\"status\":\"FAIL\"}"}});
  // The scripted 200 for e1 is not counted, so the two accepted events are e2 and e3.
  ASSERT_TRUE(standin->WaitUntil([&] { return Accepted().size() == 2; }, 10s));
  // Without this wait e4 could be offered during the pause and be dropped.
  ASSERT_TRUE(standin->WaitUntil([&] { return client.Running(); }, 10s));
  (void)client.NewEvent(Named("e4"));
  ASSERT_TRUE(standin->WaitUntil([&] { return Accepted().size() == 3; }, 10s));

  EXPECT_EQ(Accepted(), (std::vector<std::string>{"e2", "e3", "e4"}));
  std::vector<std::string> attempts = Attempts();
  // At least four posts of e1, plus one each of e2, e3 and e4.
  ASSERT_GE(attempts.size(), 7u);
  // e1 until accepted (the last scripted 200), then the others once each, in order.
  const std::vector<std::string> tail(attempts.end() - 3, attempts.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"e2", "e3", "e4"}));
  // Written as i + 3 < size rather than with a subtraction, so a short list cannot wrap the
  // unsigned bound.
  for (size_t i = 0; i + 3 < attempts.size(); ++i) EXPECT_EQ(attempts[i], "e1") << i;

  // The first resend follows the failure at once; each later attempt, and
  // the next event after the accepted resend, waits the retry interval.
  auto seen = standin->SeenOn("POST", "/log/event");
  // Index of the last e1 post, the accepted one. With 8 attempts it is 4, so the loop checks the
  // gaps before attempts 2 to 5; the gap before attempt 1 is the immediate resend and is left out.
  // The 10ms allow for timer inaccuracy.
  const size_t accepted = attempts.size() - 4;
  for (size_t i = 2; i <= accepted + 1; ++i) {
    EXPECT_GE(seen[i].at - seen[i - 1].at, kInterval - 10ms) << "attempt " << i;
  }
}

TEST_F(EventLogTest, AChangedAddressReachesTheRetries) {
  // Guards url, which the sender's callback reads while the test changes it. Both are declared
  // before the client and so outlive it.
  std::mutex mu;
  std::string url = standin->Url() + "/nowhere";  // answered 404
  auto sender = std::make_shared<RestSender>(
      [&] {
        std::lock_guard lock(mu);
        return url;
      },
      PlainClient());
  EventClient client(sender, {.queueBufferSize = 100, .retryInterval = 50ms});
  ASSERT_TRUE(client.Start().ok());
  (void)client.NewEvent(Named("e1"));
  // Three posts show that e1 is already being retried when the address changes.
  ASSERT_TRUE(standin->WaitUntil([&] { return standin->SeenOn("POST", "/nowhere").size() >= 3; }, 10s));
  {
    // The pending event is not bound to the old address: its next attempt asks the callback again
    // and goes to the receiver.
    std::lock_guard lock(mu);
    url = receiver;
  }
  ASSERT_TRUE(standin->WaitUntil([&] { return Accepted().size() == 1; }, 10s));
  EXPECT_EQ(Accepted(), std::vector<std::string>{"e1"});
}

// A sender that holds every post until the gate opens.
class GatedSender final : public EventSender {
 public:
  // Reports its entry, then waits with mu_ released, so the test can go on calling the other
  // methods. The gate never closes again: once open, later sends pass straight through. Names are
  // recorded after the gate, in sending order.
  Error Send(const Event& event) override {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    sent_.push_back(event.Data.at("name").get<std::string>());
    return Error();
  }
  void WaitEntered() {
    std::unique_lock lock(mu_);
    // A failed ASSERT leaves only this helper; the calling test continues.
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return entered_ > 0; }));
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // On timeout the test is marked as failed and the shorter list is still returned, so the
  // caller's comparison shows what is missing.
  std::vector<std::string> WaitSent(size_t n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 10s, [&] { return sent_.size() >= n; }));
    return sent_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
  std::vector<std::string> sent_;
};

TEST(EventClient, AFullQueueDropsAndNeverBlocksTheCaller) {
  auto sender = std::make_shared<GatedSender>();
  EventClient client(sender);
  ASSERT_TRUE(client.Start().ok());
  (void)client.NewEvent(Named("in flight"));
  // The first event must have left the queue. If it still held a place, only 99 of the next 100
  // would fit and the last one would be dropped.
  sender->WaitEntered();
  std::vector<std::string> want = {"in flight"};
  for (int i = 0; i < 100; ++i) {
    want.push_back("queued " + std::to_string(i));
    (void)client.NewEvent(Named(want.back()));
  }
  (void)client.NewEvent(Named("dropped: the queue is full"));
  // Two sent events mean that "in flight" and "queued 0" are done, so a queue place has been freed
  // for "after".
  sender->Open();
  (void)sender->WaitSent(2);  // a place is free again
  (void)client.NewEvent(Named("after"));
  want.push_back("after");
  // 1 in flight + 100 queued + 1 after = 102 names; the dropped one would show up between the last
  // two.
  EXPECT_EQ(sender->WaitSent(want.size()), want);
}

TEST(EventClient, NotStartedTakesNothing) {
  auto sender = std::make_shared<GatedSender>();
  EventClient client(sender);
  EXPECT_FALSE(client.Running());
  // The call reports success although the event is discarded. With the gate open, a kept "e" would
  // be sent ahead of "after start" and fail the last check.
  EXPECT_TRUE(client.NewEvent(Named("e")).ok());
  sender->Open();
  ASSERT_TRUE(client.Start().ok());
  (void)client.NewEvent(Named("after start"));
  EXPECT_EQ(sender->WaitSent(1), std::vector<std::string>{"after start"});
}

}  // namespace
}  // namespace kopa::eventLog
