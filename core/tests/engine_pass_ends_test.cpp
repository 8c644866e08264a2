// The start and end of a sync pass over real folders, a real database and the fake server: the
// root checks, the scopes taken, what an error gives back, the size check of a side pass, the
// known contents and the problems, retries and decisions at the end.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "engine/gathered.hpp"
#include "engine/passes/pass_rules.hpp"
#include "engine/passes/pass_work.hpp"
#include "localfs.hpp"
#include "support/engine_fixture.hpp"

namespace vesk {
namespace {

using testing::SyncFixture;

// Drives single steps of a pass and checks what they leave in the engine's shared state: the
// pair's scopes, hold and delete decisions, the retries, the queue, the activity list and the
// stored rows. begin_pass takes the pair's scopes into a PassWork, plan_pass turns a gathered view
// into actions, and end_pass settles problems, retries and decisions. pass_failed,
// retry_moves_later and gave_back are the early ways out. Many tests fill a PassWork by hand, so a
// step runs without the ones before it; a test that calls begin_pass needs the server root row
// stored first.
struct PassEnds : SyncFixture {
  // begin_pass looks for the server root in the stored rows, so making the folder on the server
  // isn't enough: without its row the pair is held as missing there.
  void with_server_root() {
    auto root = server_mkdir("/P");
    ASSERT_TRUE(engine().state.remote_put(root).has_value());
  }
  // Folder "a" here, synced with server item "d".
  void synced_folder_a() {
    mkdir_local("p", "a");
    BaseItem dir_row;
    dir_row.rel = "a";
    dir_row.kind = ItemKind::Dir;
    dir_row.item_id = "d";
    ASSERT_TRUE(engine().state.base_put("p", dir_row).has_value());
  }
  bool has_activity(std::string_view text) {
    return std::ranges::any_of(engine().activity, [&](const Activity& a) { return a.text == text; });
  }
};

TEST_F(PassEnds, RootChecks) {
  struct Case {
    const char* what;
    bool make_folder;
    bool folder_is_file;
    bool server_root;
    std::optional<Hold> hold_before;
    std::optional<Hold> hold_after;
    bool runs;
    std::vector<Scope> pass_scopes;  // when it runs
  } cases[] = {
      {"both roots there", true, false, true, std::nullopt, std::nullopt, true, {Scope::tree("a")}},
      {"the local folder missing", false, false, true, std::nullopt, Hold::local_missing(), false, {}},
      {"a file in the folder's place", false, true, true, std::nullopt, Hold::local_missing(), false, {}},
      {"no server row", true, false, false, std::nullopt, Hold::remote_missing(), false, {}},
      {"the folder back after LocalMissing", true, false, true, Hold::local_missing(), std::nullopt, true,
       {Scope::whole()}},
      // Only the user's answer lets held deletions go.
      {"a deletions hold", true, false, true, Hold::deletes(30), Hold::deletes(30), true, {Scope::tree("a")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // TestBody is pure virtual in googletest, so it needs a body before the fixture can be made by
    // hand. Each case gets its own fixture, and no hold, scope or row carries over to the next.
    struct Fresh : SyncFixture {
      void TestBody() override {}
    } f;
    f.start({{"p", "/P", {}, c.make_folder}});
    if (c.folder_is_file) f.dir.write(f.folder_of({"p", "/P"}), "not a folder");
    if (c.server_root) {
      ASSERT_TRUE(f.engine().state.remote_put(f.server_mkdir("/P")).has_value());
    }
    f.rt("p").hold = c.hold_before;
    f.rt("p").scopes = {Scope::tree("a")};
    auto work = f.engine().begin_pass(0);
    EXPECT_EQ(work.has_value(), c.runs);
    EXPECT_EQ(f.rt("p").hold, c.hold_after);
    // A pass that runs moves the scopes out of the pair, so marks made from now on are told apart
    // from the ones being worked on. When the folder is back after LocalMissing, the tree that was
    // asked for becomes the whole folder.
    if (work) {
      EXPECT_EQ(work->scopes, c.pass_scopes);
      EXPECT_EQ(work->whole_folder, c.pass_scopes == std::vector{Scope::whole()});
      EXPECT_TRUE(f.rt("p").scopes.empty());
    } else {
      EXPECT_EQ(f.rt("p").scopes, std::vector{Scope::tree("a")});  // nothing taken
    }
  }
}

// A drive that isn't mounted leaves its mount point: an empty folder on the file system above.
// Its synced items were all seen on the drive, so the pair is held as missing and nothing is
// deleted anywhere; a folder emptied by the user, or one still holding an item, syncs as usual.
TEST_F(PassEnds, AnEmptyFolderOnAnotherDriveIsMissingNotEmptied) {
  struct Case {
    const char* what;
    bool seen_on_another_drive;
    bool one_file_left;
    bool held;
  } cases[] = {
      {"emptied, every item seen on another drive", true, false, true},
      {"emptied on the drive its items were seen on", false, false, false},
      {"one file left, the items seen on another drive", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    struct Fresh : SyncFixture {
      void TestBody() override {}
    } f;
    f.start({{"p", "/P"}});
    f.server_mkdir("/P");
    for (auto name : {"a", "b"}) {
      f.server_write(fmt::format("/P/{}", name), "content");
      f.write_local("p", name, "content");
    }
    // Both sides hold the same files first, and record_synced stores them as synced, so the
    // removals below read as deletions and not as files still to download.
    ASSERT_TRUE(f.engine().enumerate(0).has_value());
    f.record_synced("p");
    if (c.seen_on_another_drive) {
      struct ::stat st {};
      ASSERT_EQ(::stat(f.local("p").c_str(), &st), 0);
      auto rows = f.engine().state.base_under("p", "");
      ASSERT_TRUE(rows.has_value());
      for (auto row : *rows) {
        // The file id is text with the device and the inode on either side of a colon, and the
        // inode is read back as hex. Only the device is changed, by one, so the row keeps its
        // inode but names a drive the folder isn't on.
        const std::string inode = row.file_id->substr(row.file_id->find(':') + 1);
        row.file_id = localfs::file_id_text(st.st_dev + 1, std::stoull(inode, nullptr, 16));
        ASSERT_TRUE(f.engine().state.base_put("p", row).has_value());
      }
    }
    std::filesystem::remove(f.local("p") / "a");
    if (!c.one_file_left) std::filesystem::remove(f.local("p") / "b");

    f.rt("p").scopes = {Scope::whole()};
    auto pass = f.engine().pass(0);
    ASSERT_TRUE(pass.has_value()) << pass.error().display();
    EXPECT_EQ(f.rt("p").hold, c.held ? std::optional(Hold::local_missing()) : std::nullopt);
    EXPECT_EQ(f.server_stat("/P/a").has_value(), c.held);
    // File b goes from the server only when it was removed here and the pair isn't held: the
    // second case deletes both files there, the third only a.
    EXPECT_EQ(f.server_stat("/P/b").has_value(), c.held || c.one_file_left);
    if (c.held) {
      // The timer brings the pair back only once its folder holds something again.
      f.rt("p").scopes.clear();
      f.engine().fire_retries();
      EXPECT_TRUE(f.rt("p").scopes.empty());
      f.write_local("p", "c", "back");
      f.engine().fire_retries();
      EXPECT_EQ(f.rt("p").scopes, std::vector{Scope::whole()});
    }
  }
}

TEST_F(PassEnds, RetriesInsideTheScopesAreUnscheduled) {
  start({{"p", "/P"}});
  with_server_root();
  // One entry lies inside the scope and one outside it, and pair q has the same path as the first:
  // pair and path must both match for a retry to lose its schedule.
  for (auto rel : {"a/x", "b/y"}) engine().retries[RetryKey{"p", rel}].scheduled = true;
  engine().retries[RetryKey{"q", "a/x"}].scheduled = true;
  rt("p").scopes = {Scope::tree("a")};
  synced_folder_a();
  ASSERT_TRUE(engine().begin_pass(0).has_value());
  EXPECT_FALSE((engine().retries[RetryKey{"p", "a/x"}].scheduled));
  EXPECT_TRUE((engine().retries[RetryKey{"p", "b/y"}].scheduled));
  EXPECT_TRUE((engine().retries[RetryKey{"q", "a/x"}].scheduled));
}

TEST_F(PassEnds, WhatAnErrorGivesBack) {
  struct Case {
    const char* what;
    Error error;
    bool scopes_back;
    bool interrupted;
  } cases[] = {
      {"an interruption", Error::interrupted(), true, true},
      {"a network failure", Error::network("connection dropped"), true, false},
      {"a failed gathering", Error::io(EIO, "can't list"), false, false},
  };
  start({{"p", "/P"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // This scope stands for a change that arrived while the pass ran. It stays in all three cases,
    // and scopes that are given back go behind it.
    rt("p").scopes = {Scope::file("late")};
    PassWork work;
    work.scopes = {Scope::tree("a")};
    auto e = engine().pass_failed(work, c.error);
    EXPECT_EQ(engine::is_interrupted(e), c.interrupted);
    if (!c.interrupted) {
      EXPECT_EQ(e.display(), c.error.display());
    }
    auto expected = c.scopes_back ? std::vector{Scope::file("late"), Scope::tree("a")} : std::vector{Scope::file("late")};
    EXPECT_EQ(rt("p").scopes, expected);
  }
}

TEST_F(PassEnds, AMoveFailureRetriesEveryScopeFiveSecondsOn) {
  start({{"p", "/P"}});
  PassWork work;
  work.pair = pair_config("p");
  work.scopes = {Scope::tree("a"), Scope::file("b")};
  // Put off again during this pass, with its own later time.
  auto& later = engine().retries[RetryKey{"p", "b"}];
  later.at = clock->now() + std::chrono::seconds(30);
  later.scheduled = true;
  // Each scope gets a retry under its own path, with no failed attempt counted. Entry b is already
  // scheduled for 30 seconds on and keeps that time; a has none and gets move_retry.
  engine().retry_moves_later(work);
  auto& a = engine().retries.at(RetryKey{"p", "a"});
  EXPECT_TRUE(a.scheduled);
  EXPECT_EQ(a.at, clock->now() + engine().timings.move_retry);
  EXPECT_EQ(a.attempts, 0u);
  EXPECT_EQ(engine().retries.at(RetryKey{"p", "b"}).at, clock->now() + std::chrono::seconds(30));
}

// A scope brought back by its due retry reads an hour on; when its pass stops at a failing move
// again, it must come back after the move retry, not after that hour.
TEST_F(PassEnds, AScopeBackFromItsRetryIsLookedAtAgainAfterTheMoveRetry) {
  start({{"p", "/P"}});
  with_server_root();
  engine().timings.retry_relook = std::chrono::hours(1);
  engine().retries[RetryKey{"p", "a"}] = Retry{clock->now(), clock->now(), 0, true};
  engine().fire_retries();
  ASSERT_EQ(rt("p").scopes, std::vector{Scope::tree("a")});
  synced_folder_a();
  // begin_pass has to unschedule the entry before retry_moves_later runs. A retry that is still
  // scheduled keeps its time, so the hour from retry_relook would otherwise win over the move
  // retry.
  auto work = engine().begin_pass(0);
  ASSERT_TRUE(work.has_value());
  engine().retry_moves_later(*work);
  const auto& a = engine().retries.at(RetryKey{"p", "a"});
  EXPECT_TRUE(a.scheduled);
  EXPECT_EQ(a.at, clock->now() + engine().timings.move_retry);
}

TEST_F(PassEnds, ALargeSidePassGivesItsWorkBack) {
  start({{"p", "/P"}});
  PassWork work;
  work.pair = pair_config("p");
  work.scopes = {Scope::tree("a")};
  // One action costs 262,144, so 8,193 of them come to 2^31 + 262,144, just above what a side pass
  // may do, while 8,192 come to exactly 2^31 and still run.
  PlanSummary big{8193, 0, 0, 0};
  EXPECT_FALSE(engine().gave_back(work, big));  // a main pass is never held back
  engine().side_pass = "p";
  EXPECT_FALSE(engine().gave_back(work, PlanSummary{8192, 0, 0, 0}));
  EXPECT_TRUE(engine().gave_back(work, big));
  EXPECT_EQ(rt("p").scopes, std::vector{Scope::tree("a")});
  EXPECT_EQ(engine().queued, std::vector<std::string>{"p"});
  EXPECT_TRUE(has_activity(engine::kLotsToSync));
}

TEST_F(PassEnds, KnownContentsAskOnlyAboutLargeUploads) {
  start({{"p", "/P"}});
  // One byte apart, on either side of the limit: 65,535 bytes is left out of the question, 65,536
  // is asked about.
  const std::string small(65'535, 's'), large(65'536, 'l');
  server_write("/P/small", small);
  auto held = server_write("/P/large", large);
  write_local("p", "small", small);
  write_local("p", "large", large);
  auto item = [&](std::string rel, const std::string& content, std::string hash) {
    LocalItem i;
    i.rel = std::move(rel);
    i.size = content.size();
    i.hash = std::move(hash);
    return i;
  };
  // The server holds both contents, so the small file is missing from the answer because of its
  // size and not because its hash is unknown.
  auto small_hash = server_stat("/P/small")->hash.value();
  auto view = Gathered::create({}, {item("small", small, small_hash), item("large", large, held.hash.value())}, {}, {});
  std::vector<Action> plan{Action::Upload{{}, {}, "small"}, Action::Upload{{}, {}, "large"}};

  auto asked = [&] {
    std::size_t n = 0;
    for (const auto& r : server.requests())
      if (r.path.ends_with("/uploads/known")) ++n;
    return n;
  };
  engine().quick_transfers = false;
  EXPECT_TRUE(engine().known_contents(plan, view).empty());
  EXPECT_EQ(asked(), 0u);

  engine().quick_transfers = true;
  auto known = engine().known_contents(plan, view);
  EXPECT_EQ(known.size(), 1u);
  EXPECT_TRUE(known.contains(*held.hash));
  EXPECT_EQ(asked(), 1u);

  // The fault is set on the path of the request already made. A refused question doesn't fail the
  // pass: the result is empty, so no content counts as known and the files are uploaded in full.
  for (const auto& r : server.requests())
    if (r.path.ends_with("/uploads/known")) server.inject("POST", r.path, fake::Fault::error(500, "boom", "down"));
  EXPECT_TRUE(engine().known_contents(plan, view).empty());
}

TEST_F(PassEnds, ManyKnownContentsAreAskedInRequestsOfFiveThousand) {
  start({{"p", "/P"}});
  std::vector<LocalItem> items;
  std::vector<Action> plan;
  for (int i = 0; i < 12'000; ++i) {
    LocalItem item;
    item.rel = "f" + std::to_string(i);
    item.size = 65'536;
    item.hash = fmt::format("{:064x}", i);
    // The path is copied into the plan before the item is moved away on the next line.
    plan.push_back(Action::Upload{{}, {}, item.rel});
    items.push_back(std::move(item));
  }
  const auto view = Gathered::create({}, std::move(items), {}, {});
  auto asked = [&] {
    std::vector<std::size_t> sizes;
    for (const auto& r : server.requests_to("/api/v1/uploads/known"))
      sizes.push_back(nlohmann::json::parse(r.body).at("hashes").size());
    return sizes;
  };
  engine().quick_transfers = true;
  EXPECT_TRUE(engine().known_contents(plan, view).empty());  // the server holds none of them
  EXPECT_EQ(asked(), (std::vector<std::size_t>{5000, 5000, 2000}));

  // The second request fails: the third isn't sent and the pass uploads everything.
  server.clear_requests();
  // The request log was emptied first, so the two requests counted below are this run's: the one
  // that was answered and the one that failed.
  server.inject("POST", "/api/v1/uploads/known", fake::Fault::error(500, "boom", "down"), 1, 1);
  EXPECT_TRUE(engine().known_contents(plan, view).empty());
  EXPECT_EQ(asked().size(), 2u);
}

TEST_F(PassEnds, TheEndWritesProblemsPerScopePrunesRetriesAndClearsDecisions) {
  start({{"p", "/P"}});
  auto& st = engine().state;
  ASSERT_TRUE(st.problem_set("p", "docs/old", "gone now", 1).has_value());
  ASSERT_TRUE(st.problem_set("p", "note", "gone too", 1).has_value());
  ASSERT_TRUE(st.problem_set("p", "other/kept", "outside", 1).has_value());
  // docs/done has no schedule and lies in a scope, so it goes. docs/again is scheduled and stays,
  // and elsewhere stays because it is outside what this pass looked at.
  engine().retries[RetryKey{"p", "docs/done"}] = {};
  engine().retries[RetryKey{"p", "docs/again"}].scheduled = true;
  engine().retries[RetryKey{"p", "elsewhere"}] = {};
  rt("p").apply_deletes = rt("p").restore_deletes = true;

  PassWork work;
  work.pair = pair_config("p");
  work.scopes = {Scope::tree("docs"), Scope::file("note")};
  // Problems inside the scopes are replaced by what this pass found: docs/old and note go and the
  // new one comes in, while other/kept has to wait for a pass that covers it.
  work.problems = {{"docs/bad\\name", std::string(localfs::kNameNotUtf8)}};
  ASSERT_TRUE(engine().end_pass(work).has_value());

  std::vector<std::pair<std::string, std::string>> rows;
  auto stored = st.problems().value();
  for (const auto& p : stored) rows.emplace_back(p.rel, p.reason);
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::string>>{
                      {"docs/bad\\name", std::string(localfs::kNameNotUtf8)}, {"other/kept", "outside"}}));
  EXPECT_FALSE(engine().retries.contains(RetryKey{"p", "docs/done"}));
  EXPECT_TRUE(engine().retries.contains(RetryKey{"p", "docs/again"}));
  EXPECT_TRUE(engine().retries.contains(RetryKey{"p", "elsewhere"}));
  // The user's answer holds for one pass; left set, apply_deletes would lift the deletion limit
  // for the next pass too.
  EXPECT_FALSE(rt("p").apply_deletes);
  EXPECT_FALSE(rt("p").restore_deletes);
  EXPECT_FALSE(has_activity(engine::kComparedWholeFolder));

  // The whole-folder scope covers other/kept as well, so with no new problems the stored list ends
  // up empty.
  work.scopes = {Scope::whole()};
  work.whole_folder = true;
  work.problems.clear();
  ASSERT_TRUE(engine().end_pass(work).has_value());
  EXPECT_TRUE(st.problems().value().empty());
  EXPECT_TRUE(has_activity(engine::kComparedWholeFolder));
}

TEST_F(PassEnds, DeleteLimitsFollowTheSyncedFiles) {
  struct Case {
    const char* what;
    std::size_t files;
    bool apply;
    std::uint64_t limit;
  } cases[] = {
      {"10 files: the floor of 20", 10, false, 20},
      {"1,001 files: half", 1001, false, 500},
      {"after the user chose to delete", 1001, true, std::numeric_limits<std::uint64_t>::max()},
  };
  start({{"p", "/P"}});
  PassWork work;
  work.pair = pair_config("p");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<BaseItem> rows;
    // The cases share one database, and f0 to f9 come back under the same names, so the second
    // case counts 1,001 files and not 1,011, whose half would be 505.
    for (std::size_t i = 0; i < c.files; ++i) {
      BaseItem b;
      b.rel = "f" + std::to_string(i);
      b.item_id = "id" + std::to_string(i);
      rows.push_back(std::move(b));
    }
    ASSERT_TRUE(engine().state.base_put_all("p", rows).has_value());
    rt("p").apply_deletes = c.apply;
    // An empty view is enough, because the limit comes from the stored rows and the pair's
    // decision. 10 files get the floor of 20, since half would be 5; 1,001 files get 1,001 / 2 =
    // 500, rounded down.
    EXPECT_EQ(engine().plan_input(work, Gathered{}).delete_limit, c.limit);
  }
}

// A server file of 5,000 bytes that no synced row knows: planned as a download.
RemoteItem big_server_file() {
  RemoteItem big;
  big.id = "srv1";
  big.rel = "big.bin";
  big.etag = "e";
  big.hash = std::string(64, 'a');
  big.size = 5000;
  return big;
}

TEST_F(PassEnds, ThePlanPutsDeferredItemsOffAndPricesDownloads) {
  start({{"p", "/P"}});
  PassWork work;
  work.pair = pair_config("p");
  const RemoteItem big = big_server_file();
  auto view = Gathered::create({}, {}, {big}, {{"busy.txt", std::chrono::milliseconds(151), "still being written"}});
  auto planned = engine().plan_pass(work, view);
  ASSERT_EQ(planned.plan.size(), 1u);
  EXPECT_EQ(planned.plan[0].kind(), ActionKind::Download);
  EXPECT_EQ(planned.sizes.at("srv1"), 5000u);
  EXPECT_EQ(planned.summary, (PlanSummary{1, 5000, 0, 1}));
  auto& r = engine().retries.at(RetryKey{"p", "busy.txt"});
  EXPECT_TRUE(r.scheduled);
  // The wait that came with the item sets the time, 151 ms from now, and not a fixed delay.
  EXPECT_EQ(r.at, clock->now() + std::chrono::milliseconds(151));
}

// A quiet move round's input and index stand for the content plan only while the view is the one
// they were built from: after the rules were read again, the view gathered afresh is planned.
TEST_F(PassEnds, AQuietRoundServesOnlyTheViewItRead) {
  start({{"p", "/P"}});
  PassWork work;
  work.pair = pair_config("p");
  const RemoteItem big = big_server_file();
  const Gathered read = Gathered::create({}, {}, {}, {});
  PlanInput input = engine().plan_input(work, read);
  const QuietRound round{input, planner::PlanIndex(input)};
  EXPECT_TRUE(round.reads(read));
  EXPECT_TRUE(engine().plan_pass(work, read, &round).plan.empty());

  const Gathered again = Gathered::create({}, {}, {big}, {});
  // The new view holds big.bin. Planning it from the round's input, built on the empty view, would
  // miss the download, so the round is passed over.
  EXPECT_FALSE(round.reads(again));
  auto planned = engine().plan_pass(work, again, &round);
  ASSERT_EQ(planned.plan.size(), 1u);
  EXPECT_EQ(planned.plan[0].kind(), ActionKind::Download);
}

}  // namespace
}  // namespace vesk
