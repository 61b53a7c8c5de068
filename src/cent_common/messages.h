// The task messages between the controller and the node agents. Field names,
// kinds and order are what the agents read and write: the typed stream matches
// fields by name, so a renamed field silently stops reaching the other side.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cent_common/node.h"
#include "cent_common/opts/opts.h"
#include "cent_common/task.h"
#include "cent_common/vm.h"
#include "platform/base/error.h"
#include "platform/base/fields.h"

namespace kopa::cent_common {

// A response's result code: 0 success, anything else failure.
using RequestStatus = int64_t;

// ---- Controller to node ----

struct StartVmRequest final : HasRequestId {
  // The name under which the Go side knows this record. The JSON test sends it to the Go peer to
  // pick the type, so renaming the C++ struct must not change it.
  static constexpr std::string_view kGoName = "StartVmRequest";
  std::string InstanceId;
  // Unset and present but empty are different states in C++, and JSON can show the difference, but
  // the typed stream cannot carry it. Give an empty present value no meaning of its own that the
  // receiver would have to see.
  std::optional<std::string> Group;
  std::string RegistryAddr;
  std::string SourceVmId;
  std::optional<std::string> Tag;
  std::optional<uint64_t> Version;
  std::optional<std::string> NodeId;
  std::optional<std::string> NameTemplate;
  std::optional<std::string> Script;  // standard Base64
  std::optional<int64_t> ScriptRunCondition;
  std::optional<std::string> USBDevice;
  std::optional<std::string> GroupID;
  // RequiresStoppedState checks whether this is set, not what it holds. A new option that can be
  // applied only to a stopped VM has to be added to that method as well as to Fields.
  std::optional<int64_t> VCPU;
  std::optional<int64_t> VRAM;
  std::optional<std::string> MacAddress;
  std::string Arch;
  std::string VLANTag;
  // A count of nanoseconds, the same unit as Go's time.Duration, so 30 seconds travel as
  // 30000000000. The {0} matters because a default-initialized duration holds an indeterminate
  // count.
  std::chrono::nanoseconds ScriptTimeout{0};
  bool ScriptMonitoring = false;
  int64_t ScriptFailHandler = 0;
  std::string VideoController;
  std::string CsrActiveConfig;
  ForceOnOffSwitch HwHvapic;
  std::optional<std::string> HwSerial;
  std::optional<std::string> HwUUID;
  ForceOnOffSwitch NetworkLocal;
  opts::NetworkMode NetworkMode;
  opts::Disk Disk;
  std::optional<opts::PortForwardingOverrideWrapper> PortForwardingOverride;
  std::optional<std::string> VncPassword;

  // Whether an option needs the VM stopped before it starts (RAM, CPUs, MAC
  // address, video controller, SIP setting, APIC switch or disk).
  bool RequiresStoppedState() const;

  // Hands each field to the visitor v with its wire name. Self is deduced as const or non-const,
  // so one list serves a visitor that writes the record and one that fills it. A member that is
  // declared but not listed here compiles, yet does not reach the other side. The order of the
  // calls is part of the format, because the JSON test compares key order too.
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    // Marks the shared base as a Go embedded struct. Go's encoding/json lifts the fields of such a
    // struct into the outer object, while gob sends it as one nested field named after its type,
    // so the name given here matters to the stream.
    v("HasRequestId", CommonPart(self), {.embedded = true});
    v("InstanceId", self.InstanceId);
    v("Group", self.Group);
    v("RegistryAddr", self.RegistryAddr);
    v("SourceVmId", self.SourceVmId);
    v("Tag", self.Tag);
    v("Version", self.Version);
    v("NodeId", self.NodeId);
    v("NameTemplate", self.NameTemplate);
    v("Script", self.Script);
    v("ScriptRunCondition", self.ScriptRunCondition);
    v("USBDevice", self.USBDevice);
    v("GroupID", self.GroupID);
    v("VCPU", self.VCPU);
    v("VRAM", self.VRAM);
    v("MacAddress", self.MacAddress);
    v("Arch", self.Arch);
    v("VLANTag", self.VLANTag);
    v("ScriptTimeout", self.ScriptTimeout);
    v("ScriptMonitoring", self.ScriptMonitoring);
    v("ScriptFailHandler", self.ScriptFailHandler);
    v("VideoController", self.VideoController);
    v("CsrActiveConfig", self.CsrActiveConfig);
    v("HwHvapic", self.HwHvapic);
    v("HwSerial", self.HwSerial);
    v("HwUUID", self.HwUUID);
    v("NetworkLocal", self.NetworkLocal);
    v("NetworkMode", self.NetworkMode);
    v("Disk", self.Disk);
    v("PortForwardingOverride", self.PortForwardingOverride);
    v("VncPassword", self.VncPassword);
  }
};

