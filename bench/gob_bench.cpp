// Encode and decode of a node status report (10 VMs, 5 templates) through the
// typed binary stream, against Go's encoding/gob doing the same work in the
// same run (the Go peer's "gob-bench"). Both sides use a fresh encoder and
// decoder per value, as the store and the queue do.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "best_reporter.h"
#include "cent_common/messages.h"
#include "platform/base/time.h"
#include "platform/gob/gob.h"
#include "support/go_peer.h"

namespace kopa::bench {
namespace {

using cent_common::FullVmInfo;
using cent_common::NodeStatusUpdate;
using cent_common::PortForwardingRule;

// Builds a fixed id from a number, so the report is the same on every run and records can refer to
// each other by calling this again with the same number. The number fills two places in hex: 100
// is 0x64, giving "6f1c0064-9a2b-4c3d-8e4f-00005a5a5a64". For the values used here the text is 36
// characters plus the terminator, which fits the 40-byte buffer.
std::string Uuid(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "6f1c%04x-9a2b-4c3d-8e4f-%012x", i, 0x5a5a5a00 + i);
  return buf;
}

// Builds its value from constants alone, with no clock or random source, so repeated calls give
// equal reports and the stream size stays comparable between runs.
NodeStatusUpdate Report() {
  const Time now = Time::FromUnix(1700000000, 123456789);
  NodeStatusUpdate r;
  r.RequestId = Uuid(0);
  r.Timestamp = 1700000000;
  r.NodeId = "mac-mini-rack3-17";
  r.ProtocolVersion = 4;
  r.NodeName = "Mac mini rack 3 slot 17";
  r.CpuCount = 12;
  r.Ram = 68719476736;
  r.VmCount = 10;
  r.VcpuCount = 40;
  r.Vram = 41943040;
  // Both fractions are sums of powers of two (5/8 and 23/32), so a float holds them exactly.
  r.CpuUtilization = 0.625f;
  r.RamUtilization = 0.71875f;
  r.IpAddress = "10.20.30.17";
  r.VmLimit = 12;
  r.ConfigVersion = 9;
  r.KopaVersion = {"Kopa Virtualization", "2.4.1", "2041.7"};
  r.AgentVersion = "1.18.3-412";
  // The first entry leaves its last field empty and the second puts the first entry's id there, so
  // both states of the optional are encoded.
  r.Membership = {{Uuid(900), "build-farm", "CI builders", std::nullopt},
                  {Uuid(901), "release", "release builds", Uuid(900)}};
  r.USBDevices = {{"YubiKey 5", false}, {"iPhone 14 test rig", true}};
  r.CapacityMode = "number";
  r.LogServerAddr = "logs.internal:5140";
  r.UseLogServer = true;
  // The ull suffix makes the shift 64 bits wide. 512 shifted left by 30 is 549755813888, which a
  // 32-bit int cannot hold.
  r.FreeDiskSpace = 512ull << 30;
  r.TotalDiskSize = 2ull << 40;
  r.KopaDiskUsage = 900ull << 30;
  r.HostArch = "arm64";
  for (int i = 0; i < 10; ++i) {
    FullVmInfo vm;
    vm.Brief.Id = Uuid(100 + i);
    vm.Brief.Name = "ci-runner-" + std::to_string(i);
    vm.Brief.Status = i == 7 ? "stopped" : "running";
    vm.Brief.Version = "14.2";
    // The offsets grow with the index: machine 0 was created 24 hours before now and machine 9 was
    // created 240 hours before. The dates therefore differ from one machine to the next.
    vm.Brief.CreationDate = now.Add(std::chrono::hours(-24 * (i + 1)));
    vm.Brief.AccessDate = now.Add(std::chrono::minutes(-i));
    vm.Brief.StartDate = now.Add(std::chrono::hours(-i));
    vm.Cpu = 4;
    vm.Ram = "8G";
    vm.NodeId = r.NodeId;
    vm.HostIp = r.IpAddress;
    vm.VmIp = "192.168.64." + std::to_string(10 + i);
    // Ten machines share five images: 0 and 5 both get Uuid(200), 4 and 9 both get Uuid(204).
    // These are the ids the template loop below uses, so keep the two ranges in step.
    vm.ImageId = Uuid(200 + i % 5);
    vm.Tag = "stable";
    vm.VncPort = 5900 + i;
    vm.VncConnectionString = "vnc://10.20.30.17:" + std::to_string(5900 + i);
    vm.VncPassword = "pw-" + std::to_string(i * 7919);
    // Adding the index keeps the second number of each rule distinct across machines: 2200 to 2209
    // for the first rule and 18080 to 18089 for the second.
    vm.PortForwardingRules = std::vector<PortForwardingRule>{{22, 2200 + i, "tcp", "ssh", ""},
                                                             {8080, 18080 + i, "tcp", "http", "web"}};
    vm.Timestamp = now;
    r.VMs.push_back(vm);
    // Appended in the same pass as the machine itself, so entry n of this list is the id of entry
    // n in VMs.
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

// Hands our encoded report to the peer and splits its reply into two timings and a stream. A
// failed call ends the process, so the caller never sees figures left at zero by it.
GoFigures MeasureGo(const std::string& ours) {
  testing::PeerReply reply = testing::CallGoPeer("gob-bench", ours);
  if (!reply.ok) {
    std::fprintf(stderr, "gob-bench failed: %s\n", reply.out.c_str());
    std::exit(1);
  }
  GoFigures go;
  // Only the first newline is a separator. The stream after it is binary and may hold newline
  // bytes of its own, so it is taken whole. For a reply starting "5200 9100\n", encode_ns becomes
  // 5200, decode_ns 9100, and the rest is the stream.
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
  const NodeStatusUpdate report = Report();
  Result<std::string> ours = gob::Encode(report);
  if (!ours.ok()) {
    std::fprintf(stderr, "encode failed: %s\n", ours.error().Message().c_str());
    return 1;
  }
  // The peer runs before the benchmark flags are parsed, so it is called even when a filter
  // selects few or no benchmarks.
  GoFigures go = MeasureGo(*ours);
  NodeStatusUpdate check;
  // The streams are not compared directly. Go's is decoded and encoded again here, and that result
  // must equal our bytes, which shows that both sides carry the same values even if their streams
  // differ. The error is tested first, so a failed decode is never encoded.
  if (Error err = gob::Decode(go.stream, check); !err.ok() || *gob::Encode(check) != *ours) {
    std::fprintf(stderr, "Go's stream does not read back as the report\n");
    return 1;
  }

  // The lambdas capture by reference, so the report and both streams must outlive
  // RunSpecifiedBenchmarks, where the lambdas run.
  benchmark::RegisterBenchmark("gob/encode_node_status", [&](benchmark::State& state) {
    for (auto _ : state) {
      Result<std::string> bytes = gob::Encode(report);
      benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ours->size()));
  });
  benchmark::RegisterBenchmark("gob/decode_node_status", [&](benchmark::State& state) {
    for (auto _ : state) {
      // A new target for each pass makes every decode allocate its strings and vectors again
      // instead of reusing storage from the pass before.
      NodeStatusUpdate back;
      Error err = gob::Decode(go.stream, back);
      benchmark::DoNotOptimize(err);
      benchmark::DoNotOptimize(back);
    }
    // Decoding reads Go's stream, so the byte rate uses that stream's size, not the size of ours.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * go.stream.size()));
  });
  benchmark::Initialize(&argc, argv);
  BestReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // These keys must match the names given to RegisterBenchmark exactly.
  double encode_ns = reporter.best["gob/encode_node_status"];
  double decode_ns = reporter.best["gob/decode_node_status"];
  // Go's time is divided by ours, so a result above 1 means C++ is faster: 9000 ns against 3000 ns
  // gives 3.00.
  double encode_speedup = go.encode_ns / encode_ns;
  double decode_speedup = go.decode_ns / decode_ns;
  std::printf("node status report: %zu bytes (ours), %zu bytes (Go)\n", ours->size(), go.stream.size());
  std::printf("encode: C++ %.0f ns/op, Go %.0f ns/op, C++ %.2fx Go's throughput\n", encode_ns, go.encode_ns,
              encode_speedup);
  std::printf("decode: C++ %.0f ns/op, Go %.0f ns/op, C++ %.2fx Go's throughput\n", decode_ns, go.decode_ns,
              decode_speedup);

  if (const char* dir = std::getenv("KOPA_BENCH_RESULTS")) {
    std::ofstream json(std::string(dir) + "/gob.json");
    // The JSON is put together by hand, so commas and braces live inside the literals and a new
    // field needs its own. Timings and speedups use the stream's default six significant digits:
    // 12345.678 is written as 12345.7. The target is only recorded; the exit code does not depend
    // on it.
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
