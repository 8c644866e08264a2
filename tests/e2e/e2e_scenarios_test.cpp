// What a user does, end to end: the real engine on its thread against the fake server. Every
// scenario ends the way the user expects, and a later cycle changes nothing on either side.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "engine/passes/pass_rules.hpp"
#include "harness.hpp"

namespace vesk::e2e {
namespace {

// The path is matched as a prefix, so "/api/v1/uploads" also counts "/api/v1/uploads/simple". A
// count of 0 therefore rules out every route below it.
std::size_t count(const std::vector<fake::LoggedRequest>& log, std::string_view method, std::string_view path) {
  return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [&](const fake::LoggedRequest& r) {
    return r.method == method && r.path.starts_with(path);
  }));
}

// Compares the whole text of an entry, so a message that differs by one character is not found.
bool has_activity(const Status& s, std::string_view text) {
  return std::any_of(s.activity.begin(), s.activity.end(), [&](const Activity& a) { return a.text == text; });
}

// A whole comparison asked for by the user finds nothing to send or fetch.
void later_cycle_writes_nothing(Harness& h) {
  // Call this on an idle engine: the log is emptied first, and a request still under way from
  // earlier work would be counted against the later cycle. The failures are added one per request,
  // so a broken case lists everything that was sent.
  h.server().clear_requests();
  ASSERT_TRUE(h.send(Command{Command::SyncNow{}}));
  ASSERT_TRUE(h.wait_idle());
  for (const auto& r : h.file_requests()) ADD_FAILURE() << "a later cycle sent " << r.method << " " << r.path;
}

struct FirstSyncCase {
  const char* name;
  FirstSync mode;
  const char* same;  // what same.txt holds on both sides in the end; empty: a conflict first
};

class FirstSyncModes : public ::testing::TestWithParam<FirstSyncCase> {};

// Both sides are filled before the start, so the very first pass meets them together. mine.txt and
// theirs.txt must cross over in every mode; only the outcome for same.txt depends on the mode.
TEST_P(FirstSyncModes, DifferentFilesAtTheSamePath) {
  const auto& c = GetParam();
  Harness h(std::vector<HarnessPair>{{"docs", "/Docs", c.mode}});
  h.write_local("docs", "same.txt", "from the computer");
  h.write_local("docs", "mine.txt", "only here");
  h.server_write("/Docs/same.txt", "from the server");
  h.server_write("/Docs/theirs.txt", "only there");
  h.start();
  ASSERT_TRUE(h.wait_idle());
  // Tests the first character, so this branch runs for the empty string of the Merge case alone.
  if (!*c.same) {
    // Both versions are kept as a conflict until the user picks one on the server.
    ASSERT_EQ(h.status().conflicts.size(), 1u);
    // The status shows the engine's view of the conflict and the book the server's. Both must hold
    // exactly one, and the server's entry supplies the id that the resolution needs.
    const auto open = h.server().book().conflicts();
    ASSERT_EQ(open.size(), 1u);
    ASSERT_TRUE(h.server().resolve_conflict(open.front().id, "computer"));
    // Waits for the engine to drop the conflict first, then for the work that follows from it,
    // since the trees are compared right after.
    ASSERT_TRUE(h.wait_for([](const Status& s) { return s.conflicts.empty(); }, "the resolution"));
    ASSERT_TRUE(h.wait_idle());
  }
  const Tree local = h.local_tree("docs");
  EXPECT_EQ(local, h.server_tree("/Docs"));
  EXPECT_EQ(local.at("mine.txt"), "only here");
  EXPECT_EQ(local.at("theirs.txt"), "only there");
  // In the Merge case the expected text follows from the answer "computer" given above; the other
  // two modes carry their own.
  EXPECT_EQ(local.at("same.txt"), *c.same ? c.same : "from the computer");
  later_cycle_writes_nothing(h);
  h.stop();
}

