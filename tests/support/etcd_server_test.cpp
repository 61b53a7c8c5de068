/*
 * Checks the fixture against a real etcd: keys written through etcdctl read back, a new test sees
 * none of the old ones, and a restart keeps the data.
 */
#include "etcd_server.h"

#include <gtest/gtest.h>

namespace kopa::testing {
namespace {

class EtcdServerTest : public EtcdTest {};

TEST_F(EtcdServerTest, WritesAndReadsAKeyThroughEtcdctl) {
  auto put = etcd().Etcdctl({"put", "greeting", "hello world"});
  ASSERT_EQ(put.exit_status, 0) << put.err;
  auto get = etcd().Etcdctl({"get", "greeting", "--print-value-only"});
  ASSERT_EQ(get.exit_status, 0) << get.err;
  EXPECT_EQ(get.out, "hello world\n");
}

TEST_F(EtcdServerTest, EachTestStartsEmptyAndDataSurvivesARestart) {
  // The test above writes this key on the same server, so an empty answer shows that SetUp wiped
  // it.
  auto before = etcd().Etcdctl({"get", "greeting"});
  EXPECT_EQ(before.out, "");
  ASSERT_EQ(etcd().Etcdctl({"put", "kept", "1"}).exit_status, 0);
  ASSERT_TRUE(etcd().Restart());
  EXPECT_EQ(etcd().Etcdctl({"get", "kept", "--print-value-only"}).out, "1\n");
}

}  // namespace
}  // namespace kopa::testing
