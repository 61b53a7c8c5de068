/*
 * Checks the start options of a VM and stops at the first failure, so the order of the checks
 * decides which error a caller sees. Causes are wrapped with %w on the way up: a bad port in a
 * list carries the rule's index, then the field, then the parser's error. An absent HostIP or
 * HostPort is skipped, while a present empty one is checked and refused.
 */
#include "cent_common/opts/opts.h"

#include <arpa/inet.h>

#include <array>

#include "platform/gotext/print.h"
#include "platform/gotext/strconv.h"

namespace kopa::cent_common::opts {
namespace {

Error MissingArgument(std::string_view name) { return gotext::Errorf("missing required argument %q", name); }

// A port is an unsigned decimal number that fits 16 bits.
Error ValidatePort(std::string_view field, const std::string& port) {
  // Base 10 and 16 bits admit 0 to 65535; "65536" and "0x16" fail.
  auto parsed = gotext::ParseUint(port, 10, 16);
  if (parsed.ok()) return Error();
  return gotext::Errorf("invalid %s %q: %w", field, port, parsed.error());
}

// An IPv4 or IPv6 address in text form, without zone.
bool IsIPAddress(const std::string& text) {
  // Room for an IPv6 address, the larger of the two results; only the return value is used.
  std::array<unsigned char, 16> buf;
  return inet_pton(AF_INET, text.c_str(), buf.data()) == 1 || inet_pton(AF_INET6, text.c_str(), buf.data()) == 1;
}

}  // namespace

Error ValidateDiskSize(std::string_view size) {
  size_t digits = 0;
  while (digits < size.size() && size[digits] >= '0' && size[digits] <= '9') ++digits;
  // Also keeps the size[0] below from reading an empty text.
  if (digits == 0) return NewError("missing numeric prefix");
  if (size[0] == '0') return NewError("leading zero is not allowed");
  if (digits == size.size()) return Error();
  char unit = size[digits];
  if (unit != 'T' && unit != 'G' && unit != 'M' && unit != 'K') {
    return NewError("suffix must be an uppercase letter T, G, M or K");
  }
  // For "100GB" digits is 3 and G is a valid unit, but 4 is not 5, so it ends here.
  if (digits + 1 != size.size()) return NewError("suffix must be a single letter");
  return Error();
}

Error Disk::Validate() const {
  if (Size.empty()) return MissingArgument("size");
  if (Error err = ValidateDiskSize(Size); !err.ok()) return gotext::Errorf("invalid size %q: %w", Size, err);
  return Error();
}

bool NetworkModeValid(std::string_view mode) {
  return mode == "shared" || mode == "host" || mode == "bridge" || mode == "disconnected";
}

Error PortForwarding::Validate() const {
  if (Name.empty()) return MissingArgument("name");
  if (GuestPort.empty()) return MissingArgument("guest_port");
  if (Error err = ValidatePort("guest_port", GuestPort); !err.ok()) return err;
  if (HostIP && !IsIPAddress(*HostIP)) return gotext::Errorf("invalid host_ip %q", *HostIP);
  if (HostPort) {
    if (Error err = ValidatePort("host_port", *HostPort); !err.ok()) return err;
  }
  return Error();
}

Error ValidatePortForwardingOverride(const PortForwardingOverride& rules) {
  for (size_t i = 0; i < rules.size(); ++i) {
    if (Error err = rules[i].Validate(); !err.ok()) {
      return gotext::Errorf("invalid port forwarding rule at index %d: %w", i, err);
    }
  }
  return Error();
}

}  // namespace kopa::cent_common::opts
