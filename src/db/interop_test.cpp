// Records stored by Go are read by the DAO and the reverse: Go's
// encoding/gob is the reference for the stored bytes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cent_common/testing/records_testing.h"
#include "db/etcd_client.h"
#include "db/testing/store_testing.h"
#include "platform/gotext/base64.h"
#include "support/etcd_server.h"
#include "support/go_peer.h"

namespace kopa::db {
namespace {

using cent_common::testing::DumpRecord;
using cent_common::testing::Filler;

class InteropTest : public kopa::testing::EtcdTest {
 protected:
  void SetUp() override {
    EtcdTest::SetUp();
    store_ = EtcdClient(db::testing::MakeBaseClient({etcd().endpoint()}));
  }

  // The stored bytes, read with etcdctl.
  std::string StoredWithEtcdctl(const std::string& key) {
    auto got = etcd().Etcdctl({"get", key, "-w", "json"});
    EXPECT_EQ(got.exit_status, 0) << got.err;
    auto json = nlohmann::json::parse(got.out);
    auto decoded = gotext::Base64Decode(json.at("kvs").at(0).at("value").get<std::string>());
    EXPECT_TRUE(decoded.ok());
    return decoded.value_or("");
  }

  template <class T>
  void CheckBothWays(const std::string& key) {
    const std::string name(T::kGoName);
    const T filled = Filler("").Filled<T>(name);

    // Go writes (through etcdctl), the DAO reads.
    auto go_stream = kopa::testing::CallGoPeer("records-gob-fill", name + "|");
    ASSERT_TRUE(go_stream.ok) << go_stream.out;
    auto put = etcd().Etcdctl({"put", key}, go_stream.out);
    ASSERT_EQ(put.exit_status, 0) << put.err;
    ASSERT_EQ(StoredWithEtcdctl(key), go_stream.out) << "etcdctl stores the bytes unchanged";
    T read;
    auto found = store_.Get(key, read);
    ASSERT_TRUE(found.ok()) << found.error().Message();
    ASSERT_TRUE(*found);
    EXPECT_EQ(DumpRecord(read), DumpRecord(filled)) << name;

    // The DAO writes, Go reads.
    ASSERT_TRUE(store_.Set(key + "/ours", filled).ok());
    auto check = kopa::testing::CallGoPeer("records-gob-check", name + "|\n" + StoredWithEtcdctl(key + "/ours"));
    EXPECT_TRUE(check.ok) << name << ": " << check.out;
  }

  EtcdClient store_;
};

TEST_F(InteropTest, NodesBothWays) { CheckBothWays<cent_common::Node>("nodes/n1"); }

TEST_F(InteropTest, InstancesBothWays) { CheckBothWays<cent_common::Instance>("instances/i1"); }

}  // namespace
}  // namespace kopa::db
