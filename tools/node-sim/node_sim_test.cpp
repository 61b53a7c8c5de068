// kopa-controller with a fleet of simulated node agents written in Go: what
// the controller posts to the nodes decodes on Go's side with its fields,
// and the nodes end up configured and upgraded.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "cent_common/node.h"
#include "platform/gob/gob.h"
#include "support/etcd_server.h"
#include "support/subprocess.h"

namespace kopa::tools {
namespace {

using kopa::testing::ChildProcess;
using kopa::testing::FreePort;
using kopa::testing::RunProgram;
using kopa::testing::TempDir;
using Json = nlohmann::json;

// Shared fixture for the tests below. StartController has to run first: it picks port_, from which
// Url is built, and Simulate passes that address to the simulator. Node then reads what the
// controller left in the fixture's etcd, so a test can compare the simulator's report with the
// stored record.
class NodeSimTest : public kopa::testing::EtcdTest {
 public:
  // A running controller on a free port; false when it did not become ready.
  bool StartController() {
    port_ = FreePort();
    // All state stays with the test: a free local port, the fixture's etcd and logs under the
    // temporary directory.
    std::vector<std::string> args = {KOPA_CONTROLLER_PATH, "-listen_addr=127.0.0.1:" + std::to_string(port_),
                                     "-etcd-endpoints=" + etcd().endpoint(), "-log_dir=" + dir_.path() + "/logs",
                                     "-reserve-task-timeout=1s", "-allow-empty-registry"};
    if (!controller_.Start(args, {{"PATH", std::getenv("PATH")}}, dir_.path() + "/controller.out")) return false;
    // Up to 300 probes with 100 ms between them, so about 30 seconds plus the time curl itself
    // takes. With -f curl exits non-zero on an HTTP error too, so a controller that answers but is
    // not ready keeps the loop going.
    for (int i = 0; i < 300; ++i) {
      if (RunProgram({"curl", "-sf", "--noproxy", "*", "-o", "/dev/null", Url() + "/readyz"}).exit_status == 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Runs the simulator to its end; its JSON report.
  Json Simulate(std::vector<std::string> args) {
    const std::string report = dir_.path() + "/report.json";
    // The fixed flags go in front of the caller's, which therefore only name what differs between
    // tests.
    args.insert(args.begin(), {NODE_SIM_PATH, "-url", Url(), "-report", report});
    auto run = RunProgram(args, "", {}, std::chrono::seconds(90));
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(run.exit_status, 0) << run.err;
    std::ifstream in(report);
    std::stringstream text;
    text << in.rdbuf();
    // Parsing without exceptions: a missing, empty or broken report yields a discarded value,
    // which callers must check with is_discarded() before they index into it.
    return Json::parse(text.str(), nullptr, false);
  }

  // Reads a node's record straight from etcd; nullopt when the key has no value or its bytes do
  // not decode.
  std::optional<cent_common::Node> Node(const std::string& id) {
    auto stored = etcd().Etcdctl({"get", "--print-value-only", "nodes/" + id});
    if (stored.out.empty()) return std::nullopt;
    cent_common::Node node;
    // etcdctl ends the printed value with a newline, which is not part of the gob bytes. Exactly
    // one byte is cut, since the value is binary and may itself end in whitespace.
    if (!gob::Decode(stored.out.substr(0, stored.out.size() - 1), node).ok()) return std::nullopt;
    return node;
  }

 private:
  // Declared before controller_, so it is destroyed after it: the controller's logs and output
  // live in this directory.
  TempDir dir_;
  int port_ = 0;
  ChildProcess controller_;
};

TEST_F(NodeSimTest, NodesAreConfiguredAndUpgradedByTheirController) {
  ASSERT_TRUE(StartController());
  Json report = Simulate({"-nodes", "3", "-period", "1s", "-duration", "8s", "-agent-version", "0.0.1-old",
                          "-config-version", "0", "-reservation", "5s"});
  ASSERT_FALSE(report.is_discarded());
  // Indexing a missing key gives null, so a report with no "errors" at all passes as well.
  EXPECT_TRUE(report["errors"].is_null()) << report["errors"].dump();
  EXPECT_EQ(report["requests"]["*cent_common.NodeConfigRequest"], 3) << "one push per node";
  EXPECT_EQ(report["requests"]["*cent_common.PKGInstallRequest"], 3) << "one install per node";
  for (const auto& [id, node] : report["per_node"].items()) {
    SCOPED_TRACE(id);
    for (const Json& seen : node["seen"]) {
      const Json& fields = seen["fields"];
      if (seen["type"] == "*cent_common.NodeConfigRequest") {
        EXPECT_EQ(seen["priority"], 1) << "ahead of the node's other requests";
        EXPECT_EQ(fields["Config"]["Version"], 1);
        EXPECT_EQ(fields["Config"]["Name"], "mac-" + id);
        EXPECT_EQ(fields["Config"]["MaxVMCount"], 2);
      } else {
        EXPECT_EQ(seen["type"], "*cent_common.PKGInstallRequest");
        EXPECT_EQ(seen["priority"], 1000);
        EXPECT_EQ(fields["PKGPath"], "/pkg/KopaAgentArm.pkg");
        EXPECT_EQ(fields["ControllerVersion"], KOPA_VERSION);
        EXPECT_EQ(fields["StopAgent"], true);
        EXPECT_EQ(fields["Force"], false);
        EXPECT_FALSE(fields["RequestId"].get<std::string>().empty());
      }
    }
    EXPECT_EQ(node["config_version"], 1);
    EXPECT_EQ(node["agent_version"], KOPA_VERSION);
    auto stored = Node(id);
    // Fatal, because the lines below dereference the optional.
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->AgentVersion, KOPA_VERSION);
    EXPECT_EQ(stored->State, "Active") << "the upgrade is over";
    // Compared with a default-constructed state: no field of the upgrade may be left over.
    EXPECT_EQ(stored->Upgrade, cent_common::UpgradeState{});
  }
}

// A node named like the controller's own queue posts its reports, and the
// controller never posts into that queue.
TEST_F(NodeSimTest, ANodeNamedControllerIsNotServedFromTheControllersQueue) {
  ASSERT_TRUE(StartController());
  // With -controller-node one of the two simulated nodes is called "controller", which leaves a
  // single ordinary node. That is why one config push is expected at the end, not two.
  Json report = Simulate({"-nodes", "2", "-period", "1s", "-duration", "5s", "-controller-node", "-agent-version",
                          "0.0.1-old", "-config-version", "0", "-reservation", "5s"});
  ASSERT_FALSE(report.is_discarded());
  EXPECT_GT(report["per_node"]["controller"]["reports_sent"].get<int>(), 0);
  EXPECT_TRUE(Node("controller")) << "registered";
  EXPECT_EQ(etcd().Etcdctl({"get", "--prefix", "--keys-only", "queue/controller/"}).out, "")
      << "no push or install went to the controller's own queue";
  EXPECT_EQ(report["requests"]["*cent_common.NodeConfigRequest"], 1) << "the other node got its push";
}

}  // namespace
}  // namespace kopa::tools
