// Node states and agent upgrades. A node's state follows from its record
// ("Unhealthy", "Updating", "Drain Mode" or "Active"); "Offline" is only ever
// a view. A node whose agent is older than the controller is asked to install
// the controller's agent package, and the three stamps of the upgrade follow
// it from the request through the installation to the agent's restart.
//
// No node stays "Updating" for good: an upgrade that has not finished an hour
// after its request is given up; a request stamped ahead of the clock counts
// from when it is first seen. A node whose upgrades keep failing (or
// finish without making the agent current) is asked again only after a
// back-off, not on every report.
#include <algorithm>

#include "controller/controller.h"
#include "klog/klog.h"
#include "platform/gotext/print.h"
#include "utils/version.h"

namespace kopa::controller {
namespace {

using cent_common::Node;

Time FromUnixMilli(int64_t ms) { return Time::FromUnixMilli(ms).InLocal(); }

}  // namespace

// The first rule that applies wins: unhealthy, then upgrading, then drain mode or active. The
// method touches only the node and the log buffer it is given, so a transaction can run it again.
// It reports through StateRun whether the record needs writing and whether an upgrade ended, and
// leaves the back-off to the caller.
Controller::StateRun Controller::applyStateRules(Node& node, klog_buf::KlogBuf& lines) const {
  StateRun run;
  // Marks a change only when the state differs, so a state that holds causes no write.
  auto set = [&](std::string_view state) {
    if (node.State == state) return;
    node.State = state;
    run.changed = true;
  };
  // VMCount and the length of VMs are separate values and may disagree. With capacity 0, count 0
  // and one stopped VM listed, 1 >= 0 makes the node unhealthy. The check for an empty list keeps
  // a node without VMs out, as 0 >= 0 would otherwise do the same.
  if (node.VMCount >= node.Capacity && !node.VMs.empty()) {
    auto notRunning = static_cast<uint64_t>(std::count_if(node.VMs.begin(), node.VMs.end(), [](const auto& vm) {
      return vm.Brief.Status != "running";
    }));
    if (notRunning >= node.VMCount) {
      set(cent_common::kNodeStateUnhealthy);
      // Leaves the upgrade stamps alone, so the deadline is not looked at while the node is
      // unhealthy.
      return run;
    }
  }
  if (node.Upgrade.IsRequested()) {
    const Time at = now();
    // Stamped ahead of this clock (by a controller whose clock runs ahead,
    // or this one's before it was set back): the deadline runs from now, the
    // first moment this controller sees it, or it would never pass.
    if (node.Upgrade.NodeUpgradeRequestedAtMs > at.UnixMilli()) {
      lines.Uncond(klog::Warning, gotext::Sprintf("node %s upgrade requested at %s, ahead of this controller's clock: "
                                                  "its deadline runs from %s",
                                                  node.NodeID, FromUnixMilli(node.Upgrade.NodeUpgradeRequestedAtMs),
                                                  at.InLocal()));
      node.Upgrade.NodeUpgradeRequestedAtMs = at.UnixMilli();
      // The new stamp has to be stored. Otherwise each run would find the old one still ahead and
      // start the deadline afresh.
      run.changed = true;
    }
    const Time requestedAt = FromUnixMilli(node.Upgrade.NodeUpgradeRequestedAtMs);
    const std::chrono::nanoseconds took = at.Sub(requestedAt);
    // Exactly at the deadline the upgrade is still waited for. Before it passes, an install stamp
    // at or after the agent's start means the agent has not restarted since. Right after a request
    // both are 0, and 0 >= 0 waits as well. Only a later start counts as success.
    if (took > kUpgradeDeadline) {
      lines.Uncond(klog::Warning, gotext::Sprintf("node %s upgrade requested at %s did not finish within %s: given up",
                                                  node.NodeID, requestedAt, std::chrono::nanoseconds(kUpgradeDeadline)));
    } else if (node.Upgrade.PKGInstalledAtMs >= node.Upgrade.AgentStartedAtMs) {
      set(cent_common::kNodeStateUpdating);
      return run;
    } else {
      lines.Uncond(klog::Info, gotext::Sprintf("node %s upgrade succeeded, upgrade took %s", node.NodeID, took));
    }
    // Reached by upgrades given up and by those that succeeded. Clearing the stamps lets the node
    // take its drain or active state in this same run.
    node.Upgrade.Reset();
    run.changed = run.upgradeEnded = true;
  }
  set(node.DrainMode ? cent_common::kNodeStateDrainMode : cent_common::kNodeStateActive);
  return run;
}

void Controller::checkAndHandleNodeState(const std::string& nodeID) {
  klog_buf::KlogBuf lines;
  StateRun state;
  auto result = dao.UpdateNodeInTransaction(
      nodeID,
      [&](std::optional<Node>& node) -> Result<bool> {
        // The transaction may run this callback more than once, so each run starts with an empty
        // buffer. The lines are printed only after the commit, when they describe what was stored.
        lines.Reset();
        if (!node) return db::ErrKeyNotFound();
        state = applyStateRules(*node, lines);
        return state.changed;
      },
      std::chrono::seconds(0));
  if (!result.committed()) {
    klog::Errorf("failed to update node %s: %s", nodeID, result.error);
    return;
  }
  lines.Flush(true);
  if (state.upgradeEnded) startUpgradeBackoff(nodeID);
}

void Controller::checkAndHandleNodeUpgrade(const Node& node) {
  const std::string& id = node.NodeID;
  if (node.AgentVersion == Version) return;
  klog::V(4).Info("Handling node upgrade" + id + " agent version: " + node.AgentVersion +
                  " controller version: " + Version);
  // A different build of the same version passes this check too: a controller at 2.0.0-100 asks an
  // agent at 2.0.0-101 to upgrade.
  if (!utils::IsGreaterVersion(Version, node.AgentVersion)) {
    klog::Info("Node " + id + " version is higher than controller's! agent version: " + node.AgentVersion +
               " controller version: " + Version);
    return;
  }
  // An early exit based on the caller's copy of the node. sendNodeUpgradeRequest checks the stored
  // record again, so an outdated copy does not lead to a second request.
  if (node.Upgrade.IsRequested()) {
    klog::Info("Node " + id + " is marked upgrading");
    return;
  }
  // Holds back automatic requests only, because ForceUpdateAgents does not come through here.
  if (inUpgradeBackoff(id)) {
    klog::V(2).Infof("node %s: the next automatic upgrade request waits for the back-off", id);
    return;
  }
  klog::Info("Node version: " + node.AgentVersion + " != " + Version + " Sending node upgrade request");
  if (Error err = sendNodeUpgradeRequest(id, Version, node.HostArch, false); !err.ok()) {
    klog::Error("Error upgrading node " + id + " ", err);
  }
}

// Works in three steps: stamp the request in the node's record, post the install task, and take
// the stamp back if posting fails. Stamping first makes a second caller see the upgrade as in
// progress before the task is queued.
Error Controller::sendNodeUpgradeRequest(const std::string& nodeID, const std::string& controllerVersion,
                                         const std::string& hostArch, bool force) {
  klog_buf::KlogBuf lines;
  // Zero means the request was ignored. Any other value is the stamp that identifies this request
  // if it must be undone.
  int64_t requestedAtMs = 0;
  auto requested = dao.UpdateNodeInTransaction(
      nodeID,
      [&](std::optional<Node>& node) -> Result<bool> {
        lines.Reset();
        // Cleared on each run, or a stamp from an earlier attempt could survive one that ends in
        // ignoring the request.
        requestedAtMs = 0;
        if (!node) return db::ErrKeyNotFound();
        const Time at = now();
        if (node->Upgrade.IsRequested()) {
          // Only a request past its deadline gives way to a forced one.
          if (!force || at.Sub(FromUnixMilli(node->Upgrade.NodeUpgradeRequestedAtMs)) <= kUpgradeDeadline) {
            lines.Uncond(klog::Info, gotext::Sprintf("node %s upgrade request will be ignored because another "
                                                     "upgrade is already in progress",
                                                     nodeID));
            return false;
          }
          node->Upgrade.Reset();
        }
        node->Upgrade.Request(at);
        requestedAtMs = node->Upgrade.NodeUpgradeRequestedAtMs;
        lines.Uncond(klog::Info, gotext::Sprintf("node %s upgrade has been requested at %s", nodeID, at.InLocal()));
        return true;
      },
      std::chrono::seconds(0));
  if (!requested.committed()) return gotext::Errorf("failed to update node %s: %w", nodeID, requested.error);
  lines.Flush(true);
  // An ignored request is not an error, so a forced upgrade of many nodes does not fail over one
  // that is busy.
  if (requestedAtMs == 0) return Error();

  std::string arch = hostArch;
  auto path = AgentPaths.find(arch);
  if (path == AgentPaths.end()) {
    klog::Infof("Node update %s with unknown arch %s defaulting to amd64", nodeID, arch);
    path = AgentPaths.find("amd64");
  }
  // Building the request, getting the queue and posting are gathered into one error, so a failure
  // in any of them leads to the same undo.
  Error posted = [&]() -> Error {
    auto request = cent_common::NewPKGInstallRequest(path == AgentPaths.end() ? "" : path->second,
                                                     controllerVersion, *options_.clock);
    if (!request.ok()) return request.error();
    request->Force = force;
    auto queue = nodeQueue(nodeID);
    if (!queue.ok()) return queue.error();
    cent_common::PostRequest post;
    post.Task = std::make_shared<cent_common::PKGInstallRequest>(std::move(*request));
    return (*queue)->Post(post).error();
  }();
  if (!posted.ok()) {
    // Undo this request, and only this one.
    auto undone = dao.UpdateNodeInTransaction(
        nodeID,
        [&](std::optional<Node>& node) -> Result<bool> {
          if (!node) return db::ErrKeyNotFound();
          // A different stamp means another request has replaced this one, or the upgrade is over,
          // and the record is left as it is.
          if (node->Upgrade.NodeUpgradeRequestedAtMs != requestedAtMs) return false;
          node->Upgrade.Reset();
          return true;
        },
        std::chrono::seconds(0));
    if (!undone.committed()) {
      return WrapError(gotext::Sprintf("%s: failed to revert node %s upgrade request: %s", posted, nodeID,
                                       undone.error),
                       posted);
    }
    return gotext::Errorf("failed to post PKGInstallRequest to queue: %w", posted);
  }
  nodeUpgradeRequested(nodeID);
  klog::Info("Sent node upgrade request to ", nodeID, " version ", controllerVersion, " arch: ", arch,
             " force: ", force);
  return Error();
}

// Success means the answer needs no further handling, which includes answers with an unusable node
// id or for a node that does not exist. Only a failed update is returned as an error. RequestId
// appears in the log lines but is not compared with anything.
Error Controller::processNodeUpgradeResponse(const cent_common::PKGInstallResponse& response) {
  if (Error refused = db::CheckKeyElement("node id", response.NodeID); !refused.ok()) {
    klog::Warningf("upgrade response %s dropped: %s", response.RequestId, refused);
    return Error();
  }
  const bool failed = response.RequestStatus != 0;
  klog_buf::KlogBuf lines;
  bool changed = false;
  auto result = dao.UpdateNodeInTransaction(
      response.NodeID,
      [&](std::optional<Node>& node) -> Result<bool> {
        lines.Reset();
        if (!node) return db::ErrKeyNotFound();
        const cent_common::UpgradeState before = node->Upgrade;
        if (failed) {
          node->Upgrade.Reset();
          lines.Uncond(klog::Error, gotext::Sprintf("node %s request id %s PKG installation failed: %s",
                                                    response.NodeID, response.RequestId,
                                                    response.Err.ok() ? "no error given" : response.Err.Message()));
        } else if (node->Upgrade.SetPKGInstalled(Time::FromUnix(response.Timestamp))) {
          // The answer is stamped in seconds while the record holds milliseconds, so the logged
          // time is taken from the record.
          lines.Uncond(klog::Info, gotext::Sprintf("node %s request id %s PKG installed successfully at %s",
                                                   response.NodeID, response.RequestId,
                                                   FromUnixMilli(node->Upgrade.PKGInstalledAtMs)));
        }
        // An answer handled before (or one for an upgrade already over)
        // changes nothing and announces nothing.
        changed = node->Upgrade != before;
        return changed;
      },
      std::chrono::seconds(0));
  if (!result.committed()) {
    if (result.error.Is(db::ErrKeyNotFound())) {
      klog::Warningf("node %s upgrade response will be ignored because node does not exist", response.NodeID);
      return Error();
    }
    return gotext::Errorf("failed to update node %s: %w", response.NodeID, result.error);
  }
  // Comes before the check for a change, so a repeated failure answer starts the back-off again.
  if (failed) startUpgradeBackoff(response.NodeID);
  if (!changed) {
    klog::V(1).Infof("node %s upgrade response %s is already applied", response.NodeID, response.RequestId);
    return Error();
  }
  lines.Flush(true);
  nodeUpgradeRequested(response.NodeID);
  return Error();
}

Error Controller::ForceUpdateAgents(const std::vector<Node>& nodes) {
  std::vector<Error> errors;
  // Each node is tried even when an earlier one fails; the errors are joined at the end.
  for (const Node& node : nodes) errors.push_back(sendNodeUpgradeRequest(node.NodeID, Version, node.HostArch, true));
  return JoinErrors(errors);
}

// The back-off is kept in this controller's memory, not in the node's record. A later start
// replaces the earlier end.
void Controller::startUpgradeBackoff(const std::string& nodeID) {
  std::lock_guard lock(upgradeBackoffMu_);
  upgradeBackoffUntil_[nodeID] = now().Add(kUpgradeBackoff);
}

bool Controller::inUpgradeBackoff(const std::string& nodeID) const {
  std::lock_guard lock(upgradeBackoffMu_);
  auto until = upgradeBackoffUntil_.find(nodeID);
  // At the exact end the back-off is already over, and an expired entry counts the same as none.
  return until != upgradeBackoffUntil_.end() && now().Before(until->second);
}

}  // namespace kopa::controller
