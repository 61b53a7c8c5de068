/*
 * Stands in for the controller core by answering API calls from maps that a test fills and reads
 * directly. The public calls of FakeCore take mu, and the ones that support planned failures then
 * ask planned() before they look at or change state, with ForEachNode asking only at its end.
 * After that come the argument and existence checks, then the change, with ids drawn from one
 * shared counter. Calls of interest are also logged in vectors, some before the checks and some
 * after, which decides whether a refused call shows up there. The in-memory resource backend at
 * the end works the same way with its own mutex and a single failure for its reads.
 */
#include "api/testing/fake_core.h"

#include <algorithm>

#include "platform/gotext/print.h"

namespace kopa::api::testing {

namespace {

using cent_common::Instance;
using cent_common::Node;
using cent_common::NodeGroup;

// Hands over a copy of the instances taken when the stream started.
class VectorStream final : public InstanceStream {
 public:
  // A negative cutAfter means the stream is never cut; StreamVMs passes -1 when no cut is planned.
  VectorStream(std::vector<Instance> instances, int64_t cutAfter, Error cut)
      : instances_(std::move(instances)), cutAfter_(cutAfter), cut_(std::move(cut)) {}
  // Counts the whole snapshot, including instances already handed out and those a cut will hold
  // back.
  int64_t Total() const override { return static_cast<int64_t>(instances_.size()); }
  // Both a normal end and a cut return nullopt, so the caller has to look at Err() afterwards to
  // tell them apart.
  std::optional<Instance> Next() override {
    // The end of the list is tested before the cut. With cutAfter 2 and three instances, two are
    // delivered and the third call sets the error; with only two instances the stream ends without
    // an error.
    if (next_ >= instances_.size()) return std::nullopt;
    if (cutAfter_ >= 0 && static_cast<int64_t>(next_) >= cutAfter_) {
      err_ = cut_;
      return std::nullopt;
    }
    // Moves the instance out of the stream's own copy, which is fine because next_ only goes
    // forward and no slot is read twice.
    return std::move(instances_[next_++]);
  }
  Error Err() const override { return err_; }

