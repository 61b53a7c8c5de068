// MAC address reservations: one store key per address, "/MAC_ADDR/<address>",
// holding the id of the instance that owns it, so that no two instances
// started through any controller sharing the store get the same address.
//
//   macAddressManager::Initialize(macAddressManager::CreateEtcdMacAddressManager(etcd_client));
//   auto mac = macAddressManager::GetInstance().ReserveAddress(std::nullopt, instance_id);
//   ... macAddressManager::GetInstance().ReleaseAddress(*mac);
//
// Addresses are used exactly as handed in: no case folding happens here.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/etcd_client.h"
#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "utils/random.h"

namespace kopa::macAddressManager {

inline constexpr std::string_view kReservationPrefix = "/MAC_ADDR/";
inline constexpr std::string_view kInstancesPrefix = "instances/";

// "could not set <address>, Mac Address is in use": another reservation holds
// the address.
class AddressInUseError final : public ErrorNode {
 public:
  explicit AddressInUseError(std::string address) : address_(std::move(address)) {}
  std::string Message() const override;
  std::string TypeName() const override { return "*errors.errorString"; }

 private:
  std::string address_;
};

// A reservation as a cleaning run read it.
struct Reservation {
  std::string key;  // "/MAC_ADDR/<address>", or the bare address
  std::string instance_id;
  int64_t mod_revision = 0;  // the store revision of its last write
};

// The stored instance ids and the store revision they were read at.
struct InstanceIds {
  std::set<std::string> ids;
  int64_t revision = 0;
};

class MacAddressesDataManager {
 public:
  virtual ~MacAddressesDataManager() = default;
  // Removes the reservation of address, whoever holds it; absent is no error.
  virtual Error Delete(const std::string& address) = 0;
  // Removes the reservation of address only while instance_id holds it;
  // whether it did. With a request's ctx, the call ends with its store
  // deadline.
  virtual Result<bool> DeleteIfOwner(const std::string& address, const std::string& instance_id,
                                     const Context& ctx) = 0;
  // Removes each stale reservation in order, unless it was written again
  // since it was read or its instance has been stored meanwhile; those it
  // removed. The first error stops the walk.
  virtual Result<std::vector<Reservation>> DeleteList(const std::vector<Reservation>& stale) = 0;
  virtual Result<bool> Exists(const std::string& address) = 0;
  virtual Result<InstanceIds> GetAllInstanceIds() = 0;
  // Every reservation, by reservation key.
  virtual Result<std::map<std::string, Reservation>> GetAllMacAddresses() = 0;
  // Reserves address for instance_id; an AddressInUseError when another
  // reservation holds it.
  virtual Error SetIfNotExists(const std::string& address, const std::string& instance_id) = 0;
};

class EtcdMacAddressManager final : public MacAddressesDataManager {
 public:
  // Reservations are read page_size at a time.
  explicit EtcdMacAddressManager(std::shared_ptr<db::EtcdClient> dao, int64_t page_size = 300)
      : dao_(std::move(dao)), page_size_(page_size) {}

  Error Delete(const std::string& address) override;
  Result<bool> DeleteIfOwner(const std::string& address, const std::string& instance_id, const Context& ctx) override;
  Result<std::vector<Reservation>> DeleteList(const std::vector<Reservation>& stale) override;
  Result<bool> Exists(const std::string& address) override;
  Result<InstanceIds> GetAllInstanceIds() override;
  Result<std::map<std::string, Reservation>> GetAllMacAddresses() override;
  Error SetIfNotExists(const std::string& address, const std::string& instance_id) override;

 private:
  std::shared_ptr<db::EtcdClient> dao_;
  int64_t page_size_;
};

std::shared_ptr<EtcdMacAddressManager> CreateEtcdMacAddressManager(std::shared_ptr<db::EtcdClient> dao);

// How long a reservation must have looked stale, unchanged, before a
// cleaning run removes it: far longer than a start takes from reserving an
// address to storing its instance.
inline constexpr std::chrono::seconds kStaleGrace{60};

class MacAddressManager {
 public:
  // The stale grace is judged by clock.
  explicit MacAddressManager(std::shared_ptr<MacAddressesDataManager> manager,
                             utils::RandomSource& random = utils::SecureRandom(),
                             std::chrono::nanoseconds staleGrace = kStaleGrace, const Clock& clock = SystemClock())
      : manager_(std::move(manager)), random_(random), staleGrace_(staleGrace), clock_(clock) {}

  // Reserves the requested address, or a random locally administered one
  // (five tries) when none is requested; the reserved address.
  Result<std::string> ReserveAddress(const std::optional<std::string>& requested, const std::string& instance_id);
  // Removes the reservation of address, whoever holds it.
  Error ReleaseAddress(const std::string& address);
  // Removes the reservation of address only while it belongs to instance_id,
  // and tells whether it did: only then may the caller give the address back
  // to the pool. Releasing twice, or after another instance took the
  // address, removes nothing.
  Result<bool> ReleaseAddressOf(const std::string& address, const std::string& instance_id,
                                const Context& ctx = Context::Background());
  // The addresses reserved for instance_id, as reserved; read from every
  // reservation, for an instance whose record is gone.
  Result<std::vector<std::string>> AddressesOf(const std::string& instance_id);
  // Removes the reservations whose instance no longer exists. A start
  // reserves its address before it stores its instance, so a reservation
  // without an instance may be a fresh one: one written after this run read
  // the instances is left for the next run, and the others are removed only
  // once an earlier run saw them stale, unwritten since, at least the stale
  // grace ago, and only when their instance has not been stored meanwhile.
  // A run never waits out the grace: a later run removes what it left. The
  // addresses it removed, as they were reserved.
  Result<std::vector<std::string>> CleanStaleAddresses();

 private:
  // A stale reservation as earlier runs saw it.
  struct SeenStale {
    int64_t mod_revision = 0;
    Time since;  // when a run first saw it stale at that revision
  };
  // Notes the reservations this run found stale; those seen stale, unwritten,
  // for the grace already.
  std::vector<Reservation> pastTheGrace(const std::vector<Reservation>& stale);

  std::shared_ptr<MacAddressesDataManager> manager_;
  utils::RandomSource& random_;
  std::chrono::nanoseconds staleGrace_;
  const Clock& clock_;
  std::mutex seenMu_;
  std::map<std::string, SeenStale> seenStale_;  // by reservation key
};

// Makes the process-wide manager over manager on the first call; later calls
// do nothing.
void Initialize(std::shared_ptr<MacAddressesDataManager> manager);
// The process-wide manager. Throws std::logic_error ("Mac Address Manager
// Singleton Not Initialized") before Initialize: a programming error.
MacAddressManager& GetInstance();

}  // namespace kopa::macAddressManager
