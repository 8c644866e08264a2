// Actions, their order, the plan map and the comparison of each side with its synced row.
#include <algorithm>
#include <array>
#include <ostream>

#include "planner.hpp"

namespace vesk {

namespace {

// Gives actions and changes their names and log text, sorts plans, stores decisions by path and
// classifies each side of a synced row. Content planning feeds the results of local_change and
// remote_change into its tables, stores each decision with PlanMap::set, looks back at children
// through at, then takes the actions out and sorts them with action_order. The action tables are
// indexed by the variant's position, so a new kind needs the same place in ActionKind, Op, the
// names and the ranks.
constexpr std::array<std::string_view, 14> kActionKindNames = {
    "LocalMove", "RemoteMove", "RemoteMkdir",  "LocalMkdir",  "Upload", "Download", "Link",
    "Compare",   "Conflict",   "RemoteDelete", "LocalDelete", "Forget", "Problem",  "HoldDeletes",
};

// Indexed by the value of Change, so the order must match the enum.
constexpr std::array<std::string_view, 5> kChangeNames = {"Gone", "Same", "SameContent", "Changed", "KindChanged"};

// Rank of each kind in a sorted plan; transfers share one rank so they stay together.
constexpr std::array<int, 14> kRank = {0, 0, 1, 1, 3, 3, 4, 3, 3, 2, 2, 4, 5, 5};

// Quotes only a present text, so an empty one prints as "" and differs from an absent one.
void put_opt(std::ostream& os, const std::optional<std::string>& v) {
  if (v)
    os << '"' << *v << '"';
  else
    os << "none";
}

}  // namespace

// The view points into this action's own string and is valid only while that string stays
// unchanged.
std::string_view Action::rel() const {
  return std::visit(
      [](const auto& a) -> std::string_view {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, LocalMove> || std::is_same_v<T, RemoteMove>)
          return a.to;
        else if constexpr (std::is_same_v<T, HoldDeletes>)
          return {};
        else
          return a.rel;
      },
      op);
}

std::string_view kind_name(ActionKind kind) { return kActionKindNames[static_cast<std::size_t>(kind)]; }

std::ostream& operator<<(std::ostream& os, const Action& a) {
  os << kind_name(a.kind()) << '(';
  std::visit(
      [&os](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Action::LocalMove>) {
          os << '"' << v.from << "\" -> \"" << v.to << '"';
        } else if constexpr (std::is_same_v<T, Action::RemoteMove>) {
          os << "id=" << v.id << " \"" << v.from << "\" -> \"" << v.to << '"';
        } else if constexpr (std::is_same_v<T, Action::Upload>) {
          os << '"' << v.rel << "\" replace=";
          put_opt(os, v.replace);
          os << " if_match=";
          put_opt(os, v.if_match);
        } else if constexpr (std::is_same_v<T, Action::Download>) {
          os << '"' << v.rel << "\" id=" << v.id << " trash_existing=" << (v.trash_existing ? "true" : "false");
        } else if constexpr (std::is_same_v<T, Action::Problem>) {
          os << '"' << v.rel << "\" reason=\"" << v.reason << '"';
        } else if constexpr (std::is_same_v<T, Action::HoldDeletes>) {
          os << "count=" << v.count;
        } else if constexpr (std::is_same_v<T, Action::RemoteMkdir> || std::is_same_v<T, Action::LocalDelete> ||
                             std::is_same_v<T, Action::Forget>) {
          os << '"' << v.rel << '"';
        } else {
          os << '"' << v.rel << "\" id=" << v.id;
        }
      },
      a.op);
  return os << ')';
}

std::string_view change_name(Change c) { return kChangeNames[static_cast<std::size_t>(c)]; }

std::ostream& operator<<(std::ostream& os, Change c) { return os << change_name(c); }

// keys_ is declared before slot_, so it is already filled when slot_ takes its size; the
// moved-from parameter is not read again.
PlanMap::PlanMap(std::vector<std::string_view> keys) : keys_(std::move(keys)), slot_(keys_.size(), 0) {}

