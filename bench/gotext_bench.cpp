// The Go-compatible text library against plain references measured in the
// same run: Sprint and Sprintf of a typical log line against snprintf of the
// same text, and the JSON writer and reader for a record against nlohmann's
// dump and parse of the same document.
//
// Prints the figures and writes them to $KOPA_BENCH_RESULTS/gotext.json.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "best_reporter.h"
#include "platform/gotext/json.h"
#include "platform/gotext/print.h"

namespace {

using namespace kopa;
using namespace std::chrono_literals;

// Plain aggregate: the braced lists in SampleInstance fill its members by position, so reordering
// them would silently swap the two ports.
struct Rule {
  static constexpr std::string_view kGoName = "Rule";
  int64_t GuestPort = 0;
  int64_t HostPort = 0;
  std::string Protocol;

  // Calls the visitor once per field with its Go name, a reference to the member and its JSON key.
  // Self is deduced, so one listing serves both a const object being written and a mutable one
  // being filled. A member without a call here is unknown to the visitor.
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("GuestPort", self.GuestPort, {.json = "guest_port"});
    v("HostPort", self.HostPort, {.json = "host_port"});
    v("Protocol", self.Protocol, {.json = "protocol"});
  }
};

struct Instance {
  static constexpr std::string_view kGoName = "Instance";
  std::string Id;
  std::string Name;
  std::string Status;
  int64_t Cpu = 0;
  double Load = 0;
  Time Created;
  std::vector<std::string> Tags;
  std::vector<Rule> Rules;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Id", self.Id, {.json = "uuid"});
    // The omitempty mark drops an empty value from the output. The sample fills both fields marked
    // this way, so its document contains every key.
    v("Name", self.Name, {.json = "name", .omitempty = true});
    v("Status", self.Status, {.json = "status"});
    v("Cpu", self.Cpu, {.json = "cpu_cores"});
    v("Load", self.Load, {.json = "load"});
    v("Created", self.Created, {.json = "creation_date"});
    v("Tags", self.Tags, {.json = "tags", .omitempty = true});
    v("Rules", self.Rules, {.json = "port_forwarding"});
  }
};

// The one record behind all the JSON benchmarks. Changing it changes the work of the library and
// of the nlohmann reference together, so their ratio still compares like with like.
Instance SampleInstance() {
  Instance i;
  i.Id = "6f1c2a9e-3b7d-4c55-9a1e-0d2f4b8c7e11";
  i.Name = "build-agent-17";
  i.Status = "running";
  i.Cpu = 4;
  i.Load = 0.75;
  // Fixing the zone to UTC keeps the date text, and so the document length, independent of the
  // machine's time zone.
  i.Created = Time::FromUnix(1700000000, 123456789).InUTC();
  i.Tags = {"ci", "macos-14", "arm64"};
  i.Rules = {{22, 50022, "tcp"}, {5900, 55900, "tcp"}};
  return i;
}

void BM_Sprint(benchmark::State& state) {
  const std::string queue = "controller";
  for (auto _ : state) {
    // Sprint puts a space between two operands only when neither is a string. The number here has
    // strings on both sides, so the spaces come from the literals and the result is "reserved 10
    // tasks from queue controller".
    std::string s = gotext::Sprint("reserved ", 10, " tasks from queue ", queue);
    benchmark::DoNotOptimize(s);
  }
}

void BM_Sprintf(benchmark::State& state) {
  const std::string queue = "controller";
  for (auto _ : state) {
    // The %q verb adds the quotes and %v renders the duration as 1.5s, giving: reserved 10 tasks
    // from queue "controller" in 1.5s.
    std::string s = gotext::Sprintf("reserved %d tasks from queue %q in %v", 10, queue, 1500ms);
    benchmark::DoNotOptimize(s);
  }
}

// Produces the same text as BM_Sprintf, but the quotes sit in the format and the duration is
// ready-made text, so neither is worked out here.
void BM_Snprintf(benchmark::State& state) {
  const std::string queue = "controller";
  for (auto _ : state) {
    char buf[128];
    int n = std::snprintf(buf, sizeof(buf), "reserved %d tasks from queue \"%s\" in %s", 10, queue.c_str(), "1.5s");
    // snprintf returns the length of the full text even when it had to cut it. This line is 49
    // characters, well inside the 128-byte buffer, so n is also the number of characters stored.
    // Copying into a string gives the reference the same result type as Sprintf.
    std::string s(buf, static_cast<size_t>(n));
    benchmark::DoNotOptimize(s);
  }
}

void BM_MarshalJson(benchmark::State& state) {
  const Instance inst = SampleInstance();
  for (auto _ : state) {
    auto s = gotext::MarshalJson(inst);
    benchmark::DoNotOptimize(s);
  }
}

