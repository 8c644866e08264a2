// The start and the end of a sync pass of one pair: the root checks and the scopes taken, the
// problems written per scope, the retries pruned, the one-shot decisions cleared; between them
// the errors that give the work back, the size check of a side pass and the known contents.
#include <string>
#include <utility>
#include <vector>

#include "engine/gathered.hpp"
#include "engine/pair_runtime.hpp"
#include "engine/passes/pass_rules.hpp"
#include "engine/passes/pass_work.hpp"
#include "engine/scope_filters.hpp"
#include "util/log.hpp"

namespace vesk {

std::optional<PassWork> Engine::begin_pass(std::size_t index) {
  set_progress(std::nullopt);
  PairRt& rt = pairs.at(index);
  PassWork work;
  work.index = index;
  work.pair = rt.config;
  work.ignore = rt.ignore;

  if (!engine::folder_present(state, work.pair)) {
    rt.hold = Hold::local_missing();
    return std::nullopt;
  }
  if (rt.hold && rt.hold->kind == Hold::Kind::LocalMissing) {
    rt.hold.reset();
    rt.mark(Scope::whole());
  }
  if (!state.remote_at(work.pair.remote_path)) {
    rt.hold = Hold::remote_missing();
    return std::nullopt;
  }

  work.scopes = engine::filter_by_scopes(std::exchange(rt.scopes, {}), state, work.pair.id);
  work.whole_folder = work.scopes.size() == 1 && work.scopes.front().is_whole();
  for (auto& [key, retry] : retries) {
    if (key.pair != work.pair.id) continue;
    for (const auto& s : work.scopes)
      if (engine::scope_contains(s, key.rel)) {
        retry.scheduled = false;
        break;
      }
  }
  return work;
}

Error Engine::pass_failed(const PassWork& work, Error error) {
  if (engine::is_interrupted(error)) return requeue(work.index, work.scopes);
  // Nothing else would mark these items again: the next pass after the server answers takes them.
  if (engine::is_network(error)) (void)requeue(work.index, work.scopes);
  return error;
}

void Engine::retry_moves_later(const PassWork& work) {
  const auto now = timings.now();
  for (const auto& s : work.scopes) {
    auto [it, fresh] = retries.try_emplace(RetryKey{work.pair.id, s.rel});
    if (fresh) {
      it->second.at = now;
      it->second.since = now;
    }
    // A record this pass took up (its flag cleared at the start) is due now, whatever its time
    // says: once fallen due it reads an hour on, and keeping that would hold the scope's work
    // back an hour behind a move that fails. One scheduled again in this pass keeps a later time.
    const bool taken_up = !it->second.scheduled;
    it->second.scheduled = true;
    it->second.at = taken_up ? now + timings.move_retry : std::max(it->second.at, now + timings.move_retry);
  }
}

bool Engine::gave_back(const PassWork& work, const PlanSummary& summary) {
  if (!side_pass) return false;
  if (!engine::side_pass_gives_back(engine::side_pass_cost(summary), main_progress())) return false;
  auto& list = pairs.at(work.index).scopes;
  list.insert(list.end(), work.scopes.begin(), work.scopes.end());
  queued.push_back(work.pair.id);
  log(work.pair.id, "", "info", engine::kLotsToSync);
  return true;
}

HashSet Engine::known_contents(std::span<const Action> plan, const Gathered& view) {
  HashSet out;
  if (!quick_transfers) return out;
  TextSet hashes;
  engine::local_key(plan, view, hashes);
  if (hashes.empty()) return out;
  auto known = api.known(engine::collect_pass_rows(std::move(hashes)));
  if (!known) {
    VESK_LOG(Debug, kEngineLogTarget, "couldn't ask which files the server has: {}", known.error().display());
    return out;
  }
  for (const auto& h : *known) out.insert(h);
  return out;
}

Result<void> Engine::end_pass(const PassWork& work) {
  const std::int64_t now = timings.wall_ms();
  for (const auto& s : work.scopes) {
    auto inside = engine::rows_in_scope(work.problems, s);
    if (s.kind == Scope::Kind::File) {
      VESK_TRY(state.problem_clear(work.pair.id, s.rel));
      for (const auto& [rel, reason] : inside) VESK_TRY(state.problem_set(work.pair.id, rel, reason, now));
    } else {
      VESK_TRY(state.problems_replace(work.pair.id, s.rel, inside, now));
    }
  }
  engine::drop_settled_retries(retries, work.pair.id, work.scopes);
  PairRt& rt = pairs.at(work.index);
  rt.apply_deletes = false;
  rt.restore_deletes = false;
  if (work.whole_folder) log(work.pair.id, "", "info", engine::kComparedWholeFolder);
  return {};
}

}  // namespace vesk
