// The watcher beside inotifywait (inotify-tools) on the same tree:
//   - arming: the time to watch a tree of 100,000 files in 1,000 folders, against inotifywait -r
//     until it says "Watches established.";
//   - latency: from a write to its batch in the queue (p50, p95), less the 400 ms debounce window,
//     against the time inotifywait -m takes to print the write's event;
//   - idle: the watcher's resident memory and CPU time over 60 s on that tree, against
//     inotifywait -m's.
//
// Flags of our own (taken out before Google Benchmark sees the rest):
//   --tree-files=N     files in the tree (default 100000)
//   --tree-folders=N   folders in the tree (default 1000)
//   --writes=N         writes timed for the latency (default 20)
//   --idle-seconds=N   length of the idle watch (default 60)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "engine/watcher.hpp"
#include "util/bounded_queue.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::size_t g_files = 100000;
std::size_t g_folders = 1000;
std::size_t g_writes = 20;
std::size_t g_idle_seconds = 60;
fs::path g_work;

struct Summary {
  double ours_p50 = -1, ours_p95 = -1, theirs_p50 = -1, theirs_p95 = -1;  // ms
  double ours_cpu = -1, theirs_cpu = -1;                                  // ms over the idle watch
  long ours_rss = -1, theirs_rss = -1;                                    // KiB
} g_summary;

fs::path tree() { return g_work / "tree"; }

// The folders of the tree: a first level, each holding the same number of subfolders.
std::vector<fs::path> tree_folders() {
  std::size_t tops = std::max<std::size_t>(1, g_folders / 25);
  std::size_t subs = g_folders > tops ? (g_folders - tops) / tops : 0;
  std::vector<fs::path> out;
  for (std::size_t t = 0; t < tops; ++t) {
    out.push_back(tree() / ("dir" + std::to_string(t)));
    for (std::size_t s = 0; s < subs; ++s) out.push_back(tree() / ("dir" + std::to_string(t)) / ("sub" + std::to_string(s)));
  }
  return out;
}

void make_tree() {
  if (fs::exists(tree())) return;
  auto folders = tree_folders();
  for (const auto& f : folders) fs::create_directories(f);
  for (std::size_t i = 0; i < g_files; ++i) {
    auto p = folders[i % folders.size()] / ("file" + std::to_string(i) + ".txt");
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, "x", 1) != 1) std::abort();
    ::close(fd);
  }
}

void append(const fs::path& p) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << 'x';
}