// Parses the library's own output, so nlohmann dumps the very record that MarshalJson writes. The
// ordered variant keeps keys in the order they were read instead of sorting them.
nlohmann::ordered_json SampleDocument() {
  return nlohmann::ordered_json::parse(*gotext::MarshalJson(SampleInstance()));
}

void BM_NlohmannDump(benchmark::State& state) {
  const nlohmann::ordered_json doc = SampleDocument();
  for (auto _ : state) {
    std::string s = doc.dump();
    benchmark::DoNotOptimize(s);
  }
}

void BM_UnmarshalJson(benchmark::State& state) {
  const std::string text = *gotext::MarshalJson(SampleInstance());
  for (auto _ : state) {
    // Starts from an empty record each time, so the cost of filling its strings and vectors is
    // part of every pass.
    Instance inst;
    Error err = gotext::UnmarshalJson(text, inst);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(inst);
  }
}

void BM_NlohmannParse(benchmark::State& state) {
  // Same text as BM_UnmarshalJson, made once outside the timed loop. The reference builds a
  // generic document tree, whereas UnmarshalJson fills typed members.
  const std::string text = *gotext::MarshalJson(SampleInstance());
  for (auto _ : state) {
    auto doc = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(doc);
  }
}

// Each benchmark is run three times, so the reporter receives several timings for it.
BENCHMARK(BM_Sprint)->Repetitions(3);
BENCHMARK(BM_Sprintf)->Repetitions(3);
BENCHMARK(BM_Snprintf)->Repetitions(3);
BENCHMARK(BM_MarshalJson)->Repetitions(3);
BENCHMARK(BM_NlohmannDump)->Repetitions(3);
BENCHMARK(BM_UnmarshalJson)->Repetitions(3);
BENCHMARK(BM_NlohmannParse)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kopa::bench::BestReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto& b = reporter.best;
  // Each ratio is reference time over library time, so above 1 the library is faster. With
  // snprintf at 120 ns and Sprintf at 300 ns it is 0.40. Both benchmarks of a pair must have run
  // for their ratio to mean anything. Sprint has no ratio, since the reference renders the Sprintf
  // line.
  const double print_ratio = b["BM_Snprintf"] / b["BM_Sprintf"];
  const double marshal_ratio = b["BM_NlohmannDump"] / b["BM_MarshalJson"];
  const double unmarshal_ratio = b["BM_NlohmannParse"] / b["BM_UnmarshalJson"];
  std::printf("\nSprint log line: %.0f ns; Sprintf: %.0f ns; snprintf reference: %.0f ns\n", b["BM_Sprint"],
              b["BM_Sprintf"], b["BM_Snprintf"]);
  std::printf("ratio snprintf/Sprintf: %.2f\n", print_ratio);
  std::printf("MarshalJson record: %.0f ns; nlohmann dump: %.0f ns; ratio dump/marshal: %.2f\n", b["BM_MarshalJson"],
              b["BM_NlohmannDump"], marshal_ratio);
  std::printf("UnmarshalJson record: %.0f ns; nlohmann parse: %.0f ns; ratio parse/unmarshal: %.2f\n",
              b["BM_UnmarshalJson"], b["BM_NlohmannParse"], unmarshal_ratio);

  // An unset or empty variable means the figures are only printed.
  if (const char* dir = std::getenv("KOPA_BENCH_RESULTS"); dir != nullptr && *dir != '\0') {
    // Opening an output stream does not create missing directories, so this has to come first. It
    // accepts a directory that already exists.
    std::filesystem::create_directories(dir);
    std::ofstream out(std::filesystem::path(dir) / "gotext.json");
    out << "{\n  \"sprint_ns\": " << b["BM_Sprint"] << ",\n  \"sprintf_ns\": " << b["BM_Sprintf"]
        << ",\n  \"snprintf_ns\": " << b["BM_Snprintf"] << ",\n  \"ratio_snprintf_to_sprintf\": " << print_ratio
        << ",\n  \"marshal_json_ns\": " << b["BM_MarshalJson"] << ",\n  \"nlohmann_dump_ns\": " << b["BM_NlohmannDump"]
        << ",\n  \"ratio_dump_to_marshal\": " << marshal_ratio << ",\n  \"unmarshal_json_ns\": " << b["BM_UnmarshalJson"]
        << ",\n  \"nlohmann_parse_ns\": " << b["BM_NlohmannParse"] << ",\n  \"ratio_parse_to_unmarshal\": "
        << unmarshal_ratio << "\n}\n";
  }
  return 0;
}
