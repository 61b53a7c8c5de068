// Status, node and node-group endpoints.
#include "api/api.h"
#include "api/internal.h"
#include "api/node_info.h"
#include "internal/handlers/ids.h"
#include "klog/bounded.h"
#include "klog/klog.h"
#include "platform/gotext/print.h"
#include "registry/registry.h"

namespace kopa::api {

namespace {

using handlers::DecodeJsonBody;
using handlers::IdFits;
using detail::queryValue;

// A group change refused for what it asks is the caller's to mend (400); a
// store that failed to answer is not, and is never blamed on the request.
bool RefusedGroupChange(const Error& err) {
  // An error type not named here ends as a 500, so a new kind of refusal has to be added to this
  // list before clients see its text.
  return err.As<NoSuchGroupError>() || err.As<controller::OccupiedGroupError>() ||
         err.As<controller::BadFallbackError>() || err.As<cent_common::ValidationError>() || err.As<NotFoundError>();
}

// Answers a failed group change: 400 with its text when refused, else 500.
void AnswerGroupChangeFailure(http::ResponseWriter& w, std::string_view handler, const Error& err) {
  // Logged before the choice is made, so refusals leave a trace as well as failures of the store.
  klog::Error(handler, ": ", err.Message());
  if (RefusedGroupChange(err)) return response::BadRequest(w, err.Message());
  response::InternalError(w, err);
}

struct DeleteNodeRequest {
  static constexpr std::string_view kGoName = "DeleteNodeRequest";
  static constexpr std::string_view kGoPackage = "api";
  std::string NodeID;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("NodeID", self.NodeID, {.json = "node_id"});
  }
};

// Body shared by addNodeToGroup and handleRemoveGroupFromNode. NodeIDs is a list in the JSON, but
// both handlers insist on exactly one entry.
struct NodeGroupActionRequest {
  static constexpr std::string_view kGoName = "NodeGroupActionRequest";
  static constexpr std::string_view kGoPackage = "api";
  std::vector<std::string> GroupIDs;
  std::vector<std::string> NodeIDs;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("GroupIDs", self.GroupIDs, {.json = "group_ids"});
    v("NodeIDs", self.NodeIDs, {.json = "node_ids"});
  }
};

// A node as the lists show it: its id, for the resource filter, and its view
// in JSON.
struct NodeView {
  std::string nodeId;
  // Finished JSON text, which writeNodeList puts into the answer unchanged.
  std::string json;
};

// The view is written in scratch, whose room serves the next node, and kept
// at its own size.
Result<NodeView> viewOf(const cent_common::Node& node, double vramThreshold, std::string& scratch) {
  // AppendJson adds to the end, so without this the view would begin with the JSON of the node
  // before.
  scratch.clear();
  if (Error err = gotext::AppendJson(scratch, ToNodeInfo(node, vramThreshold)); !err.ok()) return err;
  // Copies scratch on purpose: moving it would give its buffer away, and the next node would have
  // to grow a new one.
  return NodeView{node.NodeID, scratch};
}

// A group's name is what operators and forms choose it by: an empty or blank
// one is refused, at creation and at a rename alike.
constexpr char kBlankGroupName[] = "group name is empty or blank";

// The search finds nothing both for an empty name and for one made up of these six characters. "
// \t" is blank and " a" is not. Other space characters, such as a no-break space, count as text.
bool blankGroupName(const cent_common::NodeGroup& group) {
  return group.GroupName.find_first_not_of(" \t\n\v\f\r") == std::string::npos;
}

