// Starting instances: StartVM checks a start request against the template,
// the fleet and the settings, then writes, in this order, the MAC
// reservation, the node request, the instance ("Scheduling") and the task in
// the queue "cmd", and last the task's key on the instance. A node that
// answers at once thus always finds the instance, and a crash leaves at
// worst a visible instance that can be terminated. UndoStrandedStarts finds
// such instances once they are old and undoes their starts.
#include <algorithm>
#include <set>

#include "cent_common/errors.h"
#include "controller/controller.h"
#include "controller/keys.h"
#include "klog/klog.h"
#include "platform/gotext/print.h"
#include "utils/crash_point.h"
#include "utils/random.h"

namespace kopa::controller {
namespace {

using cent_common::Instance;
using cent_common::NewValidationError;
using cent_common::NewValidationErrorf;

// Matched exactly against the template's Arch; any other spelling would skip the ARM refusals in
// StartVM.
constexpr std::string_view kArm64 = "arm64";

// A start whose controller stopped after storing its instance and before
// posting its task: still "Scheduling", no task key recorded, and unchanged
// for longer than any live start takes. Whether its task waits in "cmd" is
// asked apart.
bool LooksStranded(const Instance& instance, const Time& now) {
  // The age must exceed the limit, not just reach it. The sweep uses this to pick candidates, and
  // undoStrandedStart asks again inside its transaction, since the record may have changed in
  // between.
  return instance.State == cent_common::kInstanceStateScheduling && !instance.InFlightQueueKey &&
         now.Sub(instance.Ts) > kStrandedStartAge;
}

// Events show a missing value as JSON null, so it stays distinct from an empty text.
gotext::JsonValue NullOr(const std::optional<std::string>& text) {
  return text ? gotext::JsonValue(*text) : gotext::JsonValue(nullptr);
}

// The caller's seconds as a duration; more than a duration holds (about 292
// years) is the longest one.
std::chrono::nanoseconds ScriptTimeoutDuration(uint64_t seconds) {
  // The longest duration in whole seconds is 9,223,372,036. That many still converts, while
  // 9,223,372,037 would overflow when turned into nanoseconds and is answered with the maximum
  // before the conversion.
  constexpr auto kLongest = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max());
  if (seconds > static_cast<uint64_t>(kLongest.count())) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(seconds);
}

}  // namespace

// Copies only what the caller chose. The task is not ready to post: StartVM still replaces the tag
// and adds the architecture, registry, request and instance ids, timestamp, group, priority and
// MAC address.
cent_common::StartVmRequest StartVMRequest::ToCommonRequest() const {
  cent_common::StartVmRequest task;
  task.SourceVmId = VmID;
  task.Group = Group;
  task.Tag = Tag;
  task.Version = Version;
  task.NodeId = NodeID;
  task.NameTemplate = NameTemplate;
  task.Script = Script;
  task.ScriptRunCondition = ScriptRunCondition;
  task.USBDevice = USBDevice;
  task.VCPU = VCPU;
  task.VRAM = VRAM;
  // The task has no notion of a missing VLAN, so absent becomes empty.
  task.VLANTag = VLANTag.value_or("");
  task.ScriptTimeout = ScriptTimeoutDuration(ScriptTimeout);
  task.ScriptMonitoring = ScriptMonitoring;
  task.ScriptFailHandler = ScriptFailHandler;
  task.VideoController = VideoController;
  task.CsrActiveConfig = CsrActiveConfig;
  task.HwHvapic = HwHvapic;
  task.HwSerial = HwSerial;
  task.HwUUID = HwUUID;
  task.NetworkLocal = NetworkLocal;
  task.NetworkMode = NetworkMode;
  task.Disk = Disk;
  if (PortForwardingOverride) task.PortForwardingOverride = cent_common::opts::PortForwardingOverrideWrapper{*PortForwardingOverride};
  task.VncPassword = VncPassword;
  return task;
}

// ---- requests sent to nodes ----

