// The store operations through our client (db::EtcdClient over the etcd
// client core) against the same operations through Go's etcd client
// (bench/storeref), on one private etcd server in the same run: a put, a
// limit-10 prefix range, and a compare-and-swap transaction (SetIfVersion),
// each at 1, 16 and 128 concurrent callers. Prints each pair and the ratio
// (target: ours at 0.9 of the reference or better) and writes
// $KOPA_BENCH_RESULTS/store.json. Each pair is measured in KOPA_BENCH_ROUNDS
// rounds (default 3) of KOPA_BENCH_SECONDS each (default 2), the two sides
// taking turns, and each side's best round counts: on a shared machine the
// other load only ever slows a round down.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "db/etcd_client.h"
#include "support/etcd_server.h"
#include "support/subprocess.h"

namespace {

using namespace std::chrono_literals;
using kopa::db::EtcdClient;

const std::string kValue(256, 'v');

EtcdClient MakeClient(const std::string& endpoint) {
  kopa::db::etcd::Config config;
  config.endpoints = {endpoint};
  config.RequestTimeout = 20s;
  config.dial_timeout = 2s;
  auto client = kopa::platform::etcd::Client::New(config);
  if (!client.ok()) {
    std::fprintf(stderr, "client: %s\n", client.error().Message().c_str());
    std::exit(1);
  }
  return EtcdClient(config, *client);
}

// Operations per second through our client.
double RunOurs(EtcdClient& store, const std::string& op, int workers, double seconds) {
  std::atomic<int64_t> ops{0};
  std::atomic<bool> failed{false};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      int64_t version = 0;
      const std::string cas_key = "bench/cas/ours/" + std::to_string(w);
      auto range = kopa::platform::etcd::RangeRequest::Prefix("bench/range/");
      range.limit = 10;
      range.sort_order = kopa::platform::etcd::SortOrder::kAscend;
      for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
        kopa::Error err;
        if (op == "put") {
          err = store.Put("bench/put/" + std::to_string(w) + "/" + std::to_string(i % 100), kValue);
        } else if (op == "range") {
          err = store.BaseClient::Get(range).error();
        } else {
          err = store.SetIfVersion(cas_key, version, kValue, 0s);
          if (err.ok()) ++version;
        }
        if (!err.ok()) {
          std::fprintf(stderr, "%s: %s\n", op.c_str(), err.Message().c_str());
          failed = true;
          return;
        }
        ++ops;
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failed) std::exit(1);
  return static_cast<double>(ops) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Operations per second through Go's client.
double RunReference(const std::string& endpoint, const std::string& op, int workers, double seconds) {
  auto run = kopa::testing::RunProgram({KOPA_STOREREF_PATH, endpoint, op, std::to_string(workers),
                                        std::to_string(seconds)},
                                       "", {}, std::chrono::seconds(static_cast<int>(seconds) + 60));
  if (run.exit_status != 0) {
    std::fprintf(stderr, "storeref %s: %s\n", op.c_str(), run.err.c_str());
    std::exit(1);
  }
  auto out = nlohmann::json::parse(run.out);
  return out.at("ops").get<double>() / out.at("seconds").get<double>();
}

}  // namespace

int main() {
  const char* results_dir = std::getenv("KOPA_BENCH_RESULTS");
  const double seconds = std::getenv("KOPA_BENCH_SECONDS") ? std::atof(std::getenv("KOPA_BENCH_SECONDS")) : 2;
  const int rounds = std::getenv("KOPA_BENCH_ROUNDS") ? std::atoi(std::getenv("KOPA_BENCH_ROUNDS")) : 3;

  kopa::testing::EtcdServer server;
  if (!server.Start()) return 1;
  EtcdClient store = MakeClient(server.endpoint());
  for (int i = 0; i < 1000; ++i) {
    char key[32];
    std::snprintf(key, sizeof(key), "bench/range/%04d", i);
    if (!store.Put(key, kValue).ok()) return 1;
  }

  printf("store operations, 256-byte values, best of %d rounds of %.0f s; ours = db::EtcdClient, reference = Go's "
         "clientv3\n",
         rounds, seconds);
  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  bool missed = false;
  for (const std::string op : {"put", "range", "cas"}) {
    for (int workers : {1, 16, 128}) {
      // CAS keys start afresh for every run.
      (void)store.DeleteFromPrefix("bench/cas/");
      RunOurs(store, op, workers, std::min(seconds, 1.0));  // warm-up
      double ours = 0;
      double reference = 0;
      for (int round = 0; round < rounds; ++round) {
        // The sides take turns going first.
        for (int side = 0; side < 2; ++side) {
          (void)store.DeleteFromPrefix("bench/cas/");
          if ((round + side) % 2 == 0) {
            reference = std::max(reference, RunReference(server.endpoint(), op, workers, seconds));
          } else {
            ours = std::max(ours, RunOurs(store, op, workers, seconds));
          }
        }
      }
      const double ratio = reference > 0 ? ours / reference : 0;
      missed = missed || ratio < 0.9;
      printf("  %-5s x%-3d  ours %9.0f/s  reference %9.0f/s  ratio %.2f\n", op.c_str(), workers, ours, reference,
             ratio);
      results.push_back({{"operation", op},
                         {"concurrency", workers},
                         {"ours_per_second", ours},
                         {"reference_per_second", reference},
                         {"ratio", ratio}});
    }
  }
  printf("  target: ratio 0.9 or better at every level%s\n", missed ? " (missed)" : "");
  nlohmann::ordered_json out = {{"benchmark", "store"},
                                {"reference", "go.etcd.io/etcd/clientv3 3.4 (Debian golang-etcd-server-dev)"},
                                {"value_bytes", kValue.size()},
                                {"seconds_per_round", seconds},
                                {"rounds", rounds},
                                {"ratio_target", 0.9},
                                {"results", results}};
  if (results_dir != nullptr) std::ofstream(std::string(results_dir) + "/store.json") << out.dump(2) << "\n";
  return 0;
}
