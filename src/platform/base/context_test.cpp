/*
 * Drives context trees through their public calls: cancellation and deadlines going from parent to
 * child, values looked up towards the root, and callbacks tied to the lifetime of a subscription.
 * Trees start at Background(), and the cancel functions are kept beside the contexts they end. Two
 * tests depend on real time, so their short and long limits lie far apart to tolerate a slow
 * machine.
 */
#include "platform/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kopa {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = Context::Background().WithCancel();
  auto [child, cancel_child] = parent.WithCancel();
  auto [other, cancel_other] = parent.WithCancel();

  // Cancelling one child must leave its parent and its sibling running; the sibling ends only with
  // the parent below.
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().Is(ContextCanceled()));
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(other.Done());

  cancel_parent();
  EXPECT_TRUE(other.Done());
  EXPECT_EQ(other.Err().Message(), "context canceled");
  EXPECT_FALSE(Context::Background().Done());
}

TEST(ContextTest, DeadlineIsInheritedAndEarliestWins) {
  auto [outer, c1] = Context::Background().WithTimeout(20ms);
  // The child asks for 10 s but its parent has about 20 ms left, so it takes over the parent's
  // time point unchanged and the 5 s wait below ends early with true.
  auto [inner, c2] = outer.WithTimeout(10s);
  ASSERT_TRUE(inner.Deadline().has_value());
  EXPECT_EQ(*inner.Deadline(), *outer.Deadline());
  EXPECT_TRUE(inner.WaitFor(5s));
  EXPECT_EQ(inner.Err().Message(), "context deadline exceeded");
}

TEST(ContextTest, WaitForWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ctx.WaitFor(10s));
  // Staying under 5 s shows that the cancel ended the wait, not its own 10 s timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  t.join();
  EXPECT_FALSE(Context::Background().WaitFor(1ms));
}

TEST(ContextTest, ValuesAreScopedToDescendants) {
  Context base = Context::Background();
  Context with_user = base.WithValue("user", std::string("alice"));
  auto [child, cancel] = with_user.WithCancel();
  // The nearer value hides the ancestor's for this context alone; child still sees the old one.
  Context shadow = child.WithValue("user", std::string("bob"));

  ASSERT_NE(child.ValueAs<std::string>("user"), nullptr);
  EXPECT_EQ(*child.ValueAs<std::string>("user"), "alice");
  EXPECT_EQ(*shadow.ValueAs<std::string>("user"), "bob");
  EXPECT_EQ(base.Value("user"), nullptr);
  EXPECT_EQ(child.Value("missing"), nullptr);
}

TEST(ContextTest, OnCancelRunsOnceAndUnsubscribes) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::atomic<int> fired{0}, dropped{0};
  auto sub = ctx.OnCancel([&] { ++fired; });
  {
    // This handle dies at the end of the block, before cancel, so its callback must never run.
    auto gone = ctx.OnCancel([&] { ++dropped; });
  }
  cancel();
  cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(dropped, 0);
  // Subscribing after cancellation runs at once.
  auto late = ctx.OnCancel([&] { ++fired; });
  EXPECT_EQ(fired, 2);
}

TEST(ContextTest, AssigningOverASubscriptionDropsOnlyItsCallback) {
  auto [parent, cancelParent] = Context::Background().WithCancel();
  std::atomic<int> first{0}, second{0};
  {
    auto [child, cancelChild] = parent.WithCancel();
    auto sub = child.OnCancel([&] { ++first; });
    // Each assignment drops the callback held so far. The empty handle in between checks that one
    // holding nothing can take a callback again.
    sub = child.OnCancel([&] { ++second; });
    sub = Context::Subscription();
    sub = child.OnCancel([&] { ++second; });
    // The child goes before its cancel function and the parent's hook on it.
  }
  auto [other, cancelOther] = parent.WithCancel();
  auto sub = other.OnCancel([&] { ++first; });
  sub = other.OnCancel([&] { ++second; });
  cancelOther();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  cancelParent();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1) << "the first child and its subscriptions are gone";
}

}  // namespace
}  // namespace kopa
