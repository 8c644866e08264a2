// The deletion hold end to end: files deleted on this computer are held back from the server
// when a pass would remove more of them than the pair's limit (half its synced files, at least
// the floor of 20), until the user chooses; files deleted on the server by another device are
// moved to the Trash here and never held, whatever their number.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace vesk::e2e {
namespace {

constexpr int kSynced = 30;
constexpr std::string_view kHeld30 =
    "Paused: 30 files were deleted here. Delete them on the server too, or restore them?";

std::string name_of(int i) {
  return fmt::format("f{:02}.txt", i);
}

Tree files(int from, int to) {
  Tree t;
  for (int i = from; i < to; ++i) t[name_of(i)] = "content " + std::to_string(i);
  return t;
}

// Waits until `done` holds, then (with `idle`) for quiet: an idle loop alone can come before the
// watcher has handed over what it saw. A held pair is checked without the quiet: nothing more
// reaches the server until the user answers. Fails with the engine's status when the hang guard
// passes first.
template <class Done>
bool settles(Harness& h, Done done, bool idle = true) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto reached = [&] {
    try {
      return done();
    } catch (const std::filesystem::filesystem_error&) {
      return false;  // a download's part file went away while the tree was read
    }
  };
  while (!reached()) {
    if (std::chrono::steady_clock::now() > end) {
      ADD_FAILURE() << "never reached; the status: " << h.status().to_pretty_text().value_or("?");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return !idle || h.wait_idle();
}

// Thirty files synced, then the engine paused while a test makes its changes.
void sync_thirty_then_pause(Harness& h) {
  for (int i = 0; i < kSynced; ++i) h.server_write("/Docs/" + name_of(i), "content " + std::to_string(i));
  h.start();
  ASSERT_TRUE(settles(h, [&] { return h.local_tree("docs") == files(0, kSynced); }));
  ASSERT_TRUE(h.send(Command{Command::SetPaused{true}}));
  ASSERT_TRUE(h.wait_idle());
}

// Resumes with a whole-pair scope queued while paused, so that one pass compares the whole folder
// and sees every deletion, however the watcher splits its batches.
void resume(Harness& h) {
  ASSERT_TRUE(h.send(Command{Command::SyncNow{}}));
  ASSERT_TRUE(h.send(Command{Command::SetPaused{false}}));
}

void delete_here(Harness& h, int count) {
  for (int i = 0; i < count; ++i) std::filesystem::remove(h.local("docs") / name_of(i));
}

std::optional<Hold> hold_of(const Harness& h) {
  const Status s = h.status();
  return s.pairs.empty() ? std::nullopt : s.pairs.front().hold;
}

bool logged(const Harness& h, std::string_view text) {
  for (const auto& a : h.status().activity)
    if (a.text == text) return true;
  return false;
}

std::size_t trashed_files(const Harness& h) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(*h.options.trash_dir))
    if (e.is_regular_file() && e.path().extension() == ".txt") ++n;
  return n;
}

TEST(E2eDeletionHold, DeletionsHereUpToTheLimitGoAheadOneMoreHoldsThemAll) {
  // 30 synced files: the limit is max(30 / 2, 20) = 20.
  struct Case {
    int deleted;
    bool held;
  };
  for (const Case c : {Case{20, false}, Case{21, true}}) {
    SCOPED_TRACE(fmt::format("{} deleted here", c.deleted));
    Harness h(std::vector<HarnessPair>{{"docs", "/Docs"}});
    ASSERT_NO_FATAL_FAILURE(sync_thirty_then_pause(h));
    delete_here(h, c.deleted);
    resume(h);
    const auto held = Hold::deletes(static_cast<std::uint64_t>(c.deleted));
    ASSERT_TRUE(settles(
        h, [&] { return c.held ? hold_of(h) == held : h.server_tree("/Docs") == files(c.deleted, kSynced); },
        !c.held));
    if (c.held) {
      EXPECT_EQ(hold_of(h), held);
      EXPECT_EQ(h.server_tree("/Docs"), files(0, kSynced)) << "nothing deleted on the server";
    } else {
      EXPECT_EQ(hold_of(h), std::nullopt);
      EXPECT_EQ(h.server_tree("/Docs"), files(c.deleted, kSynced));
    }
    EXPECT_EQ(h.local_tree("docs"), files(c.deleted, kSynced));
    h.stop();
  }
}