// 200 with the list of views as the success envelope's body.
void writeNodeList(http::ResponseWriter& w, const std::vector<NodeView>& views) {
  // From here on the status cannot be changed, so callers must finish whatever may fail, such as
  // encoding and filtering, before they call this.
  w.WriteHeader(200);
  // The parts are views into the strings of views and into constants, so the JSON is not copied
  // again. Two nodes give the head, "[", the first, ",", the second, "]" and the tail. The vector
  // of views must stay unchanged until the loop below is done.
  std::vector<std::string_view> parts = {detail::kEnvelopeHead, "["};
  for (size_t i = 0; i < views.size(); ++i) {
    if (i > 0) parts.push_back(",");
    parts.push_back(views[i].json);
  }
  parts.push_back("]");
  parts.push_back(detail::kEnvelopeTail);
  for (std::string_view part : parts) {
    if (!w.Write(part).ok()) return;  // the client has gone
  }
}

}  // namespace

// Copies member by member. A new member of NodeInfo needs a line here and one in Fields; without
// the line here clients would see its default value.
NodeInfo ToNodeInfo(const cent_common::Node& node, double vramThreshold) {
  NodeInfo info;
  info.NodeID = node.NodeID;
  info.NodeName = node.NodeName;
  info.CPU = node.CPUCount;
  info.RAM = node.RAM;
  info.VMCount = node.VMCount;
  info.VCPUCount = node.VCPUCount;
  info.VRAM = node.VRAM;
  info.CPUUtilization = node.CPUUtilization;
  // The one value that is computed rather than copied; the threshold comes from the caller.
  info.RAMUtilization = node.VRAMUsage(vramThreshold);
  info.IPAddress = node.IPAddress;
  info.State = node.State;
  info.Capacity = node.Capacity;
  info.Groups = node.Groups;
  info.KopaVersion = node.KopaVersion;
  info.USBDevices = node.USBDevices;
  info.CapacityMode = node.CapacityMode;
  info.VCPUOverride = node.VCPUOverride;
  info.RAMOverride = node.RAMOverride;
  info.DiskSize = node.DiskSize;
  info.FreeDiskSpace = node.FreeDiskSpace;
  info.KopaDiskUsage = node.KopaDiskUsage;
  info.HostArch = node.HostArch;
  info.Templates = node.Templates;
  info.LastUpdated = node.Timestamp;
  info.Timestamp = node.NodeTimestamp;
  info.VLANs = node.VLANTags;
  info.AgentVersion = node.AgentVersion;
  return info;
}

void ControllerApiV1::controllerStatus(http::ResponseWriter& w, http::Request& r) {
  // The registry is asked at its local address, while the answer below reports the remote one. The
  // request's context goes along with the call.
  auto registryStatus = registry::GetRegistryStatus(r.context(), controller->LocalRegAddr());
  // A registry that cannot be reached does not fail the request: the answer is still a 200, with
  // FAIL as the registry status.
  StatusResponse status{"Running", version, controller->RemoteRegAddr(),
                        registryStatus ? registryStatus->Status : std::string("FAIL")};
  detail::noStore(w);
  detail::success(w, status);
}

