// The web console's first render at fleet scale: kopa-controller with 1,000
// simulated nodes (tools/node-sim) reporting to it. Headless Chromium opens
// the dashboard afresh several times; the console marks when its charts are
// drawn (milliseconds since the page was opened, measured in the browser).
// The reference, measured in the same browser and run: fetching and parsing
// the same lists without drawing anything. Prints the figures and writes them
// to $KOPA_BENCH_RESULTS/console.json. Target: drawn within 1 s.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "console_program.h"
#include "support/subprocess.h"
#include "webdriver.h"

namespace {

using kopa::browser::Json;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "console_bench: %s\n", what.c_str());
  std::exit(1);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  constexpr int kNodes = 1000;
  constexpr int kRuns = 7;
  kopa::testing::TempDir dir;
  auto program = kopa::browser::ConsoleProgram::Start({});
  if (!program.ok()) Fail(program.error().Message());
  // Reports spread over 10 s keep the controller's load that of a calm fleet.
  if (kopa::Error err = (*program)->SimulateNodes(kNodes, {"-period", "10s"}, std::chrono::seconds(300)); !err.ok()) {
    Fail(err.Message());
  }
  auto instances = (*program)->Call("GET", "/api/v1/vm");
  const int instanceCount = instances.ok() && instances->is_array() ? static_cast<int>(instances->size()) : 0;
  auto browser = kopa::browser::Browser::Start(dir.path());
  if (!browser.ok()) Fail(browser.error().Message());
  auto& b = **browser;

  std::vector<double> drawn, reference;
  for (int run = 0; run <= kRuns; ++run) {
    if (!b.Navigate("about:blank").ok()) Fail("about:blank");
    if (kopa::Error err = b.Navigate((*program)->Url("/#/dashboard")); !err.ok()) Fail(err.Message());
    auto at = b.WaitFor("const d = document.querySelector('#dashboard[data-drawn-at]');"
                        "return d ? Number(d.getAttribute('data-drawn-at')) : 0;",
                        "the dashboard", std::chrono::seconds(60));
    if (!at.ok()) Fail(at.error().Message());
    auto counted = b.Execute("const d = document.querySelector('#dashboard');"
                             "return [Number(d.dataset.nodes), Number(d.dataset.instances)];");
    if (!counted.ok() || (*counted)[0] != kNodes || (*counted)[1] != instanceCount) {
      Fail("the dashboard drew another fleet");
    }
    auto raw = b.Execute(
        "const t0 = performance.now();"
        "return Promise.all(['/api/v1/node', '/api/v1/vm'].map((p) => fetch(p, {headers: {Accept: 'application/json'}})"
        ".then((r) => r.json()))).then(() => [performance.now() - t0]);");
    if (!raw.ok()) Fail(raw.error().Message());
    if (run == 0) continue;  // warm-up: the browser's first start of its caches
    drawn.push_back(at->get<double>());
    reference.push_back((*raw)[0].get<double>());
  }
  double drawn_ms = Median(drawn);
  double reference_ms = Median(reference);
  std::printf("console first render, %d nodes and %d instances, median of %d runs:\n", kNodes, instanceCount, kRuns);
  std::printf("  dashboard drawn            %8.0f ms after opening the page (best %.0f ms; target < 1000 ms)\n",
              drawn_ms, *std::min_element(drawn.begin(), drawn.end()));
  std::printf("  reference: fetch + parse   %8.0f ms (the same two lists, nothing drawn)\n", reference_ms);
  std::printf("  ratio drawn / reference    %8.2f\n", drawn_ms / reference_ms);
  Json out = {{"nodes", kNodes},         {"instances", instanceCount},      {"runs", kRuns},
              {"drawn_ms_median", drawn_ms}, {"reference_ms_median", reference_ms},
              {"ratio", drawn_ms / reference_ms}, {"target_ms", 1000}};
  if (const char* results = std::getenv("KOPA_BENCH_RESULTS")) {
    std::ofstream(std::string(results) + "/console.json") << out.dump(2) << "\n";
  }
  return 0;
}
