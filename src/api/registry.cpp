// Registry pass-through endpoints: one registry client call each, its result
// answered in the envelope.
#include "registry/registry.h"

#include "api/api.h"
#include "api/internal.h"
#include "cent_common/errors.h"
#include "internal/handlers/ids.h"
#include "klog/bounded.h"
#include "platform/gotext/print.h"

namespace kopa::api {

namespace {

using handlers::DecodeJsonBody;
using handlers::IdFits;
using detail::queryValue;

// Answers the registry routes by making one registry client call each, at the address the
// controller holds, and wrapping the outcome in the envelope. Ids and group names are checked
// before the call. IdFits is handed the writer, so a handler whose check fails simply returns.
// Errors from the client end in handleRegistryError, which chooses the status. API key requests
// are decoded here into the two structs below, while changes to permission groups and resources
// pass the caller's body on undecoded through RequestBody.
struct CreateAPIKeyRequest {
  static constexpr std::string_view kGoName = "CreateAPIKeyRequest";
  static constexpr std::string_view kGoPackage = "api";
  std::string Id;
  int64_t TTL = 0;
  std::optional<std::vector<std::string>> Groups;
  std::string PublicKey;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Id", self.Id, {.json = "id"});
    v("TTL", self.TTL, {.json = "ttl"});
    v("Groups", self.Groups, {.json = "groups"});
    v("PublicKey", self.PublicKey, {.json = "publicKey"});
  }
};

// Has no PublicKey, so a key sent with an update does not reach the registry call.
struct UpdateAPIKeyRequest {
  static constexpr std::string_view kGoName = "UpdateAPIKeyRequest";
  static constexpr std::string_view kGoPackage = "api";
  std::string Id;
  int64_t TTL = 0;
  // Being optional, it can tell a request without groups from one with an empty list, and it is
  // handed to the registry call in that form.
  std::optional<std::vector<std::string>> Groups;

  // Self is deduced as const or not, so one list of fields can serve both reading and writing the
  // struct.
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Id", self.Id, {.json = "id"});
    v("TTL", self.TTL, {.json = "ttl"});
    v("Groups", self.Groups, {.json = "groups"});
  }
};

// The request's own body, handed on as it arrives.
class RequestBody final : public http::Body {
 public:
  // Keeps a reference, so the wrapper must not be used after the handler has returned and the
  // request is gone.
  explicit RequestBody(http::Request& r) : r_(r) {}
  // Takes bytes straight from the caller's connection, without a copy of the whole. What has been
  // read cannot be read again, so the body can be forwarded once.
  Result<size_t> Read(char* buf, size_t size) override { return r_.body().Read(buf, size); }

 private:
  http::Request& r_;
};

// The shared pointer keeps the wrapper alive, but not the request behind it. The length the caller
// announced goes along with the body.
registry::ForwardedBody forwarded(http::Request& r) {
  return {std::make_shared<RequestBody>(r), r.content_length};
}

}  // namespace

// The first matching type decides: forbidden gives 403, not found 404, a refused request the
// registry's own code, and the rest 500. The handler's name is used in that last case alone, as in
// "api.(*ControllerApiV1).handleRegistryDelete: ...".
void ControllerApiV1::handleRegistryError(http::ResponseWriter& w, const Error& err, std::string_view handler) {
  if (err.As<registry::ErrRegistryForbidden>()) return response::Forbidden(w, err.Message());
  if (err.As<cent_common::HTTPNotFoundError>()) return response::NotFound(w, err.Message());
  // Uses the message of the error that was found, not of err, so text wrapped around it is not
  // shown to the caller.
  if (auto* refused = err.As<cent_common::HTTPClientRequestError>()) {
    return response::ClientRequestError(w, static_cast<int>(refused->GetStatusCode()), refused->Message());
  }
  // The registry's text may quote the request back.
  response::InternalError(
      w, NewError("api.(*ControllerApiV1)." + std::string(handler) + ": " + klog::Bounded(err.Message())));
}