// Without an id, reads the nodes, turns each into JSON, drops those the caller may not list and
// only then writes. Nothing is sent before the last step that can fail, so an error can still
// become a 500.
void ControllerApiV1::showNodes(http::ResponseWriter& w, http::Request& r) {
  const std::string id = queryValue(r, "id");
  klog::V(1).Infof("showNodes, id=%s", id);
  detail::noStore(w);
  // showNode reads the id from the query again, so it is not passed along.
  if (!id.empty()) return showNode(w, r);
  // Each node's view is made as the node is read, so that neither every
  // stored record nor every decoded node is held at once.
  std::vector<NodeView> views;
  std::string scratch;
  // The callback returns nothing, so it cannot report a failed view itself. The first such error
  // is kept here and looked at after the loop.
  Error unshown;
  Error failed = controller->ForEachNode(r.context(), [&](cent_common::Node&& node) {
    // The loop goes on after a failed view, but the remaining nodes are skipped, as the answer
    // will be an error anyway.
    if (!unshown.ok()) return;
    auto view = viewOf(node, vramThreshold, scratch);
    if (!view.ok()) {
      unshown = view.error();
      return;
    }
    views.push_back(std::move(*view));
  });
  if (!failed.ok()) {
    // A list that cannot be read whole is no answer.
    klog::Error("Error listing nodes: ", failed);
    return response::InternalError(w, gotext::Errorf("failed to list nodes: %w", failed));
  }
  // One node that cannot be encoded fails the whole list, so that it is not left out without
  // notice.
  if (!unshown.ok()) return response::InternalError(w, unshown);
  if (nodeResourcesChecked()) {
    auth::resource::IdSet ids;
    for (const auto& view : views) ids.insert(view.nodeId);
    // FilterResources works on ids in place and leaves the permitted ones. The pointer to the
    // caller comes from a temporary shared pointer that lives until the call returns.
    if (Error err = resourceManagement->FilterResources(detail::caller(r).get(), ids,
                                                         std::string(auth::resource::kTypeNode),
                                                         std::string(auth::resource::kIdTypeId),
                                                         std::string(kPermissionList));
        !err.ok()) {
      // When the permissions cannot be checked, the unfiltered list must not go out.
      return response::InternalError(w, err);
    }
    // Keeps the order in which the nodes were read: with views a, b, c and a and c left in ids,
    // the answer lists a, c.
    std::erase_if(views, [&](const NodeView& view) { return !ids.contains(view.nodeId); });
  }
  writeNodeList(w, views);
}

// Checks the id, then the caller's permission, and only then looks the node up, so a caller
// without access does not learn from a 404 whether the node exists.
void ControllerApiV1::showNode(http::ResponseWriter& w, http::Request& r) {
  const std::string id = queryValue(r, "id");
  if (!IdFits(w, "id", id)) return;
  // nodeAccessGranted is given the writer and nothing is written after it says no, so the refusal
  // has to come from there. IdFits is used the same way.
  if (nodeResourcesChecked() && !nodeAccessGranted(w, r, id, kPermissionList)) return;
  auto node = controller->GetNode(r.context(), id);
  if (!node.ok()) {
    // Only this error becomes a 404. Others, such as a store that does not answer, must not make
    // the node look deleted.
    if (node.error().As<cent_common::ErrNodeNotFound>()) {
      return response::NotFound(w, gotext::Sprintf("node %q not found", id));
    }
    return response::InternalError(w, gotext::Errorf("failed to get node %q: %w", id, node.error()));
  }
  detail::noStore(w);
  std::string scratch;
  auto view = viewOf(*node, vramThreshold, scratch);
  if (!view.ok()) return response::InternalError(w, view.error());
  // A single node is still sent as a list with one element, so clients read both forms of the
  // endpoint alike.
  writeNodeList(w, {std::move(*view)});
}

// Takes the node id from the JSON body, not from the query as showNode does. The permission check
// needs that id, so it can only follow the decoding.
void ControllerApiV1::deleteNode(http::ResponseWriter& w, http::Request& r) {
  DeleteNodeRequest request;
  if (Error err = DecodeJsonBody(r, request); !err.ok()) {
    return response::BadRequest(w, response::MsgFailedToParseJson(err));
  }
  if (!IdFits(w, "node_id", request.NodeID)) return;
  if (nodeResourcesChecked() && !nodeAccessGranted(w, r, request.NodeID, kPermissionRemove)) return;
  if (Error err = controller->DeleteNode(r.context(), request.NodeID); !err.ok()) {
    // The request goes through detail::logged, which bounds its length in the error text.
    return response::InternalError(w, gotext::Errorf("failed to delete node for %s: %w", detail::logged(request), err));
  }
  // Written after the controller has succeeded, so the line stands for a deletion that went
  // through.
  klog::Infof("DeleteNode: node_id %s", request.NodeID);
  detail::noStore(w);
  detail::ok(w);
}

