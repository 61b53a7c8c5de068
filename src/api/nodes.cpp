// Status, node and node-group endpoints.
#include "api/api.h"
#include "api/internal.h"
#include "api/node_info.h"
#include "klog/klog.h"
#include "platform/gotext/print.h"
#include "registry/registry.h"

namespace kopa::api {

namespace {

using handlers::DecodeJsonBody;
using detail::queryValue;

struct DeleteNodeRequest {
  static constexpr std::string_view kGoName = "DeleteNodeRequest";
  static constexpr std::string_view kGoPackage = "api";
  std::string NodeID;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("NodeID", self.NodeID, {.json = "node_id"});
  }
};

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

// The list of node views as a whole success envelope. Each node is let go
// once its view is made, so that the records and the answer are not both
// held in full.
Result<detail::Pieces> nodeListEnvelope(const std::vector<cent_common::Node*>& nodes, double vramThreshold) {
  detail::Pieces out;
  out.Append(detail::kEnvelopeHead);
  out.Append("[");
  for (size_t i = 0; i < nodes.size(); ++i) {
    auto view = gotext::MarshalJson(ToNodeInfo(*nodes[i], vramThreshold));
    if (!view.ok()) return view.error();
    *nodes[i] = cent_common::Node();
    if (i > 0) out.Append(",");
    out.Append(*view);
  }
  out.Append("]");
  out.Append(detail::kEnvelopeTail);
  return out;
}

}  // namespace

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
  auto registryStatus = registry::GetRegistryStatus(r.context(), controller->LocalRegAddr());
  StatusResponse status{"Running", version, controller->RemoteRegAddr(),
                        registryStatus ? registryStatus->Status : std::string("FAIL")};
  detail::noStore(w);
  detail::success(w, status);
}

void ControllerApiV1::showNodes(http::ResponseWriter& w, http::Request& r) {
  const std::string id = queryValue(r, "id");
  klog::V(1).Infof("showNodes, id=%s", id);
  detail::noStore(w);
  if (!id.empty()) return showNode(w, r);
  std::vector<cent_common::Node> nodes = controller->ListNodes(r.context());
  std::vector<cent_common::Node*> shown;
  shown.reserve(nodes.size());
  if (resourcesManaged()) {
    auth::resource::IdSet ids;
    for (const auto& node : nodes) ids.insert(node.NodeID);
    if (Error err = resourceManagement->FilterResources(detail::caller(r).get(), ids,
                                                         std::string(auth::resource::kTypeNode),
                                                         std::string(auth::resource::kIdTypeId),
                                                         std::string(kPermissionList));
        !err.ok()) {
      return response::InternalError(w, err);
    }
    for (auto& node : nodes) {
      if (ids.contains(node.NodeID)) shown.push_back(&node);
    }
  } else {
    for (auto& node : nodes) shown.push_back(&node);
  }
  auto out = nodeListEnvelope(shown, vramThreshold);
  if (!out.ok()) return response::InternalError(w, out.error());
  w.WriteHeader(200);
  out->WriteTo(w);
}

void ControllerApiV1::showNode(http::ResponseWriter& w, http::Request& r) {
  const std::string id = queryValue(r, "id");
  if (resourcesManaged() && !nodeAccessGranted(w, r, id, kPermissionList)) return;
  auto node = controller->GetNode(r.context(), id);
  if (!node.ok()) {
    if (node.error().As<cent_common::ErrNodeNotFound>()) {
      return response::NotFound(w, gotext::Sprintf("node %q not found", id));
    }
    return response::InternalError(w, gotext::Errorf("failed to get node %q: %w", id, node.error()));
  }
  detail::noStore(w);
  auto out = nodeListEnvelope({&*node}, vramThreshold);
  if (!out.ok()) return response::InternalError(w, out.error());
  w.WriteHeader(200);
  out->WriteTo(w);
}

void ControllerApiV1::deleteNode(http::ResponseWriter& w, http::Request& r) {
  DeleteNodeRequest request;
  if (Error err = DecodeJsonBody(r, request); !err.ok()) {
    return response::BadRequest(w, response::MsgFailedToParseJson(err));
  }
  if (resourcesManaged() && !nodeAccessGranted(w, r, request.NodeID, kPermissionRemove)) return;
  if (Error err = controller->DeleteNode(r.context(), request.NodeID); !err.ok()) {
    return response::InternalError(w, gotext::Errorf("failed to delete node for %+v: %w", request, err));
  }
  klog::Infof("DeleteNode: node_id %s", request.NodeID);
  detail::noStore(w);
  detail::ok(w);
}

