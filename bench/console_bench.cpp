// The web console's first render at fleet scale: kopa-controller with 1,000
// simulated nodes (tools/node-sim) and 10,000 instances started through the
// REST API, which the nodes take and run as far as they have room. Headless
// Chromium opens the dashboard afresh several times; the console marks when
// its charts are drawn (milliseconds since the page was opened, measured in
// the browser). The reference, measured in the same browser and run:
// fetching and parsing the same two lists without drawing anything. Prints
// the figures and writes them to $KOPA_BENCH_RESULTS/console.json. Target:
// drawn within 1 s.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "console_program.h"
#include "support/subprocess.h"
#include "webdriver.h"

namespace {

using kopa::browser::ConsoleProgram;
using kopa::browser::Json;

constexpr int kNodes = 1000;
constexpr int kInstances = 10000;
constexpr int kRuns = 7;

constexpr char kCatalogue[] = R"({"templates": [{"id": "macos-14", "name": "macOS Sonoma", "arch": "arm64",
  "versions": [{"number": 1, "tag": "latest", "arch": "arm64"}]}]})";

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "console_bench: %s\n", what.c_str());
  std::exit(1);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Starts kInstances instances from several callers at once: one request
// starts its instances one after another with a pause between them.
void StartInstances(ConsoleProgram& program) {
  constexpr int kCallers = 100;
  std::atomic<int> failed{0};
  std::string firstError;
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      Json request = {{"vmid", "macos-14"}, {"tag", "latest"}, {"count", kInstances / kCallers},
                      {"name", "runner-" + std::to_string(c)}, {"metadata", {{"caller", c}}}};
      auto started = program.Call("POST", "/api/v1/vm", request);
      if (!started.ok() && failed.fetch_add(1) == 0) firstError = started.error().Message();
    });
  }
  for (auto& t : callers) t.join();
  if (failed > 0) Fail(std::to_string(failed) + " start requests failed, the first: " + firstError);
}

}  // namespace

int main() {
  kopa::testing::TempDir dir;
  auto program = ConsoleProgram::Start({.catalogue = kCatalogue});
  if (!program.ok()) Fail(program.error().Message());
  // Reports spread over 10 s keep the controller's load that of a calm fleet.
  if (kopa::Error err = (*program)->SimulateNodes(kNodes, {"-period", "10s"}, std::chrono::seconds(300)); !err.ok()) {
    Fail(err.Message());
  }
  StartInstances(**program);
  auto instances = (*program)->Call("GET", "/api/v1/vm");
  if (!instances.ok() || instances->size() != kInstances) Fail("the controller does not list the instances started");
  std::map<std::string, int> byState;
  for (const Json& e : *instances) ++byState[e["vm"].value("instance_state", "")];

  auto browser = kopa::browser::Browser::Start(dir.path());
  if (!browser.ok()) Fail(browser.error().Message());
  auto& b = **browser;
  std::vector<double> drawn, loads, reference;
  double answerBytes = 0;
  for (int run = 0; run <= kRuns; ++run) {
    if (!b.Navigate("about:blank").ok()) Fail("about:blank");
    if (kopa::Error err = b.Navigate((*program)->Url("/#/dashboard")); !err.ok()) Fail(err.Message());
    auto at = b.WaitFor("const d = document.querySelector('#dashboard[data-drawn-at]');"
                        "return d ? Number(d.getAttribute('data-drawn-at')) : 0;",
                        "the dashboard", std::chrono::seconds(60));
    if (!at.ok()) Fail(at.error().Message());
    auto counted = b.Execute("const d = document.querySelector('#dashboard');"
                             "return [Number(d.dataset.nodes), Number(d.dataset.instances),"
                             "        d.querySelectorAll('.error').length, Number(d.dataset.loadMs)];");
    if (!counted.ok() || (*counted)[0] != kNodes || (*counted)[1] != kInstances || (*counted)[2] != 0) {
      Fail("the dashboard drew another fleet: " + (counted.ok() ? counted->dump() : counted.error().Message()));
    }
    auto raw = b.Execute(
        "const t0 = performance.now();"
        "return Promise.all(['/api/v1/node', '/api/v1/vm'].map((p) => fetch(p, {headers: {Accept: 'application/json'}})"
        ".then((r) => r.text()).then((t) => [JSON.parse(t), t.length])))"
        ".then((a) => [performance.now() - t0, a[0][1] + a[1][1]]);");
    if (!raw.ok()) Fail(raw.error().Message());
    if (run == 0) continue;  // warm-up: the browser's first start of its caches
    drawn.push_back(at->get<double>());
    loads.push_back((*counted)[3].get<double>());
    reference.push_back((*raw)[0].get<double>());
    answerBytes = (*raw)[1].get<double>();
  }
  double drawn_ms = Median(drawn);
  double load_ms = Median(loads);
  double reference_ms = Median(reference);
  std::printf("console first render, %d nodes and %d instances (", kNodes, kInstances);
  for (auto it = byState.begin(); it != byState.end(); ++it) {
    std::printf("%s%d %s", it == byState.begin() ? "" : ", ", it->second, it->first.c_str());
  }
  std::printf("), median of %d runs:\n", kRuns);
  std::printf("  dashboard drawn            %8.0f ms after opening the page (best %.0f ms; target < 1000 ms)\n",
              drawn_ms, *std::min_element(drawn.begin(), drawn.end()));
  std::printf("    of which the lists        %8.0f ms (asked for, read and drawn, once the console has started)\n",
              load_ms);
  std::printf("  reference: fetch + parse   %8.0f ms (the same two lists, %.1f MiB, nothing drawn)\n", reference_ms,
              answerBytes / 1048576.0);
  std::printf("  ratio drawn / reference    %8.2f\n", drawn_ms / reference_ms);
  Json out = {{"nodes", kNodes},           {"instances", kInstances},         {"instances_by_state", byState},
              {"runs", kRuns},             {"drawn_ms_median", drawn_ms},     {"lists_ms_median", load_ms},
              {"reference_ms_median", reference_ms}, {"answer_bytes", answerBytes},
              {"ratio", drawn_ms / reference_ms}, {"target_ms", 1000}};
  if (const char* results = std::getenv("KOPA_BENCH_RESULTS")) {
    std::ofstream(std::string(results) + "/console.json") << out.dump(2) << "\n";
  }
  return 0;
}
