/*
 * Turns counts, times and plans into the decisions of a sync pass, working only on what the caller
 * hands in. Costs and remaining work are both priced in bytes by the same formula, so they compare
 * directly, and sums that would overflow stick at the largest value. The plan filters edit the
 * caller's list in place and keep the order of the actions that stay.
 */
#include "engine/passes/pass_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "engine/scope_filters.hpp"
#include "model.hpp"

namespace vesk::engine {

namespace {
constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

// Stops at 0 when done has passed total; a plain unsigned subtraction would wrap to a huge
// remainder.
std::uint64_t left(std::uint64_t total, std::uint64_t done) { return total > done ? total - done : 0; }
}  // namespace

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? kMax : out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? kMax : out;
}

std::uint64_t delete_limit(bool apply_deletes, std::int64_t base_files, std::uint64_t floor,
                           std::uint64_t deleted_lately) {
  if (apply_deletes) return kMax;
  // Adding the recent deletions back keeps the base steady as files go. With 100 files, a floor of
  // 10 and 30 just deleted, 70 + 30 gives 100, half is 50, and 20 may still go.
  auto synced = saturating_add(base_files > 0 ? static_cast<std::uint64_t>(base_files) : 0, deleted_lately);
  return left(std::max(synced / 2, floor), deleted_lately);
}

std::uint64_t side_pass_cost(const PlanSummary& summary) {
  return saturating_add(saturating_mul(summary.actions, kActionPrice), summary.bytes);
}

std::uint64_t main_rest(const Progress& main) {
  return saturating_add(saturating_mul(left(main.total, main.done), kActionPrice),
                        left(main.bytes_total, main.bytes_done));
}

bool side_pass_gives_back(std::uint64_t cost, const std::optional<Progress>& main) {
  // The price per action counts here too: 8192 actions that carry no bytes cost exactly 2 GiB and
  // still run.
  if (cost <= kSidePassAllowance) return false;
  return !main || cost > main_rest(*main);
}

bool waits_for_empty_pool(ActionKind kind) {
  switch (kind) {
    case ActionKind::LocalMkdir:
    case ActionKind::Link:
    case ActionKind::Forget:
      return false;
    // A kind not listed above waits, so a newly added one gets the cautious answer.
    default:
      return true;
  }
}

std::uint64_t folder_count(std::span<const Action> plan) {
  std::uint64_t n = 0;
  for (const auto& a : plan)
    if (a.kind() == ActionKind::RemoteMkdir || a.kind() == ActionKind::LocalMkdir) ++n;
  return n;
}

std::string held_deletes_text(std::uint64_t count) {
  return fmt::format("Paused: {} files were deleted here. Delete them on the server too, or restore them?", count);
}

std::optional<std::chrono::milliseconds> busy_wait(std::int64_t now, std::int64_t mtime, bool waited_long,
                                                   const Timings& timings) {
  if (waited_long) return std::nullopt;
  // Compared unsigned: a time in the future gives a huge age.
  auto age = static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(mtime);
  if (age >= static_cast<std::uint64_t>(timings.recent_change.count())) return std::nullopt;
  // The age already passed is taken off the wait: with a retry of 5000 ms, a file changed 1200 ms
  // ago is looked at again in 3800 ms.
  return timings.busy_retry - std::chrono::milliseconds(static_cast<std::int64_t>(age));
}

void drop_settled_retries(RetryTable& retries, std::string_view pair, std::span<const Scope> scopes) {
  if (scopes.empty()) return;
  std::erase_if(retries, [&](const auto& kv) {
    const auto& [key, retry] = kv;
    // A retry still marked scheduled stays even when a scope covers it.
    if (retry.scheduled || key.pair != pair) return false;
    return std::ranges::any_of(scopes, [&](const Scope& s) { return scope_contains(s, key.rel); });
  });
}

std::string cant_read_text(int err) { return fmt::format("{}: {}", kCantReadHere, Error::io(err).display()); }

void keep_unread_whole(std::vector<Action>& plan, std::span<const std::string> unread) {
  if (unread.empty()) return;
  std::erase_if(plan, [&](const Action& a) {
    if (a.kind() != ActionKind::LocalDelete && a.kind() != ActionKind::RemoteDelete && a.kind() != ActionKind::Forget)
      return false;
    // The unread place must be at or below the action's own: unread "a/b" drops the deletion of
    // "a" but leaves that of "a/c".
    return std::ranges::any_of(unread, [&](const std::string& u) { return model::is_at_or_under(u, a.rel()); });
  });
}

void keep_off_taken_places(std::vector<Action>& plan, const std::function<bool(std::string_view rel)>& taken) {
  std::vector<std::string> kept_off;
  std::vector<Action> out;
  out.reserve(plan.size());
  for (auto& a : plan) {
    std::string_view rel;
    if (const auto* d = a.as<Action::Download>()) {
      rel = d->rel;
    } else if (const auto* m = a.as<Action::LocalMkdir>()) {
      rel = m->rel;
    } else {
      out.push_back(std::move(a));
      continue;
    }
    // This finds only places already met, so a folder has to come before its contents in the plan;
    // otherwise a child is judged by its own place alone.
    if (std::ranges::any_of(kept_off, [&](const std::string& k) { return model::is_at_or_under(rel, k); })) continue;
    if (!taken(rel)) {
      out.push_back(std::move(a));
      continue;
    }
    kept_off.emplace_back(rel);
    // The problem takes the slot of the action it replaces, and its path is copied from the kept
    // list.
    out.push_back(Action::Problem{kept_off.back(), std::string(kPlaceTakenHere)});
  }
  plan = std::move(out);
}

std::vector<std::pair<std::string, std::string>> left_out_problems(std::span<const localfs::LeftOut> left_out) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(left_out.size());
  // A folder with several names left out gets one entry for each, without merging.
  for (const auto& l : left_out) out.emplace_back(l.folder, std::string(l.reason));
  return out;
}

}  // namespace vesk::engine
