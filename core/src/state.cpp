/*
 * Keeps the sync state in one SQLite database: server rows, synced rows, named values, problems,
 * upload sessions and content hashes. Opening it prepares the file, the connection and the schema,
 * and hands the connection to a State, whose methods share it and one cache of prepared
 * statements. Most calls pass a statement text through a small helper that binds and steps it, and
 * row readers turn columns into structs. Changes made of several statements share one transaction,
 * and an error returns before its commit. Optional lookups log a database error and give none,
 * while writes hand the error to the caller.
 */
#include "state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "state/sqlite.hpp"
#include "state/statements.hpp"
#include "util/crash_point.hpp"
#include "util/log.hpp"
#include "util/memory.hpp"

namespace vesk {

namespace {

using sqlite::Stmt;
using sqlite::Transaction;
using namespace state_sql;

constexpr std::string_view kStateLogTarget = "vesk_sync_core::state";

// NOMUTEX turns off SQLite's own lock on the connection, so two threads must not use one State at
// the same time. URI lets a path that starts with "file:" carry options. The assert below spells
// out the sum: 0x2 + 0x4 + 0x40 + 0x8000 = 0x8046.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);
// How long a statement waits for a lock held by another connection before it fails as busy.
constexpr int kBusyTimeoutMs = 5000;

using sqlite::StmtCache;

// Binds and runs one statement that changes rows.
Result<void> run(StmtCache& db, const char* sql, std::initializer_list<sqlite::Param> params) {
  VESK_ASSIGN(auto stmt, db.get(sql));
  VESK_TRY(stmt.bind(params));
  VESK_TRY(stmt.run());
  // Reached once the statement has succeeded, which inside a transaction is still before the
  // commit. A statement that matches no row also counts as success here.
  crash::point("state.write");
  return {};
}

// The statement bound and ready to step. Texts are copied when bound, so the values may go
// before the rows are read.
Result<Stmt> query(StmtCache& db, const char* sql, std::initializer_list<sqlite::Param> params) {
  VESK_ASSIGN(auto stmt, db.get(sql));
  VESK_TRY(stmt.bind(params));
  return stmt;
}

// A lookup gives none on a database error, but the error must not go unseen.
template <class T>
std::optional<T> lookup(std::string_view op, Result<std::optional<T>> r) {
  // A missing row passes through as an empty optional, so a caller can't tell it from a failure;
  // the log is where the two differ.
  if (r) return std::move(*r);
  VESK_LOG(Error, kStateLogTarget, "{} failed: {}", op, r.error().display());
  return std::nullopt;
}

// The columns of a `SELECT *` row of remote, found by name.
struct RemoteCols {
  // Column indexes, looked up once per result and reused for each of its rows, so the readers
  // don't depend on the column order of the table.
  int id, path, kind, size, mtime, etag, hash;

