#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "engine/activity.hpp"
#include "engine/commands.hpp"
#include "engine/engine.hpp"
#include "engine/watcher.hpp"
#include "localfs.hpp"

namespace vesk {

namespace {

constexpr std::string_view kIgnoreFile = ".veskignore";

// An event on the pair's own folder: the folder is compared in full, and held while it is missing
// or no folder. The hold is never cleared here; the pass does that once the folder is back.
void folder_check(PairRt& pair) {
  struct ::stat st;
  if (::stat(pair.config.local_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) pair.hold = Hold::local_missing();
  pair.mark(Scope::whole());
}

void path_changed(PairRt& pair, const WatchEvent& event, const std::filesystem::path& path) {
  auto rel = localfs::rel_of(pair.config.local_path, path);
  if (!rel && pair.root) rel = localfs::rel_of(*pair.root, path);
  if (!rel) return;
  if (event.rescan) {
    if (rel->empty()) {
      folder_check(pair);
    } else {
      pair.mark(Scope::whole());
    }
    return;
  }
  if (rel->empty()) {
    folder_check(pair);
    return;
  }
  if (*rel == kIgnoreFile) {
    pair.ignore = std::make_shared<const IgnoreRules>(IgnoreRules::load(pair.config.local_path));
    pair.mark(Scope::whole());
    return;
  }
  struct ::stat st;
  bool exists = ::stat(path.c_str(), &st) == 0;
  bool folder = exists && S_ISDIR(st.st_mode);
  // A path that is gone may have been either: it is passed over only when both would be ignored.
  bool ignored = exists ? pair.ignore->is_ignored(*rel, folder)
                        : pair.ignore->is_ignored(*rel, false) && pair.ignore->is_ignored(*rel, true);
  if (ignored) {
    // An ignored item may have just taken the place of a synced one of the other kind (a folder
    // rule, a folder where a file was): that one is gone here, and only this event tells.
    if (exists && !pair.ignore->is_ignored(*rel, !folder))
      pair.mark(folder ? Scope::file(std::move(*rel)) : Scope::tree(std::move(*rel)));
    return;
  }
  pair.mark(folder || event.subtree() ? Scope::tree(std::move(*rel)) : Scope::file(std::move(*rel)));
}

}  // namespace

void Engine::start_watcher(QueueSender<WatchBatch> tx) {
  for (auto& pair : pairs) {
    std::error_code ec;
    auto root = std::filesystem::canonical(pair.config.local_path, ec);
    pair.root = ec ? std::nullopt : std::optional(std::move(root));
  }
  auto roots = engine::watch_roots(pairs);
  if (watcher && std::ranges::equal(roots, watched_roots, engine::same_path)) return;
  watcher.reset();

  WatcherTimings wt;
  wt.debounce = timings.debounce;
  wt.tick = timings.debounce_tick;
  wt.burst_cap = timings.debounce_cap;
  wt.add_watch = timings.add_watch;
  wt.clock = [clock = timings.clock] { return clock->now(); };
  auto created = Watcher::create(
      [tx = std::move(tx)](WatchBatch batch, std::stop_token stop) { return tx.send(std::move(batch), stop); },
      std::move(wt));
  if (!created) {
    log("", "", engine::kError, fmt::format("Can't watch folders for changes: {}", created.error().display()));
    return;
  }
  // A folder that can't be watched now is still looked for: the watcher arms it once it is a
  // folder and reports a rescan, so no later edit there goes unnoticed.
  for (const auto& root : roots)
    if (auto ok = (*created)->watch(root); !ok)
      log("", "", engine::kError, fmt::format("Can't watch {}: {}", root.native(), ok.error().display()));
  watcher = std::move(*created);
  watched_roots = std::move(roots);
}

void Engine::fs_event(WatchBatch batch) {
  if (batch.is_errors()) {
    for (auto& pair : pairs) pair.mark(Scope::whole());
    return;
  }
  for (const auto& event : batch.events)
    for (const auto& path : event.paths)
      for (auto& pair : pairs) path_changed(pair, event, path);
}

void Engine::watch_unwatched() {
  if (!watcher) return;
  for (const auto& folder : watcher->watch_unwatched())
    for (auto& pair : pairs) {
      auto rel = localfs::rel_of(pair.config.local_path, folder);
      if (!rel && pair.root) rel = localfs::rel_of(*pair.root, folder);
      if (rel) pair.mark(Scope::tree(std::move(*rel)));
    }
}

std::vector<std::pair<std::string, std::string>> Engine::unwatched_problems(const PairRt& pair) const {
  std::vector<std::pair<std::string, std::string>> out;
  if (!watcher) return out;
  for (const auto& u : watcher->unwatched()) {
    auto rel = localfs::rel_of(pair.config.local_path, u.folder);
    if (!rel && pair.root) rel = localfs::rel_of(*pair.root, u.folder);
    if (rel && !rel->empty()) out.emplace_back(std::move(*rel), engine::unwatched_text(u.error));
  }
  return out;
}

namespace engine {

std::string unwatched_text(const Error& error) {
  return fmt::format("Can't watch this folder for changes: {}", error.display());
}

std::vector<std::filesystem::path> watch_roots(const std::vector<PairRt>& pairs) {
  std::vector<std::filesystem::path> roots;
  roots.reserve(pairs.size());
  for (const auto& p : pairs) roots.push_back(p.config.local_path);
  return roots;
}

}  // namespace engine
}  // namespace vesk
