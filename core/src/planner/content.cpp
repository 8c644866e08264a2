// Content planning: one decision per path from its synced row, local item and server item.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "planner.hpp"
#include "planner/fold.hpp"
#include "planner/hold.hpp"
#include "planner/index.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace vesk::planner {

namespace {

constexpr std::string_view kKindChanged = "changed between a file and a folder";
constexpr std::string_view kFileAndFolder = "a file and a folder have the same name here and on the server";
constexpr std::string_view kCaseClash = "differs only in upper/lower case from ";
constexpr std::string_view kFormClash = "is the same after normalisation as ";
// "the name {}" filled with "not a valid name".
constexpr std::string_view kBadName = "the name not a valid name";
constexpr std::string_view kLongName = "the name is longer than 255 bytes";

Action::Problem bad_name(std::string rel) {
  std::string_view reason = name_too_long(rel) ? kLongName : kBadName;
  return Action::Problem{std::move(rel), std::string(reason)};
}

using detail::kNowhere;

bool is_deletion_or_forget(const Action& a) {
  return a.is<Action::RemoteDelete>() || a.is<Action::LocalDelete>() || a.is<Action::Forget>();
}

class ContentPlanner {
 public:
  ContentPlanner(const PlanInput& in, const detail::Merged& m) : in_(in), m_(m), map_(m.rels()) {
    for (const BaseItem& b : in_.base)
      if (b.conflict_id && !b.item_id.empty()) conflicted_.insert(b.item_id);
  }

  std::vector<Action> run() {
    if (in_.check_case) find_case_clashes();
    for (std::size_t i = m_.size(); i-- > 0;) {
      if (i >= detail::kAhead) m_.prefetch_slot(i - detail::kAhead, in_);
      if (auto a = decide(i)) map_.set(i, std::move(*a));
    }
    std::vector<bool> dropped = drop_under_folder_deletions();
    std::vector<Action> out;
    for (std::size_t i = 0; i < m_.size(); ++i) {
      if (dropped[i]) continue;
      if (auto a = map_.take(i)) out.push_back(std::move(*a));
    }
    detail::hold_deletes(
        out, in_.base, in_.delete_limit,
        [this](std::string_view rel) -> const BaseItem* {
          std::size_t i = map_.find(rel);
          return i < m_.size() ? base_at(i) : nullptr;
        },
        [this] { return file_rels(); });
    std::stable_sort(out.begin(), out.end(), action_order);
    return out;
  }

 private:
  // The synced file rows' rels, in byte order as the slots are.
  std::vector<std::string_view> file_rels() const {
    std::vector<std::string_view> rels;
    for (std::size_t i = 0; i < m_.size(); ++i) {
      const BaseItem* b = base_at(i);
      if (b != nullptr && b->kind == ItemKind::File) rels.push_back(m_.rel(i));
    }
    return rels;
  }

  std::string_view rel_at(std::size_t i) const { return m_.rel(i); }
  const BaseItem* base_at(std::size_t i) const {
    std::uint32_t b = m_.slot(i).b;
    return b == kNowhere ? nullptr : &in_.base[b];
  }
  const LocalItem* local_at(std::size_t i) const {
    std::uint32_t l = m_.slot(i).l;
    return l == kNowhere ? nullptr : &in_.local[l];
  }
  const RemoteItem* remote_at(std::size_t i) const {
    std::uint32_t r = m_.slot(i).r;
    return r == kNowhere ? nullptr : &in_.remote[r];
  }

  // Paths that differ only in case or Unicode form: in each group, the members without a synced
  // row other than the one kept (the synced one, else the one on disk, else the first in composed
  // form, which is how it is named here, else the first) become problems.
  void find_case_clashes() {
    const detail::CaseGroups& groups = m_.case_groups();
    auto composed = [](std::string_view rel) { return text::valid_utf8(rel) && unicode::nfc(rel) == rel; };
    for (std::uint32_t head : groups.shared) {
      std::vector<std::uint32_t> members;
      for (std::int32_t m = static_cast<std::int32_t>(head); m >= 0; m = groups.next[m])
        members.push_back(static_cast<std::uint32_t>(m));
      auto keeper = std::find_if(members.begin(), members.end(), [&](auto m) { return base_at(m) != nullptr; });
      if (keeper == members.end())
        keeper = std::find_if(members.begin(), members.end(), [&](auto m) { return local_at(m) != nullptr; });
      if (keeper == members.end())
        keeper = std::find_if(members.begin(), members.end(), [&](auto m) { return composed(rel_at(m)); });
      if (keeper == members.end()) keeper = members.begin();
      const std::string kept_lower = lower_case(rel_at(*keeper));
      auto reason = [&](std::uint32_t m) {
        std::string r(lower_case(rel_at(m)) == kept_lower ? kCaseClash : kFormClash);
        r += '"';
        r += model::base_name(rel_at(*keeper));
        r += '"';
        return r;
      };
      for (auto m : members) {
        if (m != *keeper && base_at(m) == nullptr) case_reason_.emplace(m, reason(m));
      }
    }
  }

