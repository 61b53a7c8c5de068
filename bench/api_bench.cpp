// The REST API's large answers against what they are made of, in one run on a
// private etcd and the registry stand-in:
// 1. GET /api/v1/vm at 1,000 and 10,000 instances and GET /api/v1/node at 10,
//    1,000 and 10,000 nodes over a real listener, read to their end by a
//    client, against a raw store range over the same prefix ("instances/",
//    "nodes/"); the target is 3x the range's time. The handlers run over a
//    core that streams the records from the store as the controller does.
//    The peak growth of the resident set during the API request is compared
//    with the size of the answer (target: within 2x).
//    The core's own read (the records streamed or listed and decoded, no
//    HTTP) is timed as well, to tell the API's share from the store's.
// 2. The file proxy streaming 1 GiB from the registry stand-in, run as a
//    program of its own, against a direct download of the same from it
//    (target: 0.8 of its throughput), and the resident set's growth meanwhile.
// Each figure is the best of KOPA_BENCH_ROUNDS rounds (default 3).
// KOPA_API_BENCH_PART=lists or =proxy runs one part alone. Prints the figures
// and writes $KOPA_BENCH_RESULTS/api.json.
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "api/testing/fake_core.h"
#include "api/testing/harness.h"
#include "db/etcd_client.h"
#include "http_clients/http_clients.h"
#include "platform/http/body.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "support/etcd_server.h"
#include "support/subprocess.h"

namespace kopa::bench {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
namespace http = platform::http;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "api_bench: %s\n", what.c_str());
  std::exit(1);
}

// Whether the part is to run.
bool Runs(const std::string& part) {
  const char* only = std::getenv("KOPA_API_BENCH_PART");
  return only == nullptr || part == only;
}

int Rounds() {
  const char* rounds = std::getenv("KOPA_BENCH_ROUNDS");
  return rounds != nullptr ? std::max(1, std::atoi(rounds)) : 3;
}

// The resident set of this process in bytes (kind: "VmRSS" or "VmHWM").
int64_t Resident(const char* kind = "VmRSS:") {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(kind, 0) == 0) return std::stoll(line.substr(std::string(kind).size())) * 1024;
  }
  return -1;
}

// Starts the peak (VmHWM) over from the present resident set.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Instances handed over from a stream of the store, decoded one by one.
class StoreStream final : public api::InstanceStream {
 public:
  StoreStream(db::etcd::ObjectStream stream, db::DAO& dao) : stream_(std::move(stream)), dao_(dao) {}
  ~StoreStream() override { stream_.queue->Close(); }
  int64_t Total() const override { return stream_.total; }
  std::optional<cent_common::Instance> Next() override {
    auto kv = stream_.queue->Pop();
    if (!kv) return std::nullopt;
    cent_common::Instance instance;
    if (Error err = dao_.Decode(kv->Value, instance); !err.ok()) {
      err_ = err;
      return std::nullopt;
    }
    return instance;
  }
  Error Err() const override { return err_; }

 private:
  db::etcd::ObjectStream stream_;
  db::DAO& dao_;
  Error err_;
};

// The in-memory core, with instances and nodes read from the store as the
// controller reads them: streamed in pages of 200, each record decoded.
class StoreCore final : public api::testing::FakeCore {
 public:
  explicit StoreCore(db::EtcdClient& store) : store_(store) {}
  Result<std::unique_ptr<api::InstanceStream>> StreamVMs(const Context&) override {
    auto stream = store_.StreamObjects("instances/", kPage);
    if (!stream.ok()) return stream.error();
    std::unique_ptr<api::InstanceStream> out = std::make_unique<StoreStream>(std::move(*stream), store_);
    return out;
  }
  Error ForEachNode(const Context&, const std::function<void(cent_common::Node&&)>& each) override {
    auto stream = store_.StreamObjects("nodes/", kPage);
    if (!stream.ok()) return stream.error();
    while (auto record = stream->queue->Pop()) {
      cent_common::Node node;
      if (store_.Decode(record->Value, node).ok()) each(std::move(node));
    }
    return *stream->failure;
  }

 private:
  static constexpr int64_t kPage = 200;
  db::EtcdClient& store_;
};

