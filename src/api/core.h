// The controller core as the REST handlers see it: the operations they call,
// the records those operations take and give, and the controller's error
// kinds the handlers tell apart. The handlers are written against this
// interface, so that they can be tested with an in-memory core;
// controller_core.h puts the real controller behind it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cent_common/errors.h"
#include "cent_common/instance.h"
#include "cent_common/messages.h"
#include "cent_common/metadata.h"
#include "cent_common/node.h"
#include "cent_common/opts/opts.h"
#include "cent_common/vm.h"
#include "controller/controller.h"
#include "controller/errors.h"
#include "controller/statistics.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/fields.h"
#include "platform/base/result.h"
#include "platform/base/time.h"

namespace kopa::api {

// ---- error kinds ----

// The controller's error kinds that the handlers tell apart.
using controller::ErrDistributeRequestNotFound;
using controller::ErrNoNodesToDistribute;
using controller::IncompatibleSaveImageArchitecture;
using controller::NewNotFoundError;
using controller::NewNoSuchGroupError;
using controller::NewUnexpectedStateError;
using controller::NoSuchGroupError;
using controller::NotFoundError;
using controller::UnexpectedStateError;

// ---- records ----

// A start request as the REST API receives it.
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
  std::optional<bool> Suspend;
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

// The state of one save request.
struct SaveImageStatus {
  static constexpr std::string_view kGoName = "SaveImageStatus";
  static constexpr std::string_view kGoPackage = "controller";
  std::string ID;
  cent_common::SaveImageRequest Request;
  SaveStatus Status;  // "pending", "done" or "error"
  Error Err;          // the node's error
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

// One node's part of a distribution.
struct DistributeTemplateNodeStatus {
  static constexpr std::string_view kGoName = "DistributeTemplateNodeStatus";
  static constexpr std::string_view kGoPackage = "controller";
  std::string NodeID;
  bool Status = false;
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

// A distribution of a template to nodes.
struct DistributeRequestStatus {
  static constexpr std::string_view kGoName = "DistributeRequestStatus";
  static constexpr std::string_view kGoPackage = "controller";
  std::string ID;
  std::vector<DistributeTemplateNodeStatus> NodeStatus;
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

// What a template removal sent.
struct TemplateDeletion {
  int64_t RequestsSent = 0;
  std::vector<std::string> NodeIds;
};

using controller::AggregatedUSBDevice;
using controller::TaskStats;

// ---- the operations ----

// Every instance, handed over as the store delivers it. Dropping the stream
// before its end stops the reading behind it.
class InstanceStream {
 public:
  virtual ~InstanceStream() = default;
  // How many records the stream announced when it started.
  virtual int64_t Total() const = 0;
  // The next instance; nullopt once the stream has ended.
  virtual std::optional<cent_common::Instance> Next() = 0;
  // Why the stream ended before its last record; ok when it delivered all.
  virtual Error Err() const = 0;
};

// The controller core's operations the REST handlers call. Each takes the
// request's context and gives up once it is cancelled.
class ControllerCore {
 public:
  virtual ~ControllerCore() = default;

  // --- runtime settings ---
  // The registry address of the controller's own calls.
  virtual std::string LocalRegAddr() const = 0;
  // The registry address handed to nodes.
  virtual std::string RemoteRegAddr() const = 0;
  virtual Error PersistConfigParam(const Context& ctx, const std::string& key, const std::string& value) = 0;
  virtual Error UnsetConfigParam(const Context& ctx, const std::string& key) = 0;
  // The settings changed through the API, by name.
  virtual Result<std::map<std::string, std::string>> GetConfig(const Context& ctx) = 0;

  // --- instances ---
  // The new instance's id.
  virtual Result<std::string> StartVM(const Context& ctx, const StartVMRequest& request) = 0;
  virtual Result<std::unique_ptr<InstanceStream>> StreamVMs(const Context& ctx) = 0;
  virtual Result<cent_common::Instance> GetVMInstance(const Context& ctx, const std::string& instanceId) = 0;
  // Applies the name, external id and metadata of the record with its id.
  virtual Error UpdateInstance(const Context& ctx, const cent_common::Instance& instance) = 0;
  virtual Error TerminateVM(const Context& ctx, const std::string& instanceId) = 0;
  virtual Error RestartVM(const Context& ctx, const std::string& instanceId, const std::optional<std::string>& usbDevice,
                          const std::optional<std::string>& vncPassword) = 0;

