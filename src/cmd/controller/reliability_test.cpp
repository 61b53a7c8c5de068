// kopa-controller under the failures a fleet meets: a store member that goes
// away and comes back, a controller killed in the middle of the work and
// started again, and two controllers sharing the work. Node agents written
// in Go drain their queues through the controllers and count every task
// they are handed; the controllers' task loops apply the nodes' status
// reports.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <set>

#include "cent_common/messages.h"
#include "cmd/controller/process_testing.h"
#include "kopaqueue/values.h"
#include "platform/http/client.h"
#include "support/etcd_server.h"
#include "support/go_peer.h"

namespace kopa::cmd::controller {
namespace {

using namespace testing;
namespace http = platform::http;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A three-member etcd cluster on loopback; members can be stopped and
// started again with their data.
class EtcdCluster {
 public:
  static constexpr int kMembers = 3;

  EtcdCluster() {
    for (int i = 0; i < kMembers; ++i) {
      clientPorts_[i] = FreePort();
      peerPorts_[i] = FreePort();
      initialCluster_ += (i > 0 ? "," : "") + Name(i) + "=" + PeerUrl(i);
    }
  }

  // Starts every member and waits until the cluster answers.
  bool Start() {
    for (int i = 0; i < kMembers; ++i) StartMember(i);
    return WaitHealthy(ClientUrl(0));
  }
  void StopMember(int i) { members_[i].Kill(); }
  bool RestartMember(int i) {
    StartMember(i);
    return WaitHealthy(ClientUrl(i));
  }

  std::string Endpoints() const {
    std::string all;
    for (int i = 0; i < kMembers; ++i)
      all += (i > 0 ? "," : "") + std::string("127.0.0.1:") + std::to_string(clientPorts_[i]);
    return all;
  }
  kopa::testing::RunResult Etcdctl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"etcdctl", "--endpoints=" + Endpoints(), "--command-timeout=10s"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, "", {{"ETCDCTL_API", "3"}}, seconds(30));
  }

 private:
  static std::string Name(int i) { return "m" + std::to_string(i); }
  std::string PeerUrl(int i) const { return "http://127.0.0.1:" + std::to_string(peerPorts_[i]); }
  std::string ClientUrl(int i) const { return "http://127.0.0.1:" + std::to_string(clientPorts_[i]); }

  void StartMember(int i) {
    members_[i].Start({"etcd", "--name=" + Name(i), "--data-dir=" + dir_.path() + "/" + Name(i),
                       "--listen-client-urls=" + ClientUrl(i), "--advertise-client-urls=" + ClientUrl(i),
                       "--listen-peer-urls=" + PeerUrl(i), "--initial-advertise-peer-urls=" + PeerUrl(i),
                       "--initial-cluster=" + initialCluster_, "--initial-cluster-token=kopa-test", "--logger=zap",
                       "--log-level=warn"},
                      kopa::testing::CurrentEnvironment({"ETCD_", "ETCDCTL_"}), dir_.path() + "/" + Name(i) + ".log");
  }
  bool WaitHealthy(const std::string& url) const {
    for (int i = 0; i < 300; ++i) {
      auto health = RunProgram({"etcdctl", "--endpoints=" + url, "endpoint", "health", "--command-timeout=1s"}, "",
                               {{"ETCDCTL_API", "3"}}, seconds(10));
      if (health.exit_status == 0) return true;
      std::this_thread::sleep_for(milliseconds(100));
    }
    return false;
  }

  TempDir dir_;
  int clientPorts_[kMembers];
  int peerPorts_[kMembers];
  std::string initialCluster_;
  ChildProcess members_[kMembers];
};

// Posts through the queue API of a controller as an agent does: a post that
// gets no answer or a 5xx is sent again (a few seconds at most).
class Poster {
 public:
  explicit Poster(std::string baseUrl) : baseUrl_(std::move(baseUrl)) {
    auto client = http::Client::New({});
    EXPECT_TRUE(client.ok());
    client_ = *client;
  }

