/*
 * Tests watches against a running etcd server. A typical test opens a watch with MustWatch, writes
 * through Put, then reads with Collect or Next and compares the events with the revisions the
 * writes returned. A watch without a start revision sees only later writes, so it has to be open
 * before the first Put. The tests cover order, replay, the shared stream, a server restart and the
 * ways a watch can end.
 */
#include <gtest/gtest.h>

#include <regex>

#include "platform/etcd/client.h"
#include "platform/etcd/tcp_proxy.h"
#include "platform/etcd/test_util.h"
#include "support/etcd_server.h"

namespace kopa::platform::etcd {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::MustClient;
using testing::TcpProxy;
using testing::TimedContext;

// One event cut down to what the tests compare. The defaulted == lets whole vectors be checked at
// once, order included.
struct Seen {
  EventType type;
  std::string key;
  std::string value;
  int64_t revision;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& s) {
  return out << (s.type == EventType::kPut ? "PUT " : "DELETE ") << s.key << "=" << s.value << "@" << s.revision;
}

class WatchTest : public kopa::testing::EtcdTest {
 protected:
  void SetUp() override {
    EtcdTest::SetUp();
    client_ = MustClient(etcd().endpoint());
    ASSERT_TRUE(client_);
  }

  // The context bounds only the opening; the watch goes on after it is gone. On failure the result
  // is null, so the tests assert it before use.
  std::shared_ptr<Watcher> MustWatch(const WatchRequest& request, Client* client = nullptr) {
    TimedContext ctx(5s);
    auto watcher = (client ? client : client_.get())->Watch(ctx, request);
    EXPECT_TRUE(watcher.ok()) << watcher.error().Message();
    return watcher.ok() ? *watcher : nullptr;
  }

  // Returns the write's revision, which its event carries as mod_revision, or 0 if the put failed.
  int64_t Put(const std::string& key, const std::string& value, Client* client = nullptr) {
    TimedContext ctx(10s);
    auto put = (client ? client : client_.get())->Put(ctx, {.key = key, .value = value});
    EXPECT_TRUE(put.ok()) << put.error().Message();
    return put.ok() ? put->header.revision : 0;
  }

  // Takes events until count arrived or the time is up.
  static std::vector<Seen> Collect(Watcher& watcher, size_t count, std::chrono::milliseconds limit = 10s) {
    std::vector<Seen> seen;
    TimedContext ctx(limit);
    // A batch is added whole, so the result can hold more than count: asked for 3, batches of 2
    // and 2 give 4. One time limit covers all batches together.
    while (seen.size() < count) {
      auto batch = watcher.Next(ctx);
      if (!batch.ok()) {
        ADD_FAILURE() << "after " << seen.size() << " events: " << batch.error().Message();
        break;
      }
      EXPECT_FALSE(batch->events.empty());
      for (auto& e : batch->events) seen.push_back({e.type, e.kv.key, e.kv.value, e.kv.mod_revision});
    }
    return seen;
  }

  // A gauge from etcd's /metrics page.
  int64_t Metric(const std::string& name) {
    auto page = kopa::testing::RunProgram({"curl", "-s", etcd().client_url() + "/metrics"});
    std::smatch match;
    // The newline pins the name to the start of a line and the space ends it, so comment lines and
    // longer names do not match. A missing gauge gives -1, which cannot pass for a count.
    std::regex line("\n" + name + " ([0-9]+)");
    if (!std::regex_search(page.out, match, line)) return -1;
    return std::stoll(match[1]);
  }

