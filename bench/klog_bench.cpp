// Lines per second that the logger writes to its INFO file, with the real
// header, against a plain fwrite of the same bytes (with the same 256 KiB
// buffer) in the same run; and the cost of a closed V(n) gate.
//
// Prints the figures and writes them to $KOPA_BENCH_RESULTS/klog.json.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "best_reporter.h"
#include "klog/klog.h"
#include "utils/flag/flags.h"

namespace {

namespace fs = std::filesystem;
using namespace kopa;

// A fixed count for both writers, so that each puts the same number of bytes through its buffer in
// a repetition.
constexpr int64_t kLines = 2'000'000;
constexpr char kQueue[] = "controller";

fs::path g_dir;
size_t g_lineBytes = 0;  // a logged line's length, header included

// The flag set is made on the first call and kept, so klog registers its flags once and later
// calls parse into the same set.
void SetFlags(const std::vector<std::string>& args) {
  static utils::flag::FlagSet* set = [] {
    auto* s = new utils::flag::FlagSet("bench", utils::flag::ContinueOnError);
    klog::InitFlags(s);
    return s;
  }();
  (void)set->Parse(args);
}

void BM_KlogInfoToFile(benchmark::State& state) {
  for (auto _ : state) klog::Info("reserved ", 10, " tasks from queue ", kQueue);
  // Runs after the loop, when the benchmark's timer has stopped. The part still buffered is thus
  // not timed, and the same holds for fflush in the fwrite benchmark.
  klog::Flush();
  state.SetItemsProcessed(state.iterations());
}

void BM_FwriteSameBytes(benchmark::State& state) {
  // g_lineBytes must be set by main first: at 0 the subtraction would wrap around. It includes the
  // newline, so a length of 80 gives 79 characters here plus the "\n" added below.
  const std::string line(g_lineBytes - 1, 'x');
  FILE* f = std::fopen((g_dir / "fwrite.log").c_str(), "w");
  // Has to come before the first write to the stream. The null pointer leaves the buffer's
  // allocation to the C library.
  std::setvbuf(f, nullptr, _IOFBF, 256 * 1024);
  const std::string withNewline = line + "\n";
  for (auto _ : state) std::fwrite(withNewline.data(), 1, withNewline.size(), f);
  std::fflush(f);
  std::fclose(f);
  state.SetItemsProcessed(state.iterations());
}

void BM_VGateClosed(benchmark::State& state) {
  for (auto _ : state) {
    auto v = klog::V(3);
    benchmark::DoNotOptimize(v);
  }
}

void BM_VGateClosedWithVmodule(benchmark::State& state) {
  // Neither pattern matches this source file's name, so the gate stays closed while a module list
  // is in force.
  SetFlags({"-vmodule=store=3,queue*=2"});
  for (auto _ : state) {
    auto v = klog::V(3);
    benchmark::DoNotOptimize(v);
  }
  // Empties the list again so that it does not affect what runs afterwards.
  SetFlags({"-vmodule="});
}

BENCHMARK(BM_KlogInfoToFile)->Iterations(kLines)->Repetitions(3)->ReportAggregatesOnly(false);
BENCHMARK(BM_FwriteSameBytes)->Iterations(kLines)->Repetitions(3)->ReportAggregatesOnly(false);
BENCHMARK(BM_VGateClosed);
BENCHMARK(BM_VGateClosedWithVmodule);

}  // namespace

int main(int argc, char** argv) {
  g_dir = fs::temp_directory_path() / ("klog_bench." + std::to_string(::getpid()));
  fs::create_directories(g_dir);
  // Must precede the first log call, so that the file is created in g_dir. The threshold of 9 lies
  // above klog's severities and keeps lines off stderr, whose cost would distort the figures.
  SetFlags({"-log_dir=" + g_dir.string(), "-alsologtostderr=false", "-stderrthreshold=9", "-log_file_max_size=0"});
  // The length of one real line, from the file the logger writes.
  klog::Info("reserved ", 10, " tasks from queue ", kQueue);
  klog::Flush();
  {
    // Each line overwrites g_lineBytes, so the last one stays: the line just logged, not the
    // file's preamble. The 1 is for the newline that getline removes.
    std::ifstream in(g_dir / "klog_bench.INFO");
    std::string l;
    while (std::getline(in, l)) g_lineBytes = l.size() + 1;
  }

  benchmark::Initialize(&argc, argv);
  kopa::bench::BestReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  fs::remove_all(g_dir);

  const double klogNs = reporter.best["BM_KlogInfoToFile"];
  const double fwriteNs = reporter.best["BM_FwriteSameBytes"];
  // Times are the inverse of rates, so the division is turned round: 50 ns for fwrite against 80
  // ns for klog means klog reaches 0.63 of the ceiling.
  const double ratio = fwriteNs / klogNs;
  const double gateNs = reporter.best["BM_VGateClosed"];
  const double gateVmoduleNs = reporter.best["BM_VGateClosedWithVmodule"];
  std::printf("\nline bytes: %zu\n", g_lineBytes);
  std::printf("klog INFO file: %.0f lines/s (%.1f ns/line)\n", 1e9 / klogNs, klogNs);
  std::printf("fwrite ceiling: %.0f lines/s (%.1f ns/line)\n", 1e9 / fwriteNs, fwriteNs);
  std::printf("ratio klog/ceiling: %.2f (target >= 0.5)\n", ratio);
  std::printf("closed V(n) gate: %.2f ns; with a vmodule list: %.2f ns (target < 5 ns)\n", gateNs, gateVmoduleNs);

  // An empty variable counts as unset.
  if (const char* dir = std::getenv("KOPA_BENCH_RESULTS"); dir != nullptr && *dir != '\0') {
    fs::create_directories(dir);
    std::ofstream out(fs::path(dir) / "klog.json");
    out << "{\n  \"line_bytes\": " << g_lineBytes << ",\n  \"klog_lines_per_second\": " << 1e9 / klogNs
        << ",\n  \"fwrite_lines_per_second\": " << 1e9 / fwriteNs << ",\n  \"ratio_to_ceiling\": " << ratio
        << ",\n  \"v_gate_closed_ns\": " << gateNs << ",\n  \"v_gate_closed_with_vmodule_ns\": " << gateVmoduleNs
        << "\n}\n";
  }
  return 0;
}