Error Controller::storeRequest(const std::string& requestID, const cent_common::Task& request, const Context& ctx) {
  // VisitTask hands the lambda the message in its concrete type, which is what gets stored; the
  // result has to leave the lambda through err. The lease lets a record whose removal failed
  // expire in the end.
  Error err;
  cent_common::VisitTask(request, [&](const auto& message) {
    err = dao.ForRequest(ctx)->SetWithSharedLease(keys::Request(requestID), message, kRequestRecordLease);
  });
  return err;
}

// Whether there was a record is dropped and only a failure is reported, so undoing a start whose
// request was never stored is no error.
Error Controller::removeRequest(const std::string& requestID, const Context& ctx) {
  return dao.ForRequest(ctx)->RemoveIfExists(keys::Request(requestID)).error();
}

// ---- settling the template and tag ----

Result<Controller::SettledTag> Controller::getDefaultTag(const Context& ctx, const std::string& address,
                                                         const std::string& templateID,
                                                         const std::optional<std::string>& tag,
                                                         const std::optional<uint64_t>& version) {
  // Settles on a tag in this order: the given one if the template has it, else the newest
  // version's when no version is asked for, else the tag of the version asked for. A given tag the
  // template lacks is not refused here but falls through to the other two.
  auto fetched = options_.getTemplate(ctx, address, templateID);
  if (!fetched.ok()) {
    // A forbidden template stays distinct from a missing one, so the caller sees that access is
    // the problem.
    if (fetched.error().As<registry::ErrRegistryForbidden>() != nullptr) {
      return cent_common::NewAccessDeniedError(fetched.error().Message());
    }
    return NewNotFoundError(gotext::Sprintf("templateId %q: not found in the registry %q", templateID, address));
  }
  // The template is moved in first, as versions below refers into settled and not into the fetched
  // result.
  SettledTag settled{std::move(*fetched), ""};
  const auto& versions = settled.template_.Versions;
  if (tag && settled.template_.HasTag(*tag)) {
    settled.tag = *tag;
    return settled;
  }
  if (!version) {
    // Entries may be empty and are skipped. The order of the list does not matter: of versions 1,
    // 3 and 2 the tag of 3 is taken, and of two with equal numbers the first.
    const registry_logic::VmVersion* newest = nullptr;
    for (const auto& v : versions) {
      if (v && (newest == nullptr || v->Number > newest->Number)) newest = &*v;
    }
    // A template without versions has nothing to start from.
    if (newest == nullptr) {
      return NewNotFoundError(gotext::Sprintf("templateId %q: not found in the registry %q", templateID, address));
    }
    settled.tag = newest->Tag;
    return settled;
  }
  // The number is signed and the request's version is not. Without the check for negatives a
  // stored -1 would turn into 18446744073709551615 and could match a request for that version.
  auto numbered = std::find_if(versions.begin(), versions.end(), [&](const auto& v) {
    return v && v->Number >= 0 && static_cast<uint64_t>(v->Number) == *version;
  });
  if (numbered == versions.end()) return NewValidationErrorf("No such version %v", *version);
  settled.tag = (*numbered)->Tag;
  return settled;
}

// Builds the record only; StartVM stores it later. InFlightQueueKey stays unset, which until
// recordStartTask fills it marks a start whose task is not known to be queued.
Result<Instance> Controller::createInstance(const std::string& templateID, const std::string& requestID,
                                    const std::optional<std::string>& tag, const std::string& groupID,
                                    const std::optional<std::string>& name,
                                    const std::optional<std::string>& externalID,
                                    const cent_common::InstanceMetadata& metadata, const std::string& arch,
                                            const std::string& vlan, const std::optional<std::string>& group) const {
  auto id = utils::MakeUUID(*options_.random);
  if (!id.ok()) return id.error();
  Instance instance;
  instance.InstanceID = *id;
  instance.Group = group;
  instance.State = cent_common::kInstanceStateScheduling;
  instance.RegistryAddr = RemoteRegAddr();
  instance.SourceVMID = templateID;
  instance.Tag = tag;
  // Links the instance to its request record. undoStart deletes the record by this id, and the
  // sweep compares it with the ids of the queued tasks.
  instance.InFlightReqID = requestID;
  // Both times start equal. The stranded check measures its age from Ts.
  instance.Ts = instance.CrTime = now();
  instance.GroupId = groupID;
  instance.Name = name;
  instance.ExternalID = externalID;
  instance.Metadata = metadata;
  instance.Arch = arch;
  instance.VLAN = vlan;
  return instance;
}

