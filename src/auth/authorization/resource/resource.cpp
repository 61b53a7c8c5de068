/*
 * Keeps a list of resources and granted permissions for each group and answers which nodes and
 * templates a user may act on. The controller reads all lists from the store into one snapshot,
 * holding the lists and a lookup index, and answers from it without changing it. Local writes and
 * a watcher thread trim or drop the snapshot; once it is dropped, the next request loads a new
 * one. A generation counter stops a load that a change has overtaken from being kept. Management
 * supplies the user's groups and lets the super user skip the check.
 */
#include "auth/authorization/resource/resource.h"

#include <algorithm>

#include "cent_common/errors.h"
#include "db/keep_watching.h"
#include "klog/klog.h"
#include "platform/gotext/print.h"
#include "utils/panic.h"

namespace kopa::auth::resource {

// An entry for the right resource without the permission does not end the search, since a later
// entry may grant it. An empty list allows nothing.
bool IsAllowed(const Resources& resources, std::string_view type, std::string_view idType, std::string_view id,
               std::string_view permission) {
  for (const Resource& r : resources) {
    if (r.Type == type && r.IdType == idType && r.Id == id &&
        std::find(r.Permissions.begin(), r.Permissions.end(), permission) != r.Permissions.end()) {
      return true;
    }
  }
  return false;
}

Resources FilterResourcesWithNonEmptyPermissions(const Resources& resources) {
  Resources out;
  std::copy_if(resources.begin(), resources.end(), std::back_inserter(out),
               [](const Resource& r) { return !r.Permissions.empty(); });
  return out;
}

// Validation and the permission listing both read this catalogue, so an entry added here is
// offered and accepted at once. Lists already stored are not checked against it on loading.
const permissionsByType& AvailablePermissionsByType() {
  static const permissionsByType catalogue = {
      {std::string(kTypeTemplate),
       {{"list", {"List Template", "List Template"}},
        {"pull", {"Pull Template", "Pull Template"}},
        {"push_tag", {"Push Template Tag", "Push Template Tag"}},
        {"delete_revert", {"Delete and/or Revert Template", "Delete and/or Revert Template"}},
        {"set_arch", {"Set Template Architecture", "Set Template Architecture"}},
        {"get_config", {"Get Template Configuration", "Get Template Configuration"}},
        {"save_image", {"Save Image Target", "Target Template for Save Image"}}}},
      {std::string(kTypeNode),
       {{"list", {"List Node", "List Node"}},
        {"create_instance", {"Create Instance", "Create Instance"}},
        {"change_config", {"Change Node Configuration", "Change Node Configuration"}},
        {"delete_template", {"Delete Template from Node", "Delete Template from Node"}},
        {"remove", {"Remove Node", "Remove Node"}},
        {"distribute", {"Distribute Template to Node", "Distribute Template to Node"}},
        {"force_upgrade", {"Force Node Upgrade", "Force Node Upgrade"}}}},
  };
  return catalogue;
}

AvailablePermissionsResponse ListAvailablePermissions(const EnabledResourceTypes& types) {
  AvailablePermissionsResponse out;
  for (const Type& type : types) {
    auto it = AvailablePermissionsByType().find(type);
    if (it != AvailablePermissionsByType().end()) out.push_back({type, it->second});
  }
  return out;
}

// --- errors ---

const Error& ErrEmptySet() {
  static const Error err = NewError("empty set");
  return err;
}
const Error& ErrValidationFailed() {
  static const Error err = NewError("validation failed");
  return err;
}
const Error& ErrMissingOrInvalidResourceType() {
  static const Error err = NewError("missing or invalid resource type");
  return err;
}
const Error& ErrMissingOrInvalidResourceId() {
  static const Error err = NewError("missing or invalid resource id");
  return err;
}
const Error& ErrMissingOrInvalidResourcePermissions() {
  static const Error err = NewError("missing or invalid resource permissions");
  return err;
}

namespace {

// Permissions must belong to the entry's own type: "pull" is valid for a template, not for a node.
// An entry with no permissions passes.
Error validateResource(const Resource& r) {
  if (r.Id.empty()) return gotext::Errorf("%w: %q", ErrMissingOrInvalidResourceId(), r.Id);
  auto type = AvailablePermissionsByType().find(r.Type);
  if (type == AvailablePermissionsByType().end()) {
    return gotext::Errorf("%w: %q", ErrMissingOrInvalidResourceType(), r.Type);
  }
  for (const std::string& permission : r.Permissions) {
    if (!type->second.contains(permission)) {
      return gotext::Errorf("%w: resource id %q, resource type %q, resource permission %q",
                            ErrMissingOrInvalidResourcePermissions(), r.Id, r.Type, permission);
    }
  }
  return Error();
}

}  // namespace

Error Validate(const Resources& resources, const EnabledResourceTypes& types) {
  for (const Resource& r : resources) {
    // Enabled types may be fewer than the catalogue's: with node alone, a template entry stops
    // here.
    if (!types.contains(r.Type))
      return gotext::Errorf("%w: unexpected resource type %q", ErrValidationFailed(), r.Type);
    // The inner error goes in as text with %v, so only ErrValidationFailed stays wrapped for
    // callers to test.
    if (Error err = validateResource(r); !err.ok()) return gotext::Errorf("%w: %v", ErrValidationFailed(), err);
  }
  return Error();
}

Error AccessDeniedError(std::string_view permission, std::string_view id) {
  return MakeError<cent_common::AccessDeniedError>(
      gotext::Sprintf("access denied: missing resource permission %q for resource %q", permission, id));
}

// --- the store ---

std::shared_ptr<DBBackend> NewDBBackend(std::shared_ptr<db::DAO> dao) {
  return std::make_shared<DBBackend>(std::move(dao));
}

Error DBBackend::Delete(const std::string& group) {
  std::string key = std::string(kKeyPrefix) + group;
  if (Error err = dao_->Remove(key); !err.ok()) return gotext::Errorf("error while removing key %q: %s", key, err);
  return Error();
}

Result<Resources> DBBackend::Get(const std::string& group) {
  Resources resources;
  auto found = dao_->Get(std::string(kKeyPrefix) + group, resources);
  if (!found.ok()) return found.error();
  return resources;
}

// One value that cannot be decoded fails the whole read instead of silently leaving a group out.
Result<std::map<std::string, Resources>> DBBackend::GetAll() {
  auto page = dao_->GetManyByPrefix(std::string(kKeyPrefix), 0);
  if (!page.ok()) return page.error();
  std::map<std::string, Resources> all;
  for (const auto& [key, value] : page->values) {
    Resources resources;
    if (Error err = dao_->Decode(value, resources); !err.ok()) {
      return gotext::Errorf("failed to decode resources by key %q: %w", key, err);
    }
    all[key.substr(kKeyPrefix.size())] = std::move(resources);
  }
  return all;
}

Error DBBackend::Set(const std::string& group, const Resources& resources, const std::string& guard_key) {
  std::string key = std::string(kKeyPrefix) + group;
  // An empty guard key selects the plain write; otherwise the store is asked to write only while
  // the guard key exists.
  if (guard_key.empty()) return dao_->Set(key, resources);
  return dao_->SetWhileExists(key, resources, guard_key);
}

db::WatchQueue DBBackend::Watch() { return dao_->Watch(std::string(kKeyPrefix)); }

// --- the index ---

void lookupMap::Set(const std::string& group, const Resources& resources) {
  if (resources.empty()) {
    groups_.erase(group);
    return;
  }
  auto& byType = groups_[group];
  // Without this, permissions missing from the new list would go on being granted.
  byType.clear();
  for (const Resource& r : resources) {
    // Entries for the same resource are merged: ["list"] and ["list","remove"] on node n1 become
    // list and remove, each held once.
    std::vector<Permission>& granted = byType[r.Type][r.IdType][r.Id];
    for (const std::string& p : r.Permissions) {
      if (std::find(granted.begin(), granted.end(), p) == granted.end()) granted.push_back(p);
    }
  }
}

// Leaves in ids those that at least one group grants the permission on. If one group grants it on
// n1 and another on n2, then n1, n2, n3 shrink to n1, n2. With no known group nothing remains.
void lookupMap::FilterResourcesWithPermission(const std::vector<std::string>& groups, IdSet& ids, const Type& type,
                                              const IdType& idType, const Permission& permission) const {
  // Group, type and id type are the same for all ids, so they are resolved once. The pointers lead
  // into groups_, which must not change meanwhile.
  std::vector<const ById*> lists;
  for (const std::string& group : groups) {
    auto g = groups_.find(group);
    if (g == groups_.end()) continue;
    auto t = g->second.find(type);
    if (t == g->second.end()) continue;
    auto i = t->second.find(idType);
    if (i != t->second.end()) lists.push_back(&i->second);
  }
  std::erase_if(ids, [&](const Id& id) {
    for (const ById* byId : lists) {
      auto granted = byId->find(id);
      if (granted != byId->end() &&
          std::find(granted->second.begin(), granted->second.end(), permission) != granted->second.end()) {
        return false;
      }
    }
    return true;
  });
}

// --- the controller ---

Controller::Controller(std::shared_ptr<Backend> backend, ControllerSettings settings)
    : backend_(std::move(backend)), settings_(settings) {
  std::tie(stop_, cancel_) = Context::Background().WithCancel();
  // The watch is opened before anything can be loaded, so no change falls between a load and the
  // start of watching.
  db::WatchQueue queue = backend_->Watch();
  watcher_ = std::thread([this, queue] {
    utils::OutputPanicAndExit([&] {
      db::KeepWatching(
          stop_, queue, [this] { return backend_->Watch(); },
          [this](const cent_common::DBEvent& event) {
            // A write drops the whole snapshot, because the new list is not taken from the event.
            // A delete needs no read: it just takes one group out.
            if (event.Type == "PUT") {
              invalidate();
            } else if (event.Type == "DELETE" && event.Key.starts_with(kKeyPrefix)) {
              dropGroup(event.Key.substr(kKeyPrefix.size()));
            }
          },
          [this] { invalidate(); }, settings_.retry_pause);
    });
  });
}

Controller::~Controller() {
  // Cancel first, as join waits for the thread to end. The thread's callbacks use this object, so
  // it must be gone before the members are.
  cancel_();
  watcher_.join();
}

std::shared_ptr<Controller> NewController(std::shared_ptr<Backend> backend) {
  return std::make_shared<Controller>(std::move(backend));
}

// Callers share the snapshot by pointer, so it stays whole for them while another thread replaces
// state_. A store error is returned at once and nothing is kept.
Result<std::shared_ptr<const Controller::State>> Controller::load() {
  {
    std::shared_lock lock(lock_);
    if (state_) return state_;
  }
  std::lock_guard one_at_a_time(load_mu_);
  std::shared_ptr<const State> fresh;
  for (int attempt = 0; attempt < 3; ++attempt) {
    uint64_t generation;
    {
      std::shared_lock lock(lock_);
      if (state_) return state_;  // loaded by the load this one waited for
      // Taken before the read: if it is 7 here and a change makes it 8 during GetAll, the data may
      // be too old and the comparison below rejects it.
      generation = generation_;
    }
    auto all = backend_->GetAll();
    if (!all.ok()) return all.error();
    auto state = std::make_shared<State>();
    for (auto& [group, resources] : *all) {
      // Comes first because the next line moves the list away.
      state->index.Set(group, resources);
      state->cache[group] = std::move(resources);
    }
    fresh = std::move(state);
    std::unique_lock lock(lock_);
    if (generation == generation_) {
      state_ = fresh;
      ++loads_;
      return fresh;
    }
  }
  // Changes keep overtaking the loads: answer from the newest one, which is
  // not older than the request, without keeping it.
  return fresh;
}

void Controller::invalidate() {
  std::unique_lock lock(lock_);
  // Both steps share one lock: reset drops the finished snapshot, the new generation disqualifies
  // a load under way.
  state_.reset();
  ++generation_;
}

void Controller::dropGroup(const std::string& group) {
  std::unique_lock lock(lock_);
  // Raised even without a snapshot, as a running load may have read the group before its deletion.
  ++generation_;
  if (!state_ || !state_->cache.contains(group)) return;
  // Readers may hold the published snapshot, so a copy is changed. Cache and index must lose the
  // group together.
  auto state = std::make_shared<State>(*state_);
  state->cache.erase(group);
  state->index.Delete(group);
  state_ = std::move(state);
}

Result<Resources> Controller::Get(const std::string& group) {
  auto state = load();
  if (!state.ok()) return state.error();
  auto it = (*state)->cache.find(group);
  return it == (*state)->cache.end() ? Resources() : it->second;
}

Error Controller::Set(const std::string& group, Resources resources, const std::string& guard_key) {
  if (resources.empty()) return gotext::Errorf("failed to set resources: %w", ErrEmptySet());
  for (Resource& r : resources) {
    // Id types are compared exactly and Management asks for kIdTypeId, so an entry without one
    // would never match there.
    if (r.IdType.empty()) r.IdType = kIdTypeId;
  }
  Error err = backend_->Set(group, resources, guard_key);
  // Also done after an error, since a failed call does not prove that the store is unchanged.
  invalidate();
  return err;
}

Error Controller::Delete(const std::string& group) {
  // The store goes first; trimming the snapshot before that would let a load read the group back
  // in.
  Error err = backend_->Delete(group);
  dropGroup(group);
  return err;
}

Error Controller::FilterResourcesWithPermission(const std::vector<std::string>& groups, IdSet& ids, const Type& type,
                                                const IdType& idType, const Permission& permission) {
  auto state = load();
  if (!state.ok()) return state.error();
  (*state)->index.FilterResourcesWithPermission(groups, ids, type, idType, permission);
  return Error();
}

// --- management ---

std::shared_ptr<Management> NewManagement(std::shared_ptr<Controller> controller) {
  return std::make_shared<Management>(std::move(controller));
}

Error Management::FilterResources(const User* user, IdSet& ids, const Type& type, const IdType& idType,
                                  const Permission& permission) const {
  // Leaving ids untouched grants all of them; this holds for the super user and for a call without
  // a user.
  if (user == nullptr || user->IsSuperUser()) return Error();
  return controller_->FilterResourcesWithPermission(user->Groups, ids, type, idType, permission);
}

// Filters a set holding just this id: if it is still there, access is granted. An error is passed
// on, not turned into false.
Result<bool> Management::hasAccess(const Context& ctx, const Id& id, const Type& type,
                                   const Permission& permission) const {
  IdSet ids{id};
  std::shared_ptr<const User> user = UserFromContext(ctx);
  if (Error err = FilterResources(user.get(), ids, type, std::string(kIdTypeId), permission); !err.ok()) return err;
  return ids.contains(id);
}

Result<bool> Management::HasAccessToNode(const Context& ctx, const Id& id, const Permission& permission) const {
  return hasAccess(ctx, id, std::string(kTypeNode), permission);
}

Result<bool> Management::HasAccessToTemplate(const Context& ctx, const Id& id, const Permission& permission) const {
  return hasAccess(ctx, id, std::string(kTypeTemplate), permission);
}

Result<std::vector<Id>> Management::listAccessibleResources(const User* user, const std::vector<Id>& ids,
                                                            const Type& type, const IdType& idType,
                                                            const Permission& permission) const {
  // A repeated id comes back once, and in the set's order rather than the caller's.
  IdSet set(ids.begin(), ids.end());
  if (Error err = FilterResources(user, set, type, idType, permission); !err.ok()) return err;
  return std::vector<Id>(set.begin(), set.end());
}

Result<std::vector<Id>> Management::ListAccessibleNodes(const User* user, const std::vector<Id>& ids,
                                                        const Permission& permission) const {
  return listAccessibleResources(user, ids, std::string(kTypeNode), std::string(kIdTypeId), permission);
}

Result<std::vector<Id>> Management::ListAccessibleTemplates(const User* user, const std::vector<Id>& ids,
                                                            const Permission& permission) const {
  return listAccessibleResources(user, ids, std::string(kTypeTemplate), std::string(kIdTypeId), permission);
}

}  // namespace kopa::auth::resource
