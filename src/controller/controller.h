// The controller core: one Controller per process holds every operation on
// the fleet's picture. Start-up makes it once and keeps it; the REST API
// holds the same object.
//
//   auto made = controller::NewController(queueManager, store, config);
//   if (!made.ok()) ...;                      // "Failed initializating controller: %s"
//   (*made)->Listen(Context::Background());   // the task loop, in threads of its own
//
// The node agents post their answers and reports to the queue "controller";
// the task loop hands each to the handler of its kind (task_loop.cpp, where
// the contract every handler follows is written down). Several controller
// processes may share one store: everything that must stay consistent goes
// through store transactions, never through this object's memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cent_common/errors.h"
#include "cent_common/messages.h"
#include "cent_common/node.h"
#include "config/config.h"
#include "controller/cache.h"
#include "utils/coalescing_scheduler.h"
#include "controller/errors.h"
#include "controller/records.h"
#include "controller/statistics.h"
#include "db/dao.h"
#include "eventLog/eventLog.h"
#include "klog_buf/klog_buf.h"
#include "kopaqueue/manager.h"
#include "macAddressManager/macAddressManager.h"
#include "macaddressprovider/macaddressprovider.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "registry/registry.h"
#include "utils/random.h"

namespace kopa::controller {

// The most tasks reserved from "controller" in one batch.
inline constexpr int64_t kMaxBatchTaskCount = 40;
// An agent upgrade not complete this long after it was requested is given
// up, so that no node stays "Updating" for good.
inline constexpr std::chrono::hours kUpgradeDeadline{1};
// After an automatic upgrade attempt ended (failed, given up or done), the
// next automatic request for that node waits this long.
inline constexpr std::chrono::minutes kUpgradeBackoff{15};
// How long a request sent to a node is kept for its answer: the queue's
// clean age and an hour more, so that no crash leaves one behind for good.
inline constexpr std::chrono::seconds kRequestRecordLease{86400 + 3600};
// How long a VM's binding to its instance outlives a termination or a save.
inline constexpr std::chrono::seconds kVmBindingLease{300};
// How long a node's template distribution status is kept after its last write.
inline constexpr std::chrono::seconds kDistributionLease{36000};
// How long an answered save request stays listed.
inline constexpr std::chrono::seconds kAnsweredSaveLease{7200};
// How long an unknown VM is remembered after its last report.
inline constexpr std::chrono::seconds kUnknownVmLease{900};
// How long a pushed node configuration counts as pending.
inline constexpr std::chrono::seconds kNodeConfigPushLease{300};
// A "Scheduling" instance unchanged this long, whose start task was neither
// recorded nor queued, was stranded by a controller that stopped between
// storing it and posting its task: longer than any live start takes.
inline constexpr std::chrono::minutes kStrandedStartAge{5};
// How often a listening controller looks for stranded starts.
inline constexpr std::chrono::minutes kStrandedStartSweepInterval{1};
// Threads that run the per-node listeners of all nodes.
inline constexpr size_t kNodeListenerThreads = 16;

// The controller's configuration, filled by start-up from its flags.
struct Config {
  int64_t NumWorkers = 2;
  std::string LocalRegistryAddress;
  std::string RemoteRegistryAddress;
  std::string Version;
  std::map<std::string, std::string> AgentPaths;  // host architecture to installer path
  std::chrono::nanoseconds InstanceExpirationTimeout = std::chrono::seconds(60);
  std::vector<std::string> PushRegistries;
  std::chrono::nanoseconds InstanceActiveTimeout = std::chrono::seconds(120);
  std::chrono::nanoseconds NodeActiveTimeout = std::chrono::seconds(120);
  int64_t UnknownVmThreshold = 30;
  bool ManageMacAddresses = false;
  bool UseMacAddrRange = false;
  bool NoNodeUpgrades = false;
  int64_t BatchTaskCount = 2;
};

// "amd64" to "/pkg/KopaAgent.pkg", "arm64" to "/pkg/KopaAgentArm.pkg".
std::map<std::string, std::string> DefaultAgentPaths();

// What the controller works with besides its configuration. Every member
// defaults to the process's own; tests put their own in place.
struct Options {
  const Clock* clock = &SystemClock();
  // Sends an event record to the event log.
  std::function<void(eventLog::EventData)> sendEvent = eventLog::Send;
  config::Manager* settings = &config::GetConfigInstance();
  InMemoryCache* cache = &GetInMemoryCacheInstance();
  QueueCounter* statistics = &counter();
  // The MAC reservations (with ManageMacAddresses) and the MAC pool (with
  // UseMacAddrRange); the process's when not given.
  macAddressManager::MacAddressManager* macManager = nullptr;
  std::shared_ptr<macaddressprovider::Provider> macPool;
  // How long the task loop reserves a task for.
  std::chrono::nanoseconds taskReservation = std::chrono::seconds(15);
  // The ids of instances and of the requests sent to nodes.
  utils::RandomSource* random = &utils::SecureRandom();
  // Reads a template of the image registry.
  std::function<Result<registry::Template>(const Context& ctx, std::string_view address, std::string_view templateId)>
      getTemplate = registry::GetTemplate;
};

// What a node's listeners run on: the node record as the newest applied
// report left it (with the configuration version that report carries), and
// whether the node's state must be evaluated again because an upgrade was
// requested or answered. Work for a node that waits merges with what comes.
struct NodeWork {
  std::optional<cent_common::Node> reported;
  int64_t configVersion = 0;
  bool evaluateState = false;