void ControllerApiV1::configNodeSet(http::ResponseWriter& w, http::Request& r) {
  cent_common::ConfigNodeRequest request;
  if (Error err = DecodeJsonBody(r, request); !err.ok()) {
    return response::BadRequest(w, response::MsgFailedToParseJson(err));
  }
  if (!IdFits(w, "node_id", request.NodeID)) return;
  if (nodeResourcesChecked() && !nodeAccessGranted(w, r, request.NodeID, kPermissionChangeConfig)) return;
  // The id is passed on its own next to the full request, and it is the same id that the
  // permission was checked for.
  if (Error err = controller->ConfigNode(r.context(), request.NodeID, request); !err.ok()) {
    // Invalid settings are a 400 and a missing node a 404, both with the controller's own text.
    // What is left is answered as a 500.
    if (err.As<cent_common::ValidationError>()) return response::BadRequest(w, err.Message());
    if (err.As<NotFoundError>()) return response::NotFound(w, err.Message());
    return response::InternalError(w, gotext::Errorf("failed to config node for %s: %w", detail::logged(request), err));
  }
  klog::Infof("ConfigNode: node_id %s, max vm count %v", request.NodeID, request.MaxVMCount);
  detail::noStore(w);
  detail::ok(w);
}

// Decodes the group, checks its name and fallback id, and answers with what the controller returns
// for the new group, not with the group as it was sent.
void ControllerApiV1::handleCreateGroup(http::ResponseWriter& w, http::Request& r) {
  // groupsEnabled gets the writer and answers the request itself when the feature is off, so the
  // handler just returns. The group handlers below begin the same way.
  if (!groupsEnabled(w)) return;
  cent_common::NodeGroup group;
  // A stored group has its own body limit. The status of a decoding error is therefore taken from
  // the error, where handlers such as deleteNode use 400 throughout.
  if (Error err = DecodeJsonBody(r, group, handlers::kMaxStoredJsonBodyBytes); !err.ok()) {
    return response::ClientRequestError(w, handlers::StatusOfBodyError(err), response::MsgFailedToParseJson(err));
  }
  if (!IdFits(w, "name", group.GroupName) || !IdFits(w, "fallback_group_id", group.FallbackGroupId)) return;
  if (blankGroupName(group)) return response::BadRequest(w, kBlankGroupName);
  auto created = controller->CreateNodeGroup(r.context(), group);
  if (!created.ok()) {
    return response::InternalError(
        w, gotext::Errorf("failed to create node group for %s: %w", detail::logged(group), created.error()));
  }
  detail::success(w, *created);
}

void ControllerApiV1::handleGetGroups(http::ResponseWriter& w, http::Request& r) {
  if (!groupsEnabled(w)) return;
  auto groups = controller->ListNodeGroups(r.context());
  if (!groups.ok()) return response::InternalError(w, gotext::Errorf("failed to list node groups: %w", groups.error()));
  detail::success(w, gotext::NonNil(std::move(*groups)));
}

void ControllerApiV1::handleDeleteGroup(http::ResponseWriter& w, http::Request& r) {
  if (!groupsEnabled(w)) return;
  const std::string id = queryValue(r, "id");
  // Tested before IdFits, so that a missing id gets the message about the missing argument.
  if (id.empty()) return response::BadRequest(w, response::MsgMissingRequiredArgument("group id"));
  if (!IdFits(w, "id", id)) return;
  if (Error err = controller->DeleteNodeGroup(r.context(), id); !err.ok()) {
    // A refusal, such as for a group that is still occupied, goes back as a 400 with its reason.
    return AnswerGroupChangeFailure(w, "handleDeleteGroup", err);
  }
  detail::ok(w);
}

