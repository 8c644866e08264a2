// The deletion hold: server deletions that would remove more synced files than the limit are
// taken out of the plan and replaced by one HoldDeletes.
#include <vector>

#include <gtest/gtest.h>

#include "planner.hpp"
#include "support/planner_items.hpp"

namespace vesk {
namespace {

using A = Action;
using namespace vesk::test;
using Plan = std::vector<Action>;

// Leaves the mode and check_case at PlanInput's defaults; the last test here relies on case
// checking being on. Ids are made from the path, so an expected deletion of "big" carries
// "id:big".
struct HoldPair {
  std::vector<BaseItem> base;
  std::vector<LocalItem> local;
  std::vector<RemoteItem> remote;

  // A synced file that is still on the server and, unless `deleted_here`, on disk.
  void synced_file(const std::string& rel, bool deleted_here) {
    base.push_back(base_file(rel, "id:" + rel, "e", "h"));
    remote.push_back(remote_file(rel, "id:" + rel, "e", "h"));
    if (!deleted_here) local.push_back(local_file(rel));
  }
  // The folder counterpart: its row and server item always exist, and deleted_here leaves out only
  // the local one. Children have to be added separately, with the same flag if they went with the
  // folder.
  void synced_dir(const std::string& rel, bool deleted_here) {
    base.push_back(base_dir(rel, "id:" + rel));
    remote.push_back(remote_dir(rel, "id:" + rel));
    if (!deleted_here) local.push_back(local_dir(rel));
  }

