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
#include <vector>

#include "cent_common/errors.h"
#include "cent_common/messages.h"
#include "cent_common/node.h"
#include "config/config.h"
#include "controller/cache.h"
#include "utils/coalescing_scheduler.h"
#include "controller/errors.h"
#include "controller/statistics.h"
#include "db/dao.h"
#include "eventLog/eventLog.h"
#include "klog_buf/klog_buf.h"
#include "kopaqueue/manager.h"
#include "macAddressManager/macAddressManager.h"
#include "macaddressprovider/macaddressprovider.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"

namespace kopa::controller {

// The most tasks reserved from "controller" in one batch.
inline constexpr int64_t kMaxBatchTaskCount = 40;
// An agent upgrade not complete this long after it was requested is given
// up, so that no node stays "Updating" for good.
inline constexpr std::chrono::hours kUpgradeDeadline{1};
// After an automatic upgrade attempt ended (failed, given up or done), the
// next automatic request for that node waits this long.
inline constexpr std::chrono::minutes kUpgradeBackoff{15};
// How long a pushed node configuration counts as pending.
inline constexpr std::chrono::seconds kNodeConfigPushLease{300};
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
  Error PersistConfigParam(const std::string& key, const std::string& value);
  // Removes it: a setting with a start-up value returns to it.
  Error UnsetConfigParam(const std::string& key);
  // The stored settings, by name.
  Result<std::map<std::string, std::string>> GetConfig();
  // Reads every stored setting into the settings store.
  Error ImportPersistedConfig();

  // --- task loop (task_loop.cpp) ---
  // Starts the loop over "controller" and "node-unregister" in threads of
  // its own and returns; they stop when ctx ends or the controller goes.
  // Later calls do nothing.
  void Listen(const Context& ctx);
  // Runs the handler of the task's kind (a kind without one is a processing
  // error). The loop calls it for every task it reserved.
  Dispatched Dispatch(int worker, const cent_common::Task& task);
  std::map<std::string, TaskStats> GetStats() const { return options_.statistics->GetStats(); }

  // --- nodes (nodes.cpp) ---
  Result<cent_common::Node> GetNode(const std::string& nodeID);
  Result<NodeStream> StreamNodes();
  // Every node with its offline view; a store failure gives none (logged).
  std::vector<cent_common::Node> ListNodes();
  // The same, with a store failure as the error, for callers that act on the list.
  Result<std::vector<cent_common::Node>> ListNodesOrError();
  Result<std::vector<std::string>> ListNodeIDS();
  Error DeleteNode(const std::string& nodeID);
  // Blocks until every node listener has run, up to limit; whether they did.
  bool WaitForNodeListeners(std::chrono::nanoseconds limit);

  // --- node states and agent upgrades (node_states.cpp) ---
  Error ForceUpdateAgents(const std::vector<cent_common::Node>& nodes);

  // --- node configuration (node_config.cpp) ---
  Error ConfigNode(const std::string& nodeID, const cent_common::ConfigNodeRequest& request);
  Result<cent_common::NodeConfig> getNodeConfig(const std::string& nodeID);

  // --- node groups (node_groups.cpp) ---
  Result<cent_common::NodeGroup> CreateNodeGroup(cent_common::NodeGroup group);
  // Every group; a store failure gives none (logged).
  std::vector<cent_common::NodeGroup> ListNodeGroups();
  Result<std::vector<cent_common::NodeGroup>> ListNodeGroupsOrError();
  // The group, or nothing when there is none of that id.
  Result<std::optional<cent_common::NodeGroup>> GetNodeGroup(const std::string& groupID);
  Error DeleteNodeGroup(const std::string& groupID);
  Error UpdateNodeGroup(const std::string& groupID, cent_common::NodeGroup group);
  Error AddNodesToGroups(const std::string& nodeID, const std::vector<std::string>& groupIDs);
  Error RemoveNodeFromGroup(const std::string& nodeID, const std::vector<std::string>& groupIDs);
  Result<uint64_t> GetNumInstanceForGroup(const std::string& groupID);
  Result<uint64_t> GetGroupCapactiy(const std::string& groupID);
  Result<bool> IsGroupAtFullCapacity(const std::string& groupID);
  // The group a start request for groupID goes to: the group itself, or,
  // while it is full, its fallback (following full fallbacks on); nothing
  // when there is no such group.
  Result<std::optional<cent_common::NodeGroup>> getFallbackGroup(const std::string& groupID);

  // --- fleet inventory (inventory.cpp) ---
  std::map<std::string, AggregatedUSBDevice> ListUsbDevices();
  Result<std::vector<std::string>> ListVLANs();
  Result<std::vector<std::string>> GatherVLANsFromNodes();
  Error FillMacAddressRangeIfDefined();
  Error PurgeMacAddresses();
  Result<std::vector<std::string>> ListMacAddresses(int64_t limit, const std::string& lastAddr);
  Result<int64_t> CountMacAddresses();
  Result<int64_t> CountInUse();

  // --- message handlers (the task loop calls them; so do tests) ---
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
  static void setNodeOffline(cent_common::Node& node);
  Error removeNodeAndQueue(const std::string& nodeID);
  void ListenForNodeUnregister(const Context& ctx);
  // The queue of a node's requests; refused for a name that is no node's.
  Result<std::shared_ptr<kopaqueue::KopaQueue>> nodeQueue(const std::string& nodeID);
  // Runs fn on every stored instance record, in key order.
  Error forEachInstance(const std::function<void(const cent_common::Instance&)>& fn);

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
      const std::string& nodeID, const std::function<Result<bool>(cent_common::NodeConfig& config)>& change);
  void checkAndHandleNodeConfigUpdate(const std::string& nodeID, int64_t configVersionOnNode);
  bool checkUpdatedConfigs(cent_common::NodeConfig& config) const;
  std::string getLogServerAddress() const;
  Error sendNodeConfigRequest(const std::string& nodeID, const cent_common::NodeConfig& config);

  // node groups
  Result<std::vector<cent_common::NodeGroup>> lookUpGroups(const std::vector<std::string>& groupIDs);

  // inventory
  std::shared_ptr<CacheStore> initVLANCache();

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
  std::mutex loopMu_;
};

// Makes the controller: records the start-up settings, imports the stored
// ones (a store failure is the error, and no controller is made), keeps them
// in step with the store, and registers the node listeners. The queue
// manager and the store must outlive it.
Result<std::unique_ptr<Controller>> NewController(kopaqueue::KopaQueueManager& queueManager, db::DAO& dao,
                                                  Config config, Options options = {});

}  // namespace kopa::controller
