// Content planning: one decision per path from its synced row, local item and server item.
#include <algorithm>
#include <unordered_map>

#include "planner.hpp"
#include "planner/fold.hpp"
#include "planner/hold.hpp"
#include "planner/index.hpp"

namespace vesk::planner {

namespace {

constexpr std::string_view kKindChanged = "changed between a file and a folder";
constexpr std::string_view kFileAndFolder = "a file and a folder have the same name here and on the server";
constexpr std::string_view kCaseClash = "differs only in upper/lower case from ";
// "the name {}" filled with "not a valid name".
constexpr std::string_view kBadName = "the name not a valid name";

// One path of the pair and where each input holds it (-1: nowhere).
struct Slot {
  std::string_view rel;
  std::int32_t b = -1;
  std::int32_t l = -1;
  std::int32_t r = -1;
};

bool is_deletion_or_forget(const Action& a) {
  return a.is<Action::RemoteDelete>() || a.is<Action::LocalDelete>() || a.is<Action::Forget>();
}

class ContentPlanner {
 public:
  explicit ContentPlanner(const PlanInput& in)
      : in_(in), slots_(build_slots(in)), map_(keys_of(slots_)), by_id_(in.remote, id_of) {}

  std::vector<Action> run() {
    if (in_.check_case) find_case_clashes();
    for (std::size_t i = slots_.size(); i-- > 0;) {
      if (auto a = decide(i)) map_.set(i, std::move(*a));
    }
    std::vector<bool> dropped = drop_under_folder_deletions();
    std::vector<Action> out;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (dropped[i]) continue;
      if (auto a = map_.take(i)) out.push_back(std::move(*a));
    }
    detail::hold_deletes(out, in_.base, in_.delete_limit, [this](std::string_view rel) -> const BaseItem* {
      std::size_t i = map_.find(rel);
      return i < slots_.size() ? base_at(i) : nullptr;
    });
    std::stable_sort(out.begin(), out.end(), action_order);
    return out;
  }

 private:
  static std::string_view id_of(const RemoteItem& r) { return r.id; }

  // Every rel of the three inputs once, in byte order, with where each input holds it (the
  // later of two entries with one rel wins). Inputs that come sorted are merged as they are.
  static std::vector<Slot> build_slots(const PlanInput& in) {
    auto b_rel = [](const BaseItem& x) -> std::string_view { return x.rel; };
    auto l_rel = [](const LocalItem& x) -> std::string_view { return x.rel; };
    auto r_rel = [](const RemoteItem& x) -> std::string_view { return x.rel; };
    auto bs = detail::sorted_last_wins(in.base, b_rel);
    auto ls = detail::sorted_last_wins(in.local, l_rel);
    auto rs = detail::sorted_last_wins(in.remote, r_rel);
    std::vector<Slot> slots;
    slots.reserve(std::max({bs.size(), ls.size(), rs.size()}) + 16);
    std::size_t bi = 0, li = 0, ri = 0;
    while (bi < bs.size() || li < ls.size() || ri < rs.size()) {
      std::string_view next;
      bool first = true;
      auto consider = [&](std::string_view k) {
        if (first || k < next) next = k;
        first = false;
      };
      if (bi < bs.size()) consider(in.base[bs[bi]].rel);
      if (li < ls.size()) consider(in.local[ls[li]].rel);
      if (ri < rs.size()) consider(in.remote[rs[ri]].rel);
      Slot s{next};
      if (bi < bs.size() && in.base[bs[bi]].rel == next) s.b = static_cast<std::int32_t>(bs[bi++]);
      if (li < ls.size() && in.local[ls[li]].rel == next) s.l = static_cast<std::int32_t>(ls[li++]);
      if (ri < rs.size() && in.remote[rs[ri]].rel == next) s.r = static_cast<std::int32_t>(rs[ri++]);
      // The pair root itself never gets an action.
      if (!next.empty()) slots.push_back(s);
    }
    return slots;
  }

  static std::vector<std::string_view> keys_of(const std::vector<Slot>& slots) {
    std::vector<std::string_view> keys;
    keys.reserve(slots.size());
    for (const Slot& s : slots) keys.push_back(s.rel);
    return keys;
  }

  const BaseItem* base_at(std::size_t i) const { return slots_[i].b < 0 ? nullptr : &in_.base[slots_[i].b]; }
  const LocalItem* local_at(std::size_t i) const { return slots_[i].l < 0 ? nullptr : &in_.local[slots_[i].l]; }
  const RemoteItem* remote_at(std::size_t i) const {
    return slots_[i].r < 0 ? nullptr : &in_.remote[slots_[i].r];
  }