  void Merge(NodeWork&& newer);
};

// What the dispatch of one task came to: whether the handler succeeded, and
// the processing error that leaves the task reserved (none: it is done).
struct Dispatched {
  bool succeeded = false;
  Error processingError;
};

// The nodes of a stream, handed over one at a time.
struct NodeStream {
  std::shared_ptr<platform::etcd::HandoverQueue<cent_common::Node>> nodes;
  int64_t total = 0;  // node records when the stream started
  // Why the stream ended early: a store failure on a later page, set before
  // the queue closes.
  std::shared_ptr<Error> failure = std::make_shared<Error>();
};

// The instances of a stream, handed over one at a time; the reader closes
// the queue when it leaves early.
struct InstanceStream {
  std::shared_ptr<platform::etcd::HandoverQueue<cent_common::Instance>> instances;
  int64_t total = 0;  // instance records when the stream started
  // Why the stream ended early: a store failure on a later page, set before
  // the queue closes.
  std::shared_ptr<Error> failure = std::make_shared<Error>();
};

// What releasing an instance's MAC address came to: the failures of its two
// steps, ok when a step went well or had nothing to do.
struct MacRelease {
  Error reservation;
  Error pool;  // giving the address back to the pool

  // Logs each failure at ERROR: "<caller>: instanceId %q, failed releasing
  // mac address %q: %s", or, given why the address goes, "... %q of <why>: %s".
  void LogFailures(std::string_view caller, const cent_common::Instance& instance, std::string_view why = {}) const;
};

// A termination sent to a node: its request id and its key in the node's queue.
struct SentTermination {
  std::string requestID;
  std::string queueKey;
};

// Per device name, how many nodes report it busy and free.
struct AggregatedUSBDevice {
  static constexpr std::string_view kGoName = "AggregatedUSBDevice";
  uint64_t Busy = 0;
  uint64_t Available = 0;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Busy", self.Busy, {.json = "busy"});
    v("Available", self.Available, {.json = "available"});
  }
};

class TaskLoop;

class Controller {
 public:
  // Stops the task loop, the node listeners and the settings watch.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // An operation that takes a ctx last is one the REST API calls: its reads,
  // and the write that decides what it does, end with the request's store
  // deadline (db::etcd::WithStoreDeadline). What follows that write (a task
  // for a node, an undo) runs on the store's own deadlines, so that it is not
  // left half done.

