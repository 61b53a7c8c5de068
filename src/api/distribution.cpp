// Distribution of templates to nodes, their removal from nodes, and saving
// instances as images.
#include <algorithm>

#include "api/api.h"
#include "api/internal.h"
#include "internal/handlers/ids.h"
#include "klog/bounded.h"
#include "klog/klog.h"
#include "platform/gotext/print.h"
#include "registry/registry.h"

namespace kopa::api {

namespace {

using handlers::DecodeJsonBody;
using handlers::IdFits;
using detail::queryValue;

// Body of a distribute request. The optional members keep "absent" apart from "empty"; NodeIDs
// does not, and an empty list stands for all nodes the controller lists.
struct DistributeTemplateRequest {
  static constexpr std::string_view kGoName = "DistributeTemplateRequest";
  static constexpr std::string_view kGoPackage = "api";
  std::string TemplateID;
  std::optional<std::string> Group;
  std::optional<std::string> Tag;
  std::optional<uint64_t> Version;
  std::optional<std::string> GroupID;
  std::vector<std::string> NodeIDs;

  // Self is a template parameter, so one list can serve both a const object and one being filled.
  // A new member has to be entered here too, or its JSON key is not connected to it.
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("TemplateID", self.TemplateID, {.json = "template_id"});
    v("Group", self.Group, {.json = "group"});
    v("Tag", self.Tag, {.json = "tag"});
    v("Version", self.Version, {.json = "version"});
    v("GroupID", self.GroupID, {.json = "group_id"});
    v("NodeIDs", self.NodeIDs, {.json = "node_ids"});
  }
};

// Body of a template removal. It may be left out altogether, in which case NodeIDs stays empty.
struct RegistryVMDeleteRequest {
  static constexpr std::string_view kGoName = "RegistryVMDeleteRequest";
  static constexpr std::string_view kGoPackage = "api";
  std::vector<std::string> NodeIDs;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("NodeIDs", self.NodeIDs, {.json = "node_ids"});
  }
};

// Both values are copied from the controller's result and not worked out from the request.
struct RegistryVMDeleteResponse {
  static constexpr std::string_view kGoName = "RegistryVMDeleteResponse";
  static constexpr std::string_view kGoPackage = "api";
  int64_t RequestsSent = 0;
  std::vector<std::string> NodeIDs;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("RequestsSent", self.RequestsSent, {.json = "requests_sent"});
    v("NodeIDs", self.NodeIDs, {.json = "node_ids"});
  }
};

// {"request_id": ...}, the answer of the distribution, cancel and save requests.
struct RequestIdResponse {
  static constexpr std::string_view kGoName = "RequestIdResponse";
  static constexpr std::string_view kGoPackage = "api";
  std::string RequestID;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("RequestID", self.RequestID, {.json = "request_id"});
  }
};

}  // namespace

