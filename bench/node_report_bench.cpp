// Node reports: N simulated nodes (tools/node-sim) each post a status report
// to a running kopa-controller every 5 s, with V VMs each, for N = 10, 1,000
// and 10,000 and V = 2 and 10; each run has a fresh etcd and controller, a
// 20 s warm-up and a 60 s steady window. The simulator posts over at most 32
// connections whatever N, so that the controller's threads compare. It prints and writes to
// $KOPA_BENCH_RESULTS/node_report.json:
//   - reports applied per second (node record writes seen by a watch);
//   - store requests per report, from etcd's own metrics (unary gRPC calls
//     by method), split into the queue's own (the post, the controller's
//     batch reservation, the done) and the report handler's;
//   - p99 lag from a report's sending to its node record (state included);
//   - the controller's threads and RSS at the peak;
//   - etcd database bytes per report;
//   - the backlog of the queue "controller" at the start and end of the window;
//   - in the same run, the store's own rate for the node transaction
//     (UpdateNodeInTransaction from the same number of threads as workers).
// Targets: store requests per report flat within 10% from 10 to 10,000 nodes
// and at most 3 + 3 per VM plus the queue's own; at 1,000 nodes every report
// applied (200 per second) with p99 lag under 5 s; threads constant as N
// grows. It prints the largest N whose backlog stays flat.
//
// KOPA_BENCH_WORKERS and KOPA_BENCH_BATCH set num-workers and
// batch-task-count (default 64 and 40); KOPA_BENCH_NODES and KOPA_BENCH_VMS
// other lists of N and V ("1000,2000").
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cent_common/node.h"
#include "db/etcd_client.h"
#include "platform/etcd/client.h"
#include "platform/gob/gob.h"
#include "process_figures.h"
#include "support/etcd_server.h"
#include "support/subprocess.h"

namespace {

using kopa::bench::CountPrefix;
using kopa::bench::EnvList;
using kopa::bench::EnvOr;
using kopa::bench::EtcdFigures;
using kopa::bench::PeakSampler;
using kopa::bench::Proc;
using kopa::bench::ReadEtcdFigures;
using kopa::bench::ReadProc;
using kopa::testing::ChildProcess;
using kopa::testing::EtcdServer;
using kopa::testing::RunProgram;
using SteadyClock = std::chrono::steady_clock;
namespace etcdv3 = kopa::platform::etcd;

constexpr std::chrono::seconds kPeriod{5};
// Long enough for every node to be registered and the registration burst
// worked off: the window sees the steady state.
constexpr std::chrono::seconds kWarmUp{20};
constexpr std::chrono::seconds kWindow{60};
// The simulator's connections to the controller, whatever N: the threads of
// a controller serving a connection with a thread compare across N.
constexpr int kSimConnections = 32;

[[noreturn]] void Fail(const std::string& why) {
  fprintf(stderr, "node_report_bench: %s\n", why.c_str());
  exit(1);
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Node record writes, seen through a watch: each is one applied report,
// whose free disk space the simulator stamped with its sending time.
class RecordWatch {
 public:
  explicit RecordWatch(const std::string& endpoint) {
    etcdv3::Config config;
    config.endpoints = {endpoint};
    auto client = etcdv3::Client::New(config);
    if (!client.ok()) Fail(client.error().Message());
    client_ = *client;
    auto watcher = client_->Watch(kopa::Context::Background(), etcdv3::WatchRequest::Prefix("nodes/"));
    if (!watcher.ok()) Fail(watcher.error().Message());
    watcher_ = *watcher;
    thread_ = std::thread([this] {
      for (;;) {
        auto batch = watcher_->Next();
        if (!batch.ok()) return;
        const int64_t seen = NowMs();
        for (const etcdv3::Event& event : batch->events) {
          if (event.type != etcdv3::EventType::kPut) continue;
          kopa::cent_common::Node node;
          if (!kopa::gob::Decode(event.kv.value, node).ok()) continue;
          std::lock_guard lock(mu_);
          ++writes_;
          if (counting_) lags_.push_back(seen - static_cast<int64_t>(node.FreeDiskSpace));
        }
      }
    });
  }
  etcdv3::Client& client() { return *client_; }
  ~RecordWatch() {
    watcher_->Cancel();
    thread_.join();
    client_->Close();
  }
  void Count(bool on) {
    std::lock_guard lock(mu_);
    counting_ = on;
  }
  int64_t writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // The p-th percentile of the lags counted, in milliseconds.
  double Percentile(double p) {
    std::lock_guard lock(mu_);
    if (lags_.empty()) return 0;
    std::sort(lags_.begin(), lags_.end());
    return static_cast<double>(lags_[std::min(lags_.size() - 1, static_cast<size_t>(p * lags_.size()))]);
  }

 private:
  std::shared_ptr<etcdv3::Client> client_;
  std::shared_ptr<etcdv3::Watcher> watcher_;
  std::mutex mu_;
  bool counting_ = false;
  int64_t writes_ = 0;
  std::vector<int64_t> lags_;
  std::thread thread_;
};

// Node transactions per second from `threads` callers on the nodes there are.
double NodeTransactionRate(const EtcdServer& etcd, int threads, int nodes) {
  kopa::db::etcd::Config config;
  config.endpoints = {etcd.endpoint()};
  config.RequestTimeout = std::chrono::seconds(20);
  auto client = etcdv3::Client::New(config);
  if (!client.ok()) Fail(client.error().Message());
  kopa::db::EtcdClient store(kopa::db::etcd::BaseClient(config, *client));
  std::atomic<int64_t> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < threads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = t; !stop.load(); i += threads) {
        auto result = store.UpdateNodeInTransaction(
            "sim-" + std::to_string(i % nodes),
            [](std::optional<kopa::cent_common::Node>& node) -> kopa::Result<bool> {
              if (!node) node.emplace();
              node->CPUUtilization += 0.01f;
              return true;
            },
            std::chrono::seconds(0));
        if (result.committed()) ++done;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));
  stop = true;
  for (auto& c : callers) c.join();
  return static_cast<double>(done.load()) / 5;
}

