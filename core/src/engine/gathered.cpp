#include "engine/gathered.hpp"

namespace vesk {

namespace {

template <class Item>
TextMap<std::size_t> index_by_rel(const std::vector<Item>& items) {
  TextMap<std::size_t> index;
  index.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) index.insert_or_assign(items[i].rel, i);
  return index;
}

template <class Item>
const Item* find(const TextMap<std::size_t>& index, const std::vector<Item>& items, std::string_view rel) {
  if (index.empty()) return nullptr;
  auto it = index.find(rel);
  return it == index.end() ? nullptr : &items[it->second];
}

template <class Map, class Item>
void merge(Map& map, std::vector<Item> rows, std::string Item::*key) {
  // Grown once: rehashing a large map node by node on every doubling costs a pass more than the
  // inserts themselves.
  map.reserve(map.size() + rows.size());
  for (auto& row : rows) {
    std::string k = row.*key;
    map.insert_or_assign(std::move(k), std::move(row));
  }
}

}  // namespace

Gathered Gathered::create(std::vector<BaseItem> base, std::vector<LocalItem> local,
                          std::vector<RemoteItem> remote, std::vector<DeferredItem> deferred,
                          std::vector<LeftOutName> left_out) {
  Gathered g;
  g.base_ = std::move(base);
  g.local_ = std::move(local);
  g.remote_ = std::move(remote);
  g.deferred_ = std::move(deferred);
  g.left_out_ = std::move(left_out);
  g.local_index_ = index_by_rel(g.local_);
  g.base_index_ = index_by_rel(g.base_);
  return g;
}

const BaseItem* Gathered::base(std::string_view rel) const {
  return find(base_index_, base_, rel);
}

const LocalItem* Gathered::local(std::string_view rel) const {
  return find(local_index_, local_, rel);
}

namespace engine {

void merge_base_rows(BaseMap& map, std::vector<BaseItem> rows) {
  merge(map, std::move(rows), &BaseItem::rel);
}

void merge_local_entries(LocalMap& map, std::vector<LocalItem> entries) {
  merge(map, std::move(entries), &LocalItem::rel);
}

void merge_remote_rows(RemoteMap& map, std::vector<RemoteItem> rows) {
  merge(map, std::move(rows), &RemoteItem::id);
}

GatherLists filter_gather_maps(BaseMap base, RemoteMap remote, LocalMap local,
                               std::span<const DeferredItem> deferred) {
  TextSet put_off;
  for (const auto& d : deferred) put_off.insert(d.rel);
  GatherLists out;
  out.base.reserve(base.size());
  for (auto& [rel, row] : base)
    if (!put_off.contains(rel)) out.base.push_back(std::move(row));
  out.remote.reserve(remote.size());
  for (auto& [id, row] : remote)
    if (!put_off.contains(row.rel)) out.remote.push_back(std::move(row));
  out.local.reserve(local.size());
  for (auto& [rel, entry] : local) out.local.push_back(std::move(entry));
  return out;
}

std::vector<std::string> collect_gathered(
    const BaseMap& base, const std::function<bool(std::string_view rel, bool is_dir)>& ignored) {
  std::vector<std::string> out;
  for (const auto& [rel, row] : base)
    if (ignored(rel, row.kind == ItemKind::Dir)) out.push_back(rel);
  return out;
}

void local_key(std::span<const Action> actions, const Gathered& view, TextSet& hashes) {
  for (const auto& a : actions) {
    const auto* up = a.as<Action::Upload>();
    if (!up) continue;
    const LocalItem* entry = view.local(up->rel);
    if (entry && entry->size >= kKnownContentMin && entry->hash) hashes.insert(*entry->hash);
  }
}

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
    if (a.is<Action::Problem>() || a.is<Action::HoldDeletes>()) continue;
    if (const auto* up = a.as<Action::Upload>()) {
      ++s.uploads;
      if (const LocalItem* entry = view.local(up->rel)) s.bytes += entry->size;
    } else if (const auto* down = a.as<Action::Download>()) {
      ++s.downloads;
      if (auto it = sizes.find(down->id); it != sizes.end()) s.bytes += it->second;
    }
    ++s.actions;
  }
  return s;
}

}  // namespace engine
}  // namespace vesk
