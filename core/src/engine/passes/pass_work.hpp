// The working state of one sync pass, from its start to its end; owned by the pass and dropped
// when it returns.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.hpp"
#include "engine/gathered.hpp"
#include "engine/progress.hpp"
#include "planner.hpp"

namespace vesk {

struct PassWork {
  std::size_t index = 0;  // the pair's place in the engine's list; the list doesn't change in a pass
  PairConfig pair;        // copied at the start: later changes to the pair don't reach the pass
  std::shared_ptr<const IgnoreRules> ignore;  // the same rules for every gathering of the pass
  std::vector<Scope> scopes;
  bool whole_folder = false;  // the scopes were the whole pair right after they were taken
  std::vector<std::pair<std::string, std::string>> problems;  // (rel, reason), written at the end
};

// The planner's input and index of a move round that found no move, kept for the content plan
// when that round's view stands for it: the same lists, the same store, nothing built twice.
struct QuietRound {
  PlanInput input;
  planner::PlanIndex index;

  // Whether this round's input is of the lists of `view`.
  bool reads(const Gathered& view) const {
    return input.base.data() == view.base_rows().data() && input.base.size() == view.base_rows().size() &&
           input.local.data() == view.local_items().data() && input.local.size() == view.local_items().size() &&
           input.remote.data() == view.remote_rows().data() && input.remote.size() == view.remote_rows().size();
  }
};

// A pass's content plan in execution order, the sizes of the server items it may download, and
// its counters.
struct PassPlan {
  std::vector<Action> plan;
  TextMap<std::uint64_t> sizes;
  PlanSummary summary;
};

}  // namespace vesk
