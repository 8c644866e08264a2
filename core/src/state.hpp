// The state store: the SQLite database "state.db" that keeps what must outlive a pass and a run
// (server rows, last-synced rows, problems, upload sessions, fingerprints, named values).
//
// Result shapes: operations that change rows return Result<void> (or Result<T> when they report a
// value); lookups return std::optional, where a database error also gives none (and is logged);
// lists return Result<std::vector<T>>, except local_with_hash and base_file_count, which give what
// they could read. One thread at a time: the store takes no lock of its own, and its compiled
// statements are kept with the connection.
//
// Writes of many rows (a listing, a page of the change feed, a batch of synced items) go through
// the batch forms: the same rules per row, all rows in one transaction, and a failure part-way
// leaves the database as it was before the batch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "model.hpp"
#include "util/error.hpp"

struct sqlite3;

namespace vesk {

// A local file known to hold some content: a synced file row or a stored fingerprint.
struct HashedCopy {
  std::string pair;
  std::string rel;
  std::int64_t size = 0;
  std::int64_t mtime = 0;

  bool operator==(const HashedCopy&) const = default;
};

// An open conflict recorded on a synced row.
struct OpenConflict {
  std::string pair;
  std::string rel;
  std::string conflict_id;

  bool operator==(const OpenConflict&) const = default;
};

// An item of a pair that can't be synced, with the reason shown to the user.
struct ProblemRow {
  std::string pair;
  std::string rel;
  std::string reason;
  std::int64_t at = 0;  // milliseconds since the Unix epoch

  bool operator==(const ProblemRow&) const = default;
};

// The multipart upload session started for one file.
struct StoredUpload {
  std::string upload_id;
  std::string hash;
  std::int64_t size = 0;

  bool operator==(const StoredUpload&) const = default;
};

// A server item gone, by id: one step of a batch of server-row changes.
struct RemoteGone {
  std::string id;
};
// One step of a batch of server-row changes, as a page of the change feed holds them.
using RemoteWrite = std::variant<Entry, RemoteGone>;

namespace sqlite {
class StmtCache;
class Transaction;
}

class State {
 public:
  // Opens (creating when missing) the database file and applies the schema. The file's folder
  // must exist. A new file is created readable by its owner only.
  static Result<State> open(const std::filesystem::path& path);

  State(State&&) noexcept = default;
  State& operator=(State&&) noexcept = default;
  ~State();

  // Several operations written together: while a batch is open, every operation of the store
  // runs in its one transaction instead of committing by itself; commit makes them last, and a
  // batch dropped without a commit undoes them all. A batch opened inside another joins it with
  // its commit; dropped, it undoes only its own operations.
  class Batch {
   public:
    Batch(Batch&&) noexcept;
    Batch& operator=(Batch&&) = delete;
    ~Batch();
    [[nodiscard]] Result<void> commit();

   private:
    friend class State;
    struct Dropper {
      void operator()(sqlite::Transaction* txn) const noexcept;
    };
    explicit Batch(std::unique_ptr<sqlite::Transaction, Dropper> txn);
    std::unique_ptr<sqlite::Transaction, Dropper> txn_;
  };
  [[nodiscard]] Result<Batch> batch();

  // ---- server rows ----
  // Stores the server item by id. A folder that moved takes the rows below its old path along;
  // another item at the new path is dropped with the rows below it, and so is a row where one
  // of the moving rows lands. Gives the path the id had before, or none when new. A path holding
  // a NUL byte is refused (as by remote_delete_under).
  [[nodiscard]] Result<std::optional<std::string>> remote_put(const Entry& entry);
  // remote_put of an item whose id is new or already at its path, where no other item is: one
  // statement. False, and nothing written, when something would have to make way.
  [[nodiscard]] Result<bool> remote_put_in_place(const Entry& entry);
  std::optional<Entry> remote_get(std::string_view id) const;
  std::optional<Entry> remote_at(std::string_view path) const;
  // The rows at and below the server path of `rel` under the pair's server folder `root`. Room
  // for `expect` rows is made at once (a count known from an earlier read), not by doubling.
  [[nodiscard]] Result<std::vector<RemoteItem>> remote_under(std::string_view root, std::string_view rel,
                                                             std::size_t expect = 0) const;
  // Deletes the item and every row below its path; gives that path, or none when the id is unknown.
  [[nodiscard]] Result<std::optional<std::string>> remote_delete(std::string_view id);
  [[nodiscard]] Result<void> remote_delete_under(std::string_view path);
  // remote_put of every entry in order, in one transaction; the prior paths in the same order.
  [[nodiscard]] Result<std::vector<std::optional<std::string>>> remote_put_all(std::span<const Entry> entries);
  // remote_put or remote_delete of each step in order, in one transaction; what each step gave.
  [[nodiscard]] Result<std::vector<std::optional<std::string>>> remote_write(std::span<const RemoteWrite> writes);
  [[nodiscard]] Result<void> remote_clear();

