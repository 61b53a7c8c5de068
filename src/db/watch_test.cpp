/*
 * Follows a prefix of a real etcd through the client's watch queue and compares the events with
 * the changes made, in order. Each test opens the watch before the changes it expects, takes a
 * fixed number of events and closes the queue. Two of them take the server down in between, to
 * show that the watch picks up again by itself.
 */
#include <gtest/gtest.h>

#include "db/etcd_client.h"
#include "db/testing/store_testing.h"
#include "support/etcd_server.h"

namespace kopa::db {
namespace {

using namespace std::chrono_literals;
using cent_common::DBEvent;

class WatchTest : public kopa::testing::EtcdTest {
 protected:
  void SetUp() override {
    EtcdTest::SetUp();
    db::testing::LogToStderr(0);
    store_ = EtcdClient(db::testing::MakeBaseClient({etcd().endpoint()}));
  }
  void TearDown() override { klog::testing::Reset(); }

  // One deadline of 15 seconds covers the whole call, not each event. If it passes or the queue
  // ends, the events so far are returned, so a missing one shows as a short list instead of a
  // hanging test.
  static std::vector<std::string> Take(const WatchQueue& queue, size_t count) {
    std::vector<std::string> out;
    auto [ctx, cancel] = Context::Background().WithTimeout(15s);
    while (out.size() < count) {
      auto event = queue->Pop(ctx);
      if (!event) break;
      out.push_back(event->Type + " " + event->Key);
    }
    cancel();
    return out;
  }

  EtcdClient store_;
};

TEST_F(WatchTest, SeesPutsAndDeletesInOrder) {
  ASSERT_TRUE(store_.Set("permissionGroups/before", "x").ok());
  // The key set earlier must not appear: a watch reports changes, not what is already stored. The
  // write to other/g1 lies outside the prefix and is left out too.
  WatchQueue events = store_.Watch("permissionGroups/");
  ASSERT_TRUE(store_.Set("permissionGroups/g1", "x").ok());
  ASSERT_TRUE(store_.Set("other/g1", "x").ok());
  ASSERT_TRUE(store_.Set("permissionGroups/g1", "y").ok());
  ASSERT_TRUE(store_.Remove("permissionGroups/g1").ok());
  ASSERT_TRUE(store_.SetWithTTL("permissionGroups/leased", "x", 60s).ok());
  ASSERT_TRUE(store_.Remove("permissionGroups/leased").ok());
  EXPECT_EQ(Take(events, 5), (std::vector<std::string>{"PUT permissionGroups/g1", "PUT permissionGroups/g1",
                                                       "DELETE permissionGroups/g1", "PUT permissionGroups/leased",
                                                       "DELETE permissionGroups/leased"}));
  events->Close();
}

TEST_F(WatchTest, KeepsDeliveringAcrossAStoreRestart) {
  WatchQueue events = store_.Watch("w/");
  ASSERT_TRUE(store_.Set("w/1", "x").ok());
  EXPECT_EQ(Take(events, 1), std::vector<std::string>{"PUT w/1"});
  ASSERT_TRUE(etcd().Restart());
  ASSERT_TRUE(store_.Set("w/2", "x").ok());
  ASSERT_TRUE(store_.Remove("w/1").ok());
  EXPECT_EQ(Take(events, 2), (std::vector<std::string>{"PUT w/2", "DELETE w/1"}));
  EXPECT_FALSE(events->closed()) << "a connection loss is no end";
  events->Close();
}

TEST_F(WatchTest, ChangesMadeWhileTheStoreIsAwayAreDelivered) {
  WatchQueue events = store_.Watch("w/");
  ASSERT_TRUE(store_.Set("w/1", "x").ok());
  EXPECT_EQ(Take(events, 1), std::vector<std::string>{"PUT w/1"});
  // The writes below come from etcdctl, so they don't wait for this client's connection and can
  // land before its watch is back. They arrive only if the watch resumes from the last revision it
  // saw.
  etcd().Stop();
  ASSERT_TRUE(etcd().Start());
  // Written by another client before ours reconnects.
  ASSERT_EQ(etcd().Etcdctl({"put", "w/2", "v"}).exit_status, 0);
  ASSERT_EQ(etcd().Etcdctl({"del", "w/1"}).exit_status, 0);
  EXPECT_EQ(Take(events, 2), (std::vector<std::string>{"PUT w/2", "DELETE w/1"}));
  events->Close();
}

}  // namespace
}  // namespace kopa::db
