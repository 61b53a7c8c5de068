// An in-memory controller core for the REST API's tests and its test server:
// instances, nodes, node groups, settings, distributions, save requests and a
// MAC pool held in maps, with the error kinds the real core gives, a record
// of what the handlers passed in, and failures tests can plan.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/core.h"
#include "auth/authorization/resource/resource.h"

namespace kopa::api::testing {

class FakeCore : public ControllerCore {
 public:
  // The start-up values of the two registry addresses.
  FakeCore(std::string localRegistry = "", std::string remoteRegistry = "");

  // The operation (named as its method) fails with err once it has
  // succeeded `after` more times; the failure holds until cleared.
  void Fail(const std::string& operation, Error err, int after = 0);
  void ClearFailures();
  // The next streams deliver this many instances and then end with err.
  void CutStreams(int64_t after, Error err);

  // Arranging the state, and reading it back. Guarded by mu.
  mutable std::mutex mu;
  std::map<std::string, cent_common::Instance> instances;
  std::map<std::string, cent_common::Node> nodes;
  std::map<std::string, cent_common::NodeGroup> groups;
  std::map<std::string, std::vector<std::string>> memberships;  // node id to group ids
  std::map<std::string, std::string> settings;                  // persisted, by name
  std::vector<std::string> distributionOrder;                   // oldest first
  std::map<std::string, TemplateDistributionStatus> distributions;
  std::map<std::string, SaveImageStatus> saves;
  std::map<std::string, TaskStats> stats;
  // Templates StartVM knows; empty: every template id is known.
  std::set<std::string> templates;
  // The MAC pool; without a range every MAC operation fails.
  bool macRange = false;
  std::set<std::string> macPool;
  std::set<std::string> macInUse;

  // What the handlers passed in.
  std::vector<StartVMRequest> starts;
  std::vector<cent_common::Instance> updates;
  std::vector<std::string> restarts;  // "<id> usb=<..> vnc=<set|unset>"
  std::vector<std::pair<std::string, cent_common::ConfigNodeRequest>> nodeConfigs;
  std::vector<std::vector<std::string>> distributedTo;
  std::vector<std::vector<std::string>> removedFrom;
  std::vector<SaveImageRequest> saveRequests;
  std::vector<std::vector<std::string>> upgraded;

  std::string LocalRegAddr() const override;
  std::string RemoteRegAddr() const override;
  Error PersistConfigParam(const Context& ctx, const std::string& key, const std::string& value) override;
  Error UnsetConfigParam(const Context& ctx, const std::string& key) override;
  Result<std::map<std::string, std::string>> GetConfig(const Context& ctx) override;

  Result<std::string> StartVM(const Context& ctx, const StartVMRequest& request) override;
  Result<std::unique_ptr<InstanceStream>> StreamVMs(const Context& ctx) override;
  Result<cent_common::Instance> GetVMInstance(const Context& ctx, const std::string& instanceId) override;
  Error UpdateInstance(const Context& ctx, const cent_common::Instance& instance) override;
  Error TerminateVM(const Context& ctx, const std::string& instanceId) override;
  Error RestartVM(const Context& ctx, const std::string& instanceId, const std::optional<std::string>& usbDevice,
                  const std::optional<std::string>& vncPassword) override;

  Result<std::vector<cent_common::Node>> ListNodes(const Context& ctx) override;
  Error ForEachNode(const Context& ctx, const std::function<void(cent_common::Node&&)>& each) override;
  Result<cent_common::Node> GetNode(const Context& ctx, const std::string& nodeId) override;
  Error DeleteNode(const Context& ctx, const std::string& nodeId) override;
  Result<std::vector<std::string>> ListNodeIDS(const Context& ctx) override;
  Error ConfigNode(const Context& ctx, const std::string& nodeId,
                   const cent_common::ConfigNodeRequest& request) override;

  Result<cent_common::NodeGroup> CreateNodeGroup(const Context& ctx, const cent_common::NodeGroup& group) override;
  Result<std::vector<cent_common::NodeGroup>> ListNodeGroups(const Context& ctx) override;
  Error DeleteNodeGroup(const Context& ctx, const std::string& groupId) override;
  Error UpdateNodeGroup(const Context& ctx, const std::string& groupId, const cent_common::NodeGroup& group) override;
  Error AddNodesToGroups(const Context& ctx, const std::string& nodeId,
                         const std::vector<std::string>& groupIds) override;
  Error RemoveNodeFromGroup(const Context& ctx, const std::string& nodeId,
                            const std::vector<std::string>& groupIds) override;

