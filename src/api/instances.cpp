// Instance endpoints: start, list, read one, update, terminate, restart.
#include <algorithm>
#include <cctype>
#include <chrono>

#include "api/api.h"
#include "api/internal.h"
#include "cent_common/metadata.h"
#include "internal/handlers/ids.h"
#include "klog/bounded.h"
#include "klog/klog.h"
#include "platform/gotext/base64.h"
#include "platform/gotext/print.h"
#include "utils/mac.h"

namespace kopa::api {

namespace {

using cent_common::Instance;
using handlers::DecodeJsonBody;
using handlers::IdFits;
using detail::queryValue;

// The pause after each start of a multi-instance request.
constexpr auto kStartPause = std::chrono::milliseconds(100);
// In seconds; used when a start request has a script but its timeout is zero.
constexpr uint64_t kDefaultScriptTimeoutSeconds = 90;

// JSON body of a restart. The two optional members are handed to the controller as they came, so
// an absent value stays distinct from an empty one.
struct RPCRequestRestartVM {
  static constexpr std::string_view kGoName = "RPCRequestRestartVM";
  static constexpr std::string_view kGoPackage = "api";
  std::string InstanceID;
  std::optional<std::string> USBDevice;
  std::optional<std::string> VncPassword;

  // Self is a template parameter so that one list of members serves both a const object being
  // written and a mutable one being filled in. The json option gives the key used in the body,
  // such as "instance_id" for InstanceID.
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("InstanceID", self.InstanceID, {.json = "instance_id"});
    v("USBDevice", self.USBDevice, {.json = "usb_device"});
    v("VncPassword", self.VncPassword, {.json = "vnc_password"});
  }
};

// JSON body of a termination. It is also printed whole in the error when the termination fails, so
// a secret added here would end up in that text.
struct TerminateVMRequest {
  static constexpr std::string_view kGoName = "TerminateVMRequest";
  static constexpr std::string_view kGoPackage = "api";
  std::string ID;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("ID", self.ID, {.json = "id"});
  }
};

// One element of the instance list; its keys are in sorted order.
struct InstanceListItem {
  static constexpr std::string_view kGoName = "InstanceListItem";
  static constexpr std::string_view kGoPackage = "api";
  // These pointers borrow from the instance being listed, which avoids copying it for each
  // element. They must not be null, as Fields dereferences them, and the item must not outlive the
  // instance.
  const std::optional<std::string>* ExternalID;
  const std::string* InstanceID;
  const std::optional<std::string>* Name;
  const Instance* VM;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("external_id", *self.ExternalID);
    v("instance_id", *self.InstanceID);
    v("name", *self.Name);
    v("vm", *self.VM);
  }
};

