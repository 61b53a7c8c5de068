// Template distribution: a registry template is pulled ahead of time by the
// nodes chosen, each following one pull request in its queue; a status per
// node under the distribution's record follows their progress and answers.
// The same nodes are asked to remove a template again.
//
// A node's status is written before its pull is posted, so that a node that
// answers at once finds it; every later write of a status holds only while
// the status is as read.
#include <algorithm>
#include <set>

#include "controller/controller.h"
#include "controller/keys.h"
#include "klog/bounded.h"
#include "klog/klog.h"
#include "platform/gotext/print.h"

namespace kopa::controller {
namespace {

using cent_common::Node;

// Bounds the read, edit and write rounds of editDistributeNodeStatus. A key that changes under
// every one of them ends in ErrKeyChanged instead of an endless loop.
constexpr int kStatusWriteAttempts = 25;

// An empty result means that the node's state allows a pull. Any other text is the reason for
// passing the node over, which distributionCandidates puts in its log line.
std::string StateRefusal(const Node& node) {
  const std::string& state = node.State;
  if (state == cent_common::kNodeStateActive || state == cent_common::kNodeStateUnhealthy ||
      state == cent_common::kNodeStateDrainMode) {
    return "";
  }
  return gotext::Sprintf("node is in state %q", state);
}

// The request id of a key under "dist_request/": its second part.
std::string DistributionIdOf(const std::string& key) {
  // The key must start with the kDistributions prefix, since substr throws on a shorter string.
  // After the prefix, "abc/node1" gives "abc". For a request's own record, "abc", find returns
  // npos and the whole rest is the id.
  std::string rest = key.substr(keys::kDistributions.size());
  return rest.substr(0, rest.find('/'));
}

}  // namespace

// ---- a node's status ----

// The outcome of editDistributeNodeStatus.
struct Controller::StatusEdit {
  // False for a missing record and also after a failed read, so callers look at readError before
  // they trust it.
  bool found = false;
  // Stays false with both errors ok when the record is missing or the edit declined to change it.
  // The answer handler uses this to tell a repeated answer from a new one.
  bool written = false;
  Error readError;
  // ErrKeyChanged here means that every attempt lost its race. Other values come from the store's
  // first write that failed for another reason.
  Error writeError;
};

// Optimistic update: read the status with its version, let the callback change it, and write it
// back only if the version still holds. The callback may run up to kStatusWriteAttempts times,
// each time on a newly read status. It must therefore work from its argument alone and keep no
// effects from an earlier round. Returning false from it means that nothing is to be written.
Controller::StatusEdit Controller::editDistributeNodeStatus(
    const std::string& key, const std::function<bool(DistributeTemplateNodeStatus& status)>& edit) {
  StatusEdit outcome;
  for (int attempt = 0; attempt < kStatusWriteAttempts; ++attempt) {
    // Declared inside the loop so that changes made in a lost round are not carried into the next
    // read.
    DistributeTemplateNodeStatus status;
    auto read = dao.GetWithVersion(key, status);
    if (!read.ok()) {
      outcome.readError = read.error();
      return outcome;
    }
    outcome.found = read->found;
    // A missing record is never created here, so a late answer can't bring back a status that is
    // gone. Both errors stay ok on this path.
    if (!read->found || !edit(status)) return outcome;
    Error err = dao.SetIfVersion(key, read->version, status, kDistributionLease);
    // Only a lost race goes round again. Success and other store errors both end the loop, and
    // written tells them apart.
    if (!err.Is(db::ErrKeyChanged())) {
      outcome.written = err.ok();
      outcome.writeError = err;
      return outcome;
    }
  }
  outcome.writeError = db::ErrKeyChanged();
  return outcome;
}

// ---- distributing ----

Result<std::vector<std::string>> Controller::distributionCandidates(
    const registry::Template& template_, const std::string& tag, const std::optional<uint64_t>& version,
    const std::optional<cent_common::NodeGroup>& nodeGroup, const std::vector<std::string>& nodeIDs) {
  // Keeps the order in which the caller first named the nodes. A node that can't take the pull is
  // logged and left out instead of failing the request, so the result may be empty.
  std::vector<std::string> chosen;
  std::set<std::string> seen;
  for (const std::string& id : nodeIDs) {
    // A node named twice would get two pulls, one of them beyond cancelling.
    if (!seen.insert(id).second) continue;
    // The checks run in order and the first reason found is kept: lookup, state, group membership,
    // then architecture. The branch for the state has an empty body because its condition already
    // stores the reason.
    std::string refusal;
    auto node = GetNode(id);
    if (!node.ok()) {
      // A lookup that fails for whatever cause counts as a refusal of this one node, and the
      // others are still considered.
      refusal = node.error().Message();
    } else if (refusal = StateRefusal(*node); !refusal.empty()) {
    } else if (nodeGroup && !node->IsInGroup(nodeGroup->GroupId)) {
      refusal = gotext::Sprintf("node is not a member of group %q", nodeGroup->GroupId);
    } else if (node->HostArch != template_.Arch) {
      refusal = gotext::Sprintf("node arch %q differs from template arch %q", node->HostArch, template_.Arch);
    }
    if (!refusal.empty()) {
      klog::Warningf("DistributeTemplateToNodes: template %s, tag %s, version %v: skipping node %s: %s", template_.Id,
                     tag, version ? gotext::Sprintf("%d", *version) : std::string("<nil>"), id, refusal);
      continue;
    }
    chosen.push_back(id);
  }
  return chosen;
}

// Settles the tag, filters the nodes, then stores the request record, and only then goes node by
// node: status, pull, queue key. Errors before the loop leave no node asked. An error inside it
// returns at once and undoes nothing, so nodes earlier in the list keep their statuses and pulls.
Result<std::string> Controller::DistributeTemplateToNodes(const Context& ctx, const std::string& templateID,
                                                          const std::optional<std::string>& tag,
                                                          const std::optional<uint64_t>& version,
                                                          const std::optional<std::string>& nodeGroupID,
                                                          const std::optional<std::string>& group,
                                                          const std::vector<std::string>& nodeIDs) {
  klog::V(1).Infof("DistributeTemplateToNodes: %s\n", templateID);
  std::optional<cent_common::NodeGroup> nodeGroup;
  // Membership is checked only when a node group id comes without a group. With a group given, the
  // id is not looked up and serves only the event below.
  if (nodeGroupID && !group) {
    auto stored = GetNodeGroup(*nodeGroupID);
    if (!stored.ok()) return stored.error();
    // The lookup has two levels: an error means that the read failed, an empty optional that no
    // such group is stored.
    if (!*stored) return NewNoSuchGroupError(*nodeGroupID);
    nodeGroup = std::move(*stored);
  }
  // Called even when the caller gave a tag, because it also yields the template record, whose Arch
  // the candidates are compared with.
  auto settled = getDefaultTag(ctx, LocalRegAddr(), templateID, tag, version);
  if (!settled.ok()) return settled.error();
  // The caller's tag wins over the settled one. From here on sentTag is the one used in the pull,
  // the record, the logs and the event.
  const std::string sentTag = tag.value_or(settled->tag);
  if (!tag) {
    klog::Infof("DistributeTemplateToNodes: tag for tewplateId %q was not specified, tag %q will be used", templateID,
                sentTag);
  }
  auto nodes = distributionCandidates(settled->template_, sentTag, version, nodeGroup, nodeIDs);
  if (!nodes.ok()) return nodes.error();
  if (nodes->empty()) return ErrNoNodesToDistribute();

  auto requestID = newRequestID();
  if (!requestID.ok()) return requestID.error();
  // One object is shared by the posts to all the nodes, so it must hold nothing particular to a
  // node and must not change once the loop has begun.
  auto pull = std::make_shared<cent_common::PullTemplateRequest>();
  pull->RequestId = *requestID;
  pull->CreateTimestamp(*options_.clock);
  // Nodes are given the remote registry address, while the controller's own lookup above went
  // through the local one.
  pull->RegistryAddr = RemoteRegAddr();
  pull->TemplateId = templateID;
  pull->Tag = sentTag;
  pull->Version = version;
  DistributeRequestStatus request{.ID = *requestID, .NodeStatus = {}, .TemplateID = templateID, .Group = group,
                                  .Tag = sentTag, .Version = version, .Time = now()};
  // Written before any node status, as the readers need it: without this record
  // GetDistributeStatus answers not found and GetAllDistributeStatuses leaves the distribution
  // out.
  if (Error err = dao.SetWithTTL(keys::Distribution(*requestID), request, kDistributionLease); !err.ok()) {
    return gotext::Errorf("failed to set distribute request %s: %w", *requestID, err);
  }
  klog::V(1).Infof("DistributeTemplateToNodes: request %s created\n", *requestID);
  for (const std::string& nodeID : *nodes) {
    const std::string key = keys::DistributionNode(*requestID, nodeID);
    DistributeTemplateNodeStatus status;
    status.NodeID = nodeID;
    if (Error err = dao.SetWithTTL(key, status, kDistributionLease); !err.ok()) {
      return gotext::Errorf("failed to set distribute requestId %q for nodeId %q: %w", *requestID, nodeID, err);
    }
    auto queue = nodeQueue(nodeID);
    // A queue that could not be had is folded into the same result as a failed post, so one branch
    // below reports both.
    auto posted = queue.ok() ? (*queue)->Post(cent_common::PostRequest{.Task = pull, .TTL = {}, .Cancels = {}})
                             : Result<std::string>(queue.error());
    if (!posted.ok()) {
      return gotext::Errorf("failed to send distribute requestId %q to nodeId %q: %w", *requestID, nodeID,
                            posted.error());
    }
    // Unanswered still, the status is as written; else the answer stays.
    status.InFlightQueueKey = *posted;
    // Version 1 stands for a key written once, by the SetWithTTL above under a new request id. If
    // the node has answered or reported progress by now, the version has moved on and this write
    // is refused with ErrKeyChanged.
    Error recorded = dao.SetIfVersion(key, 1, status, kDistributionLease);
    if (recorded.Is(db::ErrKeyChanged())) {
      // Adds only the queue key to whatever the node has written meanwhile. Writing the local
      // status again would wipe out its progress or its answer.
      recorded = editDistributeNodeStatus(key, [&](DistributeTemplateNodeStatus& answered) {
                   // CancelTemplateDistribution needs this key to withdraw the pull from the
                   // node's queue.
                   answered.InFlightQueueKey = *posted;
                   return true;
                 }).writeError;
    }
    if (!recorded.ok()) {
      return gotext::Errorf("failed to set distribute requestId %q for nodeId %q: %w", *requestID, nodeID, recorded);
    }
  }
  // Reached only when every chosen node has its pull posted and its queue key dealt with, so a
  // distribution that broke off midway sends no such event.
  sendEvent({{"name", "DistributeTemplateToNodes"},
             {"type", "apiAction"},
             {"sub_type", "templateAction"},
             {"template_id", templateID},
             {"tag", sentTag},
             {"group_id", nodeGroupID ? gotext::JsonValue(*nodeGroupID) : gotext::JsonValue(nullptr)},
             {"version", version ? gotext::JsonValue(*version) : gotext::JsonValue(nullptr)},
             {"request_id", *requestID}});
  return *requestID;
}

// ---- answers and progress ----

Error Controller::processDistributeTaskResponse(const cent_common::PullTemplateResponse& response) {
  const std::string& requestID = response.RequestId;
  const std::string& nodeID = response.NodeId;
  klog::V(1).Infof("processDistributeTaskResponse: reqID %q, node id %q", requestID, nodeID);
  // Both ids come from the node and become parts of a database key. An answer with an unfit id is
  // dropped without an error, since trying it again could not help.
  for (const Error& refused : {db::CheckKeyElement("request id", requestID), db::CheckKeyElement("node id", nodeID)}) {
    if (!refused.ok()) {
      klog::Warningf("processDistributeTaskResponse: answer dropped: %s", refused);
      return Error();
    }
  }
  const bool failed = response.RequestStatus != 0;
  // The fixed text covers a nonzero RequestStatus that comes with no error, so that the failure
  // still leaves a reason in the status.
  const std::string failure = response.Err.ok() ? "Node returned an error" : response.Err.Message();
  StatusEdit edit = editDistributeNodeStatus(keys::DistributionNode(requestID, nodeID),
                                             [&](DistributeTemplateNodeStatus& status) {
                                               // Unchanged: a copy of this answer was applied.
                                               if (failed) {
                                                 // The same failure twice changes nothing, so the
                                                 // copy causes neither a write nor a second event. A
                                                 // different message is a change and is written.
                                                 if (!status.Status && status.Error == failure) return false;
                                                 // Progress is left at its last value, which shows
                                                 // how far the pull had come when it failed.
                                                 status.Status = false;
                                                 status.Error = failure;
                                               } else {
                                                 // Done, also after a cancel the node came too late for.
                                                 if (status.Status && status.Progress == 1 && status.Error.empty()) {
                                                   return false;
                                                 }
                                                 status.Status = true;
                                                 status.Progress = 1;
                                                 // Clears, for example, the "context canceled" left
                                                 // by a cancel, so that a finished pull doesn't also
                                                 // read as failed.
                                                 status.Error.clear();
                                               }
                                               return true;
                                             });
  // Must come before the test of found, which is false after a failed read too. In the other order
  // a store error would pass for a missing record.
  if (!edit.readError.ok()) {
    return gotext::Errorf("processDistributeTaskResponse: failed getting distribute request %q for node %q from DB: %w",
                          requestID, nodeID, edit.readError);
  }
  if (!edit.found) {
    klog::Warningf("processDistributeTaskResponse: original distribute request %q for node %q not found", requestID,
                   nodeID);
    // Statuses are stored under a lease and may be gone when the answer comes. There is nothing
    // left to update, so this counts as handled.
    return Error();
  }
  if (!edit.writeError.ok()) {
    return gotext::Errorf("processDistributeTaskResponse: could not update distribute request %q for node %q: %w",
                          requestID, nodeID, edit.writeError);
  }
  // Ties the event to a real change of the status: a repeated answer is found but not written, and
  // sends nothing.
  if (edit.written) {
    eventLog::EventData event{{"name", "TemplatePulled"},
                              {"type", "systemAction"},
                              {"sub_type", "templateAction"},
                              {"node_id", nodeID},
                              {"status", !failed}};
    if (failed) event["error"] = failure;
    sendEvent(std::move(event));
  }
  return Error();
}

// Moves a node's progress forward while its pull is unfinished. The request serves only the log
// line; the status is found by the ids in the update. Reports that are stale, late or without a
// record are dropped without an error, and only store trouble is returned.
Error Controller::processDistributeProgress(const cent_common::RequestProgressUpdate& update,
                                            const DistributeRequestStatus& request) {
  const std::string& requestID = update.OrigRequestID;
  const std::string& nodeID = update.NodeID;
  klog::V(1).Infof("processProgressUpdate for PullTemplate: %s, progress %.2f\n", request.TemplateID, update.Progress);
  if (Error refused = db::CheckKeyElement("node id", nodeID); !refused.ok()) {
    klog::Warningf("progress update %s dropped: %s", update.RequestId, refused);
    return Error();
  }
  // A concurrent write (a copy of this report, or the node's answer) is read
  // again at once rather than sent back to the queue for another round.
  StatusEdit edit = editDistributeNodeStatus(keys::DistributionNode(requestID, nodeID),
                                             [&](DistributeTemplateNodeStatus& status) {
                                               // Reports may arrive out of order, so progress never
                                               // goes down: with 0.6 stored, a report of 0.4 is
                                               // dropped. An equal value passes this test and is
                                               // written again.
                                               if (status.Progress > update.Progress) {
                                                 klog::V(2).Infof(
                                                     "ignoring update for distribute request %q for node %q since "
                                                     "progress value is lower than existing",
                                                     requestID, nodeID);
                                                 return false;
                                               }
                                               // Needed besides the comparison above: a last report
                                               // of 1 is not lower than the 1 stored by the answer,
                                               // and this stops it from writing to a finished
                                               // status.
                                               if (status.Status) {
                                                 klog::V(2).Infof(
                                                     "ignoring update for distribute request %q for node %q since "
                                                     "distribute has finished",
                                                     requestID, nodeID);
                                                 return false;
                                               }
                                               status.Progress = update.Progress;
                                               return true;
                                             });
  if (!edit.readError.ok()) {
    return gotext::Errorf("failed getting distribute request %q for node %q from DB: %w", requestID, nodeID,
                          edit.readError);
  }
  if (!edit.found) {
    klog::Warningf("ignoring update for distribute request %q for node %q since original request is not found",
                   requestID, nodeID);
    return Error();
  }
  // Reached only after all the attempts lost their race, since editDistributeNodeStatus retries
  // single conflicts itself.
  if (edit.writeError.Is(db::ErrKeyChanged())) {
    return NewError(gotext::Sprintf(
        "failed processing progress update for distribute request %q for node %q since key changed last read",
        requestID, nodeID));
  }
  if (!edit.writeError.ok()) {
    return gotext::Errorf("failed processing progress update for distribute request %q for node %q: %w", requestID,
                          nodeID, edit.writeError);
  }
  return Error();
}

// ---- reading ----

Result<DistributeRequestStatus> Controller::GetDistributionRequest(const std::string& requestID, const Context& ctx) {
  // An id that can't form a key can't belong to a stored request, so it gets the same answer as an
  // unknown one and the store is not asked.
  if (!db::CheckKeyElement("request id", requestID).ok()) return ErrDistributeRequestNotFound();
  DistributeRequestStatus request;
  auto found = dao.ForRequest(ctx)->Get(keys::Distribution(requestID), request);
  if (!found.ok()) {
    return gotext::Errorf("GetDistributionRequest: failed getting request %s from DB: %w", requestID, found.error());
  }
  // A failed read has returned above, so false here means that the record is absent.
  if (!*found) return ErrDistributeRequestNotFound();
  return request;
}

// Adds one stored status to the view under the node id held in the record, not the one in the key.
// A record that can't be decoded is logged and left out, so it doesn't cost the caller the other
// nodes. One without a node id is skipped silently.
void Controller::addNodeStatus(TemplateDistributionStatus& view, const std::string& key, const std::string& raw) {
  DistributeTemplateNodeStatus status;
  if (Error err = dao.Decode(raw, status); !err.ok()) {
    klog::Errorf("GetDistributeStatus: failed to get node distribution status for key %s: %s", key, err);
    return;
  }
  if (!status.NodeID.empty()) view.DistributeNodeStatus[status.NodeID] = std::move(status);
}

Result<TemplateDistributionStatus> Controller::GetDistributeStatus(const std::string& requestID, const Context& ctx) {
  klog::V(1).Info("GetDistributeStatus for request: ", requestID);
  auto request = GetDistributionRequest(requestID, ctx);
  if (!request.ok()) return request.error();
  // The closing slash keeps out the request's own record and the requests whose id merely begins
  // the same: the prefix for "12" must not match the keys of "123".
  auto nodes = dao.ForRequest(ctx)->GetManyByPrefix(keys::Distribution(requestID) + "/", 0);
  if (!nodes.ok()) {
    return gotext::Errorf("GetDistributeStatus: failed to get node requests for distribute req %s from DB: %w",
                          requestID, nodes.error());
  }
  // A request without node statuses still gives a view, with an empty map.
  TemplateDistributionStatus view{std::move(*request), {}};
  for (const auto& [key, raw] : nodes->values) addNodeStatus(view, key, raw);
  return view;
}

Result<std::vector<TemplateDistributionStatus>> Controller::GetAllDistributeStatuses(const Context& ctx) {
  klog::V(1).Info("getting all distribution statuses");
  // One read brings the request records and the node statuses together, and the loop below sorts
  // them by id instead of reading once per request.
  auto stored = dao.ForRequest(ctx)->GetManyByPrefix(std::string(keys::kDistributions), 0);
  if (!stored.ok()) {
    return gotext::Errorf("GetAllDistributeStatuses: failed getting all distribute requests from DB: %w",
                          stored.error());
  }
  // Keys come in order: a request's record before its nodes' statuses.
  std::map<std::string, Result<TemplateDistributionStatus>> byID;
  // With the keys a, a/n1 and b/n2 after the prefix, a gets a view that holds n1. For b there is
  // no record, so its entry is a not-found error, logged once below however many statuses it has.
  for (const auto& [key, raw] : stored->values) {
    const std::string id = DistributionIdOf(key);
    if (key == keys::Distribution(id)) {
      TemplateDistributionStatus view;
      // A record that fails to decode is kept as an error under its id. Its node statuses are then
      // passed over, and the reason is logged once in the last loop.
      Error err = dao.Decode(raw, view.Request);
      byID.insert_or_assign(id, err.ok() ? Result<TemplateDistributionStatus>(std::move(view))
                                         : Result<TemplateDistributionStatus>(err));
      continue;
    }
    auto found = byID.find(id);
    if (found == byID.end()) {
      // Outlived its request record.
      byID.emplace(id, ErrDistributeRequestNotFound());
    } else if (found->second.ok()) {
      addNodeStatus(*found->second, key, raw);
    }
  }
  std::vector<TemplateDistributionStatus> all;
  for (auto& [id, view] : byID) {
    if (!view.ok()) {
      klog::Errorf("Failed getting information for distribution request %q: %s", id, view.error());
      // One unreadable distribution is left out and the rest are still returned.
      continue;
    }
    all.push_back(std::move(*view));
  }
  // Newest first, compared in whole seconds. The sort is stable, so requests of the same second
  // stay in the id order of the map: times 100, 200, 200 come out as 200, 200, 100 with the two
  // equal ones in id order.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return a.Request.Time.Unix() > b.Request.Time.Unix();
  });
  return all;
}

