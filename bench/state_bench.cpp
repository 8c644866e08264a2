// The cost of the state store's layer over SQLite: remote_put and base_put of 100,000 rows into a
// fresh database, beside the same statements run through the plain C API, once compiled per call
// (as the store does) and once compiled ahead and reused.
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "state.hpp"

namespace {

namespace fs = std::filesystem;
using vesk::BaseItem;
using vesk::Entry;
using vesk::ItemKind;
using vesk::State;

constexpr int kRows = 100'000;

constexpr const char* kBegin = "BEGIN IMMEDIATE";
constexpr const char* kCommit = "COMMIT";
constexpr const char* kRemotePrior = "SELECT path, kind FROM remote WHERE id = ?1";
constexpr const char* kRemoteEvict = "DELETE FROM remote WHERE path = ?1 AND id != ?2";
constexpr const char* kRemoteUpsert =
    "INSERT INTO remote (id, path, kind, size, mtime, etag, hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
    "             ON CONFLICT(id) DO UPDATE SET path = excluded.path, kind = excluded.kind, size = excluded.size,\n"
    "               mtime = excluded.mtime, etag = excluded.etag, hash = excluded.hash";
constexpr const char* kBaseDropOtherRels = "DELETE FROM base WHERE pair = ?1 AND item_id = ?2 AND rel != ?3";
constexpr const char* kBaseUpsert =
    "INSERT INTO base (pair, rel, kind, item_id, etag, hash, size, mtime, file_id, conflict_id, local_only)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)\n"
    "             ON CONFLICT(pair, rel) DO UPDATE SET kind = excluded.kind, item_id = excluded.item_id, "
    "etag = excluded.etag,\n"
    "               hash = excluded.hash, size = excluded.size, mtime = excluded.mtime, file_id = excluded.file_id,\n"
    "               conflict_id = excluded.conflict_id, local_only = excluded.local_only";

const std::vector<Entry>& entries() {
  static const std::vector<Entry> all = [] {
    std::vector<Entry> v;
    v.reserve(kRows);
    for (int i = 0; i < kRows; ++i) {
      Entry e;
      e.id = "id" + std::to_string(i);
      e.path = "/Bench/d" + std::to_string(i / 1000) + "/f" + std::to_string(i) + ".txt";
      e.name = "f" + std::to_string(i) + ".txt";
      e.size = static_cast<std::uint64_t>(i) * 7;
      e.mtime = 1'700'000'000'000 + i;
      e.etag = "etag-" + std::to_string(i);
      e.hash = std::string(64, 'a');
      v.push_back(std::move(e));
    }
    return v;
  }();
  return all;
}

const std::vector<BaseItem>& items() {
  static const std::vector<BaseItem> all = [] {
    std::vector<BaseItem> v;
    v.reserve(kRows);
    for (int i = 0; i < kRows; ++i) {
      BaseItem b;
      b.rel = "d" + std::to_string(i / 1000) + "/f" + std::to_string(i) + ".txt";
      b.item_id = "id" + std::to_string(i);
      b.etag = "etag-" + std::to_string(i);
      b.hash = std::string(64, 'b');
      b.size = i * 7;
      b.mtime = 1'700'000'000'000 + i;
      b.file_id = "i801:" + std::to_string(i);
      v.push_back(std::move(b));
    }
    return v;
  }();
  return all;
}

// A fresh folder holding a new database with the store's schema.
class FreshDb {
 public:
  FreshDb() {
    std::string tmpl = (fs::temp_directory_path() / "vesk-state-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    if (!State::open(file())) throw std::runtime_error("open failed");
  }
  ~FreshDb() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path file() const { return dir_ / "state.db"; }

 private:
  fs::path dir_;
};

// A plain connection opened the way the store opens its own.
struct RawDb {
  sqlite3* db = nullptr;
  explicit RawDb(const fs::path& file) {
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) throw std::runtime_error("raw open");
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
  }
  ~RawDb() { sqlite3_close_v2(db); }
};

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  check(sqlite3_prepare_v3(db, sql, -1, 0, &s, nullptr), db);
  return s;
}