  bool Post(const std::string& queue, const std::shared_ptr<cent_common::Task>& task) {
    auto text = kopaqueue::Encode(task);
    if (!text.ok()) return false;
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto answer =
          client_->Do(http::NewClientRequest(Context::Background(), "POST", baseUrl_ + "/queue/v1/" + queue + "/task",
                                             Json{{"task", *text}, {"ttl", 0}}.dump()));
      if (answer.ok() && answer->status_code < 500) return answer->status_code == 200;
      ++resent;
      std::this_thread::sleep_for(milliseconds(100));
    }
    return false;
  }

  // Fills each node queue with the tasks numbered [from, to), whose request
  // ids name them.
  bool FillNodeQueues(const std::vector<std::string>& nodes, int from, int to) {
    for (int i = from; i < to; ++i) {
      for (const std::string& node : nodes) {
        auto task = std::make_shared<cent_common::RestartVmRequest>();
        task->RequestId = node + "/task-" + std::to_string(i);
        if (!Post(node, task)) return false;
      }
    }
    return true;
  }

  // A node's status report for the controller's task loop; the node runs
  // the configuration a new node gets, so none is pushed to its queue.
  bool Report(const std::string& node) {
    auto status = std::make_shared<cent_common::NodeStatusUpdate>();
    status->NodeId = node;
    status->NodeName = "mac-" + node;
    status->CpuCount = 8;
    status->Ram = 32ULL << 30;
    status->ConfigVersion = 1;
    status->AgentVersion = KOPA_VERSION;
    status->RequestId = "status-" + node;
    return Post("controller", status);
  }

  int resent = 0;  // posts sent again

 private:
  std::string baseUrl_;
  std::shared_ptr<http::Client> client_;
};

std::vector<std::string> Names(const std::string& prefix, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(prefix + std::to_string(i));
  return names;
}

// Node agents draining their queues in the background.
struct Drain {
  std::vector<std::string> urls;
  std::vector<std::string> nodes;
  int expect = 0;
  milliseconds reservation{0};
  milliseconds work{0};  // per task, between taking it and marking it done
  milliseconds deadline{0};
};

std::future<Json> DrainInBackground(const Drain& d) {
  Json input = {{"urls", d.urls},
                {"nodes", d.nodes},
                {"expect", d.expect},
                {"reservation_ms", d.reservation.count()},
                {"work_ms", d.work.count()},
                {"deadline_ms", d.deadline.count()}};
  return std::async(std::launch::async, [input] {
    auto reply = kopa::testing::CallGoPeer("queue-exactly-once", input.dump());
    return reply.ok ? Json::parse(reply.out) : Json{{"failed", reply.out}};
  });
}

void ExpectEveryTaskOnce(const Json& report, int expect) {
  ASSERT_FALSE(report.contains("failed")) << report.dump();
  EXPECT_EQ(report["taken"], expect) << report.dump();
  EXPECT_TRUE(report["duplicates"].empty()) << report.dump();
  EXPECT_TRUE(report["errors"].is_null() || report["errors"].empty()) << report.dump();
  std::printf("agents: %d tasks taken once each in %.1f s; %d calls sent again; slowest call %d ms\n",
              report["taken"].get<int>(), report["elapsed_s"].get<double>(), report["retried"].get<int>(),
              report["slowest_ms"].get<int>());
}

// Keys under a prefix, counted by etcdctl.
template <class Store>
int Keys(const Store& store, const std::string& prefix) {
  auto keys = store.Etcdctl({"get", "--prefix", "--keys-only", prefix});
  int count = 0;
  for (size_t at = keys.out.find(prefix); at != std::string::npos; at = keys.out.find(prefix, at + 1)) ++count;
  return count;
}

template <class Store>
bool WaitForKeys(const Store& store, const std::string& prefix, int count, seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (Keys(store, prefix) < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(200));
  }
  return true;
}

const std::vector<std::string> kControllerFlags = {"-no-node-upgrades", "-reserve-task-timeout=500ms",
                                                   "-query-task-timeout=500ms"};

