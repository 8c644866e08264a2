// The store's operations behind the catalogue and transfer routes, and its change history.
#include <algorithm>
#include <charconv>

#include "store.hpp"

namespace vesk::fake {

namespace {

// A slash would make the item unreachable by path, since lookups split there.
bool valid_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Refusal not_found(std::string message) {
  return {404, "not_found", std::move(message)};
}
Refusal bad_name() {
  return {400, "invalid_name", "that name can't be used"};
}
Refusal taken() {
  return {409, "already_exists", "an item with that name already exists"};
}

}  // namespace

// Strictly below: a node isn't under itself, so callers that want a whole subtree add its top item
// separately.
bool Store::is_under_locked(const Node& n, const std::string& folder_id) const {
  const Node* cur = &n;
  while (cur->parent_id) {
    if (*cur->parent_id == folder_id) return true;
    cur = &nodes_.find(*cur->parent_id)->second;
  }
  return false;
}

// For a deletion this must run before the nodes are erased: an unknown id logs nothing, and
// finding the contents needs the parent links. A folder costs a walk over every node.
void Store::record_locked(const std::string& id) {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return;
  log_change_locked(id);
  if (it->second.kind == ItemKind::File) return;  // nothing lies below a file
  for (const auto& [cid, n] : nodes_) {
    if (is_under_locked(n, id)) log_change_locked(cid);
  }
}

void Store::log_change_locked(const std::string& id) {
  // Numbers only rise, which keeps history_ sorted for the binary search in changes_since().
  history_.push_back(Change{++history_seq_, id});
  latest_change_[id] = history_seq_;
}

void Store::record_moved_locked(const std::string& id) {
  if (moves_report_contents_) return record_locked(id);
  if (nodes_.contains(id)) log_change_locked(id);
}

void Store::set_moves_report_contents(bool on) {
  std::lock_guard lock(mu_);
  moves_report_contents_ = on;
}

// Passing the item itself as self lets it keep its present name. Otherwise "a.txt" becomes "a
// (2).txt", then "a (3).txt", until one is free.
std::string Store::free_name_locked(const std::string& parent_id, const std::string& name,
                                    const Node* self) const {
  auto free = [&](const std::string& candidate) {
    const Node* other = child(parent_id, candidate);
    return other == nullptr || other == self;
  };
  if (free(name)) return name;
  const auto dot = name.rfind('.');
  // A leading dot starts no extension, so ".env" becomes ".env (2)". Only the last dot counts:
  // "a.tar.gz" becomes "a.tar (2).gz".
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  for (int k = 2;; ++k) {
    std::string candidate = stem + " (" + std::to_string(k) + ")" + ext;
    if (free(candidate)) return candidate;
  }
}

Outcome<Entry> Store::mkdir(std::string_view parent_path, std::string_view name) {
  NotifyOnExit notify{*this};
  std::lock_guard lock(mu_);
  const Node* parent = find_path(parent_path);
  if (parent == nullptr || parent->kind != ItemKind::Dir) return std::unexpected(not_found("no such folder"));
  if (!valid_name(name)) return std::unexpected(bad_name());
  if (child(parent->id, name) != nullptr) return std::unexpected(taken());
  Node dir;
  dir.id = next_id();
  dir.parent_id = parent->id;
  dir.name = std::string(name);
  dir.kind = ItemKind::Dir;
  dir.etag = next_etag();
  const std::string id = dir.id;
  put_node_locked(std::move(dir));
  record_locked(id);
  return entry_of(nodes_.find(id)->second);
}

Outcome<Entry> Store::move(std::string_view id, std::string_view to_parent_path) {
  NotifyOnExit notify{*this};
  std::lock_guard lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return std::unexpected(not_found("no such item"));
  Node& node = it->second;
  if (!node.parent_id) return std::unexpected(Refusal{400, "invalid_move", "the root can't be moved"});
  const Node* target = find_path(to_parent_path);
  if (target == nullptr || target->kind != ItemKind::Dir) return std::unexpected(not_found("no such folder"));
  // Moving /a into /a/b would close a loop of parents, and the walks in path_of() and
  // is_under_locked() would never end.
  if (target == &node || is_under_locked(*target, node.id))
    return std::unexpected(Refusal{400, "invalid_move", "a folder can't go into itself"});
  // Finding the item itself means it already lies in that folder; the move then succeeds and is
  // still logged.
  if (const Node* other = child(target->id, node.name); other != nullptr && other != &node)
    return std::unexpected(taken());
  // Works on a copy because put_node_locked() reads the old parent and name from the stored node
  // to drop its index key. Edited in place, the old key would stay behind. The id and etag are
  // kept.
  Node moved = node;
  moved.parent_id = target->id;
  put_node_locked(std::move(moved));
  record_moved_locked(std::string(id));
  return entry_of(nodes_.find(id)->second);
}

Outcome<Entry> Store::put_in_place_of(std::string_view moved_id, std::string_view gone_id,
                                      std::vector<std::string>* removed) {
  NotifyOnExit notify{*this};
  std::lock_guard lock(mu_);
  auto g = nodes_.find(gone_id);
  auto m = nodes_.find(moved_id);
  if (g == nodes_.end() || m == nodes_.end()) return std::unexpected(not_found("no such item"));
  if (!g->second.parent_id || !m->second.parent_id || g == m || is_under_locked(g->second, m->second.id) ||
      is_under_locked(m->second, g->second.id))
    return std::unexpected(Refusal{400, "invalid_move", "one of the items holds the other"});
  const std::string gone = g->second.id;
  Node moved = m->second;
  // The place is copied while the old item still exists; its node is gone by the time the moved
  // one is stored.
  moved.parent_id = g->second.parent_id;
  moved.name = g->second.name;
  // Logged while the nodes are still there. The feed later finds these ids missing and lists them
  // as deleted.
  record_locked(gone);
  // All ids are collected before anything is erased, since is_under_locked() needs each parent on
  // the way up.
  std::vector<std::string> doomed{gone};
  for (const auto& [cid, n] : nodes_) {
    if (is_under_locked(n, gone)) doomed.push_back(cid);
  }
  for (const auto& d : doomed) {
    const Node& n = nodes_.find(d)->second;
    // Appends to the caller's vector without clearing it. Nothing goes to the recycle bin here.
    if (removed != nullptr && n.kind == ItemKind::File) removed->push_back(*n.content);
  }
  // The erase must come before the put: both use the same parent and name, and erasing afterwards
  // would remove the moved item's index key.
  for (const auto& d : doomed) erase_node_locked(d);
  put_node_locked(std::move(moved));
  record_moved_locked(std::string(moved_id));
  return entry_of(nodes_.find(moved_id)->second);
}

Outcome<Entry> Store::rename(std::string_view id, std::string_view name) {
  NotifyOnExit notify{*this};
  std::lock_guard lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return std::unexpected(not_found("no such item"));
  Node& node = it->second;
  if (!node.parent_id) return std::unexpected(Refusal{400, "invalid_rename", "the root can't be renamed"});
  if (!valid_name(name)) return std::unexpected(bad_name());
  // A copy again, so that the old name is still in the stored node when the index is updated.
  Node renamed = node;
  renamed.name = free_name_locked(*node.parent_id, std::string(name), &node);
  put_node_locked(std::move(renamed));
  record_moved_locked(std::string(id));
  return entry_of(nodes_.find(id)->second);
}

// Logs the subtree, collects its ids, copies the file contents and only then erases. The contents
// start with the item itself, if it is a file, and go on in id order.
Outcome<std::vector<std::string>> Store::remove(std::string_view id, bool to_recycle_bin) {
  NotifyOnExit notify{*this};
  std::lock_guard lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return std::unexpected(not_found("no such item"));
  if (!it->second.parent_id)
    return std::unexpected(Refusal{400, "invalid_delete", "the root can't be deleted"});
  const std::string gone = it->second.id;
  record_locked(gone);
  std::vector<std::string> doomed{gone};
  for (const auto& [cid, n] : nodes_) {
    if (is_under_locked(n, gone)) doomed.push_back(cid);
  }
  std::vector<std::string> contents;
  for (const auto& d : doomed) {
    const Node& n = nodes_.find(d)->second;
    if (n.kind != ItemKind::File) continue;
    contents.push_back(*n.content);
    // path_of() walks up through the folders being deleted, so this has to happen before the erase
    // loop.
    if (to_recycle_bin) recycled_.push_back(Recycled{path_of(n), *n.content});
  }
  for (const auto& d : doomed) erase_node_locked(d);
  return contents;
}

// Neither the tree nor the feed changes, so the listener isn't called.
void Store::keep_version(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end() || it->second.kind != ItemKind::File) return;
  recycled_.push_back(Recycled{path_of(it->second), *it->second.content});
}