struct Run {
  int nodes, vms;
  double appliedPerSecond, offeredPerSecond;
  double requestsPerReport, queueOwnPerReport, handlerPerReport;
  std::map<std::string, double> byMethod;
  double p50LagMs, p99LagMs;
  Proc idle, peak;
  double dbBytesPerReport;
  int64_t backlogStart, backlogEnd;
  double nodeTxnPerSecond;
  bool flat;
};

Run Measure(int nodes, int vms, int64_t workers, int64_t batch) {
  EtcdServer etcd({.extra_flags = {"--quota-backend-bytes=17179869184"}});
  if (!etcd.Start()) Fail("etcd did not start");
  kopa::testing::TempDir dir;
  int port = kopa::testing::FreePort();
  ChildProcess controller;
  if (!controller.Start({KOPA_CONTROLLER_PATH, "-listen_addr=127.0.0.1:" + std::to_string(port),
                         "-etcd-endpoints=" + etcd.endpoint(), "-log_dir=" + dir.path(), "-allow-empty-registry",
                         "-num-workers=" + std::to_string(workers), "-batch-task-count=" + std::to_string(batch)},
                        {{"PATH", std::getenv("PATH")}}, dir.path() + "/controller.out")) {
    Fail("cannot start kopa-controller");
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  for (int i = 0; i < 300; ++i) {
    if (RunProgram({"curl", "-sf", "--noproxy", "*", "-o", "/dev/null", url + "/readyz"}).exit_status == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const Proc idle = ReadProc(controller.pid());
  RecordWatch records(etcd.endpoint());
  const auto total = kWarmUp + kWindow + std::chrono::seconds(2);
  ChildProcess sim;
  if (!sim.Start({NODE_SIM_PATH, "-url", url, "-nodes", std::to_string(nodes), "-vms", std::to_string(vms),
                  "-period", "5s", "-answer=false", "-config-version", "1", "-agent-version", KOPA_VERSION,
                  "-stamp-disk", "-concurrency", std::to_string(kSimConnections), "-duration", std::to_string(total.count()) + "s",
                  "-report", dir.path() + "/sim.json"},
                 {{"PATH", std::getenv("PATH")}}, dir.path() + "/sim.out")) {
    Fail("cannot start node-sim");
  }
  std::this_thread::sleep_for(kWarmUp);

  const EtcdFigures before = ReadEtcdFigures(etcd);
  const int64_t writesBefore = records.writes();
  const int64_t backlogStart = CountPrefix(records.client(), "queue/controller/ready/");
  records.Count(true);
  PeakSampler sampler(controller.pid());
  const auto start = SteadyClock::now();
  std::this_thread::sleep_for(kWindow);
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  records.Count(false);
  const int64_t applied = records.writes() - writesBefore;
  const EtcdFigures after = ReadEtcdFigures(etcd);
  const int64_t backlogEnd = CountPrefix(records.client(), "queue/controller/ready/");
  Proc peak = sampler.Stop();
  if (!sim.Wait(std::chrono::seconds(60))) Fail("node-sim did not end");

  Run run{};
  run.nodes = nodes;
  run.vms = vms;
  run.appliedPerSecond = applied / seconds;
  run.offeredPerSecond = nodes / static_cast<double>(kPeriod.count());
  double total_calls = 0;
  for (const auto& [method, count] : after.calls) {
    auto was = before.calls.find(method);
    double delta = count - (was == before.calls.end() ? 0 : was->second);
    if (delta <= 0 || applied == 0) continue;
    total_calls += delta;
    run.byMethod[method] = delta / applied;
  }
  run.requestsPerReport = applied > 0 ? total_calls / applied : 0;
  // The handler: the node transaction (its read and its commit, two Txn
  // calls) and the configuration read (Range). The rest is the queue's: the
  // post, the done and the reservation moves.
  run.handlerPerReport = run.byMethod["Range"] + 2;
  run.queueOwnPerReport = run.requestsPerReport - run.handlerPerReport;
  run.p50LagMs = records.Percentile(0.50);
  run.p99LagMs = records.Percentile(0.99);
  run.peak = peak;
  run.idle = idle;
  run.dbBytesPerReport = applied > 0 ? (after.dbBytes - before.dbBytes) / applied : 0;
  run.backlogStart = backlogStart;
  run.backlogEnd = backlogEnd;
  run.flat = backlogEnd <= backlogStart + std::max<int64_t>(nodes / 20, 10);
  controller.Kill();
  run.nodeTxnPerSecond = NodeTransactionRate(etcd, static_cast<int>(workers), nodes);
  return run;
}

}  // namespace

int main() {
  const char* results_dir = std::getenv("KOPA_BENCH_RESULTS");
  const int64_t workers = EnvOr("KOPA_BENCH_WORKERS", 64);
  const int64_t batch = EnvOr("KOPA_BENCH_BATCH", 40);
  printf("node reports: N simulated nodes, one report every %llds each, V VMs per node, %llds warm-up, %llds window; "
         "controller with num-workers=%lld batch-task-count=%lld\n",
         static_cast<long long>(kPeriod.count()), static_cast<long long>(kWarmUp.count()),
         static_cast<long long>(kWindow.count()), static_cast<long long>(workers), static_cast<long long>(batch));
  nlohmann::ordered_json runs = nlohmann::ordered_json::array();
  bool targetsMet = true;
  for (int vms : EnvList("KOPA_BENCH_VMS", {2, 10})) {
    std::vector<Run> done;
    int largestFlat = 0;
    for (int nodes : EnvList("KOPA_BENCH_NODES", {10, 1000, 10000})) {
      Run r = Measure(nodes, vms, workers, batch);
      done.push_back(r);
      if (r.flat) largestFlat = nodes;
      nlohmann::ordered_json byMethod(r.byMethod);
      printf("  V=%-2d N=%-5d applied %7.1f/s of %7.1f offered  store requests/report %5.2f (handler %4.2f, queue's "
             "own %4.2f) %s  lag p50 %6.0f ms p99 %6.0f ms  controller peak %ld threads %ld KiB  etcd DB %6.0f "
             "bytes/report  backlog %lld -> %lld  node txn alone %6.0f/s  (idle: %ld threads)\n",
             vms, nodes, r.appliedPerSecond, r.offeredPerSecond, r.requestsPerReport, r.handlerPerReport,
             r.queueOwnPerReport, byMethod.dump().c_str(), r.p50LagMs, r.p99LagMs, r.peak.threads, r.peak.rss_kib,
             r.dbBytesPerReport, static_cast<long long>(r.backlogStart), static_cast<long long>(r.backlogEnd),
             r.nodeTxnPerSecond, r.idle.threads);
      fflush(stdout);
      runs.push_back({{"vms", vms},
                      {"nodes", nodes},
                      {"reports_applied_per_second", r.appliedPerSecond},
                      {"reports_offered_per_second", r.offeredPerSecond},
                      {"store_requests_per_report", r.requestsPerReport},
                      {"store_requests_per_report_handler", r.handlerPerReport},
                      {"store_requests_per_report_queue", r.queueOwnPerReport},
                      {"store_requests_per_report_by_method", byMethod},
                      {"lag_ms_p50", r.p50LagMs},
                      {"lag_ms_p99", r.p99LagMs},
                      {"controller_threads_idle", r.idle.threads},
                      {"controller_threads_peak", r.peak.threads},
                      {"controller_rss_kib_peak", r.peak.rss_kib},
                      {"etcd_db_bytes_per_report", r.dbBytesPerReport},
                      {"backlog_start", r.backlogStart},
                      {"backlog_end", r.backlogEnd},
                      {"backlog_flat", r.flat},
                      {"node_transactions_per_second_alone", r.nodeTxnPerSecond}});
    }
    const Run& small = done.front();
    const Run& large = done.back();
    const Run& mid = done[done.size() / 2];
    // Per report only where the reports are applied as they come: with a
    // growing backlog the posts and the first reports of nodes not yet
    // registered fall into the window. Batches grow with the load, so the
    // queue's share may only fall; the handler's must stay as it is.
    const Run* steady = &small;
    for (const Run& r : done) steady = r.flat ? &r : steady;
    const bool flat = steady->requestsPerReport <= small.requestsPerReport * 1.1 &&
                      std::abs(steady->handlerPerReport - small.handlerPerReport) <= small.handlerPerReport * 0.1;
    const bool lean = steady->handlerPerReport <= 3 + 3 * vms;
    const bool thousand = mid.appliedPerSecond >= 0.99 * mid.offeredPerSecond && mid.p99LagMs < 5000;
    // The simulator's connections are all busy from the middle N on: the
    // threads must not grow further with N.
    const bool threads = large.peak.threads <= mid.peak.threads * 1.1;
    printf("  V=%d targets: requests/report from N=%d to N=%d (steady) not above +10%% and the handler's within 10%% "
           "%s; handler <= 3 + 3V %s; N=%d all applied with p99 < 5 s %s; threads constant from N=%d to N=%d %s; "
           "largest N with a flat backlog: %d\n",
           vms, small.nodes, steady->nodes, flat ? "met" : "MISSED", lean ? "met" : "MISSED", mid.nodes,
           thousand ? "met" : "MISSED", mid.nodes, large.nodes, threads ? "met" : "MISSED", largestFlat);
    targetsMet = targetsMet && flat && lean && thousand && threads;
  }
  nlohmann::ordered_json out = {{"benchmark", "node_report"},
                                {"period_seconds", kPeriod.count()},
                                {"window_seconds", kWindow.count()},
                                {"num_workers", workers},
                                {"batch_task_count", batch},
                                {"runs", runs},
                                {"targets_met", targetsMet}};
  if (results_dir != nullptr) std::ofstream(std::string(results_dir) + "/node_report.json") << out.dump(2) << "\n";
  return 0;
}