std::string lower(std::string s) {
  // The parameter is unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char above 127 can become.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The start checks that need neither the caller nor the controller, in the
// order callers see their refusals; they normalise the request as they go.
// The refusal text, or "" when the request passes; it may quote the request.
std::string checkStartOptions(StartVMRequest& request) {
  // Raises zero and negative priorities to 1, so -5 becomes 1 while 7 stays. An absent priority
  // stays absent.
  if (request.Priority && *request.Priority < 1) request.Priority = 1;
  if (request.VmID.empty()) return response::MsgMissingRequiredArgument("vmid");
  // The text of the first failing check is returned at once, so a request with several mistakes
  // reports one at a time.
  if (Error err = cent_common::ValidateMetadata(request.Metadata); !err.ok()) return err.Message();
  if (request.MacAddress) {
    Result<std::string> mac = utils::ValidateAndNormalizeMacAddress(*request.MacAddress);
    if (!mac.ok()) return mac.error().Message();
    // Stores the normalised form, so the controller does not see the caller's spelling of the
    // address.
    request.MacAddress = *mac;
  }
  if (request.Script) {
    // Decoding is just a check here: the result is dropped and the request keeps its base64 text.
    if (auto decoded = gotext::Base64Decode(*request.Script); !decoded.ok()) {
      return gotext::Sprintf("startup script is not valid base64: %s", decoded.error());
    }
    // The default applies only when a script is present; without one a zero timeout is left alone.
    if (request.ScriptTimeout == 0) request.ScriptTimeout = kDefaultScriptTimeoutSeconds;
  }
  if (!request.VideoController.empty()) {
    // Lowercased before the lookup and written back, so the comparison ignores case and later code
    // sees the lowercase form. An empty value means no choice was made and skips the check.
    request.VideoController = lower(request.VideoController);
    const auto& options = cent_common::VmVideoControllerOptions;
    if (std::find(options.begin(), options.end(), request.VideoController) == options.end()) {
      return gotext::Sprintf("video controller parameter value %s is invalid", request.VideoController);
    }
  }
  if (!request.CsrActiveConfig.empty()) {
    request.CsrActiveConfig = lower(request.CsrActiveConfig);
    // The one accepted value is "forceon" in any case: "ForceOn" passes and is stored as
    // "forceon", while "ForceOff" is refused and quoted as "forceoff".
    if (request.CsrActiveConfig != "forceon") {
      return gotext::Sprintf("csr_active_config parameter value %s is invalid", request.CsrActiveConfig);
    }
  }
  // Unlike the two options above, this value is checked as sent and not lowercased first.
  if (!request.HwHvapic.empty() && !cent_common::ForceOnOffSwitchValid(request.HwHvapic)) {
    return gotext::Sprintf("hvapic parameter value %s is invalid", request.HwHvapic);
  }
  return "";
}

// "HTTPStartVM: templateId ..., instanceId ..." with the optional parts given.
void logStarted(const StartVMRequest& request, const std::string& id) {
  // With template t1, instance i1 and version 3 the line reads: HTTPStartVM: templateId "t1",
  // instanceId "i1", version 3. The values that come from the request as text are printed with %q,
  // which escapes control characters and so keeps the entry on one line.
  std::string line = gotext::Sprintf("HTTPStartVM: templateId %q, instanceId %q", request.VmID, id);
  if (request.Tag) line += gotext::Sprintf(", tag %q", *request.Tag);
  if (request.Version) line += gotext::Sprintf(", version %d", *request.Version);
  if (request.NodeID) line += gotext::Sprintf(", node %q", *request.NodeID);
  if (request.GroupId) line += gotext::Sprintf(", groupId %q", *request.GroupId);
  klog::Info(line);
}

}  // namespace