std::vector<Recycled> Store::recycle_bin() const {
  std::lock_guard lock(mu_);
  return recycled_;
}

std::vector<ReplacedVersion> Store::replaced() const {
  std::lock_guard lock(mu_);
  return replaced_;
}

// The caller supplies the hash, which isn't checked against the content, and the content must not
// be null, as entry_of() reads its size.
Outcome<Entry> Store::place(const Placement& where, std::shared_ptr<const std::string> content,
                            std::string sha256) {
  NotifyOnExit notify{*this};
  std::lock_guard lock(mu_);
  const Node* parent = find_path(where.parent_path);
  if (parent == nullptr || parent->kind != ItemKind::Dir) return std::unexpected(not_found("no such folder"));
  if (!valid_name(where.name)) return std::unexpected(bad_name());
  const Node* existing = child(parent->id, where.name);
  // A precondition takes the place of on_conflict: a matching etag replaces the file even when
  // that says "fail". Without one, only "overwrite" replaces a file, and a folder is never
  // replaced.
  if (where.if_match) {
    if (existing == nullptr || existing->kind != ItemKind::File || existing->etag != *where.if_match)
      return std::unexpected(Refusal{412, "precondition_failed", "the file changed on the server"});
  } else if (existing != nullptr && (existing->kind != ItemKind::File || where.on_conflict != "overwrite")) {
    return std::unexpected(taken());
  }
  Node n;
  if (existing != nullptr) {
    // Saved before the new version is stored, while the old content and etag are still at hand.
    replaced_.push_back(ReplacedVersion{path_of(*existing), existing->content ? *existing->content : std::string(),
                                 existing->etag, where.if_match, where.by_server});
    // The copy carries over the id, parent and name, so a replaced file stays the same item.
    n = *existing;
  } else {
    n.id = next_id();
    n.parent_id = parent->id;
    n.name = where.name;
  }
  n.content = std::move(content);
  n.hash = std::move(sha256);
  n.mtime = where.mtime;
  n.etag = next_etag();
  const std::string id = n.id;
  put_node_locked(std::move(n));
  record_locked(id);
  return entry_of(nodes_.find(id)->second);
}

