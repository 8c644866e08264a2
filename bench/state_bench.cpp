// The cost of the state store's layer over SQLite, each beside the plain C API with statements
// compiled once and run in turns with it (the median of the paired ratios is reported):
// remote_put and base_put row by row (each its own transaction) into a fresh database, and the
// batch forms remote_put_all and base_put_all beside plain SQLite writing the rows in one
// transaction.
//
// Flags: --rows=N rows of a batch (default 100000); --single-rows=N rows written one by one
// (default 20000).
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_util.hpp"
#include "state.hpp"

namespace {

namespace fs = std::filesystem;
using vesk::BaseItem;
using vesk::Entry;
using vesk::ItemKind;
using vesk::State;

// The lists of rows are built from this on their first use and kept, so the flag must be read
// before any benchmark runs.
std::size_t g_rows = 100'000;
// Capped by the length of the list: with --rows=500 and this default, the row-by-row benchmarks
// write 500 rows.
std::size_t g_single_rows = 20'000;

// IMMEDIATE takes the write lock at once, so the SELECT that follows inside the transaction never
// has to upgrade a read lock.
constexpr const char* kBegin = "BEGIN IMMEDIATE";
constexpr const char* kCommit = "COMMIT";
constexpr const char* kRemotePrior = "SELECT path, kind FROM remote WHERE id = ?1";
// The upsert below settles only a clash of ids, so a row of another id at the same path is deleted
// first. The second condition spares the item's own row, which is then updated in place.
constexpr const char* kRemoteEvict = "DELETE FROM remote WHERE path = ?1 AND id != ?2";
// In the DO UPDATE part, excluded stands for the row that could not be inserted, so a known id
// takes over every new value.
constexpr const char* kRemoteUpsert =
    "INSERT INTO remote (id, path, kind, size, mtime, etag, hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
    "             ON CONFLICT(id) DO UPDATE SET path = excluded.path, kind = excluded.kind, size = excluded.size,\n"
    "               mtime = excluded.mtime, etag = excluded.etag, hash = excluded.hash";
// The row's key is the pair together with rel; the conflict clause needs a unique index or primary
// key over exactly these two columns.
constexpr const char* kBaseUpsert =
    "INSERT INTO base (pair, rel, kind, item_id, etag, hash, size, mtime, file_id, conflict_id, local_only)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)\n"
    "             ON CONFLICT(pair, rel) DO UPDATE SET kind = excluded.kind, item_id = excluded.item_id, "
    "etag = excluded.etag,\n"
    "               hash = excluded.hash, size = excluded.size, mtime = excluded.mtime, file_id = excluded.file_id,\n"
    "               conflict_id = excluded.conflict_id, local_only = excluded.local_only";

// Built once by the lambda and then shared, so no benchmark pays for making the rows while it is
// timed. Row 1234 gets id1234, the path /Bench/d1/f1234.txt, size 8638 and an mtime 1234 above the
// base value; a folder holds at most 1,000 files.
const std::vector<Entry>& entries() {
  static const std::vector<Entry> all = [] {
    std::vector<Entry> v;
    v.reserve(g_rows);
    for (std::size_t i = 0; i < g_rows; ++i) {
      Entry e;
      e.id = "id" + std::to_string(i);
      e.path = "/Bench/d" + std::to_string(i / 1000) + "/f" + std::to_string(i) + ".txt";
      e.name = "f" + std::to_string(i) + ".txt";
      e.size = i * 7;
      e.mtime = 1'700'000'000'000 + static_cast<std::int64_t>(i);
      e.etag = "etag-" + std::to_string(i);
      e.hash = std::string(64, 'a');
      v.push_back(std::move(e));
    }
    return v;
  }();
  return all;
}

// Built once like entries(), with the same numbering. Rels are relative, without a leading slash:
// row 1234 is d1/f1234.txt. The size is signed here, hence the cast before the multiplication.
const std::vector<BaseItem>& items() {
  static const std::vector<BaseItem> all = [] {
    std::vector<BaseItem> v;
    v.reserve(g_rows);
    for (std::size_t i = 0; i < g_rows; ++i) {
      BaseItem b;
      b.rel = "d" + std::to_string(i / 1000) + "/f" + std::to_string(i) + ".txt";
      b.item_id = "id" + std::to_string(i);
      b.etag = "etag-" + std::to_string(i);
      b.hash = std::string(64, 'b');
      b.size = static_cast<std::int64_t>(i) * 7;
      b.mtime = 1'700'000'000'000 + static_cast<std::int64_t>(i);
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
  // mkdtemp writes the final name over the X's, so it needs the string's own writable buffer. The
  // State that open returns is a temporary, gone by the end of the condition: it leaves the file
  // with its schema, and each side then opens its own connection.
  FreshDb() {
    std::string tmpl = (fs::temp_directory_path() / "vesk-state-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    if (!State::open(file())) throw std::runtime_error("open failed");
  }
  // The error_code form keeps a failed removal from throwing out of the destructor, which would
  // end the program.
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
  // NOMUTEX drops SQLite's locking of the connection, so only one thread may use it at a time. The
  // synchronous level isn't stored in the database file, so it has to be set on each connection;
  // otherwise this side would run with the library's default level.
  explicit RawDb(const fs::path& file) {
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) throw std::runtime_error("raw open");
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
  }
  ~RawDb() { sqlite3_close_v2(db); }
};

// Accepts the good results of both prepare and step. The message belongs to the connection's
// latest call, so check has to run before anything else is done with db.
void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

// The caller owns the statement and must finalize it.
sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  check(sqlite3_prepare_v3(db, sql, -1, 0, &s, nullptr), db);
  return s;
}

// TRANSIENT makes SQLite copy the bytes during the call. That is needed because callers pass
// temporaries, such as the text of a kind, which are gone before the statement is stepped.
void text(sqlite3_stmt* s, int i, const std::string& v) {
  sqlite3_bind_text64(s, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}
// An unset value becomes NULL, while an empty string stays an empty text.
void opt_text(sqlite3_stmt* s, int i, const std::optional<std::string>& v) {
  if (v) text(s, i, *v);
  else sqlite3_bind_null(s, i);
}

// The statements of one operation, either compiled per call or kept between calls.
class Stmts {
 public:
  // A statement is named by its position in sqls, and kept_ is filled in that same order, so one
  // index serves both lists.
  Stmts(sqlite3* db, std::vector<const char*> sqls, bool cached) : db_(db), sqls_(std::move(sqls)), cached_(cached) {
    if (cached_)
      for (auto* sql : sqls_) kept_.push_back(prepare(db_, sql));
  }
  ~Stmts() {
    for (auto* s : kept_) sqlite3_finalize(s);
  }
  // A kept statement must be reset before it can be bound again. Reset leaves the bindings as they
  // are, so they are cleared too, and no value of the previous row can slip into this one. When
  // not cached, each call compiles a new statement that has to be handed to done().
  sqlite3_stmt* get(std::size_t i) {
    if (cached_) {
      sqlite3_reset(kept_[i]);
      sqlite3_clear_bindings(kept_[i]);
      return kept_[i];
    }
    return prepare(db_, sqls_[i]);
  }
  // A kept statement stays as its last step left it; the next get() of the same index resets it.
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

// Without BEGIN and COMMIT: the caller's transaction holds the row.
void raw_remote_row(Stmts& st, sqlite3* db, const Entry& e) {
  // The indices follow kRemoteSqls, where 0 is BEGIN and 4 is COMMIT, so the row's own statements
  // are 1 to 3.
  sqlite3_stmt* prior = st.get(1);
  text(prior, 1, e.id);
  // ROW means the id is already stored and DONE that it is new; check lets both pass.
  const int rc = sqlite3_step(prior);
  check(rc, db);
  std::string old_path, old_kind;
  if (rc == SQLITE_ROW) {
    // The column pointers are valid only until the statement is stepped, reset or finalized, so
    // the texts are copied before done().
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
  // SQLite's integers are signed 64-bit values, hence the cast.
  sqlite3_bind_int64(up, 4, static_cast<std::int64_t>(e.size));
  sqlite3_bind_int64(up, 5, e.mtime);
  text(up, 6, e.etag);
  opt_text(up, 7, e.hash);
  st.run(up);
}

// The database's own trigger drops the item's rows at other rels, on either side alike.
void raw_base_row(Stmts& st, const std::string& pair, const BaseItem& b) {
  // Index 1 in kBaseSqls, between BEGIN and COMMIT. Without an open transaction the step to DONE
  // also commits the row.
  sqlite3_stmt* up = st.get(1);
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
}

// One side of a comparison: a fresh database and what writes into it, made before the timed
// part and dropped after it.
struct Ours {
  // Declared before the state so that it is destroyed after it: the store closes its database
  // before the folder is deleted.
  FreshDb fresh;
  std::optional<State> state;
  Ours() {
    if (auto s = State::open(fresh.file())) state.emplace(std::move(*s));
    if (!state) throw std::runtime_error("open failed");
  }
};
struct Theirs {
  FreshDb fresh;
  // The order of the members matters both ways. The folder must exist before the connection opens
  // and the connection before the statements are compiled; on the way out the statements are
  // finalized, the connection closed and the folder removed.
  RawDb raw{fresh.file()};
  Stmts st;
  Theirs(std::vector<const char*> sqls) : st(raw.db, std::move(sqls), true) {}
};

// The order is a contract with run_at and the raw row functions, which pick statements by
// position.
const std::vector<const char*> kRemoteSqls = {kBegin, kRemotePrior, kRemoteEvict, kRemoteUpsert, kCommit};
const std::vector<const char*> kBaseSqls = {kBegin, kBaseUpsert, kCommit};
const std::string kPair = "pair-1";

// Each round gives both sides a new database, so every round inserts into empty tables and none
// updates the rows of an earlier one. Opening the files and compiling the plain side's statements
// happen before turn(), and the cleanup comes after it, at the end of the loop's body.
template <class OursFn, class TheirsFn>
void compare(benchmark::State& bs, const std::vector<const char*>& sqls, OursFn ours, TheirsFn theirs,
             const std::string& what) {
  vesk::bench::Paired paired;
  for (auto _ : bs) {
    auto a = std::make_unique<Ours>();
    auto b = std::make_unique<Theirs>(sqls);
    paired.turn([&] { ours(*a->state); }, [&] { theirs(*b); });
  }
  paired.report(bs, what);
}

// A view into the static list, valid until the program ends; min keeps it from reaching past the
// list's end.
std::span<const Entry> first(const std::vector<Entry>& v, std::size_t n) { return {v.data(), std::min(n, v.size())}; }
std::span<const BaseItem> first(const std::vector<BaseItem>& v, std::size_t n) {
  return {v.data(), std::min(n, v.size())};
}

void BM_RemotePut(benchmark::State& bs) {
  auto rows = first(entries(), g_single_rows);
  compare(
      bs, kRemoteSqls,
      [&](State& s) {
        // SkipWithError only marks the run as failed; the loop still goes on through the remaining
        // rows.
        for (const auto& e : rows)
          if (!s.remote_put(e)) bs.SkipWithError("remote_put failed");
      },
      [&](Theirs& t) {
        // BEGIN and COMMIT surround each row, so this side too pays for a transaction per row.
        for (const auto& e : rows) {
          t.st.run_at(0);
          raw_remote_row(t.st, t.raw.db, e);
          t.st.run_at(4);
        }
      },
      "remote_put vs C API, " + std::to_string(rows.size()) + " rows one by one");
}

void BM_BasePut(benchmark::State& bs) {
  auto rows = first(items(), g_single_rows);
  compare(
      bs, kBaseSqls,
      [&](State& s) {
        for (const auto& b : rows)
          if (!s.base_put(kPair, b)) bs.SkipWithError("base_put failed");
      },
      [&](Theirs& t) {
        // One statement a row: it commits by itself.
        for (const auto& b : rows) raw_base_row(t.st, kPair, b);
      },
      "base_put vs C API, " + std::to_string(rows.size()) + " rows one by one");
}

void BM_RemotePutAll(benchmark::State& bs) {
  const auto& rows = entries();
  compare(
      bs, kRemoteSqls,
      [&](State& s) {
        if (!s.remote_put_all(rows)) bs.SkipWithError("remote_put_all failed");
      },
      [&](Theirs& t) {
        // One BEGIN and one COMMIT for the whole list, so the cost of committing is spread over
        // all rows.
        t.st.run_at(0);
        for (const auto& e : rows) raw_remote_row(t.st, t.raw.db, e);
        t.st.run_at(4);
      },
      "remote_put_all vs C API, " + std::to_string(rows.size()) + " rows in one transaction");
}

void BM_BasePutAll(benchmark::State& bs) {
  const auto& rows = items();
  compare(
      bs, kBaseSqls,
      [&](State& s) {
        if (!s.base_put_all(kPair, rows)) bs.SkipWithError("base_put_all failed");
      },
      [&](Theirs& t) {
        t.st.run_at(0);
        for (const auto& b : rows) raw_base_row(t.st, kPair, b);
        // COMMIT is at 2 here, not at 4 as in the remote list.
        t.st.run_at(2);
      },
      "base_put_all vs C API, " + std::to_string(rows.size()) + " rows in one transaction");
}

// The count is fixed, so the library doesn't choose its own; each iteration makes two databases.
// An odd number of pairs makes the median a ratio that was really measured.
BENCHMARK(BM_RemotePut)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BasePut)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RemotePutAll)->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_BasePutAll)->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace

int main(int argc, char** argv) {
  if (!vesk::bench::initialize(argc, argv, {{"--rows", &g_rows}, {"--single-rows", &g_single_rows}})) return 1;
  benchmark::RunSpecifiedBenchmarks();
  vesk::bench::print_summary("State store beside the plain C API with statements compiled once; ratio = ours / "
                             "theirs, median of pairs run in turns (below 1 is faster)");
  benchmark::Shutdown();
  return 0;
}
