/*
 * Runs BaseClient against a real etcd server and checks what a caller can observe: returned pages,
 * stream contents, errors, log lines and metric differences. The fixture connects one client to
 * the server of its parent class. Timeout tests make a second client with a short deadline, write
 * once to connect it, then pause the server so that requests run out of time. Helpers store each
 * value as "v:" plus its key, so a mixed-up pair shows when pages or streams are read back.
 */
#include "db/etcd/base_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "db/testing/store_testing.h"
#include "support/etcd_server.h"

namespace kopa::db::etcd {
namespace {

using namespace std::chrono_literals;
using db::testing::Count;
using db::testing::Logged;
using db::testing::MakeBaseClient;
using db::testing::StoreMetrics;

class BaseClientTest : public kopa::testing::EtcdTest {
 protected:
  void SetUp() override {
    // The parent's SetUp has to run first, because the server's endpoint is asked for two lines
    // further down.
    EtcdTest::SetUp();
    // Verbosity two brings out the retry lines that the timeout tests compare word for word.
    db::testing::LogToStderr(2);
    base_ = MakeBaseClient({etcd().endpoint()});
  }
  void TearDown() override { klog::testing::Reset(); }

  // An ASSERT inside a helper leaves only the helper, so a failed write marks the test as failed
  // but the caller runs on.
  void PutAll(const std::vector<std::string>& keys) {
    for (const std::string& key : keys) ASSERT_TRUE(base_.Put(key, "v:" + key).ok()) << key;
  }

  // Every key under prefix, paged with limit.
  std::vector<std::string> PageThrough(const std::string& prefix, int64_t limit) {
    std::vector<std::string> seen;
    auto page = base_.GetManyByPrefix(prefix, limit);
    // The end shows only as a page with an empty last_key, so ten keys at limit 1 take ten pages
    // and one empty read. The bound of 100 stops the loop should paging ever stand still.
    for (int pages = 0; pages < 100; ++pages) {
      EXPECT_TRUE(page.ok()) << page.error().Message();
      if (!page.ok() || page->last_key.empty()) break;
      for (const auto& [key, value] : page->values) {
        EXPECT_EQ(value, "v:" + key);
        seen.push_back(key);
      }
      page = base_.GetMoreFromPrefix(prefix, page->last_key, limit);
    }
    return seen;
  }

  // Collects entries until Pop returns nothing. That happens at the end of the stream and also
  // when the ten seconds run out, so the context is checked to tell the two apart.
  template <class T>
  static std::vector<T> Drain(const StreamQueue<T>& queue) {
    std::vector<T> out;
    auto [ctx, cancel] = Context::Background().WithTimeout(10s);
    while (auto entry = queue->Pop(ctx)) out.push_back(std::move(*entry));
    // Has to come before cancel(), which would itself make the context done.
    EXPECT_FALSE(ctx.Done()) << "the stream did not end";
    cancel();
    return out;
  }

  BaseClient base_;
};

TEST_F(BaseClientTest, PagesFollowEachOther) {
  PutAll({"a/1", "a/2", "a/3", "b/1"});
  auto first = base_.GetManyByPrefix("a/", 2);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->values, (std::map<std::string, std::string>{{"a/1", "v:a/1"}, {"a/2", "v:a/2"}}));
  EXPECT_EQ(first->last_key, "a/2");
  // Three keys at limit 2 leave a short second page. It still names its last key, "a/3", and only
  // the empty third page says that the prefix is used up.
  auto second = base_.GetMoreFromPrefix("a/", "a/2", 2);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->values, (std::map<std::string, std::string>{{"a/3", "v:a/3"}}));
  EXPECT_EQ(second->last_key, "a/3");
  auto third = base_.GetMoreFromPrefix("a/", "a/3", 2);
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third->values.empty());
  EXPECT_EQ(third->last_key, "");

  // Limit 0 reads the whole prefix in one page, and "b/1" stays outside it.
  auto all = base_.GetManyByPrefix("a/", 0);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->values.size(), 3u);
  auto none = base_.GetManyByPrefix("c/", 0);
  ASSERT_TRUE(none.ok()) << "an empty range is no error";
  EXPECT_TRUE(none->values.empty());
  EXPECT_EQ(none->last_key, "");
}

