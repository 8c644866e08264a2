// Side passes: while a long main pass waits for its transfers, the other pairs with work get a
// complete pass of their own, so one big pair never starves the rest. One level deep only.
#include <algorithm>
#include <utility>

#include "engine/activity.hpp"
#include "engine/engine.hpp"
#include "util/log.hpp"

namespace vesk {

namespace {

// With a main pass under way, this reads pending changes, then runs pass() for the other eligible
// pairs in turn. side_pass names the running pair, blocks nesting and steers set_progress until
// give_back_progress clears it.
constexpr std::string_view kSidePassesLogTarget = "vesk_sync_core::engine::side_passes";

}  // namespace

Result<void> Engine::side_passes() {
  if (side_pass || interrupt->load()) return {};
  const auto now = timings.now();
  if (now < pass_started || now - pass_started < timings.side_pass_after || !main_pass) return {};
  const std::string main = *main_pass;
  pass_started = now;
  commit_joined_rows();
  drop_kept_folders();

  drain_events();
  if (wake) {
    if (auto read = read_changes(); !read) {
      if (engine::is_network(read.error()) || engine::is_interrupted(read.error())) return read;
      VESK_LOG(Debug, kSidePassesLogTarget, "couldn't read the server's changes during a pass: {}", read.error().display());
    }
  }

  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const PairRt& p = pairs[i];
    const std::string id = p.config.id;
    // Pairs whose work gave_back found too big sit in queued and are skipped. A LocalMissing hold
    // goes through because begin_pass checks the folder again and can lift it.
    if (id == main || std::find(queued.begin(), queued.end(), id) != queued.end() || p.scopes.empty() ||
        config.paused || p.config.paused || (p.hold && p.hold->kind != Hold::Kind::LocalMissing)) {
      continue;
    }
    if (interrupt->load()) break;
    if (!retry_forget(id)) continue;

    side_pass = id;
    // The main pass's set comes back before the result is examined, so a failed side pass restores
    // it too.
    HashSet main_hashes = std::move(known_hashes);
    known_hashes = HashSet{};
    publish();
    auto result = pass(i);
    known_hashes = std::move(main_hashes);
    give_back_progress();

    if (!result) {
      if (engine::is_interrupted(result.error()) || engine::is_network(result.error())) {
        publish();
        pass_started = timings.now();
        return result;
      }
      log(id, "", engine::kError, result.error().display());
    } else if (pairs[i].scopes.empty() && !pairs[i].hold) {
      // Scopes left here mean work was given back or marked again, so the pair isn't in step yet.
      pairs[i].last_sync = timings.wall_ms();
    }
  }
  publish();
  // Restarting the clock here keeps the side passes' own time from bringing the next round closer.
  pass_started = timings.now();
  return {};
}

}  // namespace vesk