// Starts one or more instances from a single request. The checks run first and each writes its own
// refusal, so nothing has been started when one of them fails. The loop then starts the instances
// one after another, and a failure there reports what was already created.
void ControllerApiV1::StartVM(http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("Content-Type", "application/json");
  // Set before the first check so that refusals carry the header as well as successes.
  detail::noStore(w);
  StartVMRequest request;
  if (Error err = DecodeJsonBody(r, request); !err.ok()) return response::BadRequest(w, err.Message());
  // IdFits writes the answer itself when it refuses. The chain stops at the first id that does not
  // fit, so a single answer is written.
  if (!IdFits(w, "vmid", request.VmID) || !IdFits(w, "group", request.Group) ||
      !IdFits(w, "group_id", request.GroupId) || !IdFits(w, "node_id", request.NodeID) ||
      !IdFits(w, "tag", request.Tag) || !IdFits(w, "usb_device", request.USBDevice)) {
    return;
  }
  if (request.GroupId && !groupsEnabled(w)) return;
  if (resourcesManaged()) {
    // Under resource management the group decides what the caller may do, so an empty name is
    // refused just like a missing one.
    if (!request.Group || request.Group->empty()) {
      return response::BadRequest(w, R"(missing required argument "Group")");
    }
    if (!callerInGroup(r, *request.Group)) {
      return response::BadRequest(
          w, gotext::Sprintf("failed to start VM: %q is not a member of group %q", callerName(r), *request.Group));
    }
    // Checked only when the caller picks a node; nodeAccessGranted has already answered when it
    // returns false.
    if (request.NodeID && !request.NodeID->empty() && nodeResourcesChecked() &&
        !nodeAccessGranted(w, r, *request.NodeID, kPermissionCreateInstance)) {
      return;
    }
  }
  // Without the priority feature every start is queued at the default.
  if (!features || !features->IsEnabled(feature::kPriority)) request.Priority.reset();
  // A missing count means one start. An explicit 0 still goes through all the checks and then
  // succeeds without starting anything.
  const uint64_t count = request.Count.value_or(1);
  if (std::string refusal = checkStartOptions(request); !refusal.empty()) {
    return response::BadRequest(w, klog::Bounded(refusal));
  }

  std::vector<std::string> started;
  // A start that fails after others still names them, so that the caller can
  // find (and terminate) what it already has.
  auto refuse = [&](auto answer) {
    if (started.empty()) return answer(std::nullopt);
    klog::Errorf("StartVM: instances %v were started before the request failed", started);
    auto ids = gotext::MarshalJson(started);
    answer(ids.ok() ? std::optional<std::string>(*ids) : std::nullopt);
  };
  for (uint64_t i = 0; i < count; ++i) {
    // A caller that has gone stops the starts it asked for.
    Error gone = r.context().Err();
    // The context's error stands in for the result of the start, so a departed caller takes the
    // same refusal path as a failed start and the ids are still logged.
    Result<std::string> id = gone.ok() ? controller->StartVM(r.context(), request) : gone;
    if (!id.ok()) {
      const Error& err = id.error();
      return refuse([&](std::optional<std::string> body) {
        auto fail = [&](int status, std::string_view message) {
          response::WriteEnvelope(w, status, response::kStatusFail, message, body);
        };
        // The error's type picks the status. Validation errors and NotFoundError are both 400
        // here, although the handlers that look up an instance answer 404 for the latter. Anything
        // unrecognised is logged in detail and answered with a fixed text.
        if (err.As<cent_common::ValidationError>()) {
          return fail(
              400, gotext::Sprintf("StartVm() %q failed validation: %s", request.VmID, klog::Bounded(err.Message())));
        }
        if (err.As<NotFoundError>()) {
          return fail(400, gotext::Sprintf("StartVm() %q failed: %s", request.VmID, klog::Bounded(err.Message())));
        }
        if (err.As<cent_common::AccessDeniedError>()) {
          // A denial may come without text, and "Forbidden" then fills the message.
          return fail(403, err.Message().empty() ? "Forbidden" : err.Message());
        }
        klog::Error(gotext::Errorf("failed to start VM for %s: %w", detail::logged(request), err).Message());
        fail(500, "Internal server error");
      });
    }
    // Has to come before the next line, which moves the id out of the result.
    logStarted(request, *id);
    started.push_back(std::move(*id));
    r.context().WaitFor(kStartPause);
  }
  if (count == 0) return detail::ok(w);
  detail::success(w, started);
}

