/*
 * Serves the admin HTTP routes for permission groups and for the resource lists attached to them.
 * RegisterRoutes binds each route to a handler method wrapped in Guard; the methods turn the
 * request into a checked name or record, call the group controller gc and the resource controller
 * rc, and translate their errors into status codes. A group and its resource list are stored
 * apart, so the order of calls matters: deleting takes the group first, and writing a list is tied
 * to a version of the group that still exists.
 */
#include "auth/authorization/handlers.h"

#include "auth/user.h"
#include "db/dao.h"
#include "internal/handlers/json_body.h"
#include "internal/handlers/options.h"
#include "klog/bounded.h"
#include "klog/klog.h"
#include "platform/gotext/json.h"
#include "platform/gotext/nonnil.h"
#include "platform/gotext/print.h"
#include "response/response.h"

namespace kopa::auth::authorization {
namespace {

// Attempts at writing a resource list while its group keeps changing.
constexpr int kSetResourcesAttempts = 3;

// Without route authorization, only the super user is served.
http::Handler Guard(bool routeAuthorization, http::Handler handler) {
  // With route authorization on, the handler goes back unwrapped and no user check is added here.
  if (routeAuthorization) return handler;
  return [handler = std::move(handler)](http::ResponseWriter& w, http::Request& r) {
    std::shared_ptr<const User> user = UserFromContext(r.context());
    // A request without a user in its context is refused like one from an ordinary user.
    if (!user || !user->IsSuperUser()) return response::Forbidden(w, "");
    handler(w, r);
  };
}

void Saved(http::ResponseWriter& w, std::string_view message) {
  response::WriteEnvelope(w, 200, response::kStatusOK, message);
}

}  // namespace

// Gives nullopt both for a missing path variable and for an unusable name; callers answer 400 to
// either. The name is trimmed as well as lower-cased, so it has the form groups are stored under.
std::optional<std::string> getGroupFromRequest(const http::Request& r) {
  auto var = r.vars().find("groupName");
  if (var == r.vars().end()) return std::nullopt;
  std::string name = group::NormalizeName(var->second);
  if (!group::CheckName(name).ok()) return std::nullopt;
  return name;
}

// --- groups ---

std::shared_ptr<GroupHandler> NewGroupHandler(std::shared_ptr<resource::Controller> rc,
                                              std::shared_ptr<group::Controller> gc, AdminAccess access) {
  return std::make_shared<GroupHandler>(std::move(rc), std::move(gc), access);
}

void GroupHandler::RegisterRoutes(http::Router& router) const {
  klog::Info("Registering admin routes");
  // Captures a copy of the handler, not this, so the routes stay usable after the GroupHandler
  // that registered them is gone.
  auto bind = [self = *this](void (GroupHandler::*method)(http::ResponseWriter&, http::Request&) const) {
    return Guard(self.access_.routeAuthorization,
                 [self, method](http::ResponseWriter& w, http::Request& r) { (self.*method)(w, r); });
  };
  // Route names double as the permission names that groups list (see group::Permission), so
  // renaming a route cuts it off from the groups already stored.
  router.Path("/v1/api/permission")
      .Methods({"GET"})
      .Name("view_permissions")
      .SetHandler(bind(&GroupHandler::ListAvailablePermissions));
  // OPTIONS routes bypass bind, so Guard's super-user check does not apply to them, and they carry
  // no permission name.
  router.Path("/v1/api/permission").Methods({"OPTIONS"}).SetHandler(handlers::NewOptionsHandler({"GET"}));
  router.Path("/v1/api/permission/group")
      .Methods({"GET"})
      .Name("view_prmission_groups")
      .SetHandler(bind(&GroupHandler::GetGroups));
  router.Path("/v1/api/permission/group")
      .Methods({"POST"})
      .Name("update_permission_groups")
      .SetHandler(bind(&GroupHandler::SetGroup));
  router.Path("/v1/api/permission/group")
      .Methods({"DELETE"})
      .Name("delete_permission_groups")
      .SetHandler(bind(&GroupHandler::DeleteGroup));
  router.Path("/v1/api/permission/group")
      .Methods({"OPTIONS"})
      .SetHandler(handlers::NewOptionsHandler({"GET", "POST", "DELETE"}));
}

void GroupHandler::ListAvailablePermissions(http::ResponseWriter& w, http::Request&) const {
  response::Success(w, gotext::NonNil<std::vector<group::Permission>>(access_.authorizer->Permissions()));
}

void GroupHandler::GetGroups(http::ResponseWriter& w, http::Request& r) const {
  std::string id = r.Query().Get("id");
  // A missing id and an empty one look the same here, and both ask for the whole list.
  if (id.empty()) {
    auto groups = gc->List();
    if (!groups.ok()) return response::InternalError(w, gotext::Errorf("failed to list groups: %w", groups.error()));
    return response::Success(w, gotext::NonNil<std::vector<group::Group>>(std::move(*groups)));
  }
  // Checked here because gc->Get reports an unusable name as an absent group, which would turn
  // this 400 into a 404.
  if (Error err = group::CheckName(group::LowerName(id)); !err.ok()) return response::BadRequest(w, err.Message());
  auto stored = gc->Get(id);
  if (!stored.ok()) {
    return response::InternalError(w, gotext::Errorf("failed to get group %q: %w", klog::Bounded(id), stored.error()));
  }
  if (!*stored) return response::NotFound(w, "no such group: " + id);
  response::Success(w, (*stored)->group);
}

void GroupHandler::SetGroup(http::ResponseWriter& w, http::Request& r) const {
  group::Group g;
  Error err = handlers::DecodeJsonBody(r, g, handlers::kMaxStoredJsonBodyBytes);
  if (!err.ok()) {
    return response::ClientRequestError(w, handlers::StatusOfBodyError(err), response::MsgFailedToParseJson(err));
  }
  if (err = gc->Set(g); !err.ok()) {
    // A GroupError tells the caller what is wrong with the name, so its text goes out with a 400;
    // other failures, such as a store error, become a 500.
    if (err.As<group::GroupError>() != nullptr) return response::BadRequest(w, err.Message());
    return response::InternalError(w, gotext::Errorf("failed to set group %s: %w", klog::BoundedRecord(g), err));
  }
  Saved(w, "Saved");
}

void GroupHandler::DeleteGroup(http::ResponseWriter& w, http::Request& r) const {
  std::string id = r.Query().Get("id");
  if (id.empty()) return response::BadRequest(w, response::MsgMissingRequiredArgument("id"));
  // Lower-cased here and not left to gc->Delete, because rc->Delete below needs the same name that
  // the resource list was stored under.
  id = group::LowerName(id);
  if (Error err = group::CheckName(id); !err.ok()) return response::BadRequest(w, err.Message());
  if (Error err = gc->Delete(id); !err.ok()) {
    return response::InternalError(w, gotext::Errorf("failed to delete group %q: %w", id, err));
  }
  // Comes after the group's removal: with the group's versions gone, SetResources can no longer
  // attach a list, whereas one written between the two steps in the reverse order would stay
  // behind. A failure is just logged and the answer is still 200, as the group itself is already
  // deleted.
  if (Error err = rc->Delete(id); !err.ok()) {
    klog::Errorf("failed to delete resources associated with a group %q: %s", id, err);
  }
  Saved(w, "Deleted");
}

// --- resource lists ---

std::shared_ptr<ResourceHandler> NewResourceHandler(std::shared_ptr<resource::Controller> rc,
                                                    std::shared_ptr<group::Controller> gc,
                                                    resource::EnabledResourceTypes resourceTypes, AdminAccess access) {
  return std::make_shared<ResourceHandler>(std::move(rc), std::move(gc), std::move(resourceTypes), access);
}

void ResourceHandler::RegisterRoutes(http::Router& router) const {
  klog::Info("Registering resource management routes");
  auto bind = [self = *this](void (ResourceHandler::*method)(http::ResponseWriter&, http::Request&) const) {
    return Guard(self.access_.routeAuthorization,
                 [self, method](http::ResponseWriter& w, http::Request& r) { (self.*method)(w, r); });
  };
  router.Path("/v1/api/permission/resources/permissions")
      .Methods({"GET"})
      .Name("view_resource_permissions")
      .SetHandler(bind(&ResourceHandler::ListAvailablePermissions));
  router.Path("/v1/api/permission/resources/permissions")
      .Methods({"OPTIONS"})
      .SetHandler(handlers::NewOptionsHandler({"GET"}));
  router.Path("/v1/api/permission/group/{groupName}/resources")
      .Methods({"POST"})
      .Name("update_permission_group_resources")
      .SetHandler(bind(&ResourceHandler::SetResources));
  router.Path("/v1/api/permission/group/{groupName}/resources")
      .Methods({"GET"})
      .Name("view_permission_group_resources")
      .SetHandler(bind(&ResourceHandler::GetResources));
  router.Path("/v1/api/permission/group/{groupName}/resources")
      .Methods({"OPTIONS"})
      .SetHandler(handlers::NewOptionsHandler({"GET", "POST"}));
}

void ResourceHandler::ListAvailablePermissions(http::ResponseWriter& w, http::Request&) const {
  response::Success(
      w, gotext::NonNil<resource::AvailablePermissionsResponse>(resource::ListAvailablePermissions(resourceTypes)));
}

void ResourceHandler::SetResources(http::ResponseWriter& w, http::Request& r) const {
  std::optional<std::string> name = getGroupFromRequest(r);
  if (!name) return response::BadRequest(w, "invalid group name");
  resource::Resources list;
  Error err = handlers::DecodeJsonBody(r, list, handlers::kMaxStoredJsonBodyBytes);
  if (!err.ok()) return response::ClientRequestError(w, handlers::StatusOfBodyError(err), err.Message());
  // Validation sees the list as it was sent. The filter that follows may leave it empty, which the
  // loop below treats as a request to delete the stored list.
  if (err = resource::Validate(list, resourceTypes); !err.ok()) return response::BadRequest(w, err.Message());
  list = resource::FilterResourcesWithNonEmptyPermissions(list);

  // The list is written only while the version of the group read here still
  // stands, so that a group deleted meanwhile leaves no list behind for a
  // later group of the same name.
  for (int attempt = 0; attempt < kSetResourcesAttempts; ++attempt) {
    // The first try may take the group from the cache, whose version key can be out of date. After
    // a refusal the next two tries read the store, since the cache could hand back the same dead
    // key.
    auto stored = attempt == 0 ? gc->Get(*name) : gc->GetStored(*name);
    if (!stored.ok()) {
      return response::InternalError(w,
                                     gotext::Errorf("SetResource: failed to get group %q: %w", *name, stored.error()));
    }
    if (!*stored) break;
    // Deleting needs no version key: it leaves nothing behind that a later group of the same name
    // could inherit.
    if (list.empty()) {
      if (err = rc->Delete(*name); !err.ok()) {
        return response::InternalError(
            w, gotext::Errorf("SetResource: failed to delete resources for group %q: %w", *name, err));
      }
      return Saved(w, "Saved");
    }
    // Passes the key of the version just read as the condition of the write. If that version has
    // been removed, by a delete or by the clean-up of old versions, the write fails with
    // ErrKeyNotFound.
    err = rc->Set(*name, list, (*stored)->key);
    if (err.ok()) return Saved(w, "Saved");
    if (err.Is(db::ErrKeyNotFound())) continue;  // that version went: read the group again
    // The controller can refuse the list on its own account, even after the check above, and this
    // too is the caller's error.
    if (err.Is(resource::ErrValidationFailed())) return response::BadRequest(w, err.Message());
    return response::InternalError(w, gotext::Errorf("SetResource: failed to set resources %s for group %q: %w",
                                                     klog::BoundedRecord(list), *name, err));
  }
  // Reached when the group is absent, or when its version disappeared on each of the three tries;
  // both are answered as a missing group.
  response::NotFound(w, gotext::Sprintf("group %s does not exist", *name));
}

void ResourceHandler::GetResources(http::ResponseWriter& w, http::Request& r) const {
  std::optional<std::string> name = getGroupFromRequest(r);
  if (!name) return response::BadRequest(w, "invalid group name");
  // The group is looked up before its list, so that an unknown group gets a 404 and is not
  // mistaken for one without resources.
  auto stored = gc->Get(*name);
  if (!stored.ok()) {
    return response::InternalError(w, gotext::Errorf("GetResource: failed to get group %q: %w", *name, stored.error()));
  }
  if (!*stored) return response::NotFound(w, gotext::Sprintf("group %s does not exist", *name));
  auto list = rc->Get(*name);
  if (!list.ok()) {
    return response::InternalError(
        w, gotext::Errorf("GetResource: failed to get resources for group %q: %w", *name, list.error()));
  }
  response::Success(w, gotext::NonNil<resource::Resources>(std::move(*list)));
}

}  // namespace kopa::auth::authorization