// ---- cancelling ----

Result<std::string> Controller::CancelTemplateDistribution(const Context&, const std::string& requestID,
                                                           const DistributeRequestStatus& request) {
  // The cancel has an id of its own, which is returned and sent in the event. The distribution it
  // is aimed at travels in DistributionRequestId.
  auto cancelID = newRequestID();
  if (!cancelID.ok()) return cancelID.error();
  auto cancel = std::make_shared<cent_common::CancelPullTemplateRequest>();
  cancel->RequestId = *cancelID;
  cancel->DistributionRequestId = requestID;
  cancel->CreateTimestamp(*options_.clock);
  auto stored = dao.GetManyByPrefix(keys::Distribution(requestID) + "/", 0);
  if (!stored.ok()) {
    return gotext::Errorf("CancelTemplateDistribution: failed getting all distribute statuses from DB: %w",
                          stored.error());
  }
  // Each node is handled in one of two ways. A pull still in its queue is withdrawn and the status
  // closed here; otherwise the node itself is sent a cancellation. An error returns at once and
  // leaves the nodes already handled as they are.
  for (const auto& [key, raw] : stored->values) {
    DistributeTemplateNodeStatus status;
    if (Error err = dao.Decode(raw, status); !err.ok()) {
      klog::Errorf("failed to decode distribute status: %s", err);
      continue;
    }
    const std::string& nodeID = status.NodeID;
    auto queue = nodeQueue(nodeID);
    if (!queue.ok()) return queue.error();
    // The key is absent while DistributeTemplateToNodes has written the status but not yet
    // recorded the post. Such a node goes straight to the cancellation below.
    if (status.InFlightQueueKey) {
      auto withdrawn = (*queue)->Done(*status.InFlightQueueKey);
      if (!withdrawn.ok()) {
        return gotext::Errorf("failed to mark distribution task for distribution requestId %q as done: %w",
                              requestID, withdrawn.error());
      }
      // True is taken to mean that the pull was still waiting, so no answer from the node is
      // expected and the outcome must be recorded here.
      if (*withdrawn) {
        klog::Infof("requestId %q, nodeId %q, inflight distribution request has been canceled", requestID, nodeID);
        status.Status = false;
        // The text also marks the status as finished: processCancelPullTemplateResponse takes any
        // nonempty Error as an end.
        status.Error = "context canceled";
        if (Error err = dao.SetWithTTL(key, status, kDistributionLease); !err.ok()) {
          return gotext::Errorf("CancelTemplateDistribution: nodeId %q, could not update distribute requestId %q: %w",
                                nodeID, requestID, err);
        }
        // Skips the cancellation message, as the node has nothing to stop.
        continue;
      }
    }
    klog::Infof("requestId %q, sending cancelation request for distribution requestId %q to nodeId %q", *cancelID,
                requestID, nodeID);
    // Cancellations have a queue of their own for each node, apart from the one that carries the
    // pulls.
    auto cancellations = queueManager.GetQueue(cent_common::GetCancellationQueueName(nodeID));
    auto posted = cancellations.ok()
                      ? (*cancellations)->Post(cent_common::PostRequest{.Task = cancel, .TTL = {}, .Cancels = {}})
                      : Result<std::string>(cancellations.error());
    if (!posted.ok()) {
      return gotext::Errorf("requestId %q, nodeId %q, failed to send cancelation for distribution requestId %q: %w",
                            *cancelID, nodeID, requestID, posted.error());
    }
  }
  sendEvent({{"name", "CancelTemplateDistribution"},
             {"type", "apiAction"},
             {"sub_type", "templateAction"},
             {"template_id", request.TemplateID},
             {"tag", request.Tag ? gotext::JsonValue(*request.Tag) : gotext::JsonValue(nullptr)},
             {"version", request.Version ? gotext::JsonValue(*request.Version) : gotext::JsonValue(nullptr)},
             {"request_id", *cancelID}});
  return *cancelID;
}

