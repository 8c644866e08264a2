// Carrying out a pass's plan: progress for folders then for the rest, the known contents, the
// walk that collects problems, holds mass deletions and starts each action in the pass's pool or
// in the pass, the drain of the pool, and the end of the pass.
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/gathered.hpp"
#include "engine/job.hpp"
#include "engine/passes/pass_rules.hpp"
#include "engine/passes/pass_work.hpp"
#include "engine/pool.hpp"
#include "engine/progress.hpp"

namespace vesk {

namespace {

Progress pass_progress(std::string_view pair, ProgressPhase phase, std::uint64_t total, const PlanSummary& summary,
                       std::int64_t now) {
  Progress p;
  p.pair = pair;
  p.phase = phase;
  p.total = total;
  p.bytes_total = summary.bytes;
  p.uploads = summary.uploads;
  p.downloads = summary.downloads;
  p.started_at = now;
  return p;
}

bool is_folder_creation(const Action& a) {
  return a.kind() == ActionKind::RemoteMkdir || a.kind() == ActionKind::LocalMkdir;
}

}  // namespace

Result<void> Engine::carry_out(PassWork& work, const Gathered& view, std::span<const Action> plan,
                               const TextMap<std::uint64_t>& sizes, const PlanSummary& summary) {
  const PairConfig& pair = work.pair;
  const std::uint64_t folders = engine::folder_count(plan);
  bool folder_phase = folders > 0;
  if (folder_phase)
    set_progress(pass_progress(pair.id, ProgressPhase::Folders, folders, summary, timings.wall_ms()));
  else if (summary.actions > 0)
    set_progress(pass_progress(pair.id, ProgressPhase::Syncing, summary.actions, summary, timings.wall_ms()));

  std::vector<std::uint64_t> bytes;
  bytes.reserve(plan.size());
  for (const auto& a : plan) bytes.push_back(engine::plan_summary(std::span(&a, 1), view, sizes).bytes);

  known_hashes = known_contents(plan, view);
  drop_kept_folders();

  Pool pool;
  std::optional<Error> error;
  auto await = [&]() -> bool {
    auto r = await_job(pair, pool, view, plan, bytes);
    if (!r) error = std::move(r.error());
    return r.has_value();
  };

  for (std::size_t i = 0; i < plan.size() && !error; ++i) {
    const Action& a = plan[i];
    if (const auto* p = a.as<Action::Problem>()) {
      work.problems.emplace_back(p->rel, p->reason);
      continue;
    }
    if (const auto* h = a.as<Action::HoldDeletes>()) {
      pairs.at(work.index).hold = Hold::deletes(h->count);
      log(pair.id, "", "info", engine::held_deletes_text(h->count));
      continue;
    }
    if (interrupt->load()) {
      error = Error::interrupted();
      break;
    }
    if (auto r = side_passes(); !r) {
      error = std::move(r.error());
      break;
    }
    if (folder_phase && !is_folder_creation(a)) {
      while (!pool.folders().empty())
        if (!await()) break;
      if (error) break;
      folder_phase = false;
      set_progress(pass_progress(pair.id, ProgressPhase::Syncing, summary.actions - folders, summary, timings.wall_ms()));
    }

    Dispatched d = dispatch(pair, a, view);
    if (auto* pooled = d.as<Dispatched::Pooled>()) {
      while (pool.must_wait(pooled->job))
        if (!await()) break;
      if (error) break;
      // A command may have come while the walk waited for room: nothing more starts then.
      if (interrupt->load()) {
        error = Error::interrupted();
        break;
      }
      start_job(pool, i, std::move(pooled->job));
    } else if (const auto* later = d.as<Dispatched::NotReady>()) {
      if (auto r = settle(pair.id, a, Outcome::not_ready(later->reason), bytes[i]); !r) error = std::move(r.error());
    } else {
      // What the pass does itself is recorded on its own, as before.
      commit_joined_rows();
      drop_kept_folders();
      if (engine::waits_for_empty_pool(a.kind()))
        while (!pool.empty())
          if (!await()) break;
      if (error) break;
      if (auto r = settle(pair.id, a, execute(pair, a, view), bytes[i]); !r) error = std::move(r.error());
    }
  }

  // Jobs already running are always collected; after an error no side pass runs meanwhile.
  while (!pool.empty()) {
    auto r = error ? join_next_job(pair, pool, view, plan, bytes, false) : await_job(pair, pool, view, plan, bytes);
    if (!r && !error) error = std::move(r.error());
  }
  known_hashes.clear();
  commit_joined_rows();
  drop_kept_folders();

  if (error) return fail(pass_failed(work, std::move(*error)));
  return end_pass(work);
}

}  // namespace vesk