 private:
  std::vector<Instance> instances_;
  size_t next_ = 0;
  int64_t cutAfter_;
  Error cut_;
  Error err_;
};

Error macRangeMissing() { return NewError("mac address range is not defined"); }

}  // namespace

// An empty local address falls back to the remote one. The remote string is copied here and moved
// only for initialRemote, which relies on initialLocal being declared first in the class, since
// members are initialised in declaration order.
FakeCore::FakeCore(std::string localRegistry, std::string remoteRegistry)
    : initialLocal(localRegistry.empty() ? remoteRegistry : std::move(localRegistry)),
      initialRemote(std::move(remoteRegistry)) {}

// Planning the same operation again replaces the earlier plan, counter included. The name has to
// match the string the method gives to planned(); methods that never call planned(), such as
// GetStats and the MAC calls, are unaffected.
void FakeCore::Fail(const std::string& operation, Error err, int after) {
  std::lock_guard lock(mu);
  failures[operation] = {after, std::move(err)};
}

// Also drops the planned stream cut. Streams already opened keep theirs, because each one holds
// its own copy of the limit and the error.
void FakeCore::ClearFailures() {
  std::lock_guard lock(mu);
  failures.clear();
  streamCut.reset();
}

// Applies to streams opened from now on and stays in force until ClearFailures. A negative count
// leaves the streams uncut.
void FakeCore::CutStreams(int64_t after, Error err) {
  std::lock_guard lock(mu);
  streamCut = {after, std::move(err)};
}

// Every call uses up one pass, even if the method later fails for another reason such as an
// unknown id. With after = 2, the first two calls take the counter to 1 and 0 and go through; the
// third and later ones get the error, since the entry stays in the map.
Error FakeCore::planned(const std::string& operation) {
  auto it = failures.find(operation);
  if (it == failures.end()) return Error();
  if (it->second.after > 0) {
    --it->second.after;
    return Error();
  }
  return it->second.err;
}

// One counter serves all prefixes, so ids are unique across kinds: a first StartVM gives
// instance-1 and a CreateNodeGroup after it gives group-2. Tests that expect exact ids depend on
// the order of calls.
std::string FakeCore::newId(const std::string& prefix) { return prefix + std::to_string(nextId++); }

// A persisted local address wins, even an empty one, then the start-up value, then the remote
// address. The constructor already copied the remote start-up value into an empty local one, so
// persisting a new remote address changes this result only if both start-up values were empty.
std::string FakeCore::LocalRegAddr() const {
  std::lock_guard lock(mu);
  auto it = settings.find("LocalRegistryAddress");
  if (it != settings.end()) return it->second;
  if (!initialLocal.empty()) return initialLocal;
  it = settings.find("RemoteRegistryAddress");
  return it != settings.end() ? it->second : initialRemote;
}

std::string FakeCore::RemoteRegAddr() const {
  std::lock_guard lock(mu);
  auto it = settings.find("RemoteRegistryAddress");
  return it != settings.end() ? it->second : initialRemote;
}

Error FakeCore::PersistConfigParam(const Context&, const std::string& key, const std::string& value) {
  std::lock_guard lock(mu);
  if (Error err = planned("PersistConfigParam"); !err.ok()) return gotext::Errorf("failed to save config: %w", err);
  settings[key] = value;
  return Error();
}

// Removing a name that was never set succeeds. Once it is removed, the address getters go back to
// the start-up values.
Error FakeCore::UnsetConfigParam(const Context&, const std::string& key) {
  std::lock_guard lock(mu);
  if (Error err = planned("UnsetConfigParam"); !err.ok()) {
    return gotext::Errorf("failed to unset config %q: %w", key, err);
  }
  settings.erase(key);
  return Error();
}

Result<std::map<std::string, std::string>> FakeCore::GetConfig(const Context&) {
  std::lock_guard lock(mu);
  if (Error err = planned("GetConfig"); !err.ok()) return err;
  return settings;
}

// The checks run before anything is recorded, so a refused request neither appears in starts nor
// uses up an id.
Result<std::string> FakeCore::StartVM(const Context&, const StartVMRequest& request) {
  std::lock_guard lock(mu);
  if (Error err = planned("StartVM"); !err.ok()) return err;
  // 9999 is accepted and 10000 refused; a request without a priority skips the check.
  if (request.Priority && *request.Priority > 9999) {
    return cent_common::NewValidationErrorf("priority %d is out of range [0, 9999]", *request.Priority);
  }
  if (!templates.empty() && !templates.contains(request.VmID)) {
    return NewNotFoundError("Template " + request.VmID + " not found");
  }
  starts.push_back(request);
  Instance instance;
  instance.InstanceID = newId("instance-");
  instance.Group = request.Group;
  // A new instance stays in this state until a test changes it in the map; nothing here moves it
  // on by itself.
  instance.State = cent_common::kInstanceStateScheduling;
  instance.SourceVMID = request.VmID;
  instance.Tag = request.Tag;
  instance.Name = request.Name;
  instance.ExternalID = request.ExternalID;
  instance.Metadata = request.Metadata;
  instance.MacAddress = request.MacAddress;
  // A missing group or node id is stored as an empty string, so it can't be told from one that was
  // passed in empty.
  instance.GroupId = request.GroupId.value_or("");
  instance.NodeId = request.NodeID.value_or("");
  instances[instance.InstanceID] = instance;
  return instance.InstanceID;
}

// Copies the instances under the lock, so starts and terminations after this call don't alter a
// stream already open. The order is that of the id strings, which puts instance-10 before
// instance-2.
Result<std::unique_ptr<InstanceStream>> FakeCore::StreamVMs(const Context&) {
  std::lock_guard lock(mu);
  if (Error err = planned("StreamVMs"); !err.ok()) return err;
  std::vector<Instance> all;
  all.reserve(instances.size());
  for (const auto& [id, instance] : instances) all.push_back(instance);
  std::unique_ptr<InstanceStream> stream = std::make_unique<VectorStream>(
      std::move(all), streamCut ? streamCut->first : -1, streamCut ? streamCut->second : Error());
  return stream;
}

Result<Instance> FakeCore::GetVMInstance(const Context&, const std::string& instanceId) {
  std::lock_guard lock(mu);
  if (Error err = planned("GetVMInstance"); !err.ok()) return err;
  auto it = instances.find(instanceId);
  if (it == instances.end()) return NewNotFoundError("instanceId " + instanceId + " not found");
  return it->second;
}

// Only the name, external id and metadata reach the stored instance; other fields that differ,
// such as the state, are ignored. The log in updates keeps the argument whole, so a test can still
// see everything the handler passed.
Error FakeCore::UpdateInstance(const Context&, const Instance& instance) {
  std::lock_guard lock(mu);
  if (Error err = planned("UpdateInstance"); !err.ok()) return err;
  auto it = instances.find(instance.InstanceID);
  if (it == instances.end()) return NewNotFoundError("Instance not found");
  updates.push_back(instance);
  if (instance.Name) it->second.Name = instance.Name;
  if (instance.ExternalID) it->second.ExternalID = instance.ExternalID;
  cent_common::MergeMetadata(it->second.Metadata, instance.Metadata);
  return Error();
}

Error FakeCore::TerminateVM(const Context&, const std::string& instanceId) {
  std::lock_guard lock(mu);
  if (Error err = planned("TerminateVM"); !err.ok()) return err;
  // The erase count doubles as the existence check, so terminating the same instance twice gives a
  // not-found error the second time.
  if (instances.erase(instanceId) == 0) return NewNotFoundError("instanceId " + instanceId + " not found");
  return Error();
}

Error FakeCore::RestartVM(const Context&, const std::string& instanceId, const std::optional<std::string>& usbDevice,
                          const std::optional<std::string>& vncPassword) {
  std::lock_guard lock(mu);
  if (Error err = planned("RestartVM"); !err.ok()) return err;
  if (!instances.contains(instanceId)) return NewNotFoundError("Not found");
  // Only whether a password was given is logged, not its text, and an empty password counts as
  // set. A missing USB device looks the same as an empty one: "instance-1 usb= vnc=set".
  restarts.push_back(instanceId + " usb=" + usbDevice.value_or("") + " vnc=" + (vncPassword ? "set" : "unset"));
  return Error();
}

Result<std::vector<Node>> FakeCore::ListNodes(const Context&) {
  std::lock_guard lock(mu);
  if (Error err = planned("ListNodes"); !err.ok()) return err;
  return nodeList();
}

// Takes no lock itself, because mu is not recursive and both callers already hold it. Nodes come
// out in order of their id.
std::vector<Node> FakeCore::nodeList() const {
  std::vector<Node> out;
  out.reserve(nodes.size());
  for (const auto& [id, node] : nodes) out.push_back(node);
  return out;
}

Error FakeCore::ForEachNode(const Context&, const std::function<void(Node&&)>& each) {
  // A planned failure comes after every node was handed over, as a later
  // page of the store would fail.
  std::vector<Node> all;
  {
    std::lock_guard lock(mu);
    all = nodeList();
  }
  // The callbacks run on a copy with mu released, so they may call back into this core without
  // deadlocking. Changes made to the nodes meanwhile don't show in this pass.
  for (Node& node : all) each(std::move(node));
  std::lock_guard lock(mu);
  return planned("ForEachNode");
}

Result<Node> FakeCore::GetNode(const Context&, const std::string& nodeId) {
  std::lock_guard lock(mu);
  if (Error err = planned("GetNode"); !err.ok()) return err;
  auto it = nodes.find(nodeId);
  if (it == nodes.end()) return cent_common::NewErrorNodeNotFound(nodeId);
  return it->second;
}

Error FakeCore::DeleteNode(const Context&, const std::string& nodeId) {
  std::lock_guard lock(mu);
  if (Error err = planned("DeleteNode"); !err.ok()) return err;
  // This is a plain formatted error, not the node-not-found error GetNode returns, so callers that
  // tell errors apart by kind see a difference.
  if (nodes.erase(nodeId) == 0) return gotext::Errorf("no such node %q", nodeId);
  // Without this, a node added again under the same id would come back with its old groups.
  memberships.erase(nodeId);
  return Error();
}

Result<std::vector<std::string>> FakeCore::ListNodeIDS(const Context&) {
  std::lock_guard lock(mu);
  if (Error err = planned("ListNodeIDS"); !err.ok()) return err;
  std::vector<std::string> ids;
  for (const auto& [id, node] : nodes) ids.push_back(id);
  return ids;
}

// The accepted request is only logged in nodeConfigs; the stored node doesn't change.
Error FakeCore::ConfigNode(const Context&, const std::string& nodeId, const cent_common::ConfigNodeRequest& request) {
  std::lock_guard lock(mu);
  if (Error err = planned("ConfigNode"); !err.ok()) return err;
  if (!nodes.contains(nodeId)) return NewNotFoundError("node " + nodeId + " not found");
  // A missing mode is accepted. The comparison is exact, so "Override" is refused.
  if (request.CapacityMode && *request.CapacityMode != "default" && *request.CapacityMode != "override") {
    return cent_common::NewValidationErrorf("invalid capacity mode %q", *request.CapacityMode);
  }
  nodeConfigs.emplace_back(nodeId, request);
  return Error();
}

Result<NodeGroup> FakeCore::CreateNodeGroup(const Context&, const NodeGroup& group) {
  std::lock_guard lock(mu);
  if (Error err = planned("CreateNodeGroup"); !err.ok()) return err;
  NodeGroup stored = group;
  // Replaces whatever id the caller put in the group; the returned copy carries the new one.
  stored.GroupId = newId("group-");
  groups[stored.GroupId] = stored;
  return stored;
}

Result<std::vector<NodeGroup>> FakeCore::ListNodeGroups(const Context&) {
  std::lock_guard lock(mu);
  if (Error err = planned("ListNodeGroups"); !err.ok()) return err;
  std::vector<NodeGroup> out;
  for (const auto& [id, group] : groups) out.push_back(group);
  return out;
}

Error FakeCore::DeleteNodeGroup(const Context&, const std::string& groupId) {
  std::lock_guard lock(mu);
  if (Error err = planned("DeleteNodeGroup"); !err.ok()) return err;
  groups.erase(groupId);  // as in the controller, removing a group that does not exist succeeds
  return Error();
}

Error FakeCore::UpdateNodeGroup(const Context&, const std::string& groupId, const NodeGroup& group) {
  std::lock_guard lock(mu);
  if (Error err = planned("UpdateNodeGroup"); !err.ok()) return err;
  auto it = groups.find(groupId);
  if (it == groups.end()) return NewNoSuchGroupError(groupId);
  // A group can't be its own fallback. An unknown group is reported first, even when its fallback
  // also names itself.
  if (group.FallbackGroupId == groupId) return controller::NewBadFallbackError();
  // Replaces the group as a whole, so fields left unset in the argument are lost. The id is then
  // put back from groupId, which keeps the map key and the stored id equal whatever the argument
  // held.
  it->second = group;
  it->second.GroupId = groupId;
  return Error();
}

Error FakeCore::AddNodesToGroups(const Context&, const std::string& nodeId, const std::vector<std::string>& groupIds) {
  std::lock_guard lock(mu);
  if (Error err = planned("AddNodesToGroups"); !err.ok()) return err;
  if (!nodes.contains(nodeId)) return cent_common::NewErrorNodeNotFound(nodeId);
  // All the groups are checked before the first one is added, so one unknown id leaves the
  // memberships untouched.
  for (const auto& id : groupIds) {
    if (!groups.contains(id)) return NewNoSuchGroupError(id);
  }
  auto& member = memberships[nodeId];
  for (const auto& id : groupIds) {
    // The search covers ids added earlier in this loop too, so a group named twice in one request
    // is stored once.
    if (std::find(member.begin(), member.end(), id) == member.end()) member.push_back(id);
  }
  return Error();
}

Error FakeCore::RemoveNodeFromGroup(const Context&, const std::string& nodeId,
                                    const std::vector<std::string>& groupIds) {
  std::lock_guard lock(mu);
  if (Error err = planned("RemoveNodeFromGroup"); !err.ok()) return err;
  if (!nodes.contains(nodeId)) return cent_common::NewErrorNodeNotFound(nodeId);
  // As when adding, an unknown group refuses the whole request before anything is removed. A known
  // group the node isn't in passes and has no effect.
  for (const auto& id : groupIds) {
    if (!groups.contains(id)) return NewNoSuchGroupError(id);
  }
  auto& member = memberships[nodeId];
  std::erase_if(member, [&](const std::string& id) {
    return std::find(groupIds.begin(), groupIds.end(), id) != groupIds.end();
  });
  return Error();
}

Result<std::string> FakeCore::DistributeTemplateToNodes(const Context&, const std::string& templateId,
                                                        const std::optional<std::string>& tag,
                                                        const std::optional<uint64_t>& version,
                                                        const std::optional<std::string>& nodeGroupId,
                                                        const std::optional<std::string>& group,
                                                        const std::vector<std::string>& nodeIds) {
  std::lock_guard lock(mu);
  if (Error err = planned("DistributeTemplateToNodes"); !err.ok()) return err;
  // Logged before the checks below, so calls refused by them still appear, unlike in StartVM.
  distributedTo.push_back(nodeIds);
  // The node group id is only checked when no group is given; with both present, an unknown node
  // group id passes.
  if (nodeGroupId && !group && !groups.contains(*nodeGroupId)) return NewNoSuchGroupError(*nodeGroupId);
  if (!templates.empty() && !templates.contains(templateId)) {
    return NewNotFoundError("Template " + templateId + " not found");
  }
  TemplateDistributionStatus status;
  for (const auto& id : nodeIds) {
    auto node = nodes.find(id);
    // Unknown and offline nodes are left out without an error. With one online node, one offline
    // and one unknown, the distribution holds a single entry; the call fails only when no node is
    // left, as with an empty list.
    if (node == nodes.end() || node->second.State == cent_common::kNodeStateOffline) continue;
    status.DistributeNodeStatus[id].NodeID = id;
  }
  if (status.DistributeNodeStatus.empty()) return ErrNoNodesToDistribute();
  status.Request.ID = newId("distribution-");
  status.Request.TemplateID = templateId;
  status.Request.Group = group;
  status.Request.Tag = tag;
  status.Request.Version = version;
  // A fixed time keeps responses that contain it the same from run to run.
  status.Request.Time = Time::FromUnix(1'700'000'000);
  distributions[status.Request.ID] = status;
  // The map sorts ids as text, so distribution-10 comes before distribution-9; this list keeps the
  // real order for GetAllDistributeStatuses.
  distributionOrder.push_back(status.Request.ID);
  return status.Request.ID;
}

Result<TemplateDistributionStatus> FakeCore::GetDistributeStatus(const Context&, const std::string& requestId) {
  std::lock_guard lock(mu);
  if (Error err = planned("GetDistributeStatus"); !err.ok()) return err;
  auto it = distributions.find(requestId);
  if (it == distributions.end()) return ErrDistributeRequestNotFound();
  return it->second;
}

Result<std::vector<TemplateDistributionStatus>> FakeCore::GetAllDistributeStatuses(const Context&) {
  std::lock_guard lock(mu);
  if (Error err = planned("GetAllDistributeStatuses"); !err.ok()) return err;
  std::vector<TemplateDistributionStatus> out;
  // Walks the order list backwards to give the newest first. Cancelled distributions stay in that
  // list but are gone from the map, hence the lookup before each one is added.
  for (auto id = distributionOrder.rbegin(); id != distributionOrder.rend(); ++id) {
    if (auto it = distributions.find(*id); it != distributions.end()) out.push_back(it->second);
  }
  return out;
}

Result<DistributeRequestStatus> FakeCore::GetDistributionRequest(const Context&, const std::string& requestId) {
  std::lock_guard lock(mu);
  if (Error err = planned("GetDistributionRequest"); !err.ok()) return err;
  auto it = distributions.find(requestId);
  if (it == distributions.end()) return ErrDistributeRequestNotFound();
  return it->second.Request;
}

Result<std::string> FakeCore::CancelTemplateDistribution(const Context&, const std::string& requestId,
                                                         const DistributeRequestStatus&) {
  std::lock_guard lock(mu);
  if (Error err = planned("CancelTemplateDistribution"); !err.ok()) return err;
  if (distributions.erase(requestId) == 0) return ErrDistributeRequestNotFound();
  // The id returned names the cancellation, not the distribution, and is not stored, so no status
  // can be looked up with it.
  return newId("cancel-");
}

// Counts the nodes that would get a request, without taking the template off them, so a repeated
// call gives the same result.
Result<TemplateDeletion> FakeCore::DeleteTemplateFromNodes(const Context&, const std::string& templateId,
                                                           const std::vector<std::string>& nodeIds) {
  std::lock_guard lock(mu);
  if (Error err = planned("DeleteTemplateFromNodes"); !err.ok()) return err;
  removedFrom.push_back(nodeIds);
  TemplateDeletion sent;
  for (const auto& [id, node] : nodes) {
    // An empty list selects all nodes. Ids that match no node are ignored, because the loop goes
    // over the stored nodes and not over the request.
    if (!nodeIds.empty() && std::find(nodeIds.begin(), nodeIds.end(), id) == nodeIds.end()) continue;
    bool holds = std::any_of(node.Templates.begin(), node.Templates.end(),
                             [&](const cent_common::Template& t) { return t.ID == templateId; });
    if (!holds) continue;
    ++sent.RequestsSent;
    sent.NodeIds.push_back(id);
  }
  return sent;
}

Result<std::string> FakeCore::SaveImage(const Context&, const SaveImageRequest& request) {
  std::lock_guard lock(mu);
  if (Error err = planned("SaveImage"); !err.ok()) return err;
  saveRequests.push_back(request);
  auto it = instances.find(request.InstanceID);
  if (it == instances.end()) return NewNotFoundError("Instance not found");
  // StartVM leaves instances in the scheduling state, so a test has to set this state in the map
  // before a save can succeed. The request was already logged above, even if it is refused here.
  if (it->second.State != cent_common::kInstanceStateStarted) {
    return NewUnexpectedStateError("Instance " + request.InstanceID + " is not in 'Started' State");
  }
  SaveImageStatus status;
  status.ID = newId("save-");
  status.Status = "pending";
  status.Group = it->second.Group.value_or("");
  // The save's own id is repeated inside the nested request, so both places must stay equal.
  status.Request.RequestId = status.ID;
  status.Request.InstanceID = request.InstanceID;
  status.Request.TemplateID = request.TargetVMID;
  status.Request.NewTemplateName = request.NewTemplateName;
  status.Request.Tag = request.Tag;
  saves[status.ID] = status;
  return status.ID;
}

Result<std::optional<SaveImageStatus>> FakeCore::GetSaveImageStatus(const Context&, const std::string& requestId) {
  std::lock_guard lock(mu);
  if (Error err = planned("GetSaveImageStatus"); !err.ok()) return err;
  auto it = saves.find(requestId);
  // An unknown id is a success with an empty value, not an error, unlike the distribution lookups;
  // callers have to check the optional as well as the result.
  if (it == saves.end()) return std::optional<SaveImageStatus>();
  return std::optional<SaveImageStatus>(it->second);
}

Result<std::vector<SaveImageStatus>> FakeCore::ListSaveImageStatus(const Context&) {
  std::lock_guard lock(mu);
  if (Error err = planned("ListSaveImageStatus"); !err.ok()) return err;
  std::vector<SaveImageStatus> out;
  for (const auto& [id, status] : saves) out.push_back(status);
  return out;
}

std::map<std::string, TaskStats> FakeCore::GetStats(const Context&) {
  std::lock_guard lock(mu);
  return stats;
}

Result<std::map<std::string, AggregatedUSBDevice>> FakeCore::ListUsbDevices(const Context&) {
  std::lock_guard lock(mu);
  if (Error err = planned("ListUsbDevices"); !err.ok()) return err;
  std::map<std::string, AggregatedUSBDevice> out;
  for (const auto& [id, node] : nodes) {
    for (const auto& device : node.USBDevices) {
      auto& counts = out[device.Name];
      // Devices are added up by name over all nodes: one busy and one free device of the same name
      // on two nodes give Busy 1 and Available 1.
      ++(device.IsBusy ? counts.Busy : counts.Available);
    }
  }
  return out;
}

Result<std::vector<std::string>> FakeCore::ListVLANs(const Context&) {
  std::lock_guard lock(mu);
  if (Error err = planned("ListVLANs"); !err.ok()) return err;
  // The set merges tags that several nodes share and returns them sorted.
  std::set<std::string> tags;
  for (const auto& [id, node] : nodes) tags.insert(node.VLANTags.begin(), node.VLANTags.end());
  return std::vector<std::string>(tags.begin(), tags.end());
}

// The MAC calls don't ask planned(); leaving macRange false is how a test makes them fail.
Error FakeCore::FillMacAddressRangeIfDefined(const Context&) {
  std::lock_guard lock(mu);
  if (!macRange) return macRangeMissing();
  // Adds sixteen addresses, with last bytes 00 to 0f. Filling again adds no duplicates, and other
  // addresses a test put in the pool stay.
  for (int i = 0; i < 16; ++i) macPool.insert(gotext::Sprintf("02:00:00:00:00:%02x", i));
  return Error();
}

Error FakeCore::PurgeMacAddresses(const Context&) {
  std::lock_guard lock(mu);
  if (!macRange) return macRangeMissing();
  // Empties the pool only; the addresses in macInUse and the range flag stay.
  macPool.clear();
  return Error();
}

Result<std::vector<std::string>> FakeCore::ListMacAddresses(const Context&, int64_t limit, const std::string& last) {
  std::lock_guard lock(mu);
  if (!macRange) return macRangeMissing();
  std::vector<std::string> page;
  // The page starts after last, which itself need not be in the pool. In a filled pool, last
  // ending in 03 with limit 2 gives the addresses ending in 04 and 05; a limit of zero or less
  // gives an empty page.
  for (auto it = macPool.upper_bound(last); it != macPool.end() && static_cast<int64_t>(page.size()) < limit; ++it) {
    page.push_back(*it);
  }
  return page;
}

Result<int64_t> FakeCore::CountMacAddresses(const Context&) {
  std::lock_guard lock(mu);
  if (!macRange) return macRangeMissing();
  return static_cast<int64_t>(macPool.size());
}

Result<int64_t> FakeCore::CountInUse(const Context&) {
  std::lock_guard lock(mu);
  if (!macRange) return macRangeMissing();
  return static_cast<int64_t>(macInUse.size());
}

// Logs one list of node ids per call, in the order given, and leaves the stored nodes alone. A
// call without nodes still adds an empty list.
Error FakeCore::ForceUpdateAgents(const Context&, const std::vector<Node>& toUpgrade) {
  std::lock_guard lock(mu);
  if (Error err = planned("ForceUpdateAgents"); !err.ok()) return err;
  std::vector<std::string> ids;
  for (const auto& node : toUpgrade) ids.push_back(node.NodeID);
  upgraded.push_back(std::move(ids));
  return Error();
}

// Stays in force until replaced; passing an Error that is ok makes the reads work again.
void MemoryResourceBackend::FailWith(Error err) {
  std::lock_guard lock(mu_);
  failure_ = std::move(err);
}

Error MemoryResourceBackend::Delete(const std::string& group) {
  std::lock_guard lock(mu_);
  lists_.erase(group);
  return failure_;
}

Result<auth::resource::Resources> MemoryResourceBackend::Get(const std::string& group) {
  std::lock_guard lock(mu_);
  if (!failure_.ok()) return failure_;
  auto it = lists_.find(group);
  // A group without a list reads as an empty one, not as an error.
  return it == lists_.end() ? auth::resource::Resources() : it->second;
}

Result<std::map<std::string, auth::resource::Resources>> MemoryResourceBackend::GetAll() {
  std::lock_guard lock(mu_);
  if (!failure_.ok()) return failure_;
  return lists_;
}

// Replaces the group's whole list and doesn't consult the planned failure, so a test can still
// store lists while reads fail.
Error MemoryResourceBackend::Set(const std::string& group, const auth::resource::Resources& resources,
                                 const std::string&) {
  std::lock_guard lock(mu_);
  lists_[group] = resources;
  return Error();
}

// Every call makes a new queue that the backend doesn't keep, so later changes through Set or
// Delete send no events to it.
db::WatchQueue MemoryResourceBackend::Watch() {
  return std::make_shared<platform::etcd::HandoverQueue<cent_common::DBEvent>>();
}

// Set replaces the whole list, so the current entries are read first and the new one is appended.
// Granting twice on the same node leaves two entries instead of merging their permissions.
void MemoryResources::Grant(const std::string& group, const std::string& nodeId, std::vector<std::string> permissions) {
  auto list = controller->Get(group);
  auth::resource::Resources resources = list.ok() ? *list : auth::resource::Resources();
  resources.push_back({nodeId, "id", "node", std::move(permissions)});
  (void)controller->Set(group, std::move(resources));
}

}  // namespace kopa::api::testing