  // --- settings (controller.cpp) ---
  // The registry address the controller itself calls: the stored local
  // address, else the remote one.
  std::string LocalRegAddr() const;
  // The registry address handed to nodes.
  std::string RemoteRegAddr() const;
  std::string EventLogUrl() const;
  // Sets the event-log URL of this process only.
  void SetEventLogUrl(const std::string& url);
  // Stores a runtime setting under "config/<key>"; every controller sharing
  // the store takes it up.
  Error PersistConfigParam(const std::string& key, const std::string& value, const Context& ctx = Context::Background());
  // Removes it: a setting with a start-up value returns to it.
  Error UnsetConfigParam(const std::string& key, const Context& ctx = Context::Background());
  // The stored settings, by name.
  Result<std::map<std::string, std::string>> GetConfig(const Context& ctx = Context::Background());
  // Reads every stored setting into the settings store.
  Error ImportPersistedConfig();

  // --- task loop (task_loop.cpp) ---
  // Starts the loop over "controller" and "node-unregister" in threads of
  // its own, and the periodic undoing of stranded starts, and returns; they
  // stop when ctx ends or the controller goes. Later calls do nothing.
  void Listen(const Context& ctx);
  // Runs the handler of the task's kind (a kind without one is a processing
  // error). The loop calls it for every task it reserved.
  Dispatched Dispatch(int worker, const cent_common::Task& task);
  std::map<std::string, TaskStats> GetStats() const { return options_.statistics->GetStats(); }

  // --- nodes (nodes.cpp) ---
  Result<cent_common::Node> GetNode(const std::string& nodeID, const Context& ctx = Context::Background());
  Result<NodeStream> StreamNodes();
  // Every node with its offline view.
  Result<std::vector<cent_common::Node>> ListNodesOrError(const Context& ctx = Context::Background());
  // The same nodes handed to each one at a time, read in pages, so that the
  // caller need not hold them all; a store failure on the way is returned.
  Error ForEachNode(const std::function<void(cent_common::Node&&)>& each, const Context& ctx = Context::Background());
  Result<std::vector<std::string>> ListNodeIDS(const Context& ctx = Context::Background());
  Error DeleteNode(const std::string& nodeID, const Context& ctx = Context::Background());
  // Blocks until every node listener has run, up to limit; whether they did.
  bool WaitForNodeListeners(std::chrono::nanoseconds limit);

  // --- node states and agent upgrades (node_states.cpp) ---
  Error ForceUpdateAgents(const std::vector<cent_common::Node>& nodes);

  // --- node configuration (node_config.cpp) ---
  Error ConfigNode(const std::string& nodeID, const cent_common::ConfigNodeRequest& request,
                   const Context& ctx = Context::Background());
  Result<cent_common::NodeConfig> getNodeConfig(const std::string& nodeID);

  // --- node groups (node_groups.cpp) ---
  Result<cent_common::NodeGroup> CreateNodeGroup(cent_common::NodeGroup group, const Context& ctx = Context::Background());
  Result<std::vector<cent_common::NodeGroup>> ListNodeGroupsOrError(const Context& ctx = Context::Background());
  // The group, or nothing when there is none of that id.
  Result<std::optional<cent_common::NodeGroup>> GetNodeGroup(const std::string& groupID,
                                                             const Context& ctx = Context::Background());
  Error DeleteNodeGroup(const std::string& groupID, const Context& ctx = Context::Background());
  Error UpdateNodeGroup(const std::string& groupID, cent_common::NodeGroup group, const Context& ctx = Context::Background());
  Error AddNodesToGroups(const std::string& nodeID, const std::vector<std::string>& groupIDs,
                         const Context& ctx = Context::Background());
  Error RemoveNodeFromGroup(const std::string& nodeID, const std::vector<std::string>& groupIDs,
                            const Context& ctx = Context::Background());
  Result<uint64_t> GetNumInstanceForGroup(const std::string& groupID);
  Result<uint64_t> GetGroupCapactiy(const std::string& groupID);
  Result<bool> IsGroupAtFullCapacity(const std::string& groupID);
  // The group a start request for groupID goes to: the group itself, or,
  // while it is full, its fallback (following full fallbacks on); nothing
  // when there is no such group.
  Result<std::optional<cent_common::NodeGroup>> getFallbackGroup(const std::string& groupID);

