// Encode and decode of a node status report (10 VMs, 5 templates) through the
// typed binary stream, against Go's encoding/gob doing the same work in the
// same run (the Go peer's "gob-bench"). Both sides use a fresh encoder and
// decoder per value, as the store and the queue do.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "best_reporter.h"
#include "platform/base/fields.h"
#include "platform/base/time.h"
#include "platform/gob/gob.h"
#include "support/go_peer.h"

namespace kopa::bench {
namespace {

struct RequestID {
  static constexpr std::string_view kGoName = "BenchRequestID";
  std::string RequestId;
  int64_t Timestamp = 0;
  int64_t ReserveExpiryTimestamp = 0;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("RequestId", self.RequestId);
    v("Timestamp", self.Timestamp);
    v("ReserveExpiryTimestamp", self.ReserveExpiryTimestamp);
  }
};

struct BriefVM {
  static constexpr std::string_view kGoName = "BenchBriefVM";
  std::string Id, Name, Status, Version;
  Time CreationDate, AccessDate, StartDate;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Id", self.Id);
    v("Name", self.Name);
    v("Status", self.Status);
    v("Version", self.Version);
    v("CreationDate", self.CreationDate);
    v("AccessDate", self.AccessDate);
    v("StartDate", self.StartDate);
  }
};

struct PortRule {
  static constexpr std::string_view kGoName = "BenchPortRule";
  int64_t VmPort = 0, NodePort = 0;
  std::string Protocol, Name, RuleName;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("VmPort", self.VmPort);
    v("NodePort", self.NodePort);
    v("Protocol", self.Protocol);
    v("Name", self.Name);
    v("RuleName", self.RuleName);
  }
};

struct VM {
  static constexpr std::string_view kGoName = "BenchVM";
  BriefVM Brief;  // embedded
  int64_t Cpu = 0;
  std::string Ram, NodeId, HostIp, VmIp, ImageId, Tag;
  int64_t VncPort = 0;
  std::string VncConnectionString, VncPassword;
  std::optional<std::vector<PortRule>> PortForwardingRules;
  Time StopDate, Timestamp;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("BenchBriefVM", self.Brief, {.embedded = true});
    v("Cpu", self.Cpu);
    v("Ram", self.Ram);
    v("NodeId", self.NodeId);
    v("HostIp", self.HostIp);
    v("VmIp", self.VmIp);
    v("ImageId", self.ImageId);
    v("Tag", self.Tag);
    v("VncPort", self.VncPort);
    v("VncConnectionString", self.VncConnectionString);
    v("VncPassword", self.VncPassword);
    v("PortForwardingRules", self.PortForwardingRules);
    v("StopDate", self.StopDate);
    v("Timestamp", self.Timestamp);
  }
};

struct Version {
  static constexpr std::string_view kGoName = "BenchVersion";
  std::string ProductName, Version_, Build;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("ProductName", self.ProductName);
    v("Version", self.Version_);
    v("Build", self.Build);
  }
};

struct Group {
  static constexpr std::string_view kGoName = "BenchGroup";
  std::string GroupId, GroupName, Description;
  std::optional<std::string> FallbackGroupId;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("GroupId", self.GroupId);
    v("GroupName", self.GroupName);
    v("Description", self.Description);
    v("FallbackGroupId", self.FallbackGroupId);
  }
};

struct USB {
  static constexpr std::string_view kGoName = "BenchUSB";
  std::string Name;
  bool IsBusy = false;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Name", self.Name);
    v("IsBusy", self.IsBusy);
  }
};

struct Template {
  static constexpr std::string_view kGoName = "BenchTemplate";
  std::string ID, Name, Tag;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("ID", self.ID);
    v("Name", self.Name);
    v("Tag", self.Tag);
  }
};

struct VLAN {
  static constexpr std::string_view kGoName = "BenchVLAN";
  std::string IfaceName, Tag, ParentIface, Status;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("IfaceName", self.IfaceName);
    v("Tag", self.Tag);
    v("ParentIface", self.ParentIface);
    v("Status", self.Status);
  }
};

