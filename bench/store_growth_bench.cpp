// The store's growth under a fleet: a standalone kopa-controller with its
// default flags (and 16 workers) runs its own etcd; N simulated nodes
// (tools/node-sim, vm-limit 4) report every 5 s; a REST client keeps
// instances alive (up to 600, started at the beginning) and starts and
// terminates 20 a minute. The run lasts KOPA_BENCH_MINUTES minutes (20 by
// default) for each N of KOPA_BENCH_NODES (500 and 1,000 by default).
// Each minute it prints the store's database size and bytes in use and its
// revisions; it prints the revisions and bytes (as sent to the store) per
// report, measured in a minute of reports alone, and per start, measured
// over the churn net of the reports; and it counts the writes refused: REST
// answers that are not 200, reports node-sim could not post, and the store's
// "database space exceeded" in the controller's log. Results go to
// $KOPA_BENCH_RESULTS/store_growth.json.
// Targets: at 500 nodes the database stays below half the quota (2 GiB) for
// the run; at 1,000 nodes nothing is refused.
//
// KOPA_BENCH_CONTROLLER runs another build of kopa-controller (an older one,
// for a comparison).
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "controller_process.h"
#include "platform/etcd/client.h"
#include "platform/http/client.h"
#include "process_figures.h"
#include "registry-standin/standin.h"
#include "support/subprocess.h"

namespace {

using kopa::bench::EnvList;
using kopa::bench::EnvOr;
using kopa::bench::ReadFile;
using kopa::testing::ChildProcess;
using SteadyClock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
namespace etcdv3 = kopa::platform::etcd;
namespace http = kopa::platform::http;

constexpr int64_t kQuota = int64_t{2} << 30;
constexpr std::chrono::seconds kPeriod{5};
constexpr int kKeptInstances = 600;
constexpr int kChurnPerMinute = 20;
constexpr const char* kTemplate = "macos-14";

[[noreturn]] void Fail(const std::string& why) {
  fprintf(stderr, "store_growth_bench: %s\n", why.c_str());
  exit(1);
}

struct StoreReading {
  int64_t revision = 0, dbSize = 0, inUse = 0;
  double receivedBytes = 0;  // sent to the store by its clients
};

StoreReading Read(etcdv3::Client& client, const std::string& endpoint) {
  auto [ctx, cancel] = kopa::Context::Background().WithTimeout(std::chrono::seconds(20));
  auto status = client.Status(ctx, endpoint);
  if (!status.ok()) Fail("status: " + status.error().Message());
  StoreReading reading{status->header.revision, status->db_size, status->db_size_in_use, 0};
  auto metrics = kopa::testing::RunProgram({"curl", "-s", "--noproxy", "*", "--max-time", "10",
                                            "http://" + endpoint + "/metrics"});
  std::istringstream lines(metrics.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("etcd_network_client_grpc_received_bytes_total ", 0) == 0) {
      reading.receivedBytes = std::stod(line.substr(line.rfind(' ') + 1));
    }
  }
  return reading;
}

// Starts and terminations through the REST API; counts the answers that are
// not 200.
class Churn {
 public:
  explicit Churn(std::string url) : url_(std::move(url)) {
    http::ClientConfig config;
    config.request_timeout = std::chrono::seconds(60);
    auto client = http::Client::New(config);
    if (!client.ok()) Fail(client.error().Message());
    client_ = *client;
  }
  bool Start() {
    Json answer = Call("POST", std::string(R"({"vmid": ")") + kTemplate + "\"}");
    const Json& ids = answer["body"];
    if (!ids.is_array() || ids.size() != 1) return false;
    std::lock_guard lock(mu_);
    alive_.push_back(ids[0].get<std::string>());
    return true;
  }
  void TerminateOldest() {
    std::string id;
    {
      std::lock_guard lock(mu_);
      if (alive_.empty()) return;
      id = alive_.front();
      alive_.erase(alive_.begin());
    }
    Call("DELETE", Json{{"id", id}}.dump());
  }
  int64_t refused() const { return refused_.load(); }
  int64_t starts() const { return starts_.load(); }

 private:
  Json Call(const std::string& method, const std::string& body) {
    if (method == "POST") ++starts_;
    auto answer = client_->Do(http::NewClientRequest(kopa::Context::Background(), method, url_ + "/api/v1/vm", body));
    if (!answer.ok()) {
      ++refused_;
      return Json();
    }
    auto text = http::ReadAll(answer->body());
    if (answer->status_code != 200) ++refused_;
    return Json::parse(text.value_or(""), nullptr, false);
  }

