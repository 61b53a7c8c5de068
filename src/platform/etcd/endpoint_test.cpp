/*
 * Checks how a client chooses, shares and leaves its endpoints against a running etcd server.
 * Where a test must break a path or count connections, the client talks to the server through a
 * TcpProxy, so both proxies of a test lead to the same data. Each test builds its own client, and
 * those that make calls bound them with a TimedContext, so a call that never settles ends as a
 * failed expectation.
 */
#include <gtest/gtest.h>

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

class EndpointTest : public kopa::testing::EtcdTest {
 protected:
  // The fixture starts nothing on this port, so calls sent there get no answer.
  std::string Dead() const { return "127.0.0.1:" + std::to_string(kopa::testing::FreePort()); }
  int Port() const { return std::stoi(etcd().endpoint().substr(etcd().endpoint().rfind(':') + 1)); }
};

TEST_F(EndpointTest, EndpointsWorkWithAndWithoutScheme) {
  for (const std::string& endpoint : {etcd().endpoint(), etcd().client_url()}) {
    auto client = MustClient(endpoint);
    TimedContext ctx(5s);
    auto put = client->Put(ctx, {.key = "scheme", .value = endpoint});
    EXPECT_TRUE(put.ok()) << endpoint << ": " << put.error().Message();
  }
}

TEST_F(EndpointTest, CallsGoToAnEndpointThatAnswers) {
  // A client that tried just the first entry would fail on the first and third lists.
  std::vector<std::vector<std::string>> lists = {
      {Dead(), etcd().endpoint()},
      {etcd().client_url(), Dead()},
      {Dead(), Dead(), etcd().client_url()},
  };
  for (const auto& endpoints : lists) {
    Config config;
    config.endpoints = endpoints;
    auto client = MustClient(config);
    TimedContext ctx(5s);
    auto put = client->Put(ctx, {.key = "failover", .value = "v"});
    EXPECT_TRUE(put.ok()) << put.error().Message();
    // Status names its endpoint itself. In the first list the same server is written without a
    // scheme, so the name asked for need not match a configured entry.
    auto status = client->Status(ctx, etcd().client_url());
    EXPECT_TRUE(status.ok()) << status.error().Message();
  }
}

TEST_F(EndpointTest, CallsMoveToAnotherEndpointWhenTheirsIsCut) {
  for (int connections : {1, 4}) {
    SCOPED_TRACE(connections);
    TcpProxy first(Port());
    TcpProxy second(Port());
    Config config;
    config.endpoints = {first.endpoint(), second.endpoint()};
    config.connections_per_endpoint = connections;
    auto client = MustClient(config);
    TimedContext ctx(10s);
    // Enough calls to bring every connection of the first endpoint up.
    for (int i = 0; i < 2 * connections; ++i) ASSERT_TRUE(client->Put(ctx, {.key = "a", .value = "1"}).ok());
    // With 4 connections, 8 reads follow the cut, so calls that take turns meet each broken
    // connection twice.
    first.Cut();
    for (int i = 0; i < 2 * connections; ++i) {
      auto on_second = client->Range(ctx, RangeRequest::Key("a"));
      ASSERT_TRUE(on_second.ok()) << on_second.error().Message();
    }
    // Cutting the second before restoring the first leaves a moment with no way to the server. The
    // reads below must outlast it instead of failing at once.
    second.Cut();
    first.Restore();
    for (int i = 0; i < 2 * connections; ++i) {
      auto on_first = client->Range(ctx, RangeRequest::Key("a"));
      ASSERT_TRUE(on_first.ok()) << on_first.error().Message();
      EXPECT_EQ(on_first->kvs.size(), 1u);
    }
  }
}

// Unary calls take turns over the configured number of connections; the
// watch and keep-alive streams open none of their own.
TEST_F(EndpointTest, CallsUseTheConfiguredConnections) {
  struct Case {
    int configured;
    int expected;
  };
  // A configured 0 stands for the default, which is expected to be four connections.
  for (const Case& c : {Case{1, 1}, Case{3, 3}, Case{0, 4}}) {
    SCOPED_TRACE(c.configured);
    TcpProxy proxy(Port());
    Config config;
    config.endpoints = {proxy.endpoint()};
    config.connections_per_endpoint = c.configured;
    auto client = MustClient(config);
    TimedContext ctx(10s);
    // The watch and the keep-alive start before the count is read, so a connection opened for
    // either would show in it.
    auto watcher = client->Watch(ctx, WatchRequest::Key("turns"));
    ASSERT_TRUE(watcher.ok()) << watcher.error().Message();
    auto lease = client->Grant(ctx, 60);
    ASSERT_TRUE(lease.ok()) << lease.error().Message();
    auto keep_alive = client->KeepAlive(lease->id, 60s);
    auto put = [&] { return client->Put(ctx, {.key = "turns", .value = "v", .lease = lease->id}).ok(); };
    // Connections come up while calls are made, so puts repeat until enough were accepted. The 20
    // further puts would then bring out one too many.
    EXPECT_TRUE(Eventually([&] { return put() && proxy.accepted() >= c.expected; }));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(put());
    // Both streams must prove to be working; otherwise the count could be right just because they
    // never started.
    auto seen = (*watcher)->Next(ctx);
    ASSERT_TRUE(seen.ok()) << seen.error().Message();
    EXPECT_FALSE(keep_alive->Done());
    EXPECT_EQ(proxy.accepted(), c.expected);
  }
}

TEST_F(EndpointTest, StatusOfASilentEndpointRunsIntoItsDeadline) {
  auto client = MustClient(etcd().endpoint());
  TimedContext ctx(300ms);
  // The client's own endpoint is alive, but Status goes to the one it names. The refused
  // connection must not surface as such: the call waits out the 300 ms and reports the caller's
  // deadline.
  auto status = client->Status(ctx, Dead());
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(IsClientDeadline(status.error())) << status.error().Message();
}

TEST_F(EndpointTest, MaintenanceAndClusterCalls) {
  auto client = MustClient(etcd().endpoint());
  TimedContext ctx(10s);
  auto status = client->Status(ctx, etcd().endpoint());
  ASSERT_TRUE(status.ok()) << status.error().Message();
  // A search from position 0 backwards can match at the start alone, so this is a prefix test.
  EXPECT_EQ(status->version.rfind("3.4.", 0), 0u) << status->version;
  // A member that knows no leader reports 0.
  EXPECT_NE(status->leader, 0u);

  auto members = client->MemberList(ctx);
  ASSERT_TRUE(members.ok()) << members.error().Message();
  ASSERT_EQ(members->members.size(), 1u);
  EXPECT_EQ(members->members[0].name, "test");
  EXPECT_EQ(members->members[0].client_urls, std::vector<std::string>{etcd().client_url()});

  Error defrag = client->Defragment(ctx, members->members[0].client_urls[0]);
  EXPECT_TRUE(defrag.ok()) << defrag.Message();
}

TEST_F(EndpointTest, ConfigurationErrors) {
  Config negative;
  negative.endpoints = {etcd().endpoint()};
  // The endpoint is valid here, so the count is the one thing left to reject.
  negative.connections_per_endpoint = -1;
  for (const auto& [config, message] : {std::pair{Config{}, "etcdclient: no available endpoints"},
                                        std::pair{negative, "etcdclient: negative connections per endpoint"}}) {
    auto client = Client::New(config);
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().Message(), message);
  }
}

}  // namespace
}  // namespace kopa::platform::etcd
