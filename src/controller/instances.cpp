// Instances after their start: reading and listing them, updating their name
// and metadata, restarting and terminating them, and the nodes' answers to
// restarts and terminations. A termination and its answer release the
// instance's MAC address only while the reservation is still the instance's
// own, and only once the VM can no longer use it, also when the answer comes
// after the instance's record has expired.

#include "controller/controller.h"
#include "controller/keys.h"
#include "klog/klog.h"
#include "platform/gotext/print.h"
#include "utils/crash_point.h"
#include "utils/mac.h"

namespace kopa::controller {
namespace {

using cent_common::Instance;

// StreamVMs uses this both as the batch size it asks of the store and as the capacity of its
// handover queue, so one whole batch fits in the queue.
constexpr int64_t kInstanceStreamBatch = 200;

// The failures of a release of address that a termination's answer made.
void LogAnswerMacRelease(const std::string& address, const MacRelease& released) {
  // At most one of the two errors is set by releaseMacAddress: when the reservation fails, it
  // returns before it tries the pool.
  if (!released.reservation.ok()) {
    klog::Errorf("processTerminateVMResponse: failed releasing mac address %s: %s", address, released.reservation);
  }
  if (!released.pool.ok()) {
    klog::Errorf("processTerminateVMResponse: failed releasing mac address %s to range: %s", address, released.pool);
  }
}

}  // namespace

// ---- reading ----

Result<Instance> Controller::GetVMInstance(const std::string& instanceID, const Context& ctx) {
  // An id that cannot be part of a key can name no stored instance, so it is answered like an
  // absent one, before a key is built from it.
  if (!db::CheckKeyElement("instance id", instanceID).ok()) return NewNotFoundError("Not found");
  Instance instance;
  auto found = dao.ForRequest(ctx)->Get(keys::Instance(instanceID), instance);
  if (!found.ok()) return found.error();
  // A missing record is no error of Get, so it needs its own check. The record is returned as
  // stored: an instance that StreamVMs shows as silent still reads "Started" here.
  if (!*found) return NewNotFoundError("Not found");
  return instance;
}

// Returns as soon as the stream is open; the callback below then decodes, judges and pushes the
// records while the caller pops them. The queue, the map and the store are held by shared
// pointers, since the callback goes on after this method has returned.
Result<InstanceStream> Controller::StreamVMs(const Context& ctx) {
  auto stream = dao.ForRequest(ctx)->StreamObjects(std::string(keys::kInstances), kInstanceStreamBatch);
  if (!stream.ok()) return stream.error();
  // Up to a page kept ready, so that the reader and this thread do not wait
  // on each other for every instance.
  auto instances = std::make_shared<platform::etcd::HandoverQueue<Instance>>(kInstanceStreamBatch);
  // The total is taken before a record is decoded, so it also counts those skipped below because
  // they cannot be decoded.
  InstanceStream out{instances, stream->total};
  // The last reports of the nodes met, each read once per listing.
  auto lastReports = std::make_shared<std::map<std::string, std::optional<Time>>>();
  passOnInBackground(
      std::move(*stream), out.failure,
      [this, instances, lastReports, store = dao.ForRequest(ctx)](cent_common::KVPair& record) {
        Instance instance;
        if (Error err = dao.Decode(record.Value, instance); !err.ok()) {
          klog::Error("Failed to decode instance ", record.Key, " ", err);
          // One unreadable record does not end the listing.
          return true;
        }
        auto lastReportOf = [&](const std::string& nodeID) -> Result<std::optional<Time>> {
          // A node that has never reported is remembered too, as an empty optional. A failed read
          // is not, so the next instance of that node tries again.
          if (auto known = lastReports->find(nodeID); known != lastReports->end()) return known->second;
          auto read = lastReport(*store, nodeID);
          if (read.ok()) lastReports->emplace(nodeID, *read);
          return read;
        };
        // Shown, never stored: the next report of its node may revive it.
        if (stoppedCommunicating(instance, lastReportOf)) {
          instance.State = cent_common::kInstanceStateError;
          instance.Message = "Instance stopped communicating";
        }
        return instances->Push(std::move(instance));
      },
      [instances] { instances->Close(); });
  return out;
}

// Tells whether an instance should be listed as silent. Started instances are judged by their own
// timestamp, starts placed on a node by their progress and their node, restarts by their node. An
// instance in another state is never silent.
bool Controller::stoppedCommunicating(
    const Instance& instance,
    const std::function<Result<std::optional<Time>>(const std::string& nodeID)>& lastReportOf) const {
  const Time at = now();
  // A running VM is judged by its own reports.
  if (instance.State == cent_common::kInstanceStateStarted) {
    // The limit itself still counts as alive: with a timeout of 120 s, a report 120 s old passes
    // and one 121 s old does not.
    return at.Sub(instance.Ts) > config_.InstanceActiveTimeout;
  }
  // A start on its node is judged by the progress the node reports of it,
  // as it is kept in flight there; a restart by its node. One whose node
  // went silent is silent too, so that its user sees it and can terminate it.
  std::string nodeID;
  if (instance.State == cent_common::kInstanceStateScheduling ||
      instance.State == cent_common::kInstanceStatePulling) {
    nodeID = instance.NodeId;  // none while the start waits for a node
    // Comes before the node is asked: a start whose progress stopped is silent even while its node
    // keeps reporting.
    if (!nodeID.empty() && startSilent(instance, Time())) return true;
  } else if (instance.State == cent_common::kInstanceStateRestarting) {
    // The node that runs the VM comes first, as it is the one RestartVM sends its request to.
    nodeID = instance.VMInfo ? instance.VMInfo->NodeId : instance.NodeId;
  }
  // Ends here for a start still waiting for a node, and for states such as "Error" or
  // "Terminating", which set no node id above.
  if (nodeID.empty()) return false;
  auto heard = lastReportOf(nodeID);
  if (!heard.ok()) return false;  // not known to be silent
  // An empty value means that the node was never heard of; such an instance goes on to the check
  // of its own age below.
  if (*heard && at.Sub(**heard) > config_.NodeActiveTimeout) return true;
  // Neither the instance nor its node has been heard of for the timeout.
  Time lastSign = instance.Ts;
  // The later of the two signs counts. With a timeout of 120 s, an instance last touched 300 s ago
  // whose node reported 10 s ago is alive; if the node was never heard of, the 300 s decide and it
  // is silent.
  if (*heard && (*heard)->After(lastSign)) lastSign = **heard;
  return at.Sub(lastSign) > config_.InstanceActiveTimeout;
}

// ---- updating ----

Error Controller::UpdateInstance(const Instance& changes, const Context& ctx) {
  // The edit runs on the stored record inside the transaction, so only the fields named in changes
  // are touched. The empty expiration leaves the record's lease as it is: an instance that is
  // being terminated still expires on time after an update.
  auto result = dao.ForRequest(ctx)->UpdateInstanceInTransaction(
      changes.InstanceID,
      [&](Instance& instance) -> Result<bool> {
        if (changes.Name) instance.Name = changes.Name;
        if (changes.ExternalID) instance.ExternalID = changes.ExternalID;
        // An empty string removes a key, while null is stored as a value: {"a":"1","b":"2"} merged
        // with {"a":"","c":null,"d":true} becomes {"b":"2","c":null,"d":true}.
        cent_common::MergeMetadata(instance.Metadata, changes.Metadata);
        return true;
      },
      {});
  if (!result.committed()) return gotext::Errorf("failed updating instance %q: %w", changes.InstanceID, result.error);
  return Error();
}

// ---- restarting ----

Error Controller::RestartVM(const std::string& instanceID, const std::optional<std::string>& usbDevice,
                            const std::optional<std::string>& vncPassword, const Context& ctx) {
  // Checked before anything is written: an instance without its VM would
  // stay "Restarting", which no report moves on.
  Error notStarted;
  // The record as it was before the restart, which undoRestart needs when the request cannot be
  // sent.
  Instance before;
  auto result = dao.ForRequest(ctx)->UpdateInstanceInTransaction(
      instanceID,
      [&](Instance& instance) -> Result<bool> {
        // Cleared at the start of each run of the edit, so that a refusal from an earlier run
        // cannot outlive it.
        notStarted = Error();
        // "Error" is accepted so that a VM whose restart failed can be restarted again. A start
        // that failed is in "Error" too, but has no VMInfo and is refused below.
        if (instance.State != cent_common::kInstanceStateStarted &&
            instance.State != cent_common::kInstanceStateError) {
          return NewError(gotext::Sprintf("instanceId %s is not in started state", instanceID));
        }
        if (!instance.VMInfo) {
          notStarted = NewError(gotext::Sprintf("RestartVM: instanceId %s has not started yet, vminfo is missing",
                                                instanceID));
        } else if (instance.VMInfo->NodeId.empty()) {
          notStarted = NewError(gotext::Sprintf("RestartVM: instanceId %s has not started yet, nodeId is missing",
                                                instanceID));
        }
        if (!notStarted.ok()) return notStarted;
        // The node id was supplied by a node. One called "controller" would otherwise have the
        // request posted to one of the controller's own queues.
        if (Error refused = checkNodeQueueName(instance.VMInfo->NodeId); !refused.ok()) return refused;
        // Must be copied before the state and timestamp change, or the undo would restore
        // "Restarting".
        before = instance;
        instance.State = cent_common::kInstanceStateRestarting;
        // Besides showing when the restart began, this timestamp identifies it: undoRestart acts
        // only while the record still carries it.
        instance.Ts = now();
        return true;
      },
      {});
  // Checked ahead of the transaction's result, which failed as well, so that the caller gets this
  // message without the "failed updating" text around it.
  if (!notStarted.ok()) return notStarted;
  if (result.error.Is(db::ErrKeyNotFound())) return NewNotFoundError(gotext::Sprintf("instanceId %s not found", instanceID));
  if (!result.committed()) return gotext::Errorf("RestartVM: failed updating instanceId %s: %w", instanceID, result.error);
  utils::CrashPoint("restart/after-commit");
  const Instance& instance = *result.record;
  sendEvent({{"name", "RestartVM"},
             {"type", "apiAction"},
             {"sub_type", "vmAction"},
             {"instance_id", instanceID},
             {"instance_state", instance.State}});

  // The instance is already stored as "Restarting", so from here on a failure has to go through
  // undoRestart before it is returned.
  auto requestID = newRequestID();
  if (!requestID.ok()) {
    undoRestart(instanceID, before, instance.Ts);
    return requestID.error();
  }
  cent_common::RestartVmRequest request;
  request.RequestId = *requestID;
  request.CreateTimestamp(*options_.clock);
  request.InstanceId = instanceID;
  request.TargetVmId = instance.VMInfo->Brief.Id;
  request.NodeId = instance.VMInfo->NodeId;
  request.RegistryAddr = RemoteRegAddr();
  request.USBDevice = usbDevice;
  request.VncPassword = vncPassword;
  klog::Infof("RestartVM: requestId %q, instanceId %q, nodeId %q, restarting vmId %q", request.RequestId, instanceID,
              request.NodeId, request.TargetVmId);
  // Stored before it is posted: processRestartVMResponse finds the instance through this record
  // and drops an answer without one, so a quick node's answer would be lost the other way round.
  if (Error err = storeRequest(request.RequestId, request); !err.ok()) {
    klog::Errorf("RestartVM: failed to store restart vm request for instanceId %q", instanceID);
    undoRestart(instanceID, before, instance.Ts);
    return err;
  }
  utils::CrashPoint("restart/after-request");
  auto queue = nodeQueue(request.NodeId);
  // A missing queue and a failed post end in the same result, so the single check below undoes the
  // restart for both.
  auto posted = queue.ok() ? (*queue)->Post(cent_common::PostRequest{
                                 .Task = std::make_shared<cent_common::RestartVmRequest>(request), .TTL = {}, .Cancels = {}})
                           : Result<std::string>(queue.error());
  if (!posted.ok()) {
    undoRestart(instanceID, before, instance.Ts);
    return posted.error();
  }
  return Error();
}

// Works without the caller's context. Only the state and the timestamp are put back, so a name or
// metadata changed in the meantime is kept.
void Controller::undoRestart(const std::string& instanceID, const Instance& before, const Time& restartedAt) {
  auto result = dao.UpdateInstanceInTransaction(
      instanceID,
      [&](Instance& instance) -> Result<bool> {
        // Both must match. If the instance was terminated, or restarted again, after this restart
        // was stored, the record belongs to that later change and nothing is written.
        if (instance.State != cent_common::kInstanceStateRestarting || !(instance.Ts == restartedAt)) return false;
        instance.State = before.State;
        instance.Ts = before.Ts;
        return true;
      },
      {});
  if (!result.committed()) {
    klog::Errorf("RestartVM: instanceId %q, failed to return the instance to state %q: %s", instanceID, before.State,
                 result.error);
  }
}

// Applies a node's answer to the instance its stored request names. Store failures are returned;
// an answer that can be matched to no request or no instance is logged and counts as handled.
Error Controller::processRestartVMResponse(const cent_common::RestartVmResponse& response) {
  const std::string& requestID = response.RequestId;
  if (response.RequestStatus != 0) {
    klog::Errorf("processRestartVMResponse: requestId %q, failed to restart vm: %s", requestID, response.Err.Message());
  }
  // The id comes from the node and becomes part of a key, so it is checked before the lookup.
  if (Error refused = db::CheckKeyElement("request id", requestID); !refused.ok()) {
    klog::Warningf("processRestartVMResponse: answer dropped: %s", refused);
    return Error();
  }
  cent_common::RestartVmRequest request;
  // This read only tells which instance the answer is for. Whether the answer still counts is
  // decided inside the transaction, where another copy of it may have removed the request by then.
  auto found = dao.Get(keys::Request(requestID), request);
  if (!found.ok()) return found.error();
  if (!*found) {
    klog::Warningf("processRestartVMResponse: failed to get RestartVmRequest: requestId %q does not exist", requestID);
    return Error();
  }
  bool applied = false;
  std::string leftIn;  // the state of an instance on its way out, left alone
  auto result = dao.UpdateInstanceAndKeysInTransaction(
      request.InstanceId,
      [&](Instance& instance, db::TxnKeys& keys) -> Result<bool> {
        // Both results are reset per run of the edit, so that they describe the run that was
        // committed.
        applied = false;
        leftIn.clear();
        // The request goes with the answer's change: a copy of the answer
        // finds it gone and changes nothing.
        auto pending = keys.Exists(keys::Request(requestID));
        if (!pending.ok()) return pending.error();
        if (!*pending) return false;
        keys.Delete(keys::Request(requestID));
        // A late answer must not revive an instance on its way out.
        if (instance.IsTerminal()) {
          leftIn = instance.State;
          return false;
        }
        // VMInfo stays in place on a failure, which is what lets RestartVM accept the instance
        // again. The node's text is quoted: vm is locked becomes Restart failed: "vm is locked".
        if (response.RequestStatus != 0) {
          instance.State = cent_common::kInstanceStateError;
          instance.Message = gotext::Sprintf("Restart failed: %q", response.Err.Message());
          instance.Progress = 0;
        } else {
          instance.State = cent_common::kInstanceStateStarted;
        }
        applied = true;
        return true;
      },
      {}, {keys::Request(requestID)});
  if (result.error.Is(db::ErrKeyNotFound())) {
    klog::Warningf("processRestartVMResponse: requestId %q, failed to restart vmId %q: instanceId %q does not exist",
                   requestID, request.TargetVmId, request.InstanceId);
    // Without an instance the edit could not take the request along, so it is removed here. A
    // failure is only logged, as nothing is left to apply.
    if (Error err = removeRequest(requestID); !err.ok()) {
      klog::Warningf("processRestartVMResponse: requestId %q, failed to remove request: %s", requestID, err);
    }
    return Error();
  }
  if (!result.committed()) return gotext::Errorf("failed to update instanceId %q: %w", request.InstanceId, result.error);
  if (!leftIn.empty()) {
    klog::Infof("processRestartVMResponse: instanceId %q is %q, its restart answer changes nothing", request.InstanceId,
                leftIn);
  }
  if (applied) {
    klog::Infof("processRestartVMResponse: instanceId %q updated to state %q", request.InstanceId, result.record->State);
  }
  return Error();
}

// ---- terminating ----

Error Controller::TerminateVM(const std::string& instanceID, const Context& ctx) {
  // Runs in steps that a repeated call can go through again: mark the instance, withdraw its
  // start, tell its node, and only then let the record expire. An error on the way returns before
  // the lease is set.
  std::shared_ptr<db::DAO> store = dao.ForRequest(ctx);
  // No lease yet: a record that expired before its termination is on its
  // way would leave the VM running with nothing to stop it, and its address
  // free for the next start.
  auto markTerminating = [&](Instance& instance) -> Result<bool> {
    // Returned as an error to leave the edit; the caller's code below turns it into the removal of
    // the record.
    if (instance.State == cent_common::kInstanceStateTerminated) return ErrAlreadyTerminated();
    // Writes nothing but still counts as committed and yields the record, so a call after a failed
    // one goes through all the steps below.
    if (instance.State == cent_common::kInstanceStateTerminating) return false;  // sent again below
    instance.State = cent_common::kInstanceStateTerminating;
    instance.Ts = now();
    return true;
  };
  auto result = store->UpdateInstanceInTransaction(instanceID, markTerminating, {});
  // Terminating an instance that is already "Terminated" removes its record at once instead of
  // waiting for its lease.
  if (result.error.Is(ErrAlreadyTerminated())) return store->Remove(keys::Instance(instanceID));
  if (result.error.Is(db::ErrKeyNotFound())) return NewNotFoundError("Instance not found");
  if (!result.committed()) return gotext::Errorf("TerminateVM: failed updating instance %s: %w", instanceID, result.error);
  utils::CrashPoint("terminate/after-commit");
  const Instance& instance = *result.record;

  if (instance.InFlightReqID) {
    if (Error err = handleInFlightTermination(instance, ctx); !err.ok()) {
      klog::Errorf("TerminateVm: failed removing in flight request. request %s, instance %s. error: %s",
                   *instance.InFlightReqID, instanceID, err);
      // Its start task may still start a VM: the record stays, with its address.
      return err;
    }
  } else {
    klog::Errorf("TerminateVm: instanceId %q inflight requestId is nil, instance state is %q", instanceID,
                 instance.State);
  }
  if (!instance.VMInfo) {
    // A failure here is only logged and does not hold up the termination itself.
    if (Error err = removeStartsInFlightOf(instanceID, *store); !err.ok()) {
      klog::Errorf("TerminateVm: instanceId %q, failed removing its starts in flight: %s", instanceID, err);
    }
  }
  sendEvent({{"name", "TerminateVM"},
             {"type", "apiAction"},
             {"sub_type", "vmAction"},
             {"instance_id", instanceID},
             {"instance_state", instance.State}});

  // A known VM is terminated by its id on the node that runs it. Without one, the node that
  // reported progress gets an empty VM id. With neither, nothing is sent: if a node took the start
  // without reporting yet, its VM is terminated when its answer arrives.
  if (instance.VMInfo && !instance.VMInfo->NodeId.empty()) {
    auto sent = sendTermination(instance.VMInfo->NodeId, instance.VMInfo->Brief.Id, instance.InstanceID, {}, ctx);
    if (!sent.ok()) return sent.error();
    klog::Infof("TerminateVm: requestId %q, instanceId %q, nodeId %q, terminating running vmId %q", sent->requestID,
                instanceID, instance.VMInfo->NodeId, instance.VMInfo->Brief.Id);
  } else if (!instance.NodeId.empty()) {
    // The node is still preparing the VM.
    auto sent = sendTermination(instance.NodeId, "", instance.InstanceID, {}, ctx);
    if (!sent.ok()) return sent.error();
    klog::Infof("TerminateVm: requestId %q, instanceId %q, nodeId %q, terminating pull process", sent->requestID,
                instanceID, instance.NodeId);
  }
  utils::CrashPoint("terminate/after-send");
  // Its termination on its way (or none needed), the record may expire.
  auto leased = store->UpdateInstanceInTransaction(
      instanceID,
      [](Instance& instance) -> Result<bool> { return instance.State == cent_common::kInstanceStateTerminating; },
      instanceExpirationTimeout);
  // A record that is gone by now needs no lease. One that the node's answer has already made
  // "Terminated" is left alone by the edit and keeps the lease that answer gave it.
  if (!leased.committed() && !leased.error.Is(db::ErrKeyNotFound())) {
    return gotext::Errorf("TerminateVM: failed updating instance %s: %w", instanceID, leased.error);
  }
  return Error();
}

Error Controller::removeStartsInFlightOf(const std::string& instanceID, db::DAO& store) {
  auto taken = store.GetKeysWithPrefix(std::string(keys::kNodeStarts));
  if (!taken.ok()) return taken.error();
  // The slash makes the whole last part of the key match: for instance "12", a key ending in "/12"
  // is removed and one ending in "/a12" is not.
  const std::string suffix = "/" + instanceID;
  for (const std::string& key : *taken) {
    if (!key.ends_with(suffix)) continue;
    // The first failure ends the loop and leaves the remaining keys in place.
    if (auto removed = store.RemoveIfExists(key); !removed.ok()) return removed.error();
  }
  return Error();
}

Error Controller::handleInFlightTermination(const Instance& instance, const Context& ctx) {
  // The caller must have checked that the instance has a request in flight.
  const std::string& requestID = *instance.InFlightReqID;
  klog::Infof("TerminateVm: instanceId %q, removing in flight requestId %q", instance.InstanceID, requestID);
  if (instance.InFlightQueueKey) {
    auto queue = queueManager.GetQueue(std::string(keys::kStartQueue));
    auto withdrawn =
        queue.ok() ? (*queue)->ForRequest(ctx)->Done(*instance.InFlightQueueKey) : Result<bool>(queue.error());
    // It is unknown whether a node can still take the task, so the address stays reserved and
    // TerminateVM stops with this error.
    if (!withdrawn.ok()) {
      klog::Errorf("instanceId %q, failed to mark startVM task with inflight taskId %q as done: %s",
                   instance.InstanceID, *instance.InFlightQueueKey, withdrawn.error());
      return withdrawn.error();
    }
    // A node already has the task and may start the VM. The request record stays for its answer,
    // and so does the address.
    if (!*withdrawn) {
      klog::Infof(
          "TerminateVm: instanceId %q, requestId %q, task has already been reserverd by an agent, following regular "
          "termination flow",
          instance.InstanceID, requestID);
      return Error();
    }
    // No node will ever run it: the address is free now.
    MacRelease released = releaseMacAddress(instance, ctx);
    // Failed releases are logged but do not fail the termination, since the start itself has been
    // withdrawn.
    if (!released.reservation.ok()) {
      klog::Errorf("TerminateVm: instanceId %q, failed releasing mac address %q: %s", instance.InstanceID,
                   instance.MacAddress.value_or(""), released.reservation);
    }
    if (!released.pool.ok()) {
      klog::Errorf("TerminateVm: instanceId %q, failed releasing mac address %q to range: %s", instance.InstanceID,
                   instance.MacAddress.value_or(""), released.pool);
    }
  } else {
    klog::Errorf("TerminateVm: instanceId %q, instance state is %q, inflight queue key is nil", instance.InstanceID,
                 instance.State);
  }
  klog::Infof(
      "TerminateVm: instanceId %q, requestId %q, task has not yet been reserverd by an agent, performing immediate "
      "termination",
      instance.InstanceID, requestID);
  // Left to its lease when it cannot go now: nobody will answer it.
  if (Error err = removeRequest(requestID, ctx); !err.ok()) {
    klog::Warningf("TerminateVm: instanceId %q, failed removing requestId %q: %s", instance.InstanceID, requestID, err);
  }
  return Error();
}

void MacRelease::LogFailures(std::string_view caller, const Instance& instance, std::string_view why) const {
  // With why given as "a failed start", the message reads: failed releasing mac address "..." of a
  // failed start. An empty why adds nothing.
  const std::string of = why.empty() ? std::string() : " of " + std::string(why);
  for (const Error& err : {reservation, pool}) {
    if (!err.ok()) {
      klog::Errorf("%s: instanceId %q, failed releasing mac address %q%s: %s", caller, instance.InstanceID,
                   instance.MacAddress.value_or(""), of, err);
    }
  }
}

// Removes the reservation first and returns the address to the pool second, so that no start draws
// an address from the pool that this instance still reserves. Both errors stay empty when
// addresses are not managed or the instance has none.
MacRelease Controller::releaseMacAddress(const Instance& instance, const Context& ctx) {
  MacRelease released;
  if (!config_.ManageMacAddresses || !instance.MacAddress) return released;
  // Yields true only if the reservation named this instance. Say A gave its address back and B
  // took it: a second answer for A gets false here, and the pool is left alone.
  auto deleted = options_.macManager->ReleaseAddressOf(*instance.MacAddress, instance.InstanceID, ctx);
  if (!deleted.ok()) {
    released.reservation = deleted.error();
    return released;
  }
  // Only an address this instance still held goes back: another instance
  // may have it by now.
  if (*deleted && config_.UseMacAddrRange) released.pool = returnRangeAddress(*instance.MacAddress, ctx);
  return released;
}

// For an instance whose record is gone, and with it the address it named: the reservations are
// searched by instance id instead. The id used for terminating unknown VMs stands for no single
// instance and is passed over.
void Controller::releaseMacAddressesOfGone(const std::string& instanceID) {
  if (!config_.ManageMacAddresses || instanceID == cent_common::kDeadInstanceId) return;
  auto held = options_.macManager->AddressesOf(instanceID);
  if (!held.ok()) {
    klog::Errorf("processTerminateVMResponse: instanceId %q, failed reading its mac addresses: %s", instanceID,
                 held.error());
    return;
  }
  for (const std::string& address : *held) {
    // Carries just the two fields that releaseMacAddress reads. Each address is released by
    // itself, so one failure does not keep the others back.
    Instance gone;
    gone.InstanceID = instanceID;
    gone.MacAddress = address;
    LogAnswerMacRelease(address, releaseMacAddress(gone));
  }
}

// Hands out an address for a start. Those the pool refused to take back go first, the latest of
// them before the others; the pool is asked only when there are none.
Result<std::string> Controller::takeRangeAddress() {
  {
    // The lock ends with this block, so it is not held during the call to the pool.
    std::lock_guard lock(unpooledMu_);
    if (!unpooledAddresses_.empty()) {
      std::string address = std::move(unpooledAddresses_.back());
      unpooledAddresses_.pop_back();
      return address;
    }
  }
  auto popped = options_.macPool->Pop();
  if (!popped.ok()) return popped.error();
  return utils::HardwareAddrString(*popped);
}

Error Controller::returnRangeAddress(const std::string& address, const Context& ctx) {
  // An address the pool refuses is kept in this process's memory, where takeRangeAddress finds it
  // for the next start. The error is still returned, for the caller to log.
  Error err = options_.macPool->Set(address, ctx).error();
  if (!err.ok()) {
    std::lock_guard lock(unpooledMu_);
    unpooledAddresses_.push_back(address);
  }
  return err;
}

Result<SentTermination> Controller::sendTermination(const std::string& nodeID, const std::string& vmUUID,
                                                    const std::string& instanceID,
                                                    const std::vector<std::string>& cancelIDs, const Context& ctx) {
  // Looked up before anything is stored, so a node id without a usable queue leaves no request
  // behind.
  auto queue = nodeQueue(nodeID);
  if (!queue.ok()) return queue.error();
  auto requestID = newRequestID();
  if (!requestID.ok()) return requestID.error();
  auto request = std::make_shared<cent_common::TerminateVmRequest>();
  request->RequestId = *requestID;
  request->InstanceId = instanceID;
  request->TargetVmId = vmUUID;
  request->NodeId = nodeID;
  request->CreateTimestamp(*options_.clock);
  if (instanceID == cent_common::kDeadInstanceId) request->SetPriority(10);
  // The request is stored before the task is posted, so that it exists by the time the node can
  // answer.
  if (Error err = storeRequest(*requestID, *request, ctx); !err.ok()) return err;
  utils::CrashPoint("terminate/after-request");
  auto posted =
      (*queue)->ForRequest(ctx)->Post(cent_common::PostRequest{.Task = request, .TTL = {}, .Cancels = cancelIDs});
  if (!posted.ok()) {
    // No answer will come for it; a store that fails this too leaves it to its lease.
    if (Error err = removeRequest(*requestID); !err.ok()) {
      klog::Warningf("failed removing the request %q of a termination not sent: %s", *requestID, err);
    }
    return posted.error();
  }
  utils::CrashPoint("terminate/after-post");
  // There is no VM to bind while the node is still preparing it. The lease lets the binding of a
  // terminated VM expire. The task is already posted here, so after an error a repeated call sends
  // a second termination, whose answer changes nothing more.
  if (!vmUUID.empty()) {
    if (Error err = dao.ForRequest(ctx)->SetWithTTL(keys::VmBinding(vmUUID), instanceID, kVmBindingLease); !err.ok()) {
      return err;
    }
  }
  return SentTermination{*requestID, *posted};
}

// The status in the answer is not looked at: a termination the node reports as failed ends the
// instance in the same way.
Error Controller::processTerminateVMResponse(const cent_common::TerminateVmResponse& response) {
  const std::string& requestID = response.RequestId;
  klog::Infof("processTerminateVMResponse: requestId %q, instanceId %q", requestID, response.InstanceId);
  // An answer whose request id cannot be part of a key still ends its instance; only the removal
  // of the request is left out.
  const bool removable = db::CheckKeyElement("request id", requestID).ok();
  auto removeAnsweredRequest = [&]() -> Error {
    if (!removable) return Error();
    if (Error err = removeRequest(requestID); !err.ok()) {
      return NewError(gotext::Sprintf("failed to remove request %q: %s", requestID, err));
    }
    return Error();
  };
  // A template removal names no instance.
  if (response.InstanceId.empty()) {
    klog::Infof("processTerminateVMResponse: requestId %q answers a template removal", requestID);
    return removeAnsweredRequest();
  }
  bool changed = false;
  auto result = dao.UpdateInstanceAndKeysInTransaction(
      response.InstanceId,
      [&](Instance& instance, db::TxnKeys& keys) -> Result<bool> {
        if (removable) keys.Delete(keys::Request(requestID));
        // Computed before the fields are cleared below. After one answer was applied, the state is
        // "Terminated" and both fields are empty, so a copy finds nothing to change.
        changed = instance.State != cent_common::kInstanceStateTerminated || instance.VMInfo || instance.InFlightReqID;
        if (!changed) return false;  // a copy of this answer was applied
        instance.State = cent_common::kInstanceStateTerminated;
        instance.VMInfo.reset();
        instance.InFlightReqID.reset();
        instance.Ts = now();
        return true;
      },
      instanceExpirationTimeout, {});
  if (result.error.Is(db::ErrKeyNotFound())) {
    klog::Warningf("processTerminateVMResponse: requestId %q, instanceId %q not found", requestID,
                   response.InstanceId);
    // The record expired before the node answered. Its address is still reserved under the
    // instance id, and is freed now that the VM is gone.
    releaseMacAddressesOfGone(response.InstanceId);
    return removeAnsweredRequest();
  }
  // Returns before the release below, so the address stays reserved until an answer has been
  // stored.
  if (!result.committed()) {
    return gotext::Errorf("processTerminateVMResponse: failed to update instanceId %q: %w", response.InstanceId,
                          result.error);
  }
  utils::CrashPoint("terminate-answer/after-commit");
  // The VM is gone: its address is free. A copy of the answer releases
  // nothing more, whoever holds the address by now.
  LogAnswerMacRelease(result.record->MacAddress.value_or(""), releaseMacAddress(*result.record));
  // The release above also runs for a copy of the answer, which covers a stop between the commit
  // and the release. The event is sent only when this answer changed the record.
  if (changed) {
    sendEvent({{"name", "VMTerminated"},
               {"type", "systemAction"},
               {"sub_type", "vmAction"},
               {"instance_id", response.InstanceId},
               {"state", result.record->State}});
  }
  return Error();
}

}  // namespace kopa::controller
