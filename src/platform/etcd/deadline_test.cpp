/*
 * Checks what callers see when the store freezes or stops during their calls: the error, how long
 * the call took, and that calls work once the store is back. SetUp writes "k" through a new client
 * first, so the tests start with a working connection and one known key. Time bounds are loose on
 * purpose: lower ones show that a call really waited, upper ones that its context ended it.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <future>
#include <thread>

#include "platform/etcd/client.h"
#include "platform/etcd/test_util.h"
#include "platform/http/handler_pool.h"
#include "support/etcd_server.h"

namespace kopa::platform::etcd {
namespace {

using namespace std::chrono_literals;
using testing::MustClient;
using testing::TimedContext;

class DeadlineTest : public kopa::testing::EtcdTest {
 protected:
  void SetUp() override {
    EtcdTest::SetUp();
    client_ = MustClient(etcd().endpoint());
    ASSERT_TRUE(client_);
    TimedContext ctx(5s);
    ASSERT_TRUE(client_->Put(ctx, {.key = "k", .value = "v"}).ok());  // connected
  }

  // Thaws etcd however the test ends.
  struct Thaw {
    kopa::testing::EtcdServer& server;
    // Also runs when a failed ASSERT returns early. Some tests resume the store themselves first,
    // so Resume must accept a store that is already running.
    ~Thaw() { server.Resume(); }
  };

  std::shared_ptr<Client> client_;
};

TEST_F(DeadlineTest, AFrozenStoreRunsIntoTheCallersDeadlineAndWorksAfterwards) {
  etcd().Pause();
  Thaw thaw{etcd()};
  // Taken before the context is made, so took covers the full 300 ms; the 250 ms bound leaves some
  // slack.
  auto start = std::chrono::steady_clock::now();
  TimedContext ctx(300ms);
  auto frozen = client_->Range(ctx, RangeRequest::Key("k"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(frozen.ok());
  EXPECT_EQ(frozen.error().Message(), "context deadline exceeded");
  EXPECT_TRUE(IsClientDeadline(frozen.error()));
  EXPECT_EQ(ErrorCode(frozen.error()), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_FALSE(IsServerError(frozen.error()));
  EXPECT_EQ(frozen.error().TypeName(), "context.deadlineExceededError");
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);

  etcd().Resume();
  // The first context has expired, so the second read needs its own.
  TimedContext again(5s);
  auto thawed = client_->Range(again, RangeRequest::Key("k"));
  ASSERT_TRUE(thawed.ok()) << thawed.error().Message();
  EXPECT_EQ(thawed->kvs.size(), 1u);
}

// Calls made from HTTP handlers park while the store does not answer: a pool
// of one thread runs other work meanwhile, and every call completes once the
// store is back.
TEST_F(DeadlineTest, CallsMadeByHandlersHoldNoThreadWhileTheStoreIsFrozen) {
  boost::asio::io_context ioc;
  // A single thread makes the test strict: one blocking call would be enough to keep the last task
  // from running.
  http::HandlerPool pool(ioc, {.threads = 1});
  etcd().Pause();
  Thaw thaw{etcd()};
  constexpr int kCalls = 20;
  std::atomic<int> started{0}, succeeded{0};
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(pool.Start([&, i] {
      ++started;
      // Far longer than the 10 s wait below, so the calls are still pending when the store
      // resumes.
      TimedContext ctx(60s);
      auto done = i % 2 == 0 ? client_->Range(ctx, RangeRequest::Key("k")).error()
                             : client_->Put(ctx, {.key = "k" + std::to_string(i), .value = "v"}).error();
      if (done.ok()) ++succeeded;
    }));
  }
  std::promise<void> ran;
  // Queued behind the 20 calls, so it runs only after they have given up the thread.
  ASSERT_TRUE(pool.Start([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready) << "a store call holds the thread";
  EXPECT_EQ(started.load(), kCalls);
  EXPECT_EQ(succeeded.load(), 0);
  etcd().Resume();
  pool.WaitIdle();
  EXPECT_EQ(succeeded.load(), kCalls);
}

TEST_F(DeadlineTest, CancellingTheContextEndsAWaitingCall) {
  etcd().Pause();
  Thaw thaw{etcd()};
  // Without a deadline, only the cancellation can end the call while the store is frozen.
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto result = client_->Put(ctx, {.key = "k", .value = "w"});
  auto took = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT: returning with a joinable thread would terminate the process.
  canceller.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Message(), "context canceled");
  EXPECT_TRUE(result.error().Is(ContextCanceled()));
  EXPECT_EQ(ErrorCode(result.error()), grpc::StatusCode::CANCELLED);
  EXPECT_LT(took, 3s);
}

TEST_F(DeadlineTest, AStoppedStoreIsWaitedForUntilTheDeadline) {
  etcd().Stop();
  auto start = std::chrono::steady_clock::now();
  TimedContext ctx(400ms);
  auto down = client_->Range(ctx, RangeRequest::Key("k"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(down.ok());
  // Waiting for a connection, not failing at once as unavailable.
  EXPECT_TRUE(IsClientDeadline(down.error())) << down.error().Message();
  EXPECT_GE(took, 350ms);

  // A call made while the store is down goes through once it is back.
  std::thread starter([&] { ASSERT_TRUE(etcd().Start()); });
  // Has to cover the store's start and the reconnect backoff, which ChannelArgs caps at 2 s.
  TimedContext patient(15s);
  auto waited = client_->Range(patient, RangeRequest::Key("k"));
  starter.join();
  ASSERT_TRUE(waited.ok()) << waited.error().Message();
  EXPECT_EQ(waited->kvs.size(), 1u);
}

}  // namespace
}  // namespace kopa::platform::etcd
