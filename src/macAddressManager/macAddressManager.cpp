/*
 * Keeps MAC address reservations in etcd and hands addresses out through one process-wide manager.
 * MacAddressManager decides what to reserve, release or clean, and EtcdMacAddressManager turns
 * that into store reads and conditional transactions. A reservation is checked and written in one
 * transaction, so two callers cannot both get the same key. Cleaning reads the instance ids, then
 * the reservations, holds back what has not looked stale for the grace, and has the store check
 * the rest again as it deletes. Initialize must run before GetInstance.
 */
#include "macAddressManager/macAddressManager.h"

#include <atomic>
#include <cctype>
#include <mutex>
#include <stdexcept>

#include "klog/klog.h"
#include "platform/gotext/print.h"
#include "utils/mac.h"

namespace kopa::macAddressManager {
namespace {

namespace etcdv3 = platform::etcd;

std::string ReservationKey(std::string_view address) { return std::string(kReservationPrefix) + std::string(address); }

// A key without the prefix comes back unchanged, which lets DeleteList take full keys and bare
// addresses alike.
std::string WithoutPrefix(const std::string& key, std::string_view prefix) {
  return key.starts_with(prefix) ? key.substr(prefix.size()) : key;
}

std::string ToLower(std::string text) {
  // std::tolower is undefined for negative values other than EOF, so a char above 0x7f has to pass
  // through unsigned char first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string ToUpper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::once_flag once;
std::atomic<MacAddressManager*> instance{nullptr};  // lives as long as the process

}  // namespace

std::string AddressInUseError::Message() const {
  return gotext::Sprintf("could not set %s, Mac Address is in use", address_);
}

Error EtcdMacAddressManager::Delete(const std::string& address) {
  klog::V(4).Infof("deleting mac address %s", address);
  return dao_->Remove(ReservationKey(address));
}

Result<bool> EtcdMacAddressManager::DeleteIfOwner(const std::string& address, const std::string& instance_id,
                                                  const Context& ctx) {
  return dao_->ForRequest(ctx)->RemoveIfValue(ReservationKey(address), instance_id);
}

Result<std::vector<Reservation>> EtcdMacAddressManager::DeleteList(const std::vector<Reservation>& stale) {
  std::vector<Reservation> removed;
  for (const Reservation& reservation : stale) {
    const std::string address = WithoutPrefix(reservation.key, kReservationPrefix);
    klog::V(4).Infof("deleting mac address %s", address);
    const std::string key = ReservationKey(address);
    etcdv3::TxnRequest txn;
    txn.compare.push_back(etcdv3::Compare::ModRevision(key, etcdv3::CompareResult::kEqual, reservation.mod_revision));
    // In etcd a version of 0 means that the key does not exist. For a reservation read at revision
    // 90, a rewrite at 95 fails the first compare, and an instance stored at 95 fails this one;
    // either way the key stays.
    txn.compare.push_back(etcdv3::Compare::Version(std::string(kInstancesPrefix) + reservation.instance_id,
                                                   etcdv3::CompareResult::kEqual, 0));
    txn.success.push_back(etcdv3::DeleteRequest::Key(key));
    auto committed = dao_->client()->Txn(Context::Background(), txn);
    if (!committed.ok()) return committed.error();
    if (committed->succeeded) {
      removed.push_back(reservation);
    } else {
      klog::V(4).Infof("mac address %s was taken meanwhile, kept", address);
    }
  }
  return removed;
}

Result<bool> EtcdMacAddressManager::Exists(const std::string& address) {
  return dao_->Get(ReservationKey(address), db::Target());
}

// One unpaged read gives ids and a revision that belong together; CleanStaleAddresses relies on
// that when it compares mod revisions with it.
Result<InstanceIds> EtcdMacAddressManager::GetAllInstanceIds() {
  etcdv3::RangeRequest request = etcdv3::RangeRequest::Prefix(kInstancesPrefix);
  request.keys_only = true;
  auto read = dao_->BaseClient::Get(request);
  if (!read.ok()) return read.error();
  InstanceIds instances;
  instances.revision = read->header.revision;
  for (const etcdv3::KeyValue& kv : read->kvs) instances.ids.insert(WithoutPrefix(kv.key, kInstancesPrefix));
  return instances;
}

// Reads pages until one comes back empty, so even a short page is followed by another read. The
// pages are separate reads, not one snapshot, which is why DeleteList checks the mod revision
// again.
Result<std::map<std::string, Reservation>> EtcdMacAddressManager::GetAllMacAddresses() {
  std::map<std::string, Reservation> reservations;
  std::string last_key;
  for (;;) {
    etcdv3::RangeRequest request = etcdv3::RangeRequest::Prefix(kReservationPrefix);
    request.limit = page_size_;
    // The smallest key that sorts after last_key, so the page starts just past it; the range end
    // still comes from the prefix.
    if (!last_key.empty()) request.key = last_key + std::string(1, '\0');
    auto page = dao_->BaseClient::Get(request);
    if (!page.ok()) return page.error();
    if (page->kvs.empty()) return reservations;
    for (etcdv3::KeyValue& kv : page->kvs) {
      Reservation reservation{.key = kv.key, .instance_id = std::move(kv.value), .mod_revision = kv.mod_revision};
      reservations.insert_or_assign(std::move(kv.key), std::move(reservation));
    }
    // The map sorts by key and etcd returns a range in key order, so the largest key is the last
    // one read.
    last_key = reservations.rbegin()->first;
  }
}

Error EtcdMacAddressManager::SetIfNotExists(const std::string& address, const std::string& instance_id) {
  // Generated addresses are upper case and requested ones lower case: the
  // reservation stays in the form given, but neither form may be held.
  etcdv3::TxnRequest txn;
  // Both keys must be absent. For 06:A1:B2:C3:D4:E5 the lower and the upper case key are compared,
  // and the put then writes the key as given.
  for (const std::string& form : {ToLower(address), ToUpper(address)}) {
    txn.compare.push_back(etcdv3::Compare::Version(ReservationKey(form), etcdv3::CompareResult::kEqual, 0));
  }
  txn.success.emplace_back(etcdv3::PutRequest{.key = ReservationKey(address), .value = instance_id});
  auto created = dao_->client()->Txn(Context::Background(), txn);
  if (!created.ok()) return created.error();
  if (!created->succeeded) return MakeError<AddressInUseError>(address);
  return Error();
}

std::shared_ptr<EtcdMacAddressManager> CreateEtcdMacAddressManager(std::shared_ptr<db::EtcdClient> dao) {
  return std::make_shared<EtcdMacAddressManager>(std::move(dao));
}

Result<std::string> MacAddressManager::ReserveAddress(const std::optional<std::string>& requested,
                                                      const std::string& instance_id) {
  if (requested) {
    if (Error err = manager_->SetIfNotExists(*requested, instance_id); !err.ok()) return err;
    return *requested;
  }
  klog::V(4).Info("Mac Address Manager: generating a new mac address");
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto address = utils::GenerateRandomMacAddress(random_);
    if (!address.ok()) return address.error();
    // Any failure uses up a try, not only an address in use, and its error gives way to the
    // message below.
    if (manager_->SetIfNotExists(*address, instance_id).ok()) return address;
  }
  return NewError("failed to generate a reserve mac address");
}

Error MacAddressManager::ReleaseAddress(const std::string& address) {
  auto exists = manager_->Exists(address);
  if (!exists.ok()) return exists.error();
  // An absent reservation counts as released, and no delete is sent.
  if (!*exists) return Error();
  return manager_->Delete(address);
}

Result<bool> MacAddressManager::ReleaseAddressOf(const std::string& address, const std::string& instance_id,
                                                 const Context& ctx) {
  return manager_->DeleteIfOwner(address, instance_id, ctx);
}

Result<std::vector<std::string>> MacAddressManager::AddressesOf(const std::string& instance_id) {
  auto reservations = manager_->GetAllMacAddresses();
  if (!reservations.ok()) return reservations.error();
  std::vector<std::string> held;
  for (const auto& [key, reservation] : *reservations) {
    if (reservation.instance_id == instance_id) held.push_back(WithoutPrefix(key, kReservationPrefix));
  }
  return held;
}

// The instances must be read before the reservations. With the instances at revision 100, a
// reservation written at 101 is skipped, while one written at 90 without an instance goes on to
// the grace check. Read the other way round, no reservation could be newer than the instances and
// the revision check would hold nothing back.
Result<std::vector<std::string>> MacAddressManager::CleanStaleAddresses() {
  klog::V(4).Info("Mac Address Manager: cleaning mac addresses");
  auto instances = manager_->GetAllInstanceIds();
  if (!instances.ok()) return instances.error();
  auto reservations = manager_->GetAllMacAddresses();
  if (!reservations.ok()) return reservations.error();
  std::vector<Reservation> stale;
  for (const auto& [key, reservation] : *reservations) {
    if (instances->ids.count(reservation.instance_id) != 0) continue;
    // Written after the instances were read: its instance may still be on
    // its way into the store.
    if (reservation.mod_revision > instances->revision) continue;
    stale.push_back(reservation);
  }
  // Called even with nothing stale, since it also forgets reservations that earlier runs saw stale
  // and this one did not.
  std::vector<Reservation> due = pastTheGrace(stale);
  if (due.empty()) return std::vector<std::string>{};
  auto removed = manager_->DeleteList(due);
  if (!removed.ok()) return removed.error();
  std::vector<std::string> addresses;
  for (const Reservation& reservation : *removed) addresses.push_back(WithoutPrefix(reservation.key, kReservationPrefix));
  return addresses;
}

// Replaces seenStale_ with this run's findings, so a reservation that was not stale this time
// loses its start time. With a grace of 60 seconds, one first seen at 0 is held at 59 and due at
// 60; with a grace of 0 it is due at first sight.
std::vector<Reservation> MacAddressManager::pastTheGrace(const std::vector<Reservation>& stale) {
  const Time now = clock_.Now();
  std::vector<Reservation> due;
  std::map<std::string, SeenStale> seen;
  std::lock_guard lock(seenMu_);
  for (const Reservation& reservation : stale) {
    auto earlier = seenStale_.find(reservation.key);
    // Written again since: a new reservation, whose grace starts now.
    const bool same = earlier != seenStale_.end() && earlier->second.mod_revision == reservation.mod_revision;
    const Time since = same ? earlier->second.since : now;
    if (now.Sub(since) >= staleGrace_) due.push_back(reservation);
    // Kept when due too: one whose removal failed is due again next run.
    seen.emplace(reservation.key, SeenStale{reservation.mod_revision, since});
  }
  seenStale_ = std::move(seen);
  return due;
}

void Initialize(std::shared_ptr<MacAddressesDataManager> manager) {
  // Concurrent first calls wait here until the instance is stored, so GetInstance works as soon as
  // Initialize has returned.
  std::call_once(once, [&] { instance.store(new MacAddressManager(std::move(manager))); });
}

MacAddressManager& GetInstance() {
  MacAddressManager* manager = instance.load();
  if (manager == nullptr) throw std::logic_error("Mac Address Manager Singleton Not Initialized");
  return *manager;
}

}  // namespace kopa::macAddressManager