// ---- placing a start ----

Result<std::string> Controller::chooseNodeGroup(const std::string& requestID, const std::string& groupID) {
  // Capacity is asked for only when there is a fallback to go to. The group itself is used when it
  // has no fallback, when it has room, or when the named fallback does not exist. The fallback's
  // own capacity is not looked at here.
  auto stored = GetNodeGroup(groupID);
  if (!stored.ok()) return stored.error();
  if (!*stored) return NewValidationErrorf("No such group %s", groupID);
  const cent_common::NodeGroup& group = **stored;
  if (!group.FallbackGroupId) return group.GroupId;
  auto full = IsGroupAtFullCapacity(group.GroupId);
  if (!full.ok()) return full.error();
  if (!*full) return group.GroupId;
  klog::Info(requestID, ": Fallback group id ", *group.FallbackGroupId);
  auto fallback = getFallbackGroup(*group.FallbackGroupId);
  if (!fallback.ok()) return fallback.error();
  if (!*fallback) {
    klog::Info(requestID, ": NO Fallback group! pushing to general queue");
    return group.GroupId;
  }
  klog::Info(requestID, ": Fallback group is", (*fallback)->GroupName);
  return (*fallback)->GroupId;
}

// Works in one of three ways, chosen by the settings: no managed addresses, where none is
// returned; the manager reserving the requested address or one of its own; or an address taken
// from the range. A requested address is accepted only in the second.
Result<std::optional<std::string>> Controller::reserveMacAddress(const std::optional<std::string>& requested,
                                                                 const std::string& instanceID) {
  if (!config_.ManageMacAddresses) {
    if (requested) {
      const std::string refusal = "StartVm: Mac address is supplied to Start VM request, but controller flag is not set";
      klog::Error(refusal);
      return NewValidationError(refusal);
    }
    return std::optional<std::string>();
  }
  if (!config_.UseMacAddrRange) {
    auto reserved = options_.macManager->ReserveAddress(requested, instanceID);
    if (!reserved.ok()) {
      klog::Errorf("StartVm: %s\n", reserved.error());
      return reserved.error();
    }
    utils::CrashPoint("start/after-mac");
    return std::optional<std::string>(std::move(*reserved));
  }
  if (requested) {
    return NewValidationError(
        "StartVm: Mac address is supplied to Start VM request, but controller is set to use range");
  }
  // An address pooled while a reservation holds it (pooled again by a fill
  // that raced its start) leaves the pool for good here: its holder gives it
  // back. The start takes the next one.
  constexpr int kAddressesTried = 5;
  // Keeps the latest "in use" error, which is what the caller gets when all five addresses turn
  // out to be held.
  Error inUse;
  for (int attempt = 0; attempt < kAddressesTried; ++attempt) {
    auto taken = takeRangeAddress();
    if (!taken.ok()) {
      klog::Errorf("Got error while trying to get mac addr from range, %s", taken.error());
      return taken.error();
    }
    // Taking an address from the range does not reserve it. Only this call ties it to the
    // instance, and it can still find the address held by another.
    auto reserved = options_.macManager->ReserveAddress(*taken, instanceID);
    if (reserved.ok()) {
      utils::CrashPoint("start/after-mac");
      return std::optional<std::string>(std::move(*reserved));
    }
    klog::Errorf("StartVm: %s\n", reserved.error());
    // Only a held address is worth another try. Any other failure would likely meet the next
    // address as well, so it ends the loop after giving the address back.
    if (reserved.error().As<macAddressManager::AddressInUseError>() != nullptr) {
      inUse = reserved.error();
      continue;
    }
    // Taken from the range for this start alone: it goes back.
    if (Error err = returnRangeAddress(*taken); !err.ok()) {
      klog::Errorf("StartVm: mac address %s kept for the next start, the pool refused it back: %s", *taken, err);
    }
    return reserved.error();
  }
  return inUse;
}

