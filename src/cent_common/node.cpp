/*
 * Implements the state changes and derived values of the node records. The upgrade steps gate each
 * other: Request must succeed before SetPKGInstalled can, and that before SetAgentStarted can; a
 * refused step returns false and changes nothing. No method takes a lock, so threads that share a
 * record must order their calls themselves.
 */
#include "cent_common/node.h"

#include <algorithm>
#include <cmath>

namespace kopa::cent_common {

void UpgradeState::Reset() {
  NodeUpgradeRequestedAtMs = 0;
  PKGInstalledAtMs = 0;
  AgentStartedAtMs = 0;
}

bool UpgradeState::Request(const Time& at) {
  if (IsRequested()) return false;
  NodeUpgradeRequestedAtMs = at.UnixMilli();
  return true;
}

bool UpgradeState::SetPKGInstalled(const Time& at) {
  if (!IsRequested()) return false;
  PKGInstalledAtMs = at.UnixMilli();
  return true;
}

bool UpgradeState::SetAgentStarted(const Time& at) {
  if (!IsPKGInstalled()) return false;
  int64_t ms = at.UnixMilli();
  // Compares with the last stored start, not the installation, so a start older than the
  // installation can be accepted.
  if (ms < AgentStartedAtMs) return false;
  AgentStartedAtMs = ms;
  return true;
}

bool NodeConfig::HasGroup(std::string_view groupId) const {
  return std::any_of(Membership.begin(), Membership.end(), [&](const NodeGroup& g) { return g.GroupId == groupId; });
}

std::pair<NodeState, bool> Node::SetState(const NodeState& state) {
  // A reference to State itself is equal and returns here, before the move below could empty it.
  if (State == state) return {State, false};
  NodeState old = std::move(State);
  State = state;
  return {old, true};
}

float Node::VRAMUsage(double threshold) const {
  // RAM 16 and VRAM 8192 give 8192 / 16384 = 0.5. With RAM 0 a positive numerator gives infinity,
  // capped at 1 below.
  float usage = (static_cast<float>(threshold) + static_cast<float>(VRAM)) / (static_cast<float>(RAM) * 1024.0f);
  if (std::isnan(usage)) return 0;
  return usage > 1 ? 1 : usage;
}

bool Node::IsInGroup(std::string_view groupId) const {
  return std::any_of(Groups.begin(), Groups.end(), [&](const NodeGroup& g) { return g.GroupId == groupId; });
}

bool Node::IsActive(std::chrono::nanoseconds timeout, const Clock& clock) const {
  return clock.Now().Sub(Timestamp) < timeout;
}

std::string ConfigNodeRequest::String() const {
  std::string out;
  auto part = [&out](std::string text) {
    if (!out.empty()) out += ", ";
    out += text;
  };
  auto boolText = [](bool b) { return std::string(b ? "true" : "false"); };
  if (MaxVMCount) part("max vm: " + std::to_string(*MaxVMCount));
  if (Name) part("name: " + *Name);
  if (Host) part("host: " + *Host);
  if (CapacityMode) part("capacity mode: " + *CapacityMode);
  if (VCPUOverride) part("cpu override: " + std::to_string(*VCPUOverride));
  if (RAMOverride) part("ram override: " + std::to_string(*RAMOverride));
  if (DisableCentralLogging) part("disable central logging: " + boolText(*DisableCentralLogging));
  if (DrainMode) part("enable drain mode: " + boolText(*DrainMode));
  return out;
}

}  // namespace kopa::cent_common
