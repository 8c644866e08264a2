#include "state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "state/sqlite.hpp"
#include "util/log.hpp"

namespace vesk {

namespace {

using sqlite::Stmt;
using sqlite::Transaction;

constexpr std::string_view kTarget = "vesk_sync_core::state";

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);
constexpr int kBusyTimeoutMs = 5000;

constexpr std::string_view kSchema = R"(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS remote (
  id TEXT PRIMARY KEY,
  path TEXT NOT NULL,
  kind TEXT NOT NULL,
  size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  etag TEXT NOT NULL,
  hash TEXT
);
CREATE INDEX IF NOT EXISTS remote_path ON remote(path);
CREATE TABLE IF NOT EXISTS base (
  pair TEXT NOT NULL,
  rel TEXT NOT NULL,
  kind TEXT NOT NULL,
  item_id TEXT NOT NULL,
  etag TEXT NOT NULL,
  hash TEXT,
  size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  file_id TEXT,
  conflict_id TEXT,
  local_only INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (pair, rel)
);
CREATE INDEX IF NOT EXISTS base_item ON base(pair, item_id);
CREATE INDEX IF NOT EXISTS base_file ON base(pair, file_id);
CREATE TABLE IF NOT EXISTS problems (
  pair TEXT NOT NULL,
  rel TEXT NOT NULL,
  reason TEXT NOT NULL,
  at INTEGER NOT NULL,
  PRIMARY KEY (pair, rel)
);
CREATE TABLE IF NOT EXISTS uploads (
  pair TEXT NOT NULL,
  rel TEXT NOT NULL,
  upload_id TEXT NOT NULL,
  hash TEXT NOT NULL,
  size INTEGER NOT NULL,
  PRIMARY KEY (pair, rel)
);
-- Fingerprints of files read but not synced yet, so a first sync that stops (a restart, an
-- update) doesn't read them all again. Valid while the size and time match; dropped once the
-- file is synced (its base row has the hash).
CREATE TABLE IF NOT EXISTS hashes (
  pair TEXT NOT NULL,
  rel TEXT NOT NULL,
  size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  hash TEXT NOT NULL,
  PRIMARY KEY (pair, rel)
);
-- Local files by content, to copy one here instead of downloading it (`local_with_hash`).
CREATE INDEX IF NOT EXISTS base_hash ON base(hash) WHERE hash IS NOT NULL;
CREATE INDEX IF NOT EXISTS hashes_hash ON hashes(hash);
)";

// A row at the server path ?1 or below it. The prefix is taken without trailing slashes so that
// the server root "/" covers every path (a plain `?1 || '/'` would look for "//").
#define VESK_PATH_SUBTREE "(path = ?1 OR substr(path, 1, length(rtrim(?1, '/')) + 1) = rtrim(?1, '/') || '/')"
// A row at the rel ?2 of the pair or below it; "" is the whole pair.
#define VESK_REL_SUBTREE "(?2 = '' OR rel = ?2 OR substr(rel, 1, length(?2) + 1) = ?2 || '/')"

// ---- remote ----
constexpr const char* kRemoteGet = "SELECT * FROM remote WHERE id = ?1";
constexpr const char* kRemoteAt = "SELECT * FROM remote WHERE path = ?1";
constexpr const char* kRemotePrior = "SELECT path, kind FROM remote WHERE id = ?1";
constexpr const char* kRemoteEvict = "DELETE FROM remote WHERE path = ?1 AND id != ?2";
constexpr const char* kRemoteUpsert =
    "INSERT INTO remote (id, path, kind, size, mtime, etag, hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
    "             ON CONFLICT(id) DO UPDATE SET path = excluded.path, kind = excluded.kind, size = excluded.size,\n"
    "               mtime = excluded.mtime, etag = excluded.etag, hash = excluded.hash";
constexpr const char* kRemoteMoveSubtree =
    "UPDATE remote SET path = ?2 || substr(path, length(?1) + 1)\n"
    "                 WHERE substr(path, 1, length(?1) + 1) = ?1 || '/'";
