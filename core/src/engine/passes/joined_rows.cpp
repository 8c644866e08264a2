// The groups in which a pass records its finished transfers.
#include "engine/engine.hpp"
#include "util/log.hpp"

namespace vesk {

namespace {

// A group is committed after this many joined jobs, or once it is this old.
constexpr std::size_t kJoinedRowsLimit = 2048;
constexpr auto kJoinedRowsAge = std::chrono::milliseconds(1000);

}  // namespace

void Engine::open_joined_rows() {
  if (joined_rows.batch) return;
  auto batch = state.batch();
  if (!batch) return;
  joined_rows.batch = std::make_unique<State::Batch>(std::move(*batch));
  joined_rows.count = 0;
  joined_rows.since = std::chrono::steady_clock::now();
}

void Engine::joined_row() {
  if (!joined_rows.batch) return;
  if (++joined_rows.count >= kJoinedRowsLimit || std::chrono::steady_clock::now() >= joined_rows_due())
    commit_joined_rows();
}

void Engine::commit_joined_rows() {
  if (!joined_rows.batch) return;
  auto batch = std::move(joined_rows.batch);
  if (auto r = batch->commit(); !r)
    VESK_LOG(Warn, kEngineLogTarget, "couldn't record {} finished transfers: {}", joined_rows.count, r.error().display());
}

std::chrono::steady_clock::time_point Engine::joined_rows_due() const {
  return joined_rows.batch ? joined_rows.since + kJoinedRowsAge : std::chrono::steady_clock::time_point::max();
}

}  // namespace vesk
