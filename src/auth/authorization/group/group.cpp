/*
 * Keeps permission groups as time-stamped versions in the store and serves them from memory.
 * Controller::Set checks the name and hands the group to DBBackend::Set, which adds a version key
 * and queues a clean-up of the oldest ones. The write then empties the cache, so reads fall
 * through to the store until the reloader thread installs a fresh list; changes seen by the
 * watcher thread end in the same reload. The cache's generation turns away lists read before an
 * invalidation, and reload_mu_ guards the request flag and times the threads share.
 */
#include "auth/authorization/group/group.h"

#include <algorithm>
#include <charconv>

#include "cent_common/store.h"
#include "db/dao.h"
#include "db/keep_watching.h"
#include "klog/klog.h"
#include "platform/gotext/print.h"
#include "utils/panic.h"

namespace kopa::auth::group {
namespace {

// The closing "/" keeps apart names that begin alike: "permissionGroups/devops/" matches no key of
// "devops2".
std::string VersionPrefix(const std::string& name) { return std::string(kKeyPrefix) + name + "/"; }

// The group name of a version key: cut at its last "/", the prefix stripped.
std::string_view NameOfKey(std::string_view key) {
  std::string_view name = key.substr(0, key.rfind('/'));
  if (name.starts_with(kKeyPrefix)) name.remove_prefix(kKeyPrefix.size());
  return name;
}

// The write time a version key ends in; 0 when it does not end in one.
int64_t VersionTime(std::string_view key) {
  std::string_view digits = key.substr(key.rfind('/') + 1);
  int64_t t = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), t);
  // Both tests are needed: from_chars stops quietly at the first non-digit, so "12x" gives 12 with
  // end short of the x, and a number too large for int64_t shows up in ec.
  return ec == std::errc() && end == digits.data() + digits.size() ? t : 0;
}

}  // namespace

std::string LowerName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string NormalizeName(std::string_view name) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!name.empty() && space(name.front())) name.remove_prefix(1);
  while (!name.empty() && space(name.back())) name.remove_suffix(1);
  return LowerName(name);
}

bool HasPermission(const Group& group, std::string_view permission) {
  return std::find(group.Permissions.begin(), group.Permissions.end(), permission) != group.Permissions.end();
}

kopa::Error CheckName(std::string_view name) {
  if (name.size() > cent_common::kMaxKeyElementBytes) {
    return MakeError<GroupError>(
        gotext::Sprintf("invalid group name: longer than %d bytes", cent_common::kMaxKeyElementBytes));
  }
  // With a "/" one group would land among another's versions: "a/b" would be stored under
  // "permissionGroups/a/b/", which the prefix of group "a" also matches.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return MakeError<GroupError>(
        gotext::Sprintf("invalid group name %q: must not be empty, \".\" or \"..\", or contain \"/\"", name));
  }
  return kopa::Error();
}

// --- store ---

DBBackend::DBBackend(std::shared_ptr<db::DAO> dao, const Clock& clock) : dao_(std::move(dao)), clock_(clock) {}

std::shared_ptr<DBBackend> NewDBBackend(std::shared_ptr<db::DAO> dao) {
  return std::make_shared<DBBackend>(std::move(dao));
}

// Sorting brings the versions of a name together, so comparing with the last name added is enough
// to drop repeats.
std::vector<std::string> namesFromKeys(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> names;
  for (const std::string& key : keys) {
    std::string_view name = NameOfKey(key);
    if (names.empty() || names.back() != name) names.emplace_back(name);
  }
  return names;
}

// Lists the version keys, then fetches the greatest. Keys compare as text, which agrees with the
// order of write times while the times have the same number of digits.
Result<std::optional<StoredGroup>> DBBackend::Get(const std::string& name) {
  auto keys = dao_->GetKeysWithPrefix(VersionPrefix(name));
  if (!keys.ok()) return keys.error();
  if (keys->empty()) return std::optional<StoredGroup>();
  StoredGroup stored{.key = *std::max_element(keys->begin(), keys->end())};
  auto found = dao_->Get(stored.key, stored.group);
  if (!found.ok()) return found.error();
  // The key can be removed between the two reads; the group then counts as absent, not as an
  // error.
  if (!*found) return std::optional<StoredGroup>();
  return std::optional(std::move(stored));
}

Result<std::vector<StoredGroup>> DBBackend::List() {
  // One read of every version: the newest key of a name is the last of its
  // run in key order.
  auto page = dao_->GetManyByPrefix(std::string(kKeyPrefix), 0);
  if (!page.ok()) return page.error();
  std::vector<std::string> keys;
  for (const auto& [key, value] : page->values) keys.push_back(key);
  if (klog::V(6).Enabled()) klog::Info("keys: ", keys);
  std::vector<std::string> names = namesFromKeys(keys);
  if (klog::V(6).Enabled()) klog::Info(names);
  std::vector<StoredGroup> groups;
  for (auto it = page->values.begin(); it != page->values.end(); ++it) {
    auto next = std::next(it);
    if (next != page->values.end() && NameOfKey(next->first) == NameOfKey(it->first)) continue;
    StoredGroup stored{.key = it->first};
    // Only the newest value of a name is decoded, but one that cannot be decoded fails the whole
    // list.
    if (kopa::Error err = dao_->Decode(it->second, stored.group); !err.ok()) return err;
    groups.push_back(std::move(stored));
  }
  return groups;
}

