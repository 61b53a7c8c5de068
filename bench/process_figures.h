// What the end-to-end benchmarks read of the processes they drive: a
// process's memory and threads (at a moment, and at the peak over a while),
// etcd's own figures from its metrics page and the keys under a prefix; and
// the settings they take from the environment.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/etcd/client.h"
#include "support/etcd_server.h"
#include "support/subprocess.h"

namespace kopa::bench {

struct Proc {
  long rss_kib = 0;
  long threads = 0;
};

inline Proc ReadProc(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  Proc p;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) p.rss_kib = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) p.threads = std::stol(line.substr(8));
  }
  return p;
}

// Samples a process's memory and threads until stopped; keeps the peak.
class PeakSampler {
 public:
  explicit PeakSampler(pid_t pid) : thread_([this, pid] {
    while (!stop_.load()) {
      Proc now = ReadProc(pid);
      {
        std::lock_guard<std::mutex> guard(mu_);
        peak_.rss_kib = std::max(peak_.rss_kib, now.rss_kib);
        peak_.threads = std::max(peak_.threads, now.threads);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }) {}
  ~PeakSampler() {
    if (thread_.joinable()) Stop();
  }
  Proc Stop() {
    stop_ = true;
    thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  Proc peak_;
  std::thread thread_;
};

// etcd's own figures: the unary gRPC calls it has handled, by method, its
// database's size and the CPU seconds it has used.
struct EtcdFigures {
  std::map<std::string, double> calls;
  double dbBytes = 0;
  double cpuSeconds = 0;
};

inline EtcdFigures ReadEtcdFigures(const kopa::testing::EtcdServer& etcd) {
  auto run = kopa::testing::RunProgram(
      {"curl", "-s", "--noproxy", "*", "--max-time", "10", etcd.client_url() + "/metrics"});
  if (run.exit_status != 0) {
    fprintf(stderr, "cannot read etcd's metrics: %s\n", run.err.c_str());
    exit(1);
  }
  EtcdFigures figures;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("etcd_mvcc_db_total_size_in_bytes ", 0) == 0) {
      figures.dbBytes = std::stod(line.substr(line.rfind(' ') + 1));
    }
    if (line.rfind("process_cpu_seconds_total ", 0) == 0) {
      figures.cpuSeconds = std::stod(line.substr(line.rfind(' ') + 1));
    }
    if (line.rfind("grpc_server_handled_total{", 0) != 0 || line.find("grpc_type=\"unary\"") == std::string::npos) {
      continue;
    }
    size_t at = line.find("grpc_method=\"") + 13;
    figures.calls[line.substr(at, line.find('"', at) - at)] += std::stod(line.substr(line.rfind(' ') + 1));
  }
  return figures;
}

// The keys under prefix, counted by the store.
inline int64_t CountPrefix(platform::etcd::Client& client, const std::string& prefix) {
  platform::etcd::RangeRequest range = platform::etcd::RangeRequest::Prefix(prefix);
  range.count_only = true;
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(10));
  auto counted = client.Range(ctx, range);
  cancel();
  if (!counted.ok()) {
    fprintf(stderr, "cannot count the keys under %s: %s\n", prefix.c_str(), counted.error().Message().c_str());
    exit(1);
  }
  return counted->count;
}

// A number from the environment, or fallback when unset or empty.
inline int64_t EnvOr(const char* name, int64_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::atoll(value) : fallback;
}

// A comma-separated list of numbers from the environment ("1000,2000"), or
// fallback when unset or empty.
inline std::vector<int> EnvList(const char* name, std::vector<int> fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  std::vector<int> list;
  std::istringstream items(value);
  for (std::string item; std::getline(items, item, ',');) list.push_back(std::stoi(item));
  return list;
}

}  // namespace kopa::bench
