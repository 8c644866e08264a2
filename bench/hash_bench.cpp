// Hashing a folder's files through the engine's hashing pool beside OpenSSL's command-line tool
// run four at a time (find | xargs -P4 openssl dgst -sha256), for many 1 MiB files and for a few
// large ones, reported as ratios (ours / theirs; below 1 is faster), and the gain of 4 workers
// over 1. Both read from the page cache after the first run.
//
// Flags of our own (taken out before Google Benchmark sees the rest):
//   --small-files=N   files of 1 MiB (default 2000)
//   --big-files=N     large files (default 8)
//   --big-mib=N       size of each large file in MiB (default 256)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "engine/hashing.hpp"

using vesk::bench::Paired;

namespace {

namespace fs = std::filesystem;

std::size_t g_small_files = 2000;
std::size_t g_big_files = 8;
std::size_t g_big_mib = 256;
fs::path g_work;

struct Set {
  const char* name;
  std::vector<std::string> rels;
};
Set g_small{"small", {}}, g_big{"big", {}};

void make_sets() {
  if (!g_small.rels.empty()) return;
  for (std::size_t i = 0; i < g_small_files; ++i) {
    auto rel = "small/d" + std::to_string(i / 100) + "/f" + std::to_string(i);
    fs::create_directories((g_work / rel).parent_path());
    vesk::bench::write_random_file(g_work / rel, 1 << 20, i);
    g_small.rels.push_back(rel);
  }
  fs::create_directories(g_work / "big");
  for (std::size_t i = 0; i < g_big_files; ++i) {
    auto rel = "big/f" + std::to_string(i);
    vesk::bench::write_random_file(g_work / rel, g_big_mib << 20, 100000 + i);
    g_big.rels.push_back(rel);
  }
}

std::size_t bytes_of(const Set& s) {
  return s.rels.size() * (&s == &g_small ? 1 : g_big_mib) * (1 << 20);
}

// Hashes every file of the set through a pool of `workers`; false (and the benchmark skipped)
// on a failure.
bool hash_set(benchmark::State& state, const Set& set, vesk::HashingPool& pool) {
  vesk::BlockingTasks<std::string> tasks(pool);
  for (std::size_t i = 0; i < set.rels.size(); ++i)
    tasks.add(i, [&, i](const std::atomic<bool>& stop) {
      return vesk::engine::hash_blocking(g_work, set.rels[i], std::nullopt, &stop);
    });
  while (auto done = tasks.next()) {
    if (!done->second) {
      state.SkipWithError(done->second.error().display().c_str());
      return false;
    }
    benchmark::DoNotOptimize(done->second->data());
  }
  return true;
}

void openssl_set(benchmark::State& state, const Set& set) {
  std::string script = "find '" + (g_work / set.name).native() +
                       "' -type f -print0 | xargs -0 -P4 -n 64 openssl dgst -sha256 > /dev/null";
  if (!vesk::bench::run_command({"sh", "-c", script})) state.SkipWithError("find | xargs openssl failed");
}

std::string describe(const Set& set) {
  return set.name == std::string("small")
             ? std::to_string(g_small_files) + " files of 1 MiB"
             : std::to_string(g_big_files) + " files of " + std::to_string(g_big_mib) + " MiB";
}

// The pool of 4 beside four openssl processes at a time.
void pool_vs_openssl(benchmark::State& state, const Set& set) {
  make_sets();
  vesk::HashingPool pool(4);
  Paired paired;
  for (auto _ : state) paired.turn([&] { hash_set(state, set, pool); }, [&] { openssl_set(state, set); });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_of(set)));
  paired.report(state, describe(set) + ": pool of 4 vs xargs -P4 openssl dgst");
}

// One worker beside four: the ratio is the gain of the four.
void one_vs_four(benchmark::State& state, const Set& set) {
  make_sets();
  vesk::HashingPool one(1), four(4);
  Paired paired;
  for (auto _ : state) paired.turn([&] { hash_set(state, set, one); }, [&] { hash_set(state, set, four); });
  paired.report(state, describe(set) + ": 1 worker vs 4 (the gain of 4)");
}

void BM_SmallFilesVsOpenssl(benchmark::State& state) {
  pool_vs_openssl(state, g_small);
}
void BM_BigFilesVsOpenssl(benchmark::State& state) {
  pool_vs_openssl(state, g_big);
}
void BM_SmallFilesOneVsFour(benchmark::State& state) {
  one_vs_four(state, g_small);
}
void BM_BigFilesOneVsFour(benchmark::State& state) {
  one_vs_four(state, g_big);
}

BENCHMARK(BM_SmallFilesVsOpenssl)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BigFilesVsOpenssl)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SmallFilesOneVsFour)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BigFilesOneVsFour)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

using vesk::bench::take_size_flag;

}  // namespace

int main(int argc, char** argv) {
  if (!vesk::bench::initialize(argc, argv, {{"--small-files", &g_small_files}, {"--big-files", &g_big_files}, {"--big-mib", &g_big_mib}})) return 1;

  vesk::bench::WorkDir work("hash-bench");
  if (work.path().empty()) return 1;
  g_work = work.path();

  benchmark::RunSpecifiedBenchmarks();
  vesk::bench::print_summary(
      "Hashing every file of a folder; ratio = ours / theirs, median of pairs run in turns (below 1 is "
      "faster; "
      "for 1 vs 4 workers, the gain of 4)");
  benchmark::Shutdown();

  return 0;
}
