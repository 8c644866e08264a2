#include "engine/commands.hpp"

#include <algorithm>
#include <charconv>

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
  if (apply) {
    p->server_deletes.clear();
    if (auto cleared = engine.state.delete_meta(engine::server_deletes_key(pair_id)); !cleared)
      engine.log(pair_id, "", engine::kError, "forgetting the recent deletions: " + cleared.error().display());
  }
  p->hold.reset();
  p->mark(Scope::whole());
}

// Forgets the pair's synced rows together with the note that they are still to be forgotten,
// and notes the folders the rows to come belong to (none for a removed pair).
Result<void> forget_pair(State& state, std::string_view pair_id, const PairConfig* now) {
  VESK_ASSIGN(auto batch, state.batch());
  VESK_TRY(state.base_forget_pair(pair_id));
  VESK_TRY(state.delete_meta(engine::unforgotten_key(pair_id)));
  if (now != nullptr) {
    VESK_TRY(state.set_meta(engine::folders_key(pair_id), engine::folders_value(*now)));
  } else {
    VESK_TRY(state.delete_meta(engine::folders_key(pair_id)));
  }
  return batch.commit();
}

// Whether the pair's synced rows belong to its configured folders. A database that never noted
// them (made before the note existed) is taken at its word, and noted now.
bool rows_fit_folders(State& state, const PairConfig& pc) {
  const auto kept = state.meta(engine::folders_key(pc.id));
  if (!kept) {
    (void)state.set_meta(engine::folders_key(pc.id), engine::folders_value(pc));
    return true;
  }
  return engine::same_folders(*kept, pc);
}

// The rows must go before the pair runs; when they can't, the pair waits for Engine::retry_forget.
void forget_or_owe(Engine& engine, const PairConfig& pc) {
  const auto& id = pc.id;
  if (auto forgot = forget_pair(engine.state, id, &pc); !forgot) {
    engine.log(id, "", engine::kError, "forgetting the old folders' synced state: " + forgot.error().display());
    if (std::find(engine.unforgotten.begin(), engine.unforgotten.end(), id) == engine.unforgotten.end())
      engine.unforgotten.push_back(id);
    // Kept in the database too: after a restart the old rows would meet the new folder.
    if (auto noted = engine.state.set_meta(engine::unforgotten_key(id), "1"); !noted)
      engine.log(id, "", engine::kError, "noting that the old folders' synced state is still to be forgotten: " +
                                             noted.error().display());
  } else {
    std::erase(engine.unforgotten, id);
  }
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
    if (forget_pair(engine.state, id, nullptr)) std::erase(engine.unforgotten, id);
    (void)engine.state.delete_meta(engine::enumerated_key(id));
    (void)engine.state.delete_meta(engine::server_deletes_key(id));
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
  if (!forget_pair(state, pair_id, find_pair(pair_id) ? &find_pair(pair_id)->config : nullptr)) return false;
  unforgotten.erase(it);
  return true;
}

void Engine::load_unforgotten() {
  // A change of folders that never reached the engine as a Reconfigure (it wasn't running, or
  // stopped first) is met here: the rows of the old folders are forgotten as a Reconfigure would.
  for (const auto& p : config.pairs)
    if (!rows_fit_folders(state, p)) forget_or_owe(*this, p);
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
  const bool same = old != index.end() && same_path(old->second.local_path, rt.config.local_path) &&
                    old->second.remote_path == rt.config.remote_path;
  // The old folder's synced rows must go: compared with the new folder they would read as
  // deletions of everything the new folder lacks. Until they are gone the pair doesn't run. A
  // pair new to this run may still find rows of other folders noted under its identifier.
  if ((old != index.end() && !same) || !rows_fit_folders(engine.state, rt.config)) {
    forget_or_owe(engine, rt.config);
    return rt;
  }
  if (!same) return rt;
  engine.load_server_deletes(rt);
  if (auto ls = last_syncs.find(id); ls != last_syncs.end()) rt.last_sync = ls->second;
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

std::string folders_key(std::string_view pair_id) { return "folders:" + std::string(pair_id); }

std::string server_deletes_key(std::string_view pair_id) { return "deleted:" + std::string(pair_id); }

// The server folder's length, ":", the server folder, the local path: exact for any bytes.
std::string folders_value(const PairConfig& pc) {
  return std::to_string(pc.remote_path.size()) + ":" + pc.remote_path + pc.local_path.native();
}

bool same_folders(std::string_view kept, const PairConfig& pc) {
  const auto colon = kept.find(':');
  if (colon == std::string_view::npos) return false;
  std::size_t length = 0;
  const auto digits = kept.substr(0, colon);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  if (ec != std::errc{} || end != digits.data() + digits.size() || length > kept.size() - colon - 1) return false;
  const auto remote = kept.substr(colon + 1, length);
  const auto local = kept.substr(colon + 1 + length);
  return remote == pc.remote_path && same_path(std::filesystem::path(std::string(local)), pc.local_path);
}

}  // namespace engine
}  // namespace vesk