kopa::Error DBBackend::Set(const Group& group) {
  auto keys = dao_->GetKeysWithPrefix(VersionPrefix(group.Name));
  if (!keys.ok()) return keys.error();
  int64_t at = clock_.Now().UnixNano();
  // Goes past the newest version even when this clock is behind: with 2000000000000000000 stored
  // and a clock at 1000000000000000000, the new key ends in 2000000000000000001. Otherwise the old
  // version would stay the group.
  for (const std::string& key : *keys) at = std::max(at, VersionTime(key) + 1);
  if (kopa::Error err = dao_->Set(VersionPrefix(group.Name) + std::to_string(at), group); !err.ok()) return err;
  cleanup_.Enqueue(group.Name, Cleanup{});
  return kopa::Error();
}

void DBBackend::deleteOldest(const std::string& name) {
  auto keys = dao_->GetKeysWithPrefix(VersionPrefix(name));
  if (!keys.ok()) {
    klog::Errorf("Silently ignoring error while deleting oldest group %q: %s", name, keys.error());
    return;
  }
  std::sort(keys->begin(), keys->end());
  // Adding on the left avoids size() - kVersionsKept, which would wrap round for short lists. Of
  // 25 keys, i runs from 0 to 4 and 20 stay; with 20 or fewer nothing is removed.
  for (size_t i = 0; i + kVersionsKept < keys->size(); ++i) {
    if (kopa::Error err = dao_->Remove((*keys)[i]); !err.ok()) {
      klog::Errorf("Silently ignoring error while deleting oldest group %q: %s", (*keys)[i], err);
      return;
    }
  }
}

kopa::Error DBBackend::Delete(const std::string& name) {
  std::string prefix = VersionPrefix(name);
  if (kopa::Error err = dao_->RemoveFromPrefix(prefix); !err.ok()) {
    return gotext::Errorf("error while removing key %s: %s", prefix, err);
  }
  return kopa::Error();
}

db::WatchQueue DBBackend::Watch() { return dao_->Watch(std::string(kKeyPrefix)); }

// --- cache ---

std::optional<std::shared_ptr<const StoredGroup>> Cache::Get(const std::string& name) const {
  std::shared_lock lock(lock_);
  // Two kinds of nothing: nullopt sends the caller to the store, while an engaged optional holding
  // null says that the group does not exist.
  if (!loaded_) return std::nullopt;
  auto it = groups_.find(name);
  return it == groups_.end() ? nullptr : it->second;
}

std::optional<std::vector<Group>> Cache::List() const {
  std::shared_lock lock(lock_);
  if (!loaded_) return std::nullopt;
  std::vector<Group> out;
  out.reserve(groups_.size());
  for (const auto& [name, stored] : groups_) out.push_back(stored->group);
  return out;
}

uint64_t Cache::Generation() const {
  std::shared_lock lock(lock_);
  return generation_;
}

bool Cache::SetGroups(const std::vector<StoredGroup>& groups, uint64_t generation) {
  std::unordered_map<std::string, std::shared_ptr<const StoredGroup>> fresh;
  // Built before locking, so that readers are kept out just for the swap. As fresh is declared
  // before lock, the old groups it then holds are freed after the unlock.
  for (const StoredGroup& g : groups) fresh[g.group.Name] = std::make_shared<const StoredGroup>(g);
  std::unique_lock lock(lock_);
  // A load that noted generation 4 and listed the store before a write finished finds 5 here;
  // installing its list would bring the old group back.
  if (generation != generation_) return false;
  groups_.swap(fresh);
  loaded_ = true;
  return true;
}

void Cache::Invalidate() {
  std::unique_lock lock(lock_);
  loaded_ = false;
  groups_.clear();
  ++generation_;
}

// --- controller ---

Controller::Controller(std::shared_ptr<Backend> backend, ControllerSettings settings)
    : backend_(std::move(backend)), settings_(settings) {
  std::tie(stop_, cancel_) = Context::Background().WithCancel();
  // Watch first, then load: a change made in between is not missed.
  db::WatchQueue queue = backend_->Watch();
  // The first load runs on the constructing thread. If it fails, reload_wanted_ stays set for the
  // reloader started below.
  if (!Reload()) RequestReload();
  watcher_ = std::thread([this, queue] {
    utils::OutputPanicAndExit([&] {
      klog::Info("watching for backend changes");
      db::KeepWatching(
          stop_, queue, [this] { return backend_->Watch(); },
          [this](const cent_common::DBEvent& event) {
            klog::Infof("Auth Groups change detected: event type %q, event key %q", event.Type, event.Key);
            RequestReload();
          },
          [this] { RequestReload(); }, settings_.retry_pause);
    });
  });
  reloader_ = std::thread([this] { utils::OutputPanicAndExit([&] { ReloadLoop(); }); });
}

