// Node configuration: the controller keeps one configuration record per node
// under "/nodeConfiguration/<id>" and pushes it whole to the node whenever
// the node reports another version. Every writer (an administrator's change,
// group membership, the log-server correction, registration) reads, changes
// and writes the record guarded by its version and starts over when another
// writer came first, so that no change is lost and every change gets a
// version of its own. A push is pending while "/nodeConfig/<id>/<request>"
// lives (300 s); the marker is made in the same transaction that checks that
// no other push is pending, so that two controllers never push at once.
#include "controller/addresses.h"
#include "controller/controller.h"
#include "klog/klog.h"
#include "platform/gotext/print.h"

namespace kopa::controller {
namespace {

using cent_common::NodeConfig;

// Attempts of a guarded configuration write against concurrent writers.
constexpr int kConfigWriteAttempts = 25;

std::string configKey(const std::string& nodeID) { return "/nodeConfiguration/" + nodeID; }
std::string pushPrefix(const std::string& nodeID) { return "/nodeConfig/" + nodeID + "/"; }

// A failed write of a configuration record, as opposed to a failed read.
class ConfigWriteError final : public ErrorNode {
 public:
  ConfigWriteError(std::string nodeID, Error cause) : nodeID_(std::move(nodeID)), cause_(std::move(cause)) {}
  std::string Message() const override {
    return gotext::Sprintf("failed saving node %s configuration: %s", nodeID_, cause_);
  }
  Error Unwrap() const override { return cause_; }
  std::string TypeName() const override { return "*fmt.wrapError"; }

