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
// Removes every entry equal to the pair identifier, keeping the others' order.
void remove_queued_pair(std::vector<std::string>& queued, std::string_view pair_id);

}  // namespace vesk::engine