// All checks of the request come before the MAC reservation, the first lasting write, so a refusal
// up to there can simply return. After it each failure has to go through undoStart, until the task
// is posted; from then on the start stands.
Result<std::string> Controller::StartVM(const Context& ctx, const StartVMRequest& request) {
  // The template is read through the local registry address, while the task and the instance carry
  // the remote one for the node.
  auto settled = getDefaultTag(ctx, LocalRegAddr(), request.VmID, request.Tag, request.Version);
  if (!settled.ok()) return settled.error();
  const registry::Template& template_ = settled->template_;
  // The caller's own tag goes on as it was given. The settled one fills in only when the request
  // has none.
  std::optional<std::string> tag = request.Tag;
  if (!tag) {
    klog::Infof("StartVm: tag for tewplateId %q was not specified, tag %q will be used", request.VmID, settled->tag);
    tag = settled->tag;
  }
  const bool arm = template_.Arch == kArm64;

  if (request.NodeID) {
    auto node = GetNode(*request.NodeID, ctx);
    if (!node.ok()) {
      // A store that did not answer says nothing of the node.
      if (node.error().As<cent_common::ErrNodeNotFound>() == nullptr) {
        return gotext::Errorf("StartVm: failed reading node %s: %w", *request.NodeID, node.error());
      }
      klog::Errorf("StartVm: node %s not registrered or inactive\n", *request.NodeID);
      return NewValidationErrorf("Node %s not registered or inactive", *request.NodeID);
    }
    // A start bound to a node never reaches another one, so a mismatch is refused now instead of
    // failing on the node.
    if (node->HostArch != template_.Arch) {
      const std::string refusal =
          gotext::Sprintf("StartVm: %s", gotext::Sprintf("node %s arch (%s) incompatible with template %s (%s) arch(%s)",
                                                         *request.NodeID, node->HostArch, template_.Name,
                                                         request.VmID, template_.Arch));
      klog::Error(refusal);
      return NewValidationError(refusal);
    }
  }
  // ARM is refused first, which spares reading the device list for a request that cannot succeed
  // anyway.
  if (request.USBDevice) {
    if (arm) return NewValidationError("can not use USB with ARM template");
    auto devices = ListUsbDevices(ctx);
    if (!devices.ok()) return devices.error();
    if (!devices->contains(*request.USBDevice)) {
      return NewValidationErrorf("No usb device called %s", *request.USBDevice);
    }
  }
  if (arm) {
    if (!request.CsrActiveConfig.empty()) return NewValidationError("can not modify CSR for ARM template");
    if (!request.VideoController.empty()) return NewValidationError("can not modify video controller for ARM template");
    if (!request.HwHvapic.empty()) return NewValidationError("can not modify hvapic for ARM template");
  }
  // Only an absent tag skips this check. One given as empty text is looked up like any other.
  if (request.VLANTag) {
    auto vlans = ListVLANs();
    if (!vlans.ok()) return vlans.error();
    if (std::find(vlans->begin(), vlans->end(), *request.VLANTag) == vlans->end()) {
      return NewValidationErrorf("no such vlan %s", *request.VLANTag);
    }
  }
  // Empty means the caller set nothing, for this and the next two options, and passes unchecked.
  if (!request.NetworkLocal.empty() && !cent_common::ForceOnOffSwitchValid(request.NetworkLocal)) {
    return NewValidationErrorf("invalid network_local value: %q", request.NetworkLocal);
  }
  if (!request.NetworkMode.empty() && !cent_common::opts::NetworkModeValid(request.NetworkMode)) {
    return NewValidationErrorf("invalid network_mode value: %q", request.NetworkMode);
  }
  if (!request.Disk.Empty()) {
    if (Error err = request.Disk.Validate(); !err.ok()) return NewValidationErrorf("invalid disk value: %s", err);
  }
  if (request.PortForwardingOverride) {
    if (Error err = cent_common::opts::ValidatePortForwardingOverride(*request.PortForwardingOverride); !err.ok()) {
      return NewValidationErrorf("invalid port_forwarding value: %s", err);
    }
  }

  auto requestID = newRequestID();
  if (!requestID.ok()) return requestID.error();
  cent_common::StartVmRequest task = request.ToCommonRequest();
  // Replaces the tag copied from the request, which may be missing, so the task names the same tag
  // as the instance.
  task.Tag = tag;
  task.Arch = template_.Arch;
  task.RegistryAddr = RemoteRegAddr();
  if (task.RegistryAddr.empty()) return NewValidationErrorf("invalid registry address: %q", task.RegistryAddr);
  // Fetched before anything is written, so a queue that cannot be had leaves nothing to undo.
  auto queue = queueManager.GetQueue(std::string(keys::kStartQueue));
  if (!queue.ok()) return queue.error();
  // Stays empty when no group was asked for; the event then reports null.
  std::string groupID;
  if (request.GroupId) {
    auto chosen = chooseNodeGroup(*requestID, *request.GroupId);
    if (!chosen.ok()) return chosen.error();
    groupID = *chosen;
    task.GroupID = groupID;
  }
  task.RequestId = *requestID;
  task.CreateTimestamp(*options_.clock);
  if (request.Priority) {
    // The maximum itself is allowed. A negative priority is refused with the same message, before
    // the cast could make a huge number of it.
    if (*request.Priority < 0 || static_cast<uint64_t>(*request.Priority) > cent_common::kMaxPriority) {
      return NewValidationError("priority cannot exceed 4 digits");
    }
    task.SetPriority(static_cast<uint64_t>(*request.Priority));
  }
  auto created = createInstance(request.VmID, *requestID, tag, groupID, request.Name, request.ExternalID,
                                request.Metadata, template_.Arch, request.VLANTag.value_or(""), request.Group);
  if (!created.ok()) return created.error();
  Instance& instance = *created;

  // The reservation is made under the instance's id, so the id has to exist first. On failure
  // nothing else has been written, and reserveMacAddress has already dealt with an address from
  // the range.
  auto mac = reserveMacAddress(request.MacAddress, instance.InstanceID);
  if (!mac.ok()) return mac.error();
  // Task and instance must name the same address: the node uses the one, and the release works
  // from the other. Both are empty when addresses are not managed.
  instance.MacAddress = task.MacAddress = *mac;
  task.InstanceId = instance.InstanceID;

  // Undone even though the store reported a failure, since the address is reserved by now and an
  // error such as a timeout does not prove that the record was not written.
  if (Error err = storeRequest(*requestID, task); !err.ok()) {
    klog::Errorf("failed setting start vm request entry. request %s", *requestID);
    undoStart(instance, false);
    return err;
  }
  utils::CrashPoint("start/after-request");
  if (Error err = dao.Set(keys::Instance(instance.InstanceID), instance); !err.ok()) {
    klog::Errorf("failed creating instance entry for start vm request. request %s instance %s", *requestID,
                 instance.InstanceID);
    undoStart(instance, false);
    return err;
  }
  utils::CrashPoint("start/after-instance");
  // Posts a copy of the task and gives back its key in the queue, the handle with which a
  // termination can withdraw it. The instance is already stored, so a node that takes the task
  // immediately can report on it.
  auto posted = (*queue)->Post(cent_common::PostRequest{
      .Task = std::make_shared<cent_common::StartVmRequest>(task), .TTL = {}, .Cancels = {}});
  if (!posted.ok()) {
    klog::Errorf("error while posting start vm request: %s", posted.error());
    // The instance is visible by now, so the undo has to remove it too, unlike in the two failures
    // above.
    undoStart(instance, true);
    return posted.error();
  }
  utils::CrashPoint("start/after-post");
  if (Error err = recordStartTask(instance, *posted); !err.ok()) {
    // The task is queued and the instance stored: the start goes on, and a
    // termination still finds the task through the node's answer.
    klog::Errorf("StartVm: instanceId %q, failed recording the start task %q: %s", instance.InstanceID, *posted, err);
  }

  klog::Infof("StartVm: instanceId %q created by requestId %q", instance.InstanceID, *requestID);
  sendEvent({{"name", "StartVM"},
             {"type", "apiAction"},
             {"sub_type", "vmAction"},
             {"instance_id", instance.InstanceID},
             {"template_id", request.VmID},
             {"tag", NullOr(task.Tag)},
             {"priority", task.GetPriority()},
             {"group_id", groupID.empty() ? gotext::JsonValue(nullptr) : gotext::JsonValue(groupID)},
             {"node_id", NullOr(request.NodeID)}});
  return instance.InstanceID;
}

