// The console report of Google Benchmark that also keeps, for the summary a
// benchmark program prints, the best time of each benchmark over its runs.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace kopa::bench {

class BestReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      const std::string& name = r.run_name.function_name;
      const double ns = r.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
      if (!best.contains(name) || ns < best[name]) best[name] = ns;
    }
  }

  // Nanoseconds per iteration of the best run, by the name the benchmark was
  // registered under (without its arguments, iterations or repetitions).
  std::map<std::string, double> best;
};

}  // namespace kopa::bench