// Only logs how the cancel went and never writes the status. The outcome of the pull reaches the
// status through processDistributeTaskResponse. Only a failed read is returned as an error.
Error Controller::processCancelPullTemplateResponse(const Context&,
                                                    const cent_common::CancelPullTemplateResponse& response) {
  const std::string& distributionID = response.DistributionRequestId;
  for (const Error& refused :
       {db::CheckKeyElement("request id", distributionID), db::CheckKeyElement("node id", response.NodeId)}) {
    if (!refused.ok()) {
      klog::Warningf("processCancelPullTemplateResponse: answer dropped: %s", refused);
      return Error();
    }
  }
  DistributeTemplateNodeStatus status;
  auto found = dao.Get(keys::DistributionNode(distributionID, response.NodeId), status);
  if (!found.ok()) {
    return gotext::Errorf("requestId %q, nodeId %q, failed to get distribute requestId %q from DB: %w",
                          response.RequestId, response.NodeId, distributionID, found.error());
  }
  // The cases are tested in order: no record, already finished, refused by the node, canceled. A
  // finished pull is thus reported as finished whatever RequestStatus the node sent.
  if (!*found) {
    klog::Warningf("requestId %q, nodeId %q, original distribute requestId %q not found", response.RequestId,
                   response.NodeId, distributionID);
  } else if (status.Status || !status.Error.empty()) {
    klog::Infof("requestId %q, nodeId %q, distribution requestId %q has already finished and therefore cant be canceled",
                response.RequestId, response.NodeId, distributionID);
  } else if (response.RequestStatus != 0) {
    // The node's refusal stands however often the answer comes.
    klog::Errorf("requestId %q, nodeId %q, failed to cancel distribution requestId %q", response.RequestId,
                 response.NodeId, distributionID);
  } else {
    klog::Infof("requestId %q, nodeId %q, distribution requestId %q has been canceled", response.RequestId,
                response.NodeId, distributionID);
  }
  return Error();
}

