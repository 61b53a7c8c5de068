// The process's controller behind the interface the REST handlers call.
#pragma once

#include "api/core.h"
#include "controller/controller.h"

namespace kopa::api {

// Hands each operation to the controller, with the request's context where
// the controller takes one (the store deadline of its reads and deciding
// writes; the registry calls of starts, distributions and saves).
class ControllerAdapter final : public ControllerCore {
 public:
  // The controller must outlive the adapter.
  explicit ControllerAdapter(controller::Controller& controller) : controller_(controller) {}

  // Asked of the controller at each call and not cached here, so the adapter cannot hold on to an
  // outdated address.
  std::string LocalRegAddr() const override { return controller_.LocalRegAddr(); }
  std::string RemoteRegAddr() const override { return controller_.RemoteRegAddr(); }
  // The context moves from first to last argument here, as in many calls below, while some, such
  // as StartVM, keep it in front. Key and value are both strings, so swapping them would still
  // compile.
  Error PersistConfigParam(const Context& ctx, const std::string& key, const std::string& value) override {
    return controller_.PersistConfigParam(key, value, ctx);
  }
  Error UnsetConfigParam(const Context& ctx, const std::string& key) override {
    return controller_.UnsetConfigParam(key, ctx);
  }
  Result<std::map<std::string, std::string>> GetConfig(const Context& ctx) override { return controller_.GetConfig(ctx); }

  // The request is passed on as it is: StartVMRequest is the controller's own type under the api
  // name, so there is no conversion in which a field could get lost.
  Result<std::string> StartVM(const Context& ctx, const StartVMRequest& request) override {
    return controller_.StartVM(ctx, request);
  }
  // Defined in controller_core.cpp, because the controller's stream needs a wrapper class before
  // it fits InstanceStream.
  Result<std::unique_ptr<InstanceStream>> StreamVMs(const Context& ctx) override;
  Result<cent_common::Instance> GetVMInstance(const Context& ctx, const std::string& instanceId) override {
    return controller_.GetVMInstance(instanceId, ctx);
  }
  Error UpdateInstance(const Context& ctx, const cent_common::Instance& instance) override {
    return controller_.UpdateInstance(instance, ctx);
  }
  Error TerminateVM(const Context& ctx, const std::string& instanceId) override {
    return controller_.TerminateVM(instanceId, ctx);
  }
  // An absent optional and one holding an empty string reach the controller as different values;
  // the adapter does not merge them.
  Error RestartVM(const Context& ctx, const std::string& instanceId, const std::optional<std::string>& usbDevice,
                  const std::optional<std::string>& vncPassword) override {
    return controller_.RestartVM(instanceId, usbDevice, vncPassword, ctx);
  }

  // Calls ListNodesOrError, so that a failed read reaches the handler as an error and cannot be
  // taken for an empty list.
  Result<std::vector<cent_common::Node>> ListNodes(const Context& ctx) override {
    return controller_.ListNodesOrError(ctx);
  }
  // The callback gets each node as an rvalue and may move from it. Nodes handed over before a
  // failure have already reached the callback, so the caller must allow for a partial run when an
  // error comes back.
  Error ForEachNode(const Context& ctx, const std::function<void(cent_common::Node&&)>& each) override {
    return controller_.ForEachNode(each, ctx);
  }
  Result<cent_common::Node> GetNode(const Context& ctx, const std::string& nodeId) override {
    return controller_.GetNode(nodeId, ctx);
  }
  Error DeleteNode(const Context& ctx, const std::string& nodeId) override { return controller_.DeleteNode(nodeId, ctx); }
  Result<std::vector<std::string>> ListNodeIDS(const Context& ctx) override { return controller_.ListNodeIDS(ctx); }
  Error ConfigNode(const Context& ctx, const std::string& nodeId,
                   const cent_common::ConfigNodeRequest& request) override {
    return controller_.ConfigNode(nodeId, request, ctx);
  }

  Result<cent_common::NodeGroup> CreateNodeGroup(const Context& ctx, const cent_common::NodeGroup& group) override {
    return controller_.CreateNodeGroup(group, ctx);
  }
  // As with ListNodes, the call chosen is the one that can report a failed read.
  Result<std::vector<cent_common::NodeGroup>> ListNodeGroups(const Context& ctx) override {
    return controller_.ListNodeGroupsOrError(ctx);
  }
  Error DeleteNodeGroup(const Context& ctx, const std::string& groupId) override {
    return controller_.DeleteNodeGroup(groupId, ctx);
  }
  // The group to change is named by groupId, apart from the record; the adapter does not compare
  // it with an id inside group.
  Error UpdateNodeGroup(const Context& ctx, const std::string& groupId, const cent_common::NodeGroup& group) override {
    return controller_.UpdateNodeGroup(groupId, group, ctx);
  }
  // Takes one node and a list of groups, although the name reads the other way round.
  Error AddNodesToGroups(const Context& ctx, const std::string& nodeId,
                         const std::vector<std::string>& groupIds) override {
    return controller_.AddNodesToGroups(nodeId, groupIds, ctx);
  }
  Error RemoveNodeFromGroup(const Context& ctx, const std::string& nodeId,
                            const std::vector<std::string>& groupIds) override {
    return controller_.RemoveNodeFromGroup(nodeId, groupIds, ctx);
  }

