/*
 * Tests sessions and the mutex built on them against a live etcd server. The session tests revoke,
 * outlive or close a lease and watch Done() and the keys attached to it. The mutex tests set up
 * contenders with a session each, then check exclusion, giving up at a deadline and handover after
 * an unlock or a lost lease. Listing the keys under a lock's prefix shows who is still in the
 * queue.
 */
#include "platform/etcd/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/etcd/mutex.h"
#include "platform/etcd/test_util.h"
#include "support/etcd_server.h"

namespace kopa::platform::etcd {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::MustClient;
using testing::TimedContext;

class SessionTest : public kopa::testing::EtcdTest {
 protected:
  void SetUp() override {
    EtcdTest::SetUp();
    client_ = MustClient(etcd().endpoint());
    ASSERT_TRUE(client_);
  }

  // Uses the fixture's client when none is given. On failure it records the error and returns
  // null, so callers check the pointer before using it.
  std::shared_ptr<Session> NewSession(std::chrono::seconds ttl = 10s, std::shared_ptr<Client> client = nullptr) {
    TimedContext ctx(5s);
    auto session = Session::New(client ? client : client_, ctx, {.ttl = ttl});
    EXPECT_TRUE(session.ok()) << session.error().Message();
    return session.ok() ? *session : nullptr;
  }

  std::vector<std::string> Keys(const std::string& prefix) {
    TimedContext ctx(5s);
    auto got = client_->Range(ctx, RangeRequest::Prefix(prefix));
    EXPECT_TRUE(got.ok());
    std::vector<std::string> keys;
    if (got.ok()) {
      for (const auto& kv : got->kvs) keys.push_back(kv.key);
    }
    return keys;
  }

  std::shared_ptr<Client> client_;
};

TEST_F(SessionTest, ASessionWhoseLeaseIsRevokedReportsDone) {
  // A TTL of 3 s puts renewals about 1 s apart, so the revocation is noticed well within the 5 s
  // wait.
  auto session = NewSession(3s);
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->Done());
  TimedContext ctx(5s);
  ASSERT_TRUE(client_->Revoke(ctx, session->lease()).ok());
  TimedContext wait(5s);
  ASSERT_TRUE(session->WaitDone(wait));
  EXPECT_TRUE(session->Err().Is(ErrLeaseNotFound())) << session->Err().Message();
}

TEST_F(SessionTest, ASessionOutlivesItsTtlAndCloseRevokesItsLease) {
  auto session = NewSession(2s);
  ASSERT_TRUE(session);
  TimedContext ctx(5s);
  ASSERT_TRUE(client_->Put(ctx, {.key = "owned", .value = "v", .lease = session->lease()}).ok());
  TimedContext past_ttl(3s);
  // Serves as both the delay and the check: WaitDone returns false only if the session is still
  // alive when the 3 s context ends, which is past the 2 s TTL.
  EXPECT_FALSE(session->WaitDone(past_ttl));
  EXPECT_EQ(Keys("owned"), std::vector<std::string>{"owned"});
  ASSERT_TRUE(session->Close().ok());
  // No polling is needed, since revoking a lease deletes its keys before Close returns.
  EXPECT_TRUE(Keys("owned").empty());
  EXPECT_TRUE(session->Done());
}

