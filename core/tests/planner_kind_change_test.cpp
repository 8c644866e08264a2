// A path that is a file on one side and a folder on the other is a problem for the user, and
// nothing is planned under it: downloads under a local file and uploads under a server file can
// never succeed (they would be tried on every pass), and deleting the old folder's contents on
// one side would carry out half of a change the user hasn't settled.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "planner.hpp"
#include "support/planner_items.hpp"

namespace vesk {
namespace {

using A = Action;
using namespace vesk::test;
using Plan = std::vector<Action>;

const Action kKindProblem = A::Problem{"f", "changed between a file and a folder"};
const Action kNewProblem = A::Problem{"f", "a file and a folder have the same name here and on the server"};

struct Case {
  const char* what;
  std::vector<BaseItem> base;
  std::vector<LocalItem> local;
  std::vector<RemoteItem> remote;
  Plan two_way, backup;
};

Plan plan(const Case& c, Mode mode) {
  PlanInput in;
  in.base = c.base;
  in.local = c.local;
  in.remote = c.remote;
  in.mode = mode;
  in.first_sync = FirstSync::Merge;
  in.delete_limit = std::numeric_limits<std::uint64_t>::max();
  in.check_case = true;
  return planner::plan_content(in);
}

TEST(PlannerKindChange, NothingUnderAPathWhoseKindsDiffer) {
  // "f0" and "f.txt" sort around "f/..." without lying under it: they are planned as usual.
  const Action upload_f0 = A::Upload{kNone, kNone, "f0"};
  const Action download_ftxt = A::Download{"f.txt", "r7", false};
  const Case cases[] = {
      {"the server replaced a synced file by a folder with contents",
       {base_file("f", "i1", "e1", "h0")},
       {local_file("f"), local_file("f0")},
       {remote_dir("f", "i9"), remote_file("f/c.md", "i10", "e", "hc"), remote_file("f.txt", "r7", "e", "ht")},
       {download_ftxt, upload_f0, kKindProblem},
       {upload_f0, kKindProblem}},
      {"this computer replaced a synced file by a folder with contents",
       {base_file("f", "i1", "e1", "h0")},
       {local_dir("f"), local_file("f/x"), local_dir("f/sub"), local_file("f/sub/y")},
       {remote_file("f", "i1", "e1", "h0")},
       {kKindProblem},
       {kKindProblem}},
      {"the server replaced a synced folder by a file: the files here stay",
       {base_dir("f", "i1"), base_file("f/k", "i2", "e2", "hk")},
       {local_dir("f"), local_file("f/k")},
       {remote_file("f", "i9", "e", "h")},
       {kKindProblem},
       {kKindProblem}},
      {"this computer replaced a synced folder by a file: the server's files stay",
       {base_dir("f", "i1"), base_file("f/k", "i2", "e2", "hk")},
       {local_file("f")},
       {remote_dir("f", "i1"), remote_file("f/k", "i2", "e2", "hk")},
       {kKindProblem},
       {kKindProblem}},
      {"never synced: a folder with contents here, a file there",
       {},
       {local_dir("f"), local_file("f/x")},
       {remote_file("f", "i1", "e1", "h0")},
       {kNewProblem},
       {kNewProblem}},
      {"never synced: a file here, a folder with contents there",
       {},
       {local_file("f")},
       {remote_dir("f", "i1"), remote_file("f/y", "i2", "e", "hy")},
       {kNewProblem},
       {kNewProblem}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(plan(c, Mode::TwoWay), c.two_way);
    EXPECT_EQ(plan(c, Mode::Backup), c.backup);
  }
}

TEST(PlannerKindChange, OtherProblemsKeepWhatLiesUnder) {
  // A case clash is about one name: the contents of the kept folder are still synced.
  Case c{"case clash",
         {},
         {local_dir("F"), local_file("F/x")},
         {remote_dir("f", "i1")},
         {},
         {}};
  const Plan got = plan(c, Mode::TwoWay);
  EXPECT_NE(std::find(got.begin(), got.end(), Action(A::Upload{kNone, kNone, "F/x"})), got.end());
}

}  // namespace
}  // namespace vesk
