// The fleet's inventory: which USB devices the nodes offer and how many are
// free, which VLANs the active nodes offer (cached for two minutes), and the
// MAC addresses of the pool and of the instances.
#include <set>

#include "controller/controller.h"
#include "klog/klog.h"
#include "platform/gotext/print.h"
#include "utils/mac.h"

namespace kopa::controller {
namespace {

constexpr std::string_view kVLANStore = "/vlan/";
constexpr std::chrono::seconds kVLANCacheTime{120};

Error NotConfiguredWithMacRange() { return NewError("not configured with mac address range"); }

}  // namespace

Result<std::map<std::string, AggregatedUSBDevice>> Controller::ListUsbDevices(const Context& ctx) {
  auto nodes = ListNodesOrError(ctx);
  if (!nodes.ok()) return nodes.error();
  std::map<std::string, AggregatedUSBDevice> devices;
  for (const cent_common::Node& node : *nodes) {
    for (const cent_common::USBDevice& device : node.USBDevices) {
      AggregatedUSBDevice& counts = devices[device.Name];
      ++(device.IsBusy ? counts.Busy : counts.Available);
    }
  }
  return devices;
}

std::shared_ptr<CacheStore> Controller::initVLANCache() {
  std::lock_guard lock(vlanCacheMu_);
  if (auto store = options_.cache->GetStore(std::string(kVLANStore))) return store;
  return options_.cache->NewStore(
      std::string(kVLANStore), kVLANCacheTime,
      [this]() -> Result<CacheItems> {
        auto tags = GatherVLANsFromNodes();
        if (!tags.ok()) return tags.error();
        CacheItems items;
        for (const std::string& tag : *tags) items[tag] = tag;
        return items;
      },
      *options_.clock);
}

Result<std::vector<std::string>> Controller::ListVLANs() {
  klog::V(1).Info("Getting vlans");
  auto items = initVLANCache()->List();
  if (!items.ok()) return gotext::Errorf("failed to list vlans: %w", items.error());
  std::vector<std::string> tags;
  for (const auto& [tag, value] : **items) tags.push_back(tag);
  return tags;
}

Result<std::vector<std::string>> Controller::GatherVLANsFromNodes() {
  klog::V(1).Info("Gathering vlans from nodes");
  auto stream = StreamNodes();
  if (!stream.ok()) return stream.error();
  std::set<std::string> tags;
  while (auto node = stream->nodes->Pop()) {
    if (now().Sub(node->Timestamp) < config_.NodeActiveTimeout) {
      klog::V(1).Info("Node ", node->NodeID, " ", node->VLANTags);
      tags.insert(node->VLANTags.begin(), node->VLANTags.end());
    } else {
      klog::V(1).Info("Node " + node->NodeID + " is INACTIVE for ", config_.NodeActiveTimeout,
                      " not taking it's vlans");
    }
  }
  // A part of the fleet's VLANs, cached, would refuse valid starts.
  if (!stream->failure->ok()) return *stream->failure;
  return std::vector<std::string>(tags.begin(), tags.end());
}

Error Controller::FillMacAddressRangeIfDefined() {
  if (options_.macManager == nullptr) return NotConfiguredWithMacRange();
  if (Error err = options_.macManager->CleanStaleAddresses().error(); !err.ok()) {
    klog::Errorf("failed to clean stale mac addresses: %s", err);
  }
  if (!config_.UseMacAddrRange || !options_.macPool) return NotConfiguredWithMacRange();
  return refillRange();
}

Error Controller::refillRange() {
  klog::Info("Starting Mac Address range creation/validation");
  // Read first: an address taken from the pool meanwhile is reserved by the
  // time the reservations are read.
  auto pooledList = options_.macPool->List(0, "");
  if (!pooledList.ok()) return pooledList.error();
  const std::set<std::string> pooled(pooledList->begin(), pooledList->end());
  std::set<std::string> inUse;
  auto use = [&](const std::string& address) {
    auto parsed = utils::ParseMAC(address);
    // Only the range's own addresses count against it, and those pooled
    // already (a withdrawn start's, its instance still terminating) once.
    if (!parsed.ok() || !options_.macPool->InRange(*parsed)) return;
    std::string normal = utils::HardwareAddrString(*parsed);
    if (!pooled.contains(normal)) inUse.insert(std::move(normal));
  };
  Error streamed = forEachInstance([&](const cent_common::Instance& instance) {
    // A terminated instance's VM is gone: the address it still names is free.
    if (instance.State == cent_common::kInstanceStateTerminated) return;
    if (instance.MacAddress && !instance.MacAddress->empty()) use(*instance.MacAddress);
  });
  if (!streamed.ok()) return streamed;
  // Read after the instances: an address a start has reserved but whose
  // instance is not stored yet is in use too.
  auto reserved = dao.GetKeysWithPrefix(std::string(macAddressManager::kReservationPrefix));
  if (!reserved.ok()) return reserved.error();
  for (const std::string& key : *reserved) use(key.substr(macAddressManager::kReservationPrefix.size()));
  return options_.macPool->Fill(inUse);
}

Error Controller::PurgeMacAddresses() {
  if (!config_.UseMacAddrRange || !options_.macPool) return NotConfiguredWithMacRange();
  if (options_.macManager != nullptr) {
    if (Error err = options_.macManager->CleanStaleAddresses().error(); !err.ok()) {
      klog::Errorf("failed to clean stale mac addresses: %s", err);
    }
  }
  return options_.macPool->Purge();
}

Error Controller::CleanStaleMacAddresses() {
  if (options_.macManager == nullptr) return NotConfiguredWithMacRange();
  auto removed = options_.macManager->CleanStaleAddresses();
  if (!removed.ok()) return removed.error();
  if (!config_.UseMacAddrRange || !options_.macPool) return Error();
  std::vector<Error> failures;
  for (const std::string& address : *removed) {
    auto parsed = utils::ParseMAC(address);
    // Reserved before the range was set, or outside it: not the pool's.
    if (!parsed.ok() || !options_.macPool->InRange(*parsed)) continue;
    if (Error err = returnRangeAddress(utils::HardwareAddrString(*parsed)); !err.ok()) {
      failures.push_back(gotext::Errorf("failed returning mac address %s to the range: %w", address, err));
    }
  }
  // An address that a crash left out of both the pool and the reservations
  // (taken from the pool but never reserved, or released but never given
  // back) returns too.
  failures.push_back(refillRange());
  return JoinErrors(failures);
}

Result<std::vector<std::string>> Controller::ListMacAddresses(int64_t limit, const std::string& lastAddr) {
  if (!config_.UseMacAddrRange || !options_.macPool) return NotConfiguredWithMacRange();
  return options_.macPool->List(limit, lastAddr);
}

Result<int64_t> Controller::CountMacAddresses() {
  if (!config_.UseMacAddrRange || !options_.macPool) return NotConfiguredWithMacRange();
  return options_.macPool->Count();
}

Result<int64_t> Controller::CountInUse() {
  if (!config_.UseMacAddrRange || !options_.macPool) return NotConfiguredWithMacRange();
  int64_t count = 0;
  Error err = forEachInstance([&](const cent_common::Instance& instance) {
    if (instance.MacAddress && !instance.MacAddress->empty()) ++count;
  });
  if (!err.ok()) return err;
  return count;
}

}  // namespace kopa::controller