std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(ReliabilityTest, AStoreMemberStoppedAndRestartedDoesNotStopTheWork) {
  EtcdCluster cluster;
  ASSERT_TRUE(cluster.Start());
  Controller controller(With(kControllerFlags, {"-etcd-endpoints=" + cluster.Endpoints()}));
  ASSERT_TRUE(controller.WaitReady()) << controller.Output();
  Poster poster(controller.Url(""));
  const std::vector<std::string> nodes = Names("drain-", 6);
  ASSERT_TRUE(poster.FillNodeQueues(nodes, 0, 200));

  auto drained = DrainInBackground({.urls = {controller.Url("")},
                                    .nodes = nodes,
                                    .expect = 1200,
                                    .reservation = seconds(30),
                                    .work = milliseconds(25),
                                    .deadline = seconds(90)});
  std::this_thread::sleep_for(seconds(1));
  cluster.StopMember(0);
  // While the member is away: reports are taken and applied.
  for (const std::string& node : Names("reporter-a", 20)) EXPECT_TRUE(poster.Report(node)) << node;
  EXPECT_TRUE(WaitForKeys(cluster, "nodes/reporter-a", 20, seconds(60))) << controller.Output();
  ASSERT_TRUE(cluster.RestartMember(0));
  for (const std::string& node : Names("reporter-b", 20)) EXPECT_TRUE(poster.Report(node)) << node;
  EXPECT_TRUE(WaitForKeys(cluster, "nodes/reporter-b", 20, seconds(60)));

  ExpectEveryTaskOnce(drained.get(), 1200);
  std::printf("reports: 40 applied, %d posts sent again\n", poster.resent);
  EXPECT_EQ(Call("GET", controller.Url("/readyz")).code, 200);
}

class ReliabilityStoreTest : public kopa::testing::EtcdTest {};

TEST_F(ReliabilityStoreTest, AControllerKilledUnderLoadLosesNothingAndHandsNothingOutTwice) {
  int port = FreePort();
  const std::vector<std::string> args = With(kControllerFlags, {"-etcd-endpoints=" + etcd().endpoint()});
  auto first = std::make_unique<Controller>(port, args);
  ASSERT_TRUE(first->WaitReady()) << first->Output();
  Poster poster(first->Url(""));
  const std::vector<std::string> nodes = Names("drain-", 6);
  ASSERT_TRUE(poster.FillNodeQueues(nodes, 0, 150));
  for (const std::string& node : Names("reporter-", 100)) ASSERT_TRUE(poster.Report(node));

  // A reservation whose answer the killed controller never sent comes back
  // once it has lapsed: after 2 s, the grace and the next return pass.
  auto drained = DrainInBackground({.urls = {first->Url("")},
                                    .nodes = nodes,
                                    .expect = 900,
                                    .reservation = seconds(2),
                                    .work = milliseconds(10),
                                    .deadline = seconds(150)});
  std::this_thread::sleep_for(seconds(1));
  first->process().Kill();
  first.reset();
  Controller second(port, args);
  ASSERT_TRUE(second.WaitReady()) << second.Output();

  ExpectEveryTaskOnce(drained.get(), 900);
  EXPECT_TRUE(WaitForKeys(etcd(), "nodes/reporter-", 100, seconds(120))) << "every report applied";
  EXPECT_EQ(Keys(etcd(), "queue/controller/"), 0) << "and done";
}

