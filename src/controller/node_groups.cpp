// Node groups: named groups of nodes under "groups/<id>", each with an
// optional fallback group that takes start requests while the group is
// full. A node's membership lives in its configuration record (and reaches
// the node with the next push); capacity and deletion go by the membership
// the nodes report.
#include <algorithm>
#include <set>

#include "controller/controller.h"
#include "klog/klog.h"
#include "platform/gotext/print.h"
#include "utils/random.h"

namespace kopa::controller {
namespace {

using cent_common::NodeConfig;
using cent_common::NodeGroup;

// Both prefixes serve two uses, building one record's key and reading all records of a kind, so
// they must match the stored spelling exactly: group keys have no leading slash, configuration
// keys do.
constexpr std::string_view kGroupsPrefix = "groups/";
constexpr std::string_view kConfigsPrefix = "/nodeConfiguration/";

std::string groupKey(const std::string& id) { return std::string(kGroupsPrefix) + id; }

}  // namespace

// The caller's GroupId is overwritten with a fresh UUID, so creating a group does not replace one
// the caller happens to name. The returned copy is how the caller learns the id.
Result<NodeGroup> Controller::CreateNodeGroup(NodeGroup group, const Context& ctx) {
  auto id = utils::MakeUUID();
  if (!id.ok()) return id.error();
  group.GroupId = *id;
  if (Error err = dao.ForRequest(ctx)->Set(groupKey(group.GroupId), group); !err.ok()) return err;
  return group;
}

Result<std::vector<NodeGroup>> Controller::ListNodeGroupsOrError(const Context& ctx) {
  auto stored = dao.ForRequest(ctx)->GetManyByPrefix(std::string(kGroupsPrefix), 0);
  if (!stored.ok()) return stored.error();
  std::vector<NodeGroup> groups;
  for (const auto& [key, raw] : stored->values) {
    NodeGroup group;
    // A record that does not decode is logged and left out, so one bad record does not hide the
    // other groups. Only a failed read fails the whole call.
    if (Error err = dao.Decode(raw, group); !err.ok()) {
      klog::Error("error decoding node group ", key, ": ", err);
      continue;
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

// Keeps three outcomes apart: an error when the read fails, an empty optional when there is no
// such group, and the group itself. An id that cannot be part of a key counts as absent, without a
// read.
Result<std::optional<NodeGroup>> Controller::GetNodeGroup(const std::string& groupID, const Context& ctx) {
  if (!db::CheckKeyElement("group id", groupID).ok()) return std::optional<NodeGroup>();
  NodeGroup group;
  auto found = dao.ForRequest(ctx)->Get(groupKey(groupID), group);
  if (!found.ok()) return found.error();
  if (!*found) return std::optional<NodeGroup>();
  return std::optional<NodeGroup>(std::move(group));
}

Error Controller::DeleteNodeGroup(const std::string& groupID, const Context& ctx) {
  // A failed read of the nodes is no licence to delete an occupied group.
  auto nodes = ListNodesOrError(ctx);
  if (!nodes.ok()) return nodes.error();
  // Only a node whose stored state is Active holds the group; the first one found is named in the
  // error.
  for (const cent_common::Node& node : *nodes) {
    if (node.State == cent_common::kNodeStateActive && node.IsInGroup(groupID)) {
      return NewOccupiedGroupError(node.NodeID);
    }
  }
  if (!db::CheckKeyElement("group id", groupID).ok()) return Error();  // names no group
  return dao.ForRequest(ctx)->Remove(groupKey(groupID));
}

// The group must already exist, so an update never creates one, and the groupID argument wins over
// the id inside the group. Only the group's own record is written; copies held in node
// configurations are not touched here.
Error Controller::UpdateNodeGroup(const std::string& groupID, NodeGroup group, const Context& ctx) {
  auto stored = GetNodeGroup(groupID, ctx);
  if (!stored.ok()) return stored.error();
  if (!*stored) return NewNoSuchGroupError(groupID);
  // Refuses only a direct loop. A longer one, A to B to A, is accepted, and getFallbackGroup has
  // to stop at it.
  if (group.FallbackGroupId == groupID) return NewBadFallbackError();
  group.GroupId = groupID;
  return dao.ForRequest(ctx)->Set(groupKey(groupID), group);
}

// All or nothing: the first id that is missing or cannot be read ends the lookup, so callers check
// every id before they touch a node's configuration.
Result<std::vector<NodeGroup>> Controller::lookUpGroups(const std::vector<std::string>& groupIDs, const Context& ctx) {
  std::vector<NodeGroup> groups;
  for (const std::string& id : groupIDs) {
    auto group = GetNodeGroup(id, ctx);
    if (!group.ok()) return group.error();
    if (!*group) return NewNoSuchGroupError(id);
    groups.push_back(std::move(**group));
  }
  return groups;
}

Error Controller::AddNodesToGroups(const std::string& nodeID, const std::vector<std::string>& groupIDs,
                                   const Context& ctx) {
  auto groups = lookUpGroups(groupIDs, ctx);
  if (!groups.ok()) return groups.error();
  return editNodeConfig(nodeID, ctx, [&](NodeConfig& config) -> Result<bool> {
           if (config.Membership.empty()) {
             config.Membership = *groups;
           } else {
             const size_t before = config.Membership.size();
             // For a member of A asked to join A and B, only B is appended and the size goes from
             // 1 to 2. Asked to join A alone, the size stays 1 and the version is not raised.
             for (const NodeGroup& group : *groups) {
               if (!config.HasGroup(group.GroupId)) config.Membership.push_back(group);
             }
             if (config.Membership.size() == before) return false;
           }
           ++config.Version;
           return true;
         })
      .error();
}

Error Controller::RemoveNodeFromGroup(const std::string& nodeID, const std::vector<std::string>& groupIDs,
                                      const Context& ctx) {
  // The groups found are not used: the lookup only makes an unknown id fail before the
  // configuration is edited.
  if (auto groups = lookUpGroups(groupIDs, ctx); !groups.ok()) return groups.error();
  const std::set<std::string> leaving(groupIDs.begin(), groupIDs.end());
  return editNodeConfig(nodeID, ctx, [&](NodeConfig& config) -> Result<bool> {
           // remove_if only moves the kept groups to the front, so the tail must still be erased.
           auto gone = std::remove_if(config.Membership.begin(), config.Membership.end(),
                                      [&](const NodeGroup& g) { return leaving.contains(g.GroupId); });
           if (gone == config.Membership.end()) return false;
           config.Membership.erase(gone, config.Membership.end());
           ++config.Version;
           return true;
         })
      .error();
}

Result<uint64_t> Controller::GetNumInstanceForGroup(const std::string& groupID) {
  uint64_t count = 0;
  Error err = forEachInstance([&](const cent_common::Instance& instance) {
    if (instance.GroupId == groupID && instance.State != cent_common::kInstanceStateTerminated) ++count;
  });
  if (!err.ok()) return err;
  return count;
}

// Sums MaxVMCount over active members. Two active members with 10 and 5 and a third in drain mode
// give 15. A node whose configuration is missing or does not decode adds nothing.
Result<uint64_t> Controller::GetGroupCapactiy(const std::string& groupID) {
  auto nodes = ListNodesOrError();
  if (!nodes.ok()) return nodes.error();
  // One read of every configuration rather than one per member.
  auto configs = dao.GetManyByPrefix(std::string(kConfigsPrefix), 0);
  if (!configs.ok()) return configs.error();
  uint64_t capacity = 0;
  for (const cent_common::Node& node : *nodes) {
    if (node.State != cent_common::kNodeStateActive || !node.IsInGroup(groupID)) continue;
    auto raw = configs->values.find(std::string(kConfigsPrefix) + node.NodeID);
    NodeConfig config;
    if (raw == configs->values.end() || !dao.Decode(raw->second, config).ok()) continue;
    capacity += config.MaxVMCount;
  }
  return capacity;
}

Result<bool> Controller::IsGroupAtFullCapacity(const std::string& groupID) {
  auto instances = GetNumInstanceForGroup(groupID);
  if (!instances.ok()) return instances.error();
  auto capacity = GetGroupCapactiy(groupID);
  if (!capacity.ok()) return capacity.error();
  // A group without active members has capacity 0 and counts as full even with no instances, since
  // 0 >= 0.
  return *instances >= *capacity;
}

// Follows the fallbacks from groupID and returns the first group with room, which may be groupID
// itself. If A and B are full and C has no fallback, C is returned without a capacity check. A
// fallback naming a missing group gives an empty result.
Result<std::optional<NodeGroup>> Controller::getFallbackGroup(const std::string& groupID) {
  std::set<std::string> visited;
  std::string current = groupID;
  for (;;) {
    auto group = GetNodeGroup(current);
    if (!group.ok() || !*group) return group;
    visited.insert(current);
    const std::optional<std::string>& fallback = (*group)->FallbackGroupId;
    // A chain that comes back to a group already seen ends here.
    if (!fallback || visited.contains(*fallback)) return group;
    // Asked only once a fallback is known to exist, because the answer reads the instances, nodes
    // and configurations.
    auto full = IsGroupAtFullCapacity(current);
    if (!full.ok()) return full.error();
    if (!*full) return group;
    current = *fallback;
  }
}

}  // namespace kopa::controller
