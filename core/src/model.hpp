// The records that describe one item of a folder pair three ways (as last synced, as on disk, as
// on the server), the server item as the API returns it, and the rel helpers.
//
// A rel names an item relative to its pair's root: components joined by "/", no "/" at either
// end, "" for the root itself. Local components are NFC; server components are the server's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"
#include "util/json.hpp"

namespace vesk {

enum class ItemKind { File = 0, Dir = 1 };

// "file" or "dir", as in JSON and in the state store's kind column.
std::string_view item_kind_text(ItemKind kind);
// Reads the JSON value of "type": "file", "dir", or {"file": null} / {"dir": null}.
Result<ItemKind> item_kind_from_json(const json::Value& v);
// Reads a kind column back: exactly "dir" is Dir, anything else File.
ItemKind item_kind_from_column(std::string_view text);

// A server item as the API returns it and the remote table stores it.
struct Entry {
  std::string id;
  std::optional<std::string> parent_id;
  std::string name;
  std::string path;
  ItemKind kind = ItemKind::File;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::string etag;
  std::optional<std::string> hash;

  static Result<Entry> from_json(const json::Value& v);
  static Result<Entry> from_json_text(std::string_view text);
  // The object form with its keys in field order; none is written as null.
  nlohmann::ordered_json to_json() const;

  bool operator==(const Entry&) const = default;
};

// One item of a pair as last synced (a row of the base table).
struct BaseItem {
  std::string rel;
  ItemKind kind = ItemKind::File;
  std::string item_id;
  std::string etag;
  std::optional<std::string> hash;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  std::optional<std::string> file_id;
  std::optional<std::string> conflict_id;
  bool local_only = false;

  bool operator==(const BaseItem&) const = default;
};

// One item found on disk.
struct LocalItem {
  std::string rel;
  std::optional<std::string> file_id;
  std::optional<std::string> hash;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  bool is_dir = false;

  bool operator==(const LocalItem&) const = default;
};

// One server item relative to a pair's remote root.
struct RemoteItem {
  std::string id;
  std::string rel;
  std::string etag;
  std::optional<std::string> hash;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  bool is_dir = false;

  bool operator==(const RemoteItem&) const = default;
};

namespace model {

// The longest file name the local file system takes, in bytes (ext4's).
inline constexpr std::size_t kMaxNameBytes = 255;

// The part before the last "/", or "" when there is none.
std::string parent_rel(std::string_view rel);
// The part after the last "/", or the whole text when there is none.
std::string base_name(std::string_view path);
// The server path of `rel` under the remote root (trailing slashes of the root are ignored).
std::string remote_path(std::string_view root, std::string_view rel);
// The rel of a server path under the remote root, or none when it lies outside.
std::optional<std::string> rel_of(std::string_view root, std::string_view path);
// The non-empty components of a "/"-separated path, in order.
std::vector<std::string_view> path_components(std::string_view path);
// True when `path` equals `folder` or lies below it ("" covers everything).
bool is_at_or_under(std::string_view path, std::string_view folder);

}  // namespace model
}  // namespace vesk