constexpr const char* kRemotePathOf = "SELECT path FROM remote WHERE id = ?1";
constexpr const char* kRemoteDeleteUnder = "DELETE FROM remote WHERE " VESK_PATH_SUBTREE;
constexpr const char* kRemoteSelectUnder = "SELECT * FROM remote WHERE " VESK_PATH_SUBTREE;
constexpr const char* kRemoteClear = "DELETE FROM remote";

// ---- base ----
constexpr const char* kBaseGet = "SELECT * FROM base WHERE pair = ?1 AND rel = ?2";
constexpr const char* kBaseByItem = "SELECT * FROM base WHERE pair = ?1 AND item_id = ?2";
constexpr const char* kBaseByFile = "SELECT * FROM base WHERE pair = ?1 AND file_id = ?2 LIMIT 1";
constexpr const char* kBaseUnder = "SELECT * FROM base WHERE pair = ?1 AND " VESK_REL_SUBTREE;
constexpr const char* kBaseDeleteUnder = "DELETE FROM base WHERE pair = ?1 AND " VESK_REL_SUBTREE;
constexpr const char* kBaseDropOtherRels = "DELETE FROM base WHERE pair = ?1 AND item_id = ?2 AND rel != ?3";
constexpr const char* kBaseUpsert =
    "INSERT INTO base (pair, rel, kind, item_id, etag, hash, size, mtime, file_id, conflict_id, local_only)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)\n"
    "             ON CONFLICT(pair, rel) DO UPDATE SET kind = excluded.kind, item_id = excluded.item_id, "
    "etag = excluded.etag,\n"
    "               hash = excluded.hash, size = excluded.size, mtime = excluded.mtime, file_id = excluded.file_id,\n"
    "               conflict_id = excluded.conflict_id, local_only = excluded.local_only";
// Clears the destination ?2 of a move, sparing the rows of the source ?3: moving "a/b" up to
// "a" must not delete the rows it is about to move.
constexpr const char* kBaseReparentClear =
    "DELETE FROM base WHERE pair = ?1 AND " VESK_REL_SUBTREE
    " AND NOT (rel = ?3 OR substr(rel, 1, length(?3) + 1) = ?3 || '/')";
// The moved rows wait under the pair id stored as a blob, which no text key equals, so a rel
// being rewritten never meets one still waiting for its turn ("a/b/b" -> "a/b" before "a/b" -> "a").
constexpr const char* kBaseReparentStage =
    "UPDATE base SET pair = CAST(?1 AS BLOB), rel = ?3 || substr(rel, length(?2) + 1)\n"
    "             WHERE pair = ?1 AND (rel = ?2 OR substr(rel, 1, length(?2) + 1) = ?2 || '/')";
constexpr const char* kBaseReparentLand = "UPDATE base SET pair = ?1 WHERE pair = CAST(?1 AS BLOB)";
constexpr const char* kBaseFileCount = "SELECT COUNT(*) FROM base WHERE pair = ?1 AND kind = 'file'";
constexpr const char* kForgetBase = "DELETE FROM base WHERE pair = ?1";
constexpr const char* kForgetProblems = "DELETE FROM problems WHERE pair = ?1";
constexpr const char* kForgetUploads = "DELETE FROM uploads WHERE pair = ?1";
constexpr const char* kForgetHashes = "DELETE FROM hashes WHERE pair = ?1";
constexpr const char* kLocalWithHash =
    "SELECT pair, rel, size, mtime FROM base WHERE hash = ?1 AND kind = 'file'\n"
    "             UNION ALL\n"
    "             SELECT pair, rel, size, mtime FROM hashes WHERE hash = ?1\n"
    "             LIMIT 8";
constexpr const char* kConflicts =
    "SELECT pair, rel, conflict_id FROM base WHERE conflict_id IS NOT NULL ORDER BY pair, rel";

// ---- meta, problems, uploads, hashes ----
constexpr const char* kMetaGet = "SELECT value FROM meta WHERE key = ?1";
constexpr const char* kMetaSet =
    "INSERT INTO meta (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value";
constexpr const char* kMetaDelete = "DELETE FROM meta WHERE key = ?1";
constexpr const char* kProblemSet =
    "INSERT INTO problems (pair, rel, reason, at) VALUES (?1, ?2, ?3, ?4)\n"
    "             ON CONFLICT(pair, rel) DO UPDATE SET reason = excluded.reason, at = excluded.at";