  Result<std::string> DistributeTemplateToNodes(const Context& ctx, const std::string& templateId,
                                                const std::optional<std::string>& tag,
                                                const std::optional<uint64_t>& version,
                                                const std::optional<std::string>& nodeGroupId,
                                                const std::optional<std::string>& group,
                                                const std::vector<std::string>& nodeIds) override;
  Result<TemplateDistributionStatus> GetDistributeStatus(const Context& ctx, const std::string& requestId) override;
  Result<std::vector<TemplateDistributionStatus>> GetAllDistributeStatuses(const Context& ctx) override;
  Result<DistributeRequestStatus> GetDistributionRequest(const Context& ctx, const std::string& requestId) override;
  Result<std::string> CancelTemplateDistribution(const Context& ctx, const std::string& requestId,
                                                 const DistributeRequestStatus& request) override;
  Result<TemplateDeletion> DeleteTemplateFromNodes(const Context& ctx, const std::string& templateId,
                                                   const std::vector<std::string>& nodeIds) override;

  Result<std::string> SaveImage(const Context& ctx, const SaveImageRequest& request) override;
  Result<std::optional<SaveImageStatus>> GetSaveImageStatus(const Context& ctx, const std::string& requestId) override;
  Result<std::vector<SaveImageStatus>> ListSaveImageStatus(const Context& ctx) override;

  std::map<std::string, TaskStats> GetStats(const Context& ctx) override;
  Result<std::map<std::string, AggregatedUSBDevice>> ListUsbDevices(const Context& ctx) override;
  Result<std::vector<std::string>> ListVLANs(const Context& ctx) override;
  Error FillMacAddressRangeIfDefined(const Context& ctx) override;
  Error PurgeMacAddresses(const Context& ctx) override;
  Result<std::vector<std::string>> ListMacAddresses(const Context& ctx, int64_t limit,
                                                    const std::string& last) override;
  Result<int64_t> CountMacAddresses(const Context& ctx) override;
  Result<int64_t> CountInUse(const Context& ctx) override;
  Error ForceUpdateAgents(const Context& ctx, const std::vector<cent_common::Node>& nodes) override;

 private:
  struct PlannedFailure {
    int after = 0;
    Error err;
  };
  // The planned failure of the operation, if it is due (mu held).
  Error planned(const std::string& operation);
  // The nodes (mu held).
  std::vector<cent_common::Node> nodeList() const;
  // A new id with the given prefix (mu held).
  std::string newId(const std::string& prefix);

  std::string initialLocal;
  std::string initialRemote;
  std::map<std::string, PlannedFailure> failures;
  std::optional<std::pair<int64_t, Error>> streamCut;
  int64_t nextId = 1;
};

// Resource lists held in memory for a resource controller; every read
// fails while a failure is set.
class MemoryResourceBackend final : public auth::resource::Backend {
 public:
  void FailWith(Error err);

  Error Delete(const std::string& group) override;
  Result<auth::resource::Resources> Get(const std::string& group) override;
  Result<std::map<std::string, auth::resource::Resources>> GetAll() override;
  Error Set(const std::string& group, const auth::resource::Resources& resources, const std::string&) override;
  db::WatchQueue Watch() override;

 private:
  std::mutex mu_;
  std::map<std::string, auth::resource::Resources> lists_;
  Error failure_;
};

// Resource management over lists in memory.
struct MemoryResources {
  std::shared_ptr<MemoryResourceBackend> backend = std::make_shared<MemoryResourceBackend>();
  std::shared_ptr<auth::resource::Controller> controller = auth::resource::NewController(backend);
  std::shared_ptr<auth::resource::Management> management = auth::resource::NewManagement(controller);

  // The group's list grants the permissions on the node, besides what it had.
  void Grant(const std::string& group, const std::string& nodeId, std::vector<std::string> permissions);
};

}  // namespace kopa::api::testing
