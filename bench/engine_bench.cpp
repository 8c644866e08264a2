// The cost of one status publication with a large backlog: Engine::publish over 10,000 problems
// and 1,000 conflicts (both queries, the pair rows, the JSON text and the status file), beside
// the same two queries alone through the plain C API.
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_util.hpp"
#include "engine/engine.hpp"

namespace {

namespace fs = std::filesystem;

// The backlog sizes. main may overwrite both from the command line, which has to happen before the
// first call of engine(): the rows are written once, from the values found then.
std::size_t g_problems = 10'000;
std::size_t g_conflicts = 1'000;
fs::path g_work;

// RawQueries::run reads the columns by position, the first three as text and the fourth of
// kProblems as an integer, so a change of column order here needs one there.
constexpr const char* kConflicts =
    "SELECT pair, rel, conflict_id FROM base WHERE conflict_id IS NOT NULL ORDER BY pair, rel";
constexpr const char* kProblems = "SELECT pair, rel, reason, at FROM problems ORDER BY pair, rel";

// The backlog is dealt out by i % 2, so 10,000 problems give each pair 5,000.
std::vector<std::string> pair_ids() { return {"a1b2c3d4e5f60718", "b1b2c3d4e5f60718"}; }

// An engine over a state folder filled with the backlog; its server is never asked.
vesk::Engine& engine() {
  // Built and filled on the first call and kept for the whole process, so repeated calls share one
  // backlog. A failure throws and leaves the static unset.
  static std::optional<vesk::EngineCreated> made = [] {
    vesk::AgentConfig config;
    config.server_url = "http://127.0.0.1:9";
    config.device_id = "0123456789abcdef";
    config.device_name = "bench";
    for (const auto& id : pair_ids()) {
      vesk::PairConfig p;
      p.id = id;
      p.local_path = g_work / id;
      p.remote_path = "/" + id;
      config.pairs.push_back(p);
    }
    vesk::EngineOptions options;
    options.data_dir = g_work / "state";
    auto created = vesk::Engine::create(config, "token", options);
    if (!created) throw std::runtime_error(created.error().display());
    auto& e = created->engine;
    e.online = true;
    const auto ids = pair_ids();
    for (std::size_t i = 0; i < g_problems; ++i) {
      const auto& pair = ids[i % ids.size()];
      // A hundred problems to a folder: i = 1234 becomes folder12/file1234.txt under the first
      // pair. The running number keeps every path distinct.
      if (!e.state.problem_set(pair, "folder" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".txt",
                               "the name isn't allowed on the server", 1'700'000'000'000))
        throw std::runtime_error("problem_set");
    }
    for (std::size_t i = 0; i < g_conflicts; ++i) {
      vesk::BaseItem b;
      b.rel = "conflicts/c" + std::to_string(i) + ".docx";
      b.item_id = "item" + std::to_string(i);
      b.etag = "e";
      // A row without a conflict id would be left out by kConflicts.
      b.conflict_id = "conflict-" + std::to_string(i);
      if (!e.state.base_put(ids[i % ids.size()], b)) throw std::runtime_error("base_put");
    }
    for (int i = 0; i < 200; ++i) e.log(ids[0], "some/file.txt", "up", "Uploaded");
    return std::move(*created);
  }();
  return made->engine;
}

// The two queries through the C API, each row read into texts as the store reads it.
class RawQueries {
 public:
  // Needs engine() to have run first: a read-only open doesn't create a missing database.
  RawQueries() {
    if (sqlite3_open_v2((g_work / "state" / "state.db").c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
      throw std::runtime_error("open");
    // Both statements are prepared once and reused, so the timed run doesn't include compiling the
    // SQL.
    sqlite3_prepare_v3(db_, kConflicts, -1, SQLITE_PREPARE_PERSISTENT, &conflicts_, nullptr);
    sqlite3_prepare_v3(db_, kProblems, -1, SQLITE_PREPARE_PERSISTENT, &problems_, nullptr);
  }
  ~RawQueries() {
    sqlite3_finalize(conflicts_);
    sqlite3_finalize(problems_);
    sqlite3_close_v2(db_);
  }
  RawQueries(const RawQueries&) = delete;
  RawQueries& operator=(const RawQueries&) = delete;

  void run() {
    std::vector<std::string> rows;
    // Rewinds the statement, which the previous run left at its end; on a fresh one this changes
    // nothing.
    sqlite3_reset(conflicts_);
    while (sqlite3_step(conflicts_) == SQLITE_ROW)
      for (int i = 0; i < 3; ++i) rows.push_back(text(conflicts_, i));
    sqlite3_reset(problems_);
    while (sqlite3_step(problems_) == SQLITE_ROW) {
      for (int i = 0; i < 3; ++i) rows.push_back(text(problems_, i));
      benchmark::DoNotOptimize(sqlite3_column_int64(problems_, 3));
    }
    benchmark::DoNotOptimize(rows.data());
  }

 private:
  static std::string text(sqlite3_stmt* s, int i) {
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
    // The bytes are copied because SQLite's pointer holds only until the next step or reset. The
    // length is asked for after the text, so it counts the UTF-8 form.
    return std::string(t, static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* conflicts_ = nullptr;
  sqlite3_stmt* problems_ = nullptr;
};

void BM_PublishVsQueries(benchmark::State& st) {
  // Called before RawQueries opens the database and before the loop, so filling the backlog isn't
  // timed.
  auto& e = engine();
  RawQueries raw;
  vesk::bench::Paired paired;
  for (auto _ : st) paired.turn([&] { e.publish(); }, [&] { raw.run(); });
  const auto& shown = e.status_tx.get();
  paired.report(st, "Engine::publish vs the two queries alone",
                "  " + std::to_string(shown.problems.size()) + " problems, " + std::to_string(shown.conflicts.size()) +
                    " conflicts");
}

// With an odd count the median is one pair's own ratio, the 21st of 41 in order, rather than a
// mean of two.
BENCHMARK(BM_PublishVsQueries)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(41);

}  // namespace

int main(int argc, char** argv) {
  if (!vesk::bench::initialize(argc, argv, {{"--problems", &g_problems}, {"--conflicts", &g_conflicts}})) return 1;

  vesk::bench::WorkDir work("engine-bench");
  if (work.path().empty()) return 1;
  // Set before any benchmark runs, since engine() and RawQueries build their paths from it.
  g_work = work.path();

  benchmark::RunSpecifiedBenchmarks();
  vesk::bench::print_summary(
      "A status publication beside its two queries through the plain C API; ratio = ours / theirs, median of "
      "pairs run in turns");
  benchmark::Shutdown();

  return 0;
}
