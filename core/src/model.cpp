/*
 * Converts item kinds and server entries to and from JSON, and does the slash handling that turns
 * server paths into rels and back. Entry::from_json reads an object through a field table and
 * hands its "type" to item_kind_from_json, while to_json writes the same nine keys, taking the
 * kind's text from the name table both directions share. The path helpers work on text alone,
 * touch no disk and keep no state.
 */
#include "model.hpp"

#include <array>

namespace vesk {

namespace {
// Indexed by the numeric value of ItemKind, for writing and for reading, so the order here must
// match the enum: File is 0, Dir is 1.
constexpr std::array<std::string_view, 2> kItemKindNames = {"file", "dir"};
}

std::string_view item_kind_text(ItemKind kind) { return kItemKindNames[static_cast<std::size_t>(kind)]; }

Result<ItemKind> item_kind_from_json(const json::Value& v) {
  VESK_ASSIGN(auto index, json::as_variant(v, kItemKindNames));
  return static_cast<ItemKind>(index);
}

ItemKind item_kind_from_column(std::string_view text) { return text == "dir" ? ItemKind::Dir : ItemKind::File; }

Result<Entry> Entry::from_json(const json::Value& v) {
  using json::Presence;
  // The position in this table is the index into f below: "type" is fifth, hence f[4]. Adding or
  // moving a field means renumbering those reads.
  static constexpr std::array<json::Field, 9> kFields = {{
      {"id", Presence::Required},
      {"parentId", Presence::Optional},
      {"name", Presence::Required},
      {"path", Presence::Required},
      {"type", Presence::Required},
      {"size", Presence::Required},
      {"mtime", Presence::Required},
      {"etag", Presence::Required},
      {"hash", Presence::DefaultedNone},
  }};
  VESK_ASSIGN(auto f, json::read_record(v, "Entry", kFields));
  Entry e;
  VESK_ASSIGN(e.id, json::as_string(*f[0]));
  VESK_ASSIGN(e.parent_id, json::optional<std::string>(f[1], json::as_string));
  VESK_ASSIGN(e.name, json::as_string(*f[2]));
  VESK_ASSIGN(e.path, json::as_string(*f[3]));
  VESK_ASSIGN(e.kind, item_kind_from_json(*f[4]));
  VESK_ASSIGN(e.size, json::as_u64(*f[5]));
  VESK_ASSIGN(e.mtime, json::as_i64(*f[6]));
  VESK_ASSIGN(e.etag, json::as_string(*f[7]));
  VESK_ASSIGN(e.hash, json::optional<std::string>(f[8], json::as_string));
  return e;
}

Result<Entry> Entry::from_json_text(std::string_view text) {
  return json::read_text<Entry>(text, [](const json::Value& v) { return Entry::from_json(v); });
}

nlohmann::ordered_json Entry::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["parentId"] = parent_id ? nlohmann::ordered_json(*parent_id) : nlohmann::ordered_json(nullptr);
  j["name"] = name;
  j["path"] = path;
  j["type"] = item_kind_text(kind);
  j["size"] = size;
  j["mtime"] = mtime;
  j["etag"] = etag;
  j["hash"] = hash ? nlohmann::ordered_json(*hash) : nlohmann::ordered_json(nullptr);
  return j;
}

namespace model {

std::string parent_rel(std::string_view rel) {
  auto pos = rel.rfind('/');
  return pos == std::string_view::npos ? std::string() : std::string(rel.substr(0, pos));
}

std::string base_name(std::string_view path) {
  auto pos = path.rfind('/');
  return pos == std::string_view::npos ? std::string(path) : std::string(path.substr(pos + 1));
}

namespace {
std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}
}  // namespace

std::string remote_path(std::string_view root, std::string_view rel) {
  std::string_view r = trim_trailing_slashes(root);
  std::string out(r);
  // The root "/" trims to "", so an empty rel gives "/" back, while rel "a" gives "/a" without a
  // doubled slash.
  if (rel.empty()) return out.empty() ? std::string("/") : out;
  out += '/';
  out += rel;
  return out;
}

std::optional<std::string> rel_of(std::string_view root, std::string_view path) {
  std::string_view r = trim_trailing_slashes(root);
  if (r.empty()) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return std::string(path);
  }
  if (path == r) return std::string();
  // The slash test keeps siblings with a common prefix out: under "/Docs", "/Docs/a" gives "a",
  // but "/Docs2/a" has "2" at index 5 and gives none.
  if (path.size() > r.size() && path.starts_with(r) && path[r.size()] == '/') {
    return std::string(path.substr(r.size() + 1));
  }
  return std::nullopt;
}

// The views point into the caller's text, which must outlive them.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    // Empty stretches are skipped: "a//b" gives "a" and "b".
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool is_at_or_under(std::string_view path, std::string_view folder) {
  if (folder.empty()) return true;
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

}  // namespace model
}  // namespace vesk