// The checks run before anything is started: body and ids first, then group membership, then node
// permissions, and the controller's distribution call comes last. Each refusal writes its answer
// and returns, so a request gets one response.
void ControllerApiV1::handleRegistryDistribute(http::ResponseWriter& w, http::Request& r) {
  detail::noStore(w);
  DistributeTemplateRequest request;
  if (Error err = DecodeJsonBody(r, request); !err.ok()) return response::BadRequest(w, err.Message());
  if (request.TemplateID.empty()) return response::BadRequest(w, response::MsgMissingRequiredArgument("template_id"));
  // IdFits has the response writer and answers a refusal itself, hence the bare return. The chain
  // stops at the first value that does not fit, so a second answer is not written.
  if (!IdFits(w, "template_id", request.TemplateID) || !IdFits(w, "group", request.Group) ||
      !IdFits(w, "tag", request.Tag) || !IdFits(w, "group_id", request.GroupID) ||
      !IdFits(w, "node_ids", request.NodeIDs)) {
    return;
  }
  // Asked whenever group_id was sent, even as an empty string; groupsEnabled also writes its own
  // refusal.
  if (request.GroupID && !groupsEnabled(w)) return;

  // With managed resources a distribution is made for a group, so the body must name one and the
  // caller must belong to it. Without them the group is handed on as sent.
  if (resourcesManaged()) {
    if (!request.Group || request.Group->empty()) {
      return response::BadRequest(w, R"(missing required argument "Group")");
    }
    if (!callerInGroup(r, *request.Group)) {
      return response::Forbidden(w, gotext::Sprintf("failed to start template distribution: %q is not a member of group %q",
                                                    callerName(r), *request.Group));
    }
  }
  std::vector<std::string> nodeIds = request.NodeIDs;
  // Remembered before nodeIds is replaced, since afterwards the list no longer tells whether the
  // caller picked the nodes.
  const bool named = !nodeIds.empty();
  if (!named) {
    auto all = controller->ListNodeIDS(r.context());
    if (!all.ok()) return response::InternalError(w, all.error());
    nodeIds = std::move(*all);
  }
  if (nodeResourcesChecked()) {
    // Narrows the list to the nodes on which the caller holds the distribute permission. If n1 and
    // n2 are named and only n1 is accessible, the distribution goes on with n1 alone; if neither
    // is, it ends in the 403 below.
    auto accessible = resourceManagement->ListAccessibleNodes(detail::caller(r).get(), nodeIds,
                                                              std::string(kPermissionDistribute));
    if (!accessible.ok()) return response::InternalError(w, accessible.error());
    if (named && accessible->empty()) {
      return response::Forbidden(w, "failed to start template distribution: no node resources assigned");
    }
    nodeIds = std::move(*accessible);
  }

  auto id = controller->DistributeTemplateToNodes(r.context(), request.TemplateID, request.Tag, request.Version,
                                                  request.GroupID, request.Group, nodeIds);
  if (!id.ok()) {
    const Error& err = id.error();
    // Failures that the request itself brings about are answered with 400 and the controller's own
    // text. Denied access becomes 403, and what remains is a 500 whose error carries the request
    // and wraps the cause.
    if (err.As<NoSuchGroupError>() || err.Is(ErrNoNodesToDistribute()) || err.As<NotFoundError>()) {
      return response::BadRequest(w, err.Message());
    }
    if (err.As<cent_common::AccessDeniedError>()) return response::Forbidden(w, err.Message());
    return response::InternalError(
        w, gotext::Errorf("failed to distribute template for %s: %w", detail::logged(request), err));
  }
  detail::success(w, RequestIdResponse{*id});
}

// One route with two answers: the status of one request when the query has an id, otherwise the
// list. A request of a group the caller may not act for is refused with 403 in the first case and
// left out of the list in the second.
void ControllerApiV1::handleRegistryDistributeStatus(http::ResponseWriter& w, http::Request& r) {
  const std::string id = queryValue(r, "id");
  if (!IdFits(w, "id", id)) return;
  if (!id.empty()) {
    auto status = controller->GetDistributeStatus(r.context(), id);
    if (!status.ok()) {
      // An unknown id is a 400 here, whereas the cancel handler answers 404 when its first read
      // gives the same error.
      if (status.error().Is(ErrDistributeRequestNotFound())) return response::BadRequest(w, status.error().Message());
      return response::InternalError(
          w, gotext::Errorf("failed to get distribution status for request %q: %w", id, status.error()));
    }
    if (resourcesManaged() && !mayActOnGroup(r, status->Request.Group.value_or(""))) {
      return response::Forbidden(w, gotext::Sprintf("failed to get template distribution status: %q is not a member of group %q",
                                                    callerName(r), *status->Request.Group));
    }
    return detail::success(w, *status);
  }
  auto all = controller->GetAllDistributeStatuses(r.context());
  if (!all.ok()) {
    return response::InternalError(w, gotext::Errorf("failed to get all distributiion statuses: %w", all.error()));
  }
  std::vector<TemplateDistributionStatus> shown;
  for (auto& status : *all) {
    // Without managed resources each status is kept and mayActOnGroup is not called. A request
    // stored without a group is judged as group "". Moving is fine because the source list is not
    // read again.
    if (!resourcesManaged() || mayActOnGroup(r, status.Request.Group.value_or(""))) shown.push_back(std::move(status));
  }
  detail::success(w, shown);
}