TEST_F(SessionTest, AMutexAdmitsOneHolderAtATime) {
  // Three contenders on separate clients increment a plain key inside the
  // lock with a read and a later write; any overlap loses an increment.
  constexpr int kContenders = 3;
  constexpr int kRounds = 5;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kContenders; ++c) {
    threads.emplace_back([&] {
      auto client = MustClient(etcd().endpoint());
      // Each contender needs its own session. The mutex key is built from the lease id, so two
      // contenders on one session would share a key and both count as holder.
      auto session = NewSession(10s, client);
      if (!session) return;
      Mutex mutex(session, "locks/counter");
      for (int r = 0; r < kRounds; ++r) {
        TimedContext ctx(20s);
        if (!mutex.Lock(ctx).ok()) {
          ++failures;
          continue;
        }
        // The increment yields the new count, so a second thread inside the lock sees 2 and
        // records an overlap.
        if (++inside > 1) ++overlaps;
        auto got = client->Range(ctx, RangeRequest::Key("count"));
        int value = got.ok() && !got->kvs.empty() ? std::stoi(got->kvs[0].value) : 0;
        // Widens the gap between read and write, making it likely that an overlapping contender
        // would read the same value.
        std::this_thread::sleep_for(5ms);
        if (!client->Put(ctx, {.key = "count", .value = std::to_string(value + 1)}).ok()) ++failures;
        // Must come before Unlock: the next contender may enter as soon as the key is deleted, and
        // a later decrement would be counted as a false overlap.
        --inside;
        if (!mutex.Unlock(ctx).ok()) ++failures;
      }
      (void)session->Close();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  TimedContext ctx(5s);
  auto count = client_->Range(ctx, RangeRequest::Key("count"));
  ASSERT_TRUE(count.ok() && count->kvs.size() == 1);
  // 3 contenders times 5 rounds gives 15 when no increment is lost.
  EXPECT_EQ(count->kvs[0].value, std::to_string(kContenders * kRounds));
  EXPECT_TRUE(Keys("locks/counter/").empty());
}

TEST_F(SessionTest, ALockWaitsForTheHolderAndGivesUpAtItsDeadline) {
  auto holder_session = NewSession();
  auto waiter_session = NewSession();
  ASSERT_TRUE(holder_session && waiter_session);
  Mutex holder(holder_session, "locks/q");
  Mutex waiter(waiter_session, "locks/q");
  TimedContext ctx(5s);
  ASSERT_TRUE(holder.Lock(ctx).ok());
  // A match at position 0 means that the key starts with the prefix.
  EXPECT_EQ(holder.Key().rfind("locks/q/", 0), 0u) << holder.Key();

  EXPECT_TRUE(waiter.TryLock(ctx).Is(ErrLocked()));
  auto start = std::chrono::steady_clock::now();
  TimedContext short_wait(300ms);
  Error err = waiter.Lock(short_wait);
  // Lock must return the deadline error that ended its wait, not the outcome of the cleanup that
  // follows.
  EXPECT_TRUE(IsClientDeadline(err)) << err.Message();
  EXPECT_EQ(err.Message(), "context deadline exceeded");
  // The cleanup may take up to the session's 10 s TTL, so this bound shows that giving up is quick
  // in practice.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // The waiter withdrew: only the holder's key is left.
  EXPECT_EQ(Keys("locks/q/"), std::vector<std::string>{holder.Key()});

  // Once the holder lets go, a waiting Lock gets through.
  std::atomic<bool> locked{false};
  std::thread waiting([&] {
    TimedContext wait(10s);
    locked = waiter.Lock(wait).ok();
  });
  // Gives the other thread time to queue up, so that the check below sees a Lock that is really
  // waiting.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(locked.load());
  ASSERT_TRUE(holder.Unlock(ctx).ok());
  waiting.join();
  EXPECT_TRUE(locked.load());
  EXPECT_TRUE(waiter.Unlock(ctx).ok());
  EXPECT_TRUE(waiter.TryLock(ctx).ok());
}

TEST_F(SessionTest, TheLockPassesOnWhenTheHoldersSessionDies) {
  auto holder_session = NewSession();
  auto waiter_session = NewSession();
  ASSERT_TRUE(holder_session && waiter_session);
  Mutex holder(holder_session, "locks/d");
  Mutex waiter(waiter_session, "locks/d");
  TimedContext ctx(10s);
  ASSERT_TRUE(holder.Lock(ctx).ok());
  std::thread killer([&] {
    // The delay lets the main thread start waiting first, so the lease normally goes while Lock is
    // blocked.
    std::this_thread::sleep_for(100ms);
    TimedContext revoke(5s);
    (void)client_->Revoke(revoke, holder_session->lease());
  });
  EXPECT_TRUE(waiter.Lock(ctx).ok());
  killer.join();
  // The holder never called Unlock; its key went with the revoked lease.
  EXPECT_EQ(Keys("locks/d/"), std::vector<std::string>{waiter.Key()});
}

}  // namespace
}  // namespace kopa::platform::etcd