// Keys that extend the previous page's last key sort right after it; paging
// must not step over them, whatever the page size.
TEST_F(BaseClientTest, PagingOverKeysOfDifferentLengthsLosesNothing) {
  // Listed in byte order, as the result is compared element by element: after "a/2" come \x01,
  // "-", "/" and then the digits. With limit 1 the first page ends at "a/2", and the next read
  // must still find "a/2\x01".
  const std::vector<std::string> keys = {"a/2",   "a/2\x01", "a/2-x", "a/2/y", "a/20",
                                         "a/200", "a/21",    "a/3",   "a/30",  "a/3\xff"};
  PutAll(keys);
  for (int64_t limit : {1, 2, 3, 4, 0}) {
    EXPECT_EQ(PageThrough("a/", limit), keys) << "limit " << limit;
  }
  EXPECT_EQ(PageThrough("", 3), keys) << "the empty prefix pages over every key";
}

TEST_F(BaseClientTest, StreamsHandOverEveryKeyInOrder) {
  std::vector<std::string> keys = {"s/1", "s/1-a", "s/10", "s/2", "s/2/x", "s/20", "s/3", "s/4"};
  PutAll(keys);
  PutAll({"t/1"});
  // With eight keys the batches cover one page for all (0), a page per key (1), a short last page
  // (3, 3 and 2), an exact fit (8) and a batch larger than the data (100).
  for (int64_t batch : {0, 1, 3, 8, 100}) {
    auto stream = base_.StreamObjects("s/", batch);
    ASSERT_TRUE(stream.ok());
    // The total counts all keys under the prefix, not those of the first page; "t/1" must not be
    // in it.
    EXPECT_EQ(stream->total, 8) << "batch " << batch;
    std::vector<std::string> got;
    for (const auto& pair : Drain(stream->queue)) {
      EXPECT_EQ(pair.Value, "v:" + pair.Key);
      got.push_back(pair.Key);
    }
    EXPECT_EQ(got, keys) << "batch " << batch;

    auto key_stream = base_.StreamKeysWithPrefix("s/", batch);
    ASSERT_TRUE(key_stream.ok());
    EXPECT_EQ(Drain(*key_stream), keys) << "batch " << batch;
  }

  // A prefix without keys gives a working stream that ends at once, not an error.
  auto empty = base_.StreamObjects("nothing/", 2);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->total, 0);
  EXPECT_TRUE(Drain(empty->queue).empty());
}

TEST_F(BaseClientTest, AReaderThatLeavesEarlyEndsTheStream) {
  PutAll({"s/1", "s/2", "s/3", "s/4"});
  auto stream = base_.StreamObjects("s/", 1);
  ASSERT_TRUE(stream.ok());
  auto first = stream->queue->Pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Key, "s/1");
  // Closing tells the background thread to stop, yet entries already in the queue can still be
  // popped. With a batch of 1 that is one entry at most.
  stream->queue->Close();
  size_t after = 0;
  while (stream->queue->Pop()) ++after;
  EXPECT_LE(after, 1u) << "after the reader closed, at most the page kept ready";
}

TEST(BaseClientStreamTest, ALaterPageThatFailsIsKeptForTheReader) {
  kopa::testing::EtcdServer etcd;
  ASSERT_TRUE(etcd.Start());
  // Each attempt may take 500ms, so a page read from the paused server fails after about a second,
  // its retry included.
  BaseClient base = MakeBaseClient({etcd.endpoint()}, 500ms);
  for (int i = 1; i <= 6; ++i) ASSERT_TRUE(base.Put("s/" + std::to_string(i), "v").ok());
  auto stream = base.StreamObjects("s/", 1);
  ASSERT_TRUE(stream.ok());
  // The stream reads only a few pages ahead of a reader that takes nothing.
  etcd.Pause();
  // Some pages were read before the pause, so at least one entry arrives. Six would mean that the
  // whole stream was read ahead of a reader that had taken nothing.
  size_t taken = 0;
  while (stream->queue->Pop()) ++taken;
  etcd.Resume();
  EXPECT_GE(taken, 1u);
  EXPECT_LT(taken, 6u);
  // The failure is read only after Pop has returned nothing, since it is set before the queue
  // closes.
  EXPECT_FALSE(stream->failure->ok()) << "a stream cut short says why";
}

TEST_F(BaseClientTest, CountsAndDeletesByPrefix) {
  PutAll({"p/1", "p/2", "p/3", "q/1"});
  auto count = base_.Count("p/");
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 3);
  ASSERT_TRUE(base_.DeleteFromPrefix("p/").ok());
  EXPECT_EQ(base_.Count("p/").value_or(-1), 0);
  // The empty prefix counts the whole store, so this also needs a store that held nothing when the
  // test began.
  EXPECT_EQ(base_.Count("").value_or(-1), 1);
}