constexpr const char* kProblemClear = "DELETE FROM problems WHERE pair = ?1 AND rel = ?2";
constexpr const char* kProblemsDeleteUnder = "DELETE FROM problems WHERE pair = ?1 AND " VESK_REL_SUBTREE;
constexpr const char* kProblems = "SELECT pair, rel, reason, at FROM problems ORDER BY pair, rel";
constexpr const char* kUploadGet = "SELECT upload_id, hash, size FROM uploads WHERE pair = ?1 AND rel = ?2";
constexpr const char* kUploadPut =
    "INSERT INTO uploads (pair, rel, upload_id, hash, size) VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "             ON CONFLICT(pair, rel) DO UPDATE SET upload_id = excluded.upload_id, hash = excluded.hash, "
    "size = excluded.size";
constexpr const char* kUploadDelete = "DELETE FROM uploads WHERE pair = ?1 AND rel = ?2";
constexpr const char* kHashGet = "SELECT hash FROM hashes WHERE pair = ?1 AND rel = ?2 AND size = ?3 AND mtime = ?4";
constexpr const char* kHashPut =
    "INSERT INTO hashes (pair, rel, size, mtime, hash) VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "             ON CONFLICT(pair, rel) DO UPDATE SET size = excluded.size, mtime = excluded.mtime, hash = "
    "excluded.hash";
constexpr const char* kHashDelete = "DELETE FROM hashes WHERE pair = ?1 AND rel = ?2";

#undef VESK_PATH_SUBTREE
#undef VESK_REL_SUBTREE

// Compiles, binds and runs one statement that changes rows.
Result<void> run(sqlite3* db, const char* sql, std::initializer_list<sqlite::Param> params) {
  VESK_ASSIGN(auto stmt, Stmt::prepare(db, sql));
  VESK_TRY(stmt.bind(params));
  return stmt.run();
}

Result<Stmt> query(sqlite3* db, const char* sql, std::initializer_list<sqlite::Param> params) {
  VESK_ASSIGN(auto stmt, Stmt::prepare(db, sql));
  VESK_TRY(stmt.bind(params));
  return stmt;
}

// A lookup gives none on a database error, but the error must not go unseen.
template <class T>
std::optional<T> lookup(std::string_view op, Result<std::optional<T>> r) {
  if (r) return std::move(*r);
  VESK_LOG(Error, kTarget, "{} failed: {}", op, r.error().display());
  return std::nullopt;
}

// The columns of a `SELECT *` row of remote, found by name.
struct RemoteCols {
  int id, path, kind, size, mtime, etag, hash;

  static Result<RemoteCols> of(const Stmt& s) {
    RemoteCols c{};
    VESK_ASSIGN(c.id, s.column("id"));
    VESK_ASSIGN(c.path, s.column("path"));
    VESK_ASSIGN(c.kind, s.column("kind"));
    VESK_ASSIGN(c.size, s.column("size"));
    VESK_ASSIGN(c.mtime, s.column("mtime"));
    VESK_ASSIGN(c.etag, s.column("etag"));
    VESK_ASSIGN(c.hash, s.column("hash"));
    return c;
  }
};

// The remote row reader: the row's path and its Entry (no parent id; the name is the path's last part).
Result<std::pair<std::string, Entry>> remote_row(const Stmt& s, const RemoteCols& c) {
  Entry e;
  VESK_ASSIGN(std::string path, s.text(c.path));
  VESK_ASSIGN(e.id, s.text(c.id));
  VESK_ASSIGN(const std::string kind, s.text(c.kind));
  e.kind = item_kind_from_column(kind);
  VESK_ASSIGN(const std::int64_t size, s.i64(c.size));
  e.size = static_cast<std::uint64_t>(size);
  VESK_ASSIGN(e.mtime, s.i64(c.mtime));
  VESK_ASSIGN(e.etag, s.text(c.etag));
  VESK_ASSIGN(e.hash, s.opt_text(c.hash));
  e.name = model::base_name(path);
  e.path = path;
  return std::pair<std::string, Entry>(std::move(path), std::move(e));
}

// The columns of a `SELECT *` row of base, found by name.
struct BaseCols {
  int conflict_id, rel, kind, item_id, etag, hash, size, mtime, file_id, local_only;

