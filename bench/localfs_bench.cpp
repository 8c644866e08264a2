// localfs::scan of a large tree beside find(1), and localfs::sha256_file of a large file beside
// `openssl dgst -sha256` (the same SHA-256 code the engine uses, so the ratio shows the file
// reading around it), run in turns and reported as the median of the paired ratios (ours / theirs;
// below 1 is faster), with the peak memory of each side.
//
// Flags of our own (taken out before Google Benchmark sees the rest):
//   --tree-files=N   files in the scanned tree (default 100000)
//   --hash-mib=N     size of the hashed file in MiB (default 1024)
#include <benchmark/benchmark.h>

#include "bench_util.hpp"
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ignore.hpp"
#include "localfs.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::size_t g_tree_files = 100000;
std::size_t g_hash_mib = 1024;
fs::path g_work;

fs::path tree_root() {
  return g_work / "tree";
}
fs::path big_file() {
  return g_work / "big.bin";
}

// 100 files per folder, 10 folders per parent folder.
void make_tree() {
  if (fs::exists(tree_root())) return;
  std::size_t made = 0;
  for (std::size_t top = 0; made < g_tree_files; ++top) {
    for (std::size_t sub = 0; sub < 10 && made < g_tree_files; ++sub) {
      auto dir = tree_root() / ("dir" + std::to_string(top)) / ("sub" + std::to_string(sub));
      fs::create_directories(dir);
      for (std::size_t f = 0; f < 100 && made < g_tree_files; ++f, ++made) {
        auto p = dir / ("file" + std::to_string(f) + ".txt");
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        static const char kBytes[] = "xxxxxx";
        static_assert(sizeof kBytes - 1 >= 6);
        if (fd < 0 || ::write(fd, kBytes, f % 7) < 0) std::abort();
        ::close(fd);
      }
    }
  }
}

void make_big_file() {
  if (!fs::exists(big_file())) vesk::bench::write_random_file(big_file(), g_hash_mib << 20, 1);
}

// Runs a command with its output thrown away; aborts the benchmark when it fails.
void run_quiet(benchmark::State& state, std::vector<std::string> args) {
  if (!vesk::bench::run_command(args)) state.SkipWithError(("running " + args[0] + " failed").c_str());
}

using vesk::bench::Paired;

// The peak resident size of a command, in KiB, read from its /proc status while it runs (wait4
// would count the memory of this process, which the spawned child shares until its exec).
long peak_of(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  long peak = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    std::string status = "/proc/" + std::to_string(pid) + "/status";
    std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    for (int st = 0; ::waitpid(pid, &st, WNOHANG) == 0;) {
      // Until the exec the child still shows this process's memory.
      std::error_code ec;
      if (fs::read_symlink(exe, ec).filename() == args[0]) {
        std::FILE* f = std::fopen(status.c_str(), "r");
        char line[256];
        while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr)
          if (std::strncmp(line, "VmHWM:", 6) == 0) peak = std::max(peak, std::strtol(line + 6, nullptr, 10));
        if (f != nullptr) std::fclose(f);
      }
      ::usleep(1000);
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  return peak;
}

std::string mib(long kib) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(kib) / 1024.0);
  return buf;
}

void BM_ScanVsFind(benchmark::State& state) {
  make_tree();
  auto rules = vesk::IgnoreRules::load(tree_root());
  std::size_t items = 0;
  Paired paired;
  for (auto _ : state) {
    paired.turn(
        [&] {
          auto r = vesk::localfs::scan(tree_root(), "", rules);
          if (!r) {
            state.SkipWithError(r.error().display().c_str());
            return;
          }
          items = r->size();
        },
        [&] { run_quiet(state, {"find", tree_root().native(), "-printf", "%s %T@ %i\\n"}); });
  }
  // Memory, measured apart from the timed runs: what one scan adds to this process at its
  // peak (the list it returns included), and the peak of the whole find process.
  long scan_kib =
      std::max(0L, vesk::bench::added_peak_kib([&] { auto r = vesk::localfs::scan(tree_root(), "", rules); }));
  long find_kib = peak_of({"find", tree_root().native(), "-printf", "%s %T@ %i\\n"});
  state.counters["items"] = static_cast<double>(items);
  state.counters["scan_rss_MiB"] = static_cast<double>(scan_kib) / 1024.0;
  state.counters["find_rss_MiB"] = static_cast<double>(find_kib) / 1024.0;
  paired.report(state, "localfs::scan vs find TREE -printf '%s %T@ %i\\n'",
                "; memory: scan grows the process by " + mib(scan_kib) + ", find peaks at " + mib(find_kib));
}

void BM_HashVsOpensslDgst(benchmark::State& state) {
  make_big_file();
  Paired paired;
  for (auto _ : state) {
    paired.turn(
        [&] {
          auto r = vesk::localfs::sha256_file(big_file());
          if (!r) state.SkipWithError(r.error().display().c_str());
        },
        [&] { run_quiet(state, {"openssl", "dgst", "-sha256", big_file().native()}); });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_hash_mib * (1 << 20)));
  paired.report(state, "localfs::sha256_file vs openssl dgst -sha256");
}

BENCHMARK(BM_ScanVsFind)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(BM_HashVsOpensslDgst)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

using vesk::bench::take_size_flag;

}  // namespace

int main(int argc, char** argv) {
  if (!vesk::bench::initialize(argc, argv, {{"--tree-files", &g_tree_files}, {"--hash-mib", &g_hash_mib}})) return 1;

  vesk::bench::WorkDir work("localfs-bench");
  if (work.path().empty()) return 1;
  g_work = work.path();

  benchmark::RunSpecifiedBenchmarks();
  char heading[160];
  std::snprintf(heading, sizeof heading,
                "Tree of %zu files, file of %zu MiB; ratio = ours / theirs, median of pairs run in turns (below 1 is "
                "faster)",
                g_tree_files, g_hash_mib);
  vesk::bench::print_summary(heading);
  benchmark::Shutdown();

  return 0;
}