  std::optional<Action> decide(std::size_t i) {
    std::optional<Action> a = decide_cell(i);
    // Nothing is made on disk under a name that could leave the pair's folder.
    if (a && (a->is<Action::Download>() || a->is<Action::LocalMkdir>()) && !can_make(rel_at(i)))
      return bad_name(std::string(rel_at(i)));
    return a;
  }

  // A name may be longer than the disk takes only in composed form: one already here under its
  // shorter spelling is no obstacle to what goes in or over it.
  bool can_make(std::string_view rel) const {
    if (safe_rel(rel)) return true;
    for (std::size_t start = 0;;) {
      const std::size_t end = rel.find('/', start);
      const std::string_view prefix = rel.substr(0, end);
      const std::string_view name = prefix.substr(start);
      if (!safe_rel(name) && !(name_too_long(name) && here(prefix))) return false;
      if (end == std::string_view::npos) return true;
      start = end + 1;
    }
  }
  bool here(std::string_view rel) const {
    std::size_t i = map_.find(rel);
    return i < m_.size() && local_at(i) != nullptr;
  }

  std::optional<Action> decide_cell(std::size_t i) {
    if (!case_reason_.empty()) {
      if (auto it = case_reason_.find(static_cast<std::uint32_t>(i)); it != case_reason_.end())
        return Action::Problem{std::string(rel_at(i)), it->second};
    }
    const BaseItem* b = base_at(i);
    const LocalItem* l = local_at(i);
    const RemoteItem* r = remote_at(i);
    // An item whose conflict is open elsewhere (the server moved it since) waits for the answer
    // too: recorded here, its row would take the place of the conflict's.
    auto conflicted = [this](const RemoteItem* item) {
      return item != nullptr && !conflicted_.empty() && conflicted_.contains(item->id);
    };
    if (b == nullptr) return conflicted(r) ? std::nullopt : table_n(std::string(rel_at(i)), l, r);
    if (b->conflict_id) return std::nullopt;
    // The synced item itself, when the server still has it here.
    if (const RemoteItem* same = m_.synced_remote(i); same != nullptr && same->rel == rel_at(i)) r = same;
    if (conflicted(r)) return std::nullopt;
    Change lc = local_change(*b, l);
    Change rc = remote_change(*b, r);
    // Unchanged on both sides: every table plans nothing (most rows of a large pair).
    if (lc == Change::Same && rc == Change::Same) return std::nullopt;
    std::string rel(rel_at(i));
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
      if (in_.restore || (two_way && keeps_under(map_, rel_at(i))))
        return Action::LocalMkdir{std::move(rel), std::move(id)};
      return Action::RemoteDelete{std::move(rel), std::move(id)};
    }
    if (rc == Change::Gone) {
      if (!two_way || keeps_under(map_, rel_at(i))) return Action::RemoteMkdir{std::move(rel)};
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
    if (r->is_dir) return Action::LocalMkdir{std::move(rel), r->id};
    return Action::Download{std::move(rel), r->id, false};
  }

  // A path that is a file on one side and a folder on the other waits for the user, and so does
  // everything under it: what lies under the folder side can't be made on the file side.
  static bool kinds_differ(const Action& a) {
    const auto* p = a.as<Action::Problem>();
    return p != nullptr && (p->reason == kKindChanged || p->reason == kFileAndFolder);
  }

  // One deletion of a synced folder stands for everything under it; nothing is done under a path
  // whose kinds differ.
  std::vector<bool> drop_under_folder_deletions() {
    std::vector<bool> dropped(m_.size(), false);
    for (std::size_t i = 0; i < m_.size(); ++i) {
      if (dropped[i]) continue;  // under a folder already handled, so is all of its range
      const Action* a = map_.at(i);
      if (a == nullptr) continue;
      if (!kinds_differ(*a)) {
        if (!(a->is<Action::RemoteDelete>() || a->is<Action::LocalDelete>())) continue;
        const BaseItem* b = base_at(i);
        if (b == nullptr || b->kind != ItemKind::Dir) continue;
      }
      std::string prefix(rel_at(i));
      prefix.push_back('/');
      for (std::size_t j = map_.lower_bound(prefix); j < m_.size() && rel_at(j).starts_with(prefix); ++j)
        dropped[j] = true;
    }
    return dropped;
  }

  const PlanInput& in_;
  const detail::Merged& m_;
  PlanMap map_;
  std::unordered_map<std::uint32_t, std::string> case_reason_;
  std::unordered_set<std::string_view> conflicted_;  // item ids of the rows with an open conflict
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

std::vector<Action> plan_content(const PlanInput& input) { return plan_content(input, PlanIndex(input)); }

std::vector<Action> plan_content(const PlanInput& input, const PlanIndex& index) {
  return ContentPlanner(input, index.merged()).run();
}

}  // namespace vesk::planner