  static Result<BaseCols> of(const Stmt& s) {
    BaseCols c{};
    VESK_ASSIGN(c.conflict_id, s.column("conflict_id"));
    VESK_ASSIGN(c.rel, s.column("rel"));
    VESK_ASSIGN(c.kind, s.column("kind"));
    VESK_ASSIGN(c.item_id, s.column("item_id"));
    VESK_ASSIGN(c.etag, s.column("etag"));
    VESK_ASSIGN(c.hash, s.column("hash"));
    VESK_ASSIGN(c.size, s.column("size"));
    VESK_ASSIGN(c.mtime, s.column("mtime"));
    VESK_ASSIGN(c.file_id, s.column("file_id"));
    VESK_ASSIGN(c.local_only, s.column("local_only"));
    return c;
  }
};

// The base row reader.
Result<BaseItem> base_row(const Stmt& s, const BaseCols& c) {
  BaseItem b;
  VESK_ASSIGN(b.conflict_id, s.opt_text(c.conflict_id));
  VESK_ASSIGN(b.rel, s.text(c.rel));
  VESK_ASSIGN(const std::string kind, s.text(c.kind));
  b.kind = item_kind_from_column(kind);
  VESK_ASSIGN(b.item_id, s.text(c.item_id));
  VESK_ASSIGN(b.etag, s.text(c.etag));
  VESK_ASSIGN(b.hash, s.opt_text(c.hash));
  VESK_ASSIGN(b.size, s.i64(c.size));
  VESK_ASSIGN(b.mtime, s.i64(c.mtime));
  VESK_ASSIGN(b.file_id, s.opt_text(c.file_id));
  VESK_ASSIGN(const std::int64_t local_only, s.i64(c.local_only));
  b.local_only = local_only != 0;
  return b;
}

Result<std::optional<Entry>> first_remote(sqlite3* db, const char* sql, std::string_view arg) {
  VESK_ASSIGN(auto stmt, query(db, sql, {arg}));
  VESK_ASSIGN(const bool row, stmt.step());
  if (!row) return std::optional<Entry>();
  VESK_ASSIGN(const auto cols, RemoteCols::of(stmt));
  VESK_ASSIGN(auto read, remote_row(stmt, cols));
  return std::optional<Entry>(std::move(read.second));
}

Result<std::optional<BaseItem>> first_base(sqlite3* db, const char* sql, std::string_view pair,
                                           std::string_view arg) {
  VESK_ASSIGN(auto stmt, query(db, sql, {pair, arg}));
  VESK_ASSIGN(const bool row, stmt.step());
  if (!row) return std::optional<BaseItem>();
  VESK_ASSIGN(const auto cols, BaseCols::of(stmt));
  VESK_ASSIGN(auto item, base_row(stmt, cols));
  return std::optional<BaseItem>(std::move(item));
}

