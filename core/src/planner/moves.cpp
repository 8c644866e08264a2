// Move planning: items moved or renamed on one side since the last sync are moved the same way
// on the other, before content is compared.
#include <algorithm>

#include "planner.hpp"
#include "planner/index.hpp"

namespace vesk::planner {

namespace {

bool needs_lowering(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80 || (c >= 'A' && c <= 'Z')) return true;
  return false;
}

// A text and its lower-case form, computed only when lowering can change it.
struct Folded {
  explicit Folded(std::string_view s, bool fold = true) {
    if (fold && needs_lowering(s)) {
      owned = lower_case(s);
      view = owned;
    } else {
      view = s;
    }
  }
  std::string owned;
  std::string_view view;
};

// Items of one list keyed by the lower-case form of their rel (or the exact rel when `fold` is
// false); the later of two items with one key wins. Each key also remembers whether items of
// more than one identity share it, so that the winner can't hide another item at that place.
template <class T, class Identity>
class RelIndex {
 public:
  RelIndex(std::span<const T> items, bool fold, Identity identity)
      : items_(items), fold_(fold), index_(items.size()), several_(items.size(), false) {
    for (std::uint32_t i = 0; i < items.size(); ++i) {
      Folded k = key(items[i].rel);
      auto old = index_.put(detail::hash_text(k.view), i, [&](std::uint32_t o) { return key(items_[o].rel).view == k.view; });
      if (old) several_[i] = several_[*old] || identity(items_[*old]) != identity(items_[i]);
    }
  }

  struct Found {
    const T* item = nullptr;
    bool several = false;  // other items with another identity share the key
  };

  Found find(std::string_view rel) const {
    Folded k = key(rel);
    auto pos = index_.find(detail::hash_text(k.view), [&](std::uint32_t o) { return key(items_[o].rel).view == k.view; });
    if (!pos) return {};
    return {&items_[*pos], several_[*pos]};
  }

 private:
  Folded key(std::string_view rel) const { return fold_ ? Folded(rel) : Folded(rel, false); }

  std::span<const T> items_;
  bool fold_;
  detail::FlatIndex index_;
  std::vector<bool> several_;
};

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

std::vector<Action> plan_moves(const PlanInput& in) {
  if (in.base.empty() || in.remote.empty()) return {};

  auto rel_of_local = [](const LocalItem& x) -> std::string_view { return x.rel; };
  auto fid_of_local = [](const LocalItem& x) -> std::string_view { return *x.file_id; };
  auto id_of_remote = [](const RemoteItem& x) -> std::string_view { return x.id; };
  auto rel_of_base = [](const BaseItem& x) -> std::string_view { return x.rel; };

  detail::TextIndex<LocalItem, decltype(rel_of_local)> local_by_rel(in.local, rel_of_local);
  detail::TextIndex<LocalItem, decltype(fid_of_local)> local_by_identity(
      in.local, fid_of_local, [](const LocalItem& x) { return x.file_id.has_value(); });
  RelIndex<LocalItem, decltype(rel_of_local)> local_by_case(in.local, in.check_case, rel_of_local);
  detail::TextIndex<RemoteItem, decltype(id_of_remote)> server_by_id(in.remote, id_of_remote);
  RelIndex<RemoteItem, decltype(id_of_remote)> server_by_lower(in.remote, true, id_of_remote);
  detail::TextIndex<BaseItem, decltype(rel_of_base)> synced_rels(in.base, rel_of_base);

  std::vector<const BaseItem*> rows;
  rows.reserve(in.base.size());
  for (const BaseItem& b : in.base)
    if (!b.conflict_id && !b.rel.empty()) rows.push_back(&b);
  auto by_rel = [](const BaseItem* a, const BaseItem* b) { return base_order(*a, *b); };
  if (!std::is_sorted(rows.begin(), rows.end(), by_rel)) std::stable_sort(rows.begin(), rows.end(), by_rel);

  std::vector<MoveCandidate> candidates;
  for (const BaseItem* b : rows) {
    bool dir = b->kind == ItemKind::Dir;
    const LocalItem* here = local_by_rel.find(b->rel);
    bool in_place = here != nullptr && same_kind(*b, here->is_dir);
    const LocalItem* moved = nullptr;
    if (!in_place && b->file_id) {
      const LocalItem* l = local_by_identity.find(*b->file_id);
      if (l != nullptr && same_kind(*b, l->is_dir) && l->rel != b->rel && !l->rel.empty() &&
          synced_rels.find(l->rel) == nullptr)
        moved = l;
    }
    const RemoteItem* s = server_by_id.find(b->item_id);
    if (s == nullptr || !same_kind(*b, s->is_dir)) continue;

    if (s->rel == b->rel) {
      if (moved == nullptr) continue;
      auto there = server_by_lower.find(moved->rel);
      if (there.item != nullptr && (there.item->id != b->item_id || there.several)) continue;  // taken on the server
      candidates.push_back({b->rel, Action::RemoteMove{b->item_id, b->rel, moved->rel}, dir});
      continue;
    }

    // Moved on the server; the server's move wins over a local one.
    std::string_view source;
    if (in_place)
      source = b->rel;
    else if (moved != nullptr)
      source = moved->rel;
    else
      continue;
    if (source == s->rel) continue;
    // Nothing is moved on disk to a name that could leave the pair's folder.
    if (!safe_rel(s->rel)) continue;
    auto there = local_by_case.find(s->rel);
    if (there.item != nullptr && (there.item->rel != source || there.several)) continue;  // taken on disk
    candidates.push_back({b->rel, Action::LocalMove{std::string(source), s->rel}, dir});
  }

  drop_implied_moves(candidates);
  std::vector<Action> out;
  out.reserve(candidates.size());
  for (MoveCandidate& c : candidates) out.push_back(std::move(c.action));
  return out;
}

}  // namespace vesk::planner