TEST(E2eDeletionHold, AllThirtyDeletedHereAreHeldThenRestoredOrDeletedAsTheUserChooses) {
  for (const bool restore : {true, false}) {
    SCOPED_TRACE(restore ? "restore" : "delete");
    Harness h(std::vector<HarnessPair>{{"docs", "/Docs"}});
    ASSERT_NO_FATAL_FAILURE(sync_thirty_then_pause(h));
    delete_here(h, kSynced);
    resume(h);
    ASSERT_TRUE(settles(
        h, [&] { return hold_of(h).has_value(); }, false));
    ASSERT_EQ(hold_of(h), Hold::deletes(30));
    EXPECT_TRUE(logged(h, kHeld30));
    ASSERT_EQ(h.server_tree("/Docs"), files(0, kSynced));

    if (restore)
      ASSERT_TRUE(h.send(Command{Command::RestoreDeletes{"docs"}}));
    else
      ASSERT_TRUE(h.send(Command{Command::ApplyDeletes{"docs"}}));
    const Tree left = restore ? files(0, kSynced) : Tree{};
    ASSERT_TRUE(settles(
        h, [&] { return !hold_of(h) && h.server_tree("/Docs") == left && h.local_tree("docs") == left; }));
    EXPECT_EQ(hold_of(h), std::nullopt);
    EXPECT_EQ(h.local_tree("docs"), left);
    h.stop();
  }
}

TEST(E2eDeletionHold, AFolderOfTwentyFiveDeletedHereCountsItsFiles) {
  Harness h(std::vector<HarnessPair>{{"docs", "/Docs"}});
  for (int i = 0; i < 25; ++i) h.server_write("/Docs/box/" + name_of(i), "x");
  h.server_write("/Docs/keep.txt", "k");
  h.start();
  ASSERT_TRUE(settles(h, [&] { return h.local_tree("docs").size() == 27u; }));
  ASSERT_TRUE(h.send(Command{Command::SetPaused{true}}));
  ASSERT_TRUE(h.wait_idle());
  std::filesystem::remove_all(h.local("docs") / "box");
  resume(h);
  ASSERT_TRUE(settles(
      h, [&] { return hold_of(h).has_value(); }, false));
  // 26 synced files: limit 20; the one folder deletion stands for 25 files.
  EXPECT_EQ(hold_of(h), Hold::deletes(25));
  EXPECT_EQ(h.server_tree("/Docs").size(), 27u);
  h.stop();
}

// Deletions made while the engine runs, with the product's watcher timings: one rm of many files
// and a script deleting one file every 20 ms each reach the engine as one burst and are held
// whole, with nothing deleted on the server before the user answers.
TEST(E2eDeletionHold, DeletionsMadeWhileTheEngineRunsAreHeldWhole) {
  struct Case {
    const char* what;
    int synced;
    int deleted;
    std::chrono::milliseconds apart;
  };
  for (const Case c : {Case{"one rm of 200 of 300", 300, 200, {}},
                       Case{"32 of 40 deleted 20 ms apart", 40, 32, std::chrono::milliseconds(20)}}) {
    SCOPED_TRACE(c.what);
    Harness h(std::vector<HarnessPair>{{"docs", "/Docs"}});
    const Timings product;
    h.timings.debounce = product.debounce;
    h.timings.debounce_tick = product.debounce_tick;
    h.timings.debounce_cap = product.debounce_cap;
    h.timings.settle = product.settle;
    for (int i = 0; i < c.synced; ++i) h.server_write("/Docs/" + name_of(i), "content " + std::to_string(i));
    h.start();
    ASSERT_TRUE(settles(h, [&] { return h.local_tree("docs") == files(0, c.synced); }));

    for (int i = 0; i < c.deleted; ++i) {
      std::filesystem::remove(h.local("docs") / name_of(i));
      if (c.apart.count() > 0) std::this_thread::sleep_for(c.apart);  // the user's pace, not a wait
    }
    ASSERT_TRUE(settles(h, [&] { return hold_of(h).has_value(); }, false));
    EXPECT_EQ(hold_of(h), Hold::deletes(static_cast<std::uint64_t>(c.deleted)));
    EXPECT_EQ(h.server_tree("/Docs"), files(0, c.synced)) << "nothing deleted on the server before the answer";
    h.stop();  // the answers are the tests above
  }
}

// The reported case: another device deletes all thirty on the server while the engine is
// paused. These deletions reach this computer as moves to the Trash, which the hold never
// stops: it guards the server against deletions made here, and the Trash keeps every file.
TEST(E2eDeletionHold, AllThirtyDeletedOnTheServerGoToTheTrashWithoutAHold) {
  Harness h(std::vector<HarnessPair>{{"docs", "/Docs"}});
  ASSERT_NO_FATAL_FAILURE(sync_thirty_then_pause(h));
  for (int i = 0; i < kSynced; ++i) {
    const auto item = h.server().store().stat("/Docs/" + name_of(i));
    ASSERT_TRUE(item);
    ASSERT_TRUE(h.server().store().remove(item->id));
  }
  ASSERT_TRUE(h.send(Command{Command::SetPaused{false}}));
  ASSERT_TRUE(settles(h, [&] { return h.local_tree("docs").empty(); }));
  EXPECT_EQ(hold_of(h), std::nullopt);
  EXPECT_FALSE(logged(h, kHeld30));
  EXPECT_EQ(h.local_tree("docs"), Tree{});
  EXPECT_EQ(trashed_files(h), static_cast<std::size_t>(kSynced)) << "every file is kept in the Trash";
  h.stop();
}

}  // namespace
}  // namespace vesk::e2e
