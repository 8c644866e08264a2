// The order in which a pass moves file contents: the plan's own, newest files first, or smallest
// files first. Only the plan's first run of transfers (uploads, downloads, comparisons,
// conflicts) is reordered; every other action stays where the planner put it. Runs on the pass.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "config.hpp"
#include "engine/gathered.hpp"
#include "planner.hpp"

namespace vesk::engine {

// The (modification time in ms, size) an action is ordered by.
struct TransferKey {
  std::int64_t mtime = 0;
  std::uint64_t size = 0;

  bool operator==(const TransferKey&) const = default;
};

// Server rows by item id, as (modification time, size); a later row of an id wins.
using RemoteKeys = TextMap<TransferKey>;
RemoteKeys remote_keys(const Gathered& view);

// An upload's local entry; a download's server row; a comparison's or conflict's local entry,
// else its server row; (0, 0) when the source holds nothing, and for any other action.
TransferKey transfer_key(const Gathered& view, const RemoteKeys& remote, const Action& action);

bool is_transfer(const Action& action);

// Sorts the first run of transfers stably: newest first (signed times) or smallest first.
void order_transfers(std::vector<Action>& actions, TransferOrder order, const Gathered& view);

}  // namespace vesk::engine
