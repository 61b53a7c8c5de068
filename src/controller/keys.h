// The store keys and queues of the instance side of the controller.
#pragma once

#include <string>
#include <string_view>

namespace kopa::controller::keys {

// A request sent to a node, until its answer: "requests/<request id>".
inline constexpr std::string_view kRequests = "requests/";
inline constexpr std::string_view kInstances = "instances/";
// The instance a VM runs for: "uuid/<vm uuid>" holds its id.
inline constexpr std::string_view kVmBindings = "uuid/";
inline constexpr std::string_view kUnknownVms = "unknownvm/";
// "dist_request/<request id>" and "dist_request/<request id>/<node id>".
inline constexpr std::string_view kDistributions = "dist_request/";
inline constexpr std::string_view kSaveImageRequests = "/saveImageReqs/";
// A start a node took and has not answered yet:
// "nodestarts/<node id>/<instance id>" holds the start's request id.
inline constexpr std::string_view kNodeStarts = "nodestarts/";

// The queue nodes take start requests from.
inline constexpr std::string_view kStartQueue = "cmd";

inline std::string Request(std::string_view id) { return std::string(kRequests) + std::string(id); }
inline std::string Instance(std::string_view id) { return std::string(kInstances) + std::string(id); }
inline std::string VmBinding(std::string_view uuid) { return std::string(kVmBindings) + std::string(uuid); }
inline std::string UnknownVm(std::string_view uuid) { return std::string(kUnknownVms) + std::string(uuid); }
inline std::string Distribution(std::string_view id) { return std::string(kDistributions) + std::string(id); }
inline std::string DistributionNode(std::string_view id, std::string_view node) {
  return Distribution(id) + "/" + std::string(node);
}
inline std::string StartsOnNode(std::string_view node) { return std::string(kNodeStarts) + std::string(node) + "/"; }
inline std::string StartOnNode(std::string_view node, std::string_view instance) {
  return StartsOnNode(node) + std::string(instance);
}
inline std::string SaveImageRequest(std::string_view id) { return std::string(kSaveImageRequests) + std::string(id); }

}  // namespace kopa::controller::keys