  std::shared_ptr<Client> client_;
};

TEST_F(WatchTest, PutsAndDeletesArriveInOrder) {
  auto watcher = MustWatch(WatchRequest::Prefix("w/"));
  ASSERT_TRUE(watcher);
  int64_t r1 = Put("w/a", "1");
  int64_t r2 = Put("w/b", "2");
  // Lies outside the prefix yet takes a revision of its own, so the delete below lands at r2 + 2.
  Put("other", "x");
  TimedContext ctx(5s);
  auto deleted = client_->Delete(ctx, DeleteRequest::Key("w/a"));
  ASSERT_TRUE(deleted.ok());
  int64_t r3 = deleted->header.revision;

  std::vector<Seen> expected = {
      {EventType::kPut, "w/a", "1", r1}, {EventType::kPut, "w/b", "2", r2}, {EventType::kDelete, "w/a", "", r3}};
  EXPECT_EQ(Collect(*watcher, 3), expected);
}

TEST_F(WatchTest, AWatchFromARevisionReplaysHistory) {
  int64_t first = Put("h/1", "a");
  Put("h/1", "b");
  auto watcher = MustWatch([&] {
    auto request = WatchRequest::Key("h/1");
    request.start_revision = first;
    request.prev_kv = true;
    return request;
  }());
  ASSERT_TRUE(watcher);
  TimedContext ctx(5s);
  std::vector<Event> events;
  // The two replayed events may come in one batch or in two.
  while (events.size() < 2) {
    auto batch = watcher->Next(ctx);
    ASSERT_TRUE(batch.ok()) << batch.error().Message();
    for (auto& e : batch->events) events.push_back(e);
  }
  EXPECT_EQ(events[0].kv.value, "a");
  EXPECT_EQ(events[1].kv.value, "b");
  ASSERT_TRUE(events[1].prev_kv.has_value());
  EXPECT_EQ(events[1].prev_kv->value, "a");
}

TEST_F(WatchTest, ManyWatchesShareOneStreamAndEachSeesOnlyItsKeys) {
  // Streams of clients from earlier tests close asynchronously.
  ASSERT_TRUE(Eventually([&] { return Metric("etcd_debugging_mvcc_watch_stream_total") == 0; }));
  constexpr int kWatches = 40;
  std::vector<std::shared_ptr<Watcher>> watchers;
  for (int i = 0; i < kWatches; ++i) {
    watchers.push_back(MustWatch(WatchRequest::Prefix("m/" + std::to_string(i) + "/")));
    ASSERT_TRUE(watchers.back());
  }
  // This key also falls under the watch on "m/7/", and both watches must get each of its events.
  auto same_key = MustWatch(WatchRequest::Key("m/7/x"));
  EXPECT_EQ(Metric("etcd_debugging_mvcc_watch_stream_total"), 1);
  EXPECT_EQ(Metric("etcd_debugging_mvcc_watcher_total"), kWatches + 1);

  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kWatches; ++i) Put("m/" + std::to_string(i) + "/x", std::to_string(round));
  }
  for (int i = 0; i < kWatches; ++i) {
    auto seen = Collect(*watchers[i], 3);
    ASSERT_EQ(seen.size(), 3u);
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(seen[round].key, "m/" + std::to_string(i) + "/x");
      EXPECT_EQ(seen[round].value, std::to_string(round));
    }
    // Nothing else was delivered to this watch.
    TimedContext quiet(30ms);
    // An error here means that no further event came before the 30 ms were up.
    EXPECT_FALSE(watchers[i]->Next(quiet).ok());
  }
  EXPECT_EQ(Collect(*same_key, 3).size(), 3u);
}

TEST_F(WatchTest, DeliveryContinuesAcrossAServerRestartWithoutLossOrRepeat) {
  // The watching client reaches etcd through a proxy, so it stays cut off
  // while the restarted server takes more writes.
  int port = std::stoi(etcd().endpoint().substr(etcd().endpoint().rfind(':') + 1));
  TcpProxy proxy(port);
  auto watching = MustClient(proxy.endpoint());
  auto watcher = MustWatch(WatchRequest::Prefix("r/"), watching.get());
  ASSERT_TRUE(watcher);
  std::vector<Seen> expected;
  // Keeps the revision that Put returns, so the comparison also covers the revisions the watch
  // reports.
  auto write = [&](int i, Client* client) {
    std::string key = "r/" + std::to_string(i);
    expected.push_back({EventType::kPut, key, "v", Put(key, "v", client)});
  };
  for (int i = 0; i < 5; ++i) write(i, client_.get());
  auto seen = Collect(*watcher, 5);
  ASSERT_EQ(seen.size(), 5u);

  // The cut comes before the restart, so the watch can resume only once writes 5 to 9 are stored,
  // and it has to fetch them from history.
  proxy.Cut();
  ASSERT_TRUE(etcd().Restart());
  auto writer = MustClient(etcd().endpoint());
  for (int i = 5; i < 10; ++i) write(i, writer.get());
  proxy.Restore();

  auto after = Collect(*watcher, 5, 15s);
  seen.insert(seen.end(), after.begin(), after.end());
  EXPECT_EQ(seen, expected);

  // Nothing came twice: the next event is the next write.
  int64_t last = Put("r/last", "v", writer.get());
  // A repeated event would stand in front of this write and be returned in its place.
  auto next = Collect(*watcher, 1);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0], (Seen{EventType::kPut, "r/last", "v", last}));
}

