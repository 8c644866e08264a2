// The randomized run's window between a pass's scan and its links: a file edited there must
// still be sent, not recorded as synced with the content the scan saw.
#include <string>
#include <system_error>
#include <vector>

#include "random_world.hpp"

namespace vesk::e2e {

namespace fs = std::filesystem;

void World::link_window(const RandomPair& pair, const std::function<bool()>& held) {
  const fs::path root = h_.local(pair.id);
  const Snapshot server = server_snapshot(pair);
  const Snapshot here = local_snapshot(pair);
  std::vector<std::string> synced;
  for (const auto& rel : local_items(pair, 1)) {
    const auto there = server.find(rel);
    const auto it = here.find(rel);
    // Not an ignored one: the engine links only what it syncs.
    if (there != server.end() && it != here.end() && there->second == it->second && !rel.starts_with("cache/"))
      synced.push_back(rel);
  }
  if (synced.empty()) return;
  const auto rel = synced[pick(synced.size())];
  touch_file(root / rel);
  const std::string folder = "w" + std::to_string(++counter_);
  std::error_code ec;
  if (fs::create_directory(root / folder, ec)) touch_local(pair, {folder});
  const bool was_held = held();
  drop_local(root / rel);
  write_local(root / rel, fresh_content(pair, false));
  touch_local(pair, {rel});
  log("local " + pair.id + " touch " + rel + ", make " + folder + ", edit " + rel +
      (was_held ? " while the folder's creation is held" : " (no folder creation came to hold)"));
}

}  // namespace vesk::e2e
