// The black-box conformance program (tests/peers/apiconform) against the
// whole kopa-controller: standalone with its own store, authentication and
// route permissions on, simulated node agents taking its instances to
// "Started", and the registry stand-in behind it.
#include <gtest/gtest.h>

#include "cmd/controller/process_testing.h"
#include "registry-standin/standin.h"

namespace kopa::cmd::controller::testing {
namespace {

// Starts the controller as a child process and lets an outside program judge it through its public
// URL. The registry comes first because its address is one of the controller's arguments, and the
// simulated nodes come after the controller because they work against its queue address. The
// conformance program runs only once node n1 is listed. The root token below is shared by the
// controller, the curl calls and the program, so all three must be given the same text.
constexpr char kRootToken[] = "conformance-root-token-5c1e";

// Two templates of the nodes' architecture, and the permission group the
// program's group-resource rows name.
constexpr char kCatalogue[] = R"({
  "templates": [
    {"id": "t1", "name": "ubuntu", "arch": "arm64", "size": 1024,
     "versions": [{"number": 1, "tag": "latest", "config_file": "config.json", "nvram": "nvram.bin",
                   "images": ["disk.img"], "state_files": [], "description": "", "state_file": "", "size": 1024,
                   "arch": "arm64"}]},
    {"id": "t2", "name": "old", "arch": "arm64", "size": 1024,
     "versions": [{"number": 1, "tag": "latest", "config_file": "config.json", "nvram": "nvram.bin",
                   "images": ["disk.img"], "state_files": [], "description": "", "state_file": "", "size": 1024,
                   "arch": "arm64"}]}
  ],
  "groups": [{"name": "devs", "permissions": []}],
  "resources": {"devs": [{"id": "n1", "id_type": "id", "type": "node", "permissions": ["list"]}]}
})";

TEST(ApiConformanceTest, TheGoProgramFindsTheWholeProgramAsSpecified) {
  auto registry = tools::registry_standin::RegistryStandin::Start("127.0.0.1:0", kCatalogue);
  ASSERT_TRUE(registry.ok()) << registry.error().Message();
  TempDir data;
  const std::string clientUrl = "http://127.0.0.1:" + std::to_string(FreePort());
  const std::string peerUrl = "http://127.0.0.1:" + std::to_string(FreePort());
  const std::string queueAddr = "127.0.0.1:" + std::to_string(FreePort());
  // Automatic agent upgrades would put the simulated nodes into "Updating",
  // where they take no template; the program's forced upgrade comes last.
  Controller controller({"-standalone", "-data-dir=" + data.path() + "/etcd",
                         "-etcd-endpoints=" + clientUrl.substr(std::string("http://").size()),
                         "-listen-client-urls=" + clientUrl, "-advertise-client-urls=" + clientUrl,
                         "-listen-peer-urls=" + peerUrl, "-initial-advertise-peer-urls=" + peerUrl,
                         "-initial-cluster=kopa-etcd=" + peerUrl, "-kopa-registry=" + (*registry)->Url(),
                         "-queue-addr=" + queueAddr, "-enable-auth", "-enable-controller-authorization",
                         std::string("-root-token=") + kRootToken, "-manage-mac-addresses",
                         "-mac-addr-range=02:00:00:00:00:00-02:00:00:00:00:0f", "-no-node-upgrades"});
  // The limit has to cover the fixed five-second pause that standalone start-up makes after
  // launching its store, and the migrations after it.
  ASSERT_TRUE(controller.WaitReady(std::chrono::seconds(60))) << controller.Output();

  ChildProcess nodes;
  // Prefix "n" must fit the catalogue and the loop below, which both name node "n1".
  ASSERT_TRUE(nodes.Start({NODE_SIM_PATH, "-url", "http://" + queueAddr, "-nodes", "2", "-prefix", "n", "-period",
                           "1s", "-report", data.path() + "/sim.json"},
                          {{"PATH", std::getenv("PATH")}}, data.path() + "/sim.out"));
  const std::string credentials = std::string("root:") + kRootToken;
  bool registered = false;
  // Readiness of the controller says nothing about the nodes, so their registration is polled: up
  // to 100 tries with 100 ms between them, about ten seconds plus the requests. A failed request
  // simply finds no match and counts as a try.
  for (int i = 0; i < 100 && !registered; ++i) {
    auto listed = Curl({"-u", credentials, controller.Url("/api/v1/node?id=n1")});
    // This is a plain text match, so it relies on the JSON having no space after the colon.
    registered = listed.out.find("\"node_id\":\"n1\"") != std::string::npos;
    if (!registered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(registered) << "the simulated nodes did not register: " << ReadFile(data.path() + "/sim.out");

  auto run = RunProgram({KOPA_APICONFORM_PATH, "-url", controller.Url(""), "-token", kRootToken, "-whole-program"},
                        "", {}, std::chrono::seconds(120));
  // EXPECT rather than ASSERT, so that a failing run still reaches the shutdown below.
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  // The counts are pinned as well as the exit status, so a run that skipped some routes cannot
  // pass. Whoever adds a route or refusal text to the program has to change this line too.
  EXPECT_NE(run.out.find("48 routes (44 named), 26 refusal texts checked; 0 failures"), std::string::npos) << run.out;
  RecordProperty("apiconform", run.out);
  // Stopped in the reverse order of starting, so that each process goes before the one it talks
  // to.
  nodes.Kill();
  controller.process().Kill();
  (*registry)->Stop();
}

}  // namespace
}  // namespace kopa::cmd::controller::testing
