// The views of the controller and of nodes that the status and node
// endpoints answer with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cent_common/node.h"
#include "platform/base/fields.h"
#include "platform/base/time.h"

namespace kopa::api {

// Holds the two records that the status and node endpoints write as JSON. Fields hands each member
// to a visitor together with its JSON key, so a member that Fields leaves out never reaches the
// client. StatusResponse is filled by position in controllerStatus, and as its members are all
// strings, reordering them would compile and silently swap values. NodeInfo is filled from a
// stored node by ToNodeInfo.
struct StatusResponse {
  static constexpr std::string_view kGoName = "StatusResponse";
  std::string Status;
  std::string Version;
  std::string RegistryAddress;
  std::string RegistryStatus;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Status", self.Status, {.json = "status"});
    v("Version", self.Version, {.json = "version"});
    v("RegistryAddress", self.RegistryAddress, {.json = "registry_address"});
    v("RegistryStatus", self.RegistryStatus, {.json = "registry_status"});
  }
};

// One node as the REST API shows it.
struct NodeInfo {
  static constexpr std::string_view kGoName = "NodeInfo";
  std::string NodeID;
  std::string NodeName;
  // The numbers start at zero, so a view that is only partly filled has defined values.
  uint64_t CPU = 0;
  uint64_t RAM = 0;
  uint64_t VMCount = 0;
  uint64_t VCPUCount = 0;
  uint64_t VRAM = 0;
  float CPUUtilization = 0;
  // Computed by ToNodeInfo from the node and the VRAM threshold, unlike CPUUtilization, which is
  // copied.
  float RAMUtilization = 0;
  std::string IPAddress;
  std::string State;
  uint64_t Capacity = 0;
  std::vector<cent_common::NodeGroup> Groups;
  cent_common::KopaVersion KopaVersion;
  std::vector<cent_common::USBDevice> USBDevices;
  std::string CapacityMode;
  uint64_t VCPUOverride = 0;
  uint64_t RAMOverride = 0;
  uint64_t DiskSize = 0;
  uint64_t FreeDiskSpace = 0;
  uint64_t KopaDiskUsage = 0;
  std::string HostArch;
  std::vector<cent_common::Template> Templates;
  // Comes from the node's Timestamp, while the Timestamp member below comes from its
  // NodeTimestamp. The names cross over, so take care when changing either.
  Time LastUpdated;
  int64_t Timestamp = 0;
  std::vector<std::string> VLANs;
  std::string AgentVersion;

  // Clients depend on these keys, and some differ from the member names, such as cpu_count for CPU
  // and cpu_util for CPUUtilization. The four lists are left out when empty, so a node without
  // groups has no groups key. Numbers and strings are written even when zero or empty.
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("NodeID", self.NodeID, {.json = "node_id"});
    v("NodeName", self.NodeName, {.json = "node_name"});
    v("CPU", self.CPU, {.json = "cpu_count"});
    v("RAM", self.RAM, {.json = "ram"});
    v("VMCount", self.VMCount, {.json = "vm_count"});
    v("VCPUCount", self.VCPUCount, {.json = "vcpu_count"});
    v("VRAM", self.VRAM, {.json = "vram"});
    v("CPUUtilization", self.CPUUtilization, {.json = "cpu_util"});
    v("RAMUtilization", self.RAMUtilization, {.json = "ram_util"});
    v("IPAddress", self.IPAddress, {.json = "ip_address"});
    v("State", self.State, {.json = "state"});
    v("Capacity", self.Capacity, {.json = "capacity"});
    v("Groups", self.Groups, {.json = "groups", .omitempty = true});
    v("KopaVersion", self.KopaVersion, {.json = "kopa_version"});
    v("USBDevices", self.USBDevices, {.json = "usb_devices", .omitempty = true});
    v("CapacityMode", self.CapacityMode, {.json = "capacity_mode"});
    v("VCPUOverride", self.VCPUOverride, {.json = "vcpu_override"});
    v("RAMOverride", self.RAMOverride, {.json = "ram_override"});
    v("DiskSize", self.DiskSize, {.json = "disk_size"});
    v("FreeDiskSpace", self.FreeDiskSpace, {.json = "free_disk_space"});
    v("KopaDiskUsage", self.KopaDiskUsage, {.json = "kopa_disk_usage"});
    v("HostArch", self.HostArch, {.json = "host_arch"});
    v("Templates", self.Templates, {.json = "templates", .omitempty = true});
    v("LastUpdated", self.LastUpdated, {.json = "last_updated"});
    v("Timestamp", self.Timestamp, {.json = "timestamp"});
    v("VLANs", self.VLANs, {.json = "vlans", .omitempty = true});
    v("AgentVersion", self.AgentVersion, {.json = "agent_version"});
  }
};

// The view of node; its RAM utilisation is computed with vramThreshold.
NodeInfo ToNodeInfo(const cent_common::Node& node, double vramThreshold);

}  // namespace kopa::api
