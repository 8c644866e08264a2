// The fake server's store of the sync space: folders and files in memory, each with an id that
// stays the same across moves and renames and an etag that changes with every new version.
// Thread-safe: route handlers and the test use it at the same time.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model.hpp"

namespace vesk::fake {

// Why the store refuses an operation, as the route answers it.
struct Refusal {
  int status = 400;
  std::string code;
  std::string message;
};
template <class T>
using Outcome = std::expected<T, Refusal>;

// A file the API deleted, kept in the recycle bin as it was.
struct Recycled {
  std::string path;
  std::string content;
};

// One page of the change feed.
struct ChangePage {
  std::vector<Entry> changes;
  std::vector<std::string> deleted;
  std::string cursor;
  bool has_more = false;
};

// Where a file goes and what may stand there already.
struct Placement {
  std::string parent_path;
  std::string name;
  std::int64_t mtime = 0;
  std::string on_conflict = "fail";     // "fail" or "overwrite"
  std::optional<std::string> if_match;  // the etag the current file must carry
  bool by_server = false;               // the server's own placement (a conflict's resolution)
};

// A version that a placement replaced, and the version its writer said it had seen.
struct ReplacedVersion {
  std::string path;
  std::string content;       // the replaced version's
  std::string etag;          // the replaced version's
  std::optional<std::string> seen;  // the precondition the upload carried (none: it named no version)
  bool by_server = false;
};

class Store {
 public:
  Store();

  // Creates the folder and every missing folder above it; gives the folder's entry. Fails (none)
  // when a file stands in the way.
  std::optional<Entry> mkdirs(std::string_view path);
  // Stores a new version of the file at path (creating its folders): a new file gets a new id,
  // an existing one keeps its id and gets a new etag.
  std::optional<Entry> put_file(std::string_view path, std::string content, std::int64_t mtime);
  // put_file, giving also the version it replaced (none for a new file), read under the same
  // lock as the write: what stood at the path by then, whatever stood there a moment before.
  struct Written {
    Entry entry;
    std::optional<std::string> replaced;
  };
  std::optional<Written> write_file(std::string_view path, std::string content, std::int64_t mtime);

  std::optional<Entry> stat(std::string_view path) const;
  std::optional<Entry> item(std::string_view id) const;
  // The folder's children, sorted by name (byte order).
  std::vector<Entry> children(std::string_view id) const;
  std::optional<std::string> content(std::string_view id) const;

  static constexpr std::string_view kRootId = "root";

  // ---- Operations of the routes (store_ops.cpp) -------------------------------------------
  // 404: no such parent folder; 409: the name is taken.
  Outcome<Entry> mkdir(std::string_view parent_path, std::string_view name);
  // 404: no such item or folder; 409: the name is taken there; 400: a folder into itself.
  Outcome<Entry> move(std::string_view id, std::string_view to_parent_path);
  // Deletes the item `gone_id` and puts `moved_id` in its place (its folder, its name) in one
  // step, so that one page of the change feed holds both. 404: either missing; 400: one holds
  // the other, or either is the root. `removed`, when given, gets the contents of the files that
  // went with `gone_id`, read under the same lock.
  Outcome<Entry> put_in_place_of(std::string_view moved_id, std::string_view gone_id,
                                 std::vector<std::string>* removed = nullptr);
  // A name that is taken makes the server choose another one ("name (2).ext").
  Outcome<Entry> rename(std::string_view id, std::string_view name);
  // Removes the item and everything under it; 404 when there is no such item. A deletion through
  // the API keeps the files it removes in the recycle bin; another device's deletion doesn't.
  // Gives the contents of the files it removed, read under the same lock as the removal.
  Outcome<std::vector<std::string>> remove(std::string_view id, bool to_recycle_bin = false);
  std::vector<Recycled> recycle_bin() const;
  // Every version a placement replaced, in order.
  std::vector<ReplacedVersion> replaced() const;
  // Puts a copy of the file's current version in the recycle bin (a version about to be replaced
  // by a conflict's resolution); nothing for a folder or an unknown id.
  void keep_version(std::string_view id);
  // Stores a new file or a new version of one. 404: no parent folder; 412: if_match given and the
  // current file doesn't carry it (or is gone); 409: the name is taken and may not be replaced.
  Outcome<Entry> place(const Placement& where, std::shared_ptr<const std::string> content,
                       std::string sha256);
  // A file holding content with this hash.
  std::optional<Entry> find_by_hash(std::string_view sha256) const;
  // The file's content, shared so that a long answer can stream it while the store moves on.
  std::shared_ptr<const std::string> content_ptr(std::string_view id) const;