void text(sqlite3_stmt* s, int i, const std::string& v) {
  sqlite3_bind_text64(s, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}
void opt_text(sqlite3_stmt* s, int i, const std::optional<std::string>& v) {
  if (v) text(s, i, *v);
  else sqlite3_bind_null(s, i);
}

// The statements of one operation, either compiled per call or kept between calls.
class Stmts {
 public:
  Stmts(sqlite3* db, std::vector<const char*> sqls, bool cached) : db_(db), sqls_(std::move(sqls)), cached_(cached) {
    if (cached_)
      for (auto* sql : sqls_) kept_.push_back(prepare(db_, sql));
  }
  ~Stmts() {
    for (auto* s : kept_) sqlite3_finalize(s);
  }
  sqlite3_stmt* get(std::size_t i) {
    if (cached_) {
      sqlite3_reset(kept_[i]);
      sqlite3_clear_bindings(kept_[i]);
      return kept_[i];
    }
    return prepare(db_, sqls_[i]);
  }
  void done(sqlite3_stmt* s) {
    if (!cached_) sqlite3_finalize(s);
  }
  // Steps a statement without rows to its end.
  void run_at(std::size_t i) {
    sqlite3_stmt* s = get(i);
    check(sqlite3_step(s), db_);
    done(s);
  }
  void run(sqlite3_stmt* s) {
    check(sqlite3_step(s), db_);
    done(s);
  }

 private:
  sqlite3* db_;
  std::vector<const char*> sqls_;
  bool cached_;
  std::vector<sqlite3_stmt*> kept_;
};

void raw_remote_put(Stmts& st, sqlite3* db, const Entry& e) {
  st.run_at(0);  // BEGIN
  sqlite3_stmt* prior = st.get(1);
  text(prior, 1, e.id);
  const int rc = sqlite3_step(prior);
  check(rc, db);
  std::string old_path, old_kind;
  if (rc == SQLITE_ROW) {
    old_path = reinterpret_cast<const char*>(sqlite3_column_text(prior, 0));
    old_kind = reinterpret_cast<const char*>(sqlite3_column_text(prior, 1));
  }
  st.done(prior);
  sqlite3_stmt* evict = st.get(2);
  text(evict, 1, e.path);
  text(evict, 2, e.id);
  st.run(evict);
  sqlite3_stmt* up = st.get(3);
  text(up, 1, e.id);
  text(up, 2, e.path);
  text(up, 3, std::string(vesk::item_kind_text(e.kind)));
  sqlite3_bind_int64(up, 4, static_cast<std::int64_t>(e.size));
  sqlite3_bind_int64(up, 5, e.mtime);
  text(up, 6, e.etag);
  opt_text(up, 7, e.hash);
  st.run(up);
  st.run_at(4);  // COMMIT
}

void raw_base_put(Stmts& st, const std::string& pair, const BaseItem& b) {
  st.run_at(0);  // BEGIN
  sqlite3_stmt* drop = st.get(1);
  text(drop, 1, pair);
  text(drop, 2, b.item_id);
  text(drop, 3, b.rel);
  st.run(drop);
  sqlite3_stmt* up = st.get(2);
  text(up, 1, pair);
  text(up, 2, b.rel);
  text(up, 3, std::string(vesk::item_kind_text(b.kind)));
  text(up, 4, b.item_id);
  text(up, 5, b.etag);
  opt_text(up, 6, b.hash);
  sqlite3_bind_int64(up, 7, b.size);
  sqlite3_bind_int64(up, 8, b.mtime);
  opt_text(up, 9, b.file_id);
  opt_text(up, 10, b.conflict_id);
  sqlite3_bind_int64(up, 11, b.local_only ? 1 : 0);
  st.run(up);
  st.run_at(3);  // COMMIT
}

void BM_RemotePut_State(benchmark::State& bs) {
  const auto& all = entries();
  for (auto _ : bs) {
    bs.PauseTiming();
    FreshDb fresh;
    std::optional<State> state;
    if (auto s = State::open(fresh.file())) state.emplace(std::move(*s));
    bs.ResumeTiming();
    if (!state) {
      bs.SkipWithError("open failed");
      break;
    }
    for (const auto& e : all) {
      if (!state->remote_put(e)) bs.SkipWithError("remote_put failed");
    }
    bs.PauseTiming();
    state.reset();
    bs.ResumeTiming();
  }
  bs.SetItemsProcessed(bs.iterations() * kRows);
}

template <bool Cached>
void BM_RemotePut_Raw(benchmark::State& bs) {
  const auto& all = entries();
  for (auto _ : bs) {
    bs.PauseTiming();
    FreshDb fresh;
    auto raw = std::make_unique<RawDb>(fresh.file());
    auto st = std::make_unique<Stmts>(raw->db, std::vector{kBegin, kRemotePrior, kRemoteEvict, kRemoteUpsert, kCommit},
                                      Cached);
    bs.ResumeTiming();
    for (const auto& e : all) raw_remote_put(*st, raw->db, e);
    bs.PauseTiming();
    st.reset();
    raw.reset();
    bs.ResumeTiming();
  }
  bs.SetItemsProcessed(bs.iterations() * kRows);
}

void BM_BasePut_State(benchmark::State& bs) {
  const auto& all = items();
  for (auto _ : bs) {
    bs.PauseTiming();
    FreshDb fresh;
    std::optional<State> state;
    if (auto s = State::open(fresh.file())) state.emplace(std::move(*s));
    bs.ResumeTiming();
    if (!state) {
      bs.SkipWithError("open failed");
      break;
    }
    for (const auto& b : all) {
      if (!state->base_put("pair-1", b)) bs.SkipWithError("base_put failed");
    }
    bs.PauseTiming();
    state.reset();
    bs.ResumeTiming();
  }
  bs.SetItemsProcessed(bs.iterations() * kRows);
}

template <bool Cached>
void BM_BasePut_Raw(benchmark::State& bs) {
  const auto& all = items();
  const std::string pair = "pair-1";
  for (auto _ : bs) {
    bs.PauseTiming();
    FreshDb fresh;
    auto raw = std::make_unique<RawDb>(fresh.file());
    auto st = std::make_unique<Stmts>(raw->db, std::vector{kBegin, kBaseDropOtherRels, kBaseUpsert, kCommit}, Cached);
    bs.ResumeTiming();
    for (const auto& b : all) raw_base_put(*st, pair, b);
    bs.PauseTiming();
    st.reset();
    raw.reset();
    bs.ResumeTiming();
  }
  bs.SetItemsProcessed(bs.iterations() * kRows);
}

BENCHMARK(BM_RemotePut_State)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RemotePut_Raw<false>)->Name("BM_RemotePut_RawCompiledPerCall")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RemotePut_Raw<true>)->Name("BM_RemotePut_RawCompiledOnce")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BasePut_State)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BasePut_Raw<false>)->Name("BM_BasePut_RawCompiledPerCall")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BasePut_Raw<true>)->Name("BM_BasePut_RawCompiledOnce")->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