// Each step runs even if the one before failed, and failures are only logged, because the caller
// already has the error to return. The address goes last, so that normally no stored instance
// names an address that is free for others.
void Controller::undoStart(const Instance& instance, bool instanceStored) {
  if (instanceStored) {
    if (Error err = dao.Remove(keys::Instance(instance.InstanceID)); !err.ok()) {
      klog::Errorf("StartVm: failed removing instance %s of a failed start: %s", instance.InstanceID, err);
    }
  }
  if (Error err = removeRequest(instance.InFlightReqID.value_or("")); !err.ok()) {
    klog::Errorf("StartVm: failed removing request %s of a failed start: %s", instance.InFlightReqID.value_or(""), err);
  }
  releaseMacAddress(instance).LogFailures("StartVm", instance, "a failed start");
}

// Tries the cheap write first and reads the record again only if somebody changed it meanwhile. If
// that change was a termination, or the instance is gone, the task is withdrawn instead of
// recorded.
Error Controller::recordStartTask(const Instance& created, const std::string& queueKey) {
  Instance recorded = created;
  recorded.InFlightQueueKey = queueKey;
  // Unchanged since it was stored (its first version): one compare-and-swap.
  Error swapped = dao.SetIfVersion(keys::Instance(created.InstanceID), 1, recorded, {});
  // Success returns here as well, as does any failure other than a changed key. Going on is only
  // for a record that a node or a termination has touched since it was stored.
  if (!swapped.Is(db::ErrKeyChanged())) return swapped;
  bool withdraw = false;
  auto result = dao.UpdateInstanceInTransaction(
      created.InstanceID,
      [&](Instance& instance) -> Result<bool> {
        // Assigned on every run of the callback, so a later run would replace what an earlier one
        // found.
        withdraw = instance.State == cent_common::kInstanceStateTerminating ||
                   instance.State == cent_common::kInstanceStateTerminated;
        if (withdraw || instance.InFlightQueueKey == queueKey) return false;
        // Sets just the key on the record as it is now. Writing the older copy would wipe out a
        // progress report, for example, that came in since.
        instance.InFlightQueueKey = queueKey;
        return true;
      },
      {});
  if (result.error.Is(db::ErrKeyNotFound())) {
    withdraw = true;  // removed already: nobody is to run it
  } else if (!result.committed()) {
    return result.error;
  }
  if (!withdraw) return Error();
  // Terminated before its task was known: take the task back while no node
  // has it, and with it the address.
  auto queue = queueManager.GetQueue(std::string(keys::kStartQueue));
  if (!queue.ok()) return queue.error();
  // The answer tells whether the task was still there to take back. If a node already has it, the
  // request record and the address are left alone, since that node may be using them.
  auto withdrawn = (*queue)->Done(queueKey);
  if (!withdrawn.ok()) return withdrawn.error();
  if (*withdrawn) {
    klog::Infof("StartVm: instanceId %q was terminated while starting, its start task is withdrawn",
                created.InstanceID);
    if (Error err = removeRequest(created.InFlightReqID.value_or("")); !err.ok()) return err;
    releaseMacAddress(created).LogFailures("StartVm", created, "a start terminated meanwhile");
  }
  return Error();
}