// ---- removing a template from nodes ----

Result<std::string> Controller::sendTemplateTermination(const std::string& nodeID, const std::string& templateID) {
  // The queue is fetched first, so that nothing is stored for a node that can't be reached through
  // one.
  auto queue = nodeQueue(nodeID);
  if (!queue.ok()) return queue.error();
  auto requestID = newRequestID();
  if (!requestID.ok()) return requestID.error();
  auto request = std::make_shared<cent_common::TerminateVmRequest>();
  request->RequestId = *requestID;
  request->CreateTimestamp(*options_.clock);
  // Templates are removed with the same request type as VMs, so the template's id goes in the
  // field for the target VM.
  request->TargetVmId = templateID;
  request->NodeId = nodeID;
  // Stored before the post, so that a quick answer can't arrive ahead of its record.
  if (Error err = storeRequest(*requestID, *request); !err.ok()) return err;
  auto posted = (*queue)->Post(cent_common::PostRequest{.Task = request, .TTL = {}, .Cancels = {}});
  if (!posted.ok()) return posted.error();
  return *requestID;
}

Result<TemplateDeletion> Controller::DeleteTemplateFromNodes(const std::string& templateID,
                                                            const std::vector<std::string>& nodeIDs) {
  // The caller names the nodes: the log shows the start of the list.
  const std::string named = klog::Bounded(gotext::Sprint(nodeIDs));
  klog::V(4).Info("Deleting template from nodes ", templateID, " ", named);
  // The two fields can differ. NodeIds lists the nodes found to hold the template, RequestsSent
  // counts the posts that succeeded: with two holders and one failed post they show 2 nodes and 1
  // request.
  TemplateDeletion sent;
  std::vector<Error> failures;
  auto handle = [&](const Node& node) {
    // Goes by the templates listed in the node's own record. A node that doesn't list this one is
    // passed over and is no failure, even when the caller named it.
    const bool holds = std::any_of(node.Templates.begin(), node.Templates.end(),
                                   [&](const cent_common::Template& t) { return t.ID == templateID; });
    if (!holds) return;
    sent.NodeIds.push_back(node.NodeID);
    klog::Info("Sending termination request to ", node.NodeID, " template: ", templateID);
    auto requested = sendTemplateTermination(node.NodeID, templateID);
    if (requested.ok()) {
      ++sent.RequestsSent;
    } else {
      failures.push_back(requested.error());
    }
  };
  if (!nodeIDs.empty()) {
    klog::Info("Nodes passed to DeleteTemplatesFromNodes: ", named);
    // A node that can't be looked up is noted as a failure and the loop goes on, so the others are
    // still asked.
    for (const std::string& id : nodeIDs) {
      auto node = GetNode(id);
      if (node.ok()) {
        handle(*node);
      } else {
        failures.push_back(node.error());
      }
    }
  } else {
    klog::Info("Sending terminate template request for all nodes. template: ", templateID);
    // An empty list of ids means every node. The stream's failure is read only after Pop has run
    // dry, since nodes delivered before a break are still handled.
    auto stream = StreamNodes();
    if (!stream.ok()) return stream.error();
    while (auto node = stream->nodes->Pop()) handle(*node);
    // The nodes after the failure were never asked.
    if (!stream->failure->ok()) failures.push_back(*stream->failure);
  }
  // A single failure turns the whole result into an error, although requests to other nodes may
  // have gone out. The caller then doesn't receive the list of nodes, which appears only in the
  // log, cut to a bounded length.
  if (!failures.empty()) {
    Error joined = JoinErrors(failures);
    klog::Errorf("failed removing template %s from nodes %s: %s", templateID,
                 klog::Bounded(gotext::Sprint(sent.NodeIds)), klog::Bounded(joined.Message()));
    return joined;
  }
  return sent;
}

}  // namespace kopa::controller
