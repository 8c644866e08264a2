// Move planning: items moved or renamed on one side since the last sync are moved the same way
// on the other, before content is compared.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "planner.hpp"
#include "planner/fold.hpp"
#include "planner/index.hpp"

namespace vesk::planner {

namespace {

// For a few query texts, the last item of a list whose key equals the query's (compared by
// lower-case form when folding), and whether items of more than one identity share that key.
// The list is read once; only the queries are kept, so the cost doesn't grow with a table of
// the whole list.
template <class T>
class KeyLookup {
 public:
  using KeyFn = const std::string* (*)(const T&);
  using IdentityFn = std::string_view (*)(const T&);

  KeyLookup(bool fold, KeyFn key, IdentityFn identity) : fold_(fold), key_(key), identity_(identity) {}

  void want(std::string_view text) {
    if (query(text) == nullptr) {
      queries_.push_back(Query{std::string(text), nullptr, false});
      by_hash_.emplace(hash(text), queries_.size() - 1);
    }
  }

  void scan(std::span<const T> items) {
    if (queries_.empty()) return;
    for (const T& item : items) {
      const std::string* k = key_(item);
      if (k == nullptr) continue;
      auto [lo, hi] = by_hash_.equal_range(hash(*k));
      for (auto it = lo; it != hi; ++it) {
        Query& q = queries_[it->second];
        if (!same(q.text, *k)) continue;
        if (q.item != nullptr && identity_(*q.item) != identity_(item)) q.several = true;
        q.item = &item;
      }
    }
  }

  struct Found {
    const T* item = nullptr;
    bool several = false;  // other items with another identity share the key
  };

  Found find(std::string_view text) const {
    const Query* q = query(text);
    return q ? Found{q->item, q->several} : Found{};
  }

 private:
  struct Query {
    std::string text;
    const T* item;
    bool several;
  };

  std::uint64_t hash(std::string_view s) const { return fold_ ? detail::lower_hash(s) : detail::hash_text(s); }
  bool same(std::string_view a, std::string_view b) const { return fold_ ? detail::same_lower(a, b) : a == b; }
  const Query* query(std::string_view text) const {
    auto [lo, hi] = by_hash_.equal_range(hash(text));
    for (auto it = lo; it != hi; ++it)
      if (same(queries_[it->second].text, text)) return &queries_[it->second];
    return nullptr;
  }

  bool fold_;
  KeyFn key_;
  IdentityFn identity_;
  std::vector<Query> queries_;
  std::unordered_multimap<std::uint64_t, std::size_t> by_hash_;
};

template <class T>
struct Found {
  const T* item = nullptr;
  bool several = false;  // items of more than one identity share the key
};

// The last item (in input order) of one input whose rel equals `rel`, by lower-case form when
// folding, from the slots of the shared index.
template <class T, class Identity>
Found<T> in_group(const detail::Merged& m, std::string_view rel, bool fold, std::span<const T> items,
                  std::uint32_t detail::Slot::*side, Identity identity) {
  Found<T> found;
  auto take = [&](std::size_t i) {
    std::uint32_t at = m.slot(i).*side;
    if (at == detail::kNowhere) return;
    const T* item = &items[at];
    if (found.item == nullptr) {
      found.item = item;
      return;
    }
    if (identity(*item) != identity(*found.item)) found.several = true;
    if (item > found.item) found.item = item;
  };
  if (!fold) {
    if (std::size_t i = m.find(rel); i < m.size()) take(i);
    return found;
  }
  const detail::CaseGroups& g = m.case_groups();
  auto head = g.index.find(detail::lower_hash(rel), [&](std::uint32_t o) { return detail::same_lower(m.rel(o), rel); });
  if (!head) return found;
  for (std::int32_t i = static_cast<std::int32_t>(*head); i >= 0; i = g.next[i]) take(static_cast<std::size_t>(i));
  return found;
}

bool same_kind(const BaseItem& b, bool is_dir) { return (b.kind == ItemKind::Dir) == is_dir; }

std::string_view move_from(const Action& a) {
  if (const auto* m = a.as<Action::LocalMove>()) return m->from;
  if (const auto* m = a.as<Action::RemoteMove>()) return m->from;
  return {};
}

}  // namespace

void drop_implied_moves(std::vector<MoveCandidate>& candidates) {
  struct FolderMove {
    std::string_view old_rel, new_rel;
  };
  std::vector<FolderMove> folders;
  for (const MoveCandidate& c : candidates)
    if (c.folder) folders.push_back({c.key, c.action.rel()});
  if (folders.empty()) return;
  std::vector<bool> drop(candidates.size(), false);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const MoveCandidate& c = candidates[i];
    std::string_view from = move_from(c.action);
    std::string_view to = c.action.rel();
    for (const FolderMove& f : folders) {
      if (f.old_rel == c.key) continue;
      bool inside = false;
      for (std::string_view p : {std::string_view(c.key), from, to}) {
        inside = inside || detail::at_or_under(p, f.old_rel) || detail::at_or_under(p, f.new_rel);
      }
      if (inside) {
        drop[i] = true;
        break;
      }
    }
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (drop[i]) continue;
    if (kept != i) candidates[kept] = std::move(candidates[i]);
    ++kept;
  }
  candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(kept), candidates.end());
}

