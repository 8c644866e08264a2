// localfs::scan of a large tree beside find(1), and localfs::sha256_file of a large file beside
// sha256sum(1), reported as ratios (ours / theirs; below 1 is faster).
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
        if (fd < 0 || ::write(fd, "x", f % 7) < 0) std::abort();
        ::close(fd);
      }
    }
  }
}

void make_big_file() {
  if (fs::exists(big_file())) return;
  std::vector<std::uint64_t> block((1 << 20) / sizeof(std::uint64_t));
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  int fd = ::open(big_file().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  for (std::size_t mib = 0; mib < g_hash_mib; ++mib) {
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    if (::write(fd, block.data(), 1 << 20) != (1 << 20)) std::abort();
  }
  ::close(fd);
}

// Runs a command with its output thrown away; aborts the benchmark when it fails.
void run_quiet(benchmark::State& state, std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int status = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0 ||
      ::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    state.SkipWithError(("running " + args[0] + " failed").c_str());
  posix_spawn_file_actions_destroy(&actions);
}

void BM_LocalfsScan(benchmark::State& state) {
  make_tree();
  auto rules = vesk::IgnoreRules::load(tree_root());
  std::size_t items = 0;
  for (auto _ : state) {
    auto r = vesk::localfs::scan(tree_root(), "", rules);
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      break;
    }
    items = r->size();
    benchmark::DoNotOptimize(items);
  }
  state.counters["items"] = static_cast<double>(items);
}

void BM_FindPrintf(benchmark::State& state) {
  make_tree();
  for (auto _ : state) run_quiet(state, {"find", tree_root().native(), "-printf", "%s %T@ %i\\n"});
}

void BM_LocalfsSha256File(benchmark::State& state) {
  make_big_file();
  for (auto _ : state) {
    auto r = vesk::localfs::sha256_file(big_file());
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_hash_mib * (1 << 20)));
}

void BM_Sha256sum(benchmark::State& state) {
  make_big_file();
  for (auto _ : state) run_quiet(state, {"sha256sum", big_file().native()});
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_hash_mib * (1 << 20)));
}

BENCHMARK(BM_LocalfsScan)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_FindPrintf)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_LocalfsSha256File)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Sha256sum)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

using vesk::bench::RatioReporter;
using vesk::bench::take_size_flag;

void print_ratio(const std::map<std::string, double>& s, const char* ours, const char* theirs,
                 const char* what) {
  auto a = s.find(ours), b = s.find(theirs);
  if (a == s.end() || b == s.end() || b->second <= 0) return;
  std::printf("%-58s %.2fx  (%.1f ms vs %.1f ms)\n", what, a->second / b->second, a->second * 1e3,
              b->second * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && (take_size_flag(argv[i], "--tree-files", g_tree_files) ||
                  take_size_flag(argv[i], "--hash-mib", g_hash_mib)))
      continue;
    rest.push_back(argv[i]);
  }
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_argc, rest.data())) return 1;

  const char* tmp = std::getenv("TMPDIR");
  std::string templ =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vesk-localfs-bench-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) return 1;
  g_work = templ;

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nTree of %zu files, file of %zu MiB; ratio = ours / theirs (below 1 is faster)\n",
              g_tree_files, g_hash_mib);
  print_ratio(reporter.seconds, "BM_LocalfsScan", "BM_FindPrintf",
              "localfs::scan vs find TREE -printf '%s %T@ %i\\n'");
  print_ratio(reporter.seconds, "BM_LocalfsSha256File", "BM_Sha256sum", "localfs::sha256_file vs sha256sum");
  benchmark::Shutdown();

  std::error_code ec;
  fs::remove_all(g_work, ec);
  return 0;
}
