// The planner calls of a pass: the input filled the same way for moves and for content (the
// deletion limit read afresh each time), and the content plan with the items gathering put off,
// the transfer order, the size map and the plan summary.
#include <utility>
#include <vector>

#include "engine/gathered.hpp"
#include "engine/passes/pass_rules.hpp"
#include "engine/passes/pass_work.hpp"
#include "engine/transfer_order.hpp"

namespace vesk {

PlanInput Engine::plan_input(const PassWork& work, const Gathered& view) const {
  const PairRt& rt = pairs.at(work.index);
  PlanInput in;
  in.base = view.base_rows();
  in.local = view.local_items();
  in.remote = view.remote_rows();
  std::uint64_t lately = 0;
  const auto since = timings.now() - timings.deletes_remembered;
  for (const auto& [at, files] : rt.server_deletes)
    if (at > since) lately = engine::saturating_add(lately, files);
  in.delete_limit =
      engine::delete_limit(rt.apply_deletes, state.base_file_count(work.pair.id), options.delete_floor, lately);
  in.first_sync = work.pair.first_sync;
  in.mode = work.pair.mode;
  in.check_case = true;
  in.restore = rt.restore_deletes;
  return in;
}

PassPlan Engine::plan_pass(const PassWork& work, const Gathered& view) {
  for (const auto& d : view.deferred()) later_in(work.pair.id, d.rel, d.reason, d.wait);
  PassPlan out;
  out.plan = planner::plan_content(plan_input(work, view));
  engine::order_transfers(out.plan, config.order, view);
  // Only downloads are priced by their server item: a quiet pass keeps no table of every row.
  TextSet downloads;
  for (const auto& a : out.plan)
    if (const auto* down = a.as<Action::Download>()) downloads.insert(down->id);
  if (!downloads.empty())
    for (const auto& r : view.remote_rows())
      if (downloads.contains(r.id)) out.sizes.insert_or_assign(r.id, r.size);
  out.summary = engine::plan_summary(out.plan, view, out.sizes);
  return out;
}

void Engine::deleted_on_server(std::string_view pair_id, std::uint64_t files) {
  PairRt* rt = find_pair(pair_id);
  if (rt == nullptr || rt->apply_deletes || files == 0) return;
  const auto now = timings.now();
  std::erase_if(rt->server_deletes, [&](const auto& d) { return d.first <= now - timings.deletes_remembered; });
  rt->server_deletes.emplace_back(now, files);
}

}  // namespace vesk