// Creates a missing database file readable by its owner only; SQLite gives its -wal and -shm
// files the same mode. Names SQLite reads specially, and every failure, are left to SQLite.
void create_private(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

void State::Closer::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

State::~State() = default;

Result<State> State::open(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (native.find('\0') != std::string::npos) return fail(Error::other("the database path holds a NUL byte"));
  create_private(native);

  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(native.c_str(), &raw, kOpenFlags, nullptr);
  sqlite::DbHandle db(raw);
  if (rc != SQLITE_OK) {
    if (!db) return fail(Error::io(0, sqlite3_errstr(rc)));
    return fail(sqlite::error_of(db.get()));
  }
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  VESK_TRY(sqlite::exec_batch(db.get(), kSchema));
  return State(db.release());
}

// ---- server rows ----

Result<std::optional<std::string>> State::remote_put(const Entry& entry) {
  sqlite3* db = db_.get();
  VESK_ASSIGN(auto txn, Transaction::begin(db));

  std::optional<std::pair<std::string, std::string>> prior;  // (path, kind)
  {
    VESK_ASSIGN(auto stmt, query(db, kRemotePrior, {entry.id}));
    VESK_ASSIGN(const bool row, stmt.step());
    if (row) {
      VESK_ASSIGN(auto path, stmt.text(0));
      VESK_ASSIGN(auto kind, stmt.text(1));
      prior.emplace(std::move(path), std::move(kind));
    }
  }
  VESK_TRY(run(db, kRemoteEvict, {entry.path, entry.id}));
  VESK_TRY(run(db, kRemoteUpsert,
               {entry.id, entry.path, item_kind_text(entry.kind), static_cast<std::int64_t>(entry.size), entry.mtime,
                entry.etag, entry.hash}));
  // The kind stored before decides: a folder that the server now calls a file still had contents.
  if (prior && prior->first != entry.path && prior->second == "dir") {
    VESK_TRY(remote_move_subtree(prior->first, entry.path));
  }
  VESK_TRY(txn.commit());
  if (!prior) return std::optional<std::string>();
  return std::optional<std::string>(std::move(prior->first));
}

Result<void> State::remote_move_subtree(std::string_view old_path, std::string_view new_path) {
  return run(db_.get(), kRemoteMoveSubtree, {old_path, new_path});
}

std::optional<Entry> State::remote_get(std::string_view id) const {
  return lookup("remote_get", first_remote(db_.get(), kRemoteGet, id));
}

std::optional<Entry> State::remote_at(std::string_view path) const {
  return lookup("remote_at", first_remote(db_.get(), kRemoteAt, path));
}

Result<std::vector<RemoteItem>> State::remote_under(std::string_view root, std::string_view rel) const {
  const std::string top = model::remote_path(root, rel);
  VESK_ASSIGN(auto stmt, query(db_.get(), kRemoteSelectUnder, {top}));
  std::vector<RemoteItem> out;
  std::optional<RemoteCols> cols;
  for (;;) {
    VESK_ASSIGN(const bool row, stmt.step());
    if (!row) break;
    if (!cols) {
      VESK_ASSIGN(cols, RemoteCols::of(stmt));
    }
    VESK_ASSIGN(auto read, remote_row(stmt, *cols));
    auto item_rel = model::rel_of(root, read.first);
    if (!item_rel) continue;
    Entry& e = read.second;
    out.push_back(RemoteItem{.id = std::move(e.id),
                             .rel = std::move(*item_rel),
                             .etag = std::move(e.etag),
                             .hash = std::move(e.hash),
                             .size = e.size,
                             .mtime = e.mtime,
                             .is_dir = e.kind == ItemKind::Dir});
  }
  return out;
}

Result<std::optional<std::string>> State::remote_delete(std::string_view id) {
  sqlite3* db = db_.get();
  VESK_ASSIGN(auto txn, Transaction::begin(db));
  std::optional<std::string> path;
  {
    VESK_ASSIGN(auto stmt, query(db, kRemotePathOf, {id}));
    VESK_ASSIGN(const bool row, stmt.step());
    if (row) {
      VESK_ASSIGN(path, stmt.text(0));
    }
  }
  if (path) {
    VESK_TRY(run(db, kRemoteDeleteUnder, {*path}));
  }
  VESK_TRY(txn.commit());
  return path;
}

Result<void> State::remote_delete_under(std::string_view path) { return run(db_.get(), kRemoteDeleteUnder, {path}); }

Result<void> State::remote_clear() { return run(db_.get(), kRemoteClear, {}); }

// ---- synced rows ----

std::optional<BaseItem> State::base_get(std::string_view pair, std::string_view rel) const {
  return lookup("base_get", first_base(db_.get(), kBaseGet, pair, rel));
}

std::optional<BaseItem> State::base_by_item(std::string_view pair, std::string_view item_id) const {
  return lookup("base_by_item", first_base(db_.get(), kBaseByItem, pair, item_id));
}

std::optional<BaseItem> State::base_by_file(std::string_view pair, std::string_view file_id) const {
  return lookup("base_by_file", first_base(db_.get(), kBaseByFile, pair, file_id));
}

Result<std::vector<BaseItem>> State::base_under(std::string_view pair, std::string_view rel) const {
  VESK_ASSIGN(auto stmt, query(db_.get(), kBaseUnder, {pair, rel}));
  std::vector<BaseItem> out;
  std::optional<BaseCols> cols;
  for (;;) {
    VESK_ASSIGN(const bool row, stmt.step());
    if (!row) break;
    if (!cols) {
      VESK_ASSIGN(cols, BaseCols::of(stmt));
    }
    VESK_ASSIGN(auto item, base_row(stmt, *cols));
    out.push_back(std::move(item));
  }
  return out;
}

Result<void> State::base_put(std::string_view pair, const BaseItem& item) {
  sqlite3* db = db_.get();
  VESK_ASSIGN(auto txn, Transaction::begin(db));
  VESK_TRY(run(db, kBaseDropOtherRels, {pair, item.item_id, item.rel}));
  VESK_TRY(run(db, kBaseUpsert,
               {pair, item.rel, item_kind_text(item.kind), item.item_id, item.etag, item.hash, item.size, item.mtime,
                item.file_id, item.conflict_id, std::int64_t{item.local_only ? 1 : 0}}));
  return txn.commit();
}

Result<void> State::base_delete_under(std::string_view pair, std::string_view rel) {
  return run(db_.get(), kBaseDeleteUnder, {pair, rel});
}

Result<void> State::base_reparent(std::string_view pair, std::string_view from, std::string_view to) {
  if (from.empty() || from == to) return {};
  sqlite3* db = db_.get();
  VESK_ASSIGN(auto txn, Transaction::begin(db));
  VESK_TRY(run(db, kBaseReparentClear, {pair, to, from}));
  VESK_TRY(run(db, kBaseReparentStage, {pair, from, to}));
  VESK_TRY(run(db, kBaseReparentLand, {pair}));
  return txn.commit();
}

std::int64_t State::base_file_count(std::string_view pair) const {
  auto count = [&]() -> Result<std::int64_t> {
    VESK_ASSIGN(auto stmt, query(db_.get(), kBaseFileCount, {pair}));
    VESK_ASSIGN(const bool row, stmt.step());
    if (!row) return fail(Error::other("the count returned no row"));
    return stmt.i64(0);
  }();
  if (count) return *count;
  VESK_LOG(Error, kTarget, "base_file_count failed: {}", count.error().display());
  return 0;
}

Result<void> State::base_forget_pair(std::string_view pair) {
  sqlite3* db = db_.get();
  VESK_ASSIGN(auto txn, Transaction::begin(db));
  for (const char* sql : {kForgetBase, kForgetProblems, kForgetUploads, kForgetHashes}) {
    VESK_TRY(run(db, sql, {pair}));
  }
  return txn.commit();
}

std::vector<HashedCopy> State::local_with_hash(std::string_view hash) const {
  std::vector<HashedCopy> out;
  auto stmt = query(db_.get(), kLocalWithHash, {hash});
  if (!stmt) {
    VESK_LOG(Error, kTarget, "local_with_hash failed: {}", stmt.error().display());
    return out;
  }
  for (;;) {
    auto row = stmt->step();
    if (!row) {
      VESK_LOG(Error, kTarget, "local_with_hash failed: {}", row.error().display());
      break;
    }
    if (!*row) break;
    auto pair = stmt->text(0);
    auto rel = stmt->text(1);
    auto size = stmt->i64(2);
    auto mtime = stmt->i64(3);
    if (!pair || !rel || !size || !mtime) {
      VESK_LOG(Warn, kTarget, "local_with_hash skipped an unreadable row");
      continue;
    }
    out.push_back(HashedCopy{std::move(*pair), std::move(*rel), *size, *mtime});
  }
  return out;
}

Result<std::vector<OpenConflict>> State::conflicts() const {
  VESK_ASSIGN(auto stmt, query(db_.get(), kConflicts, {}));
  std::vector<OpenConflict> out;
  for (;;) {
    VESK_ASSIGN(const bool row, stmt.step());
    if (!row) break;
    OpenConflict c;
    VESK_ASSIGN(c.pair, stmt.text(0));
    VESK_ASSIGN(c.rel, stmt.text(1));
    VESK_ASSIGN(c.conflict_id, stmt.text(2));
    out.push_back(std::move(c));
  }
  return out;
}

// ---- named values ----

std::optional<std::string> State::meta(std::string_view key) const {
  auto r = [&]() -> Result<std::optional<std::string>> {
    VESK_ASSIGN(auto stmt, query(db_.get(), kMetaGet, {key}));
    VESK_ASSIGN(const bool row, stmt.step());
    if (!row) return std::optional<std::string>();
    VESK_ASSIGN(auto value, stmt.text(0));
    return std::optional<std::string>(std::move(value));
  }();
  return lookup("meta", std::move(r));
}

Result<void> State::set_meta(std::string_view key, std::string_view value) { return run(db_.get(), kMetaSet, {key, value}); }

Result<void> State::delete_meta(std::string_view key) { return run(db_.get(), kMetaDelete, {key}); }

// ---- problems ----

Result<void> State::problem_set(std::string_view pair, std::string_view rel, std::string_view reason, std::int64_t at) {
  return run(db_.get(), kProblemSet, {pair, rel, reason, at});
}

Result<void> State::problem_clear(std::string_view pair, std::string_view rel) {
  return run(db_.get(), kProblemClear, {pair, rel});
}

Result<void> State::problems_replace(std::string_view pair, std::string_view rel,
                               const std::vector<std::pair<std::string, std::string>>& items, std::int64_t at) {
  sqlite3* db = db_.get();
  VESK_ASSIGN(auto txn, Transaction::begin(db));
  VESK_TRY(run(db, kProblemsDeleteUnder, {pair, rel}));
  VESK_ASSIGN(auto set, Stmt::prepare(db, kProblemSet));
  for (const auto& [item_rel, reason] : items) {
    set.reset();
    VESK_TRY(set.bind({pair, item_rel, reason, at}));
    VESK_TRY(set.run());
  }
  return txn.commit();
}

Result<std::vector<ProblemRow>> State::problems() const {
  VESK_ASSIGN(auto stmt, query(db_.get(), kProblems, {}));
  std::vector<ProblemRow> out;
  for (;;) {
    VESK_ASSIGN(const bool row, stmt.step());
    if (!row) break;
    ProblemRow p;
    VESK_ASSIGN(p.pair, stmt.text(0));
    VESK_ASSIGN(p.rel, stmt.text(1));
    VESK_ASSIGN(p.reason, stmt.text(2));
    VESK_ASSIGN(p.at, stmt.i64(3));
    out.push_back(std::move(p));
  }
  return out;
}

// ---- upload sessions ----

std::optional<StoredUpload> State::upload_get(std::string_view pair, std::string_view rel) const {
  auto r = [&]() -> Result<std::optional<StoredUpload>> {
    VESK_ASSIGN(auto stmt, query(db_.get(), kUploadGet, {pair, rel}));
    VESK_ASSIGN(const bool row, stmt.step());
    if (!row) return std::optional<StoredUpload>();
    StoredUpload u;
    VESK_ASSIGN(u.upload_id, stmt.text(0));
    VESK_ASSIGN(u.hash, stmt.text(1));
    VESK_ASSIGN(u.size, stmt.i64(2));
    return std::optional<StoredUpload>(std::move(u));
  }();
  return lookup("upload_get", std::move(r));
}

Result<void> State::upload_put(std::string_view pair, std::string_view rel, std::string_view upload_id,
                         std::string_view hash, std::int64_t size) {
  return run(db_.get(), kUploadPut, {pair, rel, upload_id, hash, size});
}

Result<void> State::upload_delete(std::string_view pair, std::string_view rel) {
  return run(db_.get(), kUploadDelete, {pair, rel});
}

// ---- fingerprints ----

std::optional<std::string> State::hash_get(std::string_view pair, std::string_view rel, std::int64_t size,
                                           std::int64_t mtime) const {
  auto r = [&]() -> Result<std::optional<std::string>> {
    VESK_ASSIGN(auto stmt, query(db_.get(), kHashGet, {pair, rel, size, mtime}));
    VESK_ASSIGN(const bool row, stmt.step());
    if (!row) return std::optional<std::string>();
    VESK_ASSIGN(auto hash, stmt.text(0));
    return std::optional<std::string>(std::move(hash));
  }();
  return lookup("hash_get", std::move(r));
}

Result<void> State::hash_put(std::string_view pair, std::string_view rel, std::int64_t size, std::int64_t mtime,
                       std::string_view hash) {
  return run(db_.get(), kHashPut, {pair, rel, size, mtime, hash});
}

Result<void> State::hash_delete(std::string_view pair, std::string_view rel) {
  return run(db_.get(), kHashDelete, {pair, rel});
}

}  // namespace vesk
