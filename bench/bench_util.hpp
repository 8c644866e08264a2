// Shared pieces of the benchmarks: comparisons of our code with a reference run in turns and
// reported as the median of the paired ratios, a reporter that keeps each run's time for the
// same, peak memory readings, the size flags that shrink a benchmark for a quick check, the
// scratch folder, pseudo-random contents, quiet runs of reference commands and the CPU time of
// a process and of its threads.
#pragma once

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

extern char** environ;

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

// The smallest of ours[i] / theirs[i]: the pair least disturbed by other work on the machine.
inline double min_paired_ratio(const std::vector<double>& ours, const std::vector<double>& theirs) {
  double best = 0;
  for (std::size_t i = 0; i < std::min(ours.size(), theirs.size()); ++i)
    if (theirs[i] > 0 && (best == 0 || ours[i] / theirs[i] < best)) best = ours[i] / theirs[i];
  return best;
}

// The machine's load (1-minute average) and its processor count, for the summary: a ratio means
// little without it.
inline std::string machine_load() {
  double load[1] = {0};
  if (::getloadavg(load, 1) != 1) return "load unknown";
  char text[64];
  std::snprintf(text, sizeof text, "load %.2f on %ld cpus", load[0], ::sysconf(_SC_NPROCESSORS_ONLN));
  return text;
}

// The lines of every comparison, printed together at the end of a run.
inline std::vector<std::string>& summary() {
  static std::vector<std::string> lines;
  return lines;
}

// A goal a benchmark checks: one line "goal: met|NOT met | GOAL | FIGURE (load)", printed with the
// summary, which scripts/bench gathers at the end of a run.
inline void goal(const std::string& text, const std::string& figure, bool met) {
  summary().push_back("goal: " + std::string(met ? "met" : "NOT met") + " | " + text + " | " + figure + " (" +
                      machine_load() + ")");
}

inline void print_summary(const char* heading) {
  if (summary().empty()) return;
  std::printf("\n%s (%s)\n", heading, machine_load().c_str());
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
  double min_ratio() const { return min_paired_ratio(ours_, theirs_); }
  // The times of each side, in seconds, in the order the pairs ran.
  const std::vector<double>& ours() const { return ours_; }
  const std::vector<double>& theirs() const { return theirs_; }

  // Sets the counters and adds a summary line: "what  median ratio (min)  (ours ms vs theirs ms)"
  // and `extra`.
  void report(benchmark::State& state, const std::string& what, const std::string& extra = {}) {
    state.counters["ratio"] = ratio();
    state.counters["min_ratio"] = min_ratio();
    state.counters["ours_ms"] = median(ours_) * 1e3;
    state.counters["theirs_ms"] = median(theirs_) * 1e3;
    add_summary(what, extra);
  }
  // The summary line alone, for a comparison that isn't its benchmark's main figure.
  void add_summary(const std::string& what, const std::string& extra = {}) const {
    double r = ratio(), m = min_ratio(), a = median(ours_) * 1e3, b = median(theirs_) * 1e3;
    char line[1024];
    std::snprintf(line, sizeof line, "%-52s %.2fx median, %.2fx min  (%.1f ms vs %.1f ms, median of %zu pairs)%s",
                  what.c_str(), r, m, a, b, ours_.size(), extra.c_str());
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
  double min_ratio(const std::string& ours, const std::string& theirs) const {
    auto a = seconds.find(ours), b = seconds.find(theirs);
    if (a == seconds.end() || b == seconds.end()) return 0;
    return min_paired_ratio(a->second, b->second);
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

// What a /proc stat file says of a process ("/proc/PID/stat": every thread it ran, ended ones
// included) or of one thread ("/proc/PID/task/TID/stat").
struct ProcStat {
  std::string name;              // cut to 15 bytes by the system
  double cpu = 0;                // user and system time, in seconds
  unsigned long long start = 0;  // start time, in clock ticks after boot
};

inline std::optional<ProcStat> read_proc_stat(const std::filesystem::path& file) {
  std::ifstream f(file);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The name sits in parentheses and may itself hold spaces and parentheses.
  const auto open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open || close + 2 > text.size())
    return std::nullopt;
  ProcStat out;
  out.name = text.substr(open + 1, close - open - 1);
  std::istringstream in(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 22 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
    if (i == 22) out.start = std::stoull(field);
  }
  out.cpu = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return out;
}

// The threads of a process still running (0: this process), by thread id.
inline std::map<long, ProcStat> thread_stats(pid_t pid = 0) {
  std::map<long, ProcStat> out;
  const std::filesystem::path tasks = "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/task";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(tasks, ec)) {
    const long tid = std::strtol(e.path().filename().c_str(), nullptr, 10);
    if (auto s = read_proc_stat(e.path() / "stat")) out.emplace(tid, std::move(*s));
  }
  return out;
}

// The CPU time the threads named `name` used between two readings of thread_stats, in seconds;
// a thread first seen in `after` counts whole (it started in between).
inline double cpu_between(const std::map<long, ProcStat>& before, const std::map<long, ProcStat>& after,
                          const std::string& name) {
  double sum = 0;
  for (const auto& [tid, s] : after) {
    if (s.name != name) continue;
    const auto was = before.find(tid);
    sum += s.cpu - (was != before.end() && was->second.start == s.start ? was->second.cpu : 0.0);
  }
  return sum;
}

// The CPU time of this whole process so far (user and system, every thread, ended ones too), in seconds.
inline double process_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// Names the calling thread until restore() or the end of the scope. Threads started meanwhile keep
// the name (Linux copies it to a new thread), which tells a library's threads apart from the rest.
class ThreadNamed {
 public:
  explicit ThreadNamed(const char* name) {
    ::pthread_getname_np(::pthread_self(), old_, sizeof old_);
    ::pthread_setname_np(::pthread_self(), name);
  }
  ThreadNamed(const ThreadNamed&) = delete;
  ThreadNamed& operator=(const ThreadNamed&) = delete;
  ~ThreadNamed() { restore(); }
  void restore() {
    if (!restored_) ::pthread_setname_np(::pthread_self(), old_);
    restored_ = true;
  }

 private:
  char old_[16] = {};
  bool restored_ = false;
};

// Reads "--name=N" into out; false when arg is another argument.
inline bool take_size_flag(const char* arg, const char* name, std::size_t& out) {
  auto n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  out = std::strtoull(arg + n + 1, nullptr, 10);
  return true;
}

// Reads "--name=N,N,..." into out (appending each N above 0); false when arg is another argument.
inline bool take_size_list_flag(const char* arg, const char* name, std::vector<std::size_t>& out) {
  auto n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  out.clear();  // a list given replaces the default
  for (const char* at = arg + n + 1; *at != '\0';) {
    char* end = nullptr;
    const auto v = std::strtoull(at, &end, 10);
    if (end == at) break;
    if (v > 0) out.push_back(v);
    at = *end == ',' ? end + 1 : end;
  }
  return true;
}

// A size flag of a benchmark's own: "--name=N" sets *value.
struct SizeFlag {
  const char* name;
  std::size_t* value;
};

// Takes the size flags out of the arguments and hands the rest to Google Benchmark; false when
// an argument is neither's.
inline bool initialize(int argc, char** argv, std::initializer_list<SizeFlag> flags = {}) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    bool taken = false;
    for (const SizeFlag& f : flags) taken = taken || (i > 0 && take_size_flag(argv[i], f.name, *f.value));
    if (!taken) rest.push_back(argv[i]);
  }
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  return !benchmark::ReportUnrecognizedArguments(rest_argc, rest.data());
}