  // --- fleet inventory (inventory.cpp) ---
  Result<std::map<std::string, AggregatedUSBDevice>> ListUsbDevices(const Context& ctx = Context::Background());
  Result<std::vector<std::string>> ListVLANs();
  Result<std::vector<std::string>> GatherVLANsFromNodes();
  Error FillMacAddressRangeIfDefined();
  Error PurgeMacAddresses();
  // Removes the reservations whose instance is gone (the job
  // "cleanMacAddresses"); with a range, their addresses go back to the pool.
  Error CleanStaleMacAddresses();
  Result<std::vector<std::string>> ListMacAddresses(int64_t limit, const std::string& lastAddr);
  Result<int64_t> CountMacAddresses();
  Result<int64_t> CountInUse();

  // --- instances (start.cpp, instances.cpp) ---
  // Places a start: the new instance's id.
  Result<std::string> StartVM(const Context& ctx, const StartVMRequest& request);
  // Undoes, as a failed start is undone, every start a stopped controller
  // left stranded (kStrandedStartAge). Safe on several controllers at once.
  Error UndoStrandedStarts();
  Result<cent_common::Instance> GetVMInstance(const std::string& instanceID, const Context& ctx = Context::Background());
  // Every instance; one that stopped communicating (stoppedCommunicating) is
  // shown as an error.
  Result<InstanceStream> StreamVMs(const Context& ctx = Context::Background());
  // Applies the name, external id and metadata of instance to the record of its id.
  Error UpdateInstance(const cent_common::Instance& instance, const Context& ctx = Context::Background());
  Error TerminateVM(const std::string& instanceID, const Context& ctx = Context::Background());
  Error RestartVM(const std::string& instanceID, const std::optional<std::string>& usbDevice,
                  const std::optional<std::string>& vncPassword, const Context& ctx = Context::Background());

  // --- template distribution (distribution.cpp) ---
  // The distribution's request id.
  Result<std::string> DistributeTemplateToNodes(const Context& ctx, const std::string& templateID,
                                                const std::optional<std::string>& tag,
                                                const std::optional<uint64_t>& version,
                                                const std::optional<std::string>& nodeGroupID,
                                                const std::optional<std::string>& group,
                                                const std::vector<std::string>& nodeIDs);
  Result<DistributeRequestStatus> GetDistributionRequest(const std::string& requestID, const Context& ctx = Context::Background());
  Result<TemplateDistributionStatus> GetDistributeStatus(const std::string& requestID, const Context& ctx = Context::Background());
  // Newest first.
  Result<std::vector<TemplateDistributionStatus>> GetAllDistributeStatuses(const Context& ctx = Context::Background());
  // The cancel request's id.
  Result<std::string> CancelTemplateDistribution(const Context& ctx, const std::string& requestID,
                                                 const DistributeRequestStatus& request);
  // Asks the nodes (no ids: every node) that hold the template to remove it.
  Result<TemplateDeletion> DeleteTemplateFromNodes(const std::string& templateID,
                                                   const std::vector<std::string>& nodeIDs);

  // --- image saving (save_image.cpp) ---
  // The save request's id.
  Result<std::string> SaveImage(const Context& ctx, const SaveImageRequest& request);
  // Nothing when there is no such request; a failed read is an error.
  Result<std::optional<SaveImageStatus>> GetSaveImageStatus(const std::string& requestID,
                                                           const Context& ctx = Context::Background());
  Result<std::vector<SaveImageStatus>> ListSaveImageStatus(const Context& ctx = Context::Background());

  // --- starts taken by nodes (start_answers.cpp) ---
  // Notes a task that a node took from queue by query: a start request taken
  // so is in flight on that node until the node answers it. The queue API
  // calls it before it hands the task to the node.
  void NoteTakenByQuery(const std::string& queue, const std::string& nodeID, const cent_common::Task& task);

