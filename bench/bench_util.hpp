// Shared pieces of the benchmarks: comparisons of our code with a reference run in turns and
// reported as the median of the paired ratios, a reporter that keeps each run's time for the
// same, peak memory readings, and the size flags that shrink a benchmark for a quick check.
#pragma once

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace vesk::bench {

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The median of ours[i] / theirs[i]: each pair ran back to back, so a machine shared with other
// work slows both of a pair alike and the ratio stays honest where the times alone don't.
inline double paired_ratio(const std::vector<double>& ours, const std::vector<double>& theirs) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < std::min(ours.size(), theirs.size()); ++i)
    if (theirs[i] > 0) ratios.push_back(ours[i] / theirs[i]);
  return median(std::move(ratios));
}

// The lines of every comparison, printed together at the end of a run.
inline std::vector<std::string>& summary() {
  static std::vector<std::string> lines;
  return lines;
}

inline void print_summary(const char* heading) {
  if (summary().empty()) return;
  std::printf("\n%s\n", heading);
  for (const auto& line : summary()) std::printf("%s\n", line.c_str());
}

// Two contenders timed in turns within one benchmark: each iteration runs both, the first of
// the two alternating, and the benchmark reports the medians and the median paired ratio.
class Paired {
 public:
  template <class Ours, class Theirs>
  void turn(Ours&& ours, Theirs&& theirs) {
    bool ours_first = ours_.size() % 2 == 0;
    double a = 0, b = 0;
    if (ours_first) {
      a = timed(ours);
      b = timed(theirs);
    } else {
      b = timed(theirs);
      a = timed(ours);
    }
    ours_.push_back(a);
    theirs_.push_back(b);
  }

  double ratio() const { return paired_ratio(ours_, theirs_); }

  // Sets the counters and adds a summary line: "what  ratio  (ours ms vs theirs ms)" and `extra`.
  void report(benchmark::State& state, const std::string& what, const std::string& extra = {}) {
    double r = ratio(), a = median(ours_) * 1e3, b = median(theirs_) * 1e3;
    state.counters["ratio"] = r;
    state.counters["ours_ms"] = a;
    state.counters["theirs_ms"] = b;
    char line[512];
    std::snprintf(line, sizeof line, "%-52s %.2fx  (%.1f ms vs %.1f ms, median of %zu pairs)%s", what.c_str(), r, a, b,
                  ours_.size(), extra.c_str());
    summary().push_back(line);
  }

 private:
  template <class F>
  static double timed(F& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  std::vector<double> ours_, theirs_;
};

// Keeps the real time per iteration of every repetition of every benchmark (the summary rows
// of repetitions are left out), so a benchmark can print its time beside a reference's as the
// median of the ratios of runs paired by repetition.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred && r.iterations > 0)
        seconds[r.run_name.function_name].push_back(r.real_accumulated_time / static_cast<double>(r.iterations));
    ConsoleReporter::ReportRuns(runs);
  }
  double ratio(const std::string& ours, const std::string& theirs) const {
    auto a = seconds.find(ours), b = seconds.find(theirs);
    if (a == seconds.end() || b == seconds.end()) return 0;
    return paired_ratio(a->second, b->second);
  }
  double median_of(const std::string& name) const {
    auto a = seconds.find(name);
    return a == seconds.end() ? 0 : median(a->second);
  }
  std::map<std::string, std::vector<double>> seconds;
};

// The peak resident size of this process so far, in KiB.
inline long peak_rss_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// The largest peak resident size of the waited-for child processes so far, in KiB.
inline long children_peak_rss_kib() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return ru.ru_maxrss;
}

// Starts a new peak of the resident size (Linux: "5" to /proc/self/clear_refs), so that the
// peak read after some work is that work's; false where the system can't.
inline bool reset_peak_rss() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.flush();
  return static_cast<bool>(f);
}

// A size in KiB from /proc/self/status, by its key with the colon ("VmHWM:" the peak, "VmRSS:" now).
inline long proc_status_kib(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string k;
  long v = 0;
  while (f >> k) {
    if (k == key) {
      f >> v;
      return v;
    }
    f.ignore(1 << 12, '\n');
  }
  return 0;
}

// What `work` adds to the resident size of this process at its peak, in KiB (-1 where the system
// can't tell). Memory freed earlier but kept by the allocator is handed back first, or work that
// reuses it would seem to cost nothing.
template <class Work>
long added_peak_kib(Work&& work) {
  malloc_trim(0);
  long before = proc_status_kib("VmRSS:");
  if (!reset_peak_rss()) return -1;
  work();
  return proc_status_kib("VmHWM:") - before;
}

// Reads "--name=N" into out; false when arg is another argument.
inline bool take_size_flag(const char* arg, const char* name, std::size_t& out) {
  auto n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  out = std::strtoull(arg + n + 1, nullptr, 10);
  return true;
}

}  // namespace vesk::bench