struct NodeStatus {
  static constexpr std::string_view kGoName = "BenchNodeStatus";
  RequestID Request;  // embedded
  std::string NodeId;
  int64_t ProtocolVersion = 0;
  std::string NodeName;
  uint64_t CpuCount = 0, Ram = 0, VmCount = 0, VcpuCount = 0, Vram = 0;
  float CpuUtilization = 0, RamUtilization = 0;
  std::string IpAddress;
  std::vector<std::string> VmUUID;
  uint64_t VmLimit = 0;
  int64_t ConfigVersion = 0;
  Version KopaVersion;
  std::string AgentVersion;
  std::vector<Group> Membership;
  std::vector<USB> USBDevices;
  std::string CapacityMode;
  uint64_t VCPUOverride = 0, RAMOverride = 0;
  std::string LogServerAddr;
  bool UseLogServer = false;
  std::vector<VM> VMs;
  uint64_t FreeDiskSpace = 0, TotalDiskSize = 0, KopaDiskUsage = 0;
  std::string HostArch;
  std::vector<Template> Templates;
  std::vector<VLAN> VLANs;
  bool IgnoreArmVmLimit = false, DrainMode = false;
  int64_t AgentStartedAtMs = 0;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("BenchRequestID", self.Request, {.embedded = true});
    v("NodeId", self.NodeId);
    v("ProtocolVersion", self.ProtocolVersion);
    v("NodeName", self.NodeName);
    v("CpuCount", self.CpuCount);
    v("Ram", self.Ram);
    v("VmCount", self.VmCount);
    v("VcpuCount", self.VcpuCount);
    v("Vram", self.Vram);
    v("CpuUtilization", self.CpuUtilization);
    v("RamUtilization", self.RamUtilization);
    v("IpAddress", self.IpAddress);
    v("VmUUID", self.VmUUID);
    v("VmLimit", self.VmLimit);
    v("ConfigVersion", self.ConfigVersion);
    v("KopaVersion", self.KopaVersion);
    v("AgentVersion", self.AgentVersion);
    v("Membership", self.Membership);
    v("USBDevices", self.USBDevices);
    v("CapacityMode", self.CapacityMode);
    v("VCPUOverride", self.VCPUOverride);
    v("RAMOverride", self.RAMOverride);
    v("LogServerAddr", self.LogServerAddr);
    v("UseLogServer", self.UseLogServer);
    v("VMs", self.VMs);
    v("FreeDiskSpace", self.FreeDiskSpace);
    v("TotalDiskSize", self.TotalDiskSize);
    v("KopaDiskUsage", self.KopaDiskUsage);
    v("HostArch", self.HostArch);
    v("Templates", self.Templates);
    v("VLANs", self.VLANs);
    v("IgnoreArmVmLimit", self.IgnoreArmVmLimit);
    v("DrainMode", self.DrainMode);
    v("AgentStartedAtMs", self.AgentStartedAtMs);
  }
};

std::string Uuid(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "6f1c%04x-9a2b-4c3d-8e4f-%012x", i, 0x5a5a5a00 + i);
  return buf;
}

NodeStatus Report() {
  const Time now = Time::FromUnix(1700000000, 123456789);
  NodeStatus r;
  r.Request.RequestId = Uuid(0);
  r.Request.Timestamp = 1700000000;
  r.NodeId = "mac-mini-rack3-17";
  r.ProtocolVersion = 4;
  r.NodeName = "Mac mini rack 3 slot 17";
  r.CpuCount = 12;
  r.Ram = 68719476736;
  r.VmCount = 10;
  r.VcpuCount = 40;
  r.Vram = 41943040;
  r.CpuUtilization = 0.625f;
  r.RamUtilization = 0.71875f;
  r.IpAddress = "10.20.30.17";
  r.VmLimit = 12;
  r.ConfigVersion = 9;
  r.KopaVersion = {"Kopa Virtualization", "2.4.1", "2041.7"};
  r.AgentVersion = "1.18.3-412";
  r.Membership = {{Uuid(900), "build-farm", "CI builders", std::nullopt},
                  {Uuid(901), "release", "release builds", Uuid(900)}};
  r.USBDevices = {{"YubiKey 5", false}, {"iPhone 14 test rig", true}};
  r.CapacityMode = "number";
  r.LogServerAddr = "logs.internal:5140";
  r.UseLogServer = true;
  r.FreeDiskSpace = 512ull << 30;
  r.TotalDiskSize = 2ull << 40;
  r.KopaDiskUsage = 900ull << 30;
  r.HostArch = "arm64";
  for (int i = 0; i < 10; ++i) {
    VM vm;
    vm.Brief.Id = Uuid(100 + i);
    vm.Brief.Name = "ci-runner-" + std::to_string(i);
    vm.Brief.Status = i == 7 ? "stopped" : "running";
    vm.Brief.Version = "14.2";
    vm.Brief.CreationDate = now.Add(std::chrono::hours(-24 * (i + 1)));
    vm.Brief.AccessDate = now.Add(std::chrono::minutes(-i));
    vm.Brief.StartDate = now.Add(std::chrono::hours(-i));
    vm.Cpu = 4;
    vm.Ram = "8G";
    vm.NodeId = r.NodeId;
    vm.HostIp = r.IpAddress;
    vm.VmIp = "192.168.64." + std::to_string(10 + i);
    vm.ImageId = Uuid(200 + i % 5);
    vm.Tag = "stable";
    vm.VncPort = 5900 + i;
    vm.VncConnectionString = "vnc://10.20.30.17:" + std::to_string(5900 + i);
    vm.VncPassword = "pw-" + std::to_string(i * 7919);
    vm.PortForwardingRules = std::vector<PortRule>{{22, 2200 + i, "tcp", "ssh", ""},
                                                   {8080, 18080 + i, "tcp", "http", "web"}};
    vm.Timestamp = now;
    r.VMs.push_back(vm);
    r.VmUUID.push_back(vm.Brief.Id);
  }
  for (int i = 0; i < 5; ++i) r.Templates.push_back({Uuid(200 + i), "macos-14-xcode-" + std::to_string(15 + i), "v" + std::to_string(i)});
  r.VLANs = {{"vlan10", "10", "en0", "up"}, {"vlan20", "20", "en0", "up"}};
  r.IgnoreArmVmLimit = true;
  r.AgentStartedAtMs = 1699990000123;
  return r;
}

