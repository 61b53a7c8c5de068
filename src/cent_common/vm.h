// What nodes report of their VMs, script outcomes and the on/off switches of
// start options.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/fields.h"
#include "platform/base/time.h"

namespace kopa::cent_common {

// "forceon" or "forceoff" in any letter case; empty for the default.
using ForceOnOffSwitch = std::string;
bool IsForceOn(std::string_view s);
bool IsForceOff(std::string_view s);
// Forced on or off; the empty text is not valid.
bool ForceOnOffSwitchValid(std::string_view s);

// The video controllers a VM may ask for, in this order.
inline constexpr std::array<std::string_view, 2> VmVideoControllerOptions = {"pg", "fbuf"};

struct PortForwardingRule {
  static constexpr std::string_view kGoName = "PortForwardingRule";
  int64_t VmPort = 0;
  int64_t NodePort = 0;
  std::string Protocol;
  std::string Name;
  std::string RuleName;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("VmPort", self.VmPort, {.json = "guest_port"});
    v("NodePort", self.NodePort, {.json = "host_port"});
    v("Protocol", self.Protocol, {.json = "protocol"});
    v("Name", self.Name, {.json = "name"});
    v("RuleName", self.RuleName, {.json = "rule_name", .omitempty = true});
  }
};

struct BriefVmInfo {
  static constexpr std::string_view kGoName = "BriefVmInfo";
  std::string Id;
  std::string Name;
  std::string Status;  // "running", "stopped", "suspended", "failed", "deleted", ...
  std::string Version;
  Time CreationDate;
  Time AccessDate;
  Time StartDate;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Id", self.Id, {.json = "uuid"});
    v("Name", self.Name, {.json = "name", .omitempty = true});
    v("Status", self.Status, {.json = "status"});
    v("Version", self.Version, {.json = "version"});
    v("CreationDate", self.CreationDate, {.json = "creation_date"});
    v("AccessDate", self.AccessDate, {.json = "access_date"});
    v("StartDate", self.StartDate, {.json = "start_date"});
  }
};

struct FullVmInfo {
  static constexpr std::string_view kGoName = "FullVmInfo";
  BriefVmInfo Brief;  // embedded
  int64_t Cpu = 0;
  std::string Ram;
  std::string NodeId;
  std::string HostIp;
  std::string VmIp;
  std::string ImageId;
  std::string Tag;
  int64_t VncPort = 0;
  std::string VncConnectionString;
  std::string VncPassword;
  std::optional<std::vector<PortForwardingRule>> PortForwardingRules;
  Time StopDate;
  Time Timestamp;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("BriefVmInfo", self.Brief, {.embedded = true});
    v("Cpu", self.Cpu, {.json = "cpu_cores"});
    v("Ram", self.Ram, {.json = "ram", .omitempty = true});
    v("NodeId", self.NodeId, {.json = "node_id", .omitempty = true});
    v("HostIp", self.HostIp, {.json = "host_ip", .omitempty = true});
    v("VmIp", self.VmIp, {.json = "ip"});
    v("ImageId", self.ImageId, {.json = "image_id", .omitempty = true});
    v("Tag", self.Tag, {.json = "tag", .omitempty = true});
    v("VncPort", self.VncPort, {.json = "vnc_port"});
    v("VncConnectionString", self.VncConnectionString, {.json = "vnc_connection_string", .omitempty = true});
    v("VncPassword", self.VncPassword, {.json = "vnc_password", .omitempty = true});
    v("PortForwardingRules", self.PortForwardingRules, {.json = "port_forwarding", .omitempty = true});
    v("StopDate", self.StopDate, {.json = "stop_date"});
    v("Timestamp", self.Timestamp, {.json = "timestamp"});
  }
};

// Present and "stopped"; an absent record is not stopped.
bool IsStopped(const std::optional<FullVmInfo>& info);

// The outcome of a script as kept in an instance and shown as JSON.
struct JsonScriptResponse {
  static constexpr std::string_view kGoName = "JsonScriptResponse";
  int64_t ReturnCode = 0;
  std::vector<std::string> Errors;
  bool DidTimeout = false;
  std::string Stdout;
  std::string Stderr;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("ReturnCode", self.ReturnCode, {.json = "return_code"});
    v("Errors", self.Errors, {.json = "errors", .omitempty = true});
    v("DidTimeout", self.DidTimeout, {.json = "did_timeout"});
    v("Stdout", self.Stdout, {.json = "stdout"});
    v("Stderr", self.Stderr, {.json = "stderr"});
  }
};

// The outcome of a script run by a node, as carried inside responses.
struct RunScriptResponse {
  static constexpr std::string_view kGoName = "RunScriptResponse";
  int64_t ReturnCode = 0;
  std::vector<Error> Errors;
  bool DidTimeout = false;
  std::string Stdout;
  std::string Stderr;

  // The same outcome with each error as its text, in order.
  JsonScriptResponse ToJsonReport() const;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("ReturnCode", self.ReturnCode, {.json = "return_code"});
    v("Errors", self.Errors, {.json = "errors"});
    v("DidTimeout", self.DidTimeout, {.json = "did_timeout"});
    v("Stdout", self.Stdout, {.json = "stdout"});
    v("Stderr", self.Stderr, {.json = "stderr"});
  }
};

// One template of the registry's list.
struct VMListItem {
  static constexpr std::string_view kGoName = "VMListItem";
  std::string Id;
  std::string Name;
  int64_t Size = 0;
  std::string Arch;
  int64_t LastPull = 0;
  int64_t LastPush = 0;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Id", self.Id, {.json = "id"});
    v("Name", self.Name, {.json = "name"});
    v("Size", self.Size, {.json = "size"});
    v("Arch", self.Arch, {.json = "arch"});
    v("LastPull", self.LastPull, {.json = "last_pull"});
    v("LastPush", self.LastPush, {.json = "last_push"});
  }
};

}  // namespace kopa::cent_common
