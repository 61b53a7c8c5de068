/*
 * Keeps a pool of free MAC addresses in etcd, one key per address, and takes them out one at a
 * time. ValidateInput turns a configured range into its two ends, Provider::Fill adds the
 * addresses of the range that are neither pooled nor in use, and Pop removes one and returns it
 * parsed. Provider works through a DataProvider; the etcd one settles races between callers with
 * conditional writes. GetProvider returns null until Init has set a provider.
 */
#include "macaddressprovider/macaddressprovider.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "klog/klog.h"
#include "platform/filepath/path.h"
#include "platform/gotext/print.h"

namespace kopa::macaddressprovider {
namespace {

namespace etcdv3 = platform::etcd;

std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    const size_t end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::mutex provider_mu;
std::shared_ptr<Provider> provider;

}  // namespace

std::string PoolKey(std::string_view address) { return platform::filepath::Join(kPoolPrefix, address); }

Result<Range> ValidateInput(std::string_view text) {
  if (text.empty()) return NewError("empty input");
  const std::vector<std::string> ends = Split(text, '-');
  // The separator is a dash, so the addresses cannot be written with dashes: 00-50-56-00-00-01
  // alone already gives six parts.
  if (ends.size() != 2) return NewError("missing mac addr range");
  auto from = utils::ParseMAC(ends[0]);
  if (!from.ok()) return from.error();
  auto to = utils::ParseMAC(ends[1]);
  if (!to.ok()) return to.error();
  const int64_t start = utils::MacAddrToInt(*from);
  const int64_t end = utils::MacAddrToInt(*to);
  // The pool holds six-octet addresses only: longer ends would walk numbers
  // that have no such address.
  if (from->size() != 6 || to->size() != 6 || end - start <= 0) {
    return gotext::Errorf("cannot generate mac addresses between %s and %s", utils::HardwareAddrString(*from),
                          utils::HardwareAddrString(*to));
  }
  // Both ends belong to the range, so 00:50:56:00:00:01 to 00:50:56:00:00:0a counts 10. Equal ends
  // were refused above: a range has at least two addresses.
  klog::Info("Mac address range configured: from ", utils::HardwareAddrString(*from), " to ",
             utils::HardwareAddrString(*to), " overall ", end - start + 1, " mac adresses");
  return Range{std::move(*from), std::move(*to)};
}

// Reads the first key, then deletes it only if its mod revision is unchanged. Pop tells three
// results apart: a key that was deleted, a key that another caller took or rewrote in between, and
// an empty key when nothing is under the prefix.
Result<EtcdMacAddrProviderClient::Taken> EtcdMacAddrProviderClient::GetOneKeyFromPrefixAndDelete(
    const std::string& prefix) const {
  etcdv3::RangeRequest request = etcdv3::RangeRequest::Prefix(prefix);
  request.limit = 1;
  request.keys_only = true;
  auto read = BaseClient::Get(request);
  if (!read.ok()) return gotext::Errorf("failed to get key from prefix %s: %w", prefix, read.error());
  if (read->kvs.empty()) {
    klog::Info("Response count is 0 for prefix ", prefix);
    return Taken{};
  }
  const etcdv3::KeyValue& first = read->kvs.front();
  etcdv3::TxnRequest txn;
  txn.compare.push_back(etcdv3::Compare::ModRevision(first.key, etcdv3::CompareResult::kEqual, first.mod_revision));
  txn.success.push_back(etcdv3::DeleteRequest::Key(first.key));
  auto committed = client()->Txn(Context::Background(), txn);
  if (!committed.ok()) {
    return gotext::Errorf("failed to pop %q from prefix %q: %w", first.key, prefix, committed.error());
  }
  return Taken{committed->succeeded, first.key};
}

Result<std::vector<std::string>> EtcdMacAddrProviderClient::ListKeys(const std::string& prefix,
                                                                     const std::string& from_key,
                                                                     int64_t limit) const {
  etcdv3::RangeRequest request = etcdv3::RangeRequest::Prefix(prefix);
  request.keys_only = true;
  // etcd reads a limit of 0 as no limit, so a negative limit lists everything too.
  request.limit = std::max<int64_t>(limit, 0);
  // The next possible key after from_key, and never before the prefix, so a
  // from key outside it cannot list other keys.
  if (!from_key.empty()) request.key = std::max(from_key + std::string(1, '\0'), prefix);
  auto read = BaseClient::Get(request);
  if (!read.ok()) return read.error();
  std::vector<std::string> keys;
  keys.reserve(read->kvs.size());
  for (etcdv3::KeyValue& kv : read->kvs) keys.push_back(std::move(kv.key));
  return keys;
}

// Tries again at once after an error, max_retries_ times in all, and then gives 0, which a caller
// cannot tell from an empty pool.
int64_t EtcdDataProvider::Count() {
  for (int attempt = 0; attempt < max_retries_; ++attempt) {
    auto count = client_.BaseClient::Count(std::string(kPoolPrefix));
    if (count.ok()) return *count;
    klog::Error("error while trying to count mac addrs ", count.error());
  }
  return 0;
}

// last is a bare address and is itself left out; an empty last starts at the front of the pool.
// The keys lose their prefix, so the last address returned can be passed back in to get the next
// page.
Result<std::vector<std::string>> EtcdDataProvider::List(int64_t limit, const std::string& last) {
  auto keys = client_.ListKeys(std::string(kPoolPrefix), last.empty() ? "" : PoolKey(last), limit);
  if (!keys.ok()) return keys.error();
  for (std::string& key : *keys) key.erase(0, lenPrefix);
  return keys;
}

// Tries again only when another caller won the key; a store error or an empty pool ends the loop
// at once.
Result<std::string> EtcdDataProvider::Pop() {
  for (int attempt = 0; attempt < max_retries_; ++attempt) {
    klog::V(5).Info("Popping mac addr from db try ", attempt);
    auto taken = client_.GetOneKeyFromPrefixAndDelete(std::string(kPoolPrefix));
    if (!taken.ok()) return taken.error();
    if (taken->deleted) return taken->key.substr(lenPrefix);
    if (taken->key.empty()) return NewError("mac addresses exhausted");
    std::this_thread::sleep_for(pop_pause_);  // another caller took it first
  }
  return gotext::Errorf("failed to get mac addr after %d tries", max_retries_);
}

Error EtcdDataProvider::Purge() { return client_.DeleteFromPrefix(std::string(kPoolPrefix)); }

Result<bool> EtcdDataProvider::Set(const std::string& address, const Context& ctx) {
  return client_.ForRequest(ctx)->SetIfNotExists(PoolKey(address), std::string(kPoolValue));
}

// Yields whole pool keys, unlike List, which strips the prefix: Fill looks them up by PoolKey.
Result<db::etcd::StreamQueue<std::string>> EtcdDataProvider::Stream() {
  return client_.StreamKeysWithPrefix(std::string(kPoolPrefix), 500);
}

Result<utils::HardwareAddr> Provider::Pop() {
  auto address = dao_->Pop();
  if (!address.ok()) return address.error();
  return utils::ParseMAC(*address);
}

bool Provider::InRange(const utils::HardwareAddr& address) const {
  const int64_t n = utils::MacAddrToInt(address);
  return n >= utils::MacAddrToInt(from_) && n <= utils::MacAddrToInt(to_);
}

// Walks the whole range and adds what is missing, so it can run again on a partly filled pool.
// in_use must hold addresses in the form HardwareAddrString gives, or they are not recognised.
Error Provider::Fill(const std::set<std::string>& in_use) {
  klog::Info("Starting fill mac addresses");
  const int64_t start = utils::MacAddrToInt(from_);
  const int64_t end = utils::MacAddrToInt(to_);
  // Checked here too, since NewProvider takes its ends without going through ValidateInput.
  if (end - start < 1) {
    return gotext::Errorf("cannot generate mac addresses betweenn %s and %s", utils::HardwareAddrString(from_),
                          utils::HardwareAddrString(to_));
  }
  const int64_t pooled_count = Count();
  const int64_t range_size = end - start + 1;
  klog::Info(pooled_count, " Mac addresses in queue");
  klog::Info(in_use.size(), " Mac addresses currently in use");
  klog::Info("Mac address range size is ", range_size);
  // A range of 10 with 6 pooled and 3 in use leaves 1. The number decides only whether the walk
  // happens at all; which addresses are added depends on the two sets and on Set.
  const int64_t to_generate = range_size - pooled_count - static_cast<int64_t>(in_use.size());
  if (to_generate <= 0) {
    klog::Info("No mac addresses to generate");
    return Error();
  }

  auto stream = dao_->Stream();
  if (!stream.ok()) return stream.error();
  std::set<std::string> pooled;
  std::string last;
  while (auto key = (*stream)->Pop()) {
    // Copied before the next line moves the key away.
    last = *key;
    pooled.insert(std::move(*key));
  }
  klog::Info("Last processed: ", last);
  klog::Info("There are ", to_generate, " mac addresses to enqueue... generating mac addresses");

  int64_t enqueued = 0;
  utils::MacAddressRange range = utils::GenerateAllMacAddressesWithinIntRange(start, end);
  while (auto address = range.Next()) {
    const std::string text = utils::HardwareAddrString(*address);
    if (in_use.count(text) != 0) {
      klog::Info("Skipping ", text);
      continue;
    }
    if (pooled.count(PoolKey(text)) != 0) continue;
    auto created = dao_->Set(text, Context::Background());
    if (!created.ok()) {
      // One failed write does not stop the walk; an address left out of the pool can be added by a
      // later Fill.
      klog::Error(created.error().Message());
      continue;
    }
    // The key appeared after the stream was read, so it does not count as enqueued here.
    if (!*created) continue;
    klog::V(5).Info("Set ", text);
    if (++enqueued % 1000 == 0) klog::Info("Added ", enqueued, " mac adresses... ");
  }
  klog::Info("Finished! Enqueued ", enqueued, " mac addresses");
  klog::Info("Mac addr queue count: ", Count());
  return Error();
}

Error Provider::Purge() {
  klog::Info("Purging mac addr range");
  if (Error err = dao_->Purge(); !err.ok()) return err;
  klog::Info("Purged mac addresses succesfully");
  klog::Info("Mac addr queue count: ", Count());
  return Error();
}

std::shared_ptr<Provider> NewProvider(std::shared_ptr<DataProvider> dao, utils::HardwareAddr from,
                                      utils::HardwareAddr to) {
  return std::make_shared<Provider>(std::move(dao), std::move(from), std::move(to));
}

// A later call replaces the provider; whoever got the old one keeps it alive through the shared
// pointer.
void Init(std::shared_ptr<Provider> p) {
  std::lock_guard lock(provider_mu);
  provider = std::move(p);
}

// The pointer is copied under the lock, so a concurrent Init cannot change it halfway through.
std::shared_ptr<Provider> GetProvider() {
  std::lock_guard lock(provider_mu);
  return provider;
}

}  // namespace kopa::macaddressprovider