// The core's own read of the records the list shows: best seconds.
double CoreRead(StoreCore& core, const std::string& prefix) {
  double best = 1e9;
  for (int round = 0; round < Rounds(); ++round) {
    const auto start = SteadyClock::now();
    size_t records = 0;
    if (prefix == "nodes/") {
      if (Error err = core.ForEachNode(Context::Background(), [&](cent_common::Node&&) { ++records; }); !err.ok()) {
        Fail(err.Message());
      }
    } else {
      auto stream = core.StreamVMs(Context::Background());
      if (!stream.ok()) Fail(stream.error().Message());
      while ((*stream)->Next()) ++records;
    }
    if (records == 0) Fail("the core read no " + prefix);
    best = std::min(best, std::chrono::duration<double>(SteadyClock::now() - start).count());
  }
  return best;
}

cent_common::Instance MakeInstance(int i) {
  cent_common::Instance instance;
  char id[40];
  std::snprintf(id, sizeof id, "6f1c%04x-9a2b-4c3d-8e4f-%012x", i & 0xffff, i);
  instance.InstanceID = id;
  instance.Group = "builders";
  instance.State = "Started";
  instance.RegistryAddr = "https://registry.example:5000";
  instance.SourceVMID = "macos-sonoma-xcode";
  instance.Tag = "15.2";
  instance.NodeId = "mac-mini-rack3-" + std::to_string(i % 400);
  instance.InFlightReqID = id;
  instance.Ts = Time::FromUnix(1'700'000'000 + i);
  instance.CrTime = Time::FromUnix(1'700'000'000);
  instance.Progress = 1;
  instance.Name = "ci-runner-" + std::to_string(i);
  instance.Metadata["pipeline"] = "build-" + std::to_string(i);
  instance.Metadata["attempt"] = 1;
  instance.MacAddress = "02:00:00:00:00:01";
  instance.Arch = "arm64";
  cent_common::FullVmInfo vm;
  vm.Brief.Id = std::string("vm-") + id;
  vm.Brief.Name = instance.Name.value();
  vm.Brief.Status = "running";
  vm.NodeId = instance.NodeId;
  vm.HostIp = "10.1.2.3";
  vm.VncConnectionString = "vnc://10.1.2.3:5901";
  instance.VMInfo = vm;
  return instance;
}

cent_common::Node MakeNode(int i) {
  cent_common::Node node;
  node.NodeID = "mac-mini-rack3-" + std::to_string(i);
  node.NodeName = node.NodeID;
  node.CPUCount = 12;
  node.RAM = 65536;
  node.VMCount = 2;
  node.VCPUCount = 8;
  node.VRAM = 16384;
  node.CPUUtilization = 0.25f;
  node.IPAddress = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250);
  node.Timestamp = SystemClock().Now();
  node.NodeTimestamp = 1'700'000'000;
  node.State = "Active";
  node.KopaVersion = {"Kopa", "2.3.0", "117"};
  node.USBDevices = {{"yubikey", false}};
  node.DiskSize = 1ull << 40;
  node.FreeDiskSpace = 1ull << 39;
  node.HostArch = "arm64";
  node.Templates = {{"u1", "macos-sonoma-xcode", "15.2"}, {"u2", "macos-ventura", "13.6"}};
  node.AgentVersion = "2.3.0-117";
  node.VLANTags = {"100"};
  node.Capacity = 2;
  return node;
}

// Writes count records under prefix, 16 writers at once.
template <class Make>
void Fill(db::EtcdClient& store, const std::string& prefix, int from, int to, Make make) {
  std::atomic<int> next = from;
  std::vector<std::thread> writers;
  std::atomic<bool> failed = false;
  for (int w = 0; w < 16; ++w) {
    writers.emplace_back([&] {
      for (int i = next++; i < to && !failed; i = next++) {
        auto record = make(i);
        std::string key = prefix;
        if constexpr (requires { record.InstanceID; }) {
          key += record.InstanceID;
        } else {
          key += record.NodeID;
        }
        if (Error err = store.Set(key, record); !err.ok()) {
          std::fprintf(stderr, "api_bench: write %s: %s\n", key.c_str(), err.Message().c_str());
          failed = true;
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  if (failed) std::exit(1);
}

struct Timed {
  double seconds = 0;
  int64_t bytes = 0;
};

// A GET read to its end through a fresh client; the best of the rounds.
Timed Download(const std::string& url, int rounds = Rounds()) {
  Timed best{1e9, 0};
  auto client = http::Client::New({});
  if (!client.ok()) Fail(client.error().Message());
  for (int round = 0; round < rounds; ++round) {
    const auto start = SteadyClock::now();
    auto answer = (*client)->Do(http::NewClientRequest(Context::Background(), "GET", url));
    if (!answer.ok()) Fail("GET " + url + ": " + answer.error().Message());
    if (answer->status_code != 200) Fail("GET " + url + ": status " + std::to_string(answer->status_code));
    std::vector<char> buf(64 << 10);
    int64_t bytes = 0;
    for (;;) {
      auto n = answer->body().Read(buf.data(), buf.size());
      if (!n.ok()) Fail("reading " + url + ": " + n.error().Message());
      if (*n == 0) break;
      bytes += static_cast<int64_t>(*n);
    }
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    if (seconds < best.seconds) best = {seconds, bytes};
  }
  return best;
}

// The raw range over prefix: every key and value in one response.
double RawRange(db::EtcdClient& store, const std::string& prefix) {
  double best = 1e9;
  for (int round = 0; round < Rounds(); ++round) {
    const auto start = SteadyClock::now();
    auto range = store.BaseClient::Get(platform::etcd::RangeRequest::Prefix(prefix));
    if (!range.ok()) Fail("range " + prefix + ": " + range.error().Message());
    best = std::min(best, std::chrono::duration<double>(SteadyClock::now() - start).count());
  }
  return best;
}

// The peak growth of the resident set while the API answers url once, from
// a heap that has given its free memory back.
int64_t PeakGrowth(const std::string& url) {
  malloc_trim(0);
  ResetPeak();
  const int64_t before = Resident();
  Download(url, 1);
  return Resident("VmHWM:") - before;
}

nlohmann::json ListCase(db::EtcdClient& store, StoreCore& core, const std::string& apiUrl, const std::string& prefix,
                        const std::string& path, int count) {
  const double range = RawRange(store, prefix);
  const double coreRead = CoreRead(core, prefix);
  const int64_t growth = PeakGrowth(apiUrl + path);
  const Timed api = Download(apiUrl + path);
  const double ratio = api.seconds / range;
  const double memory = static_cast<double>(growth) / static_cast<double>(api.bytes);
  std::printf("GET %-12s %6d records: %8.2f ms  raw range %7.2f ms  ratio %5.2f (target <= 3)  core read %7.2f ms "
              "(API / core %4.2f)  answer %6.2f MiB  peak RSS growth %6.2f MiB = %4.2fx the answer (target <= 2)\n",
              path.c_str(), count, api.seconds * 1e3, range * 1e3, ratio, coreRead * 1e3, api.seconds / coreRead,
              api.bytes / 1048576.0, growth / 1048576.0, memory);
  return {{"path", path},
          {"records", count},
          {"api_ms", api.seconds * 1e3},
          {"range_ms", range * 1e3},
          {"ratio", ratio},
          {"core_read_ms", coreRead * 1e3},
          {"answer_bytes", api.bytes},
          {"peak_rss_growth_bytes", growth},
          {"rss_to_answer", memory}};
}

void RunLists(db::EtcdClient& store, StoreCore& core, const std::string& apiUrl, nlohmann::json& results) {
  int instances = 0;
  for (int count : {1000, 10000}) {
    Fill(store, "instances/", instances, count, MakeInstance);
    instances = count;
    results["lists"].push_back(ListCase(store, core, apiUrl, "instances/", "/api/v1/vm", count));
  }
  int nodes = 0;
  for (int count : {10, 1000, 10000}) {
    Fill(store, "nodes/", nodes, count, MakeNode);
    nodes = count;
    results["lists"].push_back(ListCase(store, core, apiUrl, "nodes/", "/api/v1/node", count));
  }
}

// The registry stand-in as a program of its own, serving a file of kProxied
// generated bytes.
constexpr int64_t kProxied = 1ll << 30;
class StandinProgram {
 public:
  StandinProgram() {
    const int port = kopa::testing::FreePort();
    url_ = "http://127.0.0.1:" + std::to_string(port);
    const std::string catalogue = dir_.path() + "/catalogue.json";
    std::ofstream(catalogue) << nlohmann::json({{"files", {{"/files/big.img", kProxied}}}}).dump();
    if (!child_.Start({KOPA_REGISTRY_STANDIN_PATH, "-listen", "127.0.0.1:" + std::to_string(port), "-catalogue",
                       catalogue},
                      kopa::testing::CurrentEnvironment(), dir_.path() + "/standin.log")) {
      Fail("the registry stand-in did not start");
    }
    auto client = http::Client::New({});
    for (int i = 0; i < 100; ++i) {
      auto answer = (*client)->Do(http::NewClientRequest(Context::Background(), "GET", url_ + "/registry/status"));
      if (answer.ok()) return;
      std::this_thread::sleep_for(50ms);
    }
    Fail("the registry stand-in does not answer");
  }
  const std::string& url() const { return url_; }

 private:
  kopa::testing::TempDir dir_;
  kopa::testing::ChildProcess child_;
  std::string url_;
};

void RunProxy(api::testing::FakeCore& core, const std::string& apiUrl, nlohmann::json& results) {
  StandinProgram registry;
  core.settings["LocalRegistryAddress"] = registry.url();
  const Timed direct = Download(registry.url() + "/files/big.img");
  malloc_trim(0);
  ResetPeak();
  const int64_t before = Resident();
  const Timed proxied = Download(apiUrl + "/api/v1/registry/files/big.img");
  const int64_t growth = Resident("VmHWM:") - before;
  if (proxied.bytes != kProxied || direct.bytes != kProxied) Fail("a download came short");
  const double throughput = (static_cast<double>(proxied.bytes) / proxied.seconds) /
                            (static_cast<double>(direct.bytes) / direct.seconds);
  std::printf("proxy 1 GiB: %7.1f MiB/s  direct %7.1f MiB/s  ratio %4.2f (target >= 0.8)  peak RSS growth %5.2f MiB\n",
              proxied.bytes / 1048576.0 / proxied.seconds, direct.bytes / 1048576.0 / direct.seconds, throughput,
              growth / 1048576.0);
  results["proxy"] = {{"bytes", proxied.bytes},
                      {"proxy_mib_per_s", proxied.bytes / 1048576.0 / proxied.seconds},
                      {"direct_mib_per_s", direct.bytes / 1048576.0 / direct.seconds},
                      {"ratio", throughput},
                      {"peak_rss_growth_bytes", growth}};
}

}  // namespace
}  // namespace kopa::bench

int main() {
  using namespace kopa;
  using namespace kopa::bench;
  kopa::testing::EtcdServer etcd;
  if (!etcd.Start()) Fail("etcd did not start");
  db::etcd::Config config;
  config.endpoints = {etcd.endpoint()};
  config.RequestTimeout = 60s;
  config.dial_timeout = 2s;
  auto client = platform::etcd::Client::New(config);
  if (!client.ok()) Fail(client.error().Message());
  db::EtcdClient store(config, *client);

  http_clients::KopaHTTPClientConfig clientConfig;
  clientConfig.DialTimeout = 5s;
  clientConfig.UseRootTokenAuthentication = true;
  clientConfig.RootToken = "bench-root-token";
  http_clients::SetClientConfiguration(clientConfig);
  auto core = std::make_shared<StoreCore>(store);
  auto features = feature::NewFlagSet();
  features->Set({"*"});
  api::ControllerApiV1 apiV1(core, features, "bench", 0);
  platform::http::Router root;
  api::testing::MountApi(root, apiV1);
  platform::http::ServerConfig serverConfig;
  serverConfig.handler = root.AsHandler();
  serverConfig.error_log = [](std::string_view) {};
  platform::http::Server server(std::move(serverConfig));
  if (Error err = server.Listen(); !err.ok()) Fail(err.Message());
  std::thread serving([&] { (void)server.Serve(); });
  const std::string apiUrl = "http://127.0.0.1:" + std::to_string(server.port());

  nlohmann::json results = {{"lists", nlohmann::json::array()}};
  if (Runs("lists")) RunLists(store, *core, apiUrl, results);
  if (Runs("proxy")) RunProxy(*core, apiUrl, results);

  server.Stop();
  serving.join();
  if (const char* dir = std::getenv("KOPA_BENCH_RESULTS")) {
    std::ofstream(std::string(dir) + "/api.json") << results.dump(2) << "\n";
  }
  return 0;
}

