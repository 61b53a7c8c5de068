// kopa-controller with the registry stand-in and simulated node agents in
// Go, driven over its REST API: every request the controller posts about
// instances, distributions and saves decodes on Go's side with its fields,
// the controller reads every answer Go's agents send (agent errors, progress)
// and the instances end as they should, also with agents that answer twice,
// answer before listing their VM, leave their start tasks undone or report
// progress after their answer.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "cmd/controller/process_testing.h"
#include "registry-standin/standin.h"
#include "support/etcd_server.h"
#include "support/subprocess.h"

namespace kopa::tools {
namespace {

using namespace std::chrono_literals;
using kopa::testing::ChildProcess;
using kopa::testing::FreePort;
using kopa::testing::TempDir;
using Json = nlohmann::json;

class InstancesSimTest : public kopa::testing::EtcdTest {
 public:
  void SetUp() override {
    EtcdTest::SetUp();
    // Port 0 lets the system choose, so the address has to be read back with Url(); the registry
    // must therefore start before the controller's arguments are built.
    auto started = registry_standin::RegistryStandin::Start(
        "127.0.0.1:0", ReadAll(std::string(SOURCE_DIR) + "/tools/registry-standin/catalogue.json"));
    ASSERT_TRUE(started.ok()) << started.error().Message();
    registry_ = std::move(*started);
    port_ = FreePort();
    // The one-second query timeout also matters between two simulators in one test: the 1.5 s
    // pause in the agent error test has to be longer than it.
    std::vector<std::string> args = {KOPA_CONTROLLER_PATH,
                                     "-listen_addr=127.0.0.1:" + std::to_string(port_),
                                     "-etcd-endpoints=" + etcd().endpoint(),
                                     "-log_dir=" + dir_.path() + "/logs",
                                     "-kopa-registry=" + registry_->Url(),
                                     "-manage-mac-addresses",
                                     "-reserve-task-timeout=1s",
                                     "-query-task-timeout=1s"};
    // The controller gets PATH and nothing else, so settings in the tester's environment cannot
    // change the run.
    ASSERT_TRUE(controller_.Start(args, {{"PATH", std::getenv("PATH")}}, dir_.path() + "/controller.out"));
    // Up to 300 tries 100 ms apart, about 30 s; the assertion below asks once more and reports the
    // code.
    for (int i = 0; i < 300 && Call("GET", "/readyz").code != 200; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(Call("GET", "/readyz").code, 200);
  }

  // The status and body of a call to the controller.
  cmd::controller::testing::Answer Call(const std::string& method, const std::string& path,
                                        const std::string& body = "") {
    return cmd::controller::testing::Call(method, Url(path), body);
  }
  // The body of a successful REST answer.
  Json Rest(const std::string& method, const std::string& path, const std::string& body = "") {
    return cmd::controller::testing::RestBody(method, Url(path), body);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<std::string> StartVms(const std::string& body) {
    std::vector<std::string> ids;
    // The answer is an array with one id for each VM asked for, so a count of 6 gives six ids.
    for (const Json& id : Rest("POST", "/api/v1/vm", body)) ids.push_back(id.get<std::string>());
    return ids;
  }
  Json Instance(const std::string& id) { return Rest("GET", "/api/v1/vm?id=" + id); }
  // Waits (bounded) until the instance is in state; its record.
  Json WaitFor(const std::string& id, const std::string& state) {
    Json instance;
    for (int i = 0; i < 300; ++i) {
      instance = Instance(id);
      // Matches the state at the moment of the poll. A state held for less than the 100 ms between
      // polls can be missed, so wait for states that last.
      if (instance.value("instance_state", "") == state) return instance;
      std::this_thread::sleep_for(100ms);
    }
    // ADD_FAILURE does not stop the test; the caller goes on with the last record read.
    ADD_FAILURE() << id << " never reached " << state << ": " << instance.dump();
    return instance;
  }

  // Starts the simulator; Finish waits for its end and reads its report.
  void Simulate(std::vector<std::string> args) {
    report_ = dir_.path() + "/report.json";
    // The common flags go in front, so a test passes just those of its scenario.
    args.insert(args.begin(), {NODE_SIM_PATH, "-url", "http://127.0.0.1:" + std::to_string(port_), "-report", report_,
                               "-config-version", "1", "-agent-version", KOPA_VERSION, "-reservation", "10s"});
    sim_ = std::make_unique<ChildProcess>();
    // A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_TRUE(sim_->Start(args, {}, dir_.path() + "/sim.out"));
  }
  Json Finish() {
    // Wait returns an empty optional on timeout, which differs from 0, so a simulator that hangs
    // fails here just like one that exits with an error.
    EXPECT_EQ(sim_->Wait(120s), 0) << ReadAll(dir_.path() + "/sim.out");
    // With exceptions off, a missing or broken report becomes a discarded value, which
    // is_discarded() reveals.
    return Json::parse(ReadAll(report_), nullptr, false);
  }
  // Every request of a kind the nodes saw, with its fields as Go decoded them.
  static std::vector<Json> Seen(const Json& report, const std::string& type) {
    std::vector<Json> seen;
    // Nodes come in key order, so requests to different nodes are not in order of time; tell them
    // apart by their fields, not by position.
    for (const auto& [node, stats] : report["per_node"].items()) {
      for (const Json& s : stats["seen"]) {
        if (s["type"] == type) seen.push_back(s);
      }
    }
    return seen;
  }
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string StoredKeys(const std::string& prefix) {
    return etcd().Etcdctl({"get", "--prefix", "--keys-only", prefix}).out;
  }

  // Members are destroyed in reverse order: the simulator and the controller are killed before the
  // registry they call and the directory they write to go away.
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<registry_standin::RegistryStandin> registry_;
  ChildProcess controller_;
  std::unique_ptr<ChildProcess> sim_;
  std::string report_;
};

// Takes two instances down different roads: the first is restarted and then deleted, the second is
// saved, which ends it. A template is then distributed to both nodes, the finished distribution
// cancelled and the template removed. The counts at the end cover all these steps together, so a
// step added here changes them.
TEST_F(InstancesSimTest, RequestsDecodeInGoAndAnswersInTheController) {
  // The 14 s start now, and each step before Finish needs live nodes to answer it within them.
  Simulate({"-nodes", "2", "-period", "1s", "-duration", "14s", "-vm-limit", "4"});
  // This start gives an empty port forwarding list and the next one gives none; the report must
  // keep the two cases apart.
  auto overridden = StartVms(
      R"({"vmid": "macos-14", "startup_script": "ZWNobyBoaQ==", "script_timeout": 30, "port_forwarding_override": []})");
  auto plain = StartVms(R"({"vmid": "macos-14", "tag": "latest"})");
  ASSERT_EQ(overridden.size(), 1u);
  ASSERT_EQ(plain.size(), 1u);
  Json started = WaitFor(overridden[0], "Started");
  WaitFor(plain[0], "Started");
  // The node that lists the VM must be the one the instance was assigned to.
  EXPECT_EQ(started["vminfo"]["node_id"], started["node_id"]);
  EXPECT_FALSE(started["mac_address"].get<std::string>().empty());

  Rest("POST", "/api/v1/rpc/vm/restart", R"({"instance_id": ")" + overridden[0] + "\"}");
  WaitFor(overridden[0], "Started");
  Json saved = Rest("POST", "/api/v1/image", R"({"id": ")" + plain[0] + R"(", "new_template_name": "golden"})");
  // No delete is sent for this instance: the save alone has to end it.
  WaitFor(plain[0], "Terminated");
  Rest("DELETE", "/api/v1/vm", R"({"id": ")" + overridden[0] + "\"}");
  WaitFor(overridden[0], "Terminated");
  Json saves = Rest("GET", "/api/v1/image");
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0]["status"], "done");

