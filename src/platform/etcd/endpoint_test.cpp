#include <gtest/gtest.h>

#include "platform/etcd/client.h"
#include "platform/etcd/tcp_proxy.h"
#include "platform/etcd/test_util.h"
#include "support/etcd_server.h"

namespace kopa::platform::etcd {
namespace {

using namespace std::chrono_literals;
using testing::MustClient;
using testing::TcpProxy;
using testing::TimedContext;

class EndpointTest : public kopa::testing::EtcdTest {
 protected:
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
    auto status = client->Status(ctx, etcd().client_url());
    EXPECT_TRUE(status.ok()) << status.error().Message();
  }
}

TEST_F(EndpointTest, CallsMoveToAnotherEndpointWhenTheirsIsCut) {
  TcpProxy first(Port());
  TcpProxy second(Port());
  Config config;
  config.endpoints = {first.endpoint(), second.endpoint()};
  auto client = MustClient(config);
  TimedContext ctx(10s);
  ASSERT_TRUE(client->Put(ctx, {.key = "a", .value = "1"}).ok());
  first.Cut();
  auto on_second = client->Range(ctx, RangeRequest::Key("a"));
  ASSERT_TRUE(on_second.ok()) << on_second.error().Message();
  second.Cut();
  first.Restore();
  auto on_first = client->Range(ctx, RangeRequest::Key("a"));
  ASSERT_TRUE(on_first.ok()) << on_first.error().Message();
  EXPECT_EQ(on_first->kvs.size(), 1u);
}

TEST_F(EndpointTest, StatusOfASilentEndpointRunsIntoItsDeadline) {
  auto client = MustClient(etcd().endpoint());
  TimedContext ctx(300ms);
  auto status = client->Status(ctx, Dead());
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(IsClientDeadline(status.error())) << status.error().Message();
}

TEST_F(EndpointTest, MaintenanceAndClusterCalls) {
  auto client = MustClient(etcd().endpoint());
  TimedContext ctx(10s);
  auto status = client->Status(ctx, etcd().endpoint());
  ASSERT_TRUE(status.ok()) << status.error().Message();
  EXPECT_EQ(status->version.rfind("3.4.", 0), 0u) << status->version;
  EXPECT_NE(status->leader, 0u);

  auto members = client->MemberList(ctx);
  ASSERT_TRUE(members.ok()) << members.error().Message();
  ASSERT_EQ(members->members.size(), 1u);
  EXPECT_EQ(members->members[0].name, "test");
  EXPECT_EQ(members->members[0].client_urls, std::vector<std::string>{etcd().client_url()});

  Error defrag = client->Defragment(ctx, members->members[0].client_urls[0]);
  EXPECT_TRUE(defrag.ok()) << defrag.Message();
}

TEST_F(EndpointTest, NoEndpointsIsAnError) {
  auto client = Client::New(Config{});
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().Message(), "etcdclient: no available endpoints");
}

}  // namespace
}  // namespace kopa::platform::etcd
