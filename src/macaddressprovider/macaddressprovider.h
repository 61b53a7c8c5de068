// The pool of free MAC addresses of the configured range, one store key per
// free address under "/macaddrprovider/". Instances take their address with
// Pop and give it back with Set; Fill tops the pool up from the range,
// leaving out the addresses in use.
//
//   auto range = macaddressprovider::ValidateInput("00:50:56:00:00:00-00:50:56:00:ff:ff");
//   auto store = std::make_shared<macaddressprovider::EtcdDataProvider>(
//       macaddressprovider::EtcdMacAddrProviderClient(*etcd_client), 100);
//   macaddressprovider::Init(macaddressprovider::NewProvider(store, range->from, range->to));
//   auto mac = macaddressprovider::GetProvider()->Pop();
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "db/etcd_client.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "utils/mac.h"

namespace kopa::macaddressprovider {

// The pool's keys: this prefix and the address in lower-case colon form.
inline constexpr std::string_view kPoolPrefix = "/macaddrprovider/";
inline constexpr size_t lenPrefix = 17;
// The value of every pool key.
inline constexpr std::string_view kPoolValue = "kayam";

struct Range {
  utils::HardwareAddr from;
  utils::HardwareAddr to;
};

// Parses "<FROM>-<TO>", two six-octet addresses with FROM below TO, and logs
// the range's size.
Result<Range> ValidateInput(std::string_view text);

// The store client of the pool: the DAO with the two reads the pool needs.
class EtcdMacAddrProviderClient : public db::EtcdClient {
 public:
  explicit EtcdMacAddrProviderClient(const db::EtcdClient& client) : db::EtcdClient(client) {}

  struct Taken {
    bool deleted = false;  // this call deleted key
    std::string key;       // the first key under the prefix; empty when none
  };
  // Deletes the first key under prefix unless it changed since it was read.
  // A key that another caller took first comes back not deleted.
  Result<Taken> GetOneKeyFromPrefixAndDelete(const std::string& prefix) const;

  // Up to limit keys under prefix (0: all) in key order, starting after
  // from_key when one is given.
  Result<std::vector<std::string>> ListKeys(const std::string& prefix, const std::string& from_key,
                                            int64_t limit) const;
};

// The store side of the pool.
class DataProvider {
 public:
  virtual ~DataProvider() = default;
  // The number of pooled addresses; 0 when the store cannot tell.
  virtual int64_t Count() = 0;
  // Up to limit pooled addresses in ascending order after last (none: from
  // the lowest).
  virtual Result<std::vector<std::string>> List(int64_t limit, const std::string& last) = 0;
  // Takes the lowest pooled address out of the pool.
  virtual Result<std::string> Pop() = 0;
  // Empties the pool.
  virtual Error Purge() = 0;
  // Pools address; false when it already was. With a request's ctx, the
  // call ends with its store deadline.
  virtual Result<bool> Set(const std::string& address, const Context& ctx) = 0;
  // Every pool key, in key order.
  virtual Result<db::etcd::StreamQueue<std::string>> Stream() = 0;
};

class EtcdDataProvider final : public DataProvider {
 public:
  // Pop and Count make up to max_retries attempts; a Pop that lost a race
  // pauses pop_pause before the next.
  EtcdDataProvider(EtcdMacAddrProviderClient client, int max_retries,
                   std::chrono::nanoseconds pop_pause = std::chrono::milliseconds(200))
      : client_(std::move(client)), max_retries_(max_retries), pop_pause_(pop_pause) {}

  int64_t Count() override;
  Result<std::vector<std::string>> List(int64_t limit, const std::string& last) override;
  Result<std::string> Pop() override;
  Error Purge() override;
  Result<bool> Set(const std::string& address, const Context& ctx) override;
  Result<db::etcd::StreamQueue<std::string>> Stream() override;

 private:
  EtcdMacAddrProviderClient client_;
  int max_retries_;
  std::chrono::nanoseconds pop_pause_;
};

// The pool of one range.
class Provider {
 public:
  Provider(std::shared_ptr<DataProvider> dao, utils::HardwareAddr from, utils::HardwareAddr to)
      : dao_(std::move(dao)), from_(std::move(from)), to_(std::move(to)) {}

  Result<utils::HardwareAddr> Pop();
  // Whether address lies in the range, both ends included.
  bool InRange(const utils::HardwareAddr& address) const;
  // Gives address back to the pool; false when it was pooled already.
  Result<bool> Set(const std::string& address, const Context& ctx = Context::Background()) {
    return dao_->Set(address, ctx);
  }
  int64_t Count() { return dao_->Count(); }
  Result<std::vector<std::string>> List(int64_t limit, const std::string& last) { return dao_->List(limit, last); }
  // Pools every address of the range that is neither in in_use (lower-case
  // colon forms) nor pooled already. Does nothing when the pool and in_use
  // already make up the range's size.
  Error Fill(const std::set<std::string>& in_use);
  Error Purge();

 private:
  std::shared_ptr<DataProvider> dao_;
  utils::HardwareAddr from_;
  utils::HardwareAddr to_;
};

std::shared_ptr<Provider> NewProvider(std::shared_ptr<DataProvider> dao, utils::HardwareAddr from,
                                      utils::HardwareAddr to);
// Makes provider the process-wide pool.
void Init(std::shared_ptr<Provider> provider);
// The process-wide pool; null before Init.
std::shared_ptr<Provider> GetProvider();

// The pool key of address.
std::string PoolKey(std::string_view address);

}  // namespace kopa::macaddressprovider