// The instance id of a terminate request for a VM that belongs to no instance.
inline constexpr std::string_view kDeadInstanceId = "DEAD";

// InstanceId does not always name an instance: it may be kDeadInstanceId or empty. A receiver has
// to sort out these two values before looking the instance up, and then has TargetVmId to go by.
struct TerminateVmRequest final : HasRequestId {
  static constexpr std::string_view kGoName = "TerminateVmRequest";
  std::string InstanceId;  // "DEAD" for an unknown VM; empty to delete a template
  std::string TargetVmId;
  std::string NodeId;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("HasRequestId", CommonPart(self), {.embedded = true});
    v("InstanceId", self.InstanceId);
    v("TargetVmId", self.TargetVmId);
    v("NodeId", self.NodeId);
  }
};

struct RestartVmRequest final : HasRequestId {
  static constexpr std::string_view kGoName = "RestartVmRequest";
  std::string InstanceId;
  std::string TargetVmId;
  std::string NodeId;
  // Optional here, while StartVmRequest has a plain string, so a restart can leave the registry
  // address unset instead of sending an empty one.
  std::optional<std::string> RegistryAddr;
  std::optional<std::string> USBDevice;
  std::optional<std::string> VncPassword;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("HasRequestId", CommonPart(self), {.embedded = true});
    v("InstanceId", self.InstanceId);
    v("TargetVmId", self.TargetVmId);
    v("NodeId", self.NodeId);
    v("RegistryAddr", self.RegistryAddr);
    v("USBDevice", self.USBDevice);
    v("VncPassword", self.VncPassword);
  }
};

struct SaveImageRequest final : HasRequestId {
  static constexpr std::string_view kGoName = "SaveImageRequest";
  std::string RegistryAddr;
  std::string VMID;
  // Spelled InstanceID here but InstanceId in the start, terminate and restart requests. Gob
  // matches names exactly, including case, so making the spellings uniform would cut this field
  // off from the other side.
  std::string InstanceID;
  std::string NodeID;
  std::string TemplateID;
  std::string NewTemplateName;
  std::string Tag;
  std::string Description;
  // The switches and strings in this record are plain values, not optionals. One that the sender
  // leaves alone arrives as false or empty, and the receiver cannot tell it from a deliberate
  // choice.
  bool Suspend = false;
  std::string Script;
  bool DoSuspendTest = false;
  bool RevertBeforePush = false;
  std::string RevertTag;
  bool CancelOnScriptFailure = false;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("HasRequestId", CommonPart(self), {.embedded = true});
    v("RegistryAddr", self.RegistryAddr);
    v("VMID", self.VMID);
    v("InstanceID", self.InstanceID);
    v("NodeID", self.NodeID);
    v("TemplateID", self.TemplateID);
    v("NewTemplateName", self.NewTemplateName);
    v("Tag", self.Tag);
    v("Description", self.Description);
    v("Suspend", self.Suspend);
    v("Script", self.Script);
    v("DoSuspendTest", self.DoSuspendTest);
    v("RevertBeforePush", self.RevertBeforePush);
    v("RevertTag", self.RevertTag);
    v("CancelOnScriptFailure", self.CancelOnScriptFailure);
  }
};