  // ---- synced rows ----
  std::optional<BaseItem> base_get(std::string_view pair, std::string_view rel) const;
  std::optional<BaseItem> base_by_item(std::string_view pair, std::string_view item_id) const;
  std::optional<BaseItem> base_by_file(std::string_view pair, std::string_view file_id) const;
  // The pair's rows at and below `rel` ("" = the whole pair), in no particular order; room for
  // `expect` rows is made at once.
  [[nodiscard]] Result<std::vector<BaseItem>> base_under(std::string_view pair, std::string_view rel,
                                                         std::size_t expect = 0) const;
  // Stores the row at (pair, item.rel); the item's rows at other rels of the pair go.
  [[nodiscard]] Result<void> base_put(std::string_view pair, const BaseItem& item);
  // base_put of every item in order, in one transaction.
  [[nodiscard]] Result<void> base_put_all(std::string_view pair, std::span<const BaseItem> items);
  [[nodiscard]] Result<void> base_delete_under(std::string_view pair, std::string_view rel);
  // Moves the rows at and below `from` to lie at and below `to`, replacing what was there.
  [[nodiscard]] Result<void> base_reparent(std::string_view pair, std::string_view from, std::string_view to);
  // True when the pair's rows carry local identities and none of them lies on `device` (the
  // identity's start up to its ":", as localfs::file_id_text writes it); false when the query
  // fails.
  bool base_only_elsewhere(std::string_view pair, std::string_view device) const;
  // The pair's file rows; 0 when the query fails.
  std::int64_t base_file_count(std::string_view pair) const;
  // Drops the pair's synced rows, problems, upload sessions and fingerprints.
  [[nodiscard]] Result<void> base_forget_pair(std::string_view pair);
  // Contents smaller than this are never looked for, and not indexed by content.
  static constexpr std::int64_t kCopySourceMin = 65536;
  // At most 8 local files of at least kCopySourceMin bytes, across all pairs, known to hold the
  // content; stops at a failure.
  std::vector<HashedCopy> local_with_hash(std::string_view hash) const;
  // Every open conflict, ordered by pair and rel.
  [[nodiscard]] Result<std::vector<OpenConflict>> conflicts() const;

  // ---- named values ----
  std::optional<std::string> meta(std::string_view key) const;
  [[nodiscard]] Result<void> set_meta(std::string_view key, std::string_view value);
  [[nodiscard]] Result<void> delete_meta(std::string_view key);

  // ---- problems ----
  [[nodiscard]] Result<void> problem_set(std::string_view pair, std::string_view rel, std::string_view reason,
                                   std::int64_t at);
  [[nodiscard]] Result<void> problem_clear(std::string_view pair, std::string_view rel);
  // Makes the pair's problems at and below `rel` exactly `items` (rel, reason), all recorded at `at`;
  // a later item of the same rel wins.
  [[nodiscard]] Result<void> problems_replace(std::string_view pair, std::string_view rel,
                                        const std::vector<std::pair<std::string, std::string>>& items,
                                        std::int64_t at);
  // Every problem, ordered by pair and rel.
  [[nodiscard]] Result<std::vector<ProblemRow>> problems() const;

  // ---- upload sessions ----
  std::optional<StoredUpload> upload_get(std::string_view pair, std::string_view rel) const;
  [[nodiscard]] Result<void> upload_put(std::string_view pair, std::string_view rel, std::string_view upload_id,
                                  std::string_view hash, std::int64_t size);
  // No statement runs while this connection knows the table is empty (none at open, none put
  // since): the engine is the database's one writer.
  [[nodiscard]] Result<void> upload_delete(std::string_view pair, std::string_view rel);

  // ---- fingerprints of files read but not synced yet ----
  // The stored hash, only while the file's size and mtime are the stored ones.
  std::optional<std::string> hash_get(std::string_view pair, std::string_view rel, std::int64_t size,
                                      std::int64_t mtime) const;
  [[nodiscard]] Result<void> hash_put(std::string_view pair, std::string_view rel, std::int64_t size, std::int64_t mtime,
                                std::string_view hash);
  [[nodiscard]] Result<void> hash_delete(std::string_view pair, std::string_view rel);
  // Whether the pair has any stored hash; true when that can't be told.
  bool hash_any(std::string_view pair) const;

 private:
  struct Closer {
    void operator()(sqlite3* db) const noexcept;
  };
  struct CacheDropper {
    void operator()(sqlite::StmtCache* cache) const noexcept;
  };
  explicit State(sqlite3* db);

  Result<std::optional<std::string>> remote_put_row(const Entry& entry);
  Result<std::optional<std::string>> remote_delete_row(std::string_view id);
  Result<void> base_put_row(std::string_view pair, const BaseItem& item);
  bool any_session() const;  // true when that can't be told

  std::unique_ptr<sqlite3, Closer> db_;
  // Declared after the connection, so its statements are finalized before the connection closes.
  std::unique_ptr<sqlite::StmtCache, CacheDropper> cache_;
  bool sessions_ = true;  // the uploads table may hold a row
};

}  // namespace vesk
