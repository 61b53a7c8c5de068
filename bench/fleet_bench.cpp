// The fleet: one etcd, one kopa-controller, the registry stand-in and N
// simulated nodes (tools/node-sim, one report every 10 s each, starting VMs
// at once with two progress reports), for N = 10, 100 and 1,000; 64 REST
// clients start instances through POST /api/v1/vm. Each run has a fresh
// store and controller and four phases:
//   - warm-up until every node is registered, then an idle window that
//     measures the store requests of the fleet alone (reports, the nodes'
//     waits on their queues);
//   - a steady window in which every client starts an instance, waits for
//     "Started" (a watch on "instances/") and terminates it, over and over;
//   - a start-only burst (each client starts a few instances and keeps
//     them), for the store requests of one start, net of the idle load;
//   - the floor, with the fleet stopped: the start's road (the registry
//     read, the store round trips of the start, of the node taking the
//     request, and of the two progress reports and the answer) timed one
//     round trip after the other with the raw client.
// It prints and writes to $KOPA_BENCH_RESULTS/fleet.json: store requests per
// start (by method), p50 and p99 from sending the POST to "Started", starts
// per second, the depth of the queue "controller" over time, the
// controller's peak RSS and threads, VMs terminated as unknown, and the
// floor. Targets: store requests per start at most 20 and within 10% from
// the smallest N to 1,000; p50 at 10 nodes within 3x the floor; p99 at 1,000
// nodes within 1.5x p99 at 10; starts per second at 1,000 nodes at least 0.8
// of those at 10; the depth of "controller" not growing; no VM terminated as
// unknown.
//
// KOPA_BENCH_NODES sets the list of N ("10,100,1000,10000");
// KOPA_BENCH_WORKERS and KOPA_BENCH_BATCH the controller's num-workers and
// batch-task-count (default 64 and 40).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cent_common/instance.h"
#include "controller_process.h"
#include "platform/etcd/client.h"
#include "platform/gob/gob.h"
#include "platform/http/client.h"
#include "process_figures.h"
#include "registry-standin/standin.h"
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
using kopa::bench::ReadFile;
using kopa::testing::ChildProcess;
using kopa::testing::EtcdServer;
using SteadyClock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
namespace etcdv3 = kopa::platform::etcd;
namespace http = kopa::platform::http;

constexpr int kClients = 64;
constexpr std::chrono::seconds kPeriod{10};
constexpr std::chrono::seconds kIdleWindow{10};
constexpr std::chrono::seconds kSteadyWindow{30};
constexpr std::chrono::milliseconds kDepthEvery{2000};
// Starts each client makes and keeps in the start-only burst.
constexpr int kBurstPerClient = 4;
// Starts of the one client alone.
constexpr int kAloneStarts = 20;
// Times the floor's road is walked; the median counts.
constexpr int kFloorWalks = 40;
constexpr const char* kTemplate = "macos-14";

[[noreturn]] void Fail(const std::string& why) {
  fprintf(stderr, "fleet_bench: %s\n", why.c_str());
  exit(1);
}

double Ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

std::shared_ptr<etcdv3::Client> NewStoreClient(const EtcdServer& etcd) {
  etcdv3::Config config;
  config.endpoints = {etcd.endpoint()};
  auto client = etcdv3::Client::New(config);
  if (!client.ok()) Fail(client.error().Message());
  return *client;
}

// Unary store calls between two readings of etcd's metrics, by method.
std::map<std::string, double> CallsBetween(const EtcdFigures& before, const EtcdFigures& after) {
  std::map<std::string, double> calls;
  for (const auto& [method, count] : after.calls) {
    auto was = before.calls.find(method);
    double delta = count - (was == before.calls.end() ? 0 : was->second);
    if (delta > 0) calls[method] = delta;
  }
  return calls;
}

double Total(const std::map<std::string, double>& calls) {
  double total = 0;
  for (const auto& [method, count] : calls) total += count;
  return total;
}

