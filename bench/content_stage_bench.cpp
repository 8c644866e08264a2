// The content stage of a pass: hashing 1,000 files of 1 MiB (no cache, no synced row) beside
// `openssl dgst -sha256` run with as many parallel workers as the engine reads files at once, and
// the stage over a pair of 100,000 synced, unchanged files (the scan and the stage, nothing read)
// beside `find` over the same folder. Both reported as ratios (ours / theirs; below 1 is faster).
//
// Flags of our own (taken out before Google Benchmark sees the rest):
//   --hash-files=N     files of 1 MiB to hash (default 1000)
//   --synced-files=N   synced files for the unchanged stage (default 100000)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "engine/engine.hpp"
#include "engine/gathered.hpp"
#include "engine/hashing.hpp"
#include "localfs.hpp"

using vesk::bench::Paired;

namespace {

namespace fs = std::filesystem;

std::size_t g_hash_files = 1000;
std::size_t g_synced_files = 100000;
fs::path g_work;

// A folder of `n` files of `bytes` each, 1,000 to a subfolder; made once.
fs::path make_folder(const char* name, std::size_t n, std::size_t bytes) {
  auto root = g_work / name;
  if (fs::exists(root)) return root;
  for (std::size_t i = 0; i < n; ++i) {
    auto p = root / ("d" + std::to_string(i / 1000)) / ("f" + std::to_string(i));
    if (i % 1000 == 0) fs::create_directories(p.parent_path());
    vesk::bench::write_random_file(p, bytes, i);
  }
  // Files changed within the last second would be put off as still being written.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  return root;
}

bool run_shell(const std::string& script) { return vesk::bench::run_command({"sh", "-c", script}); }

// An engine over a state folder of its own with one pair at `root`; the server is never asked.
vesk::Engine make_engine(const fs::path& root, const char* state_name) {
  vesk::AgentConfig config;
  config.server_url = "http://127.0.0.1:9";
  config.device_id = "0123456789abcdef";
  vesk::PairConfig pair;
  pair.id = "p";
  pair.local_path = root;
  pair.remote_path = "/P";
  config.pairs.push_back(pair);
  vesk::EngineOptions options;
  options.data_dir = g_work / state_name;
  auto made = vesk::Engine::create(config, "token", options);
  if (!made) std::abort();
  return std::move(made->engine);
}

vesk::LocalMap scan(const fs::path& root) {
  vesk::LocalMap local;
  vesk::engine::merge_local_entries(local, vesk::localfs::scan(root, "", vesk::IgnoreRules::load(root)).value());
  return local;
}

void BM_HashingVsOpenssl(benchmark::State& state) {
  auto root = make_folder("hash", g_hash_files, 1 << 20);
  auto engine = make_engine(root, "hash-state");
  const auto workers = engine.hashing_pool().workers();
  const std::string openssl = "find '" + root.native() + "' -type f -print0 | xargs -0 -P" + std::to_string(workers) +
                              " -n 16 openssl dgst -sha256 > /dev/null";
  const vesk::BaseMap base;
  Paired paired;
  int turn = 0;
  for (auto _ : state) {
    // A pair id of its own each turn: no cached hash spares a file.
    auto pair = engine.pairs[0].config;
    pair.id = "p" + std::to_string(turn++);
    paired.turn(
        [&] {
          auto local = scan(root);
          std::vector<vesk::DeferredItem> deferred;
          if (!engine.hash_changed(pair, base, local, deferred) || !deferred.empty())
            state.SkipWithError("the content stage failed or put files off");
        },
        [&] {
          if (!run_shell(openssl)) state.SkipWithError("find | xargs openssl failed");
        });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_hash_files * (1 << 20)));
  paired.report(state, std::to_string(g_hash_files) + " files of 1 MiB: content stage vs xargs -P" +
                           std::to_string(workers) + " openssl dgst");
}

void BM_UnchangedVsFind(benchmark::State& state) {
  auto root = make_folder("synced", g_synced_files, 16);
  auto engine = make_engine(root, "synced-state");
  vesk::BaseMap base;
  for (const auto& item : scan(root)) {
    vesk::BaseItem b;
    b.rel = item.rel;
    b.kind = item.is_dir ? vesk::ItemKind::Dir : vesk::ItemKind::File;
    b.size = static_cast<std::int64_t>(item.size);
    b.mtime = item.mtime;
    base.put(std::move(b));
  }
  const std::string find = "find '" + root.native() + "' -printf '%s %T@ %p\\n' > /dev/null";
  Paired paired;
  for (auto _ : state) {
    paired.turn(
        [&] {
          auto local = scan(root);
          std::vector<vesk::DeferredItem> deferred;
          if (!engine.hash_changed(engine.pairs[0].config, base, local, deferred) || !deferred.empty())
            state.SkipWithError("the content stage failed or put files off");
        },
        [&] {
          if (!run_shell(find)) state.SkipWithError("find failed");
        });
  }
  paired.report(state, std::to_string(g_synced_files) + " synced files unchanged: scan and content stage vs find");
}

BENCHMARK(BM_HashingVsOpenssl)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_UnchangedVsFind)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

using vesk::bench::take_size_flag;

}  // namespace

int main(int argc, char** argv) {
  if (!vesk::bench::initialize(argc, argv, {{"--hash-files", &g_hash_files}, {"--synced-files", &g_synced_files}})) return 1;

  vesk::bench::WorkDir work("content-bench");
  if (work.path().empty()) return 1;
  g_work = work.path();

  benchmark::RunSpecifiedBenchmarks();
  vesk::bench::print_summary("The content stage of a pass; ratio = ours / theirs, median of pairs run in turns "
                             "(below 1 is faster)");
  benchmark::Shutdown();

  return 0;
}