// Walks the nodes in id order, so of several files with the same content the one with the lowest
// id is given.
std::optional<Entry> Store::find_by_hash(std::string_view sha256) const {
  std::lock_guard lock(mu_);
  for (const auto& [id, n] : nodes_) {
    if (n.kind == ItemKind::File && n.hash && *n.hash == sha256) return entry_of(n);
  }
  return std::nullopt;
}

std::shared_ptr<const std::string> Store::content_ptr(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end() || it->second.kind != ItemKind::File) return nullptr;
  // A later write gives the node a new string and leaves this one alone, so the holder keeps
  // reading the version it asked for.
  return it->second.content;
}

// Cursors read "c{epoch}-{position}".
std::string Store::latest_cursor() const {
  std::lock_guard lock(mu_);
  // A fresh store gives "c1-0", as the root isn't logged.
  return "c" + std::to_string(epoch_) + "-" + std::to_string(history_seq_);
}

Outcome<ChangePage> Store::changes_since(std::string_view cursor, std::size_t limit) const {
  std::lock_guard lock(mu_);
  std::uint64_t epoch = 0, seq = 0;
  const char* p = cursor.data();
  const char* end = cursor.data() + cursor.size();
  bool ok = cursor.starts_with("c");
  if (ok) {
    auto r1 = std::from_chars(p + 1, end, epoch);
    // The end is tested before the character is read, so "c1" is refused without reading past the
    // text.
    ok = r1.ec == std::errc() && r1.ptr != end && *r1.ptr == '-';
    if (ok) {
      auto r2 = std::from_chars(r1.ptr + 1, end, seq);
      // The number must reach the end: "c1-12" passes, "c1-12x" doesn't. A number too large for 64
      // bits is refused too.
      ok = r2.ec == std::errc() && r2.ptr == end;
    }
  }
  if (!ok) return std::unexpected(Refusal{400, "invalid_cursor", "that isn't a cursor"});
  if (epoch != epoch_ || seq > history_seq_)
    return std::unexpected(Refusal{410, "cursor_expired", "the change history was reset"});

  ChangePage page;
  // The first change after the cursor's position; the change at that position was already given
  // out.
  auto it = std::ranges::upper_bound(history_, seq, {}, &Change::seq);
  std::uint64_t last = seq;
  // The limit counts history entries, including skipped ones. With changes 1:A, 2:B, 3:A and a
  // limit of 2, the first page holds B alone, with cursor "c1-2" and has_more set; the next holds
  // A. So a page can be empty while more follows.
  for (std::size_t taken_count = 0; it != history_.end() && taken_count < limit; ++it, ++taken_count) {
    last = it->seq;
    // An item is reported once, at its latest change, with its state now.
    const bool again = latest_change_.find(it->id)->second != it->seq;
    if (again) continue;
    if (auto n = nodes_.find(it->id); n != nodes_.end()) {
      page.changes.push_back(entry_of(n->second));
    } else {
      page.deleted.push_back(it->id);
    }
  }
  page.has_more = it != history_.end();
  // With nothing read, last is still the position that came in, so a reader that is up to date
  // gets its own cursor back.
  page.cursor = "c" + std::to_string(epoch_) + "-" + std::to_string(last);
  return page;
}

// history_seq_ runs on, so an old position can still be in range; it is the new epoch that makes
// "c1-5" fail with 410. Items unchanged since the reset don't appear in the feed.
void Store::reset_history() {
  std::lock_guard lock(mu_);
  history_.clear();
  latest_change_.clear();
  ++epoch_;
}

}  // namespace vesk::fake
