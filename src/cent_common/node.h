// Nodes as the controller tracks them, their configuration, node groups, the
// agent upgrade times and what nodes report about their hardware.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cent_common/vm.h"
#include "platform/base/clock.h"
#include "platform/base/fields.h"
#include "platform/base/time.h"

namespace kopa::cent_common {

using NodeState = std::string;
// These names are not enforced: NodeState is plain text, SetState stores whatever it gets, and a
// new Node starts with an empty state.
inline constexpr std::string_view kNodeStateActive = "Active";
inline constexpr std::string_view kNodeStateOffline = "Offline";
inline constexpr std::string_view kNodeStateUnhealthy = "Unhealthy";
inline constexpr std::string_view kNodeStateUpdating = "Updating";
inline constexpr std::string_view kNodeStateDrainMode = "Drain Mode";

// Identity lies in GroupId: both HasGroup and IsInGroup compare it alone, so two entries with the
// same id and other names count as the same group.
struct NodeGroup {
  static constexpr std::string_view kGoName = "NodeGroup";
  std::string GroupId;
  std::string GroupName;
  std::string Description;
  std::optional<std::string> FallbackGroupId;

  // Hands each member to the visitor with its name and, where given, its JSON key. Self is
  // deduced, so one list serves const and mutable records. A member added to a struct but not to
  // its Fields list stays invisible to visitors; the other structs here follow the same pattern.
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("GroupId", self.GroupId, {.json = "id"});
    v("GroupName", self.GroupName, {.json = "name"});
    v("Description", self.Description, {.json = "description"});
    v("FallbackGroupId", self.FallbackGroupId, {.json = "fallback_group_id"});
  }
};

// The times of an agent upgrade in Unix milliseconds; 0 means unset.
struct UpgradeState {
  static constexpr std::string_view kGoName = "UpgradeState";
  int64_t NodeUpgradeRequestedAtMs = 0;
  int64_t PKGInstalledAtMs = 0;
  // IsAgentRestarted needs this to be strictly later than PKGInstalledAtMs, so equal times do not
  // count, and recording a later installation can turn a true answer back to false: install 4000,
  // start 5000, then install 6000.
  int64_t AgentStartedAtMs = 0;

  // Needed before a second upgrade, because Request refuses as long as the old request time is
  // stored.
  void Reset();
  // Starts an upgrade; false (and no change) when one is already requested.
  bool Request(const Time& at);
  // Tests for more than 0, so a request time at or before the Unix epoch reads as unset and would
  // not block another Request.
  bool IsRequested() const { return NodeUpgradeRequestedAtMs > 0; }
  // Records the installation of a requested upgrade; false when none is requested.
  bool SetPKGInstalled(const Time& at);
  bool IsPKGInstalled() const { return PKGInstalledAtMs > 0; }
  // Records an agent start after the installation; the time never moves back.
  bool SetAgentStarted(const Time& at);
  // An agent started after the package was installed.
  bool IsAgentRestarted() const { return PKGInstalledAtMs < AgentStartedAtMs; }

  // Compares all three times, so a Reset state equals a fresh UpgradeState.
  bool operator==(const UpgradeState&) const = default;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("NodeUpgradeRequestedAtMs", self.NodeUpgradeRequestedAtMs);
    v("PKGInstalledAtMs", self.PKGInstalledAtMs);
    v("AgentStartedAtMs", self.AgentStartedAtMs);
  }
};

struct NodeConfig {
  static constexpr std::string_view kGoName = "NodeConfig";
  int64_t Version = 0;
  uint64_t MaxVMCount = 0;
  std::string Name;
  // HasGroup searches this list only. Node::Groups is a separate list, and a node can be in one
  // and not the other.
  std::vector<NodeGroup> Membership;
  std::string HostName;
  std::string CapacityMode;
  uint64_t VCPUOverride = 0;
  uint64_t RAMOverride = 0;
  std::string LogServerAddr;
  bool UseLogServer = false;
  bool DrainMode = false;

