// kopa-controller as a process: its flags, its health routes, its queue API
// with a node agent written in Go, and standalone mode.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "cent_common/messages.h"
#include "cmd/controller/process_testing.h"
#include "kopaqueue/values.h"
#include "platform/gob/gob.h"
#include "support/etcd_server.h"
#include "support/go_peer.h"

namespace kopa::kopaqueue {
namespace {

using namespace kopa::cmd::controller::testing;

// These tests run the controller as a child process, drive it over HTTP with Call, and check the
// outcome in its replies, its log and the keys it leaves in etcd. The ControllerTest cases use the
// store given by their fixture, while the standalone case lets the controller start one of its
// own. Stored encodes a task for a request body. Callers paste the text between JSON quotes
// without escaping, and a failed encode marks the test failed and yields an empty string.
std::string Stored(const std::shared_ptr<cent_common::Task>& task) {
  auto text = Encode(task);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : "";
}

class ControllerTest : public kopa::testing::EtcdTest {};

TEST(ControllerVersionTest, VersionIsPrintedBeforeAnythingIsTouched) {
  TempDir dir;
  // The log directory is a child of the fresh temporary directory that nobody has created, so its
  // absence afterwards shows that the program left before setting up logging.
  auto run = RunProgram({KOPA_CONTROLLER_PATH, "-log_dir=" + dir.path() + "/never", "-version"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, "Controller version:  " KOPA_VERSION "\n");
  struct stat info;
  EXPECT_NE(stat((dir.path() + "/never").c_str(), &info), 0) << "the log directory is not made";
}

TEST_F(ControllerTest, AGoNodeAgentPostsQueriesReservesExtendsAndCompletesOverHttp) {
  int port = FreePort();
  // The unknown flag is there on purpose: start-up must go on past it, and the log is searched for
  // its name at the end of the test.
  Controller controller(port, {"-etcd-endpoints=" + etcd().endpoint(), "-reserve-task-timeout=500ms",
                               "-query-task-timeout=2s", "-bogus-flag"});
  ASSERT_TRUE(controller.WaitReady()) << controller.Output();
  EXPECT_EQ(Call("GET", controller.Url("/livez")).code, 200);
  EXPECT_EQ(Call("GET", controller.Url("/queue/v1/status")).body, "{\"status\":\"OK\",\"message\":\"running\"}\n");
  // The key is read once without retrying, so the job has to be in the store by the time WaitReady
  // returns.
  auto job = etcd().Etcdctl({"get", "--print-value-only", "/schedule/jobs/cleanQueues"});
  EXPECT_NE(job.out.find("cleanQueues"), std::string::npos) << "the cleaning job is registered: " << job.out;

  // The start task goes to the cmd queue with the same arch that is handed to the agent, while the
  // terminate task goes to the queue of node-7 itself. The agent must find one task through each
  // route.
  auto start = std::make_shared<cent_common::StartVmRequest>();
  start->RequestId = "start-1";
  start->InstanceId = "inst-1";
  start->Arch = "arm64";
  start->VncPassword = "secret";
  ASSERT_EQ(Call("POST", controller.Url("/queue/v1/cmd/task"), "{\"task\":\"" + Stored(start) + "\"}").code, 200);
  auto terminate = std::make_shared<cent_common::TerminateVmRequest>();
  terminate->RequestId = "term-1";
  terminate->InstanceId = "inst-2";
  ASSERT_EQ(Call("POST", controller.Url("/queue/v1/node-7/task"), "{\"task\":\"" + Stored(terminate) + "\"}").code,
            200);

  auto agent = kopa::testing::CallGoPeer(
      "queue-agent", Json{{"url", controller.Url("")}, {"node", "node-7"}, {"arch", "arm64"}}.dump());
  ASSERT_TRUE(agent.ok) << agent.out;
  Json report = Json::parse(agent.out);
  EXPECT_EQ(report["start"]["instance"], "inst-1");
  EXPECT_EQ(report["start"]["request"], "start-1");
  EXPECT_GT(report["start"]["expiry"].get<int64_t>(), 0) << "reserved for the query's reserve_timeout";
  EXPECT_EQ(report["terminate"]["instance"], "inst-2");

  // The agent's status report, applied by the controller's task loop.
  EXPECT_TRUE(controller.Logged("processNodeStatus: new node added with id: node-7 , host_ip:"));
  auto stored = etcd().Etcdctl({"get", "--print-value-only", "nodes/node-7"});
  cent_common::Node node;
  // Etcdctl ends the value with a newline that is not part of the gob data, so the last byte is
  // cut off. With empty output, size() - 1 wraps to npos and substr yields an empty string instead
  // of throwing.
  ASSERT_TRUE(gob::Decode(stored.out.substr(0, stored.out.size() - 1), node).ok()) << stored.out;
  EXPECT_EQ(node.NodeName, "mac-node-7");
  // An exact comparison works because 0.25 has an exact binary form.
  EXPECT_EQ(node.CPUUtilization, 0.25f);
  EXPECT_EQ(node.State, "Active");
  EXPECT_EQ(etcd().Etcdctl({"get", "--prefix", "--keys-only", "queue/controller/"}).out, "") << "and done";

  Json inspected = Body(Call("GET", controller.Url("/queue/v1/inspect")));
  // rfind with position 0 tests only the start of the key: "queue/node-7/x" gives 0 and fails,
  // while "queue/cmd/x" gives npos and passes.
  for (const auto& [key, task] : inspected.items()) {
    EXPECT_NE(key.rfind("queue/node-7/", 0), 0u) << key << ": the node's task was completed";
  }
  EXPECT_TRUE(inspected.contains("queue/cmd/" + report["start"]["id"].get<std::string>()));

  EXPECT_TRUE(controller.Logged("Unknown arguments used: bogus-flag"));
  EXPECT_TRUE(controller.Logged("nodeId \"node-7\" reserving taskId \"" + report["start"]["id"].get<std::string>() +
                                "\" originated by requestId \"start-1\""));
}

TEST_F(ControllerTest, TwoControllersOnOneStoreReturnALapsedReservationOnce) {
  const std::vector<std::string> args = {"-etcd-endpoints=" + etcd().endpoint(), "-reserve-task-timeout=200ms"};
  Controller one(args);
  Controller two(args);
  ASSERT_TRUE(one.WaitReady()) << one.Output();
  ASSERT_TRUE(two.WaitReady()) << two.Output();

  // Each controller's admin passes cover the queues it has made: one makes
  // the node's queue by the post, two by the reservation.
  auto task = std::make_shared<cent_common::RestartVmRequest>();
  task->RequestId = "restart-1";
  ASSERT_EQ(Call("POST", one.Url("/queue/v1/node-3/task"), "{\"task\":\"" + Stored(task) + "\"}").code, 200);
  auto taken = Body(Call("POST", two.Url("/queue/v1/node-3"), "{\"timeout\":1000000000}"));
  ASSERT_EQ(taken.value("id", "").rfind("reserved/", 0), 0u) << taken.dump();

  // Lapsed after a second and left to the node for ten more, the task is
  // returned by the first admin pass, which both controllers run about a
  // minute after they started.
  auto readyKeys = [&] { return etcd().Etcdctl({"get", "--prefix", "--keys-only", "queue/node-3/ready/"}).out; };
  bool returned = false;
  // 240 rounds of 500 ms allow at least two minutes, about twice the wait for the first admin
  // pass.
  for (int i = 0; i < 240 && !returned; ++i) {
    returned = !readyKeys().empty();
    if (!returned) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(returned) << "the lapsed reservation is returned";
  // The other controller's pass comes within moments; the logger writes its
  // files every few seconds.
  std::this_thread::sleep_for(std::chrono::seconds(7));
  auto released = [](const Controller& controller) {
    std::string logged = ReadFile(controller.logDir() + "/kopa-controller.INFO");
    int count = 0;
    // Searching again from at + 1 steps past the match just counted; starting at the same position
    // would loop forever.
    for (size_t at = logged.find("released back to queue"); at != std::string::npos;
         at = logged.find("released back to queue", at + 1)) {
      ++count;
    }
    return count;
  };
  // Either controller may win the race, so only the sum is fixed.
  EXPECT_EQ(released(one) + released(two), 1) << "returned once, by one of them";
  EXPECT_EQ(etcd().Etcdctl({"get", "--prefix", "--keys-only", "queue/node-3/reserved/"}).out, "");
  auto versions = Json::parse(etcd().Etcdctl({"get", "--prefix", "-w", "json", "queue/node-3/ready/"}).out);
  ASSERT_EQ(versions["kvs"].size(), 1u) << versions.dump();
  // etcd counts the writes to a key since its creation. A second return to the same key would show
  // version 2, even though there would still be one key.
  EXPECT_EQ(versions["kvs"][0]["version"], 1) << "written once since it was reserved";
  EXPECT_EQ(etcd().Etcdctl({"get", "--prefix", "--keys-only", "queue-locks/"}).out, "") << "both gave the mutex back";
}

TEST(ControllerStandaloneTest, StandaloneModeRunsItsOwnStoreAndItEndsWithTheController) {
  TempDir data;
  int client = FreePort();
  int peer = FreePort();
  std::string clientUrl = "http://127.0.0.1:" + std::to_string(client);
  std::string peerUrl = "http://127.0.0.1:" + std::to_string(peer);
  // etcd looks up its own member name in the initial cluster and compares the peer URL there with
  // the advertised one. No -name is passed, so the entry carries the default name, and both flags
  // use peerUrl.
  auto controller = std::make_unique<Controller>(std::vector<std::string>{
      "-standalone", "-data-dir=" + data.path() + "/etcd", "-etcd-endpoints=127.0.0.1:" + std::to_string(client),
      "-listen-client-urls=" + clientUrl, "-advertise-client-urls=" + clientUrl, "-listen-peer-urls=" + peerUrl,
      "-initial-advertise-peer-urls=" + peerUrl, "-initial-cluster=kopa-etcd=" + peerUrl,
      "-reserve-task-timeout=300ms"});
  ASSERT_TRUE(controller->WaitReady(std::chrono::seconds(60))) << controller->Output();

  auto task = std::make_shared<cent_common::RestartVmRequest>();
  task->RequestId = "restart-1";
  ASSERT_EQ(Call("POST", controller->Url("/queue/v1/node-1/task"), "{\"task\":\"" + Stored(task) + "\"}").code, 200);
  auto taken = Body(Call("POST", controller->Url("/queue/v1/node-1"), "{\"timeout\":1000000000}"));
  auto decoded = Decode(taken.value("task", ""));
  // The pointer is tested only after ok(), and the assertion stops the test before a null task
  // could be dereferenced.
  ASSERT_TRUE(decoded.ok() && *decoded);
  EXPECT_EQ((*decoded)->GetRequestId(), "restart-1");
  struct stat info;
  EXPECT_EQ(stat((data.path() + "/etcd/member").c_str(), &info), 0) << "the store keeps its data where it was told";

  controller->process().Kill();
  bool storeGone = false;
  for (int i = 0; i < 100 && !storeGone; ++i) {
    // The exit status of curl tells whether the store could be reached, as a refused connection
    // gives a nonzero one. The loop retries because the child may outlive the killed controller
    // for a moment.
    storeGone = Curl({"-o", "/dev/null", clientUrl + "/health"}, 2).exit_status != 0;
    if (!storeGone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(storeGone) << "the store child ends with the controller";
}

}  // namespace
}  // namespace kopa::kopaqueue
