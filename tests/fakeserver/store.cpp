/*
 * Keeps a tree of folders and files as nodes in a map by id, with a second map from parent id and
 * name to id for lookups by path. Nodes store no path: it is built by walking up the parents, so
 * moving a folder needs no edit below it. Writers change both maps through put_node_locked and
 * erase_node_locked and then log the change for the feed. The private helpers that read or change
 * nodes take no lock themselves and expect the caller to hold mu_. What leaves the store is an
 * Entry built under that lock, never a pointer to a node.
 */
#include "store.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "util/text.hpp"

namespace vesk::fake {

std::string sha256_hex(std::string_view data) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return text::hex_lower(digest);
}

// Fills from the right, lowest digit first: 0x2f gives fourteen zeros and "2f". The fixed width
// makes text order equal to number order.
std::string hex16(std::uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kDigits[v & 0xF];
    v >>= 4;
  }
  return out;
}

Store::Store() {
  Node root;
  // The root is the one node without a parent_id, which is what ends each walk up the tree.
  root.id = std::string(kRootId);
  root.kind = ItemKind::Dir;
  root.etag = next_etag();
  nodes_.emplace(root.id, std::move(root));
}

std::string Store::next_id() {
  // The counter only goes up, so the id of a deleted item isn't handed out again.
  return hex16(0x5eed000000000000ULL + ++id_counter_);
}
std::string Store::next_etag() {
  return "e" + hex16(++etag_counter_);
}

// Collects names from the node upwards and joins them in reverse: c in b in a gives "/a/b/c".
// Every parent_id must name a stored node, as the lookup isn't checked.
std::string Store::path_of(const Node& n) const {
  std::vector<std::string_view> names;
  const Node* cur = &n;
  while (cur->parent_id) {
    names.push_back(cur->name);
    cur = &nodes_.find(*cur->parent_id)->second;
  }
  if (names.empty()) return "/";
  std::string out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    out += '/';
    out += *it;
  }
  return out;
}

Entry Store::entry_of(const Node& n) const {
  Entry e;
  e.id = n.id;
  e.parent_id = n.parent_id;
  e.name = n.name;
  e.path = path_of(n);
  e.kind = n.kind;
  // Needs a content pointer that isn't null; folders keep the empty string a Node starts with and
  // so have size 0.
  e.size = n.content->size();
  e.mtime = n.mtime;
  e.etag = n.etag;
  e.hash = n.hash;
  return e;
}

const Store::Node* Store::child(const std::string& parent_id, std::string_view name) const {
  auto it = kids_.find(std::pair<std::string, std::string>(parent_id, name));
  if (it == kids_.end()) return nullptr;
  return &nodes_.find(it->second)->second;
}

void Store::put_node_locked(Node n) {
  // The old index key goes first, or a renamed or moved item would still be found under its former
  // name.
  if (auto old = nodes_.find(n.id); old != nodes_.end() && old->second.parent_id)
    kids_.erase({*old->second.parent_id, old->second.name});
  // Overwrites whatever the index holds for that name, so callers make sure first that no other
  // item has it.
  if (n.parent_id) kids_[{*n.parent_id, n.name}] = n.id;
  std::string id = n.id;
  nodes_[id] = std::move(n);
}

// Erases this node alone. Callers must erase everything below it too, or the children would point
// to a missing parent.
void Store::erase_node_locked(const std::string& id) {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return;
  if (it->second.parent_id) kids_.erase({*it->second.parent_id, it->second.name});
  nodes_.erase(it);
}

