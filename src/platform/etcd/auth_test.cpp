#include <gtest/gtest.h>

#include "platform/etcd/client.h"
#include "platform/etcd/test_util.h"
#include "support/etcd_server.h"

namespace kopa::platform::etcd {
namespace {

using namespace std::chrono_literals;
using kopa::testing::EtcdServer;
using testing::MustClient;
using testing::TimedContext;

// A private server (auth changes the whole cluster) with a root user, which
// etcdctl and the fixture's health checks use.
class AuthTest : public ::testing::Test {
 protected:
  AuthTest() : server_(EtcdServer::Options{.etcdctl_flags = {"--user=root:secret"}}) {}

  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    for (auto args : std::vector<std::vector<std::string>>{
             {"user", "add", "root:secret"}, {"role", "add", "root"}, {"user", "grant-role", "root", "root"}}) {
      auto result = server_.Etcdctl(args);
      ASSERT_EQ(result.exit_status, 0) << result.err;
    }
  }

  Config As(const std::string& user, const std::string& password) {
    Config config;
    config.endpoints = {server_.endpoint()};
    config.username = user;
    config.password = password;
    return config;
  }

  static Error Put(Client& client, const std::string& key) {
    TimedContext ctx(10s);
    return client.Put(ctx, {.key = key, .value = "v"}).error();
  }

  EtcdServer server_;
};

TEST_F(AuthTest, EnablesAuthAndKeepsItsTokenValid) {
  auto root = MustClient(As("root", "secret"));
  // Authentication is still off: the client goes without a token.
  ASSERT_TRUE(Put(*root, "before").ok());
  TimedContext ctx(10s);
  Error enabled = root->AuthEnable(ctx);
  ASSERT_TRUE(enabled.ok()) << enabled.Message();

  // Now the server wants a token: the client fetches one and retries.
  Error after = Put(*root, "after");
  EXPECT_TRUE(after.ok()) << after.Message();

  auto anonymous = MustClient(server_.endpoint());
  Error refused = Put(*anonymous, "anonymous");
  EXPECT_EQ(refused.Message(), "etcdserver: user name is empty");
  EXPECT_TRUE(IsServerError(refused));

  auto wrong = MustClient(As("root", "wrong"));
  EXPECT_EQ(Put(*wrong, "wrong").Message(), "etcdserver: authentication failed, invalid user ID or password");

  // A watch of an authenticated client, and a restart that forgets every
  // token: the watch resumes with a new token and calls retry with one.
  auto watcher = root->Watch(ctx, WatchRequest::Prefix("w/"));
  ASSERT_TRUE(watcher.ok()) << watcher.error().Message();
  ASSERT_TRUE(server_.Restart());
  auto put = server_.Etcdctl({"put", "w/1", "v"});
  ASSERT_EQ(put.exit_status, 0) << put.err;
  TimedContext wait(15s);
  auto batch = (*watcher)->Next(wait);
  ASSERT_TRUE(batch.ok()) << batch.error().Message();
  ASSERT_EQ(batch->events.size(), 1u);
  EXPECT_EQ(batch->events[0].kv.key, "w/1");

  Error restarted = Put(*root, "restarted");
  EXPECT_TRUE(restarted.ok()) << restarted.Message();
  auto got = server_.Etcdctl({"get", "--prefix", "", "--keys-only"});
  EXPECT_EQ(got.out, "after\n\nbefore\n\nrestarted\n\nw/1\n\n");
}

TEST_F(AuthTest, AnInvalidatedTokenIsRefreshedOnce) {
  auto root = MustClient(As("root", "secret"));
  TimedContext ctx(10s);
  ASSERT_TRUE(root->AuthEnable(ctx).ok());
  ASSERT_TRUE(Put(*root, "a").ok());
  // Simple tokens live in the server's memory only.
  ASSERT_TRUE(server_.Restart());
  auto got = root->Range(ctx, RangeRequest::Key("a"));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->kvs.size(), 1u);
}

TEST_F(AuthTest, AWatchTheUserMayNotReadEndsAsAnAuthFailure) {
  for (auto args :
       std::vector<std::vector<std::string>>{{"user", "add", "reader:pw"},
                                             {"role", "add", "reader"},
                                             {"role", "grant-permission", "reader", "read", "r/", "--prefix=true"},
                                             {"user", "grant-role", "reader", "reader"}}) {
    auto result = server_.Etcdctl(args);
    ASSERT_EQ(result.exit_status, 0) << result.err;
  }
  auto root = MustClient(As("root", "secret"));
  TimedContext ctx(10s);
  ASSERT_TRUE(root->AuthEnable(ctx).ok());

  auto reader = MustClient(As("reader", "pw"));
  auto allowed = reader->Watch(ctx, WatchRequest::Prefix("r/"));
  auto denied = reader->Watch(ctx, WatchRequest::Prefix("secret/"));
  ASSERT_TRUE(allowed.ok() && denied.ok());
  auto end = (*denied)->Next(ctx);
  ASSERT_FALSE(end.ok());
  const auto* ended = end.error().As<WatchEndedError>();
  ASSERT_NE(ended, nullptr) << end.error().Message();
  EXPECT_EQ(ended->reason(), WatchEndReason::kAuthFailed);
  EXPECT_EQ(end.error().Message(), "etcdserver: permission denied");

  // The permitted watch on the same stream is unaffected.
  ASSERT_TRUE(Put(*root, "r/1").ok());
  auto batch = (*allowed)->Next(ctx);
  ASSERT_TRUE(batch.ok()) << batch.error().Message();
  EXPECT_EQ(batch->events.at(0).kv.key, "r/1");
}

}  // namespace
}  // namespace kopa::platform::etcd
