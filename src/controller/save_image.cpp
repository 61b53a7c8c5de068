// Saving a running instance to the image registry, as a new template or a
// new tag of an existing one: the node that runs the VM pushes it and
// answers; a saved instance ends "Terminated". A status record per save
// follows it from "pending" to "done" or "error"; a store that fails while
// an answer is read never loses the answer.
#include "controller/controller.h"
#include "controller/keys.h"
#include "klog/klog.h"
#include "platform/gotext/print.h"
#include "utils/crash_point.h"

namespace kopa::controller {
namespace {

using cent_common::Instance;

// Whether a save's progress may mark the instance "Pushing": the save runs on
// a VM that is up, or that its node reported stopped for the push.
bool MayPush(const Instance& instance) {
  // A repeated progress message finds the state already "Pushing" and still passes. Errors pass
  // only with this message prefix: an instance marked with "Node returned an error" by
  // processSaveImageResponse is not turned back to "Pushing" by a late progress message.
  return instance.State == cent_common::kInstanceStateStarted ||
         instance.State == cent_common::kInstanceStatePushing ||
         (instance.State == cent_common::kInstanceStateError && instance.Message.starts_with("Unexpected VM state: "));
}

// The registry's refusal as an access error, any other failure as text.
Error TemplateLookupError(const Error& err, std::string notFound) {
  // The caller can thus tell a template it may not read from one that could not be found; the
  // second form drops the text of the original error.
  if (err.As<registry::ErrRegistryForbidden>() != nullptr) return cent_common::NewAccessDeniedError(err.Message());
  return NewNotFoundError(std::move(notFound));
}

}  // namespace

// Called once per save, so with several push registries configured two saves need not go to the
// same one.
std::string Controller::pushRegistry() const {
  return PushRegistries.empty() ? RemoteRegAddr() : utils::PickRandomString(PushRegistries);
}

// Returns the request id once the task is queued, without waiting for the push; the outcome is
// read later through GetSaveImageStatus. All checks run before the status record is written, so a
// refused request leaves no record behind.
Result<std::string> Controller::SaveImage(const Context& ctx, const SaveImageRequest& body) {
  auto instance = GetVMInstance(body.InstanceID);
  if (!instance.ok()) return instance.error();
  if (instance->State != cent_common::kInstanceStateStarted) {
    return NewUnexpectedStateError("Instance " + body.InstanceID + " is not in 'Started' State");
  }
  // The VM id and the node id of the task both come from VMInfo, which is dereferenced unchecked
  // from here on.
  if (!instance->VMInfo) return NewUnexpectedStateError("Instance " + body.InstanceID + " has no running VM");

  auto requestID = newRequestID();
  if (!requestID.ok()) return requestID.error();
  auto task = std::make_shared<cent_common::SaveImageRequest>();
  task->RequestId = *requestID;
  task->CreateTimestamp(*options_.clock);
  task->RegistryAddr = pushRegistry();
  task->VMID = instance->VMInfo->Brief.Id;
  task->InstanceID = body.InstanceID;
  task->NodeID = instance->VMInfo->NodeId;
  task->Tag = body.Tag;
  task->TemplateID = body.TargetVMID;
  task->NewTemplateName = body.NewTemplateName;
  task->Description = body.Description;
  // Suspend is the one flag that defaults to true; the other absent flags become false and absent
  // strings become empty.
  task->Suspend = body.Suspend.value_or(true);
  task->Script = body.Script.value_or("");
  task->DoSuspendTest = body.DoSuspendTest.value_or(false);
  task->RevertBeforePush = body.RevertBeforePush.value_or(false);
  task->RevertTag = body.RevertTag.value_or("");
  task->CancelOnScriptFailure = body.CancelOnScriptFailure.value_or(false);

  // Only a save into an existing template has an architecture to match. Target and source are both
  // looked up at the local registry address, whichever registry the push goes to. A source of one
  // architecture saved onto a target of another is refused here, before a node does any work.
  if (!body.TargetVMID.empty()) {
    const std::string address = LocalRegAddr();
    auto target = options_.getTemplate(ctx, address, body.TargetVMID);
    if (!target.ok()) return TemplateLookupError(target.error(), "Template " + body.TargetVMID + " not found");
    auto source = options_.getTemplate(ctx, address, instance->SourceVMID);
    if (!source.ok()) return TemplateLookupError(source.error(), "VM id " + instance->SourceVMID + " not found");
    if (source->Arch != target->Arch) return MakeError<IncompatibleSaveImageArchitecture>(source->Arch, target->Arch);
  }

  klog::Infof("SaveImage request instanceID %q, targetVM %q, newImage %q, request ID %q", body.InstanceID,
              body.TargetVMID, body.NewTemplateName, *requestID);
  SaveImageStatus status{.ID = *requestID,
                         .Request = *task,
                         .Status = std::string(kSaveStatusPending),
                         .Err = {},
                         .ScriptResult = {},
                         .Group = instance->Group.value_or("")};
  // The record must exist before the task is posted: processSaveImageResponse drops an answer
  // whose record it cannot find, so a quick answer to a task posted first would be lost. The empty
  // lease means a pending record is stored without a lifetime, however long the push takes.
  if (Error err = setSaveImageStatus(status, {}); !err.ok()) return err;
  utils::CrashPoint("save/after-status");
  auto queue = nodeQueue(task->NodeID);
  // A queue that cannot be obtained is folded into the same result as a failed post, so both end
  // in the branch that marks the record.
  auto posted = queue.ok() ? (*queue)->Post(cent_common::PostRequest{.Task = task, .TTL = {}, .Cancels = {}})
                           : Result<std::string>(queue.error());
  if (!posted.ok()) {
    // Nothing will answer it: listed as failed rather than pending for good.
    status.Status = std::string(kSaveStatusError);
    // A failure to mark the record is only logged; the caller gets the posting error, which is the
    // cause.
    if (Error err = setSaveImageStatus(status, kAnsweredSaveLease); !err.ok()) {
      klog::Errorf("SaveImage: request ID %q, failed marking the save as failed: %s", *requestID, err);
    }
    return gotext::Errorf("could not push task %s. error: %w", "", posted.error());
  }
  return *requestID;
}

// ---- status records ----

Error Controller::setSaveImageStatus(const SaveImageStatus& status, std::chrono::nanoseconds lease) {
  const std::string key = keys::SaveImageRequest(status.ID);
  // Zero or a negative lease selects the plain write used for pending records; answered ones come
  // with kAnsweredSaveLease.
  if (lease.count() <= 0) return dao.Set(key, status);
  return dao.SetWithTTLOrExtend(key, status, lease);
}

// Keeps three outcomes apart: an error when the store fails, an empty optional when there is no
// such record, and the record itself. processSaveImageResponse depends on this, since it drops the
// answer in the second case but returns an error in the first.
Result<std::optional<SaveImageStatus>> Controller::GetSaveImageStatus(const std::string& requestID,
                                                                      const Context& ctx) {
  SaveImageStatus status;
  auto found = dao.ForRequest(ctx)->Get(keys::SaveImageRequest(requestID), status);
  if (!found.ok()) return gotext::Errorf("GetSaveImageStatus: Error communicating with DB: %w", found.error());
  if (!*found) return std::optional<SaveImageStatus>();
  return std::optional<SaveImageStatus>(std::move(status));
}

Result<std::vector<SaveImageStatus>> Controller::ListSaveImageStatus(const Context& ctx) {
  auto stored = dao.ForRequest(ctx)->GetManyByPrefix(std::string(keys::kSaveImageRequests), 0);
  if (!stored.ok()) return gotext::Errorf("error listing image status: %w", stored.error());
  std::vector<SaveImageStatus> statuses;
  for (const auto& [key, raw] : stored->values) {
    SaveImageStatus status;
    // One record that cannot be decoded is logged and left out, so it does not hide the others; a
    // failed read of the store fails the whole list.
    if (Error err = dao.Decode(raw, status); !err.ok()) {
      klog::Error("error decoding image status ", err);
      continue;
    }
    statuses.push_back(std::move(status));
  }
  return statuses;
}

// ---- the node's progress and answer ----

Error Controller::processSaveImageProgress(const cent_common::SaveImageProgress& progress) {
  klog::Info("processSaveImageProgress: instanceID: ", progress.InstanceID, ", status: ", progress.Status,
             ", progress: ", gotext::Sprintf("%v", progress.Progress));
  auto result = dao.UpdateInstanceInTransaction(
      progress.InstanceID,
      [&](Instance& instance) -> Result<bool> {
        // A save that has ended, or an instance on its way out, stays as it is.
        if (!MayPush(instance)) return false;
        instance.State = cent_common::kInstanceStatePushing;
        instance.Ts = now();
        if (instance.VMInfo) instance.VMInfo->VncConnectionString.clear();
        return true;
      },
      {});
  // With the instance gone there is nothing to mark, so the message counts as handled.
  if (result.error.Is(db::ErrKeyNotFound())) return Error();
  if (!result.committed()) {
    return gotext::Errorf("processSaveImageProgress: failed updating instance %q: %w", progress.InstanceID,
                          result.error);
  }
  return Error();
}

Error Controller::processSaveImageResponse(const cent_common::SaveImageResponse& response) {
  klog::Info("SaveImageResponse: ", response.RequestId, ", Status: ", response.RequestStatus);
  auto stored = GetSaveImageStatus(response.RequestId);
  if (!stored.ok()) return stored.error();
  if (!*stored) {
    klog::Error("processSaveImageResponse RequestId: ", response.RequestId, " not found");
    return Error();
  }
  SaveImageStatus status = std::move(**stored);
  // The status leaves "pending" only in the last write below. If an earlier step fails, the record
  // is still pending and the same answer, delivered again, runs through all steps; once that write
  // succeeded, a copy stops here.
  if (status.Status != kSaveStatusPending) {
    klog::V(1).Infof("processSaveImageResponse: request %q was answered already (%s)", response.RequestId,
                     status.Status);
    return Error();
  }
  const bool saved = response.RequestStatus == 0;
  auto result = dao.UpdateInstanceInTransaction(
      response.InstanceId,
      [&](Instance& instance) -> Result<bool> {
        // A failure must not bring back an instance on its way out.
        if (!saved && instance.IsTerminal()) return false;
        instance.Ts = now();
        if (saved) {
          instance.State = cent_common::kInstanceStateTerminated;
        } else {
          instance.State = cent_common::kInstanceStateError;
          // A nonzero RequestStatus may come without an error, so a fixed text stands in for the
          // message.
          instance.Message = response.Err.ok() ? "Node returned an error" : response.Err.Message();
        }
        return true;
      },
      saved ? instanceExpirationTimeout : std::chrono::nanoseconds{});
  // An instance gone meanwhile still has its save's outcome recorded.
  if (!result.committed() && !result.error.Is(db::ErrKeyNotFound())) {
    return gotext::Errorf("processSaveImageResponse: failed updating instance %q: %w", response.InstanceId,
                          result.error);
  }
  utils::CrashPoint("save-answer/after-commit");
  if (result.committed() && result.record->State == cent_common::kInstanceStateTerminated) {
    // Saved, the VM is gone: so is its hold on its address.
    releaseMacAddress(*result.record).LogFailures("processSaveImageResponse", *result.record);
  }
  if (result.committed() && result.record->State == cent_common::kInstanceStateTerminated && result.record->VMInfo) {
    // Rewrites the binding from VM id to instance id with a lease. Unlike the address release, a
    // failure here is returned, before the save is recorded as answered.
    Error err = dao.SetWithTTL(keys::VmBinding(result.record->VMInfo->Brief.Id), response.InstanceId, kVmBindingLease);
    if (!err.ok()) {
      return gotext::Errorf("processSaveImageResponse: failed setting TTL to UUID %q: %w", response.InstanceId, err);
    }
  }
  status.Status = std::string(saved ? kSaveStatusDone : kSaveStatusError);
  if (!saved) status.Err = response.Err;
  // The script's result is kept for failed saves as well as successful ones.
  if (response.ScriptResponse) status.ScriptResult = response.ScriptResponse;
  if (Error err = setSaveImageStatus(status, kAnsweredSaveLease); !err.ok()) {
    return gotext::Errorf("processSaveImageResponse: failed updating save image status: %w", err);
  }
  return Error();
}

}  // namespace kopa::controller