  // --- message handlers (the task loop calls them; so do tests) ---
  Error processStartVMResponse(const cent_common::StartVmResponse& response);
  Error processProgressUpdate(const cent_common::RequestProgressUpdate& update);
  Error processRestartVMResponse(const cent_common::RestartVmResponse& response);
  Error processTerminateVMResponse(const cent_common::TerminateVmResponse& response);
  Error processStatusUpdate(const cent_common::StatusUpdate& update);
  Error processVMUpdate(cent_common::FullVmInfo vm);
  Error processDistributeTaskResponse(const cent_common::PullTemplateResponse& response);
  Error processCancelPullTemplateResponse(const Context& ctx, const cent_common::CancelPullTemplateResponse& response);
  Error processSaveImageProgress(const cent_common::SaveImageProgress& progress);
  Error processSaveImageResponse(const cent_common::SaveImageResponse& response);
  Error processNodeUpdate(const cent_common::NodeStatusUpdate& report);
  Error processUnregisterNode(const cent_common::NodeUnregister& msg);
  Error processNodeUpgradeResponse(const cent_common::PKGInstallResponse& response);
  Error processNodeConfigResponse(const cent_common::NodeConfigResponse& response);

  const Config& config() const { return config_; }

  // Copies of the configuration the operations read.
  const std::string Version;
  const std::map<std::string, std::string> AgentPaths;
  const std::vector<std::string> PushRegistries;

 private:
  friend class TaskLoop;
  friend Result<std::unique_ptr<Controller>> NewController(kopaqueue::KopaQueueManager&, db::DAO&, Config, Options);
  using NodeListener = std::function<void(const cent_common::Node& node, int64_t configVersion)>;

  // Steps 1 to 4 of the construction; NewController does the rest.
  Controller(kopaqueue::KopaQueueManager& queueManager, db::DAO& dao, Config config, Options options);

  Time now() const { return options_.clock->Now(); }
  Result<std::string> newRequestID() const { return cent_common::CreateRequestID(*options_.random); }
  void sendEvent(eventLog::EventData data) const { options_.sendEvent(std::move(data)); }

  // settings
  void setLocalRegAddr(const std::string& address);
  void setRemoteRegAddr(const std::string& address);
  void setInitialLocalRegAddr(const std::string& value);
  void setInitialRemoteRegAddr(const std::string& value);
  // Puts back the start-up value of a setting, or removes it.
  void restoreSetting(const std::string& fullKey);
  // Applies one stored setting's change.
  void applySettingChange(const cent_common::DBEvent& event);
  // Keeps the settings in step with the store until the controller goes,
  // starting with the watch made before the import.
  void watchSettings(db::WatchQueue events);
  // Reads every stored setting; settings no longer stored get their start-up values back.
  Error reloadSettings();

  // task loop
  template <class M>
  void handle(std::string_view logWord, std::string_view failure, Error (Controller::*handler)(const M&));
  void registerTaskHandlers();

  // nodes
  void registerNodeStatusEvents();
  void nodeUpdated(cent_common::Node committed, int64_t configVersion);
  void nodeUpgradeRequested(const std::string& nodeID);
  void runNodeListeners(const std::string& nodeID, NodeWork work);
  Error handleInitialNodeConfig(const cent_common::NodeStatusUpdate& report);
  bool isNodeActiveTimeout(const cent_common::Node& node) const;
  // When the node's last report came; nothing for a node without a record.
  static Result<std::optional<Time>> lastReport(db::DAO& store, const std::string& nodeID);
  static void setNodeOffline(cent_common::Node& node);
  Error removeNodeAndQueue(const std::string& nodeID);
  // Removes what waits for the node: its queue's tasks and its starts in flight.
  Error removeNodeWork(const std::string& nodeID);
  void ListenForNodeUnregister(const Context& ctx);
  // The queue of a node's requests; refused for a name that is no node's.
  Result<std::shared_ptr<kopaqueue::KopaQueue>> nodeQueue(const std::string& nodeID);
  // Why nodeID cannot name a node's queue; ok when it can.
  static Error checkNodeQueueName(const std::string& nodeID);
  // Runs fn on every stored instance record, in key order.
  // A store failure that cut the instances short is returned after fn saw
  // those read.
  Error forEachInstance(const std::function<void(const cent_common::Instance&)>& fn);
  // Hands the records of a store stream to their reader on a thread of its
  // own, each through handOver (false: the reader left), until they end;
  // then passes a store failure that cut them short into failure and calls
  // close, which ends the reader's queue.
  static void passOnInBackground(db::etcd::ObjectStream records, std::shared_ptr<Error> failure,
                                 std::function<bool(cent_common::KVPair& record)> handOver,
                                 std::function<void()> close);

