// Resource permissions: what the members of a permission group may do to
// particular resources (nodes). Each group has a resource list, stored under
// "/resources/<group>"; a caller holds a permission on a resource when one of
// its groups' lists grants it, and the super user holds all of them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "auth/user.h"
#include "db/dao.h"
#include "platform/base/context.h"
#include "platform/base/fields.h"
#include "platform/base/result.h"
#include "platform/http/park.h"
#include "registry/records.h"

namespace kopa::auth::resource {

inline constexpr std::string_view kKeyPrefix = "/resources/";

using Type = std::string;        // "node" or "template"
using IdType = std::string;      // how an id reads; only "id" is used
using Id = std::string;          // for nodes, the node id
using Permission = std::string;  // a resource permission's name

inline constexpr std::string_view kTypeNode = "node";
inline constexpr std::string_view kTypeTemplate = "template";
inline constexpr std::string_view kIdTypeId = "id";

// One entry of a group's resource list: the resource (its id, how the id
// reads, stored as "id" when empty, and its type) and the permissions granted
// on it. The registry service's lists have the same form.
using Resource = registry::Resource;
// A group's resource list.
using Resources = registry::Resources;

// Whether an entry with exactly this type, id type and id lists the
// permission.
bool IsAllowed(const Resources& resources, std::string_view type, std::string_view idType, std::string_view id,
               std::string_view permission);

// The entries that grant at least one permission, in order.
Resources FilterResourcesWithNonEmptyPermissions(const Resources& resources);

// --- the catalogue ---

using permissionDetails = registry::PermissionDescription;
using detailsByPermission = std::map<Permission, permissionDetails>;
using permissionsByType = std::map<Type, detailsByPermission>;

// Every resource permission by resource type.
const permissionsByType& AvailablePermissionsByType();

using AvailablePermissionsResponseItem = registry::ResourcePermissions;
using AvailablePermissionsResponse = registry::AvailablePermissionsResponse;

using EnabledResourceTypes = std::set<Type>;

// One item per enabled type, in type order.
AvailablePermissionsResponse ListAvailablePermissions(const EnabledResourceTypes& types);

// --- errors ---

const Error& ErrEmptySet();                             // "empty set"
const Error& ErrValidationFailed();                     // "validation failed"
const Error& ErrMissingOrInvalidResourceType();         // "missing or invalid resource type"
const Error& ErrMissingOrInvalidResourceId();           // "missing or invalid resource id"
const Error& ErrMissingOrInvalidResourcePermissions();  // "missing or invalid resource permissions"

// The first entry that is of a type not enabled, has no id, is of an unknown
// type or lists a permission its type does not have; every such error wraps
// ErrValidationFailed.
Error Validate(const Resources& resources, const EnabledResourceTypes& types);

// "access denied: missing resource permission %q for resource %q", a
// cent_common::AccessDeniedError.
Error AccessDeniedError(std::string_view permission, std::string_view id);

// --- the store ---

class Backend {
 public:
  virtual ~Backend() = default;
  virtual Error Delete(const std::string& group) = 0;
  // An absent list is empty.
  virtual Result<Resources> Get(const std::string& group) = 0;
  virtual Result<std::map<std::string, Resources>> GetAll() = 0;
  // With guard_key set, writes only while that key exists
  // (db::ErrKeyNotFound otherwise).
  virtual Error Set(const std::string& group, const Resources& resources, const std::string& guard_key) = 0;
  virtual db::WatchQueue Watch() = 0;
};

class DBBackend final : public Backend {
 public:
  explicit DBBackend(std::shared_ptr<db::DAO> dao) : dao_(std::move(dao)) {}
  Error Delete(const std::string& group) override;
  Result<Resources> Get(const std::string& group) override;
  Result<std::map<std::string, Resources>> GetAll() override;
  Error Set(const std::string& group, const Resources& resources, const std::string& guard_key) override;
  db::WatchQueue Watch() override;