// The last argument turns each case's name into the test's suffix, as in
// Modes/FirstSyncModes.DifferentFilesAtTheSamePath/Merge. GoogleTest requires these names to be
// unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Modes, FirstSyncModes,
                         ::testing::Values(FirstSyncCase{"Merge", FirstSync::Merge, ""},
                                           FirstSyncCase{"ComputerWins", FirstSync::ComputerWins, "from the computer"},
                                           FirstSyncCase{"ServerWins", FirstSync::ServerWins, "from the server"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Both sides changed the same file while the engine was paused: a conflict.
void make_conflict(Harness& h) {
  // Needs a running engine that has already synced c.txt. The pause comes before both edits:
  // without it, the first edit could be carried to the other side before the second is made, and
  // there would be no conflict. On return the engine is idle and both the status and the server's
  // book hold the one conflict.
  ASSERT_TRUE(h.send(Command{Command::SetPaused{true}}));
  ASSERT_TRUE(h.wait_idle());
  h.write_local("docs", "c.txt", "edited here");
  h.server_write("/Docs/c.txt", "edited there");
  ASSERT_TRUE(h.wait_idle());
  ASSERT_TRUE(h.send(Command{Command::SetPaused{false}}));
  ASSERT_TRUE(h.wait_for([](const Status& s) { return s.conflicts.size() == 1; }, "the conflict"));
  ASSERT_TRUE(h.wait_idle());
  ASSERT_EQ(h.server().book().conflicts().size(), 1u);
}

TEST(E2eScenarios, AConflictResolvedOnTheServerArrivesThroughItsLiveEvent) {
  Harness h(std::vector<HarnessPair>{{"docs", "/Docs"}});
  h.write_local("docs", "c.txt", "first");
  h.start();
  ASSERT_TRUE(h.wait_idle());
  make_conflict(h);
  // Choosing "server" means that the local file must change from "edited here" to "edited there",
  // so the final content shows that the resolution was really applied here.
  ASSERT_TRUE(h.server().resolve_conflict(h.server().book().conflicts().front().id, "server"));
  ASSERT_TRUE(h.wait_for([](const Status& s) { return s.conflicts.empty(); }, "the resolution"));
  ASSERT_TRUE(h.wait_idle());
  EXPECT_EQ(h.local_tree("docs").at("c.txt"), "edited there");
  EXPECT_EQ(h.local_tree("docs"), h.server_tree("/Docs"));
  later_cycle_writes_nothing(h);
  h.stop();
}

TEST(E2eScenarios, AConflictResolvedWhileTheEngineWasAwayIsCaughtUpAtStart) {
  Harness h(std::vector<HarnessPair>{{"docs", "/Docs"}});
  h.write_local("docs", "c.txt", "first");
  h.start();
  ASSERT_TRUE(h.wait_idle());
  make_conflict(h);
  // The engine is stopped before the resolution, so no live event can reach it. What it knows
  // after the second start must come from its own catching up, which is why the conflicts are
  // checked straight after the idle wait.
  h.stop();
  ASSERT_TRUE(h.server().resolve_conflict(h.server().book().conflicts().front().id, "server"));
  h.start();
  ASSERT_TRUE(h.wait_idle());
  EXPECT_TRUE(h.status().conflicts.empty());
  EXPECT_EQ(h.local_tree("docs").at("c.txt"), "edited there");
  EXPECT_EQ(h.local_tree("docs"), h.server_tree("/Docs"));
  later_cycle_writes_nothing(h);
  h.stop();
}

TEST(E2eScenarios, AnEditOnEachSide) {
  Harness h(std::vector<HarnessPair>{{"docs", "/Docs"}});
  h.write_local("docs", "here.txt", "one");
  h.server_write("/Docs/there.txt", "one");
  h.start();
  ASSERT_TRUE(h.wait_idle());
  // Both new texts are longer than "one", so the edits show in the file sizes and not only in the
  // modification times.
  h.write_local("docs", "here.txt", "two, longer");
  h.server_write("/Docs/there.txt", "two, from elsewhere");
  // The cycle timer is a minute: the watcher and the live event alone bring both edits.
  ASSERT_TRUE(h.wait_idle());
  EXPECT_EQ(h.server_tree("/Docs").at("here.txt"), "two, longer");
  EXPECT_EQ(h.local_tree("docs").at("there.txt"), "two, from elsewhere");
  EXPECT_EQ(h.local_tree("docs"), h.server_tree("/Docs"));
  later_cycle_writes_nothing(h);
  h.stop();
}

TEST(E2eScenarios, AServerChangeArrivesThroughItsLiveEventAlone) {
  Harness h(std::vector<HarnessPair>{{"docs", "/Docs"}});
  // With an hour between cycles, the timer cannot be what brings news.txt within the test's waits.
  h.options.cycle_timer = std::chrono::hours(1);
  h.start();
  ASSERT_TRUE(h.wait_idle());
  h.server_write("/Docs/news.txt", "fresh");
  ASSERT_TRUE(h.wait_idle());
  EXPECT_EQ(h.local_tree("docs").at("news.txt"), "fresh");
  h.stop();
}

TEST(E2eScenarios, AFolderMovedOnEachSideIsMovedNotSentAgain) {
  Harness h(std::vector<HarnessPair>{{"docs", "/Docs"}});
  for (const char* f : {"a", "b", "c"}) h.write_local("docs", std::string("box/") + f + ".txt", f);
  h.start();
  ASSERT_TRUE(h.wait_idle());

  // The first sync uploaded the three files, so the log is emptied before the move; otherwise
  // those uploads would be counted below.
  h.server().clear_requests();
  h.move_local("docs", "box", "shelf/box");
  ASSERT_TRUE(h.wait_idle());
  EXPECT_EQ(h.local_tree("docs"), h.server_tree("/Docs"));
  EXPECT_TRUE(h.server_tree("/Docs").contains("shelf/box/a.txt"));
  // Equal trees alone would also result from sending the files again under the new path. The
  // absence of uploads is what shows a move.
  EXPECT_EQ(count(h.server().requests(), "POST", "/api/v1/uploads"), 0u);

  h.server().clear_requests();
  // The second argument is the folder to move into, so the item ends as /Docs/box. move_local
  // above takes the full new path instead.
  h.server_move("/Docs/shelf/box", "/Docs");
  ASSERT_TRUE(h.wait_idle());
  EXPECT_EQ(h.local_tree("docs"), h.server_tree("/Docs"));
  EXPECT_TRUE(h.local_tree("docs").contains("box/b.txt"));
  // The same proof in the other direction: the files here were moved in place, with no content
  // fetched.
  EXPECT_EQ(count(h.server().requests(), "GET", "/api/v1/files/content"), 0u);
  later_cycle_writes_nothing(h);
  h.stop();
}

TEST(E2eScenarios, AResetHistoryListsAgainWithoutTransfers) {
  Harness h(std::vector<HarnessPair>{{"docs", "/Docs"}});
  h.write_local("docs", "kept.txt", "kept");
  h.server_write("/Docs/old.txt", "old");
  h.start();
  ASSERT_TRUE(h.wait_idle());
  h.server().clear_requests();
  // The history is reset after the first sync, so the engine's place in it is no longer valid.
  // new.txt is written afterwards and has to be found among files that are already known.
  h.server().store().reset_history();
  h.server_write("/Docs/new.txt", "new");
  ASSERT_TRUE(h.wait_idle());
  EXPECT_TRUE(has_activity(h.status(), "Re-reading the server folders (the change history was reset)"));
  EXPECT_EQ(h.local_tree("docs"), h.server_tree("/Docs"));
  const auto log = h.server().requests();
  // Fetching old.txt again as well would make this 2.
  EXPECT_EQ(count(log, "GET", "/api/v1/files/content"), 1u);  // new.txt alone
  EXPECT_EQ(count(log, "POST", "/api/v1/uploads"), 0u);
  later_cycle_writes_nothing(h);
  h.stop();
}

// Waits until the server's log holds a request of this method and path; fails with the log when
// the hang guard passes first.
bool arrived(Harness& h, std::string_view method, std::string_view path) {
  // Compares the whole path, unlike count. Each turn searches a fresh log and looks at the clock
  // only afterwards, so a request that is there is accepted even past the 20 seconds, and the
  // failure message prints the very log that was searched.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const auto log = h.server().requests();
    if (std::ranges::any_of(log, [&](const fake::LoggedRequest& r) {
          return r.method == method && r.path == path;
        }))
      return true;
    if (std::chrono::steady_clock::now() > end) {
      std::string seen;
      for (const auto& r : log) seen += "\n  " + r.method + " " + r.path + " " + std::to_string(r.status);
      ADD_FAILURE() << "no " << method << " " << path << "; the server saw:" << seen;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

struct OutageCase {
  const char* name;
  bool cut;  // the edit's upload is under way when the server goes; else it is made meanwhile
  const char* rel;
  const char* content;
};

class Outage : public ::testing::TestWithParam<OutageCase> {};

TEST_P(Outage, GoesOfflineAndBackWithTheEdit) {
  const auto& c = GetParam();
  Harness h(std::vector<HarnessPair>{{"docs", "/Docs"}});
  h.options.cycle_timer = std::chrono::milliseconds(300);  // an offline engine retries on its timer
  h.write_local("docs", "before.txt", "before");
  h.start();
  ASSERT_TRUE(h.wait_idle());

  // The order matters in the cut case. The stall is in place before the edit, so the upload cannot
  // finish first, and the log is emptied before the edit, so that arrived cannot match an upload
  // of before.txt from the first sync.
  if (c.cut) {
    // The upload's answer is held back until the server goes, which closes its connection.
    h.server().inject("PUT", "/api/v1/uploads/simple", fake::Fault::stall());
    h.server().clear_requests();
    h.write_local("docs", c.rel, c.content);
    ASSERT_TRUE(arrived(h, "PUT", "/api/v1/uploads/simple"));
    h.outage(true);
  } else {
    // Here the server goes first, so the edit cannot reach it before the outage.
    h.outage(true);
    h.write_local("docs", c.rel, c.content);
  }
  ASSERT_TRUE(h.wait_for([](const Status& s) { return !s.online; }, "the engine offline"));
  // A request logged just before the outage may meet it before the stall: then the stall must not
  // catch the upload sent again.
  h.server().clear_faults();
  h.outage(false);
  ASSERT_TRUE(h.wait_for([](const Status& s) { return s.online; }, "the engine online again"));
  ASSERT_TRUE(h.wait_idle());
  EXPECT_EQ(h.server_tree("/Docs").at(c.rel), c.content);
  EXPECT_EQ(h.local_tree("docs"), h.server_tree("/Docs"));
  // An upload cut before its answer leaves the engine not knowing whether it landed. Sending it
  // again must not end in a conflict with its own earlier copy.
  EXPECT_TRUE(h.status().conflicts.empty());
  later_cycle_writes_nothing(h);
  h.stop();
}

INSTANTIATE_TEST_SUITE_P(Edits, Outage,
                         ::testing::Values(OutageCase{"MadeMeanwhile", false, "during.txt", "made during the outage"},
                                           OutageCase{"CutByIt", true, "before.txt", "edited, cut by the outage"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(E2eScenarios, ARefusedTokenSignsOutAndGoesQuiet) {
  Harness h(std::vector<HarnessPair>{{"docs", "/Docs"}});
  h.start();
  ASSERT_TRUE(h.wait_idle());
  h.server().revoke_token(h.token());
  // The edit gives the engine a reason to send a request, which the server can then refuse.
  h.write_local("docs", "a.txt", "after the token went");
  ASSERT_TRUE(h.wait_for([](const Status& s) { return s.signed_out; }, "the sign-out"));
  // Requests already on their way when the refusal came may still land: only what follows counts.
  ASSERT_TRUE(h.wait_idle());
  h.server().clear_requests();
  h.write_local("docs", "b.txt", "more");
  ASSERT_TRUE(h.send(Command{Command::SyncNow{}}));
  ASSERT_TRUE(h.wait_idle());
  // Stopped before the log is read, so that requests made while shutting down are covered too.
  h.stop();
  // No file request after it, and no last heartbeat.
  EXPECT_TRUE(h.server().requests().empty());
  EXPECT_FALSE(h.server().store().stat("/Docs/b.txt"));
}

struct HoldCase {
  const char* name;
  bool apply;
};

class DeletionHold : public ::testing::TestWithParam<HoldCase> {};

TEST_P(DeletionHold, IsShownAndAnswered) {
  // With 25 synced files the limit is max(25 / 2, 20) = 20, so deleting all 25 is held. With 20
  // files or fewer the hold would not come and the test would fail.
  constexpr int kFiles = 25;
  Harness h(std::vector<HarnessPair>{{"docs", "/Docs"}});
  for (int i = 0; i < kFiles; ++i) h.write_local("docs", "f" + std::to_string(i) + ".txt", std::to_string(i));
  h.start();
  ASSERT_TRUE(h.wait_idle());
  // Paused while the files go, so that one pass sees every deletion (a fast watcher could
  // otherwise hand the first few to a pass of their own, below the hold's floor).
  ASSERT_TRUE(h.send(Command{Command::SetPaused{true}}));
  ASSERT_TRUE(h.wait_idle());
  for (int i = 0; i < kFiles; ++i) h.remove_local("docs", "f" + std::to_string(i) + ".txt");
  ASSERT_TRUE(h.wait_idle());
  ASSERT_TRUE(h.send(Command{Command::SetPaused{false}}));
  ASSERT_TRUE(h.wait_idle());
  const Status held = h.status();
  // Has to be fatal, since the next line dereferences the optional.
  ASSERT_TRUE(held.pairs.front().hold);
  EXPECT_EQ(*held.pairs.front().hold, Hold::deletes(kFiles));
  // The expected text comes from the engine's own function, so a change of wording there needs no
  // change here.
  EXPECT_TRUE(has_activity(held, engine::held_deletes_text(kFiles)));
  EXPECT_EQ(h.server_tree("/Docs").size(), static_cast<std::size_t>(kFiles));  // nothing deleted yet

  if (GetParam().apply) {
    ASSERT_TRUE(h.send(Command{Command::ApplyDeletes{"docs"}}));
  } else {
    ASSERT_TRUE(h.send(Command{Command::RestoreDeletes{"docs"}}));
  }
  ASSERT_TRUE(h.wait_idle());
  EXPECT_FALSE(h.status().pairs.front().hold);
  EXPECT_EQ(h.local_tree("docs"), h.server_tree("/Docs"));
  // Equal trees fit either answer; the size tells them apart: 0 after applying the deletions, 25
  // after restoring the files.
  EXPECT_EQ(h.local_tree("docs").size(), GetParam().apply ? 0u : static_cast<std::size_t>(kFiles));
  later_cycle_writes_nothing(h);
  h.stop();
}

INSTANTIATE_TEST_SUITE_P(Answers, DeletionHold,
                         ::testing::Values(HoldCase{"ApplyDeletes", true}, HoldCase{"RestoreDeletes", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(E2eScenarios, APairFolderRemovedAndMadeAgainStillSyncs) {
  Harness h(std::vector<HarnessPair>{{"docs", "/Docs"}});
  h.write_local("docs", "a.txt", "a");
  h.start();
  ASSERT_TRUE(h.wait_idle());
  // Removes the pair's root itself. Only one file was synced, far below the deletion hold's floor
  // of 20, so that limit would not protect a.txt on the server: the separate hold for a missing
  // folder must.
  std::filesystem::remove_all(h.local("docs"));
  ASSERT_TRUE(h.wait_for(
      [](const Status& s) { return s.pairs.front().hold == std::optional<Hold>(Hold::local_missing()); },
      "the missing folder's hold"));
  EXPECT_TRUE(h.server().store().stat("/Docs/a.txt"));  // a missing folder deletes nothing
  std::filesystem::create_directories(h.local("docs"));
  h.write_local("docs", "later.txt", "written after");
  ASSERT_TRUE(h.wait_idle());
  EXPECT_FALSE(h.status().pairs.front().hold);
  EXPECT_EQ(h.server_tree("/Docs").at("later.txt"), "written after");
  // The first write may be picked up by the same pass that lifts the hold. This edit comes after
  // the pair is idle again, so it is synced only if changes in the newly made folder are still
  // noticed.
  h.write_local("docs", "later.txt", "and edited");
  ASSERT_TRUE(h.wait_idle());
  EXPECT_EQ(h.server_tree("/Docs").at("later.txt"), "and edited");
  h.stop();
}

TEST(E2eScenarios, ANegatedRuleUnderAnIgnoredFolderStaysQuiet) {
  Harness h(std::vector<HarnessPair>{{"docs", "/Docs"}});
  // The first rule ignores the whole folder and the second asks for one file inside it back. What
  // happens to keep.txt is not checked; the test requires only that out.o stays off the server and
  // that the pair comes to rest.
  h.write_local("docs", ".veskignore", "build/\n!build/keep.txt\n");
  h.write_local("docs", "build/out.o", "object");
  h.write_local("docs", "build/keep.txt", "keep?");
  h.write_local("docs", "src.txt", "source");
  h.start();
  ASSERT_TRUE(h.wait_idle());
  EXPECT_EQ(h.server_tree("/Docs").at("src.txt"), "source");
  EXPECT_FALSE(h.server_tree("/Docs").contains("build/out.o"));
  // Each call empties the log first, so every cycle is judged alone. A file that is treated as
  // wanted at one step and as ignored at another would show up as repeated requests.
  for (int cycle = 0; cycle < 3; ++cycle) later_cycle_writes_nothing(h);
  h.stop();
}

}  // namespace
}  // namespace vesk::e2e