struct PullTemplateRequest final : HasRequestId {
  static constexpr std::string_view kGoName = "PullTemplateRequest";
  std::string RegistryAddr;
  std::string TemplateId;
  // Tag and Version are independent optionals. The type accepts both, either or neither, so code
  // that picks a template has to handle all four combinations.
  std::optional<std::string> Tag;
  std::optional<uint64_t> Version;
  std::optional<std::string> NodeId;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("HasRequestId", CommonPart(self), {.embedded = true});
    v("RegistryAddr", self.RegistryAddr);
    v("TemplateId", self.TemplateId);
    v("Tag", self.Tag);
    v("Version", self.Version);
    v("NodeId", self.NodeId);
  }
};

struct CancelPullTemplateRequest final : HasRequestId {
  static constexpr std::string_view kGoName = "CancelPullTemplateRequest";
  // Names the distribution to cancel and is separate from the cancel message's own request id in
  // the common part. CancelPullTemplateResponse has the same field, so the answer can name it too.
  std::string DistributionRequestId;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("HasRequestId", CommonPart(self), {.embedded = true});
    v("DistributionRequestId", self.DistributionRequestId);
  }
};

// A default-constructed request has StopAgent false, whereas NewPKGInstallRequest sets it to true
// and also creates the id and time. Host is left empty by that function and has to be set
// separately.
struct PKGInstallRequest final : HasRequestId {
  static constexpr std::string_view kGoName = "PKGInstallRequest";
  std::string Host;
  std::string PKGPath;
  std::string ControllerVersion;
  bool Force = false;
  bool StopAgent = false;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("HasRequestId", CommonPart(self), {.embedded = true});
    v("Host", self.Host);
    v("PKGPath", self.PKGPath);
    v("ControllerVersion", self.ControllerVersion);
    v("Force", self.Force);
    v("StopAgent", self.StopAgent);
  }
};

// A new upgrade request with a fresh id and creation time, StopAgent set and
// Force clear. Fails only when no request id can be made.
Result<PKGInstallRequest> NewPKGInstallRequest(std::string pkgPath, std::string controllerVersion,
                                               const Clock& clock = SystemClock(),
                                               utils::RandomSource& source = utils::SecureRandom());

struct NodeConfigRequest final : HasRequestId {
  static constexpr std::string_view kGoName = "NodeConfigRequest";
  // Travels as one nested record under "Config". It is not marked embedded, so its fields are not
  // lifted into the outer object as those of the common part are.
  NodeConfig Config;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("HasRequestId", CommonPart(self), {.embedded = true});
    v("Config", self.Config);
  }
};

// ---- Node to controller ----

struct StartVmResponse final : HasRequestId {
  static constexpr std::string_view kGoName = "StartVmResponse";
  std::string InstanceId;
  std::string TemplateID;
  // The type needs its namespace because the member has the same name. Unqualified, the name would
  // change its meaning inside the class, which the language does not allow.
  cent_common::RequestStatus RequestStatus = 0;
  // Nothing in the type ties this to RequestStatus or Err. The sender sets each of them itself,
  // and the receiver must check that VmInfo is present before reading it, even when the status is
  // 0.
  std::optional<FullVmInfo> VmInfo;
  std::string NodeID;
  // The kind of error is part of what travels, not just its text. The JSON test repeats its filled
  // cases for each error kind on records that hold an Error.
  Error Err;
  std::optional<RunScriptResponse> StartupScriptResponse;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("HasRequestId", CommonPart(self), {.embedded = true});
    v("InstanceId", self.InstanceId);
    v("TemplateID", self.TemplateID);
    v("RequestStatus", self.RequestStatus);
    v("VmInfo", self.VmInfo);
    v("NodeID", self.NodeID);
    v("Err", self.Err);
    v("StartupScriptResponse", self.StartupScriptResponse);
  }
};