  Plan plan(std::uint64_t limit) const {
    PlanInput in;
    in.base = base;
    in.local = local;
    in.remote = remote;
    in.delete_limit = limit;
    return planner::plan_content(in);
  }
};

// Adds the comparison's result, 0 or 1, for each action, so tests can check the number of
// deletions without spelling out the whole plan.
std::size_t count_kind(const Plan& plan, ActionKind kind) {
  std::size_t n = 0;
  for (const auto& a : plan) n += a.kind() == kind;
  return n;
}

TEST(PlannerHold, FileDeletionsAgainstTheLimit) {
  HoldPair twenty;
  for (int i = 0; i < 20; ++i) twenty.synced_file("f" + std::to_string(100 + i), true);
  Plan plan = twenty.plan(20);
  EXPECT_EQ(count_kind(plan, ActionKind::RemoteDelete), 20u) << "exactly the limit goes ahead";
  EXPECT_EQ(count_kind(plan, ActionKind::HoldDeletes), 0u);

  HoldPair more = twenty;
  more.synced_file("f999", true);
  // The limit isn't a quota: at 21 against 20 all the deletions are withheld, not just the one too
  // many, and the hold reports the full 21.
  EXPECT_EQ(more.plan(20), Plan{A::HoldDeletes{21}});
  EXPECT_EQ(count_kind(more.plan(std::numeric_limits<std::uint64_t>::max()), ActionKind::RemoteDelete), 21u)
      << "no limit never holds";
}

TEST(PlannerHold, AFolderWeighsItsSyncedFiles) {
  HoldPair p;
  p.synced_dir("big", true);
  p.synced_dir("big/sub", true);
  for (int i = 0; i < 10; ++i) p.synced_file("big/f" + std::to_string(i), true);
  for (int i = 0; i < 15; ++i) p.synced_file("big/sub/g" + std::to_string(i), true);
  // The plan has just one deletion, for "big", but the weight is 10 files directly inside plus 15
  // in the subfolder. The two folders themselves add nothing. A limit of 25 lets it through, as
  // only a larger weight is held.
  EXPECT_EQ(p.plan(20), Plan{A::HoldDeletes{25}}) << "one deletion, 25 files";
  EXPECT_EQ(p.plan(25), (Plan{A::RemoteDelete{"big", "id:big"}}));

  HoldPair empty;
  for (int i = 0; i < 30; ++i) empty.synced_dir("empty" + std::to_string(i), true);
  // Even a limit of 0 holds nothing here, because thirty folders without files weigh 0 and that
  // doesn't exceed it.
  EXPECT_EQ(count_kind(empty.plan(0), ActionKind::RemoteDelete), 30u) << "empty folders weigh nothing";
}

TEST(PlannerHold, FolderWeightStopsAtTheNameBoundary) {
  // Under "a" lie the files a/x and a/b/y, so its weight is 2. The files ab/x and "a b" share only
  // the first letter and must not count. The rows are also not in byte order, and the weight has
  // to come out right all the same.
  const std::vector<BaseItem> base = {base_dir("a", "A"), base_file("a/x", "X", "e", "h"), base_dir("a/b", "B"),
                                      base_file("a/b/y", "Y", "e", "h"), base_file("ab/x", "Z", "e", "h"),
                                      base_file("a b", "W", "e", "h")};
  Plan held = {A::RemoteDelete{"a", "A"}};
  planner::hold_deletes(held, base, 1);
  EXPECT_EQ(held, Plan{A::HoldDeletes{2}});
  Plan ahead = {A::RemoteDelete{"a", "A"}};
  planner::hold_deletes(ahead, base, 2);
  EXPECT_EQ(ahead, (Plan{A::RemoteDelete{"a", "A"}}));
  // A deletion without a synced row counts as one file.
  Plan unknown = {A::RemoteDelete{"nowhere", "N"}, A::RemoteDelete{"a/x", "X"}};
  planner::hold_deletes(unknown, base, 1);
  EXPECT_EQ(unknown, Plan{A::HoldDeletes{2}});
}

TEST(PlannerHold, OnlyServerDeletionsAreTakenOut) {
  const std::vector<BaseItem> base = {base_file("a", "A", "e", "h"), base_file("b", "B", "e", "h"),
                                      base_file("c", "C", "e", "h")};
  Plan plan = {A::Forget{"0"},
               A::RemoteDelete{"a", "A"},
               A::LocalDelete{"b"},
               A::RemoteDelete{"c", "C"},
               A::Upload{std::nullopt, std::nullopt, "d"},
               A::Problem{"e", "r"}};
  // Works on the plan in place. Only a and c count, giving 2; including the LocalDelete would give
  // 3. The hold goes after the remaining actions here, behind the problem.
  planner::hold_deletes(plan, base, 1);
  EXPECT_EQ(plan, (Plan{A::Forget{"0"}, A::LocalDelete{"b"}, A::Upload{std::nullopt, std::nullopt, "d"},
                        A::Problem{"e", "r"}, A::HoldDeletes{2}}));
}

TEST(PlannerHold, HeldPlanKeepsEverythingElseInOrder) {
  HoldPair p;
  for (int i = 0; i < 3; ++i) p.synced_file("del" + std::to_string(i), true);
  p.synced_file("gone-there", false);
  // Removes the entry that synced_file has just added at the end, so this line has to follow that
  // call directly.
  p.remote.pop_back();  // deleted on the server: a LocalDelete, never held
  p.base.push_back(base_file("forgotten", "F", "e", "h"));
  p.local.push_back(local_file("linked", 1, 1, "hl"));
  p.remote.push_back(remote_file("linked", "L", "e", "hl"));
  p.local.push_back(local_file("clash", 1, 1, "x"));
  p.remote.push_back(remote_file("Clash", "K", "e", "y"));
  // Three deletions exceed the limit of 2 and vanish, while the other actions keep their order. In
  // a full plan the hold stands after the link and before the problems.
  EXPECT_EQ(p.plan(2), (Plan{A::LocalDelete{"gone-there"}, A::Upload{std::nullopt, std::nullopt, "clash"},
                             A::Forget{"forgotten"}, A::Link{"linked", "L"}, A::HoldDeletes{3},
                             A::Problem{"Clash", "differs only in upper/lower case from \"clash\""}}));
}

}  // namespace
}  // namespace vesk
