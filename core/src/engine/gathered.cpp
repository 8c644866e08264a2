/*
 * Builds the indexed view of a pass and works on the row lists before and after it. Rows merge
 * into keyed tables, lose the deferred rels, and end up in a view that pairs each of two lists,
 * base and local, with an index of positions. An index holds only hashes and positions, so its
 * list must keep its order for as long as the index is used. The functions that read a plan then
 * look up local entries through that view.
 */
#include "engine/gathered.hpp"

#include <tuple>

namespace vesk {

namespace {

std::uint64_t hash_of(std::string_view rel) { return std::hash<std::string_view>{}(rel); }

// Positions by rel; of two items with one rel the later is found.
template <class Item>
planner::detail::FlatIndex index_by_rel(const std::vector<Item>& items) {
  planner::detail::FlatIndex index(items.size());
  for (std::uint32_t i = 0; i < items.size(); ++i) {
    const std::string_view rel = items[i].rel;
    // The callback compares the rels themselves, since two different rels may share a hash.
    index.put(hash_of(rel), i, [&](std::uint32_t o) { return items[o].rel == rel; });
  }
  return index;
}

template <class Item>
const Item* find(const planner::detail::FlatIndex& index, const std::vector<Item>& items, std::string_view rel) {
  // A default view's indexes are made with room for nothing, so an empty list answers before its
  // index is asked.
  if (items.empty()) return nullptr;
  auto at = index.find(hash_of(rel), [&](std::uint32_t o) { return items[o].rel == rel; });
  return at ? &items[*at] : nullptr;
}

}  // namespace

Gathered Gathered::create(std::vector<BaseItem> base, std::vector<LocalItem> local,
                          std::vector<RemoteItem> remote, std::vector<DeferredItem> deferred,
                          std::vector<LeftOutName> left_out, std::vector<std::string> unread) {
  Gathered g;
  g.base_ = std::move(base);
  g.local_ = std::move(local);
  g.remote_ = std::move(remote);
  g.deferred_ = std::move(deferred);
  g.left_out_ = std::move(left_out);
  g.unread_ = std::move(unread);
  // Indexing comes after the moves because it reads the view's own lists, which are empty until
  // then.
  g.local_index_ = index_by_rel(g.local_);
  g.base_index_ = index_by_rel(g.base_);
  return g;
}

Gathered Gathered::create(BaseMap base, LocalMap local, std::vector<RemoteItem> remote,
                          std::vector<DeferredItem> deferred, std::vector<LeftOutName> left_out,
                          std::vector<std::string> unread) {
  Gathered g;
  // Rows and index leave the table together, so the positions still fit and nothing is hashed
  // again.
  std::tie(g.base_, g.base_index_) = base.take_indexed();
  std::tie(g.local_, g.local_index_) = local.take_indexed();
  g.remote_ = std::move(remote);
  g.deferred_ = std::move(deferred);
  g.left_out_ = std::move(left_out);
  g.unread_ = std::move(unread);
  return g;
}

// The pointer leads into the view's own list and is good only while that view lives and isn't
// assigned to.
const BaseItem* Gathered::base(std::string_view rel) const {
  return find(base_index_, base_, rel);
}

const LocalItem* Gathered::local(std::string_view rel) const {
  return find(local_index_, local_, rel);
}

namespace engine {

void merge_base_rows(BaseMap& map, std::vector<BaseItem> rows) { map.put_all(std::move(rows)); }

void merge_local_entries(LocalMap& map, std::vector<LocalItem> entries) { map.put_all(std::move(entries)); }

void merge_remote_rows(RemoteMap& map, std::vector<RemoteItem> rows) { map.put_all(std::move(rows)); }

// Server rows are keyed by item id, so a rel can't be looked up there; both tables are walked once
// against a set of the deferred rels. Every server row with such a rel goes, even if several ids
// share it.
void drop_deferred(BaseMap& base, RemoteMap& remote, std::span<const DeferredItem> deferred) {
  if (deferred.empty()) return;
  TextSet put_off;
  for (const auto& d : deferred) put_off.insert(d.rel);
  base.erase_if([&](const BaseItem& row) { return put_off.contains(row.rel); });
  remote.erase_if([&](const RemoteItem& row) { return put_off.contains(row.rel); });
}

GatherLists filter_gather_maps(BaseMap base, RemoteMap remote, LocalMap local,
                               std::span<const DeferredItem> deferred) {
  // Must run before the takes below, which empty the tables.
  drop_deferred(base, remote, deferred);
  return {base.take(), remote.take(), local.take()};
}

std::vector<std::string> collect_gathered(
    const BaseMap& base, const std::function<bool(std::string_view rel, bool is_dir)>& ignored) {
  std::vector<std::string> out;
  for (const auto& row : base)
    if (ignored(row.rel, row.kind == ItemKind::Dir)) out.push_back(row.rel);
  return out;
}

// Adds to what `hashes` already holds, so calls can build up one set, and equal contents count
// once. An entry of 65536 bytes qualifies, one of 65535 doesn't.
void local_key(std::span<const Action> actions, const Gathered& view, TextSet& hashes) {
  for (const auto& a : actions) {
    const auto* up = a.as<Action::Upload>();
    if (!up) continue;
    const LocalItem* entry = view.local(up->rel);
    if (entry && entry->size >= kKnownContentMin && entry->hash) hashes.insert(*entry->hash);
  }
}

// Elements of a set are const, so each node is extracted to move its string out instead of copying
// it.
std::vector<std::string> collect_pass_rows(TextSet hashes) {
  std::vector<std::string> out;
  out.reserve(hashes.size());
  while (!hashes.empty()) out.push_back(std::move(hashes.extract(hashes.begin()).value()));
  return out;
}

PlanSummary plan_summary(std::span<const Action> actions, const Gathered& view,
                         const TextMap<std::uint64_t>& sizes) {
  PlanSummary s;
  for (const auto& a : actions) {
    // Skipped ahead of the total as well: an upload of 100 bytes, a download of unknown size and a
    // Problem give 2 actions and 100 bytes.
    if (a.is<Action::Problem>() || a.is<Action::HoldDeletes>()) continue;
    if (const auto* up = a.as<Action::Upload>()) {
      ++s.uploads;
      // An upload whose local entry is gone from the view still counts, but adds no bytes.
      if (const LocalItem* entry = view.local(up->rel)) s.bytes += entry->size;
    } else if (const auto* down = a.as<Action::Download>()) {
      ++s.downloads;
      if (auto it = sizes.find(down->id); it != sizes.end()) s.bytes += it->second;
    }
    // Actions that are neither upload nor download show up in this total alone.
    ++s.actions;
  }
  return s;
}

}  // namespace engine
}  // namespace vesk
