// What nodes report of their VMs: each report keeps the instance bound to
// the VM current. A VM bound to no instance is counted, and terminated on its
// node once reported too often; of several controllers counting one VM at
// once, one counts and one terminates. Only a VM known to have no instance
// counts: a store that fails to answer never gets a user's VM killed, nor
// does a node that lists the VM of a start before it answers the start.
#include <algorithm>

#include "controller/controller.h"
#include "controller/keys.h"
#include "klog/klog.h"
#include "platform/gotext/print.h"

namespace kopa::controller {
namespace {

using cent_common::FullVmInfo;
using cent_common::Instance;

// Brings the bound instance up to date with its VM's report; whether to write.
Result<bool> ApplyVmReport(const FullVmInfo& vm, Instance& instance, const Time& now) {
  const std::string& uuid = vm.Brief.Id;
  klog::V(1).Infof("processVMUpdate: vm uuid %s, instance: %s, node id: %s, vm state: %s\n", uuid,
                   instance.InstanceID, vm.NodeId, vm.Brief.Status);
  const std::string& state = instance.State;
  // The start, the restart and the termination move these on, not reports.
  if (state == cent_common::kInstanceStateScheduling || state == cent_common::kInstanceStatePulling ||
      state == cent_common::kInstanceStateRestarting || instance.IsTerminal()) {
    return false;
  }
  if (instance.VMInfo && instance.VMInfo->Brief.Id != uuid) {
    return NewError(gotext::Sprintf("instance %s mismatch of vm uuid %s from node %s", instance.InstanceID,
                                    instance.VMInfo->Brief.Id, instance.NodeId));
  }
  if (instance.VMInfo && instance.VMInfo->Timestamp.After(vm.Timestamp)) {
    klog::Infof(
        "processVMUpdate: instance %q, ignoring update of vm uuid %q information since stored timestamp is newer\n",
        instance.InstanceID, uuid);
    return true;
  }
  instance.Ts = now;
  if (state == cent_common::kInstanceStatePushing) {
    klog::V(1).Infof("processVMUpdate: instance %s, ignoring update due to instance state (%s)\n", instance.InstanceID,
                     state);
    return true;
  }
  if (instance.VMInfo && instance.VMInfo->Brief.Status == "deleted") {
    klog::Infof(
        "processVMUpdate: instance %s, ignoring vm update due to agent reported vm is already deleted (vm uuid %s)",
        instance.InstanceID, uuid);
    return true;
  }
  instance.VMInfo = vm;
  if (instance.IgnoreVmState) {
    klog::Infof("processVMUpdate: instance %s, ignoring vm state due to persistent state (%s)\n", instance.InstanceID,
                state);
    return true;
  }
  const std::string& status = vm.Brief.Status;
  if (status == "running") {
    instance.State = cent_common::kInstanceStateStarted;
    instance.Progress = 0;
  } else if (status == "stopped" || status == "suspended" || status == "failed") {
    if (instance.State != cent_common::kInstanceStateError) {
      klog::Infof("Setting Instance %q to state %q because VM is in state %q", instance.InstanceID,
                  cent_common::kInstanceStateError, status);
    }
    instance.State = cent_common::kInstanceStateError;
    instance.Message = gotext::Sprintf("Unexpected VM state: %q", status);
    instance.Progress = 0;
  }
  return true;
}

}  // namespace

Error Controller::processStatusUpdate(const cent_common::StatusUpdate& update) {
  if (!update.Info) {
    klog::Errorf("processStatusUpdate: status update %s carries no VM", update.RequestId);
    return NewError(gotext::Sprintf("status update %s carries no VM", update.RequestId));
  }
  klog::V(1).Infof("processStatusUpdate: uuid %s\n", update.Info->Brief.Id);
  if (Error err = processVMUpdate(*update.Info); !err.ok()) {
    klog::Error("Error processing status update: ", err);
    return err;
  }
  return Error();
}

Error Controller::processVMUpdate(FullVmInfo vm) {
  const std::string uuid = vm.Brief.Id;
  if (Error refused = db::CheckKeyElement("vm uuid", uuid); !refused.ok()) {
    klog::Errorf("processVMUpdate: report of a VM from node %s dropped: %s", vm.NodeId, refused);
    return refused;
  }
  Error err = dao.UpdateInstanceInTransactionByVmUUID(
      keys::VmBinding(uuid), [&](Instance& instance) { return ApplyVmReport(vm, instance, now()); });
  if (err.ok()) return Error();
  // Unbound: as every VM is between its first listing and its start's answer.
  const bool unbound = err.Is(db::ErrKeyNotFound());
  if (!unbound || firstSeenUnbound(uuid)) {
    const auto& log = unbound ? klog::Infof : klog::Errorf;
    log("error while handling update of vm uuid %s (%s) from node %s: %s", uuid, vm.Brief.Name, vm.NodeId, err);
  }

  std::string bound;
  auto found = dao.Get(keys::VmBinding(uuid), bound);
  if (!found.ok()) return found.error();
  if (*found) {
    auto instance = GetVMInstance(bound);
    if (instance.ok()) {
      klog::Errorf("Could not update Instance %s with VM %s but record does exists. Clearing unkown VM if exists",
                   bound, uuid);
      return dao.Remove(keys::UnknownVm(uuid));
    }
    // Only a VM whose instance is known to be gone is unknown.
    if (instance.error().As<NotFoundError>() == nullptr) return instance.error();
  }
  auto record = getUnkownVmInfo(uuid);
  if (!record.ok()) return record.error();
  // It may be the VM of a start in flight on its node: one the node took no
  // later than it first listed the VM unbound. A VM listed before every such
  // start cannot be theirs, and counts.
  auto takenAt = startsInFlightOn(vm.NodeId);
  if (!takenAt.ok()) return takenAt.error();
  const bool firstReport = record->version == 0;
  const Time firstSeen = firstReport ? now() : record->vm.FirstReport;
  const bool maybeStarting =
      std::any_of(takenAt->begin(), takenAt->end(), [&](const Time& taken) { return !firstSeen.Before(taken); });
  if (!maybeStarting) return countUnknownVm(vm, *record);
  klog::V(1).Infof("processVMUpdate: vm uuid %s on node %s is not counted: a start the node took is unanswered", uuid,
                   vm.NodeId);
  if (!firstReport) return Error();
  // Noted uncounted, so that later reports know when it was first listed.
  UnknownVm noted{
      .VmUuid = uuid, .StatusCounter = 0, .TerminationTasks = {}, .LastReport = {}, .FirstReport = firstSeen};
  Error written = dao.SetIfVersion(keys::UnknownVm(uuid), 0, noted, kUnknownVmLease);
  return written.Is(db::ErrKeyChanged()) ? Error() : written;
}

bool Controller::firstSeenUnbound(const std::string& vmUUID) {
  // Bounded: past it, VMs are met anew, each logged once more.
  constexpr size_t kRemembered = 10000;
  std::lock_guard lock(unboundVmsMu_);
  if (unboundVms_.size() >= kRemembered) unboundVms_.clear();
  return unboundVms_.insert(vmUUID).second;
}

Result<Controller::UnknownVmRecord> Controller::getUnkownVmInfo(const std::string& vmUUID) {
  const std::string key = keys::UnknownVm(vmUUID);
  UnknownVmRecord record;
  record.vm.VmUuid = vmUUID;
  auto read = dao.GetWithVersion(key, record.vm);
  if (read.ok()) {
    record.version = read->version;
    return record;
  }
  // The older form holds the counter alone.
  int64_t counter = 0;
  auto old = dao.GetWithVersion(key, counter);
  if (!old.ok()) {
    return gotext::Errorf("failed fetching unknown vm %s info from db. new format error: %w, old format error: %w",
                          vmUUID, read.error(), old.error());
  }
  record.vm = UnknownVm{
      .VmUuid = vmUUID, .StatusCounter = counter, .TerminationTasks = {}, .LastReport = {}, .FirstReport = {}};
  record.version = old->version;
  return record;
}

Error Controller::countUnknownVm(const FullVmInfo& vm, const UnknownVmRecord& record) {
  const std::string& uuid = vm.Brief.Id;
  UnknownVm unknown = record.vm;
  if (record.version == 0) unknown.FirstReport = now();
  if (!vm.Timestamp.IsZero() && unknown.LastReport == vm.Timestamp) {
    klog::V(1).Infof("processVMUpdate: unknown vm uuid %s, its report of %s was counted already", uuid, vm.Timestamp);
    return Error();
  }
  klog::Infof("processVMUpdate: ignoring unknown vm uuid %s from node %s (occurrence %d)", uuid, vm.NodeId,
              unknown.StatusCounter);
  const std::string key = keys::UnknownVm(uuid);
  // Each write holds only while the record is as read: of concurrent
  // handlings of one VM's reports, one counts, and one terminates.
  auto write = [&](int64_t version, const UnknownVm& value) -> Result<bool> {
    Error err = dao.SetIfVersion(key, version, value, kUnknownVmLease);
    if (err.Is(db::ErrKeyChanged())) {
      klog::V(1).Infof("processVMUpdate: unknown vm uuid %s was counted by another handling", uuid);
      return false;
    }
    if (!err.ok()) return err;
    return true;
  };
  if (!shouldTerminate(unknown)) {
    ++unknown.StatusCounter;
    unknown.LastReport = vm.Timestamp;
    return write(record.version, unknown).error();
  }
  klog::Errorf("processVMUpdate: terminating unknown vm uuid %s on node %s", uuid, vm.NodeId);
  UnknownVm restarted = unknown;
  restarted.StatusCounter = 0;
  restarted.LastReport = vm.Timestamp;
  auto claimed = write(record.version, restarted);
  if (!claimed.ok() || !*claimed) return claimed.error();
  // The previous termination, if no node took it yet, goes with this one.
  auto sent = sendTermination(vm.NodeId, uuid, std::string(cent_common::kDeadInstanceId), unknown.TerminationTasks);
  if (!sent.ok()) {
    // The count as it was, so that the next report tries again.
    if (auto restored = write(record.version + 1, unknown); !restored.ok()) {
      klog::Errorf("processVMUpdate: unknown vm uuid %s, failed restoring its count: %s", uuid, restored.error());
    }
    return sent.error();
  }
  restarted.TerminationTasks = {sent->queueKey};
  return write(record.version + 1, restarted).error();
}

void Controller::handleVMsUpdate(const cent_common::Node& node) {
  for (FullVmInfo vm : node.VMs) {
    vm.NodeId = node.NodeID;
    vm.HostIp = node.IPAddress;
    klog::V(1).Info("sending ", vm.Brief.Id, " to update");
    if (Error err = processVMUpdate(std::move(vm)); !err.ok()) klog::Error("Error processing vm update: ", err);
  }
}

}  // namespace kopa::controller