 private:
  std::shared_ptr<db::DAO> dao_;
};

std::shared_ptr<DBBackend> NewDBBackend(std::shared_ptr<db::DAO> dao);

using IdSet = std::unordered_set<Id>;

// group → type → id type → id → permissions granted (the union over the
// group's entries for that resource).
class lookupMap {
 public:
  // Indexes the group's list; an empty list removes the group.
  void Set(const std::string& group, const Resources& resources);
  void Delete(const std::string& group) { groups_.erase(group); }
  // Removes from ids every id none of the groups grants permission on.
  void FilterResourcesWithPermission(const std::vector<std::string>& groups, IdSet& ids, const Type& type,
                                     const IdType& idType, const Permission& permission) const;

 private:
  using ById = std::unordered_map<Id, std::vector<Permission>>;
  std::unordered_map<std::string, std::unordered_map<Type, std::unordered_map<IdType, ById>>> groups_;
};

struct ControllerSettings {
  // The pause before watching again after a watch that ended soon after it
  // was made.
  std::chrono::milliseconds retry_pause{1000};
};

// Resource lists read through an in-memory cache and index, loaded from the
// store on first use and kept in step by a store watch: a change by any
// controller drops them (the next use loads again), a removed list goes at
// once, and so does everything when the watch ends. Loads run outside the
// cache's lock, one at a time, and are discarded when a change overtook them.
class Controller {
 public:
  explicit Controller(std::shared_ptr<Backend> backend, ControllerSettings settings = {});
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // The group's list; empty when it has none.
  Result<Resources> Get(const std::string& group);
  // Stores a non-empty list (entries without an id type get "id"); with
  // guard_key, only while that key exists. Does not validate.
  Error Set(const std::string& group, Resources resources, const std::string& guard_key = {});
  Error Delete(const std::string& group);
  Error FilterResourcesWithPermission(const std::vector<std::string>& groups, IdSet& ids, const Type& type,
                                      const IdType& idType, const Permission& permission);

  // Completed loads so far.
  uint64_t Loads() const { return loads_.load(); }

 private:
  struct State {
    std::map<std::string, Resources> cache;
    lookupMap index;
  };

  // The loaded state, loading it when needed.
  Result<std::shared_ptr<const State>> load();
  void invalidate();
  void dropGroup(const std::string& group);

  std::shared_ptr<Backend> backend_;
  ControllerSettings settings_;
  mutable std::shared_mutex lock_;
  std::shared_ptr<const State> state_;  // null: not loaded
  uint64_t generation_ = 0;             // changes seen; a load started before one is stale
  // One load in flight; the others wait for it (parked, as handlers).
  platform::http::ParkingMutex load_mu_;
  std::atomic<uint64_t> loads_{0};

  Context stop_ = Context::Background();
  std::function<void()> cancel_;
  std::thread watcher_;
};

std::shared_ptr<Controller> NewController(std::shared_ptr<Backend> backend);

// What the REST handlers ask: filters and access tests for a caller. Enabled
// only where resource management is in force (the handlers hold none
// otherwise).
class Management {
 public:
  explicit Management(std::shared_ptr<Controller> controller) : controller_(std::move(controller)) {}

  // No user and the super user keep every id.
  Error FilterResources(const User* user, IdSet& ids, const Type& type, const IdType& idType,
                        const Permission& permission) const;
  Result<bool> HasAccessToNode(const Context& ctx, const Id& id, const Permission& permission) const;
  Result<bool> HasAccessToTemplate(const Context& ctx, const Id& id, const Permission& permission) const;
  Result<std::vector<Id>> ListAccessibleNodes(const User* user, const std::vector<Id>& ids,
                                              const Permission& permission) const;
  Result<std::vector<Id>> ListAccessibleTemplates(const User* user, const std::vector<Id>& ids,
                                                  const Permission& permission) const;

 private:
  Result<bool> hasAccess(const Context& ctx, const Id& id, const Type& type, const Permission& permission) const;
  Result<std::vector<Id>> listAccessibleResources(const User* user, const std::vector<Id>& ids, const Type& type,
                                                  const IdType& idType, const Permission& permission) const;

  std::shared_ptr<Controller> controller_;
};

std::shared_ptr<Management> NewManagement(std::shared_ptr<Controller> controller);

// Whether management is in force: an existing Management.
inline bool Enabled(const Management* management) { return management != nullptr; }

}  // namespace kopa::auth::resource
