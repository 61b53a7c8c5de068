/*
 * Runs lease operations against a live etcd server and judges them mostly by their effect on a key
 * attached to the lease. Each test grants a lease and writes a key with it through one helper,
 * then renews, revokes or abandons the lease and checks whether the key is still there. Background
 * keep-alives are observed through Done(), Err() and ttl(), with polling where the server or the
 * renewal stream needs time.
 */
#include <gtest/gtest.h>

#include "platform/etcd/client.h"
#include "platform/etcd/test_util.h"
#include "support/etcd_server.h"

namespace kopa::platform::etcd {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::MustClient;
using testing::TimedContext;

class LeaseTest : public kopa::testing::EtcdTest {
 protected:
  void SetUp() override {
    EtcdTest::SetUp();
    client_ = MustClient(etcd().endpoint());
    ASSERT_TRUE(client_);
  }

  // A failed read returns false but also records a test failure, so a poll for absence cannot pass
  // unnoticed because of an error.
  bool Exists(const std::string& key) {
    TimedContext ctx(5s);
    auto got = client_->Range(ctx, RangeRequest::Key(key));
    EXPECT_TRUE(got.ok()) << got.error().Message();
    return got.ok() && !got->kvs.empty();
  }

  // Returns 0 only when the grant fails. A failed put is recorded as a test failure, yet the lease
  // id is still returned.
  int64_t GrantWithKey(const std::string& key, int64_t ttl) {
    TimedContext ctx(5s);
    auto lease = client_->Grant(ctx, ttl);
    EXPECT_TRUE(lease.ok()) << lease.error().Message();
    if (!lease.ok()) return 0;
    auto put = client_->Put(ctx, {.key = key, .value = "v", .lease = lease->id});
    EXPECT_TRUE(put.ok()) << put.error().Message();
    return lease->id;
  }

  std::shared_ptr<Client> client_;
};

TEST_F(LeaseTest, RevokeDeletesTheLeasesKeysAndAnUnknownLeaseIsNotFound) {
  int64_t id = GrantWithKey("leased", 60);
  ASSERT_NE(id, 0);
  TimedContext ctx(5s);
  auto ttl = client_->TimeToLive(ctx, id, true);
  ASSERT_TRUE(ttl.ok()) << ttl.error().Message();
  // The granted TTL is the one fixed at the grant, so it stays 60 however long the calls before it
  // took.
  EXPECT_EQ(ttl->granted_ttl, 60);
  EXPECT_EQ(ttl->keys, std::vector<std::string>{"leased"});
  auto got = client_->Range(ctx, RangeRequest::Key("leased"));
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->kvs.size(), 1u);
  EXPECT_EQ(got->kvs[0].lease, id);

  ASSERT_TRUE(client_->Revoke(ctx, id).ok());
  EXPECT_FALSE(Exists("leased"));

  auto again = client_->Revoke(ctx, id);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(ErrLeaseNotFound()));
  EXPECT_EQ(again.error().Message(), "etcdserver: requested lease not found");
  auto once = client_->KeepAliveOnce(ctx, id);
  ASSERT_FALSE(once.ok());
  EXPECT_TRUE(once.error().Is(ErrLeaseNotFound()));
}

TEST_F(LeaseTest, KeepAliveOnceRenewsToTheGrantedTtl) {
  int64_t id = GrantWithKey("renewed", 30);
  TimedContext ctx(5s);
  auto renewed = client_->KeepAliveOnce(ctx, id);
  ASSERT_TRUE(renewed.ok()) << renewed.error().Message();
  EXPECT_EQ(renewed->id, id);
  EXPECT_EQ(renewed->ttl, 30);
}

TEST_F(LeaseTest, AKeptAliveLeaseOutlivesItsTtlWhileAnotherExpires) {
  int64_t kept = GrantWithKey("kept", 2);
  int64_t left = GrantWithKey("left", 2);
  ASSERT_NE(kept, 0);
  ASSERT_NE(left, 0);
  // With a TTL of 2 s a renewal is due about every 0.67 s, so several fall within the 3 s this
  // test waits.
  auto keep_alive = client_->KeepAlive(kept, 2s);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Eventually([&] { return !Exists("left"); }, 6s)) << "a lease without keep-alive expires";
  // Wait past the kept lease's own TTL too.
  while (std::chrono::steady_clock::now() - start < 3s) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(Exists("kept"));
  EXPECT_FALSE(keep_alive->Done());
  EXPECT_EQ(keep_alive->ttl(), 2);

  keep_alive->Stop();
  EXPECT_TRUE(keep_alive->Done());
  // Stopping on request is a normal end and leaves no error, unlike a lost lease or a closed
  // client.
  EXPECT_TRUE(keep_alive->Err().ok());
  EXPECT_TRUE(Eventually([&] { return !Exists("kept"); }, 6s)) << "a stopped keep-alive lets the lease expire";
}

TEST_F(LeaseTest, KeepAliveOfARevokedLeaseReportsItGone) {
  int64_t id = GrantWithKey("doomed", 6);
  auto keep_alive = client_->KeepAlive(id);
  TimedContext ctx(5s);
  // No TTL was passed to KeepAlive, so reading 6 here shows that a renewal has been answered
  // before the lease is revoked. The next one is then due about 2 s later, inside the 5 s wait
  // below.
  ASSERT_TRUE(Eventually([&] { return keep_alive->ttl() == 6; }, 3s));
  ASSERT_TRUE(client_->Revoke(ctx, id).ok());
  // The next renewal comes within TTL/3 and is answered with TTL 0.
  TimedContext wait(5s);
  ASSERT_TRUE(keep_alive->WaitDone(wait));
  EXPECT_TRUE(keep_alive->Err().Is(ErrLeaseNotFound())) << keep_alive->Err().Message();

  // A keep-alive started on a lease that is already gone ends at once.
  auto late = client_->KeepAlive(id);
  TimedContext late_wait(5s);
  ASSERT_TRUE(late->WaitDone(late_wait));
  EXPECT_TRUE(late->Err().Is(ErrLeaseNotFound()));
}

TEST_F(LeaseTest, ClosingTheClientEndsKeepAlives) {
  int64_t id = GrantWithKey("closing", 30);
  auto keep_alive = client_->KeepAlive(id);
  client_->Close();
  // Checked without polling: Close must have ended the keep-alive by the time it returns.
  EXPECT_TRUE(keep_alive->Done());
  EXPECT_TRUE(keep_alive->Err().Is(ErrClientClosed()));
  TimedContext ctx(1s);
  auto after = client_->Range(ctx, RangeRequest::Key("closing"));
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().Message(), "grpc: the client connection is closing");
}

}  // namespace
}  // namespace kopa::platform::etcd
