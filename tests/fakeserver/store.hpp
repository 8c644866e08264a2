// The fake server's store of the sync space: folders and files in memory, each with an id that
// stays the same across moves and renames and an etag that changes with every new version.
// Thread-safe: route handlers and the test use it at the same time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model.hpp"

namespace vesk::fake {

class Store {
 public:
  Store();

  // Creates the folder and every missing folder above it; gives the folder's entry. Fails (none)
  // when a file stands in the way.
  std::optional<Entry> mkdirs(std::string_view path);
  // Stores a new version of the file at path (creating its folders): a new file gets a new id,
  // an existing one keeps its id and gets a new etag.
  std::optional<Entry> put_file(std::string_view path, std::string content, std::int64_t mtime);

  std::optional<Entry> stat(std::string_view path) const;
  std::optional<Entry> item(std::string_view id) const;
  // The folder's children, sorted by name (byte order).
  std::vector<Entry> children(std::string_view id) const;
  std::optional<std::string> content(std::string_view id) const;

  static constexpr std::string_view kRootId = "root";

  // Called after every change to the store (outside the store's lock).
  void set_listener(std::function<void()> listener);

 private:
  struct Node {
    std::string id;
    std::optional<std::string> parent_id;
    std::string name;
    ItemKind kind = ItemKind::File;
    std::string content;
    std::int64_t mtime = 0;
    std::string etag;
    std::optional<std::string> hash;
  };

  std::string path_of(const Node& n) const;
  Entry entry_of(const Node& n) const;
  const Node* find_path(std::string_view path) const;
  const Node* child(const std::string& parent_id, std::string_view name) const;
  std::string next_id();
  std::string next_etag();
  std::optional<std::string> mkdirs_locked(std::string_view path);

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
  std::uint64_t id_counter_ = 0;
  std::uint64_t etag_counter_ = 0;
};

// The JSON the server writes for an entry.
nlohmann::json entry_json(const Entry& e);

}  // namespace vesk::fake
