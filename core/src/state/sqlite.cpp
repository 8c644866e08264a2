/*
 * Wraps SQLite's C calls so that failures come back as results and statements and transactions end
 * by scope. An operation borrows a compiled statement from the cache, binds its values, steps it
 * and reads typed columns; dropping the statement resets it and clears its lent flag in the cache.
 * Transactions run their own begin and commit texts through the same cache, and ask the connection
 * itself whether one is already open. Error texts are read from the connection, so they must be
 * taken before its next SQLite call.
 */
#include "state/sqlite.hpp"

#include <fmt/format.h>

#include "util/crash_point.hpp"
#include "util/log.hpp"

namespace vesk::sqlite {

namespace {

constexpr std::string_view kSqliteLogTarget = "vesk_sync_core::state";
// Named once because the cache keys by address: the same text written out twice could have two
// addresses.
constexpr const char* kBegin = "BEGIN IMMEDIATE";
constexpr const char* kCommit = "COMMIT";
// One name serves all depths: SQLite resolves it to the innermost savepoint, so nested
// transactions must end in reverse order of their start.
constexpr const char* kSavepoint = "SAVEPOINT nested";
constexpr const char* kRelease = "RELEASE nested";

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    default: return "null";
  }
}

// Runs one fixed statement that takes no parameters and returns no rows.
Result<void> exec_one(sqlite3* db, std::string_view sql) {
  VESK_ASSIGN(auto stmt, Stmt::prepare(db, sql));
  return stmt.run();
}

}  // namespace

void DbCloser::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

Error error_of(sqlite3* db) { return Error::io(0, sqlite3_errmsg(db)); }

Result<Stmt> Stmt::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), 0, &raw, &tail);
  if (rc != SQLITE_OK) return fail(error_of(db));
  // Owns the statement before the null check. Blank or comment-only SQL compiles without an error
  // but gives a null statement.
  Stmt stmt(db, raw);
  if (raw == nullptr) return fail(Error::other("the SQL text holds no statement"));
  return stmt;
}

// Covers three cases: nothing held after a move, an own statement to finalize, and a lent one to
// hand back. The lent flag lies in the cache, which must still exist here.
Stmt::~Stmt() {
  if (stmt_ == nullptr) return;
  if (lent_ == nullptr) {
    sqlite3_finalize(stmt_);
    return;
  }
  // Back to the cache: the reset ends the statement's read, so its transaction can close. The
  // bindings stay until the next use binds every parameter again.
  sqlite3_reset(stmt_);
  *lent_ = false;
}

// SQLite counts up to the highest parameter number, so a text that repeats ?1 but also uses ?2 and
// ?3 wants three values. The exact match also ensures that no value from a cached statement's
// earlier use survives.
Result<void> Stmt::bind(std::initializer_list<Param> params) {
  const int want = sqlite3_bind_parameter_count(stmt_);
  if (want != static_cast<int>(params.size())) {
    return fail(Error::other(
        fmt::format("wrong number of parameters: the statement holds {}, {} were given", want, params.size())));
  }
  int index = 1;
  for (const Param& p : params) {
    int rc = SQLITE_OK;
    switch (p.kind_) {
      case Param::Kind::Text: {
        // SQLite binds a null pointer as NULL; an empty view may have one, and must stay ''.
        const char* data = p.text_.data() != nullptr ? p.text_.data() : "";
        rc = sqlite3_bind_text64(stmt_, index, data, p.text_.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
      case Param::Kind::Int: rc = sqlite3_bind_int64(stmt_, index, p.int_); break;
      case Param::Kind::Null: rc = sqlite3_bind_null(stmt_, index); break;
    }
    if (rc != SQLITE_OK) return fail(error_of(db_));
    ++index;
  }
  return {};
}

Result<bool> Stmt::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(error_of(db_));
}

// One step suffices: a statement that returns no rows runs to its end in the first step.
Result<void> Stmt::run() {
  VESK_ASSIGN(const bool row, step());
  if (row) return fail(Error::other("a statement that changes rows returned a row"));
  return {};
}

void Stmt::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Error Stmt::column_type_error(int col, const char* want) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return Error::other(fmt::format("column {} ({}) holds {} where {} is expected", col, name ? name : "?",
                                  type_name(sqlite3_column_type(stmt_, col)), want));
}

