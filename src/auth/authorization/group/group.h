// Permission groups: named lists of permission names, kept in the store as
// versioned records and in memory by a cache that a store watch keeps in step
// with every controller sharing the store.
//
// A group's versions live under "permissionGroups/<name>/<write time in ns>";
// the newest version is the group. Versions are ordered by key, and a writer
// never writes a version older than the newest it sees, so a controller whose
// clock runs behind another's still has the last word when it writes last.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "db/dao.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/fields.h"
#include "platform/base/result.h"
#include "platform/http/router.h"
#include "registry/records.h"
#include "utils/coalescing_scheduler.h"

namespace kopa::auth::group {

inline constexpr std::string_view kKeyPrefix = "permissionGroups/";
// Versions kept per group; older ones are removed after each write.
inline constexpr size_t kVersionsKept = 20;

// A permission group: its name (trimmed and lower-case once stored) and the
// permission names it lists, in the order given. The registry service's
// groups have the same form.
using Group = registry::Group;

// Whether the group lists the permission's name (exact comparison).
bool HasPermission(const Group& group, std::string_view permission);

// One guarded route: the permission of the route's name.
struct Permission {
  static constexpr std::string_view kGoName = "Permission";
  std::string Name{};
  const platform::http::Route* Route = nullptr;
  std::string Method{};  // the route's first method
  std::map<std::string, std::string> Params{};

  // Only the name is written.
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Name", self.Name, {.json = "name"});
  }
};

// A group and the key of the version it was read from.
struct StoredGroup {
  Group group{};
  std::string key{};
};

// A refusal meant for the caller (answered 400 with its text).
class GroupError final : public ErrorNode {
 public:
  explicit GroupError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  std::string TypeName() const override { return "*group.Error"; }

 private:
  std::string message_;
};

// A name lower-cased (ASCII letters), as reads look groups up.
std::string LowerName(std::string_view name);
// A name as a group is stored under: white space trimmed, lower-cased.
std::string NormalizeName(std::string_view name);

// Refuses a name that cannot be one element of a store key: empty, "." or
// "..", holding "/", or too long (a GroupError).
kopa::Error CheckName(std::string_view name);

class Backend {
 public:
  virtual ~Backend() = default;
  virtual kopa::Error Delete(const std::string& name) = 0;
  // The newest version; nullopt when the group has none.
  virtual Result<std::optional<StoredGroup>> Get(const std::string& name) = 0;
  // The newest version of every group, in name order.
  virtual Result<std::vector<StoredGroup>> List() = 0;
  virtual kopa::Error Set(const Group& group) = 0;
  // Changes under kKeyPrefix from now on; the queue closes when the watch ends.
  virtual db::WatchQueue Watch() = 0;
};

class DBBackend final : public Backend {
 public:
  explicit DBBackend(std::shared_ptr<db::DAO> dao, const Clock& clock = SystemClock());

  kopa::Error Delete(const std::string& name) override;
  Result<std::optional<StoredGroup>> Get(const std::string& name) override;
  Result<std::vector<StoredGroup>> List() override;
  // Adds a version, then removes in the background the versions beyond
  // kVersionsKept (one clean-up per group at a time, however many writes).
  kopa::Error Set(const Group& group) override;
  db::WatchQueue Watch() override;

 private:
  void deleteOldest(const std::string& name);

  // Clean-ups wanted for a group merge into one.
  struct Cleanup {
    void Merge(Cleanup&&) {}
  };

  std::shared_ptr<db::DAO> dao_;
  const Clock& clock_;
  utils::CoalescingScheduler<Cleanup> cleanup_{1, [this](const std::string& name, Cleanup) { deleteOldest(name); }};
};

std::shared_ptr<DBBackend> NewDBBackend(std::shared_ptr<db::DAO> dao);

// The group names of version keys, distinct, in text order.
std::vector<std::string> namesFromKeys(std::vector<std::string> keys);

// The groups in memory: loaded (every stored group), or not loaded.
class Cache {
 public:
  // The group (null when absent); nullopt when not loaded.
  std::optional<std::shared_ptr<const StoredGroup>> Get(const std::string& name) const;
  std::optional<std::vector<Group>> List() const;
  // Counts invalidations; a load installs only if none happened since it
  // read this.
  uint64_t Generation() const;
  // Replaces every group; false (nothing changed) when the cache was
  // invalidated after generation was read.
  bool SetGroups(const std::vector<StoredGroup>& groups, uint64_t generation);
  void Invalidate();

 private:
  mutable std::shared_mutex lock_;
  bool loaded_ = false;
  std::unordered_map<std::string, std::shared_ptr<const StoredGroup>> groups_;
  uint64_t generation_ = 0;
};

struct ControllerSettings {
  // A reload waits until changes have paused this long, so that a burst of
  // writes costs one reload, but never longer than max_delay after the
  // first change.
  std::chrono::milliseconds settle{20};
  std::chrono::milliseconds max_delay{250};
  // The pause before loading again after a failed load, and before watching
  // again after a watch that ended soon after it was made.
  std::chrono::milliseconds retry_pause{1000};
};

// Groups read through the cache. A watch of the store keeps the cache
// loaded: every change, by any controller, reloads it whole, and so does a
// watch that ended and was made again. The cache is never locked over a
// store read.
class Controller {
 public:
  // Loads the cache and starts watching.
  explicit Controller(std::shared_ptr<Backend> backend, ControllerSettings settings = {});
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // The group of the lower-cased name (null when none); a name that cannot be
  // a key names no group.
  Result<std::shared_ptr<const StoredGroup>> Get(std::string_view name);
  // The same, read from the store whatever the cache holds.
  Result<std::shared_ptr<const StoredGroup>> GetStored(std::string_view name);
  // Every group: from the cache in no particular order, else from the store
  // in name order.
  Result<std::vector<Group>> List();
  // Trims and lower-cases group.Name in place, refuses an empty or unusable
  // name (GroupError), writes a new version.
  kopa::Error Set(Group& group);
  // Removes every version of the lower-cased name.
  kopa::Error Delete(std::string_view name);

  // Completed cache loads so far.
  uint64_t Loads() const { return loads_.load(); }

 private:
  void RequestReload();
  // Whether the store could be read.
  bool Reload();
  void ReloadLoop();

  std::shared_ptr<Backend> backend_;
  ControllerSettings settings_;
  Cache cache_;
  std::atomic<uint64_t> loads_{0};

  Context stop_ = Context::Background();
  std::function<void()> cancel_;
  std::mutex reload_mu_;
  std::condition_variable reload_cv_;
  bool reload_wanted_ = false;
  std::chrono::steady_clock::time_point first_request_;
  std::chrono::steady_clock::time_point last_request_;
  std::thread watcher_;
  std::thread reloader_;
};

std::shared_ptr<Controller> NewController(std::shared_ptr<Backend> backend);

}  // namespace kopa::auth::group