struct TerminateVmResponse final : HasRequestId {
  static constexpr std::string_view kGoName = "TerminateVmResponse";
  std::string InstanceId;
  cent_common::RequestStatus RequestStatus = 0;
  Error Err;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("HasRequestId", CommonPart(self), {.embedded = true});
    v("InstanceId", self.InstanceId);
    v("RequestStatus", self.RequestStatus);
    v("Err", self.Err);
  }
};

// Carries no instance, VM or node id of its own, so the common part is what can tie it to a
// request.
struct RestartVmResponse final : HasRequestId {
  static constexpr std::string_view kGoName = "RestartVmResponse";
  cent_common::RequestStatus RequestStatus = 0;
  Error Err;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("HasRequestId", CommonPart(self), {.embedded = true});
    v("RequestStatus", self.RequestStatus);
    v("Err", self.Err);
  }
};

struct SaveImageResponse final : HasRequestId {
  static constexpr std::string_view kGoName = "SaveImageResponse";
  // InstanceId in the response, although SaveImageRequest and SaveImageProgress spell it
  // InstanceID. Copy the value across by hand and keep each spelling.
  std::string InstanceId;
  cent_common::RequestStatus RequestStatus = 0;
  std::string NewTemplateID;
  Error Err;
  std::optional<RunScriptResponse> ScriptResponse;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("HasRequestId", CommonPart(self), {.embedded = true});
    v("InstanceId", self.InstanceId);
    v("RequestStatus", self.RequestStatus);
    v("NewTemplateID", self.NewTemplateID);
    v("Err", self.Err);
    v("ScriptResponse", self.ScriptResponse);
  }
};

// Unlike RequestProgressUpdate, its fields have no JSON options. The keys are the field names as
// listed, and a Progress of 0 or an empty NodeID is still written.
struct SaveImageProgress final : HasRequestId {
  static constexpr std::string_view kGoName = "SaveImageProgress";
  std::string InstanceID;
  std::string Status;
  float Progress = 0;
  std::string NodeID;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("HasRequestId", CommonPart(self), {.embedded = true});
    v("InstanceID", self.InstanceID);
    v("Status", self.Status);
    v("Progress", self.Progress);
    v("NodeID", self.NodeID);
  }
};

struct RequestProgressUpdate final : HasRequestId {
  static constexpr std::string_view kGoName = "RequestProgressUpdate";
  // The id of the request being reported on, next to the update's own RequestId. In the JSON test
  // the update is "r-1" and this is "r-0".
  std::string OrigRequestID;
  std::string Status;
  std::string NodeID;
  float Progress = 0;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("HasRequestId", CommonPart(self), {.embedded = true});
    v("OrigRequestID", self.OrigRequestID);
    // The json name changes the key in JSON output; the first argument stays the field name that
    // the typed stream matches on. Renaming one leaves the other alone.
    v("Status", self.Status, {.json = "status"});
    v("NodeID", self.NodeID, {.json = "node_id", .omitempty = true});
    // With omitempty a value of 0 drops the key, so a JSON reader has to take a missing "progress"
    // as 0 and not as unknown.
    v("Progress", self.Progress, {.json = "progress", .omitempty = true});
  }
};

struct PullTemplateResponse final : HasRequestId {
  static constexpr std::string_view kGoName = "PullTemplateResponse";
  cent_common::RequestStatus RequestStatus = 0;
  Error Err;
  // Spelled NodeId here and in the cancel response, but NodeID in PKGInstallResponse; the
  // difference is part of the wire format.
  std::string NodeId;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("HasRequestId", CommonPart(self), {.embedded = true});
    v("RequestStatus", self.RequestStatus);
    v("Err", self.Err);
    v("NodeId", self.NodeId);
  }
};

struct CancelPullTemplateResponse final : HasRequestId {
  static constexpr std::string_view kGoName = "CancelPullTemplateResponse";
  std::string DistributionRequestId;
  cent_common::RequestStatus RequestStatus = 0;
  Error Err;
  std::string NodeId;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("HasRequestId", CommonPart(self), {.embedded = true});
    v("DistributionRequestId", self.DistributionRequestId);
    v("RequestStatus", self.RequestStatus);
    v("Err", self.Err);
    v("NodeId", self.NodeId);
  }
};

