// The sync planner: compares a pair's synced rows, its local scan and its server listing and
// says what must happen to bring both sides together: first the moves, then the content
// actions, with server deletions held back when they would remove too many files.
//
// Everything here is pure: no disk, no network, no clock, no randomness. The input is
// borrowed for the duration of a call; the actions returned own their texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "config.hpp"
#include "model.hpp"

namespace vesk {

// What one planning call reads. Where two entries of one sequence share a key, the later wins.
struct PlanInput {
  std::span<const BaseItem> base;
  std::span<const LocalItem> local;
  std::span<const RemoteItem> remote;
  // The most synced files that the plan's server deletions may remove before they are held;
  // the largest value means no limit.
  std::uint64_t delete_limit = std::numeric_limits<std::uint64_t>::max();
  FirstSync first_sync = FirstSync::Merge;
  Mode mode = Mode::TwoWay;
  bool check_case = true;
  // The user chose to restore what was deleted on this computer.
  bool restore = false;
};

// The kinds of Action, numbered as the variant's alternatives.
enum class ActionKind : std::uint8_t {
  LocalMove = 0,
  RemoteMove,
  RemoteMkdir,
  LocalMkdir,
  Upload,
  Download,
  Link,
  Compare,
  Conflict,
  RemoteDelete,
  LocalDelete,
  Forget,
  Problem,
  HoldDeletes,
};

// One planned step. Every path is a rel of the pair, never the pair root itself.
struct Action {
  // Move the local item to follow a move made on the server.
  struct LocalMove {
    std::string from, to;
    bool operator==(const LocalMove&) const = default;
  };
  // Move server item `id` to follow a move made on this computer.
  struct RemoteMove {
    std::string id, from, to;
    bool operator==(const RemoteMove&) const = default;
  };
  struct RemoteMkdir {
    std::string rel;
    bool operator==(const RemoteMkdir&) const = default;
  };
  // Create the local folder and record it as synced with server folder `id`.
  struct LocalMkdir {
    std::string rel, id;
    bool operator==(const LocalMkdir&) const = default;
  };
  // Upload the local file; `replace` names the server item it replaces, `if_match` the entity
  // tag that item must still carry.
  struct Upload {
    std::optional<std::string> replace, if_match;
    std::string rel;
    bool operator==(const Upload&) const = default;
  };
  // Download server file `id`; with `trash_existing` whatever lies at `rel` goes to the Trash first.
  struct Download {
    std::string rel, id;
    bool trash_existing = false;
    bool operator==(const Download&) const = default;
  };
  // Record the item as synced with server item `id` without moving content.
  struct Link {
    std::string rel, id;
    bool operator==(const Link&) const = default;
  };
  // The server has no hash for the file: fetch it and compare before deciding.
  struct Compare {
    std::string rel, id;
    bool operator==(const Compare&) const = default;
  };
  // Both sides hold different content: hand this computer's version to the server as a conflict.
  struct Conflict {
    std::string rel, id;
    bool operator==(const Conflict&) const = default;
  };
  struct RemoteDelete {
    std::string rel, id;
    bool operator==(const RemoteDelete&) const = default;
  };
  // Move the local item to the Trash.
  struct LocalDelete {
    std::string rel;
    bool operator==(const LocalDelete&) const = default;
  };
  // Gone on both sides: drop the synced rows at and under `rel`.
  struct Forget {
    std::string rel;
    bool operator==(const Forget&) const = default;
  };
  struct Problem {
    std::string rel, reason;
    bool operator==(const Problem&) const = default;
  };
  // The plan's server deletions were taken out; they would have removed `count` files.
  struct HoldDeletes {
    std::uint64_t count = 0;
    bool operator==(const HoldDeletes&) const = default;
  };

  using Op = std::variant<LocalMove, RemoteMove, RemoteMkdir, LocalMkdir, Upload, Download, Link, Compare,
                          Conflict, RemoteDelete, LocalDelete, Forget, Problem, HoldDeletes>;
  Op op;

  template <class T>
    requires std::is_constructible_v<Op, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, Action>)
  Action(T&& alternative) : op(std::forward<T>(alternative)) {}

  ActionKind kind() const { return static_cast<ActionKind>(op.index()); }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&op);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(op);
  }
  // The rel the action is about: the destination of a move, the file of an upload, "" for
  // HoldDeletes.
  std::string_view rel() const;

  bool operator==(const Action&) const = default;
};

// "LocalMove", "Upload", ...
std::string_view kind_name(ActionKind kind);
// A one-line description for logs and test output.
std::ostream& operator<<(std::ostream& os, const Action& a);