  // Paths that differ only in case, grouped by a hash of their lower-case form; members of a
  // group are chained in walking order.
  void find_case_clashes() {
    std::size_t n = slots_.size();
    std::vector<std::int32_t> next(n, -1), tail(n, -1);
    std::vector<std::uint32_t> heads;
    detail::FlatIndex groups(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      std::string_view rel = slots_[i].rel;
      std::uint64_t h = detail::lower_hash(rel);
      auto head = groups.find(h, [&](std::uint32_t o) { return detail::same_lower(slots_[o].rel, rel); });
      if (!head) {
        groups.put(h, i, [](std::uint32_t) { return false; });
        tail[i] = static_cast<std::int32_t>(i);
        continue;
      }
      if (next[*head] < 0 && tail[*head] == static_cast<std::int32_t>(*head)) heads.push_back(*head);
      next[tail[*head]] = static_cast<std::int32_t>(i);
      tail[*head] = static_cast<std::int32_t>(i);
    }
    for (std::uint32_t head : heads) {
      std::vector<std::uint32_t> members;
      for (std::int32_t m = static_cast<std::int32_t>(head); m >= 0; m = next[m])
        members.push_back(static_cast<std::uint32_t>(m));
      auto keeper = std::find_if(members.begin(), members.end(), [&](auto m) { return slots_[m].b >= 0; });
      if (keeper == members.end())
        keeper = std::find_if(members.begin(), members.end(), [&](auto m) { return slots_[m].l >= 0; });
      if (keeper == members.end()) keeper = members.begin();
      std::string reason(kCaseClash);
      reason += '"';
      reason += model::base_name(slots_[*keeper].rel);
      reason += '"';
      for (auto m : members) {
        if (m != *keeper && slots_[m].b < 0) case_reason_.emplace(m, reason);
      }
    }
  }

  std::optional<Action> decide(std::size_t i) {
    std::optional<Action> a = decide_cell(i);
    // Nothing is made on disk under a name that could leave the pair's folder.
    if (a && (a->is<Action::Download>() || a->is<Action::LocalMkdir>()) && !safe_rel(slots_[i].rel))
      return Action::Problem{std::string(slots_[i].rel), std::string(kBadName)};
    return a;
  }

  std::optional<Action> decide_cell(std::size_t i) {
    std::string rel(slots_[i].rel);
    if (auto it = case_reason_.find(static_cast<std::uint32_t>(i)); it != case_reason_.end())
      return Action::Problem{rel, it->second};
    const BaseItem* b = base_at(i);
    const LocalItem* l = local_at(i);
    const RemoteItem* r = remote_at(i);
    if (b == nullptr) return table_n(std::move(rel), l, r);
    if (b->conflict_id) return std::nullopt;
    // The synced item itself, when the server still has it here.
    if (const RemoteItem* same = by_id_.find(b->item_id); same != nullptr && same->rel == slots_[i].rel) r = same;
    Change lc = local_change(*b, l);
    Change rc = remote_change(*b, r);
    if (lc == Change::KindChanged || rc == Change::KindChanged)
      return Action::Problem{std::move(rel), std::string(kKindChanged)};
    std::string id = r != nullptr ? r->id : b->item_id;
    if (b->kind == ItemKind::Dir) return table_f(i, std::move(rel), lc, rc, std::move(id));
    if (in_.mode == Mode::TwoWay) return table_t(*b, std::move(rel), lc, rc, std::move(id), l, r);
    return table_k(std::move(rel), lc, rc, std::move(id), l, r);
  }

  // A synced folder.
  std::optional<Action> table_f(std::size_t i, std::string rel, Change lc, Change rc, std::string id) {
    bool two_way = in_.mode == Mode::TwoWay;
    if (lc == Change::Gone && rc == Change::Gone) return Action::Forget{std::move(rel)};
    if (lc == Change::Gone) {
      if (in_.restore || (two_way && keeps_under(map_, slots_[i].rel)))
        return Action::LocalMkdir{std::move(rel), std::move(id)};
      return Action::RemoteDelete{std::move(rel), std::move(id)};
    }
    if (rc == Change::Gone) {
      if (!two_way || keeps_under(map_, slots_[i].rel)) return Action::RemoteMkdir{std::move(rel)};
      return Action::LocalDelete{std::move(rel)};
    }
    return std::nullopt;
  }

  // A synced file, two-way.
  std::optional<Action> table_t(const BaseItem& b, std::string rel, Change lc, Change rc, std::string id,
                                const LocalItem* l, const RemoteItem* r) {
    switch (lc) {
      case Change::Gone:
        if (rc == Change::Gone) return Action::Forget{std::move(rel)};
        if (rc == Change::Changed || in_.restore) return Action::Download{std::move(rel), std::move(id), false};
        return Action::RemoteDelete{std::move(rel), std::move(id)};
      case Change::Same:
      case Change::SameContent:
        if (rc == Change::Gone) return Action::LocalDelete{std::move(rel)};
        if (rc == Change::Changed) return Action::Download{std::move(rel), std::move(id), b.local_only};
        if (lc == Change::Same && rc == Change::Same) return std::nullopt;
        return Action::Link{std::move(rel), std::move(id)};
      case Change::Changed:
        if (rc == Change::Gone) return Action::Upload{std::nullopt, std::nullopt, std::move(rel)};
        if (rc == Change::Changed) return both_changed(std::move(rel), l, *r);
        return Action::Upload{r->id, r->etag, std::move(rel)};
      case Change::KindChanged:
        break;
    }
    return std::nullopt;
  }