struct PKGInstallResponse final : HasRequestId {
  static constexpr std::string_view kGoName = "PKGInstallResponse";
  cent_common::RequestStatus RequestStatus = 0;
  Error Err;
  std::string NodeID;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("HasRequestId", CommonPart(self), {.embedded = true});
    v("RequestStatus", self.RequestStatus);
    v("Err", self.Err);
    v("NodeID", self.NodeID);
  }
};

// Reports the outcome for one node and does not send the configuration back, so a sender that
// needs to know what was applied has to keep its own copy.
struct NodeConfigResponse final : HasRequestId {
  static constexpr std::string_view kGoName = "NodeConfigResponse";
  std::string NodeId;
  cent_common::RequestStatus RequestStatus = 0;
  Error Err;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("HasRequestId", CommonPart(self), {.embedded = true});
    v("NodeId", self.NodeId);
    v("RequestStatus", self.RequestStatus);
    v("Err", self.Err);
  }
};

struct StatusUpdate final : HasRequestId {
  static constexpr std::string_view kGoName = "StatusUpdate";
  // The whole payload besides the common part. It may be unset, and there is no separate node or
  // VM id to fall back on.
  std::optional<FullVmInfo> Info;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("HasRequestId", CommonPart(self), {.embedded = true});
    v("Info", self.Info);
  }
};

struct NodeUnregister final : HasRequestId {
  static constexpr std::string_view kGoName = "NodeUnregister";
  std::string NodeId;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("HasRequestId", CommonPart(self), {.embedded = true});
    v("NodeId", self.NodeId);
  }
};

// A snapshot of one node. Go's gob leaves zero values out of the stream, so decode into a fresh
// record: in a reused one, a DrainMode that went from true to false would keep its old value.
struct NodeStatusUpdate final : HasRequestId {
  static constexpr std::string_view kGoName = "NodeStatusUpdate";
  std::string NodeId;
  int64_t ProtocolVersion = 0;
  std::string NodeName;
  uint64_t CpuCount = 0;
  uint64_t Ram = 0;
  // Sent beside the VmUUID and VMs lists and not computed from them. Nothing here keeps the three
  // in step, so the sender has to fill them from the same state.
  uint64_t VmCount = 0;
  uint64_t VcpuCount = 0;
  uint64_t Vram = 0;
  float CpuUtilization = 0;
  float RamUtilization = 0;
  std::string IpAddress;
  std::vector<std::string> VmUUID;
  uint64_t VmLimit = 0;
  int64_t ConfigVersion = 0;
  // Qualified for the same reason as RequestStatus in the responses: the member shares its type's
  // name.
  cent_common::KopaVersion KopaVersion;
  std::string AgentVersion;
  std::vector<NodeGroup> Membership;
  std::vector<USBDevice> USBDevices;
  std::string CapacityMode;
  // A plain integer, so 0 and "not set" look the same to the receiver; the same goes for
  // RAMOverride.
  uint64_t VCPUOverride = 0;
  uint64_t RAMOverride = 0;
  std::string LogServerAddr;
  bool UseLogServer = false;
  // An empty vector without omitempty is written to JSON as null, like a nil slice in Go, so a
  // reader must accept null where it expects an array.
  std::vector<FullVmInfo> VMs;
  uint64_t FreeDiskSpace = 0;
  uint64_t TotalDiskSize = 0;
  uint64_t KopaDiskUsage = 0;
  std::string HostArch;
  std::vector<Template> Templates;
  std::vector<VLANInfo> VLANs;
  bool IgnoreArmVmLimit = false;
  bool DrainMode = false;
  int64_t AgentStartedAtMs = 0;

