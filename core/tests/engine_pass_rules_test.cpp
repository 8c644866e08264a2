// The pass's arithmetic: deletion limits, the side-pass size check with its saturation, the
// busy test of changed files and the kinds that wait for an empty pool.
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "engine/passes/pass_rules.hpp"

namespace vesk {
namespace {

// Checks the pass rules as plain functions: numbers, plans and kinds go in, and a limit, a cost, a
// wait or a yes or no comes out, with no engine or database behind them. Two of them chain:
// side_pass_cost prices a plan, and side_pass_gives_back weighs that price against the main pass's
// rest. keep_unread_whole differs in that it edits the plan it is given.
constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t k2to31 = std::uint64_t{1} << 31;

TEST(PassRules, DeleteLimit) {
  struct Case {
    const char* what;
    bool apply;
    std::int64_t files;
    std::uint64_t expected;
    std::uint64_t lately = 0;  // deleted on the server by the last minute's passes
  } cases[] = {
      {"10 files: the floor", false, 10, 20},
      {"1,001 files: half", false, 1001, 500},
      {"a failed count (0)", false, 0, 20},
      {"a negative count", false, -5, 20},
      {"after the user chose to delete", true, 1001, kMax},
      {"30 of 300 deleted lately: half of 300, less 30", false, 270, 120, 30},
      {"15 of 40 deleted lately: the floor, less 15", false, 25, 5, 15},
      {"more deleted lately than the limit: nothing more", false, 10, 0, 200},
      {"deleted lately, after the user chose to delete", true, 10, kMax, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Files deleted lately count as still there when the limit is worked out and are then taken
    // off it: 270 + 30 = 300, half is 150, less 30 leaves 120. With 25 + 15 = 40, half equals the
    // floor of 20, and less 15 leaves 5. With 10 + 200 the limit is 105, and taking off 200 stops
    // at 0 instead of wrapping.
    EXPECT_EQ(engine::delete_limit(c.apply, c.files, 20, c.lately), c.expected);
  }
}

Progress main_progress(std::uint64_t done, std::uint64_t total, std::uint64_t bytes_done, std::uint64_t bytes_total) {
  Progress p;
  p.pair = "main";
  p.done = done;
  p.total = total;
  p.bytes_done = bytes_done;
  p.bytes_total = bytes_total;
  return p;
}

TEST(PassRules, SidePassSizeCheck) {
  struct Case {
    const char* what;
    PlanSummary plan;
    std::optional<Progress> main;
    std::uint64_t cost;
    bool gives_back;
  } cases[] = {
      {"8,192 actions, no bytes: exactly 2^31 runs", {8192, 0, 0, 0}, std::nullopt, k2to31, false},
      {"2^31 + 1 with no main progress", {8192, 1, 1, 0}, std::nullopt, k2to31 + 1, true},
      {"above 2^31, below the main pass's rest",
       {1, k2to31, 1, 0},
       main_progress(0, 10, 0, k2to31),
       k2to31 + 262'144,
       false},
      {"above the rest of a main pass nearly done",
       {1, k2to31, 1, 0},
       main_progress(9, 10, k2to31, k2to31),
       k2to31 + 262'144,
       true},
      {"a main pass counted past its total has no rest",
       {1, k2to31, 1, 0},
       main_progress(12, 10, 5, 1),
       k2to31 + 262'144,
       true},
      {"2^46 actions saturate", {std::uint64_t{1} << 46, 0, 0, 0}, main_progress(0, kMax, 0, kMax), kMax, false},
      {"bytes near the top saturate the sum", {2, kMax - 1, 2, 0}, std::nullopt, kMax, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cost = engine::side_pass_cost(c.plan);
    // 2^46 actions at 2^18 each make 2^64, which would wrap to 0 and let a huge plan look free, so
    // the cost stops at the top value.
    EXPECT_EQ(cost, c.cost);
    // A plan is given back only when its cost is above both 2^31 and the main pass's rest. With 10
    // items and 2^31 bytes left, the main pass outweighs one action of 2^31 bytes; with one item
    // and no bytes left it doesn't.
    EXPECT_EQ(engine::side_pass_gives_back(cost, c.main), c.gives_back);
  }
  EXPECT_EQ(engine::main_rest(main_progress(0, kMax, 0, kMax)), kMax);
}

TEST(PassRules, BusyWait) {
  Timings t;
  using ms = std::chrono::milliseconds;
  const std::int64_t now = 1'700'000'000'000;
  struct Case {
    const char* what;
    std::int64_t age;
    bool waited_long;
    std::optional<ms> expected;
  } cases[] = {
      {"999 ms old", 999, false, ms(151)},
      {"1000 ms old", 1000, false, std::nullopt},
      {"150 ms old", 150, false, ms(1000)},
      {"changed this millisecond", 0, false, ms(1150)},
      {"a time in the future", -5000, false, std::nullopt},
      {"waited over a minute", 10, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A file must be 1,000 ms old; a younger one waits out the rest plus 150 ms, so an age of 999
    // gives 1 + 150 = 151 and an age of 0 gives 1,150. A file that has waited long is let through
    // at any age, or one that keeps changing could be put off forever.
    EXPECT_EQ(engine::busy_wait(now, now - c.age, c.waited_long, t), c.expected);
  }
}

TEST(PassRules, KindsThatWaitForAnEmptyPool) {
  for (auto kind : {ActionKind::LocalMove, ActionKind::RemoteMove, ActionKind::RemoteMkdir, ActionKind::Upload,
                    ActionKind::Download, ActionKind::Compare, ActionKind::Conflict, ActionKind::RemoteDelete,
                    ActionKind::LocalDelete})
    EXPECT_TRUE(engine::waits_for_empty_pool(kind)) << kind_name(kind);
  for (auto kind : {ActionKind::LocalMkdir, ActionKind::Link, ActionKind::Forget})
    EXPECT_FALSE(engine::waits_for_empty_pool(kind)) << kind_name(kind);
}

// A deletion that would take along a place that couldn't be read is left out of the plan; every
// other action stays.
TEST(PassRules, DeletionsHoldingAnUnreadPlaceAreLeftOut) {
  const std::vector<std::string> unread = {"top/locked"};
  struct Case {
    const char* what;
    Action action;
    bool kept;
  } cases[] = {
      {"its parent trashed here", Action::LocalDelete{"top"}, false},
      {"its parent deleted on the server", Action::RemoteDelete{"top", "id-top"}, false},
      {"its parent's rows forgotten", Action::Forget{"top"}, false},
      {"the place itself trashed here", Action::LocalDelete{"top/locked"}, false},
      {"the whole pair deleted on the server", Action::RemoteDelete{"", "id-root"}, false},
      {"a sibling trashed here", Action::LocalDelete{"top/b.txt"}, true},
      {"a longer name beside it", Action::LocalDelete{"top/lockedx"}, true},
      {"an upload beside it", Action::Upload{std::nullopt, std::nullopt, "top/new.txt"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Action> plan = {c.action};
    // Paths are matched by whole parts: top holds top/locked, and the empty path holds everything,
    // but top/lockedx only shares its first letters.
    engine::keep_unread_whole(plan, unread);
    EXPECT_EQ(plan.size(), c.kept ? 1u : 0u);
  }
}

TEST(PassRules, HeldDeletesText) {
  EXPECT_EQ(engine::held_deletes_text(120),
            "Paused: 120 files were deleted here. Delete them on the server too, or restore them?");
}

}  // namespace
}  // namespace vesk
