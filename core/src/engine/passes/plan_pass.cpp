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
  in.delete_limit = engine::delete_limit(rt.apply_deletes, state.base_file_count(work.pair.id), options.delete_floor);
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
  for (const auto& r : view.remote_rows()) out.sizes.insert_or_assign(r.id, r.size);
  out.summary = engine::plan_summary(out.plan, view, out.sizes);
  return out;
}

}  // namespace vesk
