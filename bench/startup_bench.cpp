// Start-up: how long kopa-controller takes from its start to /readyz
// answering 200, and its memory once ready.
//   - standalone: the controller starts its own etcd (and then waits the 5 s
//     its start-up order asks for), beside the time the same etcd takes to
//     start and answer on its own in this run;
//   - against an existing store holding 10,000 nodes and 50,000 instances:
//     the first start (the schema migrations then read every node and write
//     its configuration) and a second one (nothing left to migrate), beside
//     the time of a raw range over the same keys (every node and instance
//     record, values included) with our etcd client in the same run.
// Targets: ready within 2x the range time plus etcd's own start (standalone:
// plus the fixed 5 s pause after it, an empty store ranging in no time).
// It prints its figures and writes them to $KOPA_BENCH_RESULTS/startup.json.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "cent_common/instance.h"
#include "cent_common/node.h"
#include "db/etcd/base_client.h"
#include "platform/etcd/client.h"
#include "platform/gob/gob.h"
#include "process_figures.h"
#include "support/etcd_server.h"
#include "support/subprocess.h"

namespace {

using kopa::bench::ReadProc;
using kopa::testing::ChildProcess;
using kopa::testing::EtcdServer;
using kopa::testing::FreePort;
using kopa::testing::RunProgram;
using kopa::testing::TempDir;
using SteadyClock = std::chrono::steady_clock;
namespace etcdv3 = kopa::platform::etcd;

constexpr int kNodes = 10000;
constexpr int kInstances = 50000;

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "startup_bench: %s\n", why.c_str());
  std::exit(1);
}

double Seconds(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

// Waits (bounded) until url answers 200; the seconds from start.
double WaitReady(ChildProcess& process, const std::string& url, SteadyClock::time_point start) {
  auto limit = start + std::chrono::minutes(5);
  while (SteadyClock::now() < limit) {
    if (!process.Running()) Fail(url + ": the process ended before it was ready");
    auto probe = RunProgram({"curl", "-sf", "--noproxy", "*", "-o", "/dev/null", "--max-time", "2", url});
    if (probe.exit_status == 0) return Seconds(SteadyClock::now() - start);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Fail(url + ": not ready within 5 minutes");
}

struct Started {
  double readySeconds = 0;
  long rssKib = 0;
  long threads = 0;
};

// Starts kopa-controller with args, waits until it is ready, reads its
// memory, and stops it.
Started StartController(std::vector<std::string> args, const std::string& logDir) {
  int port = FreePort();
  args.insert(args.begin(), {KOPA_CONTROLLER_PATH, "-listen_addr=127.0.0.1:" + std::to_string(port),
                             "-log_dir=" + logDir, "-allow-empty-registry"});
  ChildProcess controller;
  auto start = SteadyClock::now();
  if (!controller.Start(args, {{"PATH", std::getenv("PATH")}}, logDir + "/controller.out")) {
    Fail("cannot start kopa-controller");
  }
  Started started;
  started.readySeconds = WaitReady(controller, "http://127.0.0.1:" + std::to_string(port) + "/readyz", start);
  // What start-up left behind, once its threads have settled.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  kopa::bench::Proc proc = ReadProc(controller.pid());
  started.rssKib = proc.rss_kib;
  started.threads = proc.threads;
  controller.Kill();
  return started;
}

std::shared_ptr<etcdv3::Client> Client(const std::string& endpoint) {
  etcdv3::Config config;
  config.endpoints = {endpoint};
  auto client = etcdv3::Client::New(config);
  if (!client.ok()) Fail("etcd client: " + client.error().Message());
  return *client;
}

kopa::cent_common::Node MakeNode(int i) {
  kopa::cent_common::Node node;
  node.NodeID = "node-" + std::to_string(i);
  node.NodeName = "mac-" + std::to_string(i);
  node.CPUCount = 24;
  node.RAM = 128ULL << 30;
  node.VMCount = 5;
  node.VCPUCount = 20;
  node.VRAM = 80ULL << 30;
  node.CPUUtilization = 0.4f;
  node.RAMUtilization = 0.6f;
  node.IPAddress = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
  node.Timestamp = kopa::SystemClock().Now();
  node.State = "Active";
  return node;
}

kopa::cent_common::Instance MakeInstance(int i) {
  kopa::cent_common::Instance instance;
  instance.InstanceID = "instance-" + std::to_string(i);
  instance.State = std::string(kopa::cent_common::kInstanceStateStarted);
  instance.RegistryAddr = "http://registry.example:5000";
  instance.SourceVMID = "template-" + std::to_string(i % 40);
  instance.Tag = "latest";
  instance.NodeId = "node-" + std::to_string(i % kNodes);
  kopa::cent_common::FullVmInfo vm;
  vm.Brief.Id = "vm-" + std::to_string(i);
  vm.Brief.Name = "ci-runner-" + std::to_string(i);
  vm.Brief.Status = "running";
  vm.Cpu = 4;
  vm.Ram = "16G";
  vm.NodeId = instance.NodeId;
  vm.HostIp = "10.0.0.1";
  vm.VmIp = "192.168.64." + std::to_string(i % 250);
  vm.Timestamp = kopa::SystemClock().Now();
  instance.VMInfo = vm;
  return instance;
}

// Writes count records made by make under prefix + their id, 100 to a
// transaction, from 8 threads.
template <class Make>
void Fill(etcdv3::Client& client, const std::string& prefix, int count, Make make) {
  std::vector<std::future<void>> writers;
  for (int w = 0; w < 8; ++w) {
    writers.push_back(std::async(std::launch::async, [&, w] {
      for (int first = w * 100; first < count; first += 800) {
        etcdv3::TxnRequest txn;
        for (int i = first; i < std::min(first + 100, count); ++i) {
          auto encoded = kopa::gob::Encode(make(i));
          if (!encoded.ok()) Fail("encode: " + encoded.error().Message());
          txn.success.push_back(etcdv3::PutRequest{.key = prefix + std::to_string(i), .value = *encoded});
        }
        auto [ctx, cancel] = kopa::Context::Background().WithTimeout(std::chrono::seconds(30));
        auto done = client.Txn(ctx, txn);
        cancel();
        if (!done.ok()) Fail("fill: " + done.error().Message());
      }
    }));
  }
  for (auto& w : writers) w.get();
}

// The best of three full ranges (keys and values) over the prefixes.
double RangeSeconds(etcdv3::Client& client, const std::vector<std::string>& prefixes, size_t& keys) {
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    keys = 0;
    auto start = SteadyClock::now();
    for (const std::string& prefix : prefixes) {
      auto [ctx, cancel] = kopa::Context::Background().WithTimeout(std::chrono::seconds(60));
      auto range = client.Range(ctx, etcdv3::RangeRequest::Prefix(prefix));
      cancel();
      if (!range.ok()) Fail("range: " + range.error().Message());
      keys += range->kvs.size();
    }
    best = std::min(best, Seconds(SteadyClock::now() - start));
  }
  return best;
}

}  // namespace

