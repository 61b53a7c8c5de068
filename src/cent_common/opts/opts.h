// Start options of a VM: disk, network mode and port forwarding, with the
// checks the REST API and the controller apply to them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/fields.h"

namespace kopa::cent_common::opts {

// A disk size such as "100G": a decimal number and an optional unit T, G, M or K.
using DiskSize = std::string;

// Nil when the size reads; otherwise why not ("missing numeric prefix", ...).
Error ValidateDiskSize(std::string_view size);

struct Disk {
  static constexpr std::string_view kGoName = "Disk";
  std::optional<bool> SkipContainerResize;
  DiskSize Size;

  // No size and no resize choice.
  bool Empty() const { return Size.empty() && !SkipContainerResize.has_value(); }
  // Resizing is the default; only a present true choice skips it.
  bool IsContainerResizeRequested() const { return !SkipContainerResize.value_or(false); }
  Error Validate() const;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("SkipContainerResize", self.SkipContainerResize, {.json = "skip_container_resize", .omitempty = true});
    v("Size", self.Size, {.json = "size"});
  }
};

// "shared", "host", "bridge" or "disconnected"; empty for the default.
using NetworkMode = std::string;

// Exactly one of the four modes (letter case counts).
bool NetworkModeValid(std::string_view mode);

struct PortForwarding {
  static constexpr std::string_view kGoName = "PortForwarding";
  std::string Name;
  std::string GuestPort;
  std::optional<std::string> HostIP;
  std::optional<std::string> HostPort;

  Error Validate() const;
  bool operator==(const PortForwarding&) const = default;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Name", self.Name, {.json = "name"});
    v("GuestPort", self.GuestPort, {.json = "guest_port"});
    v("HostIP", self.HostIP, {.json = "host_ip", .omitempty = true});
    v("HostPort", self.HostPort, {.json = "host_port", .omitempty = true});
  }
};

// Rules that replace a template's port forwarding. An absent list (no
// override) differs from a present list with no rules (forward nothing).
using PortForwardingOverride = std::vector<PortForwarding>;

// The first failing rule, as "invalid port forwarding rule at index <i>: <why>".
Error ValidatePortForwardingOverride(const PortForwardingOverride& rules);

struct PortForwardingOverrideWrapper {
  static constexpr std::string_view kGoName = "PortForwardingOverrideWrapper";
  PortForwardingOverride Rules;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Rules", self.Rules, {.json = "rules"});
  }
};

}  // namespace kopa::cent_common::opts