// With an id in the query this hands over to handleRegistryVMInfo. The no-store header is set
// first, so it covers that answer as well.
void ControllerApiV1::handleRegistryList(http::ResponseWriter& w, http::Request& r) {
  detail::noStore(w);
  if (!queryValue(r, "id").empty()) return handleRegistryVMInfo(w, r);
  const http::Values query = r.Query();
  // Keeps "?search=" apart from no search at all: the first passes an empty string to the
  // registry, the second no value.
  std::optional<std::string> search;
  if (query.Has("search")) search = query.Get("search");
  auto list = registry::GetTemplatesList(r.context(), controller->LocalRegAddr(), query.Get("apiVer"), search);
  // The call returns a list or nothing, without a reason, so whatever went wrong answers 404 here
  // instead of going through handleRegistryError.
  if (!list) return response::NotFound(w, "vms not found");
  detail::success(w, gotext::NonNil<std::vector<cent_common::VMListItem>>(std::move(*list)));
}

// Does not set no-store or check for an empty id itself; coming from handleRegistryList, both have
// been dealt with.
void ControllerApiV1::handleRegistryVMInfo(http::ResponseWriter& w, http::Request& r) {
  if (!IdFits(w, "id", queryValue(r, "id"))) return;
  auto found = registry::GetTemplate(r.context(), controller->LocalRegAddr(), queryValue(r, "id"));
  if (!found.ok()) return handleRegistryError(w, found.error(), "handleRegistryVMInfo");
  detail::success(w, *found);
}

void ControllerApiV1::handleRegistryDelete(http::ResponseWriter& w, http::Request& r) {
  // Set before the checks, so that refusals carry the header too.
  detail::noStore(w);
  const std::string id = queryValue(r, "id");
  // The empty id is refused first and by name, before its form is checked, so that a delete
  // without a target does not reach the registry.
  if (id.empty()) return response::BadRequest(w, response::MsgMissingRequiredArgument("id"));
  if (!IdFits(w, "id", id)) return;
  auto deleted = registry::DeleteTemplate(r.context(), controller->LocalRegAddr(), id);
  if (!deleted.ok()) return handleRegistryError(w, deleted.error(), "handleRegistryDelete");
  detail::ok(w);
}

void ControllerApiV1::handleRegistryDiskInfo(http::ResponseWriter& w, http::Request& r) {
  detail::noStore(w);
  auto disk = registry::GetDiskInfo(r.context(), controller->LocalRegAddr());
  if (!disk.ok()) return handleRegistryError(w, disk.error(), "handleRegistryDiskInfo");
  detail::success(w, *disk);
}

void ControllerApiV1::handleRegistryGetAPIKey(http::ResponseWriter& w, http::Request& r) {
  detail::noStore(w);
  // Unlike the delete below, a missing id is not refused here: the empty string goes on to the
  // registry call.
  if (!IdFits(w, "id", queryValue(r, "id"))) return;
  auto keys = registry::GetRegistryGetAPIKey(r.context(), controller->LocalRegAddr(), queryValue(r, "id"));
  if (!keys.ok()) return handleRegistryError(w, keys.error(), "handleRegistryGetAPIKey");
  detail::success(w, *keys);
}

void ControllerApiV1::handleRegistryDeleteAPIKey(http::ResponseWriter& w, http::Request& r) {
  detail::noStore(w);
  const std::string id = queryValue(r, "id");
  if (id.empty()) return response::BadRequest(w, response::MsgMissingRequiredArgument("id"));
  if (!IdFits(w, "id", id)) return;
  // The call yields an error or nothing, so success is answered without a result.
  if (Error err = registry::GetRegistryDeleteAPIKey(r.context(), controller->LocalRegAddr(), id); !err.ok()) {
    return handleRegistryError(w, err, "handleRegistryDeleteAPIKey");
  }
  detail::ok(w);
}

void ControllerApiV1::handleRegistryCreateAPIKey(http::ResponseWriter& w, http::Request& r) {
  detail::noStore(w);
  CreateAPIKeyRequest request;
  // A body that cannot be decoded ends here with 400, before the registry is contacted.
  if (Error err = DecodeJsonBody(r, request); !err.ok()) {
    return response::BadRequest(w, response::MsgFailedToParseJson(err));
  }
  // The || stops at the first check that fails, so just one refusal is written even if both id and
  // groups are bad.
  if (!IdFits(w, "id", request.Id) || !IdFits(w, "groups", request.Groups)) return;
  auto created = registry::GetRegistryCreateAPIKey(r.context(), controller->LocalRegAddr(), request.Id, request.TTL,
                                                   request.Groups, request.PublicKey);
  if (!created.ok()) return handleRegistryError(w, created.error(), "handleRegistryCreateAPIKey");
  detail::success(w, *created);
}

