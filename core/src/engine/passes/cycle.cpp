// One cycle of the engine's work: the change feed when there may be news, the server's
// information once per online period, then a main pass for each pair with work, in configuration
// order with the pairs a side pass put off appended after those still due.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/activity.hpp"
#include "engine/engine.hpp"
#include "engine/pair_runtime.hpp"
#include "util/log.hpp"

namespace vesk {

namespace {

constexpr std::string_view kCycleLogTarget = "vesk_sync_core::engine::cycle";
constexpr std::uint64_t kPartCap = 16 * 1024 * 1024;

// A pair with work that nothing keeps from running now.
bool can_run(const Engine& e, const PairRt& p) {
  if (p.scopes.empty() || e.config.paused || p.config.paused) return false;
  return !p.hold || p.hold->kind == Hold::Kind::LocalMissing;
}

}  // namespace

void Engine::run_passes() {
  work_left = false;
  // No transfer outlives the cycle that started it.
  fed_ids.clear();
  if (signed_out) {
    publish();
    return;
  }
  if (wake || !online || stream_down) {
    const bool was_offline = !online;
    if (auto read = read_changes(); !read) {
      // Cut short by a waiting command: the loop applies it and the next cycle reads on.
      if (engine::is_interrupted(read.error())) return;
      went_offline(read.error());
      publish();
      return;
    }
    if (was_offline) catch_up_due = true;
  }
  // Resolutions made while we were offline or the stream was down.
  if (catch_up_due) catch_up_conflicts();
  if (!info_known) server_info();

  std::vector<std::size_t> order(pairs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Each pair's mark count when its last visit looked at it.
  std::vector<std::uint64_t> looked(pairs.size());
  bool cut_short = false;
  for (std::size_t next = 0;;) {
    for (const auto& id : queued) {
      const auto it = std::find_if(pairs.begin(), pairs.end(), [&](const PairRt& p) { return p.config.id == id; });
      if (it == pairs.end()) continue;
      const auto index = static_cast<std::size_t>(it - pairs.begin());
      const bool ahead = std::find(order.begin() + static_cast<std::ptrdiff_t>(next), order.end(), index) != order.end();
      if (!ahead && can_run(*this, *it)) order.push_back(index);
    }
    if (next == order.size()) break;
    const std::size_t index = order[next++];
    looked[index] = pairs[index].marked;
    if (!can_run(*this, pairs[index])) continue;
    const std::string id = pairs[index].config.id;
    // A pair whose old rows a Reconfigure couldn't forget waits until that succeeds.
    if (!retry_forget(id)) continue;

    engine::remove_queued_pair(queued, id);
    main_pass = id;
    pass_started = timings.now();
    if (status_tx.read([](const Status& s) { return s.busy; })) {
      publish();
    } else {
      set_busy(true);
    }
    auto result = pass(index);
    if (result) {
      if (pairs[index].scopes.empty() && !pairs[index].hold) pairs[index].last_sync = timings.wall_ms();
      continue;
    }
    cut_short = true;
    if (engine::is_interrupted(result.error())) break;
    if (engine::is_network(result.error())) {
      went_offline(result.error());
      break;
    }
    cut_short = false;
    log(id, "", engine::kError, result.error().display());
  }

  main_pass.reset();
  // An interrupted cycle has its command waiting and an offline one its timer; otherwise work
  // that came in behind a pair's visit would sleep until the timer.
  for (std::size_t i = 0; i < pairs.size() && !cut_short && online; ++i)
    if (pairs[i].marked != looked[i] && can_run(*this, pairs[i])) work_left = true;
  const bool runnable = std::any_of(pairs.begin(), pairs.end(), [&](const PairRt& p) { return can_run(*this, p); });
  if (!runnable && online) last_sync = timings.wall_ms();
  set_busy(false);
}

void Engine::server_info() {
  auto info = api.info();
  if (!info) {
    VESK_LOG(Debug, kCycleLogTarget, "couldn't read the server's info: {}", info.error().display());
    quick_transfers = false;
    return;
  }
  quick_transfers = info->features.quick_transfers;
  part_limit = std::min(info->part_size, kPartCap);
  info_known = true;
}

}  // namespace vesk