  // Gob receivers skip fields they do not know and leave absent ones untouched, so a field can be
  // added here before the other side has it. Changing the kind of an existing field has no such
  // leeway.
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("HasRequestId", CommonPart(self), {.embedded = true});
    v("NodeId", self.NodeId);
    v("ProtocolVersion", self.ProtocolVersion);
    v("NodeName", self.NodeName);
    v("CpuCount", self.CpuCount);
    v("Ram", self.Ram);
    v("VmCount", self.VmCount);
    v("VcpuCount", self.VcpuCount);
    v("Vram", self.Vram);
    v("CpuUtilization", self.CpuUtilization);
    v("RamUtilization", self.RamUtilization);
    v("IpAddress", self.IpAddress);
    v("VmUUID", self.VmUUID);
    v("VmLimit", self.VmLimit);
    v("ConfigVersion", self.ConfigVersion);
    v("KopaVersion", self.KopaVersion);
    v("AgentVersion", self.AgentVersion);
    v("Membership", self.Membership);
    v("USBDevices", self.USBDevices);
    v("CapacityMode", self.CapacityMode);
    v("VCPUOverride", self.VCPUOverride);
    v("RAMOverride", self.RAMOverride);
    v("LogServerAddr", self.LogServerAddr);
    v("UseLogServer", self.UseLogServer);
    v("VMs", self.VMs);
    v("FreeDiskSpace", self.FreeDiskSpace);
    v("TotalDiskSize", self.TotalDiskSize);
    v("KopaDiskUsage", self.KopaDiskUsage);
    v("HostArch", self.HostArch);
    v("Templates", self.Templates);
    v("VLANs", self.VLANs);
    v("IgnoreArmVmLimit", self.IgnoreArmVmLimit);
    v("DrainMode", self.DrainMode);
    v("AgentStartedAtMs", self.AgentStartedAtMs);
  }
};

// An empty tag that carries a list of types. Passing a value of it lets a function template deduce
// the pack, as VisitTask and the JSON test do. A new message has to join TaskMessageTypes below,
// or VisitTask returns false for it and the test does not cover it.
template <class... T>
struct TaskTypeList {};
// Every task message, controller-to-node first.
using TaskMessageTypes =
    TaskTypeList<StartVmRequest, TerminateVmRequest, RestartVmRequest, SaveImageRequest, PullTemplateRequest,
                 CancelPullTemplateRequest, PKGInstallRequest, NodeConfigRequest, StartVmResponse,
                 TerminateVmResponse, RestartVmResponse, SaveImageResponse, SaveImageProgress,
                 RequestProgressUpdate, PullTemplateResponse, CancelPullTemplateResponse, PKGInstallResponse,
                 NodeConfigResponse, StatusUpdate, NodeUnregister, NodeStatusUpdate>;

// Calls fn with the task as its concrete message record; false when it is
// none of the task messages.
template <class F, class... T>
bool VisitTask(const Task& task, F&& fn, TaskTypeList<T...>) {
  // Expands to one immediately called lambda per type, joined with ||, so the search stops at the
  // first match. A NodeConfigRequest, eighth in the list, takes seven failed casts before its own
  // succeeds. For an empty list the fold gives false.
  return ([&] {
    // The message records are final, so a successful cast means that this is the task's exact type
    // and at most one entry can match. The order of the list affects the cost, not the result.
    if (auto* typed = dynamic_cast<const T*>(&task)) {
      // This call is compiled for each type in the list, so fn must accept them all, usually as a
      // generic lambda. It gets a const reference to the caller's task, and what it returns is
      // dropped.
      fn(*typed);
      return true;
    }
    return false;
  }() || ...);
}

// The usual entry point, which supplies the full message list. Call the overload above with a
// shorter TaskTypeList to accept just some of the messages; other tasks then give false without fn
// being called.
template <class F>
bool VisitTask(const Task& task, F&& fn) {
  return VisitTask(task, std::forward<F>(fn), TaskMessageTypes{});
}

}  // namespace kopa::cent_common