// Both threads use this object's members, so they are joined before those are destroyed. Without
// the empty locked block, the stop could fall between the reloader's test of its condition and its
// wait; the notification would be missed and join would hang.
Controller::~Controller() {
  cancel_();
  {
    std::lock_guard lock(reload_mu_);  // the reloader waits or sees stop_
  }
  reload_cv_.notify_all();
  watcher_.join();
  reloader_.join();
}

std::shared_ptr<Controller> NewController(std::shared_ptr<Backend> backend) {
  return std::make_shared<Controller>(std::move(backend));
}

Result<std::shared_ptr<const StoredGroup>> Controller::Get(std::string_view name) {
  std::string lower = LowerName(name);
  if (!CheckName(lower).ok()) return std::shared_ptr<const StoredGroup>();
  if (auto cached = cache_.Get(lower)) {
    klog::V(2).Info("Getting Auth Group: " + lower + " from local cache");
    if (*cached) return *cached;
    return std::shared_ptr<const StoredGroup>();
  }
  return GetStored(lower);
}

Result<std::shared_ptr<const StoredGroup>> Controller::GetStored(std::string_view name) {
  std::string lower = LowerName(name);
  if (!CheckName(lower).ok()) return std::shared_ptr<const StoredGroup>();
  auto stored = backend_->Get(lower);
  if (!stored.ok()) return stored.error();
  if (!*stored) return std::shared_ptr<const StoredGroup>();
  return std::make_shared<const StoredGroup>(std::move(**stored));
}

Result<std::vector<Group>> Controller::List() {
  if (auto cached = cache_.List()) {
    klog::V(2).Info("Getting Auth Groups list from local cache");
    return std::move(*cached);
  }
  auto stored = backend_->List();
  if (!stored.ok()) return stored.error();
  std::vector<Group> groups;
  for (StoredGroup& s : *stored) groups.push_back(std::move(s.group));
  return groups;
}

kopa::Error Controller::Set(Group& group) {
  group.Name = NormalizeName(group.Name);
  if (group.Name.empty()) return MakeError<GroupError>("Can't create a group with empty name");
  if (kopa::Error err = CheckName(group.Name); !err.ok()) return err;
  kopa::Error err = backend_->Set(group);
  // Invalidating before the write would let a reload read the old list under the new generation
  // and install it. It is done after a failed write too, since an error does not prove that the
  // store is unchanged.
  cache_.Invalidate();
  RequestReload();
  return err;
}

kopa::Error Controller::Delete(std::string_view name) {
  if (name.empty()) return MakeError<GroupError>("Group name is empty");
  std::string lower = LowerName(name);
  if (kopa::Error err = CheckName(lower); !err.ok()) return err;
  kopa::Error err = backend_->Delete(lower);
  cache_.Invalidate();
  RequestReload();
  return err;
}

void Controller::RequestReload() {
  {
    std::lock_guard lock(reload_mu_);
    auto now = std::chrono::steady_clock::now();
    if (!reload_wanted_) first_request_ = now;
    last_request_ = now;
    reload_wanted_ = true;
  }
  reload_cv_.notify_all();
}

bool Controller::Reload() {
  klog::Info("Setting groups cache");
  // Taken before the store is read, so that a write finishing during the listing makes SetGroups
  // refuse the result.
  uint64_t generation = cache_.Generation();
  auto groups = backend_->List();
  if (!groups.ok()) {
    klog::Warningf("failed setting groups cache: %s", groups.error());
    return false;
  }
  if (cache_.SetGroups(*groups, generation)) {
    klog::V(2).Info("len set: ", groups->size());
    ++loads_;
  }
  // True even when SetGroups refused the list: Set and Delete request their own reload after
  // invalidating, so no retry is needed.
  return true;
}

void Controller::ReloadLoop() {
  std::unique_lock lock(reload_mu_);
  while (!stop_.Done()) {
    reload_cv_.wait(lock, [&] { return reload_wanted_ || stop_.Done(); });
    // Let a burst of changes settle into one reload.
    while (!stop_.Done()) {
      // With the default 20 ms and 250 ms, a lone request at 0 is due at 20. Requests coming every
      // 10 ms keep pushing the first term ahead, and the second ends the wait at 250.
      auto due = std::min(last_request_ + settings_.settle, first_request_ + settings_.max_delay);
      if (std::chrono::steady_clock::now() >= due) break;
      reload_cv_.wait_until(lock, due);
    }
    if (stop_.Done()) break;
    // Cleared before unlocking, so a request made while Reload runs sets it again and gets another
    // load.
    reload_wanted_ = false;
    lock.unlock();
    bool loaded = Reload();
    // Still unlocked here: RequestReload takes reload_mu_ itself, and holding it through the pause
    // would block writers.
    if (!loaded && !stop_.WaitFor(settings_.retry_pause)) RequestReload();
    lock.lock();
  }
}

}  // namespace kopa::auth::group