void ControllerApiV1::handleRegistryUpdateAPIKey(http::ResponseWriter& w, http::Request& r) {
  detail::noStore(w);
  UpdateAPIKeyRequest request;
  if (Error err = DecodeJsonBody(r, request); !err.ok()) {
    return response::BadRequest(w, response::MsgFailedToParseJson(err));
  }
  // The groups are checked as well as the id, in the same order as when a key is created.
  if (!IdFits(w, "id", request.Id) || !IdFits(w, "groups", request.Groups)) return;
  if (Error err = registry::GetRegistryUpdateAPIKey(r.context(), controller->LocalRegAddr(), request.Id, request.TTL,
                                                    request.Groups);
      !err.ok()) {
    return handleRegistryError(w, err, "handleRegistryUpdateAPIKey");
  }
  detail::ok(w);
}

void ControllerApiV1::GetRegistryPermissionGroups(http::ResponseWriter& w, http::Request& r) {
  if (!IdFits(w, "id", queryValue(r, "id"))) return;
  auto groups = registry::GetRegistryPermissionGroups(r.context(), controller->LocalRegAddr(), queryValue(r, "id"));
  if (!groups.ok()) return handleRegistryError(w, groups.error(), "GetRegistryPermissionGroups");
  detail::success(w, *groups);
}

void ControllerApiV1::SetRegistryPermissionGroups(http::ResponseWriter& w, http::Request& r) {
  // The body is not decoded here, so judging its content is left to the registry, and its verdict
  // comes back through handleRegistryError.
  if (Error err = registry::SetRegistryPermissionGroups(r.context(), controller->LocalRegAddr(), forwarded(r));
      !err.ok()) {
    return handleRegistryError(w, err, "SetRegistryPermissionGroups");
  }
  detail::ok(w);
}

// The group id comes from the query and is checked, while the body is forwarded next to it
// undecoded.
void ControllerApiV1::DeleteRegistryPermissionGroups(http::ResponseWriter& w, http::Request& r) {
  if (!IdFits(w, "id", queryValue(r, "id"))) return;
  if (Error err = registry::DeleteRegistryPermissionGroups(r.context(), controller->LocalRegAddr(), forwarded(r),
                                                           queryValue(r, "id"));
      !err.ok()) {
    return handleRegistryError(w, err, "DeleteRegistryPermissionGroups");
  }
  detail::ok(w);
}

// Takes nothing from the request but its context, so there is no input to check before the call.
void ControllerApiV1::GetRegistryPermissionsList(http::ResponseWriter& w, http::Request& r) {
  auto permissions = registry::GetRegistryPermissionsList(r.context(), controller->LocalRegAddr());
  if (!permissions.ok()) return handleRegistryError(w, permissions.error(), "GetRegistryPermissionsList");
  detail::success(w, *permissions);
}

void ControllerApiV1::ListRegistryAvailablePermissions(http::ResponseWriter& w, http::Request& r) {
  auto available = registry::ListAvailablePermissions(r.context(), controller->LocalRegAddr());
  if (!available.ok()) return handleRegistryError(w, available.error(), "ListRegistryAvailablePermissions");
  detail::success(w, *available);
}

void ControllerApiV1::GetRegistryResources(http::ResponseWriter& w, http::Request& r) {
  // An empty result means the request gave no usable group name, which is answered with 400 before
  // the name's form is looked at.
  auto group = getGroupFromRequest(r);
  if (!group) return response::BadRequest(w, "invalid group name");
  if (!IdFits(w, "group name", *group)) return;
  auto resources = registry::GetRegistryResources(r.context(), controller->LocalRegAddr(), *group);
  if (!resources.ok()) return handleRegistryError(w, resources.error(), "GetRegistryResources");
  detail::success(w, *resources);
}

void ControllerApiV1::SetRegistryResources(http::ResponseWriter& w, http::Request& r) {
  // The name is settled before forwarded(r) is built, so a refused request has none of its body
  // sent to the registry.
  auto group = getGroupFromRequest(r);
  if (!group) return response::BadRequest(w, "invalid group name");
  if (!IdFits(w, "group name", *group)) return;
  if (Error err = registry::SetRegistryResources(r.context(), controller->LocalRegAddr(), forwarded(r), *group);
      !err.ok()) {
    return handleRegistryError(w, err, "SetRegistryResources");
  }
  detail::ok(w);
}

}  // namespace kopa::api