int main() {
  nlohmann::json out;

  // etcd on its own, started as the standalone controller starts it and
  // waited for in the same way as the controller.
  double etcdStart = 0;
  {
    TempDir dir;
    std::string client = "http://127.0.0.1:" + std::to_string(FreePort());
    std::string peer = "http://127.0.0.1:" + std::to_string(FreePort());
    ChildProcess etcd;
    auto start = SteadyClock::now();
    if (!etcd.Start({"etcd", "--name=kopa-etcd", "--data-dir=" + dir.path() + "/etcd", "--listen-client-urls=" + client,
                     "--advertise-client-urls=" + client, "--listen-peer-urls=" + peer,
                     "--initial-advertise-peer-urls=" + peer, "--initial-cluster=kopa-etcd=" + peer},
                    kopa::testing::CurrentEnvironment({"ETCD_", "ETCDCTL_"}), dir.path() + "/etcd.log")) {
      Fail("cannot start etcd");
    }
    etcdStart = WaitReady(etcd, client + "/health", start);
  }
  {
    TempDir dir;
    std::string client = "http://127.0.0.1:" + std::to_string(FreePort());
    std::string peer = "http://127.0.0.1:" + std::to_string(FreePort());
    Started standalone = StartController(
        {"-standalone", "-data-dir=" + dir.path() + "/etcd", "-etcd-endpoints=" + client.substr(7),
         "-listen-client-urls=" + client, "-advertise-client-urls=" + client, "-listen-peer-urls=" + peer,
         "-initial-advertise-peer-urls=" + peer, "-initial-cluster=kopa-etcd=" + peer},
        dir.path());
    std::printf("standalone: ready after %.2f s, RSS %.1f MiB, %ld threads; etcd alone answers after %.2f s\n",
                standalone.readySeconds, standalone.rssKib / 1024.0, standalone.threads, etcdStart);
    std::printf("  target: etcd's own start + the start-up's fixed 5 s pause after it = %.2f s; ready = %.2fx that\n",
                etcdStart + 5, standalone.readySeconds / (etcdStart + 5));
    out["standalone"] = {{"ready_s", standalone.readySeconds},
                         {"rss_mib", standalone.rssKib / 1024.0},
                         {"threads", standalone.threads},
                         {"etcd_start_s", etcdStart}};
  }

  EtcdServer etcd;
  if (!etcd.Start()) Fail("etcd did not start");
  auto client = Client(etcd.endpoint());
  auto fillStart = SteadyClock::now();
  Fill(*client, "nodes/", kNodes, MakeNode);
  Fill(*client, "instances/", kInstances, MakeInstance);
  std::printf("store: %d nodes and %d instances written in %.1f s\n", kNodes, kInstances,
              Seconds(SteadyClock::now() - fillStart));
  size_t keys = 0;
  double range = RangeSeconds(*client, {"nodes/", "instances/"}, keys);
  std::printf("raw range over nodes/ and instances/: %zu keys in %.3f s\n", keys, range);
  out["fleet"] = {{"nodes", kNodes}, {"instances", kInstances}, {"range_s", range}};

  for (const char* run : {"first", "second"}) {
    TempDir dir;
    Started started = StartController({"-etcd-endpoints=" + etcd.endpoint()}, dir.path());
    std::printf(
        "%s start at fleet size: ready after %.3f s = %.2fx the range (target <= 2x), RSS %.1f MiB, "
        "%ld threads\n",
        run, started.readySeconds, started.readySeconds / range, started.rssKib / 1024.0, started.threads);
    out["fleet"][run] = {{"ready_s", started.readySeconds},
                         {"ready_over_range", started.readySeconds / range},
                         {"rss_mib", started.rssKib / 1024.0},
                         {"threads", started.threads}};
  }

  if (const char* dir = std::getenv("KOPA_BENCH_RESULTS")) {
    std::ofstream(std::string(dir) + "/startup.json") << out.dump(2) << "\n";
  }
  return 0;
}