// Lists the instances, or hands over to getVMStatus when an id is given. The JSON is assembled
// piece by piece as the stream yields instances, without first collecting them all in a vector.
void ControllerApiV1::listVMs(http::ResponseWriter& w, http::Request& r) {
  if (!queryValue(r, "id").empty()) return getVMStatus(w, r);
  auto stream = controller->StreamVMs(r.context());
  if (!stream.ok()) return response::InternalError(w, gotext::Errorf("failed to stream vms: %w", stream.error()));
  const bool filtered = resourcesManaged();
  // The whole answer is held back until the stream has ended well. Once a status of 200 is sent it
  // could no longer be turned into an error.
  detail::Pieces out;
  out.Append(detail::kEnvelopeHead);
  out.Append("[");
  bool first = true;
  std::string item;  // one instance's JSON; its room serves the next one
  while (std::optional<Instance> instance = (*stream)->Next()) {
    // Under resource management an instance of a group, the empty one
    // included, is shown only to that group's members.
    if (filtered && instance->Group && !callerInGroup(r, *instance->Group)) continue;
    item.clear();
    if (Error err = gotext::AppendJson(
            item, InstanceListItem{&instance->ExternalID, &instance->InstanceID, &instance->Name, &*instance});
        !err.ok()) {
      return response::InternalError(w, err);
    }
    // A flag decides on the comma because filtered instances are skipped: if the first is hidden,
    // the second one must still open the list without a comma.
    if (!first) out.Append(",");
    first = false;
    out.Append(item);
  }
  // A stream cut short is a failure, never a shorter list.
  if (Error err = (*stream)->Err(); !err.ok()) {
    return response::InternalError(w, gotext::Errorf("failed to stream vms: %w", err));
  }
  out.Append("]");
  out.Append(detail::kEnvelopeTail);
  detail::noStore(w);
  w.WriteHeader(200);
  out.WriteTo(w);
}

// Reads one instance. The group check needs the stored record, so a missing id is answered 404
// before membership is looked at.
void ControllerApiV1::getVMStatus(http::ResponseWriter& w, http::Request& r) {
  const std::string id = queryValue(r, "id");
  if (id.empty()) return response::BadRequest(w, response::MsgMissingRequiredArgument("id"));
  if (!IdFits(w, "id", id)) return;
  auto instance = controller->GetVMInstance(r.context(), id);
  if (!instance.ok()) {
    if (instance.error().As<NotFoundError>()) return response::NotFound(w, gotext::Sprintf("instance %q not found", id));
    return response::InternalError(
        w, gotext::Errorf("failed to get vm instance for id %q: %w", id, instance.error()));
  }
  // The record holds the VM's credentials: under resource management only
  // the members of its group may read it, as in the list.
  if (resourcesManaged() && instance->Group && !callerInGroup(r, *instance->Group)) {
    return response::Forbidden(w, gotext::Sprintf("failed to get VM instance: %q is not a member of group %q",
                                                  callerName(r), *instance->Group));
  }
  // Set here because the record goes out in this answer, and it holds credentials that a cache
  // must not keep.
  detail::noStore(w);
  detail::success(w, *instance);
}

// Updates an instance named by the query string. The stored record is read first and supplies the
// group for the permission check; the group in the body plays no part in it.
void ControllerApiV1::updateVM(http::ResponseWriter& w, http::Request& r) {
  const std::string id = queryValue(r, "id");
  if (id.empty()) return response::BadRequest(w, response::MsgMissingRequiredArgument("id"));
  if (!IdFits(w, "id", id)) return;
  auto stored = controller->GetVMInstance(r.context(), id);
  if (!stored.ok()) {
    if (stored.error().As<NotFoundError>()) return response::NotFound(w, gotext::Sprintf("instance %s not found", id));
    return response::InternalError(w, stored.error());
  }
  // Decided before the body is decoded, so a caller without access is refused whatever the body
  // contains.
  if (resourcesManaged() && !mayActOnGroup(r, stored->Group.value_or(""))) {
    return response::Forbidden(w, gotext::Sprintf("failed to update VM instance: %q is not a member of group %q",
                                                  callerName(r), *stored->Group));
  }
  klog::Info("Update instance id ", id);
  w.Header().Set("Content-Type", "application/json");
  Instance update;
  if (Error err = DecodeJsonBody(r, update); !err.ok()) {
    return response::BadRequest(w, response::MsgFailedToParseJson(err));
  }
  if (Error err = cent_common::ValidateMetadata(update.Metadata); !err.ok()) {
    return response::BadRequest(w, klog::Bounded(err.Message()));
  }
  // The id from the query replaces whatever the body holds. Otherwise the body could name a
  // different instance from the one whose group was just checked.
  update.InstanceID = id;
  if (Error err = controller->UpdateInstance(r.context(), update); !err.ok()) {
    return response::BadRequest(w, err.Message());
  }
  detail::ok(w);
}

