// The engine idle after a large first sync, in a process of its own: this build's vesk-headless
// uploads a pair of small files to the fake server held by this process, goes quiet, and its
// resident size is read then and over the idle time that follows (the run loop hands freed heap
// back a few seconds after a cycle); what the first sync cost (CPU per file, of the engine's thread
// and of the whole process, and the peak resident size) is printed beside it. The server holds
// every file's content, so it must not live in the process whose memory is read.
//
// Flags of our own (taken out before Google Benchmark sees the rest):
//   --synced-files=N   files in the pair (default 100000)
//   --idle-seconds=N   how long the quiet engine is watched (default 40)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "config.hpp"
#include "fake_server.hpp"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

std::size_t g_files = 100000;
std::size_t g_idle_seconds = 40;
fs::path g_work;

std::string rel_of(std::size_t i) { return "d" + std::to_string(i / 1000) + "/f" + std::to_string(i); }

// `n` files of 16 bytes, 1,000 to a folder, an hour old (no wait for files still being written).
void make_files(const fs::path& root, std::size_t n) {
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (std::size_t i = 0; i < n; ++i) {
    const auto p = root / rel_of(i);
    if (i % 1000 == 0) fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << "file " << (i + 1'000'000'000'000);
    fs::last_write_time(p, old);
  }
}

// A field of /proc/PID/status in KiB ("VmRSS:", "VmHWM:"); 0 when unreadable.
long status_kib(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(key)) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  return 0;
}

// The process's CPU time so far (user and system, every thread it ran), in seconds.
double cpu_seconds(pid_t pid) {
  auto s = vesk::bench::read_proc_stat("/proc/" + std::to_string(pid) + "/stat");
  return s ? s->cpu : 0;
}

// The CPU time of the engine's run-loop thread so far, in seconds. Its workers are started by it and
// carry its name too (cut by the system to 15 bytes); the loop's thread is the first of them.
double engine_thread_cpu(pid_t pid) {
  std::optional<vesk::bench::ProcStat> first;
  for (auto& [tid, s] : vesk::bench::thread_stats(pid))
    if (s.name == "vesk-sync-engin" && (!first || s.start < first->start)) first = s;
  return first ? first->cpu : 0;
}

// vesk-headless on a state folder: commands on its input, probe answers read from its output
// (status lines are drained), its log in the work folder.
class Headless {
 public:
  Headless(const fs::path& state, const std::string& token) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string log = (g_work / "engine.log").native();
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<std::string> args{VESK_HEADLESS_PATH, state.native()};
    std::vector<std::string> env{"VESK_TOKEN=" + token};
    for (char** e = environ; *e != nullptr; ++e)
      if (!std::string_view(*e).starts_with("VESK_")) env.emplace_back(*e);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    reader_ = std::thread([this, fd = out[0]] { read(fd); });
  }
  ~Headless() {
    if (pid_ > 0) {
      send("stop");
      int status = 0;
      for (int i = 0; i < 300 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    ::close(in_);
    if (reader_.joinable()) reader_.join();
  }
  pid_t pid() const { return pid_; }

  // The loop asleep with nothing it could run and a first sync stamped, by its own probe.
  bool quiet() {
    std::unique_lock lock(mu_);
    probes_.clear();
    lock.unlock();
    send("probe");
    lock.lock();
    if (!cv_.wait_for(lock, std::chrono::seconds(60), [&] { return !probes_.empty() || eof_; }) || probes_.empty())
      return false;
    std::istringstream in(probes_.front().substr(6));
    unsigned long long waits = 0;
    int waiting = 0, runnable = 0;
    long long next_due = 0;
    in >> waits >> waiting >> runnable >> next_due;
    std::string status;
    std::getline(in >> std::ws, status);
    return waiting != 0 && runnable == 0 && status.find("\"lastSync\":null") == std::string::npos &&
           status.find("\"busy\":false") != std::string::npos;
  }
  bool ended() {
    std::lock_guard lock(mu_);
    return eof_;
  }

 private:
  void send(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(in_, text.data(), text.size()) < 0) return;
  }
  void read(int fd) {
    std::string pending;
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        if (pending.starts_with("probe ")) {
          std::lock_guard lock(mu_);
          probes_.push_back(pending.substr(0, nl));
          cv_.notify_all();
        }
        pending.erase(0, nl + 1);
      }
    }
    ::close(fd);
    std::lock_guard lock(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int in_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> probes_;
  bool eof_ = false;
};

