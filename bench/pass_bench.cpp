// A whole sync pass with nothing to do over a pair of 100,000 synced, unchanged files (the root
// checks, the move gather, the content gather, both plans, the end of the pass) beside `find`
// listing the same folder with each file's size and time. Reported as a ratio (ours / theirs;
// below 1 is faster). The server is never asked: a pass with nothing to do sends no request.
//
// Run at a small size first and then at the full one, to show whether the cost per item stays
// flat as the pair grows. The cost per item leaves out what each side spends on an empty pair (for
// find, starting the shell and find; for us, the pass's fixed work), timed after every pair: at
// 10,000 files starting find is a fifth of find's time and would pass for a per-item cost.
//
// Flags of our own (taken out before Google Benchmark sees the rest):
//   --synced-files=N   synced files in the pair at the full size (default 100000)
//   --smallest=N       the small size (default 10000; 0 runs the full size only)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "engine/engine.hpp"
#include "localfs.hpp"
#include "model.hpp"

using vesk::bench::Paired;

namespace {

namespace fs = std::filesystem;

std::size_t g_synced_files = 100000;
std::size_t g_smallest = 10000;
fs::path g_work;

// Per size: the medians of a pass and of find, per item (µs), less each side's cost over an empty
// pair.
struct PerItem {
  std::size_t files;
  double ours_us, find_us, ratio, min_ratio;
};

// The median of each time less the empty pair's time of the same turn.
double median_net(const std::vector<double>& times, const std::vector<double>& empty) {
  std::vector<double> net;
  for (std::size_t i = 0; i < times.size() && i < empty.size(); ++i) net.push_back(times[i] - empty[i]);
  return vesk::bench::median(std::move(net));
}

double seconds_of(auto&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
std::vector<PerItem> g_per_item;

// `n` files of 16 bytes, 1,000 to a subfolder.
fs::path make_folder(std::size_t n) {
  auto root = g_work / ("pair-" + std::to_string(n));
  fs::create_directories(root);
  for (std::size_t i = 0; i < n; ++i) {
    auto p = root / ("d" + std::to_string(i / 1000)) / ("f" + std::to_string(i));
    if (i % 1000 == 0) fs::create_directories(p.parent_path());
    const std::string body = "file " + std::to_string(i + 1'000'000'000'000);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) std::abort();
    ::close(fd);
  }
  return root;
}

bool run_shell(const std::string& script) { return vesk::bench::run_command({"sh", "-c", script}); }

// An engine with one pair at `root` whose server rows and synced rows say every item is in step.
vesk::Engine synced_engine(const fs::path& root) {
  vesk::AgentConfig config;
  config.server_url = "http://127.0.0.1:9";
  config.device_id = "0123456789abcdef";
  vesk::PairConfig pair;
  pair.id = "p";
  pair.local_path = root;
  pair.remote_path = "/P";
  config.pairs.push_back(pair);
  vesk::EngineOptions options;
  options.data_dir = g_work / ("state-" + root.filename().native());
  auto made = vesk::Engine::create(config, "token", options);
  if (!made) std::abort();
  vesk::Engine engine = std::move(made->engine);

  auto items = vesk::localfs::scan(root, "", vesk::IgnoreRules::load(root)).value();
  std::vector<vesk::Entry> remote;
  std::vector<vesk::BaseItem> base;
  vesk::Entry top;
  top.id = "root";
  top.name = "P";
  top.path = "/P";
  top.kind = vesk::ItemKind::Dir;
  top.etag = "e";
  remote.push_back(top);
  for (const auto& item : items) {
    if (item.rel.empty()) continue;
    vesk::Entry e;
    e.id = "id-" + item.rel;
    e.name = vesk::model::base_name(item.rel);
    e.path = vesk::model::remote_path("/P", item.rel);
    e.kind = item.is_dir ? vesk::ItemKind::Dir : vesk::ItemKind::File;
    e.etag = "etag-" + item.rel;
    if (!item.is_dir) {
      e.size = item.size;
      e.mtime = item.mtime;
      e.hash = std::string(64, '0');
    }
    remote.push_back(e);
    vesk::BaseItem b;
    b.rel = item.rel;
    b.kind = e.kind;
    b.item_id = e.id;
    b.etag = e.etag;
    if (!item.is_dir) {
      b.hash = e.hash;
      b.size = static_cast<std::int64_t>(item.size);
      b.mtime = item.mtime;
    }
    b.file_id = vesk::localfs::file_id(root, item.rel);
    base.push_back(std::move(b));
  }
  if (!engine.state.remote_put_all(remote) || !engine.state.base_put_all("p", base)) std::abort();
  if (!engine.state.set_meta("enumerated:p", "/P")) std::abort();
  return engine;
}

std::string find_command(const fs::path& root) {
  return "find '" + root.native() + "' -printf '%s %T@ %p\\n' > /dev/null";
}

void BM_NothingToDoVsFind(benchmark::State& state) {
  const auto files = static_cast<std::size_t>(state.range(0));
  auto root = make_folder(files);
  auto engine = synced_engine(root);
  auto empty_root = g_work / ("empty-" + std::to_string(files));
  fs::create_directories(empty_root);
  auto empty_engine = synced_engine(empty_root);
  const std::string find = find_command(root), find_empty = find_command(empty_root);
  // The files' times must lie over a second back, or they'd be put off as still being written.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto pass = [&](vesk::Engine& e) {
    e.pairs[0].scopes = {vesk::Scope::whole()};
    auto r = e.pass(0);
    if (!r || e.progress_tx.get().has_value() || e.state.problems().value().size() != 0)
      state.SkipWithError("the pass failed or found something to do");
  };
  Paired paired;
  std::vector<double> ours_empty, find_empty_times;
  for (auto _ : state) {
    paired.turn([&] { pass(engine); }, [&] {
      if (!run_shell(find)) state.SkipWithError("find failed");
    });
    ours_empty.push_back(seconds_of([&] { pass(empty_engine); }));
    find_empty_times.push_back(seconds_of([&] {
      if (!run_shell(find_empty)) state.SkipWithError("find failed");
    }));
  }
  // Per item, to see whether the pass stays linear from one size to the next.
  const double n = static_cast<double>(files);
  const PerItem at{files, median_net(paired.ours(), ours_empty) * 1e6 / n,
                   median_net(paired.theirs(), find_empty_times) * 1e6 / n, paired.ratio(), paired.min_ratio()};
  g_per_item.push_back(at);
  char per_item[160];
  std::snprintf(per_item, sizeof per_item, "; %.1f us per item (find %.1f), over an empty pair %.1f ms (find %.1f)",
                at.ours_us, at.find_us, vesk::bench::median(ours_empty) * 1e3,
                vesk::bench::median(find_empty_times) * 1e3);
  paired.report(state, std::to_string(files) + " synced files: a pass with nothing to do vs find", per_item);
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::remove_all(empty_root, ec);
}