TEST_F(WatchTest, CancellingEndsTheWatchAndOthersGoOn) {
  auto cancelled = MustWatch(WatchRequest::Prefix("c/"));
  auto kept = MustWatch(WatchRequest::Prefix("c/"));
  ASSERT_TRUE(cancelled && kept);
  // Both watches have the same prefix, so the put below would reach either one. After the cancel,
  // only the other may still receive it.
  cancelled->Cancel();
  Put("c/1", "v");
  TimedContext ctx(2s);
  auto end = cancelled->Next(ctx);
  ASSERT_FALSE(end.ok());
  // Null would mean some other error, such as the context's deadline, and not the end of the
  // watch.
  const auto* ended = end.error().As<WatchEndedError>();
  ASSERT_NE(ended, nullptr) << end.error().Message();
  EXPECT_EQ(ended->reason(), WatchEndReason::kCanceled);
  EXPECT_EQ(Collect(*kept, 1).size(), 1u);
}

TEST_F(WatchTest, NextReturnsTheContextsErrorWhenNothingCame) {
  auto watcher = MustWatch(WatchRequest::Key("idle"));
  ASSERT_TRUE(watcher);
  TimedContext ctx(50ms);
  auto nothing = watcher->Next(ctx);
  ASSERT_FALSE(nothing.ok());
  EXPECT_TRUE(nothing.error().Is(ContextDeadlineExceeded()));
  EXPECT_EQ(nothing.error().As<WatchEndedError>(), nullptr);
  // The watch itself goes on.
  Put("idle", "v");
  EXPECT_EQ(Collect(*watcher, 1).size(), 1u);
}

TEST_F(WatchTest, AWatchFromACompactedRevisionEndsWithTheCompaction) {
  int64_t first = Put("old", "1");
  Put("old", "2");
  // Compacting at the third put's revision drops the history this watch asks for, since first lies
  // two revisions below it.
  int64_t last = Put("old", "3");
  auto compact = etcd().Etcdctl({"compact", std::to_string(last)});
  ASSERT_EQ(compact.exit_status, 0) << compact.err;

  auto request = WatchRequest::Key("old");
  request.start_revision = first;
  // Opening still succeeds; the compaction reaches the reader through Next.
  auto watcher = MustWatch(request);
  ASSERT_TRUE(watcher);
  TimedContext ctx(5s);
  auto end = watcher->Next(ctx);
  ASSERT_FALSE(end.ok());
  const auto* ended = end.error().As<WatchEndedError>();
  ASSERT_NE(ended, nullptr) << end.error().Message();
  EXPECT_EQ(ended->reason(), WatchEndReason::kCompacted);
  EXPECT_EQ(ended->compact_revision(), last);
  EXPECT_TRUE(end.error().Is(ErrCompacted()));
  EXPECT_EQ(end.error().Message(), "etcdserver: mvcc: required revision has been compacted");
}

TEST_F(WatchTest, ClosingTheClientEndsEveryWatch) {
  auto watcher = MustWatch(WatchRequest::Prefix("z/"));
  ASSERT_TRUE(watcher);
  // The reader still holds its Watcher after this, and Next must report the end rather than run
  // into the 2 s limit.
  client_->Close();
  TimedContext ctx(2s);
  auto end = watcher->Next(ctx);
  ASSERT_FALSE(end.ok());
  const auto* ended = end.error().As<WatchEndedError>();
  ASSERT_NE(ended, nullptr) << end.error().Message();
  EXPECT_EQ(ended->reason(), WatchEndReason::kCanceled);
}

}  // namespace
}  // namespace kopa::platform::etcd