  // node states and upgrades
  struct StateRun {
    bool changed = false;      // the record must be written
    bool upgradeEnded = false;  // an upgrade finished or was given up
  };
  StateRun applyStateRules(cent_common::Node& node, klog_buf::KlogBuf& lines) const;
  void checkAndHandleNodeState(const std::string& nodeID);
  void checkAndHandleNodeUpgrade(const cent_common::Node& node);
  Error sendNodeUpgradeRequest(const std::string& nodeID, const std::string& controllerVersion,
                               const std::string& hostArch, bool force);
  void startUpgradeBackoff(const std::string& nodeID);
  bool inUpgradeBackoff(const std::string& nodeID) const;

  // node configuration
  Error setNodeConfig(const std::string& nodeID, const cent_common::NodeConfig& config);
  // Reads, changes and writes the configuration, again after a concurrent
  // change; change says whether to write. The configuration as it stands
  // afterwards.
  Result<cent_common::NodeConfig> editNodeConfig(
      const std::string& nodeID, const Context& ctx,
      const std::function<Result<bool>(cent_common::NodeConfig& config)>& change);
  void checkAndHandleNodeConfigUpdate(const std::string& nodeID, int64_t configVersionOnNode);
  bool checkUpdatedConfigs(cent_common::NodeConfig& config) const;
  std::string getLogServerAddress() const;
  Error sendNodeConfigRequest(const std::string& nodeID, const cent_common::NodeConfig& config);

  // node groups
  Result<std::vector<cent_common::NodeGroup>> lookUpGroups(const std::vector<std::string>& groupIDs, const Context& ctx);

  // inventory
  std::shared_ptr<CacheStore> initVLANCache();
  // Pools every address of the range that is neither pooled, reserved, nor
  // named by an instance that is not terminated.
  Error refillRange();

  // requests sent to nodes
  // Stores a request under "requests/<id>" for its answer.
  Error storeRequest(const std::string& requestID, const cent_common::Task& request,
                     const Context& ctx = Context::Background());
  // Removes it; the record's lease is shared and stays.
  Error removeRequest(const std::string& requestID, const Context& ctx = Context::Background());