// The goals: at most 3x find at the full size, and the cost per item (beside find's, which a
// loaded machine slows too; both less their empty pair's) growing by at most half from the small
// size to the full one.
void report_goals() {
  if (g_per_item.empty()) return;
  const PerItem& full = g_per_item.back();
  char figure[160];
  std::snprintf(figure, sizeof figure, "%.2fx median, %.2fx min at %zu files", full.ratio, full.min_ratio, full.files);
  vesk::bench::goal("a quiet pass over " + std::to_string(full.files) + " synced files at most 3x find", figure,
                    full.ratio <= 3.0);
  if (g_per_item.size() < 2) return;
  const PerItem& small = g_per_item.front();
  const double growth = full.ours_us / small.ours_us, find_growth = full.find_us / small.find_us;
  std::snprintf(figure, sizeof figure,
                "%.1f -> %.1f us per item from %zu to %zu files (x%.2f; find x%.2f; ratio %.2fx -> %.2fx median)",
                small.ours_us, full.ours_us, small.files, full.files, growth, find_growth, small.ratio, full.ratio);
  vesk::bench::goal("a quiet pass linear in the synced files (per-item cost beside find's grows at most 1.5x)",
                    figure, growth / find_growth <= 1.5);
}

}  // namespace

int main(int argc, char** argv) {
  if (!vesk::bench::initialize(argc, argv, {{"--synced-files", &g_synced_files}, {"--smallest", &g_smallest}}))
    return 1;

  vesk::bench::WorkDir work("pass-bench");
  if (work.path().empty()) return 1;
  g_work = work.path();

  // Registered here, once the sizes are read.
  auto* bm = benchmark::RegisterBenchmark("BM_NothingToDoVsFind", BM_NothingToDoVsFind);
  bm->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
  if (g_smallest != 0 && g_smallest < g_synced_files) bm->Arg(static_cast<std::int64_t>(g_smallest));
  bm->Arg(static_cast<std::int64_t>(g_synced_files));
  benchmark::RunSpecifiedBenchmarks();
  report_goals();
  vesk::bench::print_summary("A sync pass; ratio = ours / theirs, median of pairs run in turns (below 1 is faster)");
  benchmark::Shutdown();

  return 0;
}
