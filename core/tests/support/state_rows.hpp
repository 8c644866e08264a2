// Test helpers for the state store: a plain second connection on the database file, and small
// makers of server and synced rows.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "model.hpp"

namespace vesk::test {

using Rows = std::vector<std::string>;

// A second, plain connection on the same file: to look at rows as stored and to break things.
class Raw {
 public:
  explicit Raw(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "raw open: " << sqlite3_errmsg(db_);
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Raw() { sqlite3_close_v2(db_); }

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << "raw exec: " << (err ? err : "?") << " in " << sql;
    }
    sqlite3_free(err);
  }

  // Each row as its columns joined by "|", NULL written as "NULL".
  Rows rows(const std::string& sql) {
    Rows out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "raw prepare: " << sqlite3_errmsg(db_) << " in " << sql;
      return out;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string line;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i > 0) line += "|";
        const auto* t = sqlite3_column_text(stmt, i);
        line += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      out.push_back(line);
    }
    sqlite3_finalize(stmt);
    return out;
  }

  std::string one(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() ? "" : r.front();
  }

  // Every row of the six tables, to compare the whole store before and after an operation.
  Rows dump() {
    Rows out;
    for (const char* t : {"meta", "remote", "base", "problems", "uploads", "hashes"}) {
      for (auto& r : rows(std::string("SELECT '") + t + "', * FROM " + t + " ORDER BY 2, 3"))
        out.push_back(r);
    }
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

inline Entry entry(std::string id, std::string path, ItemKind kind = ItemKind::File, std::string etag = "e") {
  Entry e;
  e.id = std::move(id);
  e.path = std::move(path);
  e.name = model::base_name(e.path);
  e.kind = kind;
  e.size = 10;
  e.mtime = 1000;
  e.etag = std::move(etag);
  return e;
}

inline BaseItem item(std::string rel, std::string item_id, ItemKind kind = ItemKind::File) {
  BaseItem b;
  b.rel = std::move(rel);
  b.item_id = std::move(item_id);
  b.kind = kind;
  b.etag = "e-" + b.item_id;
  b.size = 5;
  b.mtime = 7;
  return b;
}

}  // namespace vesk::test