// The pointer leads into actions_, so a later set that appends can invalidate it.
const Action* PlanMap::at(std::size_t i) const { return slot_[i] == 0 ? nullptr : &actions_[slot_[i] - 1]; }

void PlanMap::set(std::size_t i, Action a) {
  if (slot_[i] != 0) {
    actions_[slot_[i] - 1] = std::move(a);
    return;
  }
  actions_.push_back(std::move(a));
  // The size after the append is index + 1: the first action gets 1 and at reads actions_[0],
  // which leaves 0 free to mean nothing planned.
  slot_[i] = static_cast<std::uint32_t>(actions_.size());
}

std::optional<Action> PlanMap::take(std::size_t i) {
  if (slot_[i] == 0) return std::nullopt;
  std::optional<Action> a(std::move(actions_[slot_[i] - 1]));
  // The emptied element stays in actions_, because erasing it would shift the positions other
  // slots hold. A later set at this entry appends a new one.
  slot_[i] = 0;
  return a;
}

std::size_t PlanMap::lower_bound(std::string_view key) const {
  return static_cast<std::size_t>(std::lower_bound(keys_.begin(), keys_.end(), key) - keys_.begin());
}

std::size_t PlanMap::find(std::string_view key) const {
  std::size_t i = lower_bound(key);
  // lower_bound may land on a larger key or past the end, so both are checked.
  return i < keys_.size() && keys_[i] == key ? i : keys_.size();
}

namespace planner {

Change local_change(const BaseItem& base, const LocalItem* local) {
  if (local == nullptr) return Change::Gone;
  bool base_dir = base.kind == ItemKind::Dir;
  if (local->is_dir != base_dir) return Change::KindChanged;
  // A folder present on both sides counts as unchanged whatever its time; its children are judged
  // by their own entries.
  if (base_dir) return Change::Same;
  // A negative recorded size can't match any file on disk.
  if (base.size >= 0 && local->size == static_cast<std::uint64_t>(base.size) && local->mtime == base.mtime)
    return Change::Same;
  // Without both hashes equality can't be shown, so a differing size or time counts as a change.
  if (!local->hash || !base.hash) return Change::Changed;
  return *local->hash == *base.hash ? Change::SameContent : Change::Changed;
}

Change remote_change(const BaseItem& base, const RemoteItem* remote) {
  if (remote == nullptr) return Change::Gone;
  bool base_dir = base.kind == ItemKind::Dir;
  if (remote->is_dir != base_dir) return Change::KindChanged;
  if (base_dir) return Change::Same;
  // Both id and tag must match. A file re-created under a new id with the recorded hash falls
  // through to SameContent.
  if (remote->id == base.item_id && remote->etag == base.etag) return Change::Same;
  if (!remote->hash || !base.hash) return Change::Changed;
  return *remote->hash == *base.hash ? Change::SameContent : Change::Changed;
}

// False also covers a missing hash, so callers that must tell unknown from different check the
// hash themselves.
bool same_hash(const LocalItem* local, const RemoteItem* remote) {
  return local != nullptr && remote != nullptr && local->hash && remote->hash && *local->hash == *remote->hash;
}

bool action_order(const Action& a, const Action& b) {
  int ra = kRank[a.op.index()];
  int rb = kRank[b.op.index()];
  if (ra != rb) return ra < rb;
  // std::string_view compares as unsigned bytes (char_traits<char>::compare is memcmp).
  std::string_view ka = a.rel();
  std::string_view kb = b.rel();
  // Deletions run in reverse: "a/b" comes before "a", so children go before their folder.
  // Elsewhere "a" precedes "a/b", and the hold, whose rel is empty, precedes the problems.
  return ra == 2 ? kb < ka : ka < kb;
}

bool base_order(const BaseItem& a, const BaseItem& b) { return std::string_view(a.rel) < std::string_view(b.rel); }

}  // namespace planner
}  // namespace vesk