// ---- starts stranded by a crash ----

Error Controller::UndoStrandedStarts() {
  // Two steps: collect the instances that look stranded, then drop those whose task is in the
  // queue. In this order a start that posts between the steps is found in the queue and spared.
  std::vector<Instance> candidates;
  Error streamed = forEachInstance([&](const Instance& instance) {
    if (LooksStranded(instance, now())) candidates.push_back(instance);
  });
  if (!streamed.ok()) return streamed;
  // With no candidate, the usual case, the queue need not be read at all.
  if (candidates.empty()) return Error();
  // A start posted whose key was not recorded has its task in "cmd", waiting
  // or taken by a node: it is on its way.
  auto queue = queueManager.GetQueue(std::string(keys::kStartQueue));
  if (!queue.ok()) return queue.error();
  auto tasks = (*queue)->GetAll();
  if (!tasks.ok()) return tasks.error();
  // Matched by request id, because the queue key is the very thing these instances lack.
  std::set<std::string> queued;
  for (const auto& [key, task] : *tasks) {
    if (task) queued.insert(task->GetRequestId());
  }
  for (const Instance& candidate : candidates) {
    // What was read may be out of date by now, so this only proposes the undo; the transaction in
    // undoStrandedStart decides.
    if (!queued.contains(candidate.InFlightReqID.value_or(""))) undoStrandedStart(candidate);
  }
  return Error();
}