// What a watch on "instances/" and "uuid/" sees: when each instance became
// "Started", and the VMs terminated as unknown (their binding rewritten to
// "DEAD").
class FleetWatch {
 public:
  explicit FleetWatch(const EtcdServer& etcd) : client_(NewStoreClient(etcd)) {
    instances_ = Watch("instances/", [this](const etcdv3::Event& event) {
      kopa::cent_common::Instance instance;
      if (!kopa::gob::Decode(event.kv.value, instance).ok() || instance.State != "Started") return;
      std::lock_guard lock(mu_);
      if (started_.emplace(instance.InstanceID, SteadyClock::now()).second) changed_.notify_all();
    });
    bindings_ = Watch("uuid/", [this](const etcdv3::Event& event) {
      std::string instanceID;
      if (kopa::gob::Decode(event.kv.value, instanceID).ok() && instanceID == "DEAD") ++unknownTerminations_;
    });
  }
  ~FleetWatch() {
    for (Running* running : {&instances_, &bindings_}) {
      running->first->Cancel();
      running->second.join();
    }
    client_->Close();
  }

  // When the instance became "Started"; nullopt when it did not within the
  // time given.
  std::optional<SteadyClock::time_point> WaitStarted(const std::string& id, std::chrono::seconds within) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, within, [&] { return started_.contains(id); })) return std::nullopt;
    return started_[id];
  }
  int64_t unknownTerminations() const { return unknownTerminations_.load(); }
  etcdv3::Client& client() { return *client_; }

 private:
  using Running = std::pair<std::shared_ptr<etcdv3::Watcher>, std::thread>;
  Running Watch(const std::string& prefix, std::function<void(const etcdv3::Event&)> onPut) {
    auto watcher = client_->Watch(kopa::Context::Background(), etcdv3::WatchRequest::Prefix(prefix));
    if (!watcher.ok()) Fail(watcher.error().Message());
    std::shared_ptr<etcdv3::Watcher> w = *watcher;
    return {w, std::thread([w, onPut] {
              for (;;) {
                auto batch = w->Next();
                if (!batch.ok()) return;
                for (const etcdv3::Event& event : batch->events) {
                  if (event.type == etcdv3::EventType::kPut) onPut(event);
                }
              }
            })};
  }

  std::shared_ptr<etcdv3::Client> client_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, SteadyClock::time_point> started_;
  std::atomic<int64_t> unknownTerminations_{0};
  Running instances_, bindings_;
};

// Set once a call could not reach the controller: it has ended, and the
// clients stop.
std::atomic<bool> controllerGone{false};

// One REST client of the controller's instance endpoints.
class RestClient {
 public:
  explicit RestClient(std::string url) : url_(std::move(url)) {
    http::ClientConfig config;
    config.request_timeout = std::chrono::seconds(60);
    config.max_idle_conns_per_host = kClients;
    auto client = http::Client::New(config);
    if (!client.ok()) Fail(client.error().Message());
    client_ = *client;
  }
  // The new instance's id, or "" when the start was refused.
  std::string Start() {
    Json answer = Call("POST", std::string(R"({"vmid": ")") + kTemplate + "\"}");
    const Json& ids = answer["body"];
    return ids.is_array() && ids.size() == 1 ? ids[0].get<std::string>() : "";
  }
  void Terminate(const std::string& id) { Call("DELETE", Json{{"id", id}}.dump()); }

 private:
  Json Call(const std::string& method, const std::string& body) {
    auto answer = client_->Do(http::NewClientRequest(kopa::Context::Background(), method, url_ + "/api/v1/vm", body));
    if (!answer.ok()) {
      if (!controllerGone.exchange(true)) {
        fprintf(stderr, "fleet_bench: %s /api/v1/vm: %s\n", method.c_str(), answer.error().Message().c_str());
      }
      return Json();
    }
    auto text = http::ReadAll(answer->body());
    Json parsed = Json::parse(text.value_or(""), nullptr, false);
    if (answer->status_code != 200) {
      fprintf(stderr, "fleet_bench: %s /api/v1/vm answered %d: %s\n", method.c_str(), answer->status_code,
              text.value_or("").c_str());
    }
    return parsed;
  }

  std::string url_;
  std::shared_ptr<http::Client> client_;
};

