// The controller core as the REST handlers see it: the operations they call,
// the records those operations take and give, and the controller's error
// kinds the handlers tell apart. The handlers are written against this
// interface, so that they can be tested with an in-memory core;
// controller_core.h puts the real controller behind it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cent_common/errors.h"
#include "cent_common/instance.h"
#include "cent_common/messages.h"
#include "cent_common/metadata.h"
#include "cent_common/node.h"
#include "cent_common/opts/opts.h"
#include "cent_common/vm.h"
#include "controller/controller.h"
#include "controller/errors.h"
#include "controller/statistics.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/fields.h"
#include "platform/base/result.h"
#include "platform/base/time.h"

namespace kopa::api {

// ---- error kinds ----

// The controller's error kinds that the handlers tell apart.
using controller::ErrDistributeRequestNotFound;
using controller::ErrNoNodesToDistribute;
using controller::IncompatibleSaveImageArchitecture;
using controller::NewNotFoundError;
using controller::NewNoSuchGroupError;
using controller::NewUnexpectedStateError;
using controller::NoSuchGroupError;
using controller::NotFoundError;
using controller::UnexpectedStateError;

// ---- records ----

// The records the operations take and give are the controller's own.
using controller::DistributeRequestStatus;
using controller::DistributeTemplateNodeStatus;
using controller::SaveImageRequest;
using controller::SaveImageStatus;
using controller::SaveStatus;
using controller::StartVMRequest;
using controller::TemplateDeletion;
using controller::TemplateDistributionStatus;
using controller::AggregatedUSBDevice;
using controller::TaskStats;

// ---- the operations ----

// Every instance, handed over as the store delivers it. Dropping the stream
// before its end stops the reading behind it.
class InstanceStream {
 public:
  virtual ~InstanceStream() = default;
  // How many records the stream announced when it started.
  virtual int64_t Total() const = 0;
  // The next instance; nullopt once the stream has ended.
  virtual std::optional<cent_common::Instance> Next() = 0;
  // Why the stream ended before its last record; ok when it delivered all.
  virtual Error Err() const = 0;
};

// The controller core's operations the REST handlers call. Each takes the
// request's context and gives up once it is cancelled.
class ControllerCore {
 public:
  virtual ~ControllerCore() = default;

  // --- runtime settings ---
  // The registry address of the controller's own calls.
  virtual std::string LocalRegAddr() const = 0;
  // The registry address handed to nodes.
  virtual std::string RemoteRegAddr() const = 0;
  virtual Error PersistConfigParam(const Context& ctx, const std::string& key, const std::string& value) = 0;
  virtual Error UnsetConfigParam(const Context& ctx, const std::string& key) = 0;
  // The settings changed through the API, by name.
  virtual Result<std::map<std::string, std::string>> GetConfig(const Context& ctx) = 0;

  // --- instances ---
  // The new instance's id.
  virtual Result<std::string> StartVM(const Context& ctx, const StartVMRequest& request) = 0;
  virtual Result<std::unique_ptr<InstanceStream>> StreamVMs(const Context& ctx) = 0;
  virtual Result<cent_common::Instance> GetVMInstance(const Context& ctx, const std::string& instanceId) = 0;
  // Applies the name, external id and metadata of the record with its id.
  virtual Error UpdateInstance(const Context& ctx, const cent_common::Instance& instance) = 0;
  virtual Error TerminateVM(const Context& ctx, const std::string& instanceId) = 0;
  virtual Error RestartVM(const Context& ctx, const std::string& instanceId, const std::optional<std::string>& usbDevice,
                          const std::optional<std::string>& vncPassword) = 0;

  // --- nodes ---
  // Every node, silent ones in their offline view.
  virtual Result<std::vector<cent_common::Node>> ListNodes(const Context& ctx) = 0;
  // The same nodes handed to each one at a time, so that the caller need not
  // hold them all; a failure on the way is returned.
  virtual Error ForEachNode(const Context& ctx, const std::function<void(cent_common::Node&&)>& each) = 0;
  virtual Result<cent_common::Node> GetNode(const Context& ctx, const std::string& nodeId) = 0;
  virtual Error DeleteNode(const Context& ctx, const std::string& nodeId) = 0;
  virtual Result<std::vector<std::string>> ListNodeIDS(const Context& ctx) = 0;
  virtual Error ConfigNode(const Context& ctx, const std::string& nodeId,
                           const cent_common::ConfigNodeRequest& request) = 0;