void Controller::sweepStrandedStarts(const Context& ctx) {
  // The sweep has to end with the caller's context or with the controller, whichever comes first.
  // The derived context follows the first, and the controller's end cancels it through stop.
  auto [sweeping, stop] = ctx.WithCancel();
  auto controllerEnds = lifetime_.OnCancel(stop);
  // Waits before it looks, so the first sweep comes one interval after the start. A failed sweep
  // is logged and the next one tries again.
  while (!sweeping.WaitFor(kStrandedStartSweepInterval)) {
    if (Error err = UndoStrandedStarts(); !err.ok()) {
      klog::Errorf("StartVm: failed looking for stranded starts: %s", err);
    }
  }
}

// Several controllers may find the same candidate. The one whose transaction removes the instance
// goes on to release the address; the others find the key gone and return.
void Controller::undoStrandedStart(const Instance& candidate) {
  const std::string& id = candidate.InstanceID;
  const std::string requestID = candidate.InFlightReqID.value_or("");
  bool stranded = false;
  // Removed only while the record is as it was read: a progress, an answer,
  // a termination or the task's key recorded meanwhile keeps the instance.
  auto result = dao.UpdateInstanceAndKeysInTransaction(
      id,
      [&](Instance& instance, db::TxnKeys& keys) -> Result<bool> {
        // Checks the fresh record and also that Ts is the one first read. A report that left the
        // instance "Scheduling" but renewed Ts thus keeps it, even if the new Ts has grown old as
        // well.
        stranded = LooksStranded(instance, now()) && instance.Ts == candidate.Ts;
        if (!stranded) return false;
        // Deleted in the same transaction as the check, so no change can slip in between the two.
        keys.Delete(keys::Instance(id));
        // A missing or malformed request id is not made into a key. The instance is removed all
        // the same.
        if (db::CheckKeyElement("request id", requestID).ok()) keys.Delete(keys::Request(requestID));
        // False although there is work to commit: it keeps the instance from being written back,
        // while the deletes go through with the transaction.
        return false;
      },
      {}, {});
  if (result.error.Is(db::ErrKeyNotFound())) return;  // undone by another controller
  if (!result.committed()) {
    klog::Errorf("StartVm: instanceId %q, failed undoing its stranded start: %s", id, result.error);
    return;
  }
  if (!stranded) return;
  klog::Warningf(
      "StartVm: instanceId %q, requestId %q was stranded: scheduling since %v with no start task queued; its start "
      "is undone",
      id, requestID, candidate.Ts);
  // Released only after the instance is gone for certain, and from the copy read earlier, as the
  // stored record no longer exists.
  releaseMacAddress(candidate).LogFailures("StartVm", candidate, "a stranded start");
}

}  // namespace kopa::controller