// The start's road alone, one round trip after the other: the registry's
// template, the request and instance records, the post to "cmd" and the
// instance's compare-and-swap that records it; the node's reservation
// (a move) and done; then for each of the two progress reports and the
// answer: the post to "controller", the reservation, the instance read, its
// commit and the done. The median walk, in milliseconds.
double Floor(const EtcdServer& etcd, const std::string& registryUrl) {
  auto store = NewStoreClient(etcd);
  auto web = http::Client::New({});
  if (!web.ok()) Fail(web.error().Message());
  const std::string value(1024, 'x');
  const auto ctx = kopa::Context::Background();
  auto must = [](bool ok, const char* what) {
    if (!ok) Fail(std::string("the floor's ") + what + " failed");
  };
  auto put = [&](const std::string& key) { must(store->Put(ctx, {.key = key, .value = value}).ok(), "put"); };
  auto move = [&](const std::string& from, const std::string& to) {
    etcdv3::TxnRequest txn;
    txn.compare.push_back(etcdv3::Compare::CreateRevision(from, etcdv3::CompareResult::kGreater, 0));
    txn.success.emplace_back(etcdv3::DeleteRequest::Key(from));
    txn.success.emplace_back(etcdv3::PutRequest{.key = to, .value = value});
    txn.failure.emplace_back(etcdv3::RangeRequest::Key(from));
    must(store->Txn(ctx, txn).ok(), "move");
  };
  auto commit = [&](const std::string& key) {
    auto read = store->Range(ctx, etcdv3::RangeRequest::Key(key));
    must(read.ok() && !read->kvs.empty(), "read");
    etcdv3::TxnRequest txn;
    txn.compare.push_back(etcdv3::Compare::ModRevision(key, etcdv3::CompareResult::kEqual, read->kvs[0].mod_revision));
    txn.success.emplace_back(etcdv3::PutRequest{.key = key, .value = value});
    must(store->Txn(ctx, txn).ok(), "commit");
  };
  auto done = [&](const std::string& key) { must(store->Delete(ctx, etcdv3::DeleteRequest::Key(key)).ok(), "done"); };
  std::vector<double> walks;
  for (int walk = 0; walk < kFloorWalks; ++walk) {
    const std::string id = "floor-" + std::to_string(walk);
    const auto start = SteadyClock::now();
    auto got = (*web)->Do(http::NewClientRequest(ctx, "GET", registryUrl + "/registry/vm?id=" + kTemplate));
    must(got.ok() && http::ReadAll(got->body()).ok(), "registry read");
    put("floor/requests/" + id);
    put("floor/instances/" + id);
    put("floor/cmd/ready/" + id);
    commit("floor/instances/" + id);
    move("floor/cmd/ready/" + id, "floor/cmd/reserved/" + id);
    done("floor/cmd/reserved/" + id);
    for (int answer = 0; answer < 3; ++answer) {
      const std::string task = id + "-" + std::to_string(answer);
      put("floor/controller/ready/" + task);
      move("floor/controller/ready/" + task, "floor/controller/reserved/" + task);
      commit("floor/instances/" + id);
      done("floor/controller/reserved/" + task);
    }
    walks.push_back(Ms(SteadyClock::now() - start));
  }
  store->Close();
  return Percentile(walks, 0.5);
}

// The slope of the least-squares line through the samples, per sample.
double Trend(const std::vector<int64_t>& samples) {
  const double n = static_cast<double>(samples.size());
  if (n < 2) return 0;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    const double x = static_cast<double>(i), y = static_cast<double>(samples[i]);
    sx += x, sy += y, sxx += x * x, sxy += x * y;
  }
  return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

struct Run {
  int nodes = 0;
  double idleRequestsPerSecond = 0;
  // The start-only burst.
  int burstStarts = 0;
  double requestsPerStart = 0;
  std::map<std::string, double> byMethod;
  // The steady window.
  int steadyStarts = 0;
  double startsPerSecond = 0, p50Ms = 0, p99Ms = 0;
  // One client alone.
  double aloneP50Ms = 0;
  double requestsPerCycle = 0;
  int refused = 0;
  std::vector<int64_t> depth;
  Proc peak;
  int64_t unknownTerminations = 0;
  double floorMs = 0;
  double depthGrowth = 0;
  bool depthFlat = false;
  // Why the run was not measured; empty when it was.
  std::string failure;
};

// The clients' loop: start, wait for "Started", and (when cycling) terminate;
// the latencies of the starts that ended inside the window, and the ids kept.
struct ClientsOutcome {
  std::vector<double> latenciesMs;
  std::vector<std::string> kept;
  int refused = 0;
};