  // The distribution names both nodes, so both have to be known to the controller first.
  for (int i = 0; i < 100 && Rest("GET", "/api/v1/node").size() < 2; ++i) std::this_thread::sleep_for(100ms);
  Json distribution = Rest("POST", "/api/v1/registry/vm/distribute",
                           R"({"template_id": "macos-14", "node_ids": ["sim-0", "sim-1"]})");
  const std::string request = distribution["request_id"];
  // Gives up quietly after about 10 s; the checks on the report judge the outcome.
  for (int i = 0; i < 100; ++i) {
    Json status = Rest("GET", "/api/v1/registry/vm/distribute?id=" + request);
    // The size is tested first, so the nodes' entries are read only once both exist.
    if (status["distribute_status"].size() == 2 && status["distribute_status"]["sim-0"]["status"] == true &&
        status["distribute_status"]["sim-1"]["status"] == true) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  Rest("DELETE", "/api/v1/registry/vm/distribute?id=" + request);
  std::this_thread::sleep_for(3s);  // reports carry the pulled template
  // An empty node list stands for all nodes holding the template, here both, hence two requests.
  Json removed = Rest("DELETE", "/api/v1/registry/vm/remove?id=macos-14", R"({"node_ids": []})");
  EXPECT_EQ(removed["requests_sent"], 2);

  Json report = Finish();
  ASSERT_FALSE(report.is_discarded());
  // A key that is absent also reads as null, so this holds when the simulator recorded no errors.
  EXPECT_TRUE(report["errors"].is_null()) << report["errors"].dump();

  auto starts = Seen(report, "*cent_common.StartVmRequest");
  // Still two after the restart, which must travel as a RestartVmRequest and not as another start.
  ASSERT_EQ(starts.size(), 2u);
  for (const Json& start : starts) {
    const Json& f = start["fields"];
    EXPECT_EQ(f["SourceVmId"], "macos-14");
    EXPECT_EQ(f["Arch"], "arm64");
    EXPECT_EQ(f["VLANTag"], "");
    EXPECT_FALSE(f["MacAddress"].get<std::string>().empty());
    EXPECT_EQ(f["RegistryAddr"], registry_->Url());
    if (f["InstanceId"] == overridden[0]) {
      // The REST call gave 30 seconds: 30 * 1,000,000,000.
      EXPECT_EQ(f["ScriptTimeout"], 30'000'000'000LL) << "a duration in nanoseconds";
      // Go received an object whose list is null, while the instance without an override has null
      // in place of the object.
      EXPECT_EQ(f["PortForwardingOverride"], Json::parse(R"({"rules": null})")) << "an empty list is sent";
      EXPECT_EQ(f["Script"], "ZWNobyBoaQ==");
    } else {
      EXPECT_EQ(f["InstanceId"], plain[0]);
      EXPECT_TRUE(f["PortForwardingOverride"].is_null()) << "none given, none sent";
      EXPECT_EQ(f["Tag"], "latest");
    }
  }
  auto restarts = Seen(report, "*cent_common.RestartVmRequest");
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(restarts[0]["fields"]["InstanceId"], overridden[0]);
  // started was read before the restart, so this is the VM that ran at that time.
  EXPECT_EQ(restarts[0]["fields"]["TargetVmId"], started["vminfo"]["uuid"]);
  auto saves_seen = Seen(report, "*cent_common.SaveImageRequest");
  ASSERT_EQ(saves_seen.size(), 1u);
  EXPECT_EQ(saves_seen[0]["fields"]["Suspend"], true);
  EXPECT_EQ(saves_seen[0]["fields"]["NewTemplateName"], "golden");
  EXPECT_EQ(saves_seen[0]["fields"]["RequestId"], saved["request_id"]);
  auto terminations = Seen(report, "*cent_common.TerminateVmRequest");
  // One for the deleted instance plus one template removal on each of two nodes makes 3; the saved
  // instance adds none.
  ASSERT_EQ(terminations.size(), 3u) << "the instance's and the template's on both nodes";
  int templateRemovals = 0;
  // Each true comparison adds 1. A template removal is told apart by its empty InstanceId.
  for (const Json& t : terminations) templateRemovals += t["fields"]["InstanceId"] == "";
  EXPECT_EQ(templateRemovals, 2);
  auto pulls = Seen(report, "*cent_common.PullTemplateRequest");
  ASSERT_EQ(pulls.size(), 2u);
  EXPECT_EQ(pulls[0]["fields"]["RequestId"], request);
  EXPECT_EQ(pulls[0]["fields"]["Tag"], "latest");
  auto cancels = Seen(report, "*cent_common.CancelPullTemplateRequest");
  ASSERT_EQ(cancels.size(), 2u) << "both had finished: each is asked";
  EXPECT_TRUE(cancels[0]["queue"].get<std::string>().ends_with("-cancellation"));
  EXPECT_EQ(cancels[0]["fields"]["DistributionRequestId"], request);

  EXPECT_EQ(StoredKeys("queue/controller/"), "") << "every answer handled";
  EXPECT_EQ(StoredKeys("requests/"), "") << "every request answered";
}

// Agents that fail their starts with an error, or cancel them (code 5): the
// instances show the agent's error.
TEST_F(InstancesSimTest, AgentErrorsReachTheInstances) {
  // Both rounds share one controller and store, while each starts its own simulator, which writes
  // the report anew.
  for (const char* result : {"failure", "cancel"}) {
    SCOPED_TRACE(result);
    Simulate({"-nodes", "1", "-period", "1s", "-duration", "5s", "-start-result", result});
    auto ids = StartVms(R"({"vmid": "macos-14"})");
    ASSERT_EQ(ids.size(), 1u);
    Json instance = WaitFor(ids[0], "Error");
    EXPECT_EQ(instance["message"],
              std::string(result) == "failure" ? "template could not be pulled" : "request was cancelled");
    Json report = Finish();
    // The progress updates are counted even though the start itself ends in an error.
    EXPECT_EQ(report["answers"]["*cent_common.RequestProgressUpdate"], 2);
    // A query of the ended simulator still waiting in the controller would
    // take the next start.
    std::this_thread::sleep_for(1500ms);
  }
}

// Agents that answer twice, answer before they list the VM, never mark their
// start tasks done and report progress after their answer: every instance
// starts once, no VM is terminated as unknown, and the controller's queue
// drains.
TEST_F(InstancesSimTest, FaultyAgentsStillGetEveryInstanceStartedOnce) {
  Simulate({"-nodes", "3", "-period", "500ms", "-duration", "8s", "-vm-limit", "4", "-answer-twice",
            "-answer-before-listing", "-skip-start-done", "-progress-after-answer"});
  auto ids = StartVms(R"({"vmid": "macos-14", "count": 6})");
  ASSERT_EQ(ids.size(), 6u);
  for (const std::string& id : ids) WaitFor(id, "Started");
  Json report = Finish();
  // Six instances with two answers each make 12, while the VM count below must stay at 6.
  EXPECT_EQ(report["answers"]["*cent_common.StartVmResponse"], 12) << "each answer twice";
  EXPECT_TRUE(report["requests"]["*cent_common.TerminateVmRequest"].is_null()) << "no VM terminated";
  int vms = 0;
  for (const auto& [node, stats] : report["per_node"].items()) vms += stats["vms"].size();
  EXPECT_EQ(vms, 6) << "one VM per instance";
  // Repeated answers may still be queued when the simulator ends, so the controller gets about 10
  // s to drain them. The final read names any keys left.
  for (int i = 0; i < 100 && !StoredKeys("queue/controller/").empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(StoredKeys("queue/controller/"), "");
}

}  // namespace
}  // namespace kopa::tools
