// A node's taking of a start, its progress and its answer. From the query
// that hands a node a start until the node answers, the start is recorded as
// in flight on that node, so that a VM the node lists meanwhile is not taken
// for an unknown one. The answer moves the instance to "Started" or "Error"
// and, in the same commit, binds the VM to the instance and drops the
// request, the start task and that record; a copy of the answer finds that
// done and succeeds. An answer for an instance terminated meanwhile
// terminates the VM the node just started, once.
#include "controller/controller.h"
#include "controller/keys.h"
#include "klog/klog.h"
#include "kopaqueue/keys.h"
#include "platform/gotext/print.h"
#include "utils/crash_point.h"

namespace kopa::controller {
namespace {

using cent_common::Instance;

bool CancelledOnNode(const Error& err) {
  const auto* agent = err.As<cent_common::AgentError>();
  return agent != nullptr && agent->Code == cent_common::kAgentErrorCodeCancelled;
}

std::string VmId(const std::optional<cent_common::FullVmInfo>& vm) { return vm ? vm->Brief.Id : std::string(); }

// The instance the VM is bound to while that instance lives and is not on
// its way out; empty when the VM is unbound or its binding is left over.
Result<std::string> LiveHolderOfVm(db::TxnKeys& keys, const std::string& vmID) {
  std::string holder;
  auto bound = keys.Get(keys::VmBinding(vmID), holder);
  if (!bound.ok()) return bound.error();
  if (!*bound || !db::CheckKeyElement("instance id", holder).ok()) return std::string();
  Instance instance;
  auto found = keys.Get(keys::Instance(holder), instance);
  if (!found.ok()) return found.error();
  if (!*found || instance.IsTerminal()) return std::string();
  return holder;
}

// What an answer came to in its transaction.
enum class StartAnswer {
  kApplied,          // the instance took the answer
  kAlreadyApplied,   // a copy of this answer was applied before
  kOtherNode,        // another node answered the same request first
  kTerminateVm,      // terminated meanwhile: the VM is to go
  kAfterTermination, // terminated meanwhile, nothing to terminate (any more)
  kCancelled,        // the node cancelled the request
};

}  // namespace

// ---- taking ----

void Controller::NoteTakenByQuery(const std::string& queue, const std::string& nodeID,
                                  const cent_common::Task& task) {
  const auto* start = dynamic_cast<const cent_common::StartVmRequest*>(&task);
  if (queue != keys::kStartQueue || start == nullptr) return;
  for (const Error& refused :
       {db::CheckKeyElement("node id", nodeID), db::CheckKeyElement("instance id", start->InstanceId)}) {
    if (!refused.ok()) {
      klog::Warningf("StartVm: requestId %q taken by a node, not recorded: %s", start->RequestId, refused);
      return;
    }
  }
  if (Error err =
          dao.SetWithSharedLease(keys::StartOnNode(nodeID, start->InstanceId),
                                 StartTaken{.RequestId = start->RequestId, .TakenAt = now()}, kRequestRecordLease);
      !err.ok()) {
    klog::Errorf("StartVm: instanceId %q, failed recording its start as taken by nodeId %q: %s", start->InstanceId,
                 nodeID, err);
  }
}

Result<std::vector<Time>> Controller::startsInFlightOn(const std::string& nodeID) {
  std::vector<Time> takenAt;
  if (!db::CheckKeyElement("node id", nodeID).ok()) return takenAt;
  const std::string prefix = keys::StartsOnNode(nodeID);
  auto taken = dao.GetManyByPrefix(prefix, 0);
  if (!taken.ok()) return taken.error();
  for (const auto& [key, value] : taken->values) {
    StartTaken start;
    // The older form, the request id alone, tells no time: the start's own
    // progress bounds it.
    if (!dao.Decode(value, start).ok()) start = StartTaken{};
    auto instance = GetVMInstance(key.substr(prefix.size()));
    if (!instance.ok() && instance.error().As<NotFoundError>() == nullptr) return instance.error();
    if (instance.ok() && (instance->State == cent_common::kInstanceStateScheduling ||
                          instance->State == cent_common::kInstanceStatePulling)) {
      // Kept while it starts: progress reported again puts it back in flight.
      if (!startSilent(*instance, start.TakenAt)) takenAt.push_back(start.TakenAt);
      continue;
    }
    // Ended without this node's answer (terminated, or answered by another
    // node): never in flight again.
    if (auto removed = dao.RemoveIfExists(key); !removed.ok()) return removed.error();
  }
  return takenAt;
}

bool Controller::startSilent(const Instance& instance, const Time& takenAt) const {
  Time lastSign = instance.Ts;
  if (takenAt.After(lastSign)) lastSign = takenAt;
  return now().Sub(lastSign) > config_.InstanceActiveTimeout;
}

// ---- answers ----

Error Controller::processStartVMResponse(const cent_common::StartVmResponse& response) {
  const auto& vm = response.VmInfo;
  std::string line = gotext::Sprintf(
      "processStartVMResponse: requestId %q, instanceId: %q, templateId: %q, nodeId %q, status: %v, response "
      "timestamp: %v",
      response.RequestId, response.InstanceId, response.TemplateID, response.NodeID, response.RequestStatus,
      response.Timestamp);
  if (vm) line += gotext::Sprintf(", vmId: %s, tag: %s", vm->Brief.Id, vm->Tag);
  klog::Info(line);

  const bool requestKeyed = db::CheckKeyElement("request id", response.RequestId).ok();
  const bool nodeKeyed = db::CheckKeyElement("node id", response.NodeID).ok();
  const bool vmKeyed = vm && db::CheckKeyElement("vm uuid", vm->Brief.Id).ok();
  std::vector<std::string> prefetch;
  if (vmKeyed) prefetch.push_back(keys::VmBinding(vm->Brief.Id));
  StartAnswer outcome = StartAnswer::kApplied;
  std::string liveHolder;  // another live instance the VM stays bound to
  std::vector<std::string> unknownVmTerminations;  // queued for the VM while it was unbound
  auto result = dao.UpdateInstanceAndKeysInTransaction(
      response.InstanceId,
      [&](Instance& instance, db::TxnKeys& keys) -> Result<bool> {
        liveHolder.clear();
        unknownVmTerminations.clear();
        // The node has answered: the start is no longer in flight there, and
        // its task is done, also when a lapsed reservation put it back for
        // another node to take.
        if (nodeKeyed) keys.Delete(keys::StartOnNode(response.NodeID, instance.InstanceID));
        if (instance.InFlightQueueKey) {
          auto taskKeys = kopaqueue::TaskKeysInEveryState(keys::kStartQueue, *instance.InFlightQueueKey);
          for (const std::string& key : taskKeys.value_or(std::vector<std::string>{})) keys.Delete(key);
        }
        auto dropRequest = [&] {
          if (requestKeyed) keys.Delete(keys::Request(response.RequestId));
        };
        // What the answer leaves besides the record: done again by a copy.
        auto settle = [&]() -> Error {
          dropRequest();
          if (!vmKeyed) return Error();
          auto holder = LiveHolderOfVm(keys, vm->Brief.Id);
          if (!holder.ok()) return holder.error();
          if (*holder == instance.InstanceID) return Error();
          if (!holder->empty()) {
            liveHolder = *holder;
            return Error();
          }
          // Nodes reuse VM ids: a binding left by an instance that is gone
          // or on its way out gives way, and the VM is no longer unknown; a
          // termination queued for it as unknown is to be withdrawn.
          const std::string unknownKey = keys::UnknownVm(vm->Brief.Id);
          auto counted = keys.Exists(unknownKey);
          if (!counted.ok()) return counted.error();
          if (*counted) {
            UnknownVm unknown;
            // The older form, a bare count, names no termination.
            if (keys.Get(unknownKey, unknown).ok()) unknownVmTerminations = unknown.TerminationTasks;
            keys.Delete(unknownKey);
          }
          return keys.Put(keys::VmBinding(vm->Brief.Id), instance.InstanceID);
        };
        if (instance.State == cent_common::kInstanceStateScheduling ||
            instance.State == cent_common::kInstanceStatePulling) {
          outcome = StartAnswer::kApplied;
          instance.NodeId = response.NodeID;
          instance.Progress = 1;
          instance.VMInfo = vm;
          instance.Ts = now();
          if (response.StartupScriptResponse) {
            instance.StartupScriptResponse = response.StartupScriptResponse->ToJsonReport();
          }
          if (response.RequestStatus != 0) {
            instance.State = cent_common::kInstanceStateError;
            instance.Message = response.Err.ok() ? "Instance failed to start" : response.Err.Message();
            instance.IgnoreVmState = true;
          } else {
            instance.State = cent_common::kInstanceStateStarted;
            if (vm && !vm->Tag.empty()) instance.Tag = vm->Tag;
          }
          if (Error err = settle(); !err.ok()) return err;
          return true;
        }
        if (instance.IsTerminal()) {
          dropRequest();
          // The VM the instance names has been sent its termination.
          if (!vm || VmId(instance.VMInfo) == vm->Brief.Id) {
            outcome = StartAnswer::kAfterTermination;
            return false;
          }
          // Recorded with the commit, so that one run alone terminates it.
          outcome = StartAnswer::kTerminateVm;
          instance.VMInfo = vm;
          instance.NodeId = response.NodeID;
          return true;
        }
        if (instance.InFlightReqID == response.RequestId) {
          if (instance.VMInfo.has_value() == vm.has_value() && VmId(instance.VMInfo) == VmId(vm)) {
            outcome = StartAnswer::kAlreadyApplied;
            if (Error err = settle(); !err.ok()) return err;
          } else {
            outcome = StartAnswer::kOtherNode;
          }
          return false;
        }
        if (CancelledOnNode(response.Err)) {
          outcome = StartAnswer::kCancelled;
          dropRequest();
          return false;
        }
        return MakeError<ErrUnexpectedInstanceState>(instance.State);
      },
      {}, prefetch);
  if (result.error.Is(db::ErrKeyNotFound())) {
    std::string ignored = gotext::Sprintf("processStartVMResponse: ignoring response from nodeId %s", response.NodeID);
    if (vm) ignored += gotext::Sprintf(" for vmId %s", vm->Brief.Id);
    klog::Info(ignored, gotext::Sprintf(" of instance %s (request %s): %s", response.InstanceId, response.RequestId,
                                        result.error));
    return settleAnswerOfGone(response);
  }
  if (!result.committed()) {
    return gotext::Errorf("processStartVMResponse: requestId %q, instanceId %q, failed to update instance: %w",
                          response.RequestId, response.InstanceId, result.error);
  }
  utils::CrashPoint("start-answer/after-commit");
  const Instance& instance = *result.record;
  if (!liveHolder.empty()) {
    klog::Errorf(
        "processStartVMResponse: requestId %q, instanceId %q, vmId %q stays bound to instance %q, which is live: "
        "two instances cannot own one VM",
        response.RequestId, response.InstanceId, VmId(vm), liveHolder);
  }
  if (!unknownVmTerminations.empty()) withdrawUnknownVmTermination(response, unknownVmTerminations);
  switch (outcome) {
    case StartAnswer::kApplied: {
      std::string updated = gotext::Sprintf("processStartVMResponse: requestId %q, instanceId %q updated to state %q",
                                            response.RequestId, response.InstanceId, instance.State);
      if (instance.State == cent_common::kInstanceStateError) {
        updated += gotext::Sprintf(" with error message: %q", instance.Message);
      }
      klog::Info(updated);
      if (instance.State == cent_common::kInstanceStateStarted) {
        sendEvent({{"name", "VMStarted"},
                   {"state", instance.State},
                   {"type", "systemAction"},
                   {"instance_id", instance.InstanceID},
                   {"sub_type", "vmAction"}});
      } else {
        sendEvent({{"name", "VMFailedToStart"},
                   {"state", instance.State},
                   {"error", instance.Message},
                   {"type", "systemAction"},
                   {"instance_id", instance.InstanceID},
                   {"sub_type", "vmAction"}});
      }
      return Error();
    }
    case StartAnswer::kTerminateVm:
      return terminateLateVm(response, instance.State);
    case StartAnswer::kCancelled:
      klog::Infof("processStartVMResponse: requestId %q, instanceId %q, nodeId %q, request was canceled",
                  response.RequestId, response.InstanceId, response.NodeID);
      return Error();
    case StartAnswer::kOtherNode:
      klog::Warningf(
          "processStartVMResponse: requestId %q, instanceId %q, the answer of nodeId %q (vmId %q) is not applied: "
          "the instance runs vmId %q",
          response.RequestId, response.InstanceId, response.NodeID, VmId(vm), VmId(instance.VMInfo));
      return Error();
    case StartAnswer::kAlreadyApplied:
      klog::V(1).Infof("processStartVMResponse: requestId %q, instanceId %q, answer applied already",
                       response.RequestId, response.InstanceId);
      return Error();
    case StartAnswer::kAfterTermination:
      klog::Infof("processStartVMResponse: requestId %q, instanceId %q is in state %s, nothing more to terminate",
                  response.RequestId, response.InstanceId, instance.State);
      // A start that made no VM leaves its address to no one.
      if (!vm) releaseMacAddress(instance).LogFailures("processStartVMResponse", instance);
      return Error();
  }
  return Error();
}

void Controller::withdrawUnknownVmTermination(const cent_common::StartVmResponse& response,
                                              const std::vector<std::string>& queueKeys) {
  const std::string vmID = VmId(response.VmInfo);
  auto queue = nodeQueue(response.NodeID);
  for (const std::string& key : queueKeys) {
    auto withdrawn = queue.ok() ? (*queue)->Done(key) : Result<bool>(queue.error());
    if (!withdrawn.ok()) {
      klog::Errorf("processStartVMResponse: instanceId %q, failed withdrawing the termination %q of vmId %q: %s",
                   response.InstanceId, key, vmID, withdrawn.error());
    } else if (*withdrawn) {
      klog::Infof("processStartVMResponse: instanceId %q, the termination of vmId %q as an unknown VM is withdrawn",
                  response.InstanceId, vmID);
    } else {
      klog::Warningf(
          "processStartVMResponse: instanceId %q, nodeId %q took the termination of vmId %q as an unknown VM already",
          response.InstanceId, response.NodeID, vmID);
    }
  }
}

Error Controller::terminateLateVm(const cent_common::StartVmResponse& response, const std::string& state) {
  const std::string& vmID = response.VmInfo->Brief.Id;
  klog::Infof(
      "processStartVMResponse: sending termination request to nodeId %s for vmId %s since instance %s (request %s) "
      "is in state %s",
      response.NodeID, vmID, response.InstanceId, response.RequestId, state);
  auto sent = sendTermination(response.NodeID, vmID, response.InstanceId, {});
  if (sent.ok()) return Error();
  // Not sent after all: the VM is forgotten again, so that the answer's next
  // delivery sends it.
  auto undone = dao.UpdateInstanceInTransaction(
      response.InstanceId,
      [&](Instance& instance) -> Result<bool> {
        if (VmId(instance.VMInfo) != vmID) return false;
        instance.VMInfo.reset();
        return true;
      },
      {});
  if (!undone.committed() && !undone.error.Is(db::ErrKeyNotFound())) {
    klog::Errorf("processStartVMResponse: instanceId %q, failed to forget vmId %q: %s", response.InstanceId, vmID,
                 undone.error);
  }
  return gotext::Errorf("failed sending termination request to nodeId %s for vmId %s: %w", response.NodeID, vmID,
                        sent.error());
}

Error Controller::settleAnswerOfGone(const cent_common::StartVmResponse& response) {
  const std::string& instanceID = response.InstanceId;
  if (!db::CheckKeyElement("instance id", instanceID).ok()) return Error();
  if (db::CheckKeyElement("node id", response.NodeID).ok()) {
    if (auto removed = dao.RemoveIfExists(keys::StartOnNode(response.NodeID, instanceID)); !removed.ok()) {
      return removed.error();
    }
  }
  if (!db::CheckKeyElement("request id", response.RequestId).ok()) return Error();
  cent_common::StartVmRequest request;
  auto found = dao.Get(keys::Request(response.RequestId), request);
  if (!found.ok()) return found.error();
  // The request goes with the answer that settles it: a copy finds it gone.
  auto removed = *found ? dao.RemoveIfExists(keys::Request(response.RequestId)) : Result<bool>(false);
  if (!removed.ok()) return removed.error();
  if (!*removed) return Error();
  const auto& vm = response.VmInfo;
  if (!vm || !db::CheckKeyElement("vm uuid", vm->Brief.Id).ok()) {
    // No VM holds the address: it is free now.
    releaseMacAddressesOfGone(instanceID);
    return Error();
  }
  // The VM goes, and the answer to its termination frees the address.
  auto sent = sendTermination(response.NodeID, vm->Brief.Id, instanceID, {});
  if (sent.ok()) {
    klog::Infof("processStartVMResponse: requestId %q, terminating vmId %q on nodeId %q: its instance %q is gone",
                response.RequestId, vm->Brief.Id, response.NodeID, instanceID);
    return Error();
  }
  // Not sent: the request is put back, so that the answer's next delivery
  // settles it.
  if (Error err = storeRequest(response.RequestId, request); !err.ok()) {
    klog::Errorf("processStartVMResponse: requestId %q, failed storing the request again: %s", response.RequestId, err);
  }
  return gotext::Errorf("failed sending termination request to nodeId %s for vmId %s: %w", response.NodeID,
                        vm->Brief.Id, sent.error());
}

// ---- progress ----

Error Controller::processProgressUpdate(const cent_common::RequestProgressUpdate& update) {
  klog::V(1).Infof("processProgressUpdate: req %s\n", update.OrigRequestID);
  if (Error refused = db::CheckKeyElement("request id", update.OrigRequestID); !refused.ok()) {
    klog::Warningf("progress update %s dropped: %s", update.RequestId, refused);
    return Error();
  }
  // Any request decodes as a start request: a progress report on a restart
  // finds an instance that is not starting and changes nothing.
  cent_common::StartVmRequest request;
  auto found = dao.Get(keys::Request(update.OrigRequestID), request);
  if (!found.ok()) return found.error();
  if (*found) return processStartVMProgress(update, request);
  DistributeRequestStatus distribution;
  auto distributed = dao.Get(keys::Distribution(update.OrigRequestID), distribution);
  if (!distributed.ok()) return distributed.error();
  if (*distributed) return processDistributeProgress(update, distribution);
  klog::Errorf("failed to process progress update for unknown request %s", update.OrigRequestID);
  return Error();
}

Error Controller::processStartVMProgress(const cent_common::RequestProgressUpdate& update,
                                         const cent_common::StartVmRequest& request) {
  klog::V(1).Infof("processProgressUpdate for StartVM: instance %s, VM %s, progress %.2f\n", request.InstanceId,
                   request.SourceVmId, update.Progress);
  auto result = dao.UpdateInstanceInTransaction(
      request.InstanceId,
      [&](Instance& instance) -> Result<bool> {
        if (instance.State != cent_common::kInstanceStateScheduling &&
            instance.State != cent_common::kInstanceStatePulling) {
          return false;
        }
        instance.Ts = now();
        instance.Progress = update.Progress;
        instance.NodeId = update.NodeID;
        if (update.Progress > 0) instance.State = cent_common::kInstanceStatePulling;
        return true;
      },
      {});
  if (result.error.Is(db::ErrKeyNotFound())) {
    klog::Warningf("processStartVMProgress: request %q instance %q does not exist", request.RequestId,
                   request.InstanceId);
    return Error();
  }
  if (!result.committed()) {
    return gotext::Errorf("processStartVMProgress: error while trying to update instance %q. error: %w",
                          request.InstanceId, result.error);
  }
  return Error();
}

}  // namespace kopa::controller
