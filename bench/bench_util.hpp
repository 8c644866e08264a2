// Shared pieces of the benchmarks: a reporter that keeps each run's time for the ratios, and the
// size flags that shrink a benchmark for a quick check.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace vesk::bench {

// Keeps the real time per iteration of every run, so a benchmark can print its own time beside a
// reference tool's as a ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred && r.iterations > 0)
        seconds[r.run_name.function_name] = r.real_accumulated_time / r.iterations;
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

// Reads "--name=N" into out; false when arg is another argument.
inline bool take_size_flag(const char* arg, const char* name, std::size_t& out) {
  auto n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  out = std::strtoull(arg + n + 1, nullptr, 10);
  return true;
}

}  // namespace vesk::bench
