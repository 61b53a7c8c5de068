// Node status reports and node records: every report a node agent posts
// updates the node's record under "nodes/<id>" in one store transaction,
// which also evaluates the node's state; the first report of a node creates
// it with its first configuration. The node's listeners (agent upgrade,
// configuration push) then run on the committed record, per node, on the
// fixed pool of the node scheduler: at most one run per node under way and
// one waiting, however fast its reports come.
#include <algorithm>
#include <thread>

#include "controller/controller.h"
#include "controller/keys.h"
#include "klog/klog.h"
#include "platform/gotext/print.h"
#include "utils/panic.h"
#include "utils/retry_backoff.h"

namespace kopa::controller {
namespace {

using cent_common::Node;
using cent_common::NodeStatusUpdate;

// The trailing slash belongs to the prefix: the readers below cut exactly this many characters off
// a key to get the id, so "nodes/n1" gives "n1". Changing the prefix changes where stored records
// are looked for.
constexpr std::string_view kNodesPrefix = "nodes/";
constexpr std::string_view kInstancesPrefix = "instances/";
constexpr std::string_view kNodeUnregisterQueue = "node-unregister";
constexpr int64_t kNodeStreamBatch = 30;
constexpr int64_t kNodeListPage = 200;
constexpr int64_t kInstanceStreamBatch = 100;
constexpr std::chrono::seconds kUnregisterReservation{15};

// Does not check the id itself. Callers pass it through db::CheckKeyElement first, or, like
// removeNodeAndQueue, are reached after the record was found under that id.
std::string nodeKey(std::string_view nodeID) { return std::string(kNodesPrefix) + std::string(nodeID); }

// Copies what a report owns into the node record; the state, the upgrade
// stamps but the agent's start and the embedded configuration stay.
void ApplyReport(const NodeStatusUpdate& report, Node& node, const Time& receivedAt) {
  node.NodeID = report.NodeId;
  node.NodeName = report.NodeName;
  node.IPAddress = report.IpAddress;
  node.CPUCount = report.CpuCount;
  node.RAM = report.Ram;
  node.VMCount = report.VmCount;
  node.VCPUCount = report.VcpuCount;
  node.VRAM = report.Vram;
  node.CPUUtilization = report.CpuUtilization;
  node.RAMUtilization = report.RamUtilization;
  // Two clocks are kept side by side. Timestamp is this controller's time of receipt and decides
  // whether the node counts as silent; NodeTimestamp is the node's own clock and decides whether a
  // later report is stale. Swapping them would let a wrong node clock mark a live node offline.
  node.Timestamp = receivedAt;
  node.NodeTimestamp = report.Timestamp;
  node.ProtocolVersion = report.ProtocolVersion;
  node.KopaVersion = report.KopaVersion;
  node.AgentVersion = report.AgentVersion;
  node.HostArch = report.HostArch;
  node.USBDevices = report.USBDevices;
  node.Templates = report.Templates;
  node.VMs = report.VMs;
  node.CapacityMode = report.CapacityMode;
  node.VCPUOverride = report.VCPUOverride;
  node.RAMOverride = report.RAMOverride;
  node.IgnoreArmVmLimit = report.IgnoreArmVmLimit;
  node.DrainMode = report.DrainMode;
  node.DiskSize = report.TotalDiskSize;
  node.FreeDiskSpace = report.FreeDiskSpace;
  node.KopaDiskUsage = report.KopaDiskUsage;
  node.Capacity = report.VmLimit;
  // The groups are stored as reported, including ones that do not exist. Only the node's first
  // configuration, built in handleInitialNodeConfig, is filtered against the known groups.
  node.Groups = report.Membership;
  // The record still holds the tags of the previous report, so the list is emptied before it is
  // filled; otherwise tags would pile up with each report. Tags "10", "" and "20" leave "10" and
  // "20".
  node.VLANTags.clear();
  for (const cent_common::VLANInfo& vlan : report.VLANs) {
    if (!vlan.Tag.empty()) node.VLANTags.push_back(vlan.Tag);
  }
  // This stamp comes in milliseconds, unlike the report's Timestamp, which is read as seconds.
  node.Upgrade.SetAgentStarted(Time::FromUnixMilli(report.AgentStartedAtMs));
}

}  // namespace

// ---- reports ----

Error Controller::processNodeUpdate(const NodeStatusUpdate& report) {
  // An unusable id can never become a key, so the report is logged and answered with an empty
  // Error: handling it again would end the same way.
  if (Error refused = db::CheckKeyElement("node id", report.NodeId); !refused.ok()) {
    klog::Warningf("status report %s dropped: %s", report.RequestId, refused);
    return Error();
  }
  // These three are set inside the transaction function and read after the commit. The function
  // resets or overwrites each of them on entry or on its way, so that if it is run again nothing
  // from an abandoned attempt leaks into the steps below.
  bool created = false;
  StateRun state;
  klog_buf::KlogBuf lines;
  auto result = dao.UpdateNodeInTransaction(
      report.NodeId,
      [&](std::optional<Node>& node) -> Result<bool> {
        created = false;
        lines.Reset();
        const Time receivedAt = now();
        bool apply = true;
        if (!node) {
          node.emplace();
          created = true;
        } else if (node->NodeTimestamp > report.Timestamp) {
          // A node whose clock once ran far ahead would have every later
          // report dropped until its clock caught up: such a stored time is
          // not trusted.
          const std::chrono::nanoseconds ahead =
              Time::FromUnix(node->NodeTimestamp).Sub(Time::FromUnix(receivedAt.Unix()));
          // With a timeout of 120s and a clock at 1000, a stored stamp of 1060 is 60s ahead, so an
          // older report is dropped as stale; a stored stamp of 1500 is 500s ahead, so the report
          // is applied and the stamp falls back to a sane value. A report with a stamp equal to
          // the stored one does not get here and is applied.
          apply = ahead > config_.NodeActiveTimeout;
          if (apply) {
            lines.Uncond(klog::Warning,
                         gotext::Sprintf("node %s: its last report was stamped %s ahead of this controller's clock; "
                                         "the report of %d is applied",
                                         report.NodeId, ahead, report.Timestamp));
          }
        }
        if (apply) ApplyReport(report, *node, receivedAt);
        // The state rules run for a stale report as well, on the record as stored. The result asks
        // for a write if either the report was applied or the rules changed something, so a stale
        // report without a state change writes nothing.
        state = applyStateRules(*node, lines);
        return apply || state.changed;
      },
      std::chrono::seconds(0));
  if (!result.committed()) return gotext::Errorf("failed to update node %s: %w", report.NodeId, result.error);
  // The collected lines are written after the commit, so the log tells of the attempt that took
  // effect and not of one that failed.
  lines.Flush(true);
  if (klog::V(2).Enabled()) klog::Info("node id: ", report.NodeId, " VLANs: ", report.VLANs);
  // Uses the state outcome of the committed attempt, which is why it stands behind the check of
  // the result and not inside the transaction.
  if (state.upgradeEnded) startUpgradeBackoff(report.NodeId);
  // The configuration is saved in a separate step after the node record. If that step fails, the
  // record must not stay, because created is set only when no record is found and the
  // configuration would then never be made.
  if (created) {
    if (Error err = handleInitialNodeConfig(report); !err.ok()) {
      // Removed again, so that the node's next report registers it anew.
      if (auto removed = dao.RemoveIfExists(nodeKey(report.NodeId)); !removed.ok()) {
        klog::Errorf("failed removing node %s after failed initial config: %s", report.NodeId, removed.error());
      }
      return gotext::Errorf("failed handling initial node config: %w", err);
    }
  }
  // Comes last, so that the listeners of a new node run when its first configuration is already
  // saved.
  nodeUpdated(std::move(*result.record), report.ConfigVersion);
  return Error();
}

// Builds version 1 of the configuration from what the node reports about itself. It is called once
// the new record is committed; an error returned from here makes processNodeUpdate take that
// record back.
Error Controller::handleInitialNodeConfig(const NodeStatusUpdate& report) {
  klog::Infof("processNodeStatus: new node added with id: %s , host_ip: %s \n", report.NodeId, report.IpAddress);
  cent_common::NodeConfig config;
  config.Version = 1;
  config.Name = report.NodeName;
  config.CapacityMode = report.CapacityMode;
  config.VCPUOverride = report.VCPUOverride;
  config.RAMOverride = report.RAMOverride;
  config.UseLogServer = report.UseLogServer;
  config.DrainMode = report.DrainMode;
  // The one setting here, besides the version, that comes from the controller and not from the
  // report.
  config.LogServerAddr = getLogServerAddress();
  config.MaxVMCount = report.VmLimit;
  // A node without memberships is spared the read of the group list.
  if (!report.Membership.empty()) {
    // A failed read is no reason to drop the node's memberships.
    auto groups = ListNodeGroupsOrError();
    if (!groups.ok()) return groups.error();
    for (const cent_common::NodeGroup& reported : report.Membership) {
      // Groups are matched by id and not by name. If only group A exists and the node reports A
      // and B, the configuration gets A, and B is dropped with a log line.
      bool exists = std::any_of(groups->begin(), groups->end(),
                                [&](const cent_common::NodeGroup& g) { return g.GroupId == reported.GroupId; });
      if (exists) {
        config.Membership.push_back(reported);
      } else {
        klog::V(1).Infof("group %s(%s) membership is not valid. removing from node %s", reported.GroupName,
                         reported.GroupId, report.NodeId);
      }
    }
  }
  if (Error err = setNodeConfig(report.NodeId, config); !err.ok()) {
    return gotext::Errorf("failed saving new node configuration: %w", err);
  }
  return Error();
}

// ---- the node listeners ----

void Controller::registerNodeStatusEvents() {
  // Listeners run in the order they are added here: virtual machines, then the upgrade, then the
  // configuration push. runNodeListeners walks this list without a lock, so registration has to be
  // finished before work is enqueued.
  nodeListeners_.push_back([this](const Node& node, int64_t) { handleVMsUpdate(node); });
  if (!config_.NoNodeUpgrades) {
    nodeListeners_.push_back([this](const Node& node, int64_t) { checkAndHandleNodeUpgrade(node); });
  } else {
    klog::Info("Will not upgrade nodes. Config set to off");
  }
  nodeListeners_.push_back(
      [this](const Node& node, int64_t configVersion) { checkAndHandleNodeConfigUpdate(node.NodeID, configVersion); });
}

void Controller::nodeUpdated(Node committed, int64_t configVersion) {
  // The id is copied out first, because the record is moved into the work item in the same call
  // that needs the id as its key.
  std::string nodeID = committed.NodeID;
  nodeScheduler_->Enqueue(nodeID, NodeWork{std::move(committed), configVersion, false});
}

void Controller::nodeUpgradeRequested(const std::string& nodeID) {
  // Carries no record, so merging it into waiting work sets the evaluation flag and leaves the
  // waiting record and its configuration version alone. The 0 is never passed to a listener, since
  // runNodeListeners stops early without a record.
  nodeScheduler_->Enqueue(nodeID, NodeWork{std::nullopt, 0, true});
}

void Controller::runNodeListeners(const std::string& nodeID, NodeWork work) {
  // Merged work can ask for both a state evaluation and a listener run; the evaluation goes first.
  // Work that holds nothing but the request ends at the next line.
  if (work.evaluateState) checkAndHandleNodeState(nodeID);
  if (!work.reported) return;
  for (const NodeListener& listener : nodeListeners_) listener(*work.reported, work.configVersion);
}

bool Controller::WaitForNodeListeners(std::chrono::nanoseconds limit) { return nodeScheduler_->WaitIdle(limit); }

// ---- reading nodes ----

bool Controller::isNodeActiveTimeout(const Node& node) const {
  const std::chrono::nanoseconds silent = now().Sub(node.Timestamp);
  // Silence of exactly the timeout still counts as active: with 120s, a node is active at 120s and
  // offline at 121s. The receipt time is compared, so the node's own clock has no say and appears
  // in the log line just as a hint.
  if (silent <= config_.NodeActiveTimeout) return false;
  klog::Infof(
      "nodeId %q marked offline, last update was %s ago, node timestamp is %d, diff between update and node "
      "timestamp %s",
      node.NodeID, silent, node.NodeTimestamp, node.Timestamp.Sub(Time::FromUnix(node.NodeTimestamp)));
  return true;
}

// Changes the object it is given and stores nothing. The readers in this file call it on a freshly
// decoded copy, so the stored state and usage figures come back to view with the node's next
// report. Fields such as CPUCount, RAM and the VMs list are left as they were.
void Controller::setNodeOffline(Node& node) {
  node.State = cent_common::kNodeStateOffline;
  node.CPUUtilization = 0;
  node.RAMUtilization = 0;
  node.VCPUCount = 0;
  node.VRAM = 0;
  node.VMCount = 0;
}

Result<Node> Controller::GetNode(const std::string& nodeID, const Context& ctx) {
  klog::V(1).Infof("GetNode: %s\n", nodeID);
  // No record can be stored under a refused id, so the caller gets the same typed error as for a
  // missing node.
  if (!db::CheckKeyElement("node id", nodeID).ok()) return cent_common::NewErrorNodeNotFound(nodeID);
  Node node;
  auto found = dao.ForRequest(ctx)->Get(nodeKey(nodeID), node);
  if (!found.ok()) return found.error();
  if (!*found) return cent_common::NewErrorNodeNotFound(nodeID);
  klog::V(1).Infof("GetNode: %s, vm count %d\n", nodeID, node.VMCount);
  if (isNodeActiveTimeout(node)) setNodeOffline(node);
  return node;
}

// Gives an empty optional both for a refused id and for a missing record; an error means the read
// itself failed. The time is the controller's time of receipt, and the store is passed in so that
// the caller chooses which DAO does the reading.
Result<std::optional<Time>> Controller::lastReport(db::DAO& store, const std::string& nodeID) {
  if (!db::CheckKeyElement("node id", nodeID).ok()) return std::optional<Time>();
  Node node;
  auto found = store.Get(nodeKey(nodeID), node);
  if (!found.ok()) return found.error();
  if (!*found) return std::optional<Time>();
  return std::optional<Time>(node.Timestamp);
}

// Returns at once while a background thread decodes the records and pushes them into the queue.
// Unlike ForEachNode, it hands nodes over as stored: silent ones are not shown as offline, and the
// id is not taken from the key. Records that fail to decode are skipped, so fewer nodes than the
// total may arrive.
Result<NodeStream> Controller::StreamNodes() {
  auto stream = dao.StreamObjects(std::string(kNodesPrefix), kNodeStreamBatch);
  if (!stream.ok()) return stream.error();
  auto nodes = std::make_shared<platform::etcd::HandoverQueue<Node>>();
  NodeStream out{nodes, stream->total};
  passOnInBackground(
      std::move(*stream), out.failure,
      [nodes, store = &dao](cent_common::KVPair& record) {
        Node node;
        if (Error err = store->Decode(record.Value, node); !err.ok()) {
          klog::Error("Failed to decode node ", record.Key, " ", err);
          // True keeps the stream going past one bad record. False, as it comes from Push, means
          // that the reader has gone and ends the stream.
          return true;
        }
        return nodes->Push(std::move(node));
      },
      [nodes] { nodes->Close(); });
  return out;
}

// Moves records from the store's stream to handOver on a thread of its own until the stream ends
// or handOver returns false. The thread is detached, so it owns its arguments, and whatever
// handOver and close refer to has to outlive it.
void Controller::passOnInBackground(db::etcd::ObjectStream records, std::shared_ptr<Error> failure,
                                    std::function<bool(cent_common::KVPair& record)> handOver,
                                    std::function<void()> close) {
  std::thread([records = std::move(records), failure = std::move(failure), handOver = std::move(handOver),
               close = std::move(close)] {
    utils::OutputPanicAndExit([&] {
      bool readerLeft = false;
      while (auto record = records.queue->Pop()) {
        // Notes why the loop ended: the flag stays false when the stream ran out and is true when
        // the reader left early.
        if ((readerLeft = !handOver(*record))) break;
      }
      // Tells the producing side that nobody pops any more; after an early break it would
      // otherwise keep trying to hand over records.
      records.queue->Close();
      // Only a stream that ended by itself has its failure settled.
      if (!readerLeft) *failure = *records.failure;
      // Has to follow the write to the failure: a reader looks at it after seeing the end of the
      // queue, so closing first would let it read an unsettled value.
      close();
    });
  }).detach();
}

Result<std::vector<Node>> Controller::ListNodesOrError(const Context& ctx) {
  auto stored = dao.ForRequest(ctx)->GetManyByPrefix(std::string(kNodesPrefix), 0);
  if (!stored.ok()) return stored.error();
  std::vector<Node> nodes;
  nodes.reserve(stored->values.size());
  // Each stored record is let go once decoded, so that the raw and the
  // decoded list are not both held in full.
  while (!stored->values.empty()) {
    // Extracting takes the entry out of the map, and its memory is freed at the end of this round,
    // also when a record is skipped. This makes the loop end even if no record can be decoded.
    auto record = stored->values.extract(stored->values.begin());
    Node node;
    if (Error err = dao.Decode(record.mapped(), node); !err.ok()) {
      klog::Error("error decoding node, ", err);
      continue;
    }
    // The key decides the id, whatever the stored value holds.
    node.NodeID = record.key().substr(kNodesPrefix.size());
    if (isNodeActiveTimeout(node)) setNodeOffline(node);
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// Gives the same view as ListNodesOrError but holds one decoded node at a time. The callback runs
// on the calling thread, and a stream that breaks off is reported at the end, so on an error it
// may already have seen part of the nodes.
Error Controller::ForEachNode(const std::function<void(Node&&)>& each, const Context& ctx) {
  auto stream = dao.ForRequest(ctx)->StreamObjects(std::string(kNodesPrefix), kNodeListPage);
  if (!stream.ok()) return stream.error();
  while (auto record = stream->queue->Pop()) {
    Node node;
    if (Error err = dao.Decode(record->Value, node); !err.ok()) {
      klog::Error("error decoding node, ", err);
      continue;
    }
    node.NodeID = record->Key.substr(kNodesPrefix.size());
    if (isNodeActiveTimeout(node)) setNodeOffline(node);
    each(std::move(node));
  }
  // Read after the queue has ended, because the failure is not settled before that.
  return *stream->failure;
}

Result<std::vector<std::string>> Controller::ListNodeIDS(const Context& ctx) {
  auto keys = dao.ForRequest(ctx)->GetKeysWithPrefix(std::string(kNodesPrefix));
  if (!keys.ok()) return keys.error();
  for (std::string& key : *keys) key.erase(0, kNodesPrefix.size());
  return keys;
}

Error Controller::forEachInstance(const std::function<void(const cent_common::Instance&)>& fn) {
  auto stream = dao.StreamObjects(std::string(kInstancesPrefix), kInstanceStreamBatch);
  if (!stream.ok()) return stream.error();
  while (auto record = stream->queue->Pop()) {
    cent_common::Instance instance;
    if (Error err = dao.Decode(record->Value, instance); !err.ok()) {
      klog::Error("Failed to decode instance ", record->Key, " ", err);
      continue;
    }
    fn(instance);
  }
  // An error here means that fn may have seen just some of the instances; a caller that needs them
  // all must check it.
  return *stream->failure;
}

// ---- removing nodes ----

Error Controller::checkNodeQueueName(const std::string& nodeID) {
  if (Error refused = db::CheckKeyElement("node id", nodeID); !refused.ok()) return refused;
  // A node named like one of the controller's own queues would have its
  // requests land there.
  static constexpr std::string_view kOwnQueues[] = {"cmd", "controller", "node-unregister", "admin"};
  // A node's queue carries the node's id as its name, so the names must not overlap. "admin" and
  // "n1-cancellation" are refused, "n1" passes. A new queue of the controller's own has to be
  // added to the list.
  if (std::find(std::begin(kOwnQueues), std::end(kOwnQueues), nodeID) != std::end(kOwnQueues) ||
      nodeID.ends_with("-cancellation")) {
    return NewError(gotext::Sprintf("node id %q names one of the controller's own queues", nodeID));
  }
  return Error();
}

Result<std::shared_ptr<kopaqueue::KopaQueue>> Controller::nodeQueue(const std::string& nodeID) {
  if (Error refused = checkNodeQueueName(nodeID); !refused.ok()) return refused;
  return queueManager.GetQueue(nodeID);
}

Error Controller::removeNodeAndQueue(const std::string& nodeID) {
  // A failed removal does not stop the clean-up of the node's work: both steps run, and their
  // errors are joined.
  Error removed = dao.Remove(nodeKey(nodeID));
  return JoinErrors({removed, removeNodeWork(nodeID)});
}

Error Controller::removeNodeWork(const std::string& nodeID) {
  auto queue = nodeQueue(nodeID);
  // A refused queue name becomes this step's error, and the node's starts are still removed below.
  Error purged = queue.ok() ? (*queue)->Purge() : queue.error();
  // The node's starts are in flight no more: a node that comes back under
  // this id answers none of them.
  Error startsRemoved =
      db::CheckKeyElement("node id", nodeID).ok() ? dao.RemoveFromPrefix(keys::StartsOnNode(nodeID)) : Error();
  return JoinErrors({purged, startsRemoved});
}

Error Controller::DeleteNode(const std::string& nodeID, const Context& ctx) {
  klog::Infof("DeleteNode: %s\n", nodeID);
  bool found = false;
  if (db::CheckKeyElement("node id", nodeID).ok()) {
    // The empty target asks whether the record exists without decoding it, so a record that cannot
    // be decoded can still be deleted.
    auto read = dao.ForRequest(ctx)->Get(nodeKey(nodeID), db::Target());
    if (!read.ok()) return read.error();
    found = *read;
  }
  if (!found) {
    klog::Infof("DeleteNode: %s failed\n", nodeID);
    return NewError("no such node");
  }
  if (Error err = removeNodeAndQueue(nodeID); !err.ok()) {
    klog::Warning("DeleteNode: error removing node: ", err);
    return err;
  }
  // Sent after both the record and the node's work are gone, so the event never announces a
  // removal that failed.
  sendEvent({{"name", "DeleteNode"}, {"type", "apiAction"}, {"sub_type", "nodeAction"}, {"node_id", nodeID}});
  return Error();
}

Error Controller::processUnregisterNode(const cent_common::NodeUnregister& msg) {
  // Returning success makes the listener finish the task; an error would bring the same unusable
  // id back again and again.
  if (Error refused = db::CheckKeyElement("node id", msg.NodeId); !refused.ok()) {
    klog::Warningf("unregister request %s dropped: %s", msg.RequestId, refused);
    return Error();
  }
  klog::Infof("Processing UnregisterNode: %s\n", msg.NodeId);
  // Whether this handling removed the record: only then is it announced.
  auto removed = dao.RemoveIfExists(nodeKey(msg.NodeId));
  // The node's work is removed even if the record was already gone, so a request handed out a
  // second time completes a purge that failed the first time.
  if (Error err = JoinErrors({removed.error(), removeNodeWork(msg.NodeId)}); !err.ok()) {
    klog::Warning("Unregister node: error removing node: ", err);
    return err;
  }
  if (*removed) {
    sendEvent({{"name", "NodeUnregistered"}, {"type", "systemAction"}, {"sub_type", "nodeAction"},
               {"node_id", msg.NodeId}});
  }
  return Error();
}

void Controller::ListenForNodeUnregister(const Context& ctx) {
  auto queue = queueManager.GetQueue(std::string(kNodeUnregisterQueue));
  if (!queue.ok()) {
    klog::Errorf("cannot serve the queue %q: %s", kNodeUnregisterQueue, queue.error());
    return;
  }
  // Spaces out the attempts while the queue cannot be read; a successful reservation, even one
  // without a task, resets it.
  utils::RetryBackoff retry(*options_.clock);
  while (!ctx.Done()) {
    auto reserved = (*queue)->Reserve(cent_common::ReserveRequest{.Timeout = kUnregisterReservation});
    if (!reserved.ok()) {
      ctx.WaitFor(retry.Failed(reserved.error()));
      continue;
    }
    retry.Succeeded();
    if (!reserved->task) continue;
    const cent_common::Task& task = *reserved->task;
    if (const auto* unregister = dynamic_cast<const cent_common::NodeUnregister*>(&task)) {
      if (Error err = processUnregisterNode(*unregister); !err.ok()) {
        klog::Error(err);
        continue;  // reserved still: handed out again once the reservation lapses
      }
    } else {
      // A task of another type is logged and then finished below like a handled one, since leaving
      // it reserved would bring it back for ever.
      klog::Error("Unexpected task type in Node unregister queue ", task.GetRequestId(), " ", task.GetTimestamp());
    }
    // A failure here is just logged. The task may then be handed out again, which does no harm:
    // the record is gone, so no second event is sent.
    if (auto done = (*queue)->Done(reserved->id); !done.ok()) klog::Error(done.error());
  }
}

}  // namespace kopa::controller