 private:
  std::string nodeID_;
  Error cause_;
};

NodeConfig Loggable(NodeConfig config) {
  config.LogServerAddr = Redacted(config.LogServerAddr);
  return config;
}

}  // namespace

Result<NodeConfig> Controller::getNodeConfig(const std::string& nodeID) {
  NodeConfig config;
  auto found = dao.Get(configKey(nodeID), config);
  if (!found.ok()) return found.error();
  if (!*found) return NewError(gotext::Sprintf("no configruation found for node %s", nodeID));
  return config;
}

Result<NodeConfig> Controller::editNodeConfig(const std::string& nodeID, const Context& ctx,
                                              const std::function<Result<bool>(NodeConfig& config)>& change) {
  if (Error refused = db::CheckKeyElement("node id", nodeID); !refused.ok()) return refused;
  std::shared_ptr<db::DAO> store = dao.ForRequest(ctx);
  for (int attempt = 0; attempt < kConfigWriteAttempts; ++attempt) {
    NodeConfig config;
    auto read = store->GetWithVersion(configKey(nodeID), config);
    if (!read.ok()) return read.error();
    if (!read->found) return NewError(gotext::Sprintf("no configruation found for node %s", nodeID));
    auto write = change(config);
    if (!write.ok()) return write.error();
    if (!*write) return config;
    Error written = store->SetIfVersion(configKey(nodeID), read->version, config, std::chrono::seconds(0));
    if (written.ok()) return config;
    if (!written.Is(db::ErrKeyChanged())) return MakeError<ConfigWriteError>(nodeID, written);
  }
  return MakeError<ConfigWriteError>(nodeID, db::ErrKeyChanged());
}

Error Controller::setNodeConfig(const std::string& nodeID, const NodeConfig& config) {
  if (Error refused = db::CheckKeyElement("node id", nodeID); !refused.ok()) return refused;
  // Replaces whatever is stored, a configuration left by an earlier
  // registration of the node included.
  for (int attempt = 0; attempt < kConfigWriteAttempts; ++attempt) {
    NodeConfig stored;
    auto read = dao.GetWithVersion(configKey(nodeID), stored);
    if (!read.ok()) return MakeError<ConfigWriteError>(nodeID, read.error());
    Error written = dao.SetIfVersion(configKey(nodeID), read->version, config, std::chrono::seconds(0));
    if (written.ok()) return Error();
    if (!written.Is(db::ErrKeyChanged())) return MakeError<ConfigWriteError>(nodeID, written);
  }
  return MakeError<ConfigWriteError>(nodeID, db::ErrKeyChanged());
}

std::string Controller::getLogServerAddress() const {
  return PushRegistries.empty() ? RemoteRegAddr() : PushRegistries.front();
}

Error Controller::ConfigNode(const std::string& nodeID, const cent_common::ConfigNodeRequest& request,
                             const Context& ctx) {
  klog::Infof("Configure request for node %s. changes requested are %s", nodeID, request.String());
  auto edited = editNodeConfig(nodeID, ctx, [&](NodeConfig& config) -> Result<bool> {
    ++config.Version;
    if (request.MaxVMCount) config.MaxVMCount = *request.MaxVMCount;
    if (request.VCPUOverride) config.VCPUOverride = *request.VCPUOverride;
    if (request.RAMOverride) config.RAMOverride = *request.RAMOverride;
    if (request.DrainMode) config.DrainMode = *request.DrainMode;
    if (request.Name && !request.Name->empty()) config.Name = *request.Name;
    if (request.Host && !request.Host->empty()) config.HostName = *request.Host;
    if (request.CapacityMode && !request.CapacityMode->empty()) config.CapacityMode = *request.CapacityMode;
    if (request.DisableCentralLogging) config.UseLogServer = !*request.DisableCentralLogging;
    if (config.CapacityMode == "number" && config.MaxVMCount > 2) {
      cent_common::Node node;
      auto found = dao.ForRequest(ctx)->Get("nodes/" + nodeID, node);
      if (!found.ok()) return gotext::Errorf("failed to retrieve node %s: %w", nodeID, found.error());
      if (!*found) return NewNotFoundError(gotext::Sprintf("node %s not found", nodeID));
      if (node.HostArch == "arm64" && !node.IgnoreArmVmLimit) {
        return cent_common::NewValidationErrorf("cant set max vm count to %d due to %s architecture limitation",
                                                config.MaxVMCount, "arm64");
      }
    }
    return true;
  });
  if (!edited.ok()) {
    if (edited.error().As<ConfigWriteError>()) return gotext::Errorf("failed configuring node: %w", edited.error());
    return edited.error();
  }
  auto given = [](const auto& value) -> gotext::JsonValue {
    return value ? gotext::JsonValue(*value) : gotext::JsonValue(nullptr);
  };
  sendEvent({{"name", "ConfigNode"},
             {"type", "apiAction"},
             {"sub_type", "nodeAction"},
             {"node_id", nodeID},
             {"max_vm_count", given(request.MaxVMCount)},
             {"node_name", given(request.Name)},
             {"host", given(request.Host)}});
  return Error();
}

bool Controller::checkUpdatedConfigs(NodeConfig& config) const {
  if (!config.UseLogServer) return false;
  const std::string address = getLogServerAddress();
  if (config.LogServerAddr == address) return false;
  klog::V(4).Infof("node log server address %q is corrected to %q", Redacted(config.LogServerAddr),
                   Redacted(address));
  config.LogServerAddr = address;
  return true;
}

void Controller::checkAndHandleNodeConfigUpdate(const std::string& nodeID, int64_t configVersionOnNode) {
  auto config = editNodeConfig(nodeID, Context::Background(), [&](NodeConfig& config) -> Result<bool> {
    if (!checkUpdatedConfigs(config)) return false;
    ++config.Version;
    return true;
  });
  if (!config.ok()) {
    if (config.error().As<ConfigWriteError>()) {
      klog::Errorf("failed updating node %s: %s", nodeID, config.error());
    } else {
      klog::Errorf("error fetching node %s configuration: %s", nodeID, config.error());
    }
    return;
  }
  if (configVersionOnNode == config->Version) return;
  if (Error err = sendNodeConfigRequest(nodeID, *config); !err.ok()) {
    klog::Error("Error sending node configuration request: ", err);
  }
}

Error Controller::sendNodeConfigRequest(const std::string& nodeID, const NodeConfig& config) {
  auto queue = nodeQueue(nodeID);
  if (!queue.ok()) return queue.error();
  auto request = std::make_shared<cent_common::NodeConfigRequest>();
  request->Config = config;
  if (Error err = request->CreateTimestampAndID(*options_.clock); !err.ok()) return err;
  request->SetPriority(1);  // ahead of the node's other requests
  auto marked = dao.CreateIfPrefixEmpty(pushPrefix(nodeID), pushPrefix(nodeID) + request->RequestId, *request,
                                        kNodeConfigPushLease);
  if (!marked.ok()) {
    klog::Error("Error updating node: " + nodeID + " ", marked.error());
    return marked.error();
  }
  if (!*marked) return Error();  // a push is pending: the node's answer or the marker's end comes first
  klog::Infof("new configuration for nodeId %q: %+v", nodeID, Loggable(config));
  // When the post fails the marker stays until its lease ends, which holds
  // back the next push that long.
  cent_common::PostRequest post;
  post.Task = request;
  if (auto posted = (*queue)->Post(post); !posted.ok()) return posted.error();
  klog::Infof("sendNodeConfigRequest: requestId %q", request->RequestId);
  return Error();
}

Error Controller::processNodeConfigResponse(const cent_common::NodeConfigResponse& response) {
  klog::Infof("processNodeConfigResponse: nodeId %q, status %v\n", response.NodeId, response.RequestStatus);
  for (const auto& [kind, id] : {std::pair{"node id", &response.NodeId}, std::pair{"request id", &response.RequestId}}) {
    if (Error refused = db::CheckKeyElement(kind, *id); !refused.ok()) {
      klog::Warningf("node configuration response %s dropped: %s", response.RequestId, refused);
      return Error();
    }
  }
  // Whatever the node's answer, the push is over: its next report shows
  // which version it runs, and brings another push when needed.
  return dao.Remove(pushPrefix(response.NodeId) + response.RequestId);
}

}  // namespace kopa::controller