// One side of an item compared with its synced row.
enum class Change : std::uint8_t { Gone = 0, Same, SameContent, Changed, KindChanged };

std::string_view change_name(Change c);
std::ostream& operator<<(std::ostream& os, Change c);

// The decisions of a content plan by rel, in byte order; an entry may hold no action.
class PlanMap {
 public:
  // `keys` must be sorted by byte order without duplicates; the map borrows their texts.
  explicit PlanMap(std::vector<std::string_view> keys);

  std::size_t size() const { return keys_.size(); }
  std::string_view key(std::size_t i) const { return keys_[i]; }
  // The action planned at entry i, or null when nothing is planned there.
  const Action* at(std::size_t i) const;
  void set(std::size_t i, Action a);
  // Moves the action at entry i out, leaving nothing planned there.
  std::optional<Action> take(std::size_t i);
  // Index of the entry with this key, or size() when there is none.
  std::size_t find(std::string_view key) const;
  // Index of the first key not less than `key`.
  std::size_t lower_bound(std::string_view key) const;

 private:
  std::vector<std::string_view> keys_;
  std::vector<std::uint32_t> slot_;  // 0 = nothing planned, else index + 1 into actions_
  std::vector<Action> actions_;
};

namespace planner {

namespace detail {
class Merged;
}

// The three inputs of a plan merged by rel, built once and shared by the move planning and the
// content planning of one input (a pass's last move planning, which finds no move, and its
// content planning see the same input). Borrows the input's texts; not for two threads at once.
class PlanIndex {
 public:
  explicit PlanIndex(const PlanInput& input);
  PlanIndex(PlanIndex&&) noexcept;
  PlanIndex& operator=(PlanIndex&&) noexcept;
  ~PlanIndex();

  const detail::Merged& merged() const { return *merged_; }

 private:
  std::unique_ptr<detail::Merged> merged_;
};

Change local_change(const BaseItem& base, const LocalItem* local);
Change remote_change(const BaseItem& base, const RemoteItem* remote);
inline Change local_change(const BaseItem& base, const std::optional<LocalItem>& local) {
  return local_change(base, local ? &*local : nullptr);
}
inline Change remote_change(const BaseItem& base, const std::optional<RemoteItem>& remote) {
  return remote_change(base, remote ? &*remote : nullptr);
}
// True when both items are present with hashes and the hashes are equal.
bool same_hash(const LocalItem* local, const RemoteItem* remote);

// The order of a plan: moves, folder creations (parents first), deletions (children first),
// transfers, links and forgets, then the hold and the problems.
bool action_order(const Action& a, const Action& b);
// Synced rows by rel in byte order.
bool base_order(const BaseItem& a, const BaseItem& b);

// The content actions of a pair, sorted by action_order. Never fails.
std::vector<Action> plan_content(const PlanInput& input);
// The same with the input's index built already; `index` must be of `input`.
std::vector<Action> plan_content(const PlanInput& input, const PlanIndex& index);

// True when something under `rel` (not `rel` itself) is planned other than a deletion or a
// forget, or is left as it is.
bool keeps_under(const PlanMap& plan, std::string_view rel);

// Takes every RemoteDelete out of `actions` and appends one HoldDeletes when the synced files
// they would remove (a folder weighs its synced files) outnumber `delete_limit`.
void hold_deletes(std::vector<Action>& actions, std::span<const BaseItem> base, std::uint64_t delete_limit);

// The moves that repeat on one side what was moved on the other, by synced rel. Moves that a
// folder move implies are left for a later call, after the folder's move is carried out.
std::vector<Action> plan_moves(const PlanInput& input);
std::vector<Action> plan_moves(const PlanInput& input, const PlanIndex& index);

// A move found for one synced row: the row's rel, the move, and whether the row is a folder.
struct MoveCandidate {
  std::string key;
  Action action;
  bool folder = false;
};
// Drops every candidate that starts, ends or sits at or under the old or new place of another
// candidate's folder move.
void drop_implied_moves(std::vector<MoveCandidate>& candidates);

// The Unicode default full lower-case mapping of the text (final sigma by context, no locale
// rules). Bytes that aren't UTF-8 are kept as they are.
std::string lower_case(std::string_view text);

// True when a component of `rel` is longer than model::kMaxNameBytes.
bool name_too_long(std::string_view rel);
// True when no component of `rel` is empty, "." or "..", holds a NUL or is longer than
// model::kMaxNameBytes: a rel that can be made on disk under the pair's folder without leaving it.
bool safe_rel(std::string_view rel);

}  // namespace planner
}  // namespace vesk