Result<std::string> Stmt::text(int col) const {
  if (col < 0 || col >= sqlite3_column_count(stmt_)) {
    return fail(Error::other(fmt::format("column index {} out of range", col)));
  }
  // The type is checked before the text is fetched, since fetching may convert the value. The
  // bytes are copied because SQLite's pointer dies at the next step or reset.
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return fail(column_type_error(col, "text"));
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  return std::string(bytes ? bytes : "", static_cast<std::size_t>(n));
}

Result<std::optional<std::string>> Stmt::opt_text(int col) const {
  // A position out of range falls through to text(), which reports it.
  if (col >= 0 && col < sqlite3_column_count(stmt_) && sqlite3_column_type(stmt_, col) == SQLITE_NULL) {
    return std::optional<std::string>();
  }
  VESK_ASSIGN(auto value, text(col));
  return std::optional<std::string>(std::move(value));
}

Result<std::int64_t> Stmt::i64(int col) const {
  if (col < 0 || col >= sqlite3_column_count(stmt_)) {
    return fail(Error::other(fmt::format("column index {} out of range", col)));
  }
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return fail(column_type_error(col, "integer"));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

Result<int> Stmt::column(std::string_view name) const {
  const int n = sqlite3_column_count(stmt_);
  for (int i = 0; i < n; ++i) {
    const char* c = sqlite3_column_name(stmt_, i);
    if (c != nullptr && name == c) return i;
  }
  return fail(Error::other(fmt::format("no such column: {}", name)));
}

// Opens no transaction, so without one from the caller, statements that ran before a failure keep
// their effect.
Result<void> exec_batch(sqlite3* db, std::string_view sql) {
  const char* cur = sql.data();
  const char* end = sql.data() + sql.size();
  while (cur < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v3(db, cur, static_cast<int>(end - cur), 0, &raw, &tail) != SQLITE_OK) {
      return fail(error_of(db));
    }
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, &sqlite3_finalize);
    if (raw == nullptr) break;  // only white space or comments were left
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return fail(error_of(db));
    // SQLite finds where each statement ends; cutting at semicolons would split the schema's
    // trigger bodies.
    cur = tail;
  }
  return {};
}

StmtCache::~StmtCache() {
  for (auto& [sql, kept] : kept_) sqlite3_finalize(kept.stmt);
}

Result<Stmt> StmtCache::get(const char* sql) {
  auto [it, fresh] = kept_.try_emplace(sql);
  Kept& kept = it->second;
  if (fresh) {
    auto made = Stmt::prepare(db_, sql);
    if (!made) {
      // A kept entry without a statement would be lent out as a null one on the next call.
      kept_.erase(it);
      return fail(std::move(made).error());
    }
    // Takes the pointer out, so dropping the temporary doesn't finalize the statement now kept.
    kept.stmt = std::exchange(made->stmt_, nullptr);
  } else if (kept.lent) {
    // Sharing the lent statement would disturb the rows its holder is still stepping through.
    return Stmt::prepare(db_, sql);
  }
  kept.lent = true;
  return Stmt(db_, kept.stmt, &kept.lent);
}

Result<Transaction> Transaction::begin(StmtCache& cache) {
  // Autocommit is off while a transaction is open, so a begin inside a batch takes a savepoint.
  const bool nested = sqlite3_get_autocommit(cache.db()) == 0;
  VESK_ASSIGN(auto stmt, cache.get(nested ? kSavepoint : kBegin));
  VESK_TRY(stmt.run());
  return Transaction(&cache, nested);
}

Result<void> Transaction::commit() {
  if (cache_ == nullptr) return {};
  VESK_ASSIGN(auto stmt, cache_->get(nested_ ? kRelease : kCommit));
  VESK_TRY(stmt.run());
  // Cleared only after success: when the commit fails, the destructor still rolls back.
  cache_ = nullptr;
  crash::point("state.commit");
  return {};
}

Transaction::~Transaction() {
  // SQLite may already have rolled back by itself after some failures.
  if (cache_ == nullptr || sqlite3_get_autocommit(cache_->db()) != 0) return;
  auto r = exec_one(cache_->db(), nested_ ? "ROLLBACK TO nested" : "ROLLBACK");
  // ROLLBACK TO undoes the steps but leaves the savepoint open; the release removes it.
  if (r && nested_) r = exec_one(cache_->db(), kRelease);
  if (!r) {
    VESK_LOG(Error, kSqliteLogTarget, "rolling back a state database operation failed: {}", r.error().display());
  }
}

}  // namespace vesk::sqlite