TEST_F(BaseClientTest, PutWithTTLGrantsWholeSeconds) {
  ASSERT_TRUE(base_.PutWithTTL("ttl", "x", 2500ms).ok());
  auto got = base_.Get("ttl");
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->kvs.size(), 1u);
  ASSERT_NE(got->kvs[0].lease, 0);
  auto [ctx, cancel] = Context::Background().WithTimeout(5s);
  // The granted ttl is compared, not the remaining one, so the time the test takes does not
  // matter: 2500ms is cut to 2 seconds.
  auto ttl = base_.client()->TimeToLive(ctx, got->kvs[0].lease);
  cancel();
  ASSERT_TRUE(ttl.ok());
  EXPECT_EQ(ttl->granted_ttl, 2);
}

TEST_F(BaseClientTest, LeasesRenewAndRevoke) {
  auto lease = base_.Grant(60);
  ASSERT_TRUE(lease.ok());
  EXPECT_EQ(lease->ttl, 60);
  ASSERT_TRUE(base_.Put("leased", "x", lease->id).ok());
  auto renewed = base_.KeepAliveOnce(lease->id);
  ASSERT_TRUE(renewed.ok());
  EXPECT_EQ(renewed->ttl, 60);
  ASSERT_TRUE(base_.Revoke(lease->id).ok());
  // The key goes away with its lease, without a Delete, and the lease itself can no longer be
  // renewed.
  EXPECT_TRUE(base_.Get("leased")->kvs.empty()) << "revoking deletes the lease's keys";
  EXPECT_FALSE(base_.KeepAliveOnce(lease->id).ok());
}

// A server's refusal is returned unchanged after one attempt and counted
// under the request's label.
TEST_F(BaseClientTest, ServerErrorsAreReturnedAfterOneAttempt) {
  // Counters are read before and after and compared as differences, so what earlier calls counted
  // has no effect.
  auto before = StoreMetrics::Now();
  double put_errors = StoreMetrics::Errors("put");
  // No lease with this id was granted, so the server answers with a refusal and not with a
  // timeout.
  Error err = base_.Put("k", "v", 0x7eadbeef);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message(), "etcdserver: requested lease not found");
  auto after = StoreMetrics::Now();
  EXPECT_EQ(after.attempts - before.attempts, 1u);
  EXPECT_EQ(after.deadlines, before.deadlines);
  EXPECT_EQ(StoreMetrics::Errors("put") - put_errors, 1);
}

TEST_F(BaseClientTest, TwoClientSideDeadlinesEndTheRequestAfterTwoAttempts) {
  BaseClient hasty = MakeBaseClient({etcd().endpoint()}, 300ms);
  // The first write sets up the connection while the server still answers, so the deadlines below
  // measure the request alone.
  ASSERT_TRUE(hasty.Put("k", "v").ok());  // connected
  etcd().Pause();
  db::testing::Thaw<kopa::testing::EtcdServer> thaw{etcd()};
  auto before = StoreMetrics::Now();
  double get_errors = StoreMetrics::Errors("get");
  Result<platform::etcd::RangeResponse> got = platform::etcd::RangeResponse{};
  auto start = std::chrono::steady_clock::now();
  std::string logged = Logged([&] { got = hasty.Get("k"); });
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "context deadline exceeded");
  EXPECT_TRUE(platform::etcd::IsClientDeadline(got.error()));
  auto after = StoreMetrics::Now();
  EXPECT_EQ(after.attempts - before.attempts, 2u);
  EXPECT_EQ(after.deadlines - before.deadlines, 2);
  // Both attempts count as failures under the label, not just the request as a whole.
  EXPECT_EQ(StoreMetrics::Errors("get") - get_errors, 2);
  EXPECT_EQ(Count(logged, "etcd action client side timeout\n"), 2) << logged;
  EXPECT_EQ(Count(logged, "Retrying request to DB\n"), 1) << logged;
  EXPECT_EQ(Count(logged, "Multiple consecutive client side etcd timeouts occurred\n"), 1) << logged;
  // The counts above would pass in any order; this pins the sequence of the lines.
  EXPECT_EQ(logged,
            "etcd action client side timeout\nRetrying request to DB\netcd action client side timeout\n"
            "Multiple consecutive client side etcd timeouts occurred\n");
  // Two attempts of 300ms make about 600ms. The lower bound leaves some slack for timers, and the
  // upper one shows that no further attempts followed.
  EXPECT_GE(took, 550ms);
  EXPECT_LT(took, 3s);
}