  // --- node groups ---
  // The stored group, under a new id of its own.
  virtual Result<cent_common::NodeGroup> CreateNodeGroup(const Context& ctx, const cent_common::NodeGroup& group) = 0;
  virtual Result<std::vector<cent_common::NodeGroup>> ListNodeGroups(const Context& ctx) = 0;
  virtual Error DeleteNodeGroup(const Context& ctx, const std::string& groupId) = 0;
  virtual Error UpdateNodeGroup(const Context& ctx, const std::string& groupId, const cent_common::NodeGroup& group) = 0;
  virtual Error AddNodesToGroups(const Context& ctx, const std::string& nodeId,
                                 const std::vector<std::string>& groupIds) = 0;
  virtual Error RemoveNodeFromGroup(const Context& ctx, const std::string& nodeId,
                                    const std::vector<std::string>& groupIds) = 0;

  // --- template distribution ---
  // The distribution's request id.
  virtual Result<std::string> DistributeTemplateToNodes(const Context& ctx, const std::string& templateId,
                                                        const std::optional<std::string>& tag,
                                                        const std::optional<uint64_t>& version,
                                                        const std::optional<std::string>& nodeGroupId,
                                                        const std::optional<std::string>& group,
                                                        const std::vector<std::string>& nodeIds) = 0;
  virtual Result<TemplateDistributionStatus> GetDistributeStatus(const Context& ctx, const std::string& requestId) = 0;
  // Newest first.
  virtual Result<std::vector<TemplateDistributionStatus>> GetAllDistributeStatuses(const Context& ctx) = 0;
  virtual Result<DistributeRequestStatus> GetDistributionRequest(const Context& ctx, const std::string& requestId) = 0;
  // The cancel request's id.
  virtual Result<std::string> CancelTemplateDistribution(const Context& ctx, const std::string& requestId,
                                                         const DistributeRequestStatus& request) = 0;
  // No node ids: every node that holds the template.
  virtual Result<TemplateDeletion> DeleteTemplateFromNodes(const Context& ctx, const std::string& templateId,
                                                           const std::vector<std::string>& nodeIds) = 0;

  // --- image saving ---
  // The save request's id.
  virtual Result<std::string> SaveImage(const Context& ctx, const SaveImageRequest& request) = 0;
  // Nothing when there is no such request; a failed read is an error.
  virtual Result<std::optional<SaveImageStatus>> GetSaveImageStatus(const Context& ctx, const std::string& requestId) = 0;
  virtual Result<std::vector<SaveImageStatus>> ListSaveImageStatus(const Context& ctx) = 0;

  // --- inventory and statistics ---
  virtual std::map<std::string, TaskStats> GetStats(const Context& ctx) = 0;
  virtual Result<std::map<std::string, AggregatedUSBDevice>> ListUsbDevices(const Context& ctx) = 0;
  virtual Result<std::vector<std::string>> ListVLANs(const Context& ctx) = 0;
  virtual Error FillMacAddressRangeIfDefined(const Context& ctx) = 0;
  virtual Error PurgeMacAddresses(const Context& ctx) = 0;
  // At most limit addresses after last ("" for the first page).
  virtual Result<std::vector<std::string>> ListMacAddresses(const Context& ctx, int64_t limit,
                                                            const std::string& last) = 0;
  virtual Result<int64_t> CountMacAddresses(const Context& ctx) = 0;
  virtual Result<int64_t> CountInUse(const Context& ctx) = 0;
  // Asks each node's agent to upgrade; the failures joined.
  virtual Error ForceUpdateAgents(const Context& ctx, const std::vector<cent_common::Node>& nodes) = 0;
};

}  // namespace kopa::api
