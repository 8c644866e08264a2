// The planner calls of a pass: the input filled the same way for moves and for content (the
// deletion limit read afresh each time), and the content plan with the items gathering put off,
// the transfer order, the size map and the plan summary.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "engine/commands.hpp"
#include "engine/gathered.hpp"
#include "engine/passes/pass_rules.hpp"
#include "engine/passes/pass_work.hpp"
#include "engine/transfer_order.hpp"
#include "util/dirwalk.hpp"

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

PassPlan Engine::plan_pass(const PassWork& work, const Gathered& view, const QuietRound* quiet) {
  for (const auto& d : view.deferred()) later_in(work.pair.id, d.rel, d.reason, d.wait);
  PassPlan out;
  if (quiet != nullptr && quiet->reads(view)) {
    out.plan = planner::plan_content(quiet->input, quiet->index);
  } else {
    out.plan = planner::plan_content(plan_input(work, view));
  }
  engine::keep_unread_whole(out.plan, view.unread());
  engine::keep_off_taken_places(out.plan, [&](std::string_view rel) { return left_alone_here(work, view, rel); });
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

bool Engine::left_alone_here(const PassWork& work, const Gathered& view, std::string_view rel) const {
  if (view.local(rel) != nullptr) return false;
  auto at = dirwalk::locate(work.pair.local_path, rel, dirwalk::Missing::Fail);
  if (!at) return false;
  struct ::stat st {};
  if (::fstatat(at->dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // A plain file or folder the scan didn't see came after it: the placing's guards meet it.
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return work.ignore->is_ignored(rel, S_ISDIR(st.st_mode));
  return true;
}

Result<void> Engine::deleted_on_server(std::string_view pair_id, std::uint64_t files) {
  PairRt* rt = find_pair(pair_id);
  if (rt == nullptr || rt->apply_deletes || files == 0) return {};
  const auto now = timings.now();
  std::erase_if(rt->server_deletes, [&](const auto& d) { return d.first <= now - timings.deletes_remembered; });
  rt->server_deletes.emplace_back(now, files);
  // Kept in the database too, so that a restart in the middle of a mass deletion still counts
  // what went before it.
  std::string kept;
  for (const auto& [at, n] : rt->server_deletes) {
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - at).count();
    if (!kept.empty()) kept += ' ';
    kept += std::to_string(timings.wall_ms() - age) + ":" + std::to_string(n);
  }
  return state.set_meta(engine::server_deletes_key(pair_id), kept);
}

void Engine::load_server_deletes(PairRt& rt) const {
  rt.server_deletes.clear();
  const auto kept = state.meta(engine::server_deletes_key(rt.config.id));
  if (!kept) return;
  const auto now = timings.now();
  const auto wall = timings.wall_ms();
  std::string_view rest = *kept;
  while (!rest.empty()) {
    const auto space = rest.find(' ');
    const auto item = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
    const auto colon = item.find(':');
    if (colon == std::string_view::npos) continue;
    std::int64_t at = 0;
    std::uint64_t n = 0;
    const auto a = item.substr(0, colon);
    const auto f = item.substr(colon + 1);
    if (std::from_chars(a.data(), a.data() + a.size(), at).ec != std::errc{} ||
        std::from_chars(f.data(), f.data() + f.size(), n).ec != std::errc{})
      continue;
    // A time ahead of the wall clock (the clock was set back) counts as just now.
    const auto age = std::chrono::milliseconds(std::max<std::int64_t>(wall - at, 0));
    if (age >= timings.deletes_remembered) continue;
    rt.server_deletes.emplace_back(now - age, n);
  }
}

}  // namespace vesk