// The stored request is read first, because the group that decides who may cancel stands in that
// record and not in the query. The same record then goes to the controller.
void ControllerApiV1::handleRegistryCancelDistribution(http::ResponseWriter& w, http::Request& r) {
  const std::string id = queryValue(r, "id");
  if (id.empty()) return response::BadRequest(w, response::MsgMissingRequiredArgument("id"));
  if (!IdFits(w, "id", id)) return;
  // Shared by the two 500 answers so that both carry the request id. Despite its name it only
  // builds the error and writes no log entry itself.
  auto logged = [&](const Error& err) {
    return gotext::Errorf("failed to cancel distribution requestId %q: %w", id, err);
  };
  auto request = controller->GetDistributionRequest(r.context(), id);
  if (!request.ok()) {
    if (request.error().Is(ErrDistributeRequestNotFound())) return response::NotFound(w, request.error().Message());
    return response::InternalError(w, logged(request.error()));
  }
  if (resourcesManaged() && !mayActOnGroup(r, request->Group.value_or(""))) {
    return response::Forbidden(
        w, gotext::Sprintf("failed to cancel distribution requestId %q: %q is not a member of group %q", id,
                           callerName(r), *request->Group));
  }
  auto cancelled = controller->CancelTemplateDistribution(r.context(), id, *request);
  if (!cancelled.ok()) {
    const Error& err = cancelled.error();
    // The request can still be reported missing here, since it may disappear after the read above.
    // This late case is answered with 400, not with the earlier 404.
    if (err.As<NotFoundError>() || err.Is(ErrDistributeRequestNotFound())) {
      return response::BadRequest(w, err.Message());
    }
    return response::InternalError(w, logged(err));
  }
  detail::success(w, RequestIdResponse{*cancelled});
}

// The template comes from the query and the nodes from the body, which is optional. An empty node
// list is passed on as it is, and the controller gives it its meaning.
void ControllerApiV1::handleRegistryVMRemove(http::ResponseWriter& w, http::Request& r) {
  const std::string templateId = queryValue(r, "id");
  if (templateId.empty()) return response::BadRequest(w, response::MsgMissingRequiredArgument("id"));
  if (!IdFits(w, "id", templateId)) return;
  // Read directly and not through DecodeJsonBody, so that an empty body can be recognised and
  // skipped. The read is given the limit kMaxJsonBodyBytes.
  auto body = http::ReadAll(r.body(), handlers::kMaxJsonBodyBytes);
  if (!body.ok()) return response::BadRequest(w, gotext::Sprintf("failed to read request body: %s", body.error()));
  RegistryVMDeleteRequest request;
  // Only a body of zero length skips the parser; one made of blanks is still parsed as JSON. The
  // body {} is parsed too and names no nodes either.
  if (!body->empty()) {
    if (Error err = gotext::UnmarshalJson(*body, request); !err.ok()) {
      return response::BadRequest(w, response::MsgFailedToParseJson(err));
    }
  }
  if (!IdFits(w, "node_ids", request.NodeIDs)) return;
  auto deleted = controller->DeleteTemplateFromNodes(r.context(), templateId, request.NodeIDs);
  if (!deleted.ok()) {
    // One failure for each node named: the list and the failures are cut.
    return response::InternalError(
        w, NewError(gotext::Sprintf("failed to delete template %q from nodes %s: %s", templateId,
                                    klog::Bounded(gotext::Sprint(request.NodeIDs)),
                                    klog::Bounded(deleted.error().Message()))));
  }
  detail::success(w, RegistryVMDeleteResponse{deleted->RequestsSent, deleted->NodeIds});
}