struct GoFigures {
  double encode_ns = 0;
  double decode_ns = 0;
  std::string stream;  // Go's stream of the report
};

GoFigures MeasureGo(const std::string& ours) {
  testing::PeerReply reply = testing::CallGoPeer("gob-bench", ours);
  if (!reply.ok) {
    std::fprintf(stderr, "gob-bench failed: %s\n", reply.out.c_str());
    std::exit(1);
  }
  GoFigures go;
  size_t newline = reply.out.find('\n');
  std::istringstream(reply.out.substr(0, newline)) >> go.encode_ns >> go.decode_ns;
  go.stream = reply.out.substr(newline + 1);
  return go;
}

}  // namespace
}  // namespace kopa::bench

int main(int argc, char** argv) {
  using namespace kopa;
  using namespace kopa::bench;
  const NodeStatus report = Report();
  Result<std::string> ours = gob::Encode(report);
  if (!ours.ok()) {
    std::fprintf(stderr, "encode failed: %s\n", ours.error().Message().c_str());
    return 1;
  }
  GoFigures go = MeasureGo(*ours);
  NodeStatus check;
  if (Error err = gob::Decode(go.stream, check); !err.ok() || *gob::Encode(check) != *ours) {
    std::fprintf(stderr, "Go's stream does not read back as the report\n");
    return 1;
  }

  benchmark::RegisterBenchmark("gob/encode_node_status", [&](benchmark::State& state) {
    for (auto _ : state) {
      Result<std::string> bytes = gob::Encode(report);
      benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ours->size()));
  });
  benchmark::RegisterBenchmark("gob/decode_node_status", [&](benchmark::State& state) {
    for (auto _ : state) {
      NodeStatus back;
      Error err = gob::Decode(go.stream, back);
      benchmark::DoNotOptimize(err);
      benchmark::DoNotOptimize(back);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * go.stream.size()));
  });
  benchmark::Initialize(&argc, argv);
  BestReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  double encode_ns = reporter.best["gob/encode_node_status"];
  double decode_ns = reporter.best["gob/decode_node_status"];
  double encode_speedup = go.encode_ns / encode_ns;
  double decode_speedup = go.decode_ns / decode_ns;
  std::printf("node status report: %zu bytes (ours), %zu bytes (Go)\n", ours->size(), go.stream.size());
  std::printf("encode: C++ %.0f ns/op, Go %.0f ns/op, C++ %.2fx Go's throughput\n", encode_ns, go.encode_ns,
              encode_speedup);
  std::printf("decode: C++ %.0f ns/op, Go %.0f ns/op, C++ %.2fx Go's throughput\n", decode_ns, go.decode_ns,
              decode_speedup);

  if (const char* dir = std::getenv("KOPA_BENCH_RESULTS")) {
    std::ofstream json(std::string(dir) + "/gob.json");
    json << "{\n"
         << "  \"value\": \"node status report, 10 VMs, 5 templates\",\n"
         << "  \"stream_bytes\": " << ours->size() << ",\n"
         << "  \"encode_ns_per_op\": {\"cpp\": " << encode_ns << ", \"go\": " << go.encode_ns << "},\n"
         << "  \"decode_ns_per_op\": {\"cpp\": " << decode_ns << ", \"go\": " << go.decode_ns << "},\n"
         << "  \"speedup_over_go\": {\"encode\": " << encode_speedup << ", \"decode\": " << decode_speedup
         << "},\n"
         << "  \"target_speedup\": 2\n"
         << "}\n";
  }
  return 0;
}