  std::string url_;
  std::shared_ptr<http::Client> client_;
  std::mutex mu_;
  std::vector<std::string> alive_;
  std::atomic<int64_t> refused_{0}, starts_{0};
};

Json Measure(int nodes, int minutes, const std::string& controllerPath) {
  auto registry = kopa::tools::registry_standin::RegistryStandin::Start(
      "127.0.0.1:0", ReadFile(std::string(SOURCE_DIR) + "/tools/registry-standin/catalogue.json"));
  if (!registry.ok()) Fail(registry.error().Message());
  kopa::testing::TempDir dir;
  const std::string clientAddr = "127.0.0.1:" + std::to_string(kopa::testing::FreePort());
  const std::string peerUrl = "http://127.0.0.1:" + std::to_string(kopa::testing::FreePort());
  const int port = kopa::testing::FreePort();
  ChildProcess controller;
  if (!controller.Start({controllerPath, "-standalone", "-data-dir=" + dir.path() + "/etcd",
                         "-etcd-endpoints=" + clientAddr, "-listen-client-urls=http://" + clientAddr,
                         "-advertise-client-urls=http://" + clientAddr, "-listen-peer-urls=" + peerUrl,
                         "-initial-advertise-peer-urls=" + peerUrl, "-initial-cluster=kopa-etcd=" + peerUrl,
                         "-listen_addr=127.0.0.1:" + std::to_string(port), "-log_dir=" + dir.path(),
                         "-kopa-registry=" + (*registry)->Url(), "-num-workers=16"},
                        {{"PATH", std::getenv("PATH")}}, dir.path() + "/controller.out")) {
    Fail("cannot start kopa-controller");
  }
  if (!kopa::bench::AwaitReady(port)) Fail("kopa-controller not ready within a minute");
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  etcdv3::Config config;
  config.endpoints = {clientAddr};
  auto client = etcdv3::Client::New(config);
  if (!client.ok()) Fail(client.error().Message());

  ChildProcess sim;
  if (!sim.Start({NODE_SIM_PATH, "-url", url, "-nodes", std::to_string(nodes), "-period", "5s", "-vm-limit", "4",
                  "-config-version", "1", "-agent-version", KOPA_VERSION, "-report", dir.path() + "/sim.json"},
                 {{"PATH", std::getenv("PATH")}}, dir.path() + "/sim.out")) {
    Fail("cannot start node-sim");
  }
  // Every node registered.
  std::this_thread::sleep_for(2 * kPeriod);

  // A minute of reports alone.
  const StoreReading idleFrom = Read(**client, clientAddr);
  std::this_thread::sleep_for(std::chrono::minutes(1));
  const StoreReading idleTo = Read(**client, clientAddr);
  const double reportsPerMinute = nodes * 60.0 / static_cast<double>(kPeriod.count());
  const double revisionsPerReport = static_cast<double>(idleTo.revision - idleFrom.revision) / reportsPerMinute;
  const double bytesPerReport = (idleTo.receivedBytes - idleFrom.receivedBytes) / reportsPerMinute;

  // The instances kept, then the churn, and a reading each minute.
  Churn churn(url);
  const int kept = std::min(kKeptInstances, nodes * 4 / 2);
  {
    std::vector<std::thread> starters;
    for (int t = 0; t < 16; ++t) {
      starters.emplace_back([&, t] {
        for (int i = t; i < kept; i += 16) churn.Start();
      });
    }
    for (auto& t : starters) t.join();
  }
  const int64_t startsBeforeChurn = churn.starts();
  std::atomic<bool> churning{true};
  std::thread churner([&] {
    const auto every = std::chrono::milliseconds(60000 / kChurnPerMinute);
    auto next = SteadyClock::now();
    while (churning.load()) {
      churn.Start();
      churn.TerminateOldest();
      next += every;
      while (churning.load() && SteadyClock::now() < next) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  Json perMinute = Json::array();
  const StoreReading churnFrom = Read(**client, clientAddr);
  const auto churnStart = SteadyClock::now();
  int64_t maxDb = 0;
  StoreReading last = churnFrom;
  for (int minute = 1; minute <= minutes; ++minute) {
    std::this_thread::sleep_until(churnStart + std::chrono::minutes(minute));
    last = Read(**client, clientAddr);
    maxDb = std::max(maxDb, last.dbSize);
    printf("  N=%d minute %2d: db %7.1f MB, in use %7.1f MB, revision %lld\n", nodes, minute, last.dbSize / 1e6,
           last.inUse / 1e6, static_cast<long long>(last.revision));
    fflush(stdout);
    perMinute.push_back({{"minute", minute}, {"db_bytes", last.dbSize}, {"in_use_bytes", last.inUse},
                         {"revision", last.revision}});
  }
  churning = false;
  churner.join();
  const double churnMinutes = std::chrono::duration<double>(SteadyClock::now() - churnStart).count() / 60;
  const double churnStarts = static_cast<double>(churn.starts() - startsBeforeChurn);
  const double reportRevisions = revisionsPerReport * reportsPerMinute * churnMinutes;
  const double reportBytes = bytesPerReport * reportsPerMinute * churnMinutes;
  // A start and its termination.
  const double revisionsPerStart =
      churnStarts > 0 ? (static_cast<double>(last.revision - churnFrom.revision) - reportRevisions) / churnStarts : 0;
  const double bytesPerStart =
      churnStarts > 0 ? (last.receivedBytes - churnFrom.receivedBytes - reportBytes) / churnStarts : 0;

  // Signalled, node-sim writes its report before it ends.
  sim.Signal(SIGTERM);
  if (!sim.Wait(std::chrono::seconds(60))) Fail("node-sim did not end");
  controller.Kill();
  Json simReport = Json::parse(ReadFile(dir.path() + "/sim.json"), nullptr, false);
  const std::string log = ReadFile(dir.path() + "/controller.out") + ReadFile(dir.path() + "/kopa-controller.INFO");
  int64_t spaceExceeded = 0;
  for (size_t at = log.find("database space exceeded"); at != std::string::npos;
       at = log.find("database space exceeded", at + 1)) {
    ++spaceExceeded;
  }
  const int64_t reportErrors = simReport.is_object() ? simReport.value("report_errors", int64_t{0}) : -1;
  // Per report offered: while the controller falls behind, fewer are applied.
  printf("  N=%d: per report %.2f revisions, %.0f bytes sent to the store; per start and termination %.2f "
         "revisions, %.0f bytes; largest db %.1f MB (%.0f%% of the quota); refused: %lld REST answers, %lld reports, "
         "%lld 'database space exceeded' log lines\n",
         nodes, revisionsPerReport, bytesPerReport, revisionsPerStart, bytesPerStart, maxDb / 1e6,
         100.0 * static_cast<double>(maxDb) / kQuota, static_cast<long long>(churn.refused()),
         static_cast<long long>(reportErrors), static_cast<long long>(spaceExceeded));
  fflush(stdout);
  return {{"nodes", nodes},
          {"minutes", minutes},
          {"revisions_per_report", revisionsPerReport},
          {"bytes_per_report", bytesPerReport},
          {"revisions_per_start", revisionsPerStart},
          {"bytes_per_start", bytesPerStart},
          {"max_db_bytes", maxDb},
          {"refused_rest_answers", churn.refused()},
          {"report_errors", reportErrors},
          {"space_exceeded_log_lines", spaceExceeded},
          {"per_minute", perMinute}};
}

}  // namespace

int main() {
  const char* results_dir = std::getenv("KOPA_BENCH_RESULTS");
  const int minutes = static_cast<int>(EnvOr("KOPA_BENCH_MINUTES", 20));
  const char* other = std::getenv("KOPA_BENCH_CONTROLLER");
  const std::string controllerPath = other != nullptr && *other != '\0' ? other : KOPA_CONTROLLER_PATH;
  printf("store growth: standalone controller (%s), N nodes reporting every %llds, %d instances kept and %d "
         "started and terminated a minute, %d minutes\n",
         controllerPath.c_str(), static_cast<long long>(kPeriod.count()), kKeptInstances, kChurnPerMinute, minutes);
  Json runs = Json::array();
  bool targetsMet = true;
  for (int nodes : EnvList("KOPA_BENCH_NODES", {500, 1000})) {
    Json run = Measure(nodes, minutes, controllerPath);
    const bool refusedNone = run["refused_rest_answers"] == 0 && run["report_errors"] == 0 &&
                             run["space_exceeded_log_lines"] == 0;
    const bool belowHalf = run["max_db_bytes"].get<int64_t>() < kQuota / 2;
    const bool met = nodes <= 500 ? belowHalf && refusedNone : refusedNone;
    printf("  N=%d target (%s) %s\n", nodes, nodes <= 500 ? "db below half the quota, nothing refused" : "nothing refused",
           met ? "met" : "MISSED");
    targetsMet = targetsMet && met;
    runs.push_back(run);
  }
  Json out = {{"benchmark", "store_growth"}, {"controller", controllerPath}, {"runs", runs},
              {"targets_met", targetsMet}};
  if (results_dir != nullptr) std::ofstream(std::string(results_dir) + "/store_growth.json") << out.dump(2) << "\n";
  return 0;
}