// With managed resources two permissions are needed: the caller must be able to act for the
// instance's group, and, if a target is given, one of the caller's groups must hold the save
// permission on that target. Both are settled before SaveImage is called.
void ControllerApiV1::HandleSaveImage(http::ResponseWriter& w, http::Request& r) {
  SaveImageRequest request;
  if (Error err = DecodeJsonBody(r, request); !err.ok()) {
    return response::BadRequest(w, response::MsgFailedToParseJson(err));
  }
  // Refused only when both are empty: a new name without a target passes, and so does a target
  // without a new name.
  if (request.NewTemplateName.empty() && request.TargetVMID.empty()) {
    return response::BadRequest(w, response::MsgMissingRequiredArgument("new_template_name / target_vm_id"));
  }
  if (!IdFits(w, "id", request.InstanceID) || !IdFits(w, "target_vm_id", request.TargetVMID) ||
      !IdFits(w, "new_template_name", request.NewTemplateName) || !IdFits(w, "tag", request.Tag) ||
      !IdFits(w, "revert_tag", request.RevertTag)) {
    return;
  }
  if (resourcesManaged()) {
    // The instance is fetched for its group, which the request does not carry.
    auto instance = controller->GetVMInstance(r.context(), request.InstanceID);
    if (!instance.ok()) return response::InternalError(w, instance.error());
    if (!mayActOnGroup(r, instance->Group.value_or(""))) {
      return response::Forbidden(w, gotext::Sprintf("user is not part of instance's group %q", *instance->Group));
    }
    if (!request.TargetVMID.empty()) {
      // The registry is asked as the controller itself, naming no user.
      const Context asController = r.context().WithValue(std::string(auth::kUserContextKey), std::any());
      // One group with the permission is enough. Without a user, or with a user in no group, the
      // loop body does not run and granted stays false, so the request is refused.
      bool granted = false;
      auto user = detail::caller(r);
      // The conditional yields a copy of the groups, which the loop keeps alive while it runs.
      for (const std::string& group : user ? user->Groups : std::vector<std::string>{}) {
        auto resources = registry::GetRegistryResources(asController, controller->LocalRegAddr(), group);
        // A failed lookup for one group ends the request, even if a later group might have granted
        // it; a missing answer is not read as a plain refusal.
        if (!resources.ok()) return handleRegistryError(w, resources.error(), "HandleSaveImage");
        granted = auth::resource::IsAllowed(*resources, auth::resource::kTypeTemplate, auth::resource::kIdTypeId,
                                            request.TargetVMID, kPermissionSaveImage);
        // Needed because granted is overwritten in each round: with groups a and b where only a
        // has the permission, going on to b would turn true back into false.
        if (granted) break;
      }
      if (!granted) {
        return response::Forbidden(w,
                                   auth::resource::AccessDeniedError(kPermissionSaveImage, request.TargetVMID).Message());
      }
    }
  }
  auto id = controller->SaveImage(r.context(), request);
  if (!id.ok()) {
    const Error& err = id.error();
    if (err.As<NotFoundError>()) return response::NotFound(w, err.Message());
    // 412 is Precondition Failed: the request is well formed but does not fit the present state,
    // so the same request may succeed later.
    if (err.As<UnexpectedStateError>()) return response::ClientRequestError(w, 412, err.Message());
    if (err.As<IncompatibleSaveImageArchitecture>()) return response::BadRequest(w, err.Message());
    if (err.As<cent_common::AccessDeniedError>()) return response::Forbidden(w, err.Message());
    return response::InternalError(w, gotext::Errorf("failed to save image for %s: %w", detail::logged(request), err));
  }
  detail::success(w, RequestIdResponse{*id});
}

// Splits on the id as the distribution status does: one status with it, the list without it.
void ControllerApiV1::GetSaveImageStatus(http::ResponseWriter& w, http::Request& r) {
  const std::string id = queryValue(r, "id");
  if (!IdFits(w, "id", id)) return;
  if (!id.empty()) {
    auto status = controller->GetSaveImageStatus(r.context(), id);
    if (!status.ok()) {
      return response::InternalError(
          w, gotext::Errorf("failed to get save image status for request %q: %w", id, status.error()));
    }
    // The optional is tested first because it is empty for an unknown id. There is then no group
    // to check, and the empty value is answered as a success and not as an error.
    if (*status && resourcesManaged() && !mayActOnGroup(r, (*status)->Group)) {
      return response::Forbidden(w, gotext::Sprintf("failed to get save image status: %q is not a member of group %q",
                                                    callerName(r), (*status)->Group));
    }
    return detail::success(w, *status);
  }
  auto all = controller->ListSaveImageStatus(r.context());
  if (!all.ok()) return response::InternalError(w, gotext::Errorf("failed to list save image statuses: %w", all.error()));
  // Without managed resources the whole list goes out and the group filter below is skipped.
  if (!resourcesManaged()) return detail::success(w, gotext::NonNil<std::vector<SaveImageStatus>>(std::move(*all)));
  std::vector<SaveImageStatus> shown;
  for (auto& status : *all) {
    // Statuses of other groups are left out without an error, so a caller may get an empty list
    // while save requests exist.
    if (mayActOnGroup(r, status.Group)) shown.push_back(std::move(status));
  }
  detail::success(w, shown);
}

}  // namespace kopa::api
