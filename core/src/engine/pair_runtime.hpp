// Pair runtime records and their pending work. Producers all over the engine only append scopes;
// a pass takes a pair's whole list at its start and puts it back when a command interrupts it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "engine/engine.hpp"

namespace vesk::engine {

// The runtime record of a configured pair: its rules loaded, its folder resolved (none when it
// can't be), one whole-pair scope pending. Never fails.
PairRt pair_runtime(PairConfig config);
// Whether the pair's folder is there: a folder, or a link to one. An empty one on another file
// system than every synced item of the pair was seen on is the empty mount point of a drive that
// isn't mounted: missing, not emptied by the user.
bool folder_present(const State& state, const PairConfig& pair);
// Removes every entry equal to the pair identifier, keeping the others' order.
void remove_queued_pair(std::vector<std::string>& queued, std::string_view pair_id);

}  // namespace vesk::engine
