// A test fixture for code that keeps its records in the store: a private
// etcd for the suite, a store client on it for each test, and the store's
// logging quiet unless a test turns it up.
#pragma once

#include <memory>

#include "db/etcd_client.h"
#include "db/testing/store_testing.h"
#include "klog/testing.h"
#include "support/etcd_server.h"

namespace kopa::db::testing {

class StoreTest : public kopa::testing::EtcdTest {
 protected:
  void SetUp() override {
    EtcdTest::SetUp();
    LogToStderr(0);
    dao_ = NewDao();
  }
  void TearDown() override { klog::testing::Reset(); }

  // Another client on the same store, as another controller has.
  std::shared_ptr<EtcdClient> NewDao() { return std::make_shared<EtcdClient>(MakeBaseClient({etcd().endpoint()})); }

  std::shared_ptr<EtcdClient> dao_;
};

}  // namespace kopa::db::testing
