// Engine::pass: one pass of a pair from its root checks to its end. Moves first, at most ten
// rounds of gathering without hashing, planning moves and carrying them out; then the content
// gather with hashing, the plan, and the carrying out of it.
#include <sys/stat.h>

#include <iterator>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/actions/download.hpp"
#include "engine/gathered.hpp"
#include "engine/passes/gather.hpp"
#include "engine/passes/pass_rules.hpp"
#include "engine/passes/pass_work.hpp"
#include "engine/scope_filters.hpp"
#include "localfs.hpp"

namespace vesk {

namespace {

// The key rel of a move is its destination.
std::string_view move_rel(const Action& a) {
  if (const auto* m = a.as<Action::LocalMove>()) return m->to;
  if (const auto* m = a.as<Action::RemoteMove>()) return m->to;
  return a.rel();
}

// The part files inside the pass's scopes.
std::vector<std::string> part_files_in(const PassWork& work) {
  std::vector<std::string> out;
  for (const Scope& s : work.scopes) {
    if (!s.rel.empty()) out.push_back(localfs::part_rel(s.rel));
    if (s.kind != Scope::Kind::Tree) continue;
    auto found = engine::find_part_files(work.pair.local_path, s.rel);
    out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  return out;
}

// How often a pass reads the folder again for rules that keep changing while it reads.
constexpr int kIgnoreReloads = 3;

}  // namespace

Result<Gathered> Engine::content_view(PassWork& work, std::optional<MoveRead> unmoved) {
  if (!unmoved) return gather(work.pair, *work.ignore, work.scopes, true);
  if (auto* settled = std::get_if<Gathered>(&*unmoved)) return std::move(*settled);
  return view_of(work.pair, std::move(std::get<engine::Swept>(*unmoved)), true);
}

bool Engine::reload_ignore(PassWork& work) {
  if (!work.ignore->changed_on_disk()) return false;
  // A file made together with the rules that ignore it must be read with them.
  auto rules = std::make_shared<const IgnoreRules>(IgnoreRules::load(work.pair.local_path));
  work.ignore = rules;
  pairs.at(work.index).ignore = std::move(rules);
  return true;
}

Result<void> Engine::pass(std::size_t index) {
  // A folder that was missing when the pairs were listed was never listed: list it now, or the
  // pass would find no server root and hold the pair for the user.
  {
    const PairConfig& pc = pairs.at(index).config;
    struct ::stat st {};
    if (::stat(pc.local_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        state.meta("enumerated:" + pc.id) != pc.remote_path) {
      if (auto listed = enumerate(index); !listed) return fail(std::move(listed.error()));
    }
  }
  auto begun = begin_pass(index);
  if (!begun) return {};
  PassWork& work = *begun;
  // The hashes held back for new files go to the cache however the pass ends.
  struct WriteHeld {
    Engine& engine;
    std::string pair;
    ~WriteHeld() { engine.write_held_hashes(pair); }
  } write_held{*this, work.pair.id};
  if (auto resumed = resume_remote_move(work.pair); !resumed) return fail(pass_failed(work, std::move(resumed.error())));

  std::optional<MoveRead> unmoved;
  std::optional<QuietRound> quiet_round;
  for (std::uint32_t round = 0; round < engine::kMoveIterations; ++round) {
    auto swept = sweep(work.pair, *work.ignore, work.scopes);
    if (!swept) return fail(pass_failed(work, std::move(swept.error())));
    // Only a synced item that still has a server row can have moved: a first sync has none, and
    // its view, index and move plan would be built for nothing.
    if (swept->base.empty() || swept->remote.empty()) {
      unmoved.emplace(std::in_place_type<engine::Swept>, std::move(*swept));
      break;
    }
    const bool quiet = engine::content_settled(*swept);
    auto view = quiet ? view_of(work.pair, std::move(*swept), false) : view_of(work.pair, *swept, false);
    if (!view) return fail(pass_failed(work, std::move(view.error())));
    PlanInput input = plan_input(work, *view);
    planner::PlanIndex index(input);
    auto moves = planner::plan_moves(input, index);
    if (moves.empty()) {
      if (quiet) {
        // Moving the view keeps its lists where they are, so the input still reads them.
        unmoved.emplace(std::in_place_type<Gathered>, std::move(*view));
        quiet_round.emplace(QuietRound{input, std::move(index)});
      } else {
        unmoved.emplace(std::in_place_type<engine::Swept>, std::move(*swept));
      }
      break;
    }

    bool retry_moves = false;
    for (const Action& move : moves) {
      const std::string rel(move_rel(move));
      Outcome outcome = execute(work.pair, move, *view);
      if (auto* failed_move = std::get_if<Outcome::Failed>(&outcome.value)) {
        if (engine::is_interrupted(failed_move->error) || engine::is_network(failed_move->error))
          return fail(pass_failed(work, std::move(failed_move->error)));
        failed(work.pair.id, rel, failed_move->error);
      } else if (auto* not_ready = std::get_if<Outcome::NotReady>(&outcome.value)) {
        std::optional<std::chrono::milliseconds> delay;
        if (not_ready->reason == localfs::kStillBeingWritten) delay = timings.busy_retry;
        later_in(work.pair.id, rel, not_ready->reason, delay);
      }
      if (!std::holds_alternative<Outcome::Done>(outcome.value)) {
        auto it = retries.find(RetryKey{work.pair.id, rel});
        if (it != retries.end() && it->second.attempts < engine::kMoveStopsPassBelow) retry_moves = true;
      }
      work.scopes.push_back(Scope::tree(rel));
      if (interrupt->load()) return fail(requeue(work.index, work.scopes));
    }
    work.scopes = engine::filter_by_scopes(std::move(work.scopes));
    if (retry_moves) {
      retry_moves_later(work);
      return {};
    }
  }

  auto view = content_view(work, std::move(unmoved));
  for (int again = 0; view && again < kIgnoreReloads && reload_ignore(work); ++again) {
    quiet_round.reset();
    view = gather(work.pair, *work.ignore, work.scopes, true);
  }
  if (!view) return fail(pass_failed(work, std::move(view.error())));
  auto planned = plan_pass(work, *view, quiet_round ? &*quiet_round : nullptr);
  if (gave_back(work, planned.summary)) return {};
  for (const auto& l : view->left_out()) work.problems.emplace_back(l.rel, l.reason);
  for (auto& p : unwatched_problems(pairs.at(work.index))) work.problems.push_back(std::move(p));
  drop_stale_parts(work.pair, part_files_in(work), planned.plan);
  return carry_out(work, *view, planned.plan, planned.sizes, planned.summary);
}

}  // namespace vesk