  // instances
  // The template and the tag a start or distribution uses: tag when one of
  // the versions has it, else that of version, else of the newest version.
  struct SettledTag {
    registry::Template template_;
    std::string tag;
  };
  Result<SettledTag> getDefaultTag(const Context& ctx, const std::string& address, const std::string& templateID,
                                   const std::optional<std::string>& tag, const std::optional<uint64_t>& version);
  // A new instance in "Scheduling" under a new id.
  Result<cent_common::Instance> createInstance(const std::string& templateID, const std::string& requestID,
                                               const std::optional<std::string>& tag, const std::string& groupID,
                                               const std::optional<std::string>& name,
                                               const std::optional<std::string>& externalID,
                                               const cent_common::InstanceMetadata& metadata,
                                               const std::string& arch, const std::string& vlan,
                                               const std::optional<std::string>& group) const;
  // Refusals of a start, before anything is written; the node group to use.
  Result<std::string> chooseNodeGroup(const std::string& requestID, const std::string& groupID);
  // Takes a MAC address for the instance as the settings say: the address
  // reserved, or none.
  Result<std::optional<std::string>> reserveMacAddress(const std::optional<std::string>& requested,
                                                       const std::string& instanceID);
  // Whether a listing shows the instance as stopped communicating: a
  // started one silent past the instance-active timeout; a start on a node
  // that no longer reports its progress (startSilent); a start or restart
  // whose node went silent past the node-active timeout, or of which neither
  // it nor its node was heard past the instance-active timeout.
  bool stoppedCommunicating(
      const cent_common::Instance& instance,
      const std::function<Result<std::optional<Time>>(const std::string& nodeID)>& lastReportOf) const;
  // Undoes the writes of a start that failed halfway.
  void undoStart(const cent_common::Instance& instance, bool instanceStored);
  // Undoes a start found stranded, unless its record changed since.
  void undoStrandedStart(const cent_common::Instance& candidate);
  // Runs UndoStrandedStarts every kStrandedStartSweepInterval until ctx or
  // the controller ends.
  void sweepStrandedStarts(const Context& ctx);
  // Records the start task's queue key on the instance; a start terminated
  // meanwhile has its task withdrawn instead.
  Error recordStartTask(const cent_common::Instance& instance, const std::string& queueKey);
  Error processStartVMProgress(const cent_common::RequestProgressUpdate& update,
                               const cent_common::StartVmRequest& request);
  // Settles a start's answer for an instance gone meanwhile, once: its
  // request and its record in flight go; the VM it made is terminated and
  // the answer to that frees the address, which is freed at once when it
  // made none.
  Error settleAnswerOfGone(const cent_common::StartVmResponse& response);
  // Terminates a VM that a node started for an instance terminated meanwhile.
  Error terminateLateVm(const cent_common::StartVmResponse& response, const std::string& state);
  // Withdraws the terminations queued for the answer's VM while it was
  // unbound, unless its node took them already.
  void withdrawUnknownVmTermination(const cent_common::StartVmResponse& response,
                                    const std::vector<std::string>& queueKeys);
  // When the starts in flight on the node were taken: starts it took and has
  // not answered, whose progress it reported within the instance-active
  // timeout. The records of starts that ended otherwise are removed on the
  // way; those of silent ones are kept, so that progress reported again
  // puts them back in flight.
  Result<std::vector<Time>> startsInFlightOn(const std::string& nodeID);
  // Whether a start, taken by its node at takenAt (zero: not known), has
  // been heard of neither then nor by its progress for the instance-active
  // timeout.
  bool startSilent(const cent_common::Instance& instance, const Time& takenAt) const;
  // Stores and posts a termination to the node; with a request's ctx, its
  // store calls end with the request's store deadline.
  Result<SentTermination> sendTermination(const std::string& nodeID, const std::string& vmUUID,
                                          const std::string& instanceID, const std::vector<std::string>& cancelIDs,
                                          const Context& ctx = Context::Background());
  // Withdraws a terminated instance's start task while no node has taken
  // it, and then its address; an error when it cannot tell whether it did.
  Error handleInFlightTermination(const cent_common::Instance& instance, const Context& ctx);
  // Removes the records of the instance's starts in flight, on any node.
  Error removeStartsInFlightOf(const std::string& instanceID, db::DAO& store);
  // Releases the instance's MAC address while the reservation is still its
  // own, and gives it back to the pool only then: safe to repeat.
  MacRelease releaseMacAddress(const cent_common::Instance& instance, const Context& ctx = Context::Background());
  // Releases the addresses still reserved for an instance whose record has
  // expired, once its VM is gone: the answer to its termination came late.
  void releaseMacAddressesOfGone(const std::string& instanceID);
  // The next address of the range: one whose return to the pool the store
  // refused, else the pool's lowest.
  Result<std::string> takeRangeAddress();
  // Gives a range address back to the pool; when the store refuses (it is
  // full, say), the address waits in memory for the next start instead of
  // being missing from the pool until the next start-up's range check.
  Error returnRangeAddress(const std::string& address, const Context& ctx = Context::Background());
  // Puts a restart's instance back to its state before it, unless it moved on.
  void undoRestart(const std::string& instanceID, const cent_common::Instance& before, const Time& restartedAt);

