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

// A store client whose streams hand over their first kept records and then
// end as a store failure on a later page ends them.
class CutStreamsClient final : public EtcdClient {
 public:
  CutStreamsClient(etcd::BaseClient base, size_t kept) : EtcdClient(std::move(base)), kept_(kept) {}
  Result<etcd::ObjectStream> StreamObjects(const std::string& prefix, int64_t batch_size) override {
    return CutShort(EtcdClient::StreamObjects(prefix, batch_size), kept_);
  }

 private:
  const size_t kept_;
};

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
  // One on the same store whose streams end after kept records with a failure.
  std::shared_ptr<EtcdClient> NewCutStreamsDao(size_t kept) {
    return std::make_shared<CutStreamsClient>(MakeBaseClient({etcd().endpoint()}), kept);
  }

  std::shared_ptr<EtcdClient> dao_;
};

}  // namespace kopa::db::testing
