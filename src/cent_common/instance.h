// An instance: one VM a user asked for, as stored and as the REST API shows it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cent_common/metadata.h"
#include "cent_common/vm.h"
#include "platform/base/fields.h"
#include "platform/base/time.h"

namespace kopa::cent_common {

using InstanceState = std::string;
// State is a plain string, so nothing stops other text from being stored in it. Comparisons with
// these constants are exact and depend on case.
inline constexpr std::string_view kInstanceStateScheduling = "Scheduling";
inline constexpr std::string_view kInstanceStatePulling = "Pulling";
inline constexpr std::string_view kInstanceStateStarted = "Started";
inline constexpr std::string_view kInstanceStatePushing = "Pushing";
inline constexpr std::string_view kInstanceStateRestarting = "Restarting";
inline constexpr std::string_view kInstanceStateTerminating = "Terminating";
inline constexpr std::string_view kInstanceStateTerminated = "Terminated";
inline constexpr std::string_view kInstanceStateError = "Error";

struct Instance {
  static constexpr std::string_view kGoName = "Instance";
  std::string InstanceID;
  // Separate from GroupId below: this one may be absent, and IsInGroup does not look at it.
  std::optional<std::string> Group;
  InstanceState State;
  std::string Message;
  std::string RegistryAddr;
  std::string SourceVMID;
  std::optional<std::string> Tag;
  // Go's gob stream leaves out zero values, so a version of 0 sent through it arrives as unset.
  std::optional<uint64_t> Version;
  std::optional<FullVmInfo> VMInfo;
  std::string NodeId;
  std::optional<std::string> InFlightReqID;
  std::optional<std::string> InFlightQueueKey;  // stored, never shown
  Time Ts;
  Time CrTime;
  float Progress = 0;
  std::string GroupId;
  std::optional<std::string> Name;
  std::optional<std::string> ExternalID;
  InstanceMetadata Metadata;
  std::optional<std::string> MacAddress;
  std::string Arch;
  std::string VLAN;
  bool IgnoreVmState = false;  // stored, never shown
  std::optional<JsonScriptResponse> StartupScriptResponse;

  // True for the Scheduling state alone; Pulling and the later states do not count.
  bool IsScheduling() const { return State == kInstanceStateScheduling; }
  // On its way out: terminated, or being terminated.
  bool IsTerminal() const { return State == kInstanceStateTerminating || State == kInstanceStateTerminated; }
  // Compares GroupId exactly, so an instance whose GroupId is empty matches an empty argument.
  bool IsInGroup(std::string_view groupId) const { return GroupId == groupId; }

  // One list drives each walk over the record, whether for JSON or for the typed stream. A member
  // left out here would be lost in both without an error.
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    // The JSON keys are part of the REST API and several differ from the member names, such as
    // instance_state for State and vmid for SourceVMID. Rename a member freely, but keep its key.
    v("InstanceID", self.InstanceID, {.json = "instance_id"});
    v("Group", self.Group, {.json = "group", .omitempty = true});
    v("State", self.State, {.json = "instance_state"});
    v("Message", self.Message, {.json = "message", .omitempty = true});
    v("RegistryAddr", self.RegistryAddr, {.json = "kopa_registry"});
    v("SourceVMID", self.SourceVMID, {.json = "vmid"});
    v("Tag", self.Tag, {.json = "tag", .omitempty = true});
    v("Version", self.Version, {.json = "version", .omitempty = true});
    v("VMInfo", self.VMInfo, {.json = "vminfo", .omitempty = true});
    v("NodeId", self.NodeId, {.json = "node_id", .omitempty = true});
    v("InFlightReqID", self.InFlightReqID, {.json = "inflight_reqid", .omitempty = true});
    // Stays in the list although JSON skips it, because other walks, such as the typed stream,
    // still need the field.
    v("InFlightQueueKey", self.InFlightQueueKey, {.json_skip = true});
    v("Ts", self.Ts, {.json = "ts"});
    v("CrTime", self.CrTime, {.json = "cr_time"});
    // Has no omitempty, so a progress of 0 is still written out, unlike an empty message.
    v("Progress", self.Progress, {.json = "progress"});
    v("GroupId", self.GroupId, {.json = "group_id", .omitempty = true});
    v("Name", self.Name, {.json = "name", .omitempty = true});
    v("ExternalID", self.ExternalID, {.json = "external_id", .omitempty = true});
    v("Metadata", self.Metadata, {.json = "metadata", .omitempty = true});
    v("MacAddress", self.MacAddress, {.json = "mac_address", .omitempty = true});
    v("Arch", self.Arch, {.json = "arch", .omitempty = true});
    v("VLAN", self.VLAN, {.json = "vlan"});
    // Skipped in JSON like InFlightQueueKey, and listed for the same reason.
    v("IgnoreVmState", self.IgnoreVmState, {.json_skip = true});
    v("StartupScriptResponse", self.StartupScriptResponse, {.json = "startup_script", .omitempty = true});
  }
};

}  // namespace kopa::cent_common