  // VM reports
  struct UnknownVmRecord {
    UnknownVm vm;
    int64_t version = 0;  // of the stored record; 0 when there is none
  };
  Result<UnknownVmRecord> getUnkownVmInfo(const std::string& vmUUID);
  bool shouldTerminate(const UnknownVm& vm) const { return vm.StatusCounter > config_.UnknownVmThreshold; }
  // Counts a report of an unbound VM into its record as read, and
  // terminates the VM once reported too often.
  Error countUnknownVm(const cent_common::FullVmInfo& vm, const UnknownVmRecord& record);
  // Whether this is the first time this process meets the VM unbound: the
  // normal moment between a VM's first listing and its start's answer is
  // logged once per VM.
  bool firstSeenUnbound(const std::string& vmUUID);
  void handleVMsUpdate(const cent_common::Node& node);

  // distribution
  Error processDistributeProgress(const cent_common::RequestProgressUpdate& update,
                                  const DistributeRequestStatus& request);
  // Reads a node's status, lets edit change it (edit says whether to write)
  // and writes it back while nobody wrote it meanwhile, reading it again
  // after a concurrent write.
  struct StatusEdit;
  StatusEdit editDistributeNodeStatus(const std::string& key,
                                      const std::function<bool(DistributeTemplateNodeStatus& status)>& edit);
  // Decodes a node's status into the view; an undecodable one is logged and left out.
  void addNodeStatus(TemplateDistributionStatus& view, const std::string& key, const std::string& raw);
  Result<std::string> sendTemplateTermination(const std::string& nodeID, const std::string& templateID);
  Result<std::vector<std::string>> distributionCandidates(const registry::Template& template_,
                                                          const std::string& tag,
                                                          const std::optional<uint64_t>& version,
                                                          const std::optional<cent_common::NodeGroup>& nodeGroup,
                                                          const std::vector<std::string>& nodeIDs);

  // image saving
  Error setSaveImageStatus(const SaveImageStatus& status, std::chrono::nanoseconds lease);
  // Where a save pushes to: one of the push registries, else the remote registry.
  std::string pushRegistry() const;

  kopaqueue::KopaQueueManager& queueManager;
  db::DAO& dao;
  const int64_t numWorkers;
  const std::chrono::nanoseconds instanceExpirationTimeout;
  Config config_;
  Options options_;
  // Start-up values of the runtime settings, by full settings key; written
  // only during construction.
  std::map<std::string, std::string> initialConfigValues;
  std::mutex controllerQueueReserveLock;

  std::unordered_map<std::type_index, std::function<Dispatched(int, const cent_common::Task&)>> taskHandlers_;
  std::vector<NodeListener> nodeListeners_;

  mutable std::mutex upgradeBackoffMu_;
  std::map<std::string, Time> upgradeBackoffUntil_;
  std::mutex vlanCacheMu_;
  std::mutex unpooledMu_;
  std::vector<std::string> unpooledAddresses_;  // see returnRangeAddress
  std::mutex unboundVmsMu_;
  std::unordered_set<std::string> unboundVms_;  // see firstSeenUnbound
  // The settings keys last read from the store, so that a reload can tell
  // which of them went.
  std::mutex storedSettingsMu_;
  std::set<std::string> storedSettings_;

  // Ends the threads this object started.
  Context lifetime_ = Context::Background();
  std::function<void()> endLifetime_;
  std::thread settingsWatch_;
  std::unique_ptr<utils::CoalescingScheduler<NodeWork>> nodeScheduler_;
  std::unique_ptr<TaskLoop> loop_;
  std::thread strandedStartSweep_;
  std::mutex loopMu_;
};

// Makes the controller: records the start-up settings, imports the stored
// ones (a store failure is the error, and no controller is made), keeps them
// in step with the store, and registers the node listeners. The queue
// manager and the store must outlive it.
Result<std::unique_ptr<Controller>> NewController(kopaqueue::KopaQueueManager& queueManager, db::DAO& dao,
                                                  Config config, Options options = {});

}  // namespace kopa::controller