ClientsOutcome RunClients(const std::string& url, FleetWatch& watch, int count, bool cycle, int startsEach,
                          SteadyClock::time_point until) {
  std::mutex mu;
  ClientsOutcome outcome;
  std::vector<std::thread> clients;
  for (int c = 0; c < count; ++c) {
    clients.emplace_back([&] {
      RestClient rest(url);
      for (int i = 0; (startsEach == 0 || i < startsEach) && SteadyClock::now() < until && !controllerGone;
           ++i) {
        const auto sent = SteadyClock::now();
        const std::string id = rest.Start();
        auto started = id.empty() ? std::nullopt : watch.WaitStarted(id, std::chrono::seconds(60));
        {
          std::lock_guard lock(mu);
          if (!started) {
            ++outcome.refused;
            continue;
          }
          if (*started <= until) outcome.latenciesMs.push_back(Ms(*started - sent));
          if (!cycle) outcome.kept.push_back(id);
        }
        if (cycle) rest.Terminate(id);
      }
    });
  }
  for (auto& c : clients) c.join();
  return outcome;
}

// A run whose controller ended: the last line it wrote says why.
Run Ended(Run run, const kopa::testing::TempDir& dir) {
  std::istringstream lines(ReadFile(dir.path() + "/controller.out"));
  run.failure = "the controller ended";
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) run.failure = "the controller ended: " + line;
  }
  return run;
}

