#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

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
  if (ignored) return;
  pair.mark(folder || event.subtree() ? Scope::tree(std::move(*rel)) : Scope::file(std::move(*rel)));
}

}  // namespace

void Engine::fs_event(WatchBatch batch) {
  if (batch.is_errors()) {
    for (auto& pair : pairs) pair.mark(Scope::whole());
    return;
  }
  for (const auto& event : batch.events)
    for (const auto& path : event.paths)
      for (auto& pair : pairs) path_changed(pair, event, path);
}

namespace engine {

std::vector<std::filesystem::path> watch_roots(const std::vector<PairRt>& pairs) {
  std::vector<std::filesystem::path> roots;
  roots.reserve(pairs.size());
  for (const auto& p : pairs) roots.push_back(p.config.local_path);
  return roots;
}

}  // namespace engine
}  // namespace vesk
