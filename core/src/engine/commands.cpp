#include "engine/commands.hpp"

#include <algorithm>

#include "engine/activity.hpp"
#include "engine/pair_runtime.hpp"

namespace vesk {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

void decide_deletes(Engine& engine, std::string_view pair_id, bool apply) {
  auto* p = engine.find_pair(pair_id);
  if (p == nullptr) return;
  (apply ? p->apply_deletes : p->restore_deletes) = true;
  if (apply) p->server_deletes.clear();
  p->hold.reset();
  p->mark(Scope::whole());
}

// Forgets the pair's synced rows together with the note that they are still to be forgotten.
Result<void> forget_pair(State& state, std::string_view pair_id) {
  VESK_ASSIGN(auto batch, state.batch());
  VESK_TRY(state.base_forget_pair(pair_id));
  VESK_TRY(state.delete_meta(engine::unforgotten_key(pair_id)));
  return batch.commit();
}

void reconfigure(Engine& engine, AgentConfig next, const QueueSender<WatchBatch>& watcher_tx) {
  const auto index = engine::index_old_pairs(engine.config.pairs);
  engine::LastSyncs last_syncs;
  for (const auto& p : engine.pairs)
    if (p.last_sync) last_syncs[p.config.id] = *p.last_sync;

  for (const auto& [id, old] : index) {
    const bool kept = std::any_of(next.pairs.begin(), next.pairs.end(), [&](const PairConfig& c) { return c.id == id; });
    if (kept) continue;
    // A removed pair's rows can't mislead anything any more, so a failure is let go.
    if (forget_pair(engine.state, id)) std::erase(engine.unforgotten, id);
    (void)engine.state.delete_meta(engine::enumerated_key(id));
  }

  std::vector<PairRt> fresh;
  fresh.reserve(next.pairs.size());
  for (const auto& pc : next.pairs) fresh.push_back(engine::reconfigure_pairs(engine, pc, index, last_syncs));

  engine.pairs = std::move(fresh);
  engine.config = std::move(next);
  engine.wake = true;
  engine.start_watcher(watcher_tx);
  for (auto& p : engine.pairs) p.mark(Scope::whole());
}

}  // namespace

void Engine::command(Command command, const QueueSender<WatchBatch>& watcher_tx) {
  std::visit(Overloaded{
                 [&](Command::SyncNow&) {
                   wake = true;
                   for (auto& p : pairs) p.mark(Scope::whole());
                 },
                 [&](Command::SetPaused& c) {
                   config.paused = c.paused;
                   if (!c.paused) wake = true;
                 },
                 [&](Command::ApplyDeletes& c) { decide_deletes(*this, c.pair, true); },
                 [&](Command::RestoreDeletes& c) { decide_deletes(*this, c.pair, false); },
                 [&](Command::Reconfigure& c) { reconfigure(*this, std::move(c.config), watcher_tx); },
                 [&](Command::Stop&) {},
             },
             command.value);
  publish();
}

bool Engine::retry_forget(std::string_view pair_id) {
  auto it = std::find(unforgotten.begin(), unforgotten.end(), pair_id);
  if (it == unforgotten.end()) return true;
  if (!forget_pair(state, pair_id)) return false;
  unforgotten.erase(it);
  return true;
}

void Engine::load_unforgotten() {
  for (const auto& p : config.pairs)
    if (state.meta(engine::unforgotten_key(p.id)) &&
        std::find(unforgotten.begin(), unforgotten.end(), p.id) == unforgotten.end())
      unforgotten.push_back(p.id);
}

namespace engine {

OldPairs index_old_pairs(const std::vector<PairConfig>& pairs) {
  OldPairs index;
  for (const auto& p : pairs) index.insert_or_assign(p.id, p);
  return index;
}

PairRt reconfigure_pairs(Engine& engine, PairConfig config, const OldPairs& index, const LastSyncs& last_syncs) {
  PairRt rt = pair_runtime(std::move(config));
  const auto& id = rt.config.id;
  auto old = index.find(id);
  if (old == index.end()) return rt;
  if (same_path(old->second.local_path, rt.config.local_path) && old->second.remote_path == rt.config.remote_path) {
    if (auto ls = last_syncs.find(id); ls != last_syncs.end()) rt.last_sync = ls->second;
    return rt;
  }
  // The old folder's synced rows must go: compared with the new folder they would read as
  // deletions of everything the new folder lacks. Until they are gone the pair doesn't run.
  if (auto forgot = forget_pair(engine.state, id); !forgot) {
    engine.log(id, "", kError, "forgetting the old folders' synced state: " + forgot.error().display());
    if (std::find(engine.unforgotten.begin(), engine.unforgotten.end(), id) == engine.unforgotten.end())
      engine.unforgotten.push_back(id);
    // Kept in the database too: after a restart the old rows would meet the new folder.
    if (auto noted = engine.state.set_meta(unforgotten_key(id), "1"); !noted)
      engine.log(id, "", kError, "noting that the old folders' synced state is still to be forgotten: " +
                                     noted.error().display());
  } else {
    std::erase(engine.unforgotten, id);
  }
  return rt;
}

namespace {

std::vector<std::string> components(const std::string& p) {
  std::vector<std::string> out;
  if (!p.empty() && p.front() == '/') out.emplace_back("/");
  std::size_t i = 0;
  while (i < p.size()) {
    const std::size_t j = std::min(p.find('/', i), p.size());
    std::string part = p.substr(i, j - i);
    // "." counts only as the very first component of a relative path.
    if (!part.empty() && !(part == "." && !out.empty())) out.push_back(std::move(part));
    i = j + 1;
  }
  return out;
}

}  // namespace

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a.native()) == components(b.native());
}

std::string enumerated_key(std::string_view pair_id) { return "enumerated:" + std::string(pair_id); }

std::string unforgotten_key(std::string_view pair_id) { return "unforgotten:" + std::string(pair_id); }

}  // namespace engine
}  // namespace vesk