// Loopback requests go straight to the fake server, whatever proxy the shell names.
inline void drop_proxies() {
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(v);
}

// A fresh folder "vesk-NAME-XXXXXX" under $TMPDIR (else /tmp), removed with all it holds at the end.
class WorkDir {
 public:
  explicit WorkDir(const char* name) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vesk-" + name + "-XXXXXX";
    if (::mkdtemp(templ.data()) != nullptr) path_ = templ;
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  ~WorkDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // Empty when the folder couldn't be made.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Pseudo-random bytes (xorshift), the same for the same seed: contents that no layer can compress.
class RandomBytes {
 public:
  explicit RandomBytes(std::uint64_t seed) : x_(0x9E3779B97F4A7C15ull ^ (seed * 0x100000001B3ull)) {}
  void fill(char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; i += 8) {
      x_ ^= x_ << 13;
      x_ ^= x_ >> 7;
      x_ ^= x_ << 17;
      std::memcpy(data + i, &x_, std::min<std::size_t>(8, size - i));
    }
  }

 private:
  std::uint64_t x_;
};

inline std::string random_bytes(std::size_t size, std::uint64_t seed) {
  std::string s(size, '\0');
  RandomBytes(seed).fill(s.data(), size);
  return s;
}

// A file of `size` pseudo-random bytes, written a MiB at a time; aborts when it can't.
inline void write_random_file(const std::filesystem::path& p, std::size_t size, std::uint64_t seed) {
  RandomBytes random(seed);
  std::string block(std::min<std::size_t>(size, 1 << 20), '\0');
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  for (std::size_t at = 0; at < size; at += block.size()) {
    std::size_t n = std::min(block.size(), size - at);
    random.fill(block.data(), n);
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) std::abort();
  }
  ::close(fd);
}

// Runs a command found on PATH with its output going to `out`; true when it exits with 0.
inline bool run_command(std::vector<std::string> args, const std::filesystem::path& out = "/dev/null") {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  int status = 0;
  const bool ok = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0 &&
                  ::waitpid(pid, &status, 0) >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  posix_spawn_file_actions_destroy(&actions);
  return ok;
}

}  // namespace vesk::bench