void BM_IdleAfterFirstSync(benchmark::State& state) {
  const fs::path local = g_work / "pair";
  make_files(local, g_files);
  vesk::fake::FakeServer server;
  server.add_account("ann", "secret");
  const std::string token = server.issue_token("ann");
  server.store().mkdirs("/Idle");
  const fs::path state_dir = g_work / "state";
  fs::create_directories(state_dir);
  fs::permissions(state_dir, fs::perms::owner_all);
  vesk::AgentConfig cfg;
  cfg.server_url = server.url();
  cfg.username = "ann";
  cfg.device_id = "0123456789abcdef";
  cfg.device_name = "bench";
  vesk::PairConfig pc;
  pc.id = "p";
  pc.local_path = local;
  pc.remote_path = "/Idle";
  cfg.pairs.push_back(pc);
  if (!cfg.save(state_dir)) {
    state.SkipWithError("config.json could not be written");
    return;
  }

  for (auto _ : state) {
    Headless engine(state_dir, token);
    const auto start = Steady::now();
    // Quiet, and the server holds every file.
    bool synced = false;
    while (!synced && !engine.ended() && Steady::now() - start < std::chrono::hours(1)) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (!engine.quiet()) continue;
      synced = true;
      for (std::size_t i = 0; synced && i < g_files; ++i) synced = server.store().stat("/Idle/" + rel_of(i)).has_value();
    }
    const double sync_s = std::chrono::duration<double>(Steady::now() - start).count();
    if (!synced) {
      state.SkipWithError("the engine never synced every file and went quiet");
      return;
    }
    const long at_quiet = status_kib(engine.pid(), "VmRSS:");
    const double cpu0 = cpu_seconds(engine.pid());
    const double sync_thread_ms = engine_thread_cpu(engine.pid()) * 1e3 / static_cast<double>(g_files);
    const double sync_process_ms = cpu0 * 1e3 / static_cast<double>(g_files);
    const long sync_peak = status_kib(engine.pid(), "VmHWM:");
    // Watched over the idle time; the last third's largest reading is the idle size.
    long idle = 0;
    for (std::size_t s = 1; s <= g_idle_seconds; ++s) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (s * 3 > g_idle_seconds * 2) idle = std::max(idle, status_kib(engine.pid(), "VmRSS:"));
    }
    const double idle_cpu = (cpu_seconds(engine.pid()) - cpu0) / static_cast<double>(g_idle_seconds);
    const long peak = status_kib(engine.pid(), "VmHWM:");
    state.counters["idle_rss_mib"] = static_cast<double>(idle) / 1024;
    state.counters["peak_rss_mib"] = static_cast<double>(peak) / 1024;
    char line[400];
    std::snprintf(line, sizeof line,
                  "%zu files synced in %.0f s, then idle %zu s: RSS %.1f MB idle (%.1f MiB; %.1f MiB when quiet, "
                  "peak %.1f MiB), %.2f%% of a core; goal: under 60 MB",
                  g_files, sync_s, g_idle_seconds, static_cast<double>(idle) * 1024 / 1e6,
                  static_cast<double>(idle) / 1024, static_cast<double>(at_quiet) / 1024,
                  static_cast<double>(peak) / 1024, idle_cpu * 100);
    vesk::bench::summary().push_back(line);
    std::snprintf(line, sizeof line,
                  "first sync of %zu files: CPU per file %.3f ms on the engine's thread, %.3f ms in the whole "
                  "process; peak RSS %.1f MiB",
                  g_files, sync_thread_ms, sync_process_ms, static_cast<double>(sync_peak) / 1024);
    vesk::bench::summary().push_back(line);
    const double idle_mb = static_cast<double>(idle) * 1024 / 1e6;
    std::snprintf(line, sizeof line, "%.1f MB (%.1f MiB) resident, %.2f%% of a core, one run", idle_mb,
                  static_cast<double>(idle) / 1024, idle_cpu * 100);
    vesk::bench::goal("RSS under 60 MB idle at " + std::to_string(g_files) + " synced files", line, idle_mb < 60.0);
  }
}

BENCHMARK(BM_IdleAfterFirstSync)->UseRealTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (!vesk::bench::initialize(argc, argv, {{"--synced-files", &g_files}, {"--idle-seconds", &g_idle_seconds}}))
    return 1;
  vesk::bench::drop_proxies();
  ::signal(SIGPIPE, SIG_IGN);
  vesk::bench::WorkDir work("idle-bench");
  if (work.path().empty()) return 1;
  g_work = work.path();

  benchmark::RunSpecifiedBenchmarks();
  vesk::bench::print_summary("The engine idle after a first sync, in its own process");
  benchmark::Shutdown();
  return 0;
}