  // Different content on both sides, unless the hashes show otherwise.
  static Action both_changed(std::string rel, const LocalItem* l, const RemoteItem& r) {
    if (same_hash(l, &r)) return Action::Link{std::move(rel), r.id};
    if (!r.hash) return Action::Compare{std::move(rel), r.id};
    return Action::Conflict{std::move(rel), r.id};
  }

  // A synced file, backup: this computer is the source.
  std::optional<Action> table_k(std::string rel, Change lc, Change rc, std::string id, const LocalItem* l,
                                const RemoteItem* r) {
    if (lc == Change::Gone) {
      if (rc == Change::Gone) return Action::Forget{std::move(rel)};
      if (in_.restore) return Action::Download{std::move(rel), std::move(id), false};
      return Action::RemoteDelete{std::move(rel), std::move(id)};
    }
    if (rc == Change::Gone) return Action::Upload{std::nullopt, std::nullopt, std::move(rel)};
    switch (lc) {
      case Change::Same:
        if (rc == Change::SameContent) return Action::Link{std::move(rel), std::move(id)};
        return std::nullopt;
      case Change::SameContent:
        return Action::Link{std::move(rel), std::move(id)};
      case Change::Changed:
        if (same_hash(l, r)) return Action::Link{std::move(rel), r->id};
        return Action::Upload{r->id, std::nullopt, std::move(rel)};
      default:
        return std::nullopt;
    }
  }

  // No synced row.
  std::optional<Action> table_n(std::string rel, const LocalItem* l, const RemoteItem* r) {
    bool two_way = in_.mode == Mode::TwoWay;
    if (l != nullptr && r == nullptr) {
      if (l->is_dir) return Action::RemoteMkdir{std::move(rel)};
      return Action::Upload{std::nullopt, std::nullopt, std::move(rel)};
    }
    if (l != nullptr) {
      if (l->is_dir != r->is_dir) return Action::Problem{std::move(rel), std::string(kFileAndFolder)};
      if (l->is_dir || same_hash(l, r)) return Action::Link{std::move(rel), r->id};
      if (!two_way) return Action::Upload{r->id, std::nullopt, std::move(rel)};
      switch (in_.first_sync) {
        case FirstSync::Merge:
          if (!r->hash) return Action::Compare{std::move(rel), r->id};
          return Action::Conflict{std::move(rel), r->id};
        case FirstSync::ComputerWins:
          return Action::Upload{r->id, r->etag, std::move(rel)};
        case FirstSync::ServerWins:
          return Action::Download{std::move(rel), r->id, true};
      }
      return std::nullopt;
    }
    if (r == nullptr || !two_way) return std::nullopt;
    if (!safe_rel(rel)) return Action::Problem{std::move(rel), std::string(kBadName)};
    if (r->is_dir) return Action::LocalMkdir{std::move(rel), r->id};
    return Action::Download{std::move(rel), r->id, false};
  }

  // One deletion of a synced folder stands for everything under it.
  std::vector<bool> drop_under_folder_deletions() {
    std::vector<bool> dropped(slots_.size(), false);
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (dropped[i]) continue;  // under a folder already handled, so is all of its range
      const Action* a = map_.at(i);
      if (a == nullptr || !(a->is<Action::RemoteDelete>() || a->is<Action::LocalDelete>())) continue;
      const BaseItem* b = base_at(i);
      if (b == nullptr || b->kind != ItemKind::Dir) continue;
      std::string prefix(slots_[i].rel);
      prefix.push_back('/');
      for (std::size_t j = map_.lower_bound(prefix); j < slots_.size() && slots_[j].rel.starts_with(prefix); ++j)
        dropped[j] = true;
    }
    return dropped;
  }

  const PlanInput& in_;
  std::vector<Slot> slots_;
  PlanMap map_;
  detail::TextIndex<RemoteItem, decltype(&id_of)> by_id_;
  std::unordered_map<std::uint32_t, std::string> case_reason_;
};

}  // namespace

bool keeps_under(const PlanMap& plan, std::string_view rel) {
  std::string prefix(rel);
  prefix.push_back('/');
  for (std::size_t i = plan.lower_bound(prefix); i < plan.size(); ++i) {
    std::string_view key = plan.key(i);
    if (key != rel && !key.starts_with(prefix)) break;
    const Action* a = plan.at(i);
    if (a == nullptr || !is_deletion_or_forget(*a)) return true;
  }
  return false;
}

std::vector<Action> plan_content(const PlanInput& input) { return ContentPlanner(input).run(); }

}  // namespace vesk::planner