  // The change feed: cursors name a position in the history; a reset makes every earlier
  // cursor invalid (410).
  std::string latest_cursor() const;
  Outcome<ChangePage> changes_since(std::string_view cursor, std::size_t limit) const;
  void reset_history();
  // Whether the feed reports a moved or renamed folder's contents with it (as the real server
  // does); off, it reports the folder alone, as a server whose history keeps only the item does.
  void set_moves_report_contents(bool on);
  // Called after every change to the store (outside the store's lock).
  void set_listener(std::function<void()> listener);

 private:
  struct Node {
    std::string id;
    std::optional<std::string> parent_id;
    std::string name;
    ItemKind kind = ItemKind::File;
    std::shared_ptr<const std::string> content = std::make_shared<const std::string>();
    std::int64_t mtime = 0;
    std::string etag;
    std::optional<std::string> hash;
  };

  std::string path_of(const Node& n) const;
  Entry entry_of(const Node& n) const;
  const Node* find_path(std::string_view path) const;
  const Node* child(const std::string& parent_id, std::string_view name) const;
  // Stores the node, keeping the child index in step (a node already stored is replaced).
  void put_node_locked(Node n);
  void erase_node_locked(const std::string& id);
  std::string next_id();
  std::string next_etag();
  std::optional<std::string> mkdirs_locked(std::string_view path);
  // The history of the change feed: the item and everything under it changed (or went).
  void record_locked(const std::string& id);
  // The history of a move or rename: the item, and its contents unless that is turned off.
  void record_moved_locked(const std::string& id);
  void log_change_locked(const std::string& id);
  bool is_under_locked(const Node& n, const std::string& folder_id) const;
  std::string free_name_locked(const std::string& parent_id, const std::string& name, const Node* self) const;

  // Declared before a mutation's lock, so the listener runs after the lock is released.
  struct NotifyOnExit {
    Store& store;
    ~NotifyOnExit() { store.changed(); }
  };
  void changed();

  mutable std::mutex mu_;
  std::mutex listener_mu_;
  std::function<void()> listener_;
  std::map<std::string, Node, std::less<>> nodes_;
  // (parent id, name) -> id: finds a child without a walk over every node, so a store of a
  // hundred thousand items stays quick to fill and to list.
  std::map<std::pair<std::string, std::string>, std::string, std::less<>> kids_;
  std::uint64_t id_counter_ = 0;
  std::uint64_t etag_counter_ = 0;
  struct Change {
    std::uint64_t seq;
    std::string id;
  };
  std::vector<Change> history_;
  // Item id -> the seq of its latest change: a page reports an item only at that change.
  std::unordered_map<std::string, std::uint64_t> latest_change_;
  std::vector<Recycled> recycled_;
  std::vector<ReplacedVersion> replaced_;
  std::uint64_t history_seq_ = 0;
  std::uint64_t epoch_ = 1;
  bool moves_report_contents_ = true;
};

// The JSON the server writes for an entry.
nlohmann::json entry_json(const Entry& e);

// The lower-case hex SHA-256 of a content, as the server names contents.
std::string sha256_hex(std::string_view data);
// Sixteen lower-case hex digits: the ids and etags the server hands out.
std::string hex16(std::uint64_t v);

}  // namespace vesk::fake