void ControllerApiV1::terminateVM(http::ResponseWriter& w, http::Request& r) {
  // Answered before decoding, so an empty request gets its own message instead of a parse error.
  if (r.content_length == 0) return response::BadRequest(w, "no input");
  TerminateVMRequest request;
  if (Error err = DecodeJsonBody(r, request); !err.ok()) {
    return response::BadRequest(w, response::MsgFailedToParseJson(err));
  }
  if (request.ID.empty()) return response::BadRequest(w, response::MsgMissingRequiredArgument("id"));
  if (!IdFits(w, "id", request.ID)) return;
  // The instance is looked up first only under resource management, where its group is needed.
  // Without it the controller's own answer below tells whether the instance exists.
  if (resourcesManaged()) {
    auto stored = controller->GetVMInstance(r.context(), request.ID);
    if (!stored.ok()) {
      if (stored.error().As<NotFoundError>()) {
        return response::NotFound(w, gotext::Sprintf("instance %q was not found", request.ID));
      }
      return response::InternalError(
          w, gotext::Errorf("failed to get vm instance for id %q: %w", request.ID, stored.error()));
    }
    if (!mayActOnGroup(r, stored->Group.value_or(""))) {
      return response::Forbidden(w, gotext::Sprintf("failed to terminate VM instance: %q is not a member of group %q",
                                                    callerName(r), *stored->Group));
    }
  }
  if (Error err = controller->TerminateVM(r.context(), request.ID); !err.ok()) {
    if (err.As<NotFoundError>()) {
      // By default terminating an absent instance counts as success, so a client can repeat the
      // call: the answer is 200 with a message. With ?fail=true it is a 404. This covers an
      // instance the controller does not find; the lookup above answers 404 either way.
      if (queryValue(r, "fail") == "true") {
        return response::NotFound(w, gotext::Sprintf("instance %q not found", request.ID));
      }
      return response::WriteEnvelope(w, 200, response::kStatusOK, "Instance was not found");
    }
    return response::InternalError(w, gotext::Errorf("failed to terminate VM for %+v: %w", request, err));
  }
  detail::ok(w);
}

// Restarts an instance named in the body. The lookup is made with or without resource management,
// so an unknown instance is a 404 in both modes.
void ControllerApiV1::handleRestartVM(http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("Content-Type", "application/json");
  detail::noStore(w);
  RPCRequestRestartVM request;
  if (Error err = DecodeJsonBody(r, request); !err.ok()) return response::BadRequest(w, err.Message());
  if (!IdFits(w, "instance_id", request.InstanceID) || !IdFits(w, "usb_device", request.USBDevice)) return;
  auto stored = controller->GetVMInstance(r.context(), request.InstanceID);
  if (!stored.ok()) {
    if (stored.error().As<NotFoundError>()) {
      return response::NotFound(w, gotext::Sprintf("instance %s not found", request.InstanceID));
    }
    return response::InternalError(w, stored.error());
  }
  if (resourcesManaged() && !mayActOnGroup(r, stored->Group.value_or(""))) {
    return response::Forbidden(w, gotext::Sprintf("failed to restart VM instance: %q is not a member of group %q",
                                                  callerName(r), *stored->Group));
  }
  klog::Infof("instanceId %q, vm restart requested", request.InstanceID);
  // The device and password go along as optionals. An error from the restart itself is answered
  // 400 with its own text, not as an internal error.
  if (Error err = controller->RestartVM(r.context(), request.InstanceID, request.USBDevice, request.VncPassword);
      !err.ok()) {
    return response::BadRequest(w, err.Message());
  }
  detail::ok(w);
}

}  // namespace kopa::api