  // --- nodes ---
  // Every node, silent ones in their offline view; failures give none.
  virtual std::vector<cent_common::Node> ListNodes(const Context& ctx) = 0;
  virtual Result<cent_common::Node> GetNode(const Context& ctx, const std::string& nodeId) = 0;
  virtual Error DeleteNode(const Context& ctx, const std::string& nodeId) = 0;
  virtual Result<std::vector<std::string>> ListNodeIDS(const Context& ctx) = 0;
  virtual Error ConfigNode(const Context& ctx, const std::string& nodeId,
                           const cent_common::ConfigNodeRequest& request) = 0;

  // --- node groups ---
  // The stored group, under a new id of its own.
  virtual Result<cent_common::NodeGroup> CreateNodeGroup(const Context& ctx, const cent_common::NodeGroup& group) = 0;
  // Every group; failures give none.
  virtual std::vector<cent_common::NodeGroup> ListNodeGroups(const Context& ctx) = 0;
  virtual Error DeleteNodeGroup(const Context& ctx, const std::string& groupId) = 0;
  virtual Error UpdateNodeGroup(const Context& ctx, const std::string& groupId, const cent_common::NodeGroup& group) = 0;
  virtual Error AddNodesToGroups(const Context& ctx, const std::string& nodeId,
                                 const std::vector<std::string>& groupIds) = 0;
  virtual Error RemoveNodeFromGroup(const Context& ctx, const std::string& nodeId,
                                    const std::vector<std::string>& groupIds) = 0;

  // --- template distribution ---
  // The distribution's request id.
  virtual Result<std::string> DistributeTemplateToNodes(const Context& ctx, const std::string& templateId,
                                                        const std::optional<std::string>& tag,
                                                        const std::optional<uint64_t>& version,
                                                        const std::optional<std::string>& nodeGroupId,
                                                        const std::optional<std::string>& group,
                                                        const std::vector<std::string>& nodeIds) = 0;
  virtual Result<TemplateDistributionStatus> GetDistributeStatus(const Context& ctx, const std::string& requestId) = 0;
  // Newest first.
  virtual Result<std::vector<TemplateDistributionStatus>> GetAllDistributeStatuses(const Context& ctx) = 0;
  virtual Result<DistributeRequestStatus> GetDistributionRequest(const Context& ctx, const std::string& requestId) = 0;
  // The cancel request's id.
  virtual Result<std::string> CancelTemplateDistribution(const Context& ctx, const std::string& requestId,
                                                         const DistributeRequestStatus& request) = 0;
  // No node ids: every node that holds the template.
  virtual Result<TemplateDeletion> DeleteTemplateFromNodes(const Context& ctx, const std::string& templateId,
                                                           const std::vector<std::string>& nodeIds) = 0;

  // --- image saving ---
  // The save request's id.
  virtual Result<std::string> SaveImage(const Context& ctx, const SaveImageRequest& request) = 0;
  // Nothing when there is no such request or it cannot be read.
  virtual std::optional<SaveImageStatus> GetSaveImageStatus(const Context& ctx, const std::string& requestId) = 0;
  virtual Result<std::vector<SaveImageStatus>> ListSaveImageStatus(const Context& ctx) = 0;

  // --- inventory and statistics ---
  virtual std::map<std::string, TaskStats> GetStats(const Context& ctx) = 0;
  virtual std::map<std::string, AggregatedUSBDevice> ListUsbDevices(const Context& ctx) = 0;
  virtual Result<std::vector<std::string>> ListVLANs(const Context& ctx) = 0;
  virtual Error FillMacAddressRangeIfDefined(const Context& ctx) = 0;
  virtual Error PurgeMacAddresses(const Context& ctx) = 0;
  // At most limit addresses after last ("" for the first page).
  virtual Result<std::vector<std::string>> ListMacAddresses(const Context& ctx, int64_t limit,
                                                            const std::string& last) = 0;
  virtual Result<int64_t> CountMacAddresses(const Context& ctx) = 0;
  virtual Result<int64_t> CountInUse(const Context& ctx) = 0;
  // Asks each node's agent to upgrade; the failures joined.
  virtual Error ForceUpdateAgents(const Context& ctx, const std::vector<cent_common::Node>& nodes) = 0;
};

}  // namespace kopa::api