// The group to change is named by the query and its new content by the body; the controller
// receives the two separately. The body passes the same checks as at creation, so a rename cannot
// bring in a name that creation would refuse.
void ControllerApiV1::handleUpdateGroup(http::ResponseWriter& w, http::Request& r) {
  if (!groupsEnabled(w)) return;
  const std::string id = queryValue(r, "id");
  if (id.empty()) return response::BadRequest(w, response::MsgMissingRequiredArgument("group id"));
  if (!IdFits(w, "id", id)) return;
  cent_common::NodeGroup group;
  if (Error err = DecodeJsonBody(r, group, handlers::kMaxStoredJsonBodyBytes); !err.ok()) {
    klog::Error("handleUpdateGroup: ", err.Message());
    return response::ClientRequestError(w, handlers::StatusOfBodyError(err), response::MsgFailedToParseJson(err));
  }
  if (!IdFits(w, "name", group.GroupName) || !IdFits(w, "fallback_group_id", group.FallbackGroupId)) return;
  if (blankGroupName(group)) return response::BadRequest(w, kBlankGroupName);
  if (Error err = controller->UpdateNodeGroup(r.context(), id, group); !err.ok()) {
    return AnswerGroupChangeFailure(w, "handleUpdateGroup", err);
  }
  detail::ok(w);
}

void ControllerApiV1::addNodeToGroup(http::ResponseWriter& w, http::Request& r) {
  if (!groupsEnabled(w)) return;
  NodeGroupActionRequest request;
  if (Error err = DecodeJsonBody(r, request); !err.ok()) {
    return response::BadRequest(w, response::MsgFailedToParseJson(err));
  }
  // Refuses an empty list as well as several nodes, which is what makes reading NodeIDs[0] below
  // valid.
  if (request.NodeIDs.size() != 1) return response::BadRequest(w, "can only assign groups to a single node");
  if (!IdFits(w, "node_ids", request.NodeIDs) || !IdFits(w, "group_ids", request.GroupIDs)) return;
  // Refers into request, which therefore has to stay unchanged until the handler ends.
  const std::string& nodeId = request.NodeIDs[0];
  // The list comes from the client and may be long, so its text is bounded once here and used for
  // both the error and the log line.
  const std::string groups = klog::Bounded(gotext::Sprint(request.GroupIDs));
  if (Error err = controller->AddNodesToGroups(r.context(), nodeId, request.GroupIDs); !err.ok()) {
    return response::InternalError(w, gotext::Errorf("failed to add groups %s to node %q: %w", groups, nodeId, err));
  }
  klog::Infof("ConfigNode: node_id %v, attach to group %v", nodeId, groups);
  detail::noStore(w);
  detail::ok(w);
}

void ControllerApiV1::handleRemoveGroupFromNode(http::ResponseWriter& w, http::Request& r) {
  if (!groupsEnabled(w)) return;
  NodeGroupActionRequest request;
  if (Error err = DecodeJsonBody(r, request); !err.ok()) {
    klog::Error("handleRemoveGroupFromNode: ", err.Message());
    return response::BadRequest(w, response::MsgFailedToParseJson(err));
  }
  // Without this, a request naming no groups would reach the controller and could be answered as a
  // success that removed nothing.
  if (request.GroupIDs.empty()) return response::BadRequest(w, response::MsgMissingRequiredArgument("group ids"));
  // As in addNodeToGroup, this has to come before NodeIDs[0] is read.
  if (request.NodeIDs.size() != 1) return response::BadRequest(w, "can only remove groups from a single node");
  if (!IdFits(w, "node_ids", request.NodeIDs) || !IdFits(w, "group_ids", request.GroupIDs)) return;
  const std::string& nodeId = request.NodeIDs[0];
  if (Error err = controller->RemoveNodeFromGroup(r.context(), nodeId, request.GroupIDs); !err.ok()) {
    return response::InternalError(w, gotext::Errorf("failed to remove groups %s from node %q: %w",
                                                     klog::Bounded(gotext::Sprint(request.GroupIDs)), nodeId, err));
  }
  detail::ok(w);
}

}  // namespace kopa::api
