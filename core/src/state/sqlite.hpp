// A thin RAII layer over the SQLite C API for the state store: one connection, statements that
// are compiled per use and finalized when dropped, values bound as parameters, strict column reads.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

class Stmt {
 public:
  // Compiles the first statement of `sql`.
  static Result<Stmt> prepare(sqlite3* db, std::string_view sql);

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
  struct Finalizer {
    void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
  };
  Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Error column_type_error(int col, const char* want) const;

  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

// Runs every statement of a batch in turn, ignoring the rows they return; stops at the first failure.
Result<void> exec_batch(sqlite3* db, std::string_view sql);

// One explicit transaction; rolled back when dropped without a successful commit.
class Transaction {
 public:
  // Takes the write lock at once, so the operation doesn't fail half-way on a lock upgrade.
  static Result<Transaction> begin(sqlite3* db);
  Result<void> commit();
  ~Transaction();

  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;

 private:
  explicit Transaction(sqlite3* db) : db_(db) {}
  sqlite3* db_;  // null once committed or moved from
};

}  // namespace vesk::sqlite