std::vector<Action> plan_moves(const PlanInput& input) {
  if (input.base.empty() || input.remote.empty()) return {};
  return plan_moves(input, PlanIndex(input));
}

std::vector<Action> plan_moves(const PlanInput& in, const PlanIndex& index) {
  if (in.base.empty() || in.remote.empty()) return {};
  const detail::Merged& m = index.merged();

  // Rows whose item moved on one side or the other; the rest need nothing more.
  struct Row {
    const BaseItem* b;
    bool in_place;           // the local item at the row's rel is of its kind
    const RemoteItem* s;     // the server item with the row's id
    const LocalItem* moved;  // where the item moved to on disk, if it did
  };
  std::vector<Row> rows;
  for (std::size_t i = 0; i < m.size(); ++i) {
    m.prefetch_slot(i + detail::kAhead, in);
    const detail::Slot& slot = m.slot(i);
    if (slot.b == detail::kNowhere) continue;
    const BaseItem& b = in.base[slot.b];
    if (b.conflict_id) continue;
    const LocalItem* here = slot.l == detail::kNowhere ? nullptr : &in.local[slot.l];
    bool in_place = here != nullptr && same_kind(b, here->is_dir);
    const RemoteItem* s = m.synced_remote(i);
    if (s == nullptr || !same_kind(b, s->is_dir)) continue;
    if (in_place && s->rel == b.rel) continue;
    rows.push_back({&b, in_place, s, nullptr});
  }
  if (rows.empty()) return {};

  // Moves on disk: the local item with the row's file identity, unless it sits where another
  // synced item was.
  // A file system hands a deleted file's identity to the next new file, so a file under the
  // row's identity that shares neither its size nor its time is a new file, not the synced one
  // moved (a rename keeps both; moved and edited, it is taken as deleted and new, which loses
  // nothing).
  auto looks_moved = [](const BaseItem& b, const LocalItem& l) {
    return l.is_dir || static_cast<std::int64_t>(l.size) == b.size || l.mtime == b.mtime;
  };
  KeyLookup<LocalItem> by_identity(
      false, [](const LocalItem& x) { return x.file_id ? &*x.file_id : nullptr; },
      [](const LocalItem& x) -> std::string_view { return x.rel; });
  for (const Row& r : rows)
    if (!r.in_place && r.b->file_id) by_identity.want(*r.b->file_id);
  by_identity.scan(in.local);
  for (Row& r : rows) {
    if (r.in_place || !r.b->file_id) continue;
    const LocalItem* l = by_identity.find(*r.b->file_id).item;
    if (l != nullptr && same_kind(*r.b, l->is_dir) && l->rel != r.b->rel && !l->rel.empty() && looks_moved(*r.b, *l)) {
      std::size_t at = m.find(l->rel);
      bool synced_there = at < m.size() && m.slot(at).b != detail::kNowhere;
      if (!synced_there) r.moved = l;
    }
  }
  // The next new folder gets a deleted folder's identity too, and a folder has no size or time
  // to tell: it counts as moved when something synced inside it lies at its place inside the
  // folder found, with its identity. A renamed empty folder is then taken as deleted and new,
  // which loses nothing.
  std::unordered_map<std::string_view, Row*> folders;
  for (Row& r : rows)
    if (r.moved != nullptr && r.moved->is_dir) folders.emplace(r.b->rel, &r);
  if (!folders.empty()) {
    std::unordered_set<std::string_view> confirmed;
    for (const BaseItem& b : in.base) {
      if (!b.file_id) continue;
      for (std::size_t slash = b.rel.rfind('/'); slash != std::string::npos && slash > 0;
           slash = b.rel.rfind('/', slash - 1)) {
        auto f = folders.find(std::string_view(b.rel).substr(0, slash));
        if (f == folders.end()) continue;
        const std::string there = f->second->moved->rel + b.rel.substr(slash);
        std::size_t at = m.find(there);
        if (at < m.size() && m.slot(at).l != detail::kNowhere && in.local[m.slot(at).l].file_id == b.file_id)
          confirmed.insert(f->first);
      }
    }
    for (auto& [rel, r] : folders)
      if (!confirmed.contains(rel)) r->moved = nullptr;
  }

  // The places the moves would go to, on the server by lower-case form whatever check_case
  // says, on disk by lower-case form when check_case is set.
  auto server_by_lower = [&](std::string_view rel) {
    return in_group<RemoteItem>(m, rel, true, in.remote, &detail::Slot::r,
                                [](const RemoteItem& x) -> std::string_view { return x.id; });
  };
  auto local_by_case = [&](std::string_view rel) {
    return in_group<LocalItem>(m, rel, in.check_case, in.local, &detail::Slot::l,
                               [](const LocalItem& x) -> std::string_view { return x.rel; });
  };

  std::vector<MoveCandidate> candidates;
  for (const Row& r : rows) {
    const BaseItem* b = r.b;
    bool dir = b->kind == ItemKind::Dir;
    if (r.s->rel == b->rel) {
      if (r.moved == nullptr) continue;
      auto there = server_by_lower(r.moved->rel);
      if (there.item != nullptr && (there.item->id != b->item_id || there.several)) continue;  // taken on the server
      candidates.push_back({b->rel, Action::RemoteMove{b->item_id, b->rel, r.moved->rel}, dir});
      continue;
    }
    // Moved on the server; the server's move wins over a local one.
    std::string_view source;
    if (r.in_place)
      source = b->rel;
    else if (r.moved != nullptr)
      source = r.moved->rel;
    else
      continue;
    if (source == r.s->rel) continue;
    // Nothing is moved on disk to a name that could leave the pair's folder.
    if (!safe_rel(r.s->rel)) continue;
    auto there = local_by_case(r.s->rel);
    if (there.item != nullptr && (there.item->rel != source || there.several)) continue;  // taken on disk
    // A folder on the way that is a file here can't take the item: the clash of kinds there is
    // settled first, and the move comes in a later pass.
    bool blocked = false;
    for (std::size_t slash = r.s->rel.find('/'); slash != std::string::npos && !blocked;
         slash = r.s->rel.find('/', slash + 1)) {
      auto above = local_by_case(std::string_view(r.s->rel).substr(0, slash));
      blocked = above.item != nullptr && (!above.item->is_dir || above.several);
    }
    if (blocked) continue;
    candidates.push_back({b->rel, Action::LocalMove{std::string(source), r.s->rel}, dir});
  }

  // In the order of the synced rels; rows were read in input order and the sort is stable.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const MoveCandidate& a, const MoveCandidate& b) { return a.key < b.key; });
  drop_implied_moves(candidates);
  std::vector<Action> out;
  out.reserve(candidates.size());
  for (MoveCandidate& c : candidates) out.push_back(std::move(c.action));
  return out;
}

}  // namespace vesk::planner