void ControllerApiV1::configNodeSet(http::ResponseWriter& w, http::Request& r) {
  cent_common::ConfigNodeRequest request;
  if (Error err = DecodeJsonBody(r, request); !err.ok()) {
    return response::BadRequest(w, response::MsgFailedToParseJson(err));
  }
  if (resourcesManaged() && !nodeAccessGranted(w, r, request.NodeID, kPermissionChangeConfig)) return;
  if (Error err = controller->ConfigNode(r.context(), request.NodeID, request); !err.ok()) {
    if (err.As<cent_common::ValidationError>()) return response::BadRequest(w, err.Message());
    if (err.As<NotFoundError>()) return response::NotFound(w, err.Message());
    return response::InternalError(w, gotext::Errorf("failed to config node for %+v: %w", request, err));
  }
  klog::Infof("ConfigNode: node_id %s, max vm count %v", request.NodeID, request.MaxVMCount);
  detail::noStore(w);
  detail::ok(w);
}

void ControllerApiV1::handleCreateGroup(http::ResponseWriter& w, http::Request& r) {
  if (!groupsEnabled(w)) return;
  cent_common::NodeGroup group;
  if (Error err = DecodeJsonBody(r, group); !err.ok()) {
    return response::BadRequest(w, response::MsgFailedToParseJson(err));
  }
  auto created = controller->CreateNodeGroup(r.context(), group);
  if (!created.ok()) {
    return response::InternalError(w, gotext::Errorf("failed to create node group for %+v: %w", group, created.error()));
  }
  detail::success(w, *created);
}

void ControllerApiV1::handleGetGroups(http::ResponseWriter& w, http::Request& r) {
  if (!groupsEnabled(w)) return;
  detail::success(w, gotext::NonNil(controller->ListNodeGroups(r.context())));
}

void ControllerApiV1::handleDeleteGroup(http::ResponseWriter& w, http::Request& r) {
  if (!groupsEnabled(w)) return;
  const std::string id = queryValue(r, "id");
  if (id.empty()) return response::BadRequest(w, response::MsgMissingRequiredArgument("group id"));
  if (Error err = controller->DeleteNodeGroup(r.context(), id); !err.ok()) {
    klog::Error("handleDeleteGroup: ", err.Message());
    return response::BadRequest(w, err.Message());
  }
  detail::ok(w);
}

void ControllerApiV1::handleUpdateGroup(http::ResponseWriter& w, http::Request& r) {
  if (!groupsEnabled(w)) return;
  const std::string id = queryValue(r, "id");
  if (id.empty()) return response::BadRequest(w, response::MsgMissingRequiredArgument("group id"));
  cent_common::NodeGroup group;
  if (Error err = DecodeJsonBody(r, group); !err.ok()) {
    klog::Error("handleUpdateGroup: ", err.Message());
    return response::BadRequest(w, response::MsgFailedToParseJson(err));
  }
  if (Error err = controller->UpdateNodeGroup(r.context(), id, group); !err.ok()) {
    klog::Error("handleUpdateGroup: ", err.Message());
    return response::BadRequest(w, err.Message());
  }
  detail::ok(w);
}

void ControllerApiV1::addNodeToGroup(http::ResponseWriter& w, http::Request& r) {
  if (!groupsEnabled(w)) return;
  NodeGroupActionRequest request;
  if (Error err = DecodeJsonBody(r, request); !err.ok()) {
    return response::BadRequest(w, response::MsgFailedToParseJson(err));
  }
  if (request.NodeIDs.size() != 1) return response::BadRequest(w, "can only assign groups to a single node");
  const std::string& nodeId = request.NodeIDs[0];
  if (Error err = controller->AddNodesToGroups(r.context(), nodeId, request.GroupIDs); !err.ok()) {
    return response::InternalError(
        w, gotext::Errorf("failed to add groups %s to node %q: %w", request.GroupIDs, nodeId, err));
  }
  klog::Infof("ConfigNode: node_id %v, attach to group %v", nodeId, request.GroupIDs);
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
  if (request.GroupIDs.empty()) return response::BadRequest(w, response::MsgMissingRequiredArgument("group ids"));
  if (request.NodeIDs.size() != 1) return response::BadRequest(w, "can only remove groups from a single node");
  const std::string& nodeId = request.NodeIDs[0];
  if (Error err = controller->RemoveNodeFromGroup(r.context(), nodeId, request.GroupIDs); !err.ok()) {
    return response::InternalError(
        w, gotext::Errorf("failed to remove groups %s from node %q: %w", request.GroupIDs, nodeId, err));
  }
  detail::ok(w);
}

}  // namespace kopa::api