// A store that stops answering holds the requests that need it, not the
// server's threads: with more such requests waiting than the server has
// threads, the probes, the status route and the console are answered, and
// the held requests complete once the store answers again.
TEST_F(ReliabilityStoreTest, AFrozenStoreHoldsNoThreadProbesAndStoreFreeRoutesAreAnsweredMeanwhile) {
  const int port = FreePort();
  Controller controller(port,
                        With(kControllerFlags, {"-etcd-endpoints=" + etcd().endpoint(), "-etcd-request-timeout=120s"}));
  ASSERT_TRUE(controller.WaitReady()) << controller.Output();
  auto task = std::make_shared<cent_common::RestartVmRequest>();
  task->RequestId = "held";
  auto text = kopaqueue::Encode(task);
  ASSERT_TRUE(text.ok());
  const std::string post = Json{{"task", *text}, {"ttl", 0}}.dump();

  struct Thaw {
    kopa::testing::EtcdServer& server;
    ~Thaw() { server.Resume(); }
  } thaw{etcd()};
  etcd().Pause();
  constexpr int kHeld = 100;  // more than the server's handler threads
  std::vector<std::unique_ptr<http::testing::RawConnection>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<http::testing::RawConnection>(port));
    held.back()->Send(i % 2 == 0 ? "GET /api/v1/node HTTP/1.1\r\nHost: x\r\n\r\n"
                                 : "POST /queue/v1/held-node/task HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                       std::to_string(post.size()) + "\r\n\r\n" + post);
  }
  for (const std::string path : {"/livez", "/readyz", "/api/v1/status", "/"}) {
    auto answer = Curl({"-o", "/dev/null", "-w", "%{http_code}", controller.Url(path)}, 10);
    EXPECT_EQ(answer.out, "200") << path << " while the store is frozen: " << answer.err;
  }
  for (auto& conn : held) EXPECT_EQ(conn->ReadUntil("HTTP/1.1", milliseconds(0)), "") << "answered while frozen";

  etcd().Resume();
  for (auto& conn : held) {
    std::string answer = conn->ReadUntil("\r\n\r\n", seconds(60));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  }
}

TEST_F(ReliabilityStoreTest, TwoControllersOnOneStoreSplitTheWork) {
  const std::vector<std::string> args =
      With(kControllerFlags, {"-etcd-endpoints=" + etcd().endpoint(), "-v=8", "-num-workers=4"});
  Controller one(args);
  Controller two(args);
  ASSERT_TRUE(one.WaitReady()) << one.Output();
  ASSERT_TRUE(two.WaitReady()) << two.Output();
  Poster toOne(one.Url(""));
  Poster toTwo(two.Url(""));
  const std::vector<std::string> nodes = Names("drain-", 6);
  ASSERT_TRUE(toOne.FillNodeQueues(nodes, 0, 40));
  ASSERT_TRUE(toTwo.FillNodeQueues(nodes, 40, 80));
  auto drained = DrainInBackground({.urls = {one.Url(""), two.Url("")},
                                    .nodes = nodes,
                                    .expect = 480,
                                    .reservation = seconds(30),
                                    .deadline = seconds(60)});

  const std::vector<std::string> reporters = Names("reporter-", 200);
  for (size_t i = 0; i < reporters.size(); ++i) ASSERT_TRUE((i % 2 ? toTwo : toOne).Report(reporters[i]));
  ASSERT_TRUE(WaitForKeys(etcd(), "nodes/reporter-", 200, seconds(60)));
  ExpectEveryTaskOnce(drained.get(), 480);

  // Each report was handled by exactly one of them, and both had their share.
  ASSERT_TRUE(one.Logged("NodeStatusUpdate finished: status-reporter-"));
  std::this_thread::sleep_for(seconds(6));  // the logger writes its files every 5 s
  auto handled = [](const Controller& c) {
    std::string log = ReadFile(c.logDir() + "/kopa-controller.INFO");
    std::multiset<std::string> ids;
    const std::string marker = "NodeStatusUpdate Started: ";
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
      size_t from = at + marker.size();
      ids.insert(log.substr(from, log.find('\n', from) - from));
    }
    return ids;
  };
  std::multiset<std::string> byOne = handled(one), byTwo = handled(two);
  std::multiset<std::string> all = byOne;
  all.insert(byTwo.begin(), byTwo.end());
  EXPECT_EQ(all.size(), reporters.size());
  for (const std::string& node : reporters) EXPECT_EQ(all.count("status-" + node), 1u) << node;
  EXPECT_GT(byOne.size(), 0u);
  EXPECT_GT(byTwo.size(), 0u);
  std::printf("reports handled: %zu by one, %zu by two\n", byOne.size(), byTwo.size());
}

}  // namespace
}  // namespace kopa::cmd::controller
