// EtcdClient: the DAO over etcd, and every plain operation of its BaseClient.
// One is made at start-up by NewEtcdClient and shared for the whole process;
// the queue backend, the scheduler and the MAC pool take copies of its
// BaseClient, which share its connection.
//
// Plain reads and writes run under the request deadline with one retry
// (BaseClient); transactions run without deadline, and read-modify-write
// transactions re-run on conflicts until they commit.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/dao.h"
#include "db/etcd/base_client.h"
#include "platform/http/park.h"
#include "utils/flag/flags.h"

namespace kopa::db {

// The leases SetWithSharedLease hands out, by ttl.
class SharedLeases {
 public:
  struct Lease {
    int64_t id = 0;
    std::chrono::steady_clock::time_point granted;
  };
  // The lease for a write of ttl made now; a new one (from grant, asked for
  // ttl and the sharing window) when none is recent enough or stale is the
  // one held.
  Result<int64_t> For(std::chrono::nanoseconds ttl, const std::function<Result<int64_t>(std::chrono::nanoseconds)>& grant,
                      int64_t stale = 0);

 private:
  // Held across a grant: other writers wait for its lease (parked, as
  // handlers).
  platform::http::ParkingMutex mu_;
  std::map<int64_t, Lease> by_ttl_;  // by ttl in seconds
};

class EtcdClient : public etcd::BaseClient, public DAO {
 public:
  EtcdClient() = default;
  using etcd::BaseClient::BaseClient;
  explicit EtcdClient(etcd::BaseClient base) : etcd::BaseClient(std::move(base)) {}

  std::shared_ptr<DAO> ForRequest(const Context& ctx) override;
  Error Decode(std::string_view value, Target target) override;
  Result<std::string> Encode(Value value) override;
  Result<bool> Get(const std::string& key, Target target) override;
  Result<std::vector<std::string>> GetKeysWithPrefix(const std::string& prefix) override;
  Result<etcd::Page> GetManyByPrefix(const std::string& prefix, int64_t limit) override {
    return BaseClient::GetManyByPrefix(prefix, limit);
  }
  Result<etcd::Page> GetMoreFromPrefix(const std::string& prefix, const std::string& from_key,
                                       int64_t limit) override {
    return BaseClient::GetMoreFromPrefix(prefix, from_key, limit);
  }
  Result<Versioned> GetWithVersion(const std::string& key, Target target) override;
  Error Remove(const std::string& key) override;
  Error RemoveFromPrefix(const std::string& prefix) override;
  Result<bool> RemoveIfExists(const std::string& key) override;
  Result<bool> RemoveIfValue(const std::string& key, const std::string& value) override;
  Error Set(const std::string& key, Value value) override;
  Error SetWhileExists(const std::string& key, Value value, const std::string& guard_key) override;
  Result<bool> SetIfNotExists(const std::string& key, const std::string& value) override;
  Result<bool> SetIfNotExistsTxnTTL(const std::string& key, const std::string& value, int64_t ttl_seconds) override;
  Error SetIfVersion(const std::string& key, int64_t version, Value value, std::chrono::nanoseconds ttl) override;
  Result<bool> CreateIfPrefixEmpty(const std::string& prefix, const std::string& key, Value value,
                                   std::chrono::nanoseconds ttl) override;
  Error SetWithTTL(const std::string& key, Value value, std::chrono::nanoseconds ttl) override;
  Error SetWithTTLOrExtend(const std::string& key, Value value, std::chrono::nanoseconds ttl) override;
  Result<etcd::ObjectStream> StreamObjects(const std::string& prefix, int64_t batch_size) override {
    return BaseClient::StreamObjects(prefix, batch_size);
  }
  TxnResult<cent_common::Instance> UpdateInstanceInTransaction(const std::string& instance_id,
                                                               const InstanceEditFunc& edit,
                                                               std::chrono::nanoseconds ttl) override;
  TxnResult<cent_common::Instance> UpdateInstanceAndKeysInTransaction(const std::string& instance_id,
                                                                      const InstanceKeysEditFunc& edit,
                                                                      std::chrono::nanoseconds ttl,
                                                                      const std::vector<std::string>& prefetch) override;
  Error SetWithSharedLease(const std::string& key, Value value, std::chrono::nanoseconds ttl) override;
  Error UpdateInstanceInTransactionByVmUUID(const std::string& uuid_key, const InstanceEditFunc& edit) override;
  TxnResult<cent_common::Node> UpdateNodeInTransaction(const std::string& node_id, const NodeEditFunc& edit,
                                                       std::chrono::nanoseconds ttl) override;
  WatchQueue Watch(const std::string& prefix) override;

  // The pause between attempts of UpdateInstanceInTransactionByVmUUID after a
  // server-side error (200 ms).
  void set_server_error_pause(std::chrono::nanoseconds pause) { server_error_pause_ = pause; }

 private:
  Error WriteWithNewLease(const std::string& key, const Value& value, std::chrono::nanoseconds ttl);
  // A lease granted for a write, or 0 for none (ttl not above 0).
  Result<int64_t> LeaseForWrite(std::chrono::nanoseconds ttl);
  Error UpdateInstanceByVmUUIDOnce(const std::string& uuid_key, const InstanceEditFunc& edit);

  std::chrono::nanoseconds server_error_pause_ = std::chrono::milliseconds(200);
  // The shared leases of SetWithSharedLease; copies of the client share them.
  std::shared_ptr<SharedLeases> shared_leases_ = std::make_shared<SharedLeases>();
};

// Builds the store client from base (endpoints, request timeout and a 2 s dial
// timeout set here), turns authentication on when login is set, and checks
// that an endpoint answers (each probed for up to probe_timeout). Logs as it
// goes; a client that cannot be made or reached is the error.
Result<std::shared_ptr<EtcdClient>> ConnectEtcdClient(
    const std::vector<std::string>& endpoints, std::chrono::nanoseconds request_timeout, bool login,
    const etcd::Config& base, std::chrono::nanoseconds probe_timeout = std::chrono::seconds(5));

// ConnectEtcdClient for start-up: a failure ends the process at FATAL
// ("Failed to connect to etcd:  [endpoints]", status 255).
std::shared_ptr<EtcdClient> NewEtcdClient(const std::vector<std::string>& endpoints,
                                          std::chrono::nanoseconds request_timeout, bool login,
                                          const etcd::Config& base);

// A list of store endpoints as a flag value: Set splits at every ",".
class EtcdEndpoints : public utils::flag::Value {
 public:
  Error Set(const std::string& value) override;
  std::string String() const override;
  const std::vector<std::string>& endpoints() const { return endpoints_; }

 private:
  std::vector<std::string> endpoints_;
};

}  // namespace kopa::db