const Store::Node* Store::find_path(std::string_view path) const {
  const Node* cur = &nodes_.find(kRootId)->second;
  for (auto c : model::path_components(path)) {
    cur = child(cur->id, c);
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

// A file in the way can only be met before the first folder is made, since a new folder has no
// children. So a failure leaves no half-made path.
std::optional<std::string> Store::mkdirs_locked(std::string_view path) {
  std::string cur(kRootId);
  for (auto c : model::path_components(path)) {
    const Node* n = child(cur, c);
    if (n == nullptr) {
      Node dir;
      dir.id = next_id();
      dir.parent_id = cur;
      dir.name = std::string(c);
      dir.kind = ItemKind::Dir;
      dir.etag = next_etag();
      cur = dir.id;
      put_node_locked(std::move(dir));
      record_locked(cur);
    } else if (n->kind != ItemKind::Dir) {
      return std::nullopt;
    } else {
      cur = n->id;
    }
  }
  return cur;
}

std::optional<Entry> Store::mkdirs(std::string_view path) {
  NotifyOnExit notify{*this};
  std::lock_guard lock(mu_);
  auto id = mkdirs_locked(path);
  if (!id) return std::nullopt;
  return entry_of(nodes_.find(*id)->second);
}

std::optional<Entry> Store::put_file(std::string_view path, std::string content, std::int64_t mtime) {
  auto written = write_file(path, std::move(content), mtime);
  if (!written) return std::nullopt;
  return std::move(written->entry);
}

// The parent path is all but the last component: "/a/b/c.txt" gives "/a/b", and "/c.txt" gives an
// empty path, which is the root. Unlike place(), this doesn't add the old version to replaced_.
std::optional<Store::Written> Store::write_file(std::string_view path, std::string content, std::int64_t mtime) {
  NotifyOnExit notify{*this};
  std::lock_guard lock(mu_);
  auto parts = model::path_components(path);
  if (parts.empty()) return std::nullopt;
  std::string parent_path;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    parent_path += '/';
    parent_path += parts[i];
  }
  auto parent = mkdirs_locked(parent_path);
  if (!parent) return std::nullopt;
  const Node* existing = child(*parent, parts.back());
  if (existing != nullptr && existing->kind != ItemKind::File) return std::nullopt;
  Node n;
  std::optional<std::string> replaced;
  if (existing != nullptr) {
    n = *existing;
    replaced = *existing->content;
  } else {
    n.id = next_id();
    n.parent_id = *parent;
    n.name = std::string(parts.back());
  }
  // Hashed before the next line moves the content away.
  n.hash = sha256_hex(content);
  n.content = std::make_shared<const std::string>(std::move(content));
  n.mtime = mtime;
  n.etag = next_etag();
  auto id = n.id;
  put_node_locked(std::move(n));
  record_locked(id);
  return Written{entry_of(nodes_.find(id)->second), std::move(replaced)};
}

void Store::set_listener(std::function<void()> listener) {
  std::lock_guard lock(listener_mu_);
  listener_ = std::move(listener);
}

// The listener runs with listener_mu_ held, so it may read the store but must not change it or
// call set_listener(), which would lock the same mutex again.
void Store::changed() {
  std::lock_guard lock(listener_mu_);
  if (listener_) listener_();
}

std::optional<Entry> Store::stat(std::string_view path) const {
  std::lock_guard lock(mu_);
  const Node* n = find_path(path);
  if (n == nullptr) return std::nullopt;
  return entry_of(*n);
}

std::optional<Entry> Store::item(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return std::nullopt;
  return entry_of(it->second);
}

std::vector<Entry> Store::children(std::string_view id) const {
  std::lock_guard lock(mu_);
  std::vector<Entry> out;
  // The index holds each folder's children in name order.
  const std::pair<std::string, std::string> first(id, "");
  // An empty name sorts before any other, so the search lands on the folder's first child; the
  // loop stops at the next parent id. An unknown id gives an empty list.
  for (auto it = kids_.lower_bound(first); it != kids_.end() && it->first.first == id; ++it)
    out.push_back(entry_of(nodes_.find(it->second)->second));
  return out;
}

std::optional<std::string> Store::content(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end() || it->second.kind != ItemKind::File) return std::nullopt;
  return *it->second.content;
}

nlohmann::json entry_json(const Entry& e) {
  nlohmann::json j;
  j["id"] = e.id;
  j["parentId"] = e.parent_id ? nlohmann::json(*e.parent_id) : nlohmann::json(nullptr);
  j["name"] = e.name;
  j["path"] = e.path;
  j["type"] = std::string(item_kind_text(e.kind));
  j["size"] = e.size;
  j["mtime"] = e.mtime;
  j["etag"] = e.etag;
  if (e.hash) j["hash"] = *e.hash;
  return j;
}

}  // namespace vesk::fake