  // Exact match on GroupId, letter case included; false when Membership is empty.
  bool HasGroup(std::string_view groupId) const;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    // These members are passed without JSON options, unlike those of NodeGroup, so the visitor
    // gets only the C++ name.
    v("Version", self.Version);
    v("MaxVMCount", self.MaxVMCount);
    v("Name", self.Name);
    v("Membership", self.Membership);
    v("HostName", self.HostName);
    v("CapacityMode", self.CapacityMode);
    v("VCPUOverride", self.VCPUOverride);
    v("RAMOverride", self.RAMOverride);
    v("LogServerAddr", self.LogServerAddr);
    v("UseLogServer", self.UseLogServer);
    v("DrainMode", self.DrainMode);
  }
};

struct USBDevice {
  static constexpr std::string_view kGoName = "USBDevice";
  std::string Name;
  bool IsBusy = false;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Name", self.Name, {.json = "name"});
    v("IsBusy", self.IsBusy, {.json = "is_busy"});
  }
};

// The agent's words for a VLAN interface's state.
using VLANStatus = std::string;

struct VLANInfo {
  static constexpr std::string_view kGoName = "VLANInfo";
  std::string IfaceName;
  std::string Tag;
  std::string ParentIface;
  VLANStatus Status;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("IfaceName", self.IfaceName, {.json = "interface_name"});
    v("Tag", self.Tag, {.json = "tag"});
    v("ParentIface", self.ParentIface, {.json = "parent_interface"});
    v("Status", self.Status, {.json = "status"});
  }
};

struct Template {
  static constexpr std::string_view kGoName = "Template";
  std::string ID;
  std::string Name;
  std::string Tag;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    // The JSON key is uuid, while the visitor still gets ID as the member's name.
    v("ID", self.ID, {.json = "uuid"});
    v("Name", self.Name, {.json = "name"});
    v("Tag", self.Tag, {.json = "tag"});
  }
};

struct KopaVersion {
  static constexpr std::string_view kGoName = "KopaVersion";
  std::string ProductName;
  std::string Version;
  std::string Build;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("ProductName", self.ProductName, {.json = "product"});
    v("Version", self.Version, {.json = "version"});
    v("Build", self.Build, {.json = "build"});
  }
};

// The full record of one node. CapacityMode, VCPUOverride, RAMOverride and DrainMode exist both
// here and in Config; no method of this struct copies one to the other, so code that changes one
// must decide about the other.
struct Node {
  static constexpr std::string_view kGoName = "Node";
  std::string NodeID;
  std::string NodeName;
  uint64_t CPUCount = 0;
  // Counted in units 1024 times as large as those of VRAM: VRAMUsage multiplies it by 1024 before
  // dividing.
  uint64_t RAM = 0;
  uint64_t VMCount = 0;
  uint64_t VCPUCount = 0;
  uint64_t VRAM = 0;
  float CPUUtilization = 0;
  float RAMUtilization = 0;
  std::string IPAddress;
  // IsActive measures the node's age from this time against the clock; NodeTimestamp plays no part
  // in that.
  Time Timestamp;
  int64_t NodeTimestamp = 0;
  // Assigning it directly skips the old value and changed flag that SetState returns.
  NodeState State;
  UpgradeState Upgrade;
  NodeConfig Config;
  int64_t ProtocolVersion = 0;
  // The type is qualified because the member has the same name and hides the struct inside Node.
  cent_common::KopaVersion KopaVersion;
  std::vector<USBDevice> USBDevices;
  uint64_t DiskSize = 0;
  uint64_t FreeDiskSpace = 0;
  uint64_t KopaDiskUsage = 0;
  std::string HostArch;
  std::vector<Template> Templates;
  std::vector<FullVmInfo> VMs;
  std::string AgentVersion;
  std::vector<std::string> VLANTags;
  bool IgnoreArmVmLimit = false;
  std::string CapacityMode;
  uint64_t VCPUOverride = 0;
  uint64_t RAMOverride = 0;
  bool DrainMode = false;
  // Not what GetCapacity returns: that reads Config.MaxVMCount, and nothing in this struct keeps
  // the two equal.
  uint64_t Capacity = 0;
  std::vector<NodeGroup> Groups;

