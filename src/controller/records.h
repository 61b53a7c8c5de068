// The controller's own records: the start and save requests as the REST API
// hands them in, and what the controller keeps of distributions, saves and
// unknown VMs in the store. Stored records travel under their field names:
// the names are part of the stored format.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cent_common/messages.h"
#include "cent_common/metadata.h"
#include "cent_common/opts/opts.h"
#include "cent_common/vm.h"
#include "platform/base/error.h"
#include "platform/base/fields.h"
#include "platform/base/time.h"

namespace kopa::controller {

// A request for one new instance, as the REST API receives it.
struct StartVMRequest {
  static constexpr std::string_view kGoName = "StartVMRequest";
  static constexpr std::string_view kGoPackage = "controller";
  std::string VmID;
  std::optional<std::string> Group;
  std::optional<uint64_t> Count;
  std::optional<std::string> Tag;
  std::optional<uint64_t> Version;
  std::optional<std::string> NodeID;
  std::optional<std::string> NameTemplate;
  std::optional<std::string> Script;  // standard Base64
  std::optional<int64_t> ScriptRunCondition;
  uint64_t ScriptTimeout = 0;  // seconds
  bool ScriptMonitoring = false;
  int64_t ScriptFailHandler = 0;
  std::optional<int64_t> Priority;
  std::optional<std::string> GroupId;  // node group
  std::optional<std::string> USBDevice;
  std::optional<std::string> ExternalID;
  std::optional<std::string> Name;
  std::optional<int64_t> VCPU;
  std::optional<int64_t> VRAM;
  cent_common::InstanceMetadata Metadata;
  std::optional<std::string> MacAddress;
  std::optional<std::string> VLANTag;
  cent_common::ForceOnOffSwitch HwHvapic;
  std::optional<std::string> HwSerial;
  std::optional<std::string> HwUUID;
  std::string CsrActiveConfig;
  std::string VideoController;
  cent_common::ForceOnOffSwitch NetworkLocal;
  cent_common::opts::NetworkMode NetworkMode;
  cent_common::opts::Disk Disk;
  std::optional<cent_common::opts::PortForwardingOverride> PortForwardingOverride;
  std::optional<std::string> VncPassword;

  // The node request it asks for, without request header, priority, node
  // group, MAC address or instance id.
  cent_common::StartVmRequest ToCommonRequest() const;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("VmID", self.VmID, {.json = "vmid"});
    v("Group", self.Group, {.json = "group"});
    v("Count", self.Count, {.json = "count"});
    v("Tag", self.Tag, {.json = "tag"});
    v("Version", self.Version, {.json = "version"});
    v("NodeID", self.NodeID, {.json = "node_id"});
    v("NameTemplate", self.NameTemplate, {.json = "name_template"});
    v("Script", self.Script, {.json = "startup_script"});
    v("ScriptRunCondition", self.ScriptRunCondition, {.json = "startup_script_condition"});
    v("ScriptTimeout", self.ScriptTimeout, {.json = "script_timeout"});
    v("ScriptMonitoring", self.ScriptMonitoring, {.json = "script_monitoring"});
    v("ScriptFailHandler", self.ScriptFailHandler, {.json = "script_fail_handler"});
    v("Priority", self.Priority, {.json = "priority"});
    v("GroupId", self.GroupId, {.json = "group_id"});
    v("USBDevice", self.USBDevice, {.json = "usb_device"});
    v("ExternalID", self.ExternalID, {.json = "external_id"});
    v("Name", self.Name, {.json = "name"});
    v("VCPU", self.VCPU, {.json = "vcpu"});
    v("VRAM", self.VRAM, {.json = "vram"});
    v("Metadata", self.Metadata, {.json = "metadata"});
    v("MacAddress", self.MacAddress, {.json = "mac_address"});
    v("VLANTag", self.VLANTag, {.json = "vlan_tag"});
    v("HwHvapic", self.HwHvapic, {.json = "hvapic"});
    v("HwSerial", self.HwSerial, {.json = "hw_serial"});
    v("HwUUID", self.HwUUID, {.json = "hw_uuid"});
    v("CsrActiveConfig", self.CsrActiveConfig, {.json = "csr_active_config"});
    v("VideoController", self.VideoController, {.json = "video_controller"});
    v("NetworkLocal", self.NetworkLocal, {.json = "network_local"});
    v("NetworkMode", self.NetworkMode, {.json = "network_mode"});
    v("Disk", self.Disk, {.json = "disk"});
    v("PortForwardingOverride", self.PortForwardingOverride, {.json = "port_forwarding_override"});
    v("VncPassword", self.VncPassword, {.json = "vnc_password"});
  }
};

// A request to save an instance to the registry, as the REST API receives it.
struct SaveImageRequest {
  static constexpr std::string_view kGoName = "SaveImageRequest";
  static constexpr std::string_view kGoPackage = "controller";
  std::string InstanceID;
  std::string TargetVMID;
  std::string NewTemplateName;
  std::string Tag;
  std::string Description;
  std::optional<bool> Suspend;  // absent: suspend
  std::optional<std::string> Script;
  std::optional<bool> RevertBeforePush;
  std::optional<std::string> RevertTag;
  std::optional<bool> DoSuspendTest;
  std::optional<bool> CancelOnScriptFailure;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("InstanceID", self.InstanceID, {.json = "id"});
    v("TargetVMID", self.TargetVMID, {.json = "target_vm_id"});
    v("NewTemplateName", self.NewTemplateName, {.json = "new_template_name"});
    v("Tag", self.Tag, {.json = "tag"});
    v("Description", self.Description, {.json = "description"});
    v("Suspend", self.Suspend, {.json = "suspend", .omitempty = true});
    v("Script", self.Script, {.json = "script", .omitempty = true});
    v("RevertBeforePush", self.RevertBeforePush, {.json = "revert_before_push", .omitempty = true});
    v("RevertTag", self.RevertTag, {.json = "revert_tag", .omitempty = true});
    v("DoSuspendTest", self.DoSuspendTest, {.json = "do_suspend_sanity_test", .omitempty = true});
    v("CancelOnScriptFailure", self.CancelOnScriptFailure, {.json = "cancel_on_script_failure"});
  }
};