TEST_F(BaseClientTest, TheRetryAfterADeadlineCanSucceed) {
  BaseClient hasty = MakeBaseClient({etcd().endpoint()}, 1s);
  ASSERT_TRUE(hasty.Put("k", "v").ok());
  etcd().Pause();
  db::testing::Thaw<kopa::testing::EtcdServer> thaw{etcd()};
  std::thread thawer([&] {
    // The first attempt ends at about 1s and the second would end at about 2s, so waking the
    // server at 1.3s falls within the second.
    std::this_thread::sleep_for(1300ms);  // into the second attempt
    etcd().Resume();
  });
  auto before = StoreMetrics::Now();
  double get_errors = StoreMetrics::Errors("get");
  Result<platform::etcd::RangeResponse> got = platform::etcd::RangeResponse{};
  std::string logged = Logged([&] { got = hasty.Get("k"); });
  // Joined before the ASSERT below: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  thawer.join();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->kvs.size(), 1u);
  EXPECT_EQ(got->kvs[0].value, "v");
  auto after = StoreMetrics::Now();
  EXPECT_EQ(after.attempts - before.attempts, 2u);
  EXPECT_EQ(after.deadlines - before.deadlines, 1);
  EXPECT_EQ(StoreMetrics::Errors("get") - get_errors, 1);
  EXPECT_EQ(logged, "etcd action client side timeout\nRetrying request to DB\n");
}

TEST_F(BaseClientTest, RetryLinesNeedVerbosityTwo) {
  // One level below the fixture's setting, the lines of the single attempts and the retry vanish,
  // and only the closing line about repeated timeouts remains.
  db::testing::LogToStderr(1);
  BaseClient hasty = MakeBaseClient({etcd().endpoint()}, 200ms);
  ASSERT_TRUE(hasty.Put("k", "v").ok());
  etcd().Pause();
  db::testing::Thaw<kopa::testing::EtcdServer> thaw{etcd()};
  std::string logged = Logged([&] { EXPECT_FALSE(hasty.Put("k", "w").ok()); });
  EXPECT_EQ(logged, "Multiple consecutive client side etcd timeouts occurred\n");
}

TEST_F(BaseClientTest, ConnectNeedsOneAnsweringEndpoint) {
  const std::string dead1 = "127.0.0.1:" + std::to_string(kopa::testing::FreePort());
  const std::string dead2 = "127.0.0.1:" + std::to_string(kopa::testing::FreePort());
  // The answering endpoint stands last, so Connect has to go on past two failures.
  BaseClient third_answers = MakeBaseClient({dead1, dead2, etcd().endpoint()});
  EXPECT_TRUE(third_answers.Connect(300ms).ok());
  EXPECT_TRUE(third_answers.Put("k", "v").ok()) << "the client stays open";

  BaseClient none = MakeBaseClient({dead1, "http://" + dead2, dead1});
  Error err = none.Connect(300ms);
  ASSERT_FALSE(err.ok());
  ASSERT_NE(err.As<EtcdUnreachableError>(), nullptr);
  // Endpoints appear as they were given, scheme included and in their order, and one listed twice
  // gets two lines.
  EXPECT_EQ(err.Message(), "Etcd endpoint at " + dead1 + " is unreachable\nEtcd endpoint at http://" + dead2 +
                               " is unreachable\nEtcd endpoint at " + dead1 + " is unreachable");
  EXPECT_EQ(none.Put("k", "v").Message(), "grpc: the client connection is closing") << "closed after the failure";
}

TEST_F(BaseClientTest, DefragmentsTheMember) {
  std::string logged;
  logged = Logged([&] { EXPECT_TRUE(base_.Defrag().ok()); });
  const std::string url = etcd().client_url();
  // The second line has no blank between "Done" and the address; the comparison is exact.
  EXPECT_EQ(logged, "defragmentation " + url + "\ndefragmentation Done" + url + "\n");
}

TEST_F(BaseClientTest, DefragReportsAFailedMemberList) {
  BaseClient hasty = MakeBaseClient({etcd().endpoint()}, 200ms);
  ASSERT_TRUE(hasty.Put("k", "v").ok());
  etcd().Pause();
  db::testing::Thaw<kopa::testing::EtcdServer> thaw{etcd()};
  double errors = StoreMetrics::Errors("member-list");
  auto before = StoreMetrics::Now();
  Error err = hasty.Defrag();
  EXPECT_EQ(err.Message(), "context deadline exceeded");
  EXPECT_EQ(StoreMetrics::Errors("member-list") - errors, 1);
  // The member list is requested under a single deadline and not through the retry, so one attempt
  // is counted.
  EXPECT_EQ(StoreMetrics::Now().attempts - before.attempts, 1u) << "no retry";
}

TEST_F(BaseClientTest, CopiesShareOneClient) {
  BaseClient copy = base_;
  EXPECT_EQ(copy.client().get(), base_.client().get());
  ASSERT_TRUE(copy.Put("shared", "1").ok());
  EXPECT_EQ(base_.Get("shared")->kvs.at(0).value, "1");
}

}  // namespace
}  // namespace kopa::db::etcd