  // (state before the call, changed).
  std::pair<NodeState, bool> SetState(const NodeState& state);
  // (threshold + VRAM) / (RAM * 1024) in 32-bit arithmetic, at most 1, 0 for 0/0.
  float VRAMUsage(double threshold) const;
  // Searches Groups, not Config.Membership, by exact id.
  bool IsInGroup(std::string_view groupId) const;
  // The last report was applied less than timeout ago.
  bool IsActive(std::chrono::nanoseconds timeout, const Clock& clock = SystemClock()) const;
  // The maximum VM count of the configuration kept inside the node record.
  uint64_t GetCapacity() const { return Config.MaxVMCount; }

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("NodeID", self.NodeID);
    v("NodeName", self.NodeName);
    v("CPUCount", self.CPUCount);
    v("RAM", self.RAM);
    v("VMCount", self.VMCount);
    v("VCPUCount", self.VCPUCount);
    v("VRAM", self.VRAM);
    v("CPUUtilization", self.CPUUtilization);
    v("RAMUtilization", self.RAMUtilization);
    v("IPAddress", self.IPAddress);
    v("Timestamp", self.Timestamp);
    v("NodeTimestamp", self.NodeTimestamp);
    v("State", self.State);
    v("Upgrade", self.Upgrade);
    v("Config", self.Config);
    v("ProtocolVersion", self.ProtocolVersion);
    v("KopaVersion", self.KopaVersion);
    v("USBDevices", self.USBDevices);
    v("DiskSize", self.DiskSize);
    v("FreeDiskSpace", self.FreeDiskSpace);
    v("KopaDiskUsage", self.KopaDiskUsage);
    v("HostArch", self.HostArch);
    v("Templates", self.Templates);
    v("VMs", self.VMs);
    v("AgentVersion", self.AgentVersion);
    v("VLANTags", self.VLANTags);
    v("IgnoreArmVmLimit", self.IgnoreArmVmLimit);
    v("CapacityMode", self.CapacityMode);
    v("VCPUOverride", self.VCPUOverride);
    v("RAMOverride", self.RAMOverride);
    v("DrainMode", self.DrainMode);
    v("Capacity", self.Capacity);
    v("Groups", self.Groups);
  }
};

// The REST API's body for changing a node's configuration; only present
// members change it.
struct ConfigNodeRequest {
  static constexpr std::string_view kGoName = "ConfigNodeRequest";
  // Not optional, since it is not one of the changes; String leaves it out, so a request with only
  // this set gives an empty text.
  std::string NodeID;
  // The optional keeps 0 apart from absent: a present 0 prints "max vm: 0", an absent one prints
  // nothing. The same holds for empty text and false in the members below.
  std::optional<uint64_t> MaxVMCount;
  std::optional<std::string> Name;
  std::optional<std::string> Host;
  std::optional<std::string> CapacityMode;
  std::optional<uint64_t> VCPUOverride;
  std::optional<uint64_t> RAMOverride;
  std::optional<bool> DisableCentralLogging;
  std::optional<bool> DrainMode;

  // The present members for the log: "max vm: 4, enable drain mode: true".
  std::string String() const;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("NodeID", self.NodeID, {.json = "node_id"});
    v("MaxVMCount", self.MaxVMCount, {.json = "max_vm_count"});
    v("Name", self.Name, {.json = "name"});
    v("Host", self.Host, {.json = "host"});
    v("CapacityMode", self.CapacityMode, {.json = "capacity_mode"});
    v("VCPUOverride", self.VCPUOverride, {.json = "vcpu_override"});
    v("RAMOverride", self.RAMOverride, {.json = "ram_override"});
    v("DisableCentralLogging", self.DisableCentralLogging, {.json = "disable_central_logging"});
    v("DrainMode", self.DrainMode, {.json = "drain_mode"});
  }
};

}  // namespace kopa::cent_common