using SaveStatus = std::string;
inline constexpr std::string_view kSaveStatusPending = "pending";
inline constexpr std::string_view kSaveStatusDone = "done";
inline constexpr std::string_view kSaveStatusError = "error";

// The state of one save request, under "/saveImageReqs/<id>".
struct SaveImageStatus {
  static constexpr std::string_view kGoName = "SaveImageStatus";
  static constexpr std::string_view kGoPackage = "controller";
  std::string ID;
  cent_common::SaveImageRequest Request;
  SaveStatus Status;
  Error Err;  // the node's error
  std::optional<cent_common::RunScriptResponse> ScriptResult;
  std::string Group;  // the instance's permission group; never shown

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("ID", self.ID, {.json = "id"});
    v("Request", self.Request, {.json = "request"});
    v("Status", self.Status, {.json = "status"});
    v("Error", self.Err, {.json = "error"});
    v("ScriptResult", self.ScriptResult, {.json = "script_result"});
    v("Group", self.Group, {.json_skip = true});
  }
};

// One node's part of a distribution, under "dist_request/<request>/<node>".
struct DistributeTemplateNodeStatus {
  static constexpr std::string_view kGoName = "DistributeTemplateNodeStatus";
  static constexpr std::string_view kGoPackage = "controller";
  std::string NodeID;
  bool Status = false;  // the node reported success
  std::string Error;
  float Progress = 0;
  std::optional<std::string> InFlightQueueKey;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("NodeID", self.NodeID, {.json_skip = true});
    v("Status", self.Status, {.json = "status"});
    v("Error", self.Error, {.json = "error", .omitempty = true});
    v("Progress", self.Progress, {.json = "progress"});
    v("InFlightQueueKey", self.InFlightQueueKey, {.json_skip = true});
  }
};

// A distribution of a template to nodes, under "dist_request/<request>".
struct DistributeRequestStatus {
  static constexpr std::string_view kGoName = "DistributeRequestStatus";
  static constexpr std::string_view kGoPackage = "controller";
  std::string ID;
  std::vector<DistributeTemplateNodeStatus> NodeStatus;  // never filled
  std::string TemplateID;
  std::optional<std::string> Group;
  std::optional<std::string> Tag;
  std::optional<uint64_t> Version;
  kopa::Time Time;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("ID", self.ID, {.json = "request_id"});
    v("NodeStatus", self.NodeStatus, {.json_skip = true});
    v("TemplateID", self.TemplateID, {.json = "template_id"});
    v("Group", self.Group, {.json = "group", .omitempty = true});
    v("Tag", self.Tag, {.json = "tag", .omitempty = true});
    v("Version", self.Version, {.json = "version", .omitempty = true});
    v("Time", self.Time, {.json = "time_requested"});
  }
};

// A distribution with the status of each of its nodes, by node id.
struct TemplateDistributionStatus {
  static constexpr std::string_view kGoName = "TemplateDistributionStatus";
  static constexpr std::string_view kGoPackage = "controller";
  DistributeRequestStatus Request;
  std::map<std::string, DistributeTemplateNodeStatus> DistributeNodeStatus;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Request", self.Request, {.json = "request"});
    v("DistributeNodeStatus", self.DistributeNodeStatus, {.json = "distribute_status"});
  }
};

// What a template removal sent: how many requests, and to which nodes.
struct TemplateDeletion {
  int64_t RequestsSent = 0;
  std::vector<std::string> NodeIds;
};

// A VM reported by a node that no instance owns, under "unknownvm/<uuid>".
struct UnknownVm {
  static constexpr std::string_view kGoName = "UnknownVm";
  static constexpr std::string_view kGoPackage = "controller";
  std::string VmUuid;
  int64_t StatusCounter = 0;  // reports since it was first seen or last terminated
  std::vector<std::string> TerminationTasks;  // queue keys of the termination sent last
  // When the node took the report counted last: a copy of it counts no more.
  // Records of the older forms lack it.
  kopa::Time LastReport;
  // When the VM was first reported unbound: only a start its node took by
  // then can be the VM's. Records of the older forms lack it.
  kopa::Time FirstReport;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("VmUuid", self.VmUuid);
    v("StatusCounter", self.StatusCounter);
    v("TerminationTasks", self.TerminationTasks);
    v("LastReport", self.LastReport);
    v("FirstReport", self.FirstReport);
  }
};

// A start a node took by query and has not answered, kept under
// "nodestarts/<node id>/<instance id>". Older records hold the request id
// alone, as a string.
struct StartTaken {
  static constexpr std::string_view kGoName = "StartTaken";
  static constexpr std::string_view kGoPackage = "controller";
  std::string RequestId;
  kopa::Time TakenAt;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("RequestId", self.RequestId);
    v("TakenAt", self.TakenAt);
  }
};

}  // namespace kopa::controller
