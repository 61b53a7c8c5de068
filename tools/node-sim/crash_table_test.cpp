// kopa-controller crashed after each store write on the roads of a start, a
// termination, a restart and a save (the crash points of a test build),
// started again, and the simulated nodes going on: no VM bound to a live
// instance is terminated as unknown, no instance stays "Scheduling" without
// its task (but where the crash came between the instance and its task),
// after one cleaning run every MAC reservation belongs to a live instance,
// and after a fill the pool and the reservations make up the range.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "cent_common/instance.h"
#include "cmd/controller/process_testing.h"
#include "db/etcd_client.h"
#include "db/testing/store_testing.h"
#include "macAddressManager/macAddressManager.h"
#include "macaddressprovider/macaddressprovider.h"
#include "registry-standin/standin.h"
#include "support/etcd_server.h"
#include "support/subprocess.h"
#include "utils/crash_point.h"
#include "utils/mac.h"

namespace kopa::tools {
namespace {

using namespace std::chrono_literals;
using cent_common::Instance;
using kopa::testing::ChildProcess;
using kopa::testing::FreePort;
using kopa::testing::TempDir;
using Json = nlohmann::json;

constexpr const char* kRangeFrom = "00:50:56:00:00:00";
constexpr const char* kRangeTo = "00:50:56:00:00:07";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class CrashTableTest : public kopa::testing::EtcdTest {
 public:
  void SetUp() override {
    EtcdTest::SetUp();
    db::testing::LogToStderr(0);
    auto started = registry_standin::RegistryStandin::Start(
        "127.0.0.1:0", ReadAll(std::string(SOURCE_DIR) + "/tools/registry-standin/catalogue.json"));
    ASSERT_TRUE(started.ok()) << started.error().Message();
    registry_ = std::move(*started);
    store_ = std::make_shared<db::EtcdClient>(db::testing::MakeBaseClient({etcd().endpoint()}));
  }
  void TearDown() override {
    StopAll();
    klog::testing::Reset();
  }

  // The controller on port_, crashing at point when one is given; false
  // when it did not become ready.
  bool StartController(const std::string& crashAt) {
    std::vector<std::string> args = {KOPA_CONTROLLER_PATH,
                                     "-listen_addr=127.0.0.1:" + std::to_string(port_),
                                     "-etcd-endpoints=" + etcd().endpoint(),
                                     "-log_dir=" + dir_->path() + "/logs",
                                     "-kopa-registry=" + registry_->Url(),
                                     "-manage-mac-addresses",
                                     std::string("-mac-addr-range=") + kRangeFrom + "-" + kRangeTo,
                                     "-unknown-vm-threshold=2",
                                     "-instance-time-out=2s",
                                     "-reserve-task-timeout=1s",
                                     "-query-task-timeout=1s"};
    std::map<std::string, std::string> env = {{"PATH", std::getenv("PATH")}};
    if (!crashAt.empty()) env["KOPA_CRASH_AT"] = crashAt;
    controller_ = std::make_unique<ChildProcess>();
    if (!controller_->Start(args, env, dir_->path() + "/controller.out")) return false;
    for (int i = 0; i < 300; ++i) {
      if (Call("GET", "/readyz").code == 200) return true;
      if (!controller_->Running()) return false;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  void StartSimulator() {
    sim_ = std::make_unique<ChildProcess>();
    ASSERT_TRUE(sim_->Start({NODE_SIM_PATH, "-url", "http://127.0.0.1:" + std::to_string(port_), "-report",
                             dir_->path() + "/report.json", "-nodes", "2", "-period", "300ms", "-vm-limit", "4",
                             "-config-version", "1", "-agent-version", KOPA_VERSION, "-reservation", "10s",
                             "-start-progress", "0.5"},
                            {}, dir_->path() + "/sim.out"));
  }
  // Ends the simulator; its report.
  Json StopSimulator() {
    sim_->Signal(SIGTERM);
    EXPECT_EQ(sim_->Wait(30s), 0) << ReadAll(dir_->path() + "/sim.out");
    return Json::parse(ReadAll(dir_->path() + "/report.json"), nullptr, false);
  }
  void StopAll() {
    if (sim_) sim_->Kill();
    if (controller_) controller_->Kill();
    sim_.reset();
    controller_.reset();
  }

  // The status and body of a call to the controller.
  cmd::controller::testing::Answer Call(const std::string& method, const std::string& path,
                                        const std::string& body = "") {
    return cmd::controller::testing::Call(method, Url(path), body);
  }
  // The body of a successful REST answer.
  Json Body(const std::string& method, const std::string& path, const std::string& body = "") {
    return cmd::controller::testing::RestBody(method, Url(path), body);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // A started instance; its id.
  std::string Running() {
    Json ids = Body("POST", "/api/v1/vm", R"({"vmid": "macos-14"})");
    EXPECT_EQ(ids.size(), 1u);
    const std::string id = ids.size() == 1 ? ids[0].get<std::string>() : "";
    for (int i = 0; i < 200; ++i) {
      auto instance = Stored(id);
      if (instance && instance->State == "Started") return id;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << id << " did not start";
    return id;
  }

  std::optional<Instance> Stored(const std::string& id) {
    Instance instance;
    auto found = store_->Get("instances/" + id, instance);
    if (!found.ok() || !*found) return std::nullopt;
    return instance;
  }
  std::map<std::string, Instance> Instances() {
    std::map<std::string, Instance> instances;
    auto read = store_->GetManyByPrefix("instances/", 0);
    EXPECT_TRUE(read.ok());
    for (const auto& [key, raw] : read.value_or(db::etcd::Page{}).values) {
      Instance instance;
      if (store_->Decode(raw, instance).ok()) instances[instance.InstanceID] = instance;
    }
    return instances;
  }
  // Instances still "Scheduling" with neither their start request in "cmd"
  // nor a node's answer in "controller". A task the crashed process had
  // taken, or handed to a node without sending it, stays reserved until the
  // reservation lapses and a housekeeping pass returns it: the instance is
  // still on its way.
  std::set<std::string> Stranded() {
    std::set<std::string> waiting;
    const Json tasks = Body("GET", "/queue/v1/inspect");
    for (const auto& [key, task] : tasks.items()) {
      bool onTheRoad = key.starts_with("queue/cmd/") || key.starts_with("queue/controller/");
      if (onTheRoad && task.contains("InstanceId")) waiting.insert(task["InstanceId"].get<std::string>());
    }
    std::set<std::string> stranded;
    for (const auto& [id, instance] : Instances()) {
      if (instance.State == "Scheduling" && !waiting.contains(id)) stranded.insert(id);
    }
    return stranded;
  }
  std::set<std::string> Under(const std::string& prefix) {
    std::set<std::string> rest;
    for (const std::string& key : store_->GetKeysWithPrefix(prefix).value_or(std::vector<std::string>{})) {
      rest.insert(utils::ValidateAndNormalizeMacAddress(key.substr(prefix.size())).value_or("<bad " + key + ">"));
    }
    return rest;
  }

  // One row: the controller crashes at point on the way arrive takes, comes
  // back, and the fleet goes on.
  void Row(const std::string& point, const std::function<void(CrashTableTest&)>& arrive, bool scheduledResidue) {
    SCOPED_TRACE(point);
    StopAll();
    ASSERT_EQ(etcd().Etcdctl({"del", "--prefix", ""}).exit_status, 0);
    dir_ = std::make_unique<TempDir>();
    port_ = FreePort();
    ASSERT_TRUE(StartController(point)) << ReadAll(dir_->path() + "/controller.out");
    StartSimulator();
    arrive(*this);
    EXPECT_EQ(controller_->Wait(20s), utils::kCrashPointStatus) << "crashed at " << point;
    ASSERT_NE(ReadAll(dir_->path() + "/logs/kopa-controller.ERROR").find("crash point " + point + " reached"),
              std::string::npos);
    // The cleaning job's run, done here without its grace: a controller's
    // start-up fill would otherwise wait the grace out before serving.
    macAddressManager::MacAddressManager macs(macAddressManager::CreateEtcdMacAddressManager(store_),
                                              utils::SecureRandom(), 0s);
    ASSERT_TRUE(macs.CleanStaleAddresses().ok());
    ASSERT_TRUE(StartController("")) << ReadAll(dir_->path() + "/controller.out");
    std::this_thread::sleep_for(3500ms);  // the nodes report past the unknown-VM threshold; leases end
    // A start posted before the crash is taken by a node once the controller
    // is back; on a busy machine that can take longer than the pause above.
    for (int i = 0; i < 300 && !scheduledResidue && !Stranded().empty(); ++i) std::this_thread::sleep_for(100ms);
    Json report = StopSimulator();
    ASSERT_FALSE(report.is_discarded());

    // No VM of a live instance was terminated as unknown.
    std::set<std::string> running;
    std::set<std::string> killedAsUnknown;
    for (const auto& [node, stats] : report["per_node"].items()) {
      for (const Json& vm : stats["vms"]) running.insert(vm.get<std::string>());
      for (const Json& seen : stats["seen"]) {
        if (seen["type"] == "*cent_common.TerminateVmRequest" && seen["fields"]["InstanceId"] == "DEAD") {
          killedAsUnknown.insert(seen["fields"]["TargetVmId"].get<std::string>());
        }
      }
    }
    const std::set<std::string> stranded = Stranded();
    auto instances = Instances();
    for (const auto& [id, instance] : instances) {
      if (instance.State == "Started") {
        ASSERT_TRUE(instance.VMInfo);
        EXPECT_TRUE(running.contains(instance.VMInfo->Brief.Id)) << id << " lost its VM";
        EXPECT_FALSE(killedAsUnknown.contains(instance.VMInfo->Brief.Id)) << id << "'s VM killed as unknown";
      }
      if (stranded.contains(id)) {
        EXPECT_TRUE(scheduledResidue) << id << " is scheduled with no node to take it";
      }
    }

    // One cleaning run, then every reservation is a live instance's.
    ASSERT_TRUE(macs.CleanStaleAddresses().ok());
    std::set<std::string> reserved = Under(std::string(macAddressManager::kReservationPrefix));
    std::set<std::string> held;
    for (const auto& [id, instance] : Instances()) {
      if (instance.MacAddress) held.insert(*utils::ValidateAndNormalizeMacAddress(*instance.MacAddress));
    }
    for (const std::string& mac : reserved) EXPECT_TRUE(held.contains(mac)) << mac << " reserved for no instance";

    // A fill, then the pool and the reservations make up the range, apart.
    auto pool = macaddressprovider::NewProvider(
        std::make_shared<macaddressprovider::EtcdDataProvider>(macaddressprovider::EtcdMacAddrProviderClient(*store_),
                                                               5),
        *utils::ParseMAC(kRangeFrom), *utils::ParseMAC(kRangeTo));
    std::set<std::string> inUse = held;
    inUse.insert(reserved.begin(), reserved.end());
    ASSERT_TRUE(pool->Fill(inUse).ok());
    std::set<std::string> pooled = Under("/macaddrprovider/");
    std::set<std::string> all = pooled;
    for (const std::string& mac : reserved) EXPECT_TRUE(all.insert(mac).second) << mac << " pooled and reserved";
    EXPECT_EQ(all.size(), 8u) << "the range, no more and no less: " << ::testing::PrintToString(pooled) << " "
                              << ::testing::PrintToString(reserved);
  }

  std::unique_ptr<TempDir> dir_;
  int port_ = 0;
  std::unique_ptr<registry_standin::RegistryStandin> registry_;
  std::shared_ptr<db::EtcdClient> store_;
  std::unique_ptr<ChildProcess> controller_;
  std::unique_ptr<ChildProcess> sim_;
};

// The start road, up to the answer's commit.
TEST_F(CrashTableTest, Start) {
  auto start = [](CrashTableTest& t) { t.Call("POST", "/api/v1/vm", R"({"vmid": "macos-14"})"); };
  Row("start/after-mac", start, false);
  Row("start/after-request", start, false);
  Row("start/after-instance", start, true);  // stored, never posted: undone only minutes later
  Row("start/after-post", start, false);
  Row("start-answer/after-commit", start, false);
}

// The termination road, up to its answer's commit.
TEST_F(CrashTableTest, Terminate) {
  auto terminate = [](CrashTableTest& t) {
    const std::string id = t.Running();
    t.Call("DELETE", "/api/v1/vm", R"({"id": ")" + id + "\"}");
  };
  Row("terminate/after-commit", terminate, false);
  Row("terminate/after-request", terminate, false);
  Row("terminate/after-post", terminate, false);
  Row("terminate/after-send", terminate, false);
  Row("terminate-answer/after-commit", terminate, false);
}

// The roads of a restart and of a save.
TEST_F(CrashTableTest, RestartAndSave) {
  auto restart = [](CrashTableTest& t) {
    t.Call("POST", "/api/v1/rpc/vm/restart", R"({"instance_id": ")" + t.Running() + "\"}");
  };
  auto save = [](CrashTableTest& t) {
    t.Call("POST", "/api/v1/image", R"({"id": ")" + t.Running() + R"(", "new_template_name": "golden"})");
  };
  Row("restart/after-commit", restart, false);
  Row("restart/after-request", restart, false);
  Row("save/after-status", save, false);
  Row("save-answer/after-commit", save, false);
}

}  // namespace
}  // namespace kopa::tools