  // Keep the argument order when changing this: tag, nodeGroupId and group are all optional
  // strings, so a mix-up would compile. The distribute handler fills nodeGroupId from the body's
  // group_id and group from its group, the one checked for membership.
  Result<std::string> DistributeTemplateToNodes(const Context& ctx, const std::string& templateId,
                                                const std::optional<std::string>& tag,
                                                const std::optional<uint64_t>& version,
                                                const std::optional<std::string>& nodeGroupId,
                                                const std::optional<std::string>& group,
                                                const std::vector<std::string>& nodeIds) override {
    return controller_.DistributeTemplateToNodes(ctx, templateId, tag, version, nodeGroupId, group, nodeIds);
  }
  Result<TemplateDistributionStatus> GetDistributeStatus(const Context& ctx, const std::string& requestId) override {
    return controller_.GetDistributeStatus(requestId, ctx);
  }
  Result<std::vector<TemplateDistributionStatus>> GetAllDistributeStatuses(const Context& ctx) override {
    return controller_.GetAllDistributeStatuses(ctx);
  }
  // The cancel handler reads the record through this call first, then passes it back to
  // CancelTemplateDistribution.
  Result<DistributeRequestStatus> GetDistributionRequest(const Context& ctx, const std::string& requestId) override {
    return controller_.GetDistributionRequest(requestId, ctx);
  }
  // The caller supplies the request it has already read, so its group check and the cancelling
  // work from the same record.
  Result<std::string> CancelTemplateDistribution(const Context& ctx, const std::string& requestId,
                                                 const DistributeRequestStatus& request) override {
    return controller_.CancelTemplateDistribution(ctx, requestId, request);
  }
  // The context is unnamed because the controller's call takes none: a client that goes away does
  // not stop the deletion through this path.
  Result<TemplateDeletion> DeleteTemplateFromNodes(const Context&, const std::string& templateId,
                                                   const std::vector<std::string>& nodeIds) override {
    return controller_.DeleteTemplateFromNodes(templateId, nodeIds);
  }

  Result<std::string> SaveImage(const Context& ctx, const SaveImageRequest& request) override {
    return controller_.SaveImage(ctx, request);
  }
  Result<std::optional<SaveImageStatus>> GetSaveImageStatus(const Context& ctx, const std::string& requestId) override {
    return controller_.GetSaveImageStatus(requestId, ctx);
  }
  Result<std::vector<SaveImageStatus>> ListSaveImageStatus(const Context& ctx) override {
    return controller_.ListSaveImageStatus(ctx);
  }

  // Returns a plain map and no Result, so a caller cannot learn of a failure here.
  std::map<std::string, TaskStats> GetStats(const Context&) override { return controller_.GetStats(); }
  Result<std::map<std::string, AggregatedUSBDevice>> ListUsbDevices(const Context& ctx) override {
    return controller_.ListUsbDevices(ctx);
  }
  // From here down to ForceUpdateAgents the controller's calls take no context, so the request's
  // deadline or cancellation is not passed to them.
  Result<std::vector<std::string>> ListVLANs(const Context&) override { return controller_.ListVLANs(); }
  Error FillMacAddressRangeIfDefined(const Context&) override { return controller_.FillMacAddressRangeIfDefined(); }
  Error PurgeMacAddresses(const Context&) override { return controller_.PurgeMacAddresses(); }
  // A page is chosen by limit and last alone; the adapter keeps no cursor between calls.
  Result<std::vector<std::string>> ListMacAddresses(const Context&, int64_t limit, const std::string& last) override {
    return controller_.ListMacAddresses(limit, last);
  }
  Result<int64_t> CountMacAddresses(const Context&) override { return controller_.CountMacAddresses(); }
  Result<int64_t> CountInUse(const Context&) override { return controller_.CountInUse(); }
  // Takes whole node records and not ids, so the caller has to read the nodes first.
  Error ForceUpdateAgents(const Context&, const std::vector<cent_common::Node>& nodes) override {
    return controller_.ForceUpdateAgents(nodes);
  }

 private:
  // The adapter's only state. No lock is taken around it here, so requests handled in parallel
  // reach the controller at the same time.
  controller::Controller& controller_;
};

}  // namespace kopa::api