// A file deep in the tree for the n-th timed write.
fs::path write_target(std::size_t n) {
  auto folders = tree_folders();
  return folders[(n * 7919) % folders.size()] / ("written" + std::to_string(n) + ".txt");
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// inotifywait running with its standard output and error read through pipes.
class Inotifywait {
 public:
  explicit Inotifywait(std::vector<std::string> args) {
    args.insert(args.begin(), "inotifywait");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Inotifywait() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  Inotifywait(const Inotifywait&) = delete;
  Inotifywait& operator=(const Inotifywait&) = delete;

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool await_established() { return await_line(err_, err_text_, "Watches established."); }
  bool await_output(const std::string& line) { return await_line(out_, out_text_, line); }

 private:
  // Reads until a whole line equal to `want` arrived; false after 120 s or at the end of output.
  static bool await_line(int fd, std::string& text, const std::string& want) {
    auto guard = Clock::now() + 120s;
    while (Clock::now() < guard) {
      for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n')) {
        bool hit = text.compare(0, nl, want) == 0;
        text.erase(0, nl + 1);
        if (hit) return true;
      }
      struct pollfd p = {fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      text.append(buf, static_cast<std::size_t>(n));
    }
    return false;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string out_text_, err_text_;
};

struct Rig {
  std::shared_ptr<vesk::BoundedQueue<vesk::WatchBatch>> queue =
      std::make_shared<vesk::BoundedQueue<vesk::WatchBatch>>(vesk::kWatchQueueCapacity);
  std::unique_ptr<vesk::Watcher> watcher;

  bool start() {
    auto q = queue;
    auto w = vesk::Watcher::create([q](vesk::WatchBatch b, std::stop_token stop) { return q->push(std::move(b), stop); });
    if (!w) return false;
    watcher = std::move(*w);
    return static_cast<bool>(watcher->watch(tree()));
  }
  // Waits for a batch naming `path`.
  bool await(const fs::path& path) {
    auto guard = Clock::now() + 30s;
    while (Clock::now() < guard) {
      auto b = queue->pop_until(Clock::now() + 100ms);
      if (!b) continue;
      for (const auto& e : b->events)
        if (std::find(e.paths.begin(), e.paths.end(), path) != e.paths.end()) return true;
    }
    return false;
  }
};

long rss_kib(pid_t pid) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// Time on a CPU of the thread (or single-threaded process) whose /proc folder this is, from the
// scheduler's own nanosecond count rather than the sampled user and system ticks.
double cpu_ms(const fs::path& proc) {
  std::ifstream in(proc / "schedstat");
  double ns = -1;
  in >> ns;
  return ns < 0 ? -1 : ns / 1e6;
}

// The watcher's own thread, found by its name.
fs::path watcher_thread() {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("vesk-sync-watch")) return task.path();
  }
  return {};
}

// Arming the tree, ours and inotifywait -r's in turns; each is torn down outside the timed part.
void BM_ArmTree(benchmark::State& state) {
  make_tree();
  vesk::bench::Paired paired;
  std::size_t folders = 0;
  for (auto _ : state) {
    std::optional<Rig> rig;
    std::optional<Inotifywait> iw;
    paired.turn(
        [&] {
          rig.emplace();
          if (!rig->start()) state.SkipWithError("can't watch the tree");
        },
        [&] {
          iw.emplace(std::vector<std::string>{"-r", "-e", "modify", tree().native()});
          if (!iw->running() || !iw->await_established()) state.SkipWithError("inotifywait -r didn't establish its watches");
        });
    if (rig->watcher) folders = rig->watcher->watched_folders();
  }
  state.counters["folders"] = static_cast<double>(folders);
  paired.report(state, "arming the tree: watcher vs inotifywait -r");
}

// One write seen by both, from the same instant: our batch in the queue (less the debounce
// window) and inotifywait -m's line.
void BM_WriteToBatch(benchmark::State& state) {
  make_tree();
  for (auto _ : state) {
    Rig rig;
    Inotifywait iw({"-m", "-r", "-e", "close_write", "--format", "%w%f", tree().native()});
    if (!rig.start() || !iw.running() || !iw.await_established()) {
      state.SkipWithError("can't watch the tree");
      break;
    }
    std::vector<double> ours, theirs;
    std::mt19937 rng(7);
    for (std::size_t i = 0; i < g_writes; ++i) {
      // Writes fall anywhere between two of the debouncer's looks, as a user's would.
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 100'000)(rng)));
      auto target = write_target(i);
      auto t0 = Clock::now();
      append(target);
      if (!iw.await_output(target.native())) {
        state.SkipWithError("inotifywait never printed the write");
        return;
      }
      theirs.push_back(ms_since(t0));
      if (!rig.await(target)) {
        state.SkipWithError("a write never arrived");
        return;
      }
      ours.push_back(ms_since(t0) - 400.0);
      fs::remove(target);
    }
    g_summary.ours_p50 = percentile(ours, 0.5);
    g_summary.ours_p95 = percentile(ours, 0.95);
    g_summary.theirs_p50 = percentile(theirs, 0.5);
    g_summary.theirs_p95 = percentile(theirs, 0.95);
  }
  state.counters["ours_p50_ms_less_400"] = g_summary.ours_p50;
  state.counters["ours_p95_ms_less_400"] = g_summary.ours_p95;
  state.counters["theirs_p50_ms"] = g_summary.theirs_p50;
  state.counters["theirs_p95_ms"] = g_summary.theirs_p95;
  char line[256];
  std::snprintf(line, sizeof line, "%-52s p50 %.1f ms, p95 %.1f ms  vs  p50 %.1f ms, p95 %.1f ms (%zu writes)",
                "write to batch, less 400 ms: watcher vs inotifywait", g_summary.ours_p50, g_summary.ours_p95,
                g_summary.theirs_p50, g_summary.theirs_p95, g_writes);
  vesk::bench::summary().push_back(line);
}

// Both watch the tree side by side and nothing happens in it.
void BM_IdleWatch(benchmark::State& state) {
  make_tree();
  for (auto _ : state) {
    long rss_before = rss_kib(0);
    Rig rig;
    if (!rig.start()) {
      state.SkipWithError("can't watch the tree");
      break;
    }
    g_summary.ours_rss = rss_kib(0) - rss_before;
    Inotifywait iw({"-m", "-r", "-e", "close_write", tree().native()});
    if (!iw.running() || !iw.await_established()) {
      state.SkipWithError("inotifywait -m didn't establish its watches");
      break;
    }
    auto ours = watcher_thread();
    auto theirs = fs::path("/proc") / std::to_string(iw.pid());
    double ours0 = cpu_ms(ours), theirs0 = cpu_ms(theirs);
    std::this_thread::sleep_for(std::chrono::seconds(g_idle_seconds));
    g_summary.ours_cpu = cpu_ms(ours) - ours0;
    g_summary.theirs_cpu = cpu_ms(theirs) - theirs0;
    g_summary.theirs_rss = rss_kib(iw.pid());
  }
  state.counters["ours_cpu_ms"] = g_summary.ours_cpu;
  state.counters["theirs_cpu_ms"] = g_summary.theirs_cpu;
  state.counters["ours_rss_kib"] = static_cast<double>(g_summary.ours_rss);
  state.counters["theirs_rss_kib"] = static_cast<double>(g_summary.theirs_rss);
  char line[256];
  std::snprintf(line, sizeof line, "%-52s CPU %.2f ms, RSS +%ld KiB  vs  CPU %.2f ms, RSS %ld KiB (%zu s)",
                "idle watch: watcher thread vs inotifywait -m", g_summary.ours_cpu, g_summary.ours_rss,
                g_summary.theirs_cpu, g_summary.theirs_rss, g_idle_seconds);
  vesk::bench::summary().push_back(line);
}

BENCHMARK(BM_ArmTree)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK(BM_WriteToBatch)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_IdleWatch)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (!vesk::bench::initialize(argc, argv, {{"--tree-files", &g_files}, {"--tree-folders", &g_folders}, {"--writes", &g_writes}, {"--idle-seconds", &g_idle_seconds}})) return 1;

  vesk::bench::WorkDir work("watcher-bench");
  if (work.path().empty()) return 1;
  g_work = work.path();

  benchmark::RunSpecifiedBenchmarks();
  char heading[160];
  std::snprintf(heading, sizeof heading,
                "Tree of %zu files in %zu folders; ratio = ours / theirs, median of pairs run in turns (below 1 is "
                "faster)",
                g_files, tree_folders().size() + 1);
  vesk::bench::print_summary(heading);
  benchmark::Shutdown();

  return 0;
}
