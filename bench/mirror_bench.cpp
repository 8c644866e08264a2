// The engine's copy of the server and its gathering, on large pairs, each beside a reference
// doing the bare part of the same work, reported as ratios (ours / theirs; below 1 is faster).
//
// Enumerate: Engine::enumerate of a server folder of N items (folders of 1000 files each) over
// loopback to the fake server, which lists it page by page and stores every row, beside one curl
// run fetching the same listing pages over one connection. The fake server sends its answers
// uncompressed to both.
// Gather: Engine::gather of a whole synced pair of N files (base and server rows stored, the
// files on disk), beside find(1) listing the same folder with sizes, times and inodes.
//
// Flags of our own (taken out before Google Benchmark sees the rest):
//   --mirror-items=N   items of the server folder and of the synced pair (default 100000)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "engine/commands.hpp"
#include "engine/engine.hpp"
#include "engine/gathered.hpp"
#include "engine/passes/full_listing.hpp"
#include "fake_server.hpp"
#include "localfs.hpp"

namespace {

namespace fs = std::filesystem;
using vesk::bench::Paired;

constexpr std::size_t kPerFolder = 1000;  // one listing page per folder
std::size_t g_items = 100'000;
fs::path g_work;
std::unique_ptr<vesk::fake::FakeServer> g_server;
std::string g_token;

std::size_t folders() {
  return (g_items + kPerFolder - 1) / kPerFolder;
}
std::string padded(std::size_t i, std::size_t width) {
  std::string digits = std::to_string(i);
  return std::string(digits.size() < width ? width - digits.size() : 0, '0') + digits;
}
std::string folder_name(std::size_t i) {
  return "d" + padded(i, 4);
}
std::string file_name(std::size_t i) {
  return "f" + padded(i, 5) + ".txt";
}

// Runs a command with its output thrown away; fails the benchmark when it fails.
void run_quiet(benchmark::State& state, std::vector<std::string> args) {
  if (!vesk::bench::run_command(args)) state.SkipWithError(("running " + args[0] + " failed").c_str());
}

// An engine with one pair on the fake server; its state folder is fresh.
std::optional<vesk::EngineCreated> make_engine(const std::string& name, const fs::path& local,
                                               const std::string& remote) {
  vesk::AgentConfig cfg;
  cfg.server_url = g_server->url();
  cfg.device_id = "0123456789abcdef";
  vesk::PairConfig pc;
  pc.id = "p";
  pc.local_path = local;
  pc.remote_path = remote;
  cfg.pairs.push_back(pc);
  vesk::EngineOptions opts;
  opts.data_dir = g_work / ("state-" + name);
  auto made = vesk::Engine::create(std::move(cfg), g_token, opts);
  if (!made) return std::nullopt;
  return std::move(*made);
}

std::string encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

void BM_EnumerateVsCurl(benchmark::State& state) {
  std::size_t n = 0;
  for (std::size_t f = 0; f < folders() && n < g_items; ++f)
    for (std::size_t i = 0; i < kPerFolder && n < g_items; ++i, ++n)
      g_server->store().put_file("/list/" + folder_name(f) + "/" + file_name(i), "x", 1'700'000'000'000);
  fs::create_directories(g_work / "list-local");
  auto made = make_engine("list", g_work / "list-local", "/list");
  if (!made) {
    state.SkipWithError("no engine");
    return;
  }
  vesk::Engine& engine = made->engine;

  // The same pages the listing reads: the root, then each folder (one page each).
  std::vector<std::string> args{"curl",   "--silent",     "--show-error",
                                "--fail", "--compressed", "--noproxy",
                                "*",      "-H",           "Authorization: Bearer " + g_token};
  auto page_url = [](const std::string& path) {
    return g_server->url() + "/api/v1/files?space=sync&path=" + encode(path) + "&limit=1000";
  };
  args.push_back(page_url("/list"));
  for (std::size_t f = 0; f < folders(); ++f) args.push_back(page_url("/list/" + folder_name(f)));

  Paired paired;
  for (auto _ : state) {
    paired.turn(
        [&] {
          // Listed again each time, as after a pair was pointed elsewhere.
          if (!engine.state.delete_meta(vesk::engine::enumerated_key("p"))) state.SkipWithError("meta");
          auto r = engine.enumerate(0);
          if (!r) state.SkipWithError(r.error().display().c_str());
        },
        [&] { run_quiet(state, args); });
    g_server->clear_requests();
  }
  auto rows = engine.state.remote_under("/list", "");
  state.counters["rows"] = rows ? static_cast<double>(rows->size()) : 0;
  // Where the time goes, measured apart: the listing's requests alone, and storing its rows.
  auto seconds = [](auto&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() * 1e3;
  };
  std::vector<vesk::Entry> listed;
  const double list_ms =
      seconds([&] { listed = engine.api.list_tree("/list").value_or(std::vector<vesk::Entry>{}); });
  const auto root = *engine.state.remote_at("/list");
  const double store_ms = seconds(
      [&] { (void)vesk::engine::replace_listed(engine.state, root, listed, "enumerated:p", "/list"); });
  char extra[128];
  std::snprintf(extra, sizeof extra, "; of which listing %.0f ms, storing %.0f ms", list_ms, store_ms);
  paired.report(state, "Engine::enumerate vs curl of the same listing pages", extra);
}

void BM_GatherVsFind(benchmark::State& state) {
  const fs::path local = g_work / "gather-local";
  auto made = make_engine("gather", local, "/gather");
  if (!made) {
    state.SkipWithError("no engine");
    return;
  }
  vesk::Engine& engine = made->engine;
  // A synced pair: the files on disk, their server rows and their base rows.
  std::vector<vesk::Entry> entries;
  std::vector<vesk::BaseItem> synced;
  auto entry = [](std::string id, std::string path, vesk::ItemKind kind, std::int64_t mtime) {
    vesk::Entry e;
    e.id = std::move(id);
    e.name = vesk::model::base_name(path);
    e.path = std::move(path);
    e.kind = kind;
    e.size = kind == vesk::ItemKind::File ? 1 : 0;
    e.mtime = mtime;
    e.etag = "e";
    return e;
  };
  auto base = [](std::string rel, vesk::ItemKind kind, std::string id) {
    vesk::BaseItem b;
    b.rel = std::move(rel);
    b.kind = kind;
    b.item_id = std::move(id);
    b.etag = "e";
    return b;
  };
  entries.push_back(entry("root-g", "/gather", vesk::ItemKind::Dir, 0));
  std::size_t n = 0;
  for (std::size_t f = 0; f < folders() && n < g_items; ++f) {
    const std::string dir_rel = folder_name(f);
    fs::create_directories(local / dir_rel);
    entries.push_back(entry("D" + dir_rel, "/gather/" + dir_rel, vesk::ItemKind::Dir, 0));
    synced.push_back(base(dir_rel, vesk::ItemKind::Dir, "D" + dir_rel));
    for (std::size_t i = 0; i < kPerFolder && n < g_items; ++i, ++n) {
      const std::string rel = dir_rel + "/" + file_name(i);
      const fs::path p = local / rel;
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, "x", 1) != 1) std::abort();
      ::close(fd);
      struct ::stat st {};
      ::stat(p.c_str(), &st);
      entries.push_back(
          entry("F" + rel, "/gather/" + rel, vesk::ItemKind::File, vesk::localfs::mtime_ms(st)));
      auto b = base(rel, vesk::ItemKind::File, "F" + rel);
      b.size = 1;
      b.mtime = vesk::localfs::mtime_ms(st);
      b.file_id = vesk::localfs::file_id(p);
      synced.push_back(std::move(b));
    }
  }
  if (!engine.state.remote_put_all(entries) || !engine.state.base_put_all("p", synced)) {
    state.SkipWithError("storing the rows failed");
    return;
  }
  const auto rules = vesk::IgnoreRules::load(local);
  const vesk::PairConfig pair = engine.pairs.at(0).config;
  std::size_t items = 0;
  Paired paired;
  for (auto _ : state) {
    paired.turn(
        [&] {
          std::vector<vesk::Scope> scopes{vesk::Scope::whole()};
          auto g = engine.gather(pair, rules, scopes, false);
          if (!g) {
            state.SkipWithError(g.error().display().c_str());
            return;
          }
          items = g->local_items().size();
        },
        [&] {
          run_quiet(state, {"find", local.native(), "-printf", "%s %T@ %i\\n"});
        });
  }
  state.counters["items"] = static_cast<double>(items);
  // Where the time goes, measured apart: the scan of the folder, and the two tables' reads.
  auto ms = [](auto&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() * 1e3;
  };
  const double scan_ms = ms([&] { (void)vesk::localfs::scan(local, "", rules); });
  const double rows_ms = ms([&] {
    (void)engine.state.base_under("p", "");
    (void)engine.state.remote_under("/gather", "");
  });
  char extra[128];
  std::snprintf(extra, sizeof extra, "; of which scan %.0f ms, reading the rows %.0f ms", scan_ms, rows_ms);
  paired.report(state, "Engine::gather of a synced pair vs find DIR -printf '%s %T@ %i\\n'", extra);
}

BENCHMARK(BM_EnumerateVsCurl)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GatherVsFind)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

using vesk::bench::take_size_flag;

}  // namespace

int main(int argc, char** argv) {
  if (!vesk::bench::initialize(argc, argv, {{"--mirror-items", &g_items}})) return 1;
  vesk::bench::drop_proxies();

  vesk::bench::WorkDir work("mirror-bench");
  if (work.path().empty()) return 1;
  g_work = work.path();
  // The fake server's compression of answers (gzip for our client, brotli for curl) would cost
  // far more than either side's own work; both read the answers as they are.
  vesk::fake::FakeServer::Options server_options;
  server_options.compress = false;
  g_server = std::make_unique<vesk::fake::FakeServer>(server_options);
  g_server->add_account("bench", "bench");
  g_token = g_server->issue_token("bench");

  benchmark::RunSpecifiedBenchmarks();
  vesk::bench::print_summary("Ratios (ours / theirs; below 1 is faster):");
  benchmark::Shutdown();

  g_server.reset();
  return 0;
}