  // A column that the result lacks makes the whole lookup fail, before any row is read.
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
  // SQLite integers are signed, so remote_put_row casts the size to int64 when storing it and this
  // cast turns it back to the same unsigned value.
  e.size = static_cast<std::uint64_t>(size);
  VESK_ASSIGN(e.mtime, s.i64(c.mtime));
  VESK_ASSIGN(e.etag, s.text(c.etag));
  VESK_ASSIGN(e.hash, s.opt_text(c.hash));
  // The name and the path are taken before the return below moves the string into the pair.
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
  // Stored as 0 or 1 by base_put_row; any other number than 0 reads as true.
  b.local_only = local_only != 0;
  return b;
}

// Reads the first row of a query with one argument. No row is a success with an empty optional,
// kept apart from an error so that lookup logs just the errors.
Result<std::optional<Entry>> first_remote(StmtCache& db, const char* sql, std::string_view arg) {
  VESK_ASSIGN(auto stmt, query(db, sql, {arg}));
  VESK_ASSIGN(const bool row, stmt.step());
  if (!row) return std::optional<Entry>();
  // The columns are resolved after the step because SQLite may recompile a statement at its first
  // step when the schema has changed, and SELECT * follows the new schema.
  VESK_ASSIGN(const auto cols, RemoteCols::of(stmt));
  VESK_ASSIGN(auto read, remote_row(stmt, cols));
  return std::optional<Entry>(std::move(read.second));
}

// The same as first_remote for synced rows, whose queries take the pair as their first argument.
Result<std::optional<BaseItem>> first_base(StmtCache& db, const char* sql, std::string_view pair,
                                           std::string_view arg) {
  VESK_ASSIGN(auto stmt, query(db, sql, {pair, arg}));
  VESK_ASSIGN(const bool row, stmt.step());
  if (!row) return std::optional<BaseItem>();
  VESK_ASSIGN(const auto cols, BaseCols::of(stmt));
  VESK_ASSIGN(auto item, base_row(stmt, cols));
  return std::optional<BaseItem>(std::move(item));
}

// SQLite's text functions stop at a NUL, so a path holding one would escape the subtree rules;
// no name on disk can hold one either.
Result<void> no_nul(std::string_view path) {
  // The view is searched over its full length, so a NUL in the middle is found as well as one at
  // the end.
  if (path.find('\0') != std::string_view::npos) return fail(Error::other("the server path holds a NUL byte"));
  return {};
}

// Creates a missing database file readable by its owner only; SQLite gives its -wal and -shm
// files the same mode. Names SQLite reads specially, and every failure, are left to SQLite.
void create_private(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
  // O_EXCL makes this fail on a file that exists, which keeps its mode and content. It also means
  // no descriptor of a database already in use is opened and closed here; closing one would drop
  // the POSIX locks this process holds on that file.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

// The v2 close accepts a connection that still has unfinalized statements and frees it once the
// last of them is gone, so the connection and the statement cache may be destroyed in either
// order.
void State::Closer::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
void State::CacheDropper::operator()(sqlite::StmtCache* cache) const noexcept { delete cache; }

// Takes over the connection. The cache lives on the heap, so its address stays the same when the
// State is moved, as open does when it returns one.
State::State(sqlite3* db) : db_(db), cache_(new StmtCache(db)) {}

State::~State() = default;

void State::Batch::Dropper::operator()(sqlite::Transaction* txn) const noexcept { delete txn; }
State::Batch::Batch(std::unique_ptr<sqlite::Transaction, Dropper> txn) : txn_(std::move(txn)) {}
State::Batch::Batch(Batch&&) noexcept = default;
State::Batch::~Batch() = default;

// Does nothing on a batch that was moved from or already committed. If the commit fails, the
// transaction stays in the batch, still uncommitted, until a further call or the destructor.
Result<void> State::Batch::commit() {
  if (!txn_) return {};
  VESK_TRY(txn_->commit());
  txn_.reset();
  return {};
}

// Begins a transaction that the caller holds as a Batch and ends with commit. It is moved to the
// heap because Batch owns it through a pointer.
Result<State::Batch> State::batch() {
  VESK_ASSIGN(auto txn, Transaction::begin(*cache_));
  return Batch(std::unique_ptr<Transaction, Batch::Dropper>(new Transaction(std::move(txn))));
}

namespace {

// Plain substring search run at compile time for the assert below. With text "abc" and part "bc",
// i = 1 matches two characters and gives true. A part longer than the text never enters the loop
// and gives false; an empty part gives true.
consteval bool holds(std::string_view text, std::string_view part) {
  for (std::size_t i = 0; i + part.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < part.size() && text[i + k] == part[k]) ++k;
    if (k == part.size()) return true;
  }
  return false;
}
// The texts spell out the size the lookups and the indexes share.
static_assert(State::kCopySourceMin == 65536 && holds(kLocalWithHash, "hash = ?1 AND size >= 65536 AND kind") &&
              holds(kLocalWithHash, "FROM hashes WHERE hash = ?1 AND size >= 65536") &&
              holds(kSchema, "base(hash) WHERE hash IS NOT NULL AND size >= 65536;") &&
              holds(kSchema, "hashes(hash) WHERE size >= 65536;"));

// A file of an earlier version indexed every content; its indexes go, and the schema makes them anew.
Result<void> drop_wide_hash_indexes(sqlite3* db) {
  // The names are gathered first and the reading statement ends with its block, because SQLite
  // refuses to drop an index while a query is still running on the connection.
  std::vector<std::string> wide;
  {
    VESK_ASSIGN(auto stmt, Stmt::prepare(db, kWideHashIndexes));
    for (;;) {
      VESK_ASSIGN(const bool row, stmt.step());
      if (!row) break;
      VESK_ASSIGN(auto name, stmt.text(0));
      wide.push_back(std::move(name));
    }
  }
  for (const auto& name : wide) {
    // The name read from the database picks one of two fixed texts and is not itself put into SQL.
    // Any name but base_hash leads to the second drop.
    VESK_TRY(sqlite::exec_batch(db, name == "base_hash" ? "DROP INDEX base_hash" : "DROP INDEX hashes_hash"));
  }
  return {};
}

}  // namespace

// The steps depend on their order: the file is created with its private mode before SQLite can
// create it, old indexes go before the schema runs, and the upload table is asked about once the
// schema has made sure of it.
Result<State> State::open(const std::filesystem::path& path) {
  const std::string& native = path.native();
  // SQLite gets the path as a C string, which ends at the first NUL: "a\0b" would open a file
  // named "a".
  if (native.find('\0') != std::string::npos) return fail(Error::other("the database path holds a NUL byte"));
  create_private(native);

  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(native.c_str(), &raw, kOpenFlags, nullptr);
  // SQLite usually gives a handle even when opening fails, and that handle must be closed too, so
  // it gets its owner before rc is checked. The handle also holds the error text; it is null when
  // there was no memory for it, and then the text comes from rc alone.
  sqlite::DbHandle db(raw);
  if (rc != SQLITE_OK) {
    if (!db) return fail(Error::io(0, sqlite3_errstr(rc)));
    return fail(sqlite::error_of(db.get()));
  }
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  VESK_TRY(drop_wide_hash_indexes(db.get()));
  VESK_TRY(sqlite::exec_batch(db.get(), kSchema));
  // From here State owns the connection; release keeps the local handle from closing it a second
  // time.
  State state(db.release());
  state.sessions_ = state.any_session();
  return state;
}

// Tells whether the database holds an upload session, for the start value of sessions_. An error
// answers true: a wrong true costs a needless delete, while a wrong false would make upload_delete
// leave rows behind.
bool State::any_session() const {
  auto r = [&]() -> Result<bool> {
    VESK_ASSIGN(auto stmt, query(*cache_, kUploadAny, {}));
    return stmt.step();
  }();
  return !r || *r;
}

// ---- server rows ----

Result<std::optional<std::string>> State::remote_put(const Entry& entry) {
  // Gives the path stored for this id before the call, or none for an id that is new. The old path
  // also comes back when it hasn't changed.
  VESK_ASSIGN(auto txn, Transaction::begin(*cache_));
  VESK_ASSIGN(auto prior, remote_put_row(entry));
  VESK_TRY(txn.commit());
  return prior;
}

// The statements of one remote_put, inside the caller's transaction.
Result<std::optional<std::string>> State::remote_put_row(const Entry& entry) {
  VESK_TRY(no_nul(entry.path));
  StmtCache& db = *cache_;
  std::optional<std::pair<std::string, std::string>> prior;  // (path, kind)
  {
    // The old path and kind must be read before the upsert overwrites them. The block ends this
    // query before the writes start.
    VESK_ASSIGN(auto stmt, query(db, kRemotePrior, {entry.id}));
    VESK_ASSIGN(const bool row, stmt.step());
    if (row) {
      VESK_ASSIGN(auto path, stmt.text(0));
      VESK_ASSIGN(auto kind, stmt.text(1));
      prior.emplace(std::move(path), std::move(kind));
    }
  }
  // The kind stored before decides: a folder that the server now calls a file still had contents.
  const bool moves = !prior || prior->first != entry.path;
  // Say id 7 is stored as a folder at "/a" and the entry puts it at "/b". Then moves and
  // moves_folder are both true, own is "/a", and after the upsert the last two statements get "/a"
  // and "/b" to carry the contents along. A file, or an id not seen before, stops after the
  // upsert.
  const bool moves_folder = prior && moves && prior->second == "dir";
  if (moves) {
    // A view into prior, which stays whole until the return moves its path out. It is empty unless
    // a folder moves, so the statement can tell that folder's old place.
    const std::string_view own = moves_folder ? std::string_view(prior->first) : std::string_view();
    VESK_TRY(run(db, kRemoteEvictPlace, {entry.path, entry.id, own}));
  } else {
    VESK_TRY(run(db, kRemoteEvict, {entry.path, entry.id}));
  }
  VESK_TRY(run(db, kRemoteUpsert,
               {entry.id, entry.path, item_kind_text(entry.kind), static_cast<std::int64_t>(entry.size), entry.mtime,
                entry.etag, entry.hash}));
  if (moves_folder) {
    // The landing place is cleared before the subtree moves into it; in the other order the
    // eviction could meet the rows just moved.
    VESK_TRY(run(db, kRemoteEvictLanding, {prior->first, entry.path, entry.id}));
    VESK_TRY(run(db, kRemoteMoveSubtree, {prior->first, entry.path, entry.id}));
  }
  if (!prior) return std::optional<std::string>();
  return std::optional<std::string>(std::move(prior->first));
}

// Tries to store the entry with one statement, without the path handling of remote_put_row. False
// means the statement changed no row, so the entry was not stored and the caller has to deal with
// it another way.
Result<bool> State::remote_put_in_place(const Entry& entry) {
  VESK_TRY(no_nul(entry.path));
  VESK_TRY(run(*cache_, kRemotePutInPlace,
               {entry.id, entry.path, item_kind_text(entry.kind), static_cast<std::int64_t>(entry.size), entry.mtime,
                entry.etag, entry.hash}));
  // SQLite counts the rows of the latest finished change on the connection, so no other write may
  // come between the run above and this line.
  return sqlite3_changes(cache_->db()) > 0;
}

// Stores the entries in order, all or none, and gives one old path per entry at the same index.
// Later entries see the earlier ones: a new id listed first at "/a" and then at "/b" gives none,
// then "/a".
Result<std::vector<std::optional<std::string>>> State::remote_put_all(std::span<const Entry> entries) {
  VESK_ASSIGN(auto txn, Transaction::begin(*cache_));
  std::vector<std::optional<std::string>> priors;
  priors.reserve(entries.size());
  for (const Entry& e : entries) {
    VESK_ASSIGN(auto prior, remote_put_row(e));
    priors.push_back(std::move(prior));
  }
  VESK_TRY(txn.commit());
  return priors;
}

// Applies puts and deletions in the order given, in one transaction, since a deletion may free or
// remove what a later put relies on. Each result is the path its id had before that step, or none
// if the id was unknown.
Result<std::vector<std::optional<std::string>>> State::remote_write(std::span<const RemoteWrite> writes) {
  VESK_ASSIGN(auto txn, Transaction::begin(*cache_));
  std::vector<std::optional<std::string>> paths;
  paths.reserve(writes.size());
  for (const RemoteWrite& w : writes) {
    auto step = std::holds_alternative<Entry>(w) ? remote_put_row(std::get<Entry>(w))
                                                 : remote_delete_row(std::get<RemoteGone>(w).id);
    VESK_TRY(step);
    paths.push_back(std::move(*step));
  }
  VESK_TRY(txn.commit());
  return paths;
}

std::optional<Entry> State::remote_get(std::string_view id) const {
  return lookup("remote_get", first_remote(*cache_, kRemoteGet, id));
}

std::optional<Entry> State::remote_at(std::string_view path) const {
  return lookup("remote_at", first_remote(*cache_, kRemoteAt, path));
}

// Lists the server items at or below rel as paths relative to root, not to rel. The number in
// expect just sizes the buffer ahead; a wrong one changes the speed or the memory used, not the
// result.
Result<std::vector<RemoteItem>> State::remote_under(std::string_view root, std::string_view rel,
                                                    std::size_t expect) const {
  const std::string top = model::remote_path(root, rel);
  VESK_ASSIGN(auto stmt, query(*cache_, kRemoteSelectUnder, {top}));
  std::vector<RemoteItem> out;
  out.reserve(expect);
  // Comes after reserve, when the buffer exists, and before the rows fill it.
  memory::advise_huge(out);
  std::optional<RemoteCols> cols;
  for (;;) {
    VESK_ASSIGN(const bool row, stmt.step());
    if (!row) break;
    if (!cols) {
      VESK_ASSIGN(cols, RemoteCols::of(stmt));
    }
    VESK_ASSIGN(auto read, remote_row(stmt, *cols));
    auto item_rel = model::rel_of(root, read.first);
    // A row whose path has no form relative to root is left out rather than failing the list.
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
  VESK_ASSIGN(auto txn, Transaction::begin(*cache_));
  VESK_ASSIGN(auto path, remote_delete_row(id));
  VESK_TRY(txn.commit());
  return path;
}

// Turns the id into its stored path and removes by path, so a folder takes its contents with it.
// An unknown id deletes nothing and returns none, which is not an error. The caller holds the
// transaction.
Result<std::optional<std::string>> State::remote_delete_row(std::string_view id) {
  StmtCache& db = *cache_;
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
  return path;
}

Result<void> State::remote_delete_under(std::string_view path) {
  // This path comes straight from the caller. The one in remote_delete_row was checked when it was
  // stored.
  VESK_TRY(no_nul(path));
  return run(*cache_, kRemoteDeleteUnder, {path});
}

Result<void> State::remote_clear() { return run(*cache_, kRemoteClear, {}); }

// ---- synced rows ----

std::optional<BaseItem> State::base_get(std::string_view pair, std::string_view rel) const {
  return lookup("base_get", first_base(*cache_, kBaseGet, pair, rel));
}

std::optional<BaseItem> State::base_by_item(std::string_view pair, std::string_view item_id) const {
  return lookup("base_by_item", first_base(*cache_, kBaseByItem, pair, item_id));
}

std::optional<BaseItem> State::base_by_file(std::string_view pair, std::string_view file_id) const {
  return lookup("base_by_file", first_base(*cache_, kBaseByFile, pair, file_id));
}

Result<std::vector<BaseItem>> State::base_under(std::string_view pair, std::string_view rel,
                                                std::size_t expect) const {
  // An empty rel stands for the whole pair and has its own statement. Both are given the same two
  // values, so both texts must accept two parameters; SQLite rejects a bind to an index that a
  // text lacks.
  VESK_ASSIGN(auto stmt, query(*cache_, rel.empty() ? kBaseUnder : kBaseUnderRel, {pair, rel}));
  std::vector<BaseItem> out;
  out.reserve(expect);
  memory::advise_huge(out);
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

Result<void> State::base_put(std::string_view pair, const BaseItem& item) { return base_put_row(pair, item); }

Result<void> State::base_put_all(std::string_view pair, std::span<const BaseItem> items) {
  VESK_ASSIGN(auto txn, Transaction::begin(*cache_));
  // One failed row returns before the commit, so the items ahead of it are not committed either.
  for (const BaseItem& item : items) VESK_TRY(base_put_row(pair, item));
  return txn.commit();
}

// After this the item's id is held by one row of the pair, the one at its rel. One statement: it
// writes all of that or nothing.
Result<void> State::base_put_row(std::string_view pair, const BaseItem& item) {
  StmtCache& db = *cache_;
  VESK_TRY(run(db, kBaseUpsert,
               {pair, item.rel, item_kind_text(item.kind), item.item_id, item.etag, item.hash, item.size, item.mtime,
                item.file_id, item.conflict_id, std::int64_t{item.local_only ? 1 : 0}}));
  crash::point("state.base");
  return {};
}

Result<void> State::base_delete_under(std::string_view pair, std::string_view rel) {
  return run(*cache_, kBaseDeleteUnder, {pair, rel});
}

// Moves the synced rows at and below from to their place under to. An empty from, which would mean
// the whole pair, and a move onto itself do nothing.
Result<void> State::base_reparent(std::string_view pair, std::string_view from, std::string_view to) {
  if (from.empty() || from == to) return {};
  StmtCache& db = *cache_;
  VESK_ASSIGN(auto txn, Transaction::begin(db));
  VESK_TRY(run(db, kBaseReparentClear, {pair, to, from}));
  VESK_TRY(run(db, kBaseReparentStage, {pair, from, to}));
  // This step gets the pair alone and finds its rows by what the stage step left, so the two
  // belong together in one transaction, in this order.
  VESK_TRY(run(db, kBaseReparentLand, {pair}));
  return txn.commit();
}

bool State::base_only_elsewhere(std::string_view pair, std::string_view device) const {
  const std::string from = std::string(device) + ":";
  // ';' is the byte right after ':', so the range from "12:" up to but not including "12;" holds
  // just the texts that start with "12:". "12:345" falls inside; "123:4" sorts below "12:" because
  // '3' comes before ':'.
  const std::string to = std::string(device) + ";";
  auto answer = [&]() -> Result<bool> {
    VESK_ASSIGN(auto stmt, query(*cache_, kBaseOnlyElsewhere, {pair, from, to}));
    VESK_ASSIGN(const bool row, stmt.step());
    if (!row) return fail(Error::other("the query returned no row"));
    return stmt.i64(0) != 0;
  }();
  if (answer) return *answer;
  VESK_LOG(Error, kStateLogTarget, "base_only_elsewhere failed: {}", answer.error().display());
  // A failed query answers false, so the caller acts on true just when the database has said so.
  return false;
}

// A query failure is logged and counts as 0, so 0 does not prove that the pair has no files.
std::int64_t State::base_file_count(std::string_view pair) const {
  auto count = [&]() -> Result<std::int64_t> {
    VESK_ASSIGN(auto stmt, query(*cache_, kBaseFileCount, {pair}));
    VESK_ASSIGN(const bool row, stmt.step());
    if (!row) return fail(Error::other("the count returned no row"));
    return stmt.i64(0);
  }();
  if (count) return *count;
  VESK_LOG(Error, kStateLogTarget, "base_file_count failed: {}", count.error().display());
  return 0;
}

// Removes the pair's synced rows, problems, uploads and hashes together, and leaves the server
// rows alone. The sessions_ flag keeps its value; if it stays true with no uploads left,
// upload_delete just runs a statement that finds nothing.
Result<void> State::base_forget_pair(std::string_view pair) {
  StmtCache& db = *cache_;
  VESK_ASSIGN(auto txn, Transaction::begin(db));
  for (const char* sql : {kForgetBase, kForgetProblems, kForgetUploads, kForgetHashes}) {
    VESK_TRY(run(db, sql, {pair}));
  }
  return txn.commit();
}

// Finds local files with the given content, as candidates that may be incomplete. The statement
// starts at 65536 bytes, so a copy of 65535 bytes is not listed. An error while stepping ends the
// list with the rows read so far, and a row that can't be read is skipped.
std::vector<HashedCopy> State::local_with_hash(std::string_view hash) const {
  std::vector<HashedCopy> out;
  auto stmt = query(*cache_, kLocalWithHash, {hash});
  if (!stmt) {
    VESK_LOG(Error, kStateLogTarget, "local_with_hash failed: {}", stmt.error().display());
    return out;
  }
  for (;;) {
    auto row = stmt->step();
    if (!row) {
      VESK_LOG(Error, kStateLogTarget, "local_with_hash failed: {}", row.error().display());
      break;
    }
    if (!*row) break;
    auto pair = stmt->text(0);
    auto rel = stmt->text(1);
    auto size = stmt->i64(2);
    auto mtime = stmt->i64(3);
    if (!pair || !rel || !size || !mtime) {
      VESK_LOG(Warn, kStateLogTarget, "local_with_hash skipped an unreadable row");
      continue;
    }
    out.push_back(HashedCopy{std::move(*pair), std::move(*rel), *size, *mtime});
  }
  return out;
}

// One unreadable row fails the whole call, unlike local_with_hash, so a list that comes back is
// complete.
Result<std::vector<OpenConflict>> State::conflicts() const {
  VESK_ASSIGN(auto stmt, query(*cache_, kConflicts, {}));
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
  // The lambda gives the VESK_ASSIGN steps a Result to return their errors through; lookup then
  // logs the error and turns it into none.
  auto r = [&]() -> Result<std::optional<std::string>> {
    VESK_ASSIGN(auto stmt, query(*cache_, kMetaGet, {key}));
    VESK_ASSIGN(const bool row, stmt.step());
    if (!row) return std::optional<std::string>();
    VESK_ASSIGN(auto value, stmt.text(0));
    return std::optional<std::string>(std::move(value));
  }();
  return lookup("meta", std::move(r));
}

Result<void> State::set_meta(std::string_view key, std::string_view value) {
  VESK_TRY(run(*cache_, kMetaSet, {key, value}));
  crash::point("state.meta");
  return {};
}

Result<void> State::delete_meta(std::string_view key) { return run(*cache_, kMetaDelete, {key}); }

// ---- problems ----

Result<void> State::problem_set(std::string_view pair, std::string_view rel, std::string_view reason, std::int64_t at) {
  return run(*cache_, kProblemSet, {pair, rel, reason, at});
}

Result<void> State::problem_clear(std::string_view pair, std::string_view rel) {
  return run(*cache_, kProblemClear, {pair, rel});
}

// Swaps the problems at and below rel for the given ones in one transaction, so a reader on
// another connection sees the old set or the new one. An empty list just clears them. The items'
// own paths are not checked against rel.
Result<void> State::problems_replace(std::string_view pair, std::string_view rel,
                               const std::vector<std::pair<std::string, std::string>>& items, std::int64_t at) {
  StmtCache& db = *cache_;
  VESK_ASSIGN(auto txn, Transaction::begin(db));
  VESK_TRY(run(db, kProblemsDeleteUnder, {pair, rel}));
  VESK_ASSIGN(auto set, db.get(kProblemSet));
  for (const auto& [item_rel, reason] : items) {
    // One statement serves all the items. SQLite refuses new values on a statement that has been
    // stepped and not reset, so the reset comes before each bind.
    set.reset();
    VESK_TRY(set.bind({pair, item_rel, reason, at}));
    VESK_TRY(set.run());
  }
  return txn.commit();
}

Result<std::vector<ProblemRow>> State::problems() const {
  VESK_ASSIGN(auto stmt, query(*cache_, kProblems, {}));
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
    VESK_ASSIGN(auto stmt, query(*cache_, kUploadGet, {pair, rel}));
    VESK_ASSIGN(const bool row, stmt.step());
    if (!row) return std::optional<StoredUpload>();
    // The stored hash and size come back as they are; nothing here compares them with the file as
    // it is now.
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
  // Set before the write, and kept even if the write fails, so that upload_delete doesn't skip a
  // row that may exist.
  sessions_ = true;
  return run(*cache_, kUploadPut, {pair, rel, upload_id, hash, size});
}

Result<void> State::upload_delete(std::string_view pair, std::string_view rel) {
  // Saves a database write per call while no session was found at opening and none has been put
  // since.
  if (!sessions_) return {};
  return run(*cache_, kUploadDelete, {pair, rel});
}

// ---- fingerprints ----

std::optional<std::string> State::hash_get(std::string_view pair, std::string_view rel, std::int64_t size,
                                           std::int64_t mtime) const {
  auto r = [&]() -> Result<std::optional<std::string>> {
    // Size and mtime are part of the question, so a hash recorded when the file had another size
    // or time is not returned for it.
    VESK_ASSIGN(auto stmt, query(*cache_, kHashGet, {pair, rel, size, mtime}));
    VESK_ASSIGN(const bool row, stmt.step());
    if (!row) return std::optional<std::string>();
    VESK_ASSIGN(auto hash, stmt.text(0));
    return std::optional<std::string>(std::move(hash));
  }();
  return lookup("hash_get", std::move(r));
}

// Tells whether the pair has any stored hash. A failed query is logged and answers true, so an
// error is not mistaken for an empty store.
bool State::hash_any(std::string_view pair) const {
  auto r = [&]() -> Result<bool> {
    VESK_ASSIGN(auto stmt, query(*cache_, kHashAny, {pair}));
    return stmt.step();
  }();
  if (r) return *r;
  VESK_LOG(Error, kStateLogTarget, "hash_any failed: {}", r.error().display());
  return true;
}

// The size and mtime must be those of the content that was hashed, since hash_get later matches on
// them.
Result<void> State::hash_put(std::string_view pair, std::string_view rel, std::int64_t size, std::int64_t mtime,
                       std::string_view hash) {
  return run(*cache_, kHashPut, {pair, rel, size, mtime, hash});
}

Result<void> State::hash_delete(std::string_view pair, std::string_view rel) {
  return run(*cache_, kHashDelete, {pair, rel});
}

}  // namespace vesk