Run Measure(int nodes, int64_t workers, int64_t batch) {
  EtcdServer etcd({.extra_flags = {"--quota-backend-bytes=8589934592"}});
  if (!etcd.Start()) Fail("etcd did not start");
  auto registry = kopa::tools::registry_standin::RegistryStandin::Start(
      "127.0.0.1:0", ReadFile(std::string(SOURCE_DIR) + "/tools/registry-standin/catalogue.json"));
  if (!registry.ok()) Fail(registry.error().Message());
  kopa::testing::TempDir dir;
  const int port = kopa::testing::FreePort();
  ChildProcess controller;
  if (!kopa::bench::StartController(controller, port, etcd, dir.path(),
                                    {"-kopa-registry=" + (*registry)->Url(), "-num-workers=" + std::to_string(workers),
                                     "-batch-task-count=" + std::to_string(batch)})) {
    Fail("kopa-controller did not start and become ready within a minute");
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  FleetWatch watch(etcd);
  ChildProcess sim;
  if (!sim.Start({NODE_SIM_PATH, "-url", url, "-nodes", std::to_string(nodes), "-period",
                  std::to_string(kPeriod.count()) + "s", "-vm-limit", "1000", "-config-version", "1",
                  "-agent-version", KOPA_VERSION, "-concurrency", "32", "-report", dir.path() + "/sim.json"},
                 {{"PATH", std::getenv("PATH")}}, dir.path() + "/sim.out")) {
    Fail("cannot start node-sim");
  }
  // Every node registered, and the registrations' first pushes answered.
  for (int i = 0; i < 600 && CountPrefix(watch.client(), "nodes/") < nodes; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(kPeriod);

  Run run;
  run.nodes = nodes;
  // Store calls by method per second of the fleet alone.
  EtcdFigures before = ReadEtcdFigures(etcd);
  auto start = SteadyClock::now();
  std::this_thread::sleep_for(kIdleWindow);
  std::map<std::string, double> idle = CallsBetween(before, ReadEtcdFigures(etcd));
  for (auto& [method, count] : idle) count /= Ms(SteadyClock::now() - start) / 1000;
  run.idleRequestsPerSecond = Total(idle);
  // Store calls of a phase of seconds beyond the fleet's own, by method.
  auto beyondIdle = [&](const EtcdFigures& from, double seconds) {
    std::map<std::string, double> calls = CallsBetween(from, ReadEtcdFigures(etcd));
    for (auto& [method, count] : calls) count -= idle[method] * seconds;
    return calls;
  };

  // One client alone: the start's own time, to hold against the floor.
  ClientsOutcome alone = RunClients(url, watch, 1, true, kAloneStarts, SteadyClock::now() + std::chrono::minutes(2));
  run.aloneP50Ms = Percentile(alone.latenciesMs, 0.50);
  if (controllerGone) return Ended(run, dir);

  // The start-only burst, for the store requests of one start.
  PeakSampler sampler(controller.pid());
  before = ReadEtcdFigures(etcd);
  start = SteadyClock::now();
  ClientsOutcome burst = RunClients(url, watch, kClients, false, kBurstPerClient, start + std::chrono::minutes(5));
  const int starts = std::max<int>(1, static_cast<int>(burst.kept.size()));
  run.burstStarts = static_cast<int>(burst.kept.size());
  for (const auto& [method, count] : beyondIdle(before, Ms(SteadyClock::now() - start) / 1000)) {
    run.byMethod[method] = count / starts;
  }
  run.requestsPerStart = Total(run.byMethod);
  if (controllerGone) return Ended(run, dir);
  RestClient cleaner(url);
  for (const std::string& id : burst.kept) cleaner.Terminate(id);
  std::this_thread::sleep_for(std::chrono::seconds(5));

  // The steady window, with the depth of "controller" sampled beside it.
  std::atomic<bool> sampling{true};
  std::thread depthSampler([&] {
    while (sampling.load()) {
      run.depth.push_back(CountPrefix(watch.client(), "queue/controller/ready/"));
      for (int i = 0; i < 20 && sampling.load(); ++i) std::this_thread::sleep_for(kDepthEvery / 20);
    }
  });
  before = ReadEtcdFigures(etcd);
  start = SteadyClock::now();
  ClientsOutcome steady = RunClients(url, watch, kClients, true, 0, start + kSteadyWindow);
  run.requestsPerCycle = Total(beyondIdle(before, Ms(SteadyClock::now() - start) / 1000));
  sampling = false;
  depthSampler.join();
  run.peak = sampler.Stop();
  run.steadyStarts = static_cast<int>(steady.latenciesMs.size());
  run.requestsPerCycle /= std::max(1, run.steadyStarts);
  run.startsPerSecond = run.steadyStarts / (Ms(kSteadyWindow) / 1000);
  run.p50Ms = Percentile(steady.latenciesMs, 0.50);
  run.p99Ms = Percentile(steady.latenciesMs, 0.99);
  if (controllerGone) return Ended(run, dir);
  run.refused = steady.refused + burst.refused + alone.refused;

  // A report period after the last start: time enough for the unknown-VM
  // path to terminate a VM whose binding went missing.
  run.depthGrowth = Trend(run.depth) * static_cast<double>(run.depth.size() - 1);
  std::this_thread::sleep_for(kPeriod);
  run.unknownTerminations = watch.unknownTerminations();
  run.depth.push_back(CountPrefix(watch.client(), "queue/controller/ready/"));
  // Not growing: the least-squares trend over the window adds less than a
  // batch, and a report period after the window the queue is drained to
  // less than a batch.
  run.depthFlat = run.depthGrowth < static_cast<double>(batch) && run.depth.back() < batch;

  sim.Signal(SIGTERM);
  if (!sim.Wait(std::chrono::seconds(60))) Fail("node-sim did not end");
  controller.Kill();
  run.floorMs = Floor(etcd, (*registry)->Url());
  return run;
}

std::string Series(const std::vector<int64_t>& values) {
  std::string out;
  for (int64_t v : values) out += (out.empty() ? "" : " ") + std::to_string(v);
  return out;
}

}  // namespace

int main() {
  http::InitClientLibrary();
  const char* resultsDir = std::getenv("KOPA_BENCH_RESULTS");
  const int64_t workers = EnvOr("KOPA_BENCH_WORKERS", 64);
  const int64_t batch = EnvOr("KOPA_BENCH_BATCH", 40);
  printf("fleet: N simulated nodes reporting every %llds, %d REST clients starting instances (a %llds steady window "
         "of start, \"Started\", terminate; then %d kept starts each); controller with num-workers=%lld "
         "batch-task-count=%lld\n",
         static_cast<long long>(kPeriod.count()), kClients, static_cast<long long>(kSteadyWindow.count()),
         kBurstPerClient, static_cast<long long>(workers), static_cast<long long>(batch));
  std::vector<Run> done;
  Json runs = Json::array();
  for (int nodes : EnvList("KOPA_BENCH_NODES", {10, 100, 1000})) {
    Run r = Measure(nodes, workers, batch);
    if (!r.failure.empty()) {
      printf("  N=%-5d not measured: %s\n", nodes, r.failure.c_str());
      runs.push_back({{"nodes", nodes}, {"failure", r.failure}});
      fflush(stdout);
      break;
    }
    done.push_back(r);
    Json byMethod = Json::object();
    for (const auto& [method, count] : r.byMethod) byMethod[method] = std::round(count * 100) / 100;
    printf("  N=%-5d store requests/start %5.2f %s (fleet alone %6.1f/s; per start and termination in the window "
           "%5.2f)\n         start to \"Started\": %d clients p50 %6.1f ms p99 %7.1f ms, one client p50 %5.1f ms, "
           "floor %5.1f ms; starts %6.1f/s (%d refused or never started)\n         \"controller\" depth every "
           "%llds, then a report period later: %s (trend %+.0f over the window); controller peak %ld threads %ld KiB; VMs terminated as unknown %lld\n",
           nodes, r.requestsPerStart, byMethod.dump().c_str(), r.idleRequestsPerSecond, r.requestsPerCycle, kClients,
           r.p50Ms, r.p99Ms, r.aloneP50Ms, r.floorMs, r.startsPerSecond, r.refused,
           static_cast<long long>(kDepthEvery.count() / 1000), Series(r.depth).c_str(), r.depthGrowth, r.peak.threads,
           r.peak.rss_kib, static_cast<long long>(r.unknownTerminations));
    fflush(stdout);
    runs.push_back({{"nodes", nodes},
                    {"store_requests_per_start", r.requestsPerStart},
                    {"store_requests_per_start_by_method", byMethod},
                    {"idle_store_requests_per_second", r.idleRequestsPerSecond},
                    {"store_requests_per_start_and_termination", r.requestsPerCycle},
                    {"burst_starts", r.burstStarts},
                    {"steady_starts", r.steadyStarts},
                    {"starts_per_second", r.startsPerSecond},
                    {"start_to_started_ms_p50", r.p50Ms},
                    {"start_to_started_ms_p99", r.p99Ms},
                    {"one_client_start_to_started_ms_p50", r.aloneP50Ms},
                    {"floor_ms", r.floorMs},
                    {"refused", r.refused},
                    {"controller_depth", r.depth},
                    {"controller_depth_trend", r.depthGrowth},
                    {"controller_depth_flat", r.depthFlat},
                    {"controller_threads_peak", r.peak.threads},
                    {"controller_rss_kib_peak", r.peak.rss_kib},
                    {"unknown_vm_terminations", r.unknownTerminations}});
  }
  if (done.empty()) return 1;
  const Run& small = done.front();
  const Run* thousand = &done.back();
  for (const Run& r : done) thousand = r.nodes == 1000 ? &r : thousand;
  bool flatRequests = true, flatDepth = true;
  int64_t unknown = 0;
  for (const Run& r : done) {
    flatRequests = flatRequests && std::abs(r.requestsPerStart - small.requestsPerStart) <= 0.1 * small.requestsPerStart;
    flatDepth = flatDepth && r.depthFlat;
    unknown += r.unknownTerminations;
  }
  const bool lean = std::all_of(done.begin(), done.end(), [](const Run& r) { return r.requestsPerStart <= 20; });
  const bool nearFloor = small.p50Ms <= 3 * small.floorMs;
  const bool tail = thousand->p99Ms <= 1.5 * small.p99Ms;
  const bool rate = thousand->startsPerSecond >= 0.8 * small.startsPerSecond;
  printf("  targets: store requests/start <= 20 %s, within 10%% from N=%d to N=%d %s; p50 at N=%d within 3x the floor "
         "(%.1f ms vs %.1f ms) %s; p99 at N=%d within 1.5x N=%d (%.1f vs %.1f ms) %s; starts/s at N=%d >= 0.8x N=%d "
         "(%.1f vs %.1f) %s; \"controller\" depth flat %s; no VM terminated as unknown %s\n",
         lean ? "met" : "MISSED", small.nodes, done.back().nodes, flatRequests ? "met" : "MISSED", small.nodes,
         small.p50Ms, small.floorMs, nearFloor ? "met" : "MISSED", thousand->nodes, small.nodes, thousand->p99Ms,
         small.p99Ms, tail ? "met" : "MISSED", thousand->nodes, small.nodes, thousand->startsPerSecond,
         small.startsPerSecond, rate ? "met" : "MISSED", flatDepth ? "met" : "MISSED", unknown == 0 ? "met" : "MISSED");
  Json out = {{"benchmark", "fleet"},
              {"report_period_seconds", kPeriod.count()},
              {"clients", kClients},
              {"steady_window_seconds", kSteadyWindow.count()},
              {"num_workers", workers},
              {"batch_task_count", batch},
              {"runs", runs},
              {"targets_met", lean && flatRequests && nearFloor && tail && rate && flatDepth && unknown == 0}};
  if (resultsDir != nullptr) std::ofstream(std::string(resultsDir) + "/fleet.json") << out.dump(2) << "\n";
  return 0;
}
