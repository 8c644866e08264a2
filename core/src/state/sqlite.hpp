// A thin RAII layer over the SQLite C API for the state store: one connection, statements
// compiled once and kept for the connection's life (or compiled per use), values bound as
// parameters, strict column reads.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <sqlite3.h>

#include "util/error.hpp"

namespace vesk::sqlite {

struct DbCloser {
  void operator()(sqlite3* db) const noexcept;
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;

// SQLite's own message for the connection's last failure, as an I/O-kind error.
Error error_of(sqlite3* db);

// One value bound to a statement parameter. Text is copied by SQLite when bound.
class Param {
 public:
  Param(std::string_view text) : kind_(Kind::Text), text_(text) {}
  Param(const std::string& text) : kind_(Kind::Text), text_(text) {}
  Param(const char* text) : kind_(Kind::Text), text_(text) {}
  Param(std::int64_t value) : kind_(Kind::Int), int_(value) {}
  Param(const std::optional<std::string>& text)
      : kind_(text ? Kind::Text : Kind::Null), text_(text ? std::string_view(*text) : std::string_view()) {}
  Param(std::nullopt_t) : kind_(Kind::Null) {}

 private:
  friend class Stmt;
  enum class Kind { Text, Int, Null };
  Kind kind_;
  std::string_view text_;
  std::int64_t int_ = 0;
};

class StmtCache;

class Stmt {
 public:
  // Compiles the first statement of `sql`; it is finalized when the Stmt is dropped.
  static Result<Stmt> prepare(sqlite3* db, std::string_view sql);

  Stmt(Stmt&& other) noexcept
      : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), lent_(std::exchange(other.lent_, nullptr)) {}
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  // Binds ?1, ?2, ... in order; the statement must hold exactly as many parameters.
  Result<void> bind(std::initializer_list<Param> params);
  // Steps once: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps a statement that changes rows to its end; a returned row is an error.
  Result<void> run();
  // Makes the statement ready to be bound and stepped again.
  void reset();

  // Strict column reads by position: text must be text, integers must be integers.
  Result<std::string> text(int col) const;
  Result<std::optional<std::string>> opt_text(int col) const;
  Result<std::int64_t> i64(int col) const;
  // The position of a result column by its name.
  Result<int> column(std::string_view name) const;

 private:
  friend class StmtCache;
  Stmt(sqlite3* db, sqlite3_stmt* stmt, bool* lent = nullptr) : db_(db), stmt_(stmt), lent_(lent) {}
  Error column_type_error(int col, const char* want) const;

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  bool* lent_;  // set while a cached statement is out; null for a statement of its own
};

// The compiled statements of one connection, kept between operations. A statement is lent out
// while an operation uses it and reset when handed back, so no read stays open between calls.
// Same owner thread as the connection; must be dropped before the connection is closed.
class StmtCache {
 public:
  explicit StmtCache(sqlite3* db) : db_(db) {}
  ~StmtCache();
  StmtCache(const StmtCache&) = delete;
  StmtCache& operator=(const StmtCache&) = delete;

  sqlite3* db() const { return db_; }
  // The statement of `sql`, a text of static storage (it is keyed by address), compiled on
  // first use. A statement already lent out is compiled afresh for this one use.
  Result<Stmt> get(const char* sql);

 private:
  struct Kept {
    sqlite3_stmt* stmt = nullptr;
    bool lent = false;
  };
  sqlite3* db_;
  std::unordered_map<const char*, Kept> kept_;  // nodes stay put, so `lent` flags can be pointed at
};

// Runs every statement of a batch in turn, ignoring the rows they return; stops at the first failure.
Result<void> exec_batch(sqlite3* db, std::string_view sql);

// One explicit transaction; rolled back when dropped without a successful commit. One begun
// inside another transaction of the same connection is empty: the outer one commits or rolls back.
class Transaction {
 public:
  // Takes the write lock at once, so the operation doesn't fail half-way on a lock upgrade.
  static Result<Transaction> begin(StmtCache& cache);
  Result<void> commit();
  ~Transaction();

  Transaction(Transaction&& other) noexcept
      : cache_(std::exchange(other.cache_, nullptr)), nested_(other.nested_) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;

 private:
  Transaction(StmtCache* cache, bool nested) : cache_(cache), nested_(nested) {}
  StmtCache* cache_;  // null once committed or moved from
  // Begun inside another: a savepoint, so a failure part-way still undoes only its own steps
  // and its commit leaves them to the outer one.
  bool nested_;
};

}  // namespace vesk::sqlite
