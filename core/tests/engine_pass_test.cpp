// Whole passes over real folders, a real database and the fake server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "engine/actions/download.hpp"
#include "engine/actions/execute.hpp"
#include "engine/gathered.hpp"
#include "engine/job.hpp"
#include "engine/passes/pass_rules.hpp"
#include "localfs.hpp"
#include "support/engine_fixture.hpp"
#include "support/file_caps.hpp"
#include "util/dirwalk.hpp"

namespace vesk {
namespace {

using testing::SyncFixture;

struct Pass : SyncFixture {
  Result<void> whole_pass() {
    rt("p").scopes = {Scope::whole()};
    return engine().pass(index_of("p"));
  }
  // Pair "p" at /P holding these files on both sides, listed and recorded as synced.
  void synced(const std::vector<std::string>& files) {
    start({{"p", "/P"}});
    server_mkdir("/P");
    for (const auto& f : files) {
      server_write("/P/" + f, "content of " + f);
      write_local("p", f, "content of " + f);
    }
    ASSERT_TRUE(engine().enumerate(index_of("p")).has_value());
    record_synced("p");
    rt("p").scopes.clear();
  }
  std::vector<std::pair<std::string, std::string>> problems() {
    std::vector<std::pair<std::string, std::string>> out;
    auto rows = engine().state.problems();
    EXPECT_TRUE(rows.has_value());
    if (rows)
      for (const auto& p : *rows) out.emplace_back(p.rel, p.reason);
    return out;
  }
  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Files "f0".."f99", for deletions counted against the hold's limit.
  static std::vector<std::string> numbered_files() {
    std::vector<std::string> files;
    for (int i = 0; i < 100; ++i) files.push_back("f" + std::to_string(i));
    return files;
  }
  void delete_here(int from, int to) {
    for (int i = from; i < to; ++i) std::filesystem::remove(local("p") / ("f" + std::to_string(i)));
  }
  // How many of f<from>..f<to - 1> the server still holds.
  int on_server(int from, int to) {
    int n = 0;
    for (int i = from; i < to; ++i) n += server_stat("/P/f" + std::to_string(i)).has_value() ? 1 : 0;
    return n;
  }
  bool logged(std::string_view rel, std::string_view kind) {
    return std::ranges::any_of(engine().activity,
                               [&](const Activity& a) { return a.rel == rel && a.kind == kind; });
  }
};

TEST_F(Pass, ManyNewSmallFilesReachTheServerAndTheNextPassHasNothingToDo) {
  start({{"p", "/P"}});
  // A server with quick transfers: small files go up in single requests, many at once.
  engine().quick_transfers = true;
  engine().part_limit = server.options().part_size;
  constexpr int kFiles = 2000;
  for (int i = 0; i < kFiles; ++i)
    write_local("p", "d" + std::to_string(i % 20) + "/f" + std::to_string(i), "content " + std::to_string(i));
  auto first = whole_pass();
  ASSERT_TRUE(first.has_value()) << first.error().display();

  for (int i = 0; i < kFiles; ++i) {
    auto rel = "d" + std::to_string(i % 20) + "/f" + std::to_string(i);
    auto held = server_stat("/P/" + rel);
    ASSERT_TRUE(held.has_value()) << rel;
    EXPECT_EQ(held->hash, localfs::sha256_file(local("p"), rel).value());
  }
  EXPECT_EQ(base_rels("p").size(), static_cast<std::size_t>(kFiles + 20));  // and the folders
  EXPECT_TRUE(engine().state.problems().value().empty());

  server.clear_requests();
  auto second = whole_pass();
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(engine().progress_tx.get().has_value());  // nothing read, nothing planned
}

// One user's deletion that reaches the engine in pieces (its events came in two batches) is held
// as a whole: what the pair's passes deleted on the server within the last minute uses up the
// limit of the next. The user's answer, or a minute, clears that count.
TEST_F(Pass, DeletionsSplitOverPassesAreHeldAsAWhole) {
  ASSERT_NO_FATAL_FAILURE(synced(numbered_files()));  // 100 synced files: a limit of 50

  delete_here(0, 30);
  ASSERT_TRUE(whole_pass().has_value());
  EXPECT_EQ(on_server(0, 30), 0);
  EXPECT_EQ(rt("p").hold, std::nullopt);

  // Thirty more: 60 of the 100 that were synced a moment ago.
  delete_here(30, 60);
  ASSERT_TRUE(whole_pass().has_value());
  EXPECT_EQ(rt("p").hold, Hold::deletes(30));
  EXPECT_EQ(on_server(30, 60), 30);

  const QueueSender<WatchBatch> watch_tx;
  engine().command(Command{Command::ApplyDeletes{"p"}}, watch_tx);
  ASSERT_TRUE(whole_pass().has_value());
  EXPECT_EQ(on_server(30, 60), 0);
  EXPECT_EQ(rt("p").hold, std::nullopt);

  // After the answer 15 of the 40 left go ahead: the count before it was cleared, and what the
  // user chose to delete never counted.
  delete_here(60, 75);
  ASSERT_TRUE(whole_pass().has_value());
  EXPECT_EQ(rt("p").hold, std::nullopt);
  EXPECT_EQ(on_server(60, 75), 0);

  // Those 15 count for a minute only.
  delete_here(75, 85);
  clock->advance(std::chrono::minutes(1));
  ASSERT_TRUE(whole_pass().has_value());
  EXPECT_EQ(rt("p").hold, std::nullopt);
  EXPECT_EQ(on_server(75, 85), 0);
}

// A restart, or a Reconfigure that keeps the pair, in the middle of one user's deletion doesn't
// wipe the count of what went before it; the count still lasts only a minute.
struct SplitDeletion : Pass {
  void restart() {
    auto config = engine().config;
    made.reset();
    EngineOptions o = options();
    o.trash_dir = trash_dir();
    auto created = Engine::create(std::move(config), token, o, testing::shrunk_timings(clock));
    ASSERT_TRUE(created.has_value()) << created.error().display();
    made.emplace(std::move(*created));
    for (auto& p : engine().pairs) p.scopes.clear();
  }
  void reconfigure() {
    const QueueSender<WatchBatch> watch_tx;
    engine().command(Command{Command::Reconfigure{engine().config}}, watch_tx);
    for (auto& p : engine().pairs) p.scopes.clear();
  }
  void held_as_a_whole(void (SplitDeletion::*between)()) {
    ASSERT_NO_FATAL_FAILURE(synced(numbered_files()));  // a limit of 50

    delete_here(0, 30);
    ASSERT_TRUE(whole_pass().has_value());
    EXPECT_EQ(on_server(0, 30), 0);
    ASSERT_NO_FATAL_FAILURE((this->*between)());
    delete_here(30, 60);
    ASSERT_TRUE(whole_pass().has_value());
    EXPECT_EQ(rt("p").hold, Hold::deletes(30));
    EXPECT_EQ(on_server(30, 60), 30);

    // A minute on, the first thirty no longer count: the thirty left of 70 go.
    clock->advance(std::chrono::minutes(1));
    ASSERT_NO_FATAL_FAILURE((this->*between)());
    ASSERT_TRUE(whole_pass().has_value());
    EXPECT_EQ(rt("p").hold, std::nullopt);
    EXPECT_EQ(on_server(30, 60), 0);
  }
};

TEST_F(SplitDeletion, ARestartKeepsTheCount) { held_as_a_whole(&SplitDeletion::restart); }
TEST_F(SplitDeletion, AReconfigureKeepingThePairKeepsTheCount) { held_as_a_whole(&SplitDeletion::reconfigure); }

// A folder deleted on the server counts the synced files it held, not one item: 40 files in a
// folder and then 20 loose ones are 60 of 100.
TEST_F(Pass, AFolderDeletedLatelyCountsItsFiles) {
  std::vector<std::string> files;
  for (int i = 0; i < 40; ++i) files.push_back("d/g" + std::to_string(i));
  for (int i = 0; i < 60; ++i) files.push_back("f" + std::to_string(i));
  ASSERT_NO_FATAL_FAILURE(synced(files));  // a limit of 50

  std::filesystem::remove_all(local("p") / "d");
  ASSERT_TRUE(whole_pass().has_value());
  EXPECT_FALSE(server_stat("/P/d").has_value());
  EXPECT_EQ(rt("p").hold, std::nullopt);

  delete_here(0, 20);
  ASSERT_TRUE(whole_pass().has_value());
  EXPECT_EQ(rt("p").hold, Hold::deletes(20));
  EXPECT_EQ(on_server(0, 20), 20);
}

// What one pair deleted lately is kept under that pair alone: after a restart another pair's
// limit is still whole.
TEST_F(SplitDeletion, ARestartKeepsEachPairsOwnCount) {
  start({{"p", "/P"}, {"q", "/Q"}});
  ASSERT_TRUE(engine().deleted_on_server("p", 30).has_value());
  ASSERT_NO_FATAL_FAILURE(restart());
  auto counted = [&](std::string_view pair) {
    std::uint64_t n = 0;
    for (const auto& [at, files] : rt(pair).server_deletes) n += files;
    return n;
  };
  EXPECT_EQ(counted("p"), 30u);
  EXPECT_EQ(counted("q"), 0u);
}

// The rules file and a file it ignores made together, before the watcher has told the engine:
// the pass reads the rules again before it plans, so the file never reaches the server.
TEST_F(Pass, AFileMadeWithTheRulesThatIgnoreItIsNeverUploaded) {
  start({{"p", "/P"}});
  write_local("p", ".veskignore", "*.tmp\n");
  write_local("p", "scratch.tmp", "x");
  write_local("p", "keep.txt", "y");
  ASSERT_TRUE(whole_pass().has_value());
  EXPECT_TRUE(server_stat("/P/keep.txt").has_value());
  EXPECT_FALSE(server_stat("/P/scratch.tmp").has_value());
  EXPECT_TRUE(rt("p").ignore->is_ignored("scratch.tmp", false)) << "the pair keeps the rules read";
}

TEST_F(Pass, APairFolderMadeAfterTheFirstListingIsListedThenSynced) {
  start({{"p", "/P", {}, false}});
  ASSERT_TRUE(engine().enumerate(index_of("p")).has_value());
  EXPECT_FALSE(meta("enumerated:p").has_value());
  mkdir_local("p", "");
  write_local("p", "late.txt", "here now");
  rt("p").hold.reset();
  auto r = whole_pass();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(rt("p").hold, std::nullopt);
  EXPECT_TRUE(server_stat("/P/late.txt").has_value());
}

TEST_F(Pass, AFailedMoveStopsThePassUntilItsThirdFailure) {
  struct Case {
    const char* what;
    std::uint32_t failed_before;
    bool content_runs;
  } cases[] = {
      {"the first failure", 0, false},
      {"the second failure", 1, false},
      {"the third failure", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    struct Fresh : Pass {
      void TestBody() override {}
    } f;
    f.synced({"a.txt"});
    std::filesystem::rename(f.local("p") / "a.txt", f.local("p") / "b.txt");
    f.write_local("p", "new.txt", "made meanwhile");
    f.server.inject_matching("POST", "/api/v1/files/(move|rename)", fake::Fault::error(403, "denied", "not allowed"),
                             -1);
    if (c.failed_before > 0) f.engine().retries[RetryKey{"p", "b.txt"}].attempts = c.failed_before;

    auto r = f.whole_pass();
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_TRUE(f.logged("b.txt", "error"));
    EXPECT_EQ(f.server_stat("/P/new.txt").has_value(), c.content_runs);
    if (c.content_runs) {
      // The content goes on without the move: the file reaches the server under its new name.
      EXPECT_TRUE(f.server_stat("/P/b.txt").has_value());
      EXPECT_FALSE(f.engine().retries.contains(RetryKey{"p", "b.txt"}));
    } else {
      EXPECT_EQ(f.engine().retries.at(RetryKey{"p", "b.txt"}).attempts, c.failed_before + 1);
      EXPECT_TRUE(f.server_stat("/P/a.txt").has_value());  // nothing moved on the server
      // Every scope of the pass looks again 5 s on; the scopes aren't handed back.
      const auto& whole = f.engine().retries.at(RetryKey{"p", ""});
      EXPECT_TRUE(whole.scheduled);
      EXPECT_GE(whole.at, f.clock->now() + std::chrono::seconds(5));
      EXPECT_TRUE(f.rt("p").scopes.empty());
    }
  }
}

// A file moved here into a new folder, and the folder deleted while the pass makes it on the
// server for the move: the folder stays deleted here and goes from the server too.
TEST_F(Pass, AFolderDeletedWhileAMoveMakesItOnTheServerStaysDeleted) {
  synced({"a.txt"});
  std::filesystem::create_directories(local("p") / "d" / "sub");
  std::filesystem::rename(local("p") / "a.txt", local("p") / "d" / "sub" / "a.txt");
  // Once, as soon as the server holds the folder.
  server.store().set_listener([this, done = false]() mutable {
    if (done || !server_stat("/P/d/sub")) return;
    std::filesystem::remove_all(local("p") / "d" / "sub");
    done = true;
  });

  auto r = whole_pass();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_TRUE(logged("d/sub/a.txt", "move"));
  EXPECT_FALSE(std::filesystem::exists(local("p") / "d" / "sub")) << "the deleted folder came back";
  EXPECT_FALSE(server_stat("/P/d/sub"));
  EXPECT_TRUE(std::filesystem::is_directory(local("p") / "d"));
  EXPECT_TRUE(server_stat("/P/d"));
}

TEST_F(Pass, NamesTheScanCantSyncAreProblemsOfTheirFolder) {
  synced({});
  write_local("p", "docs/caf\xc3\xa9.txt", "composed");
  write_local("p", "docs/cafe\xcc\x81.txt", "decomposed");
  write_local("p", "raw/bad\xff.txt", "not UTF-8");
  write_local("p", "fine.txt", "synced");
  auto r = whole_pass();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(problems(), (std::vector<std::pair<std::string, std::string>>{
                            {"docs", std::string(localfs::kNameNotUnique)},
                            {"raw", std::string(localfs::kNameNotUtf8)}}));
  EXPECT_TRUE(server_stat("/P/fine.txt").has_value());
  EXPECT_TRUE(server_stat("/P/docs/caf\xc3\xa9.txt").has_value());  // the first of the two

  // Renamed so that it can be synced: the next pass clears the problem.
  std::filesystem::rename(local("p") / "raw/bad\xff.txt", local("p") / "raw/good.txt");
  std::filesystem::remove(local("p") / "docs/cafe\xcc\x81.txt");
  ASSERT_TRUE(whole_pass().has_value());
  EXPECT_TRUE(problems().empty());
  EXPECT_TRUE(server_stat("/P/raw/good.txt").has_value());
}

// Two server items whose names compose alike can't both be here: the one in composed form is
// synced, the other stays a problem on the server. Neither is deleted nor half downloaded.
TEST_F(Pass, ServerNamesThatComposeAlikeKeepOneAndDeleteNothing) {
  synced({});
  const std::string nfc = "caf\xc3\xa9.txt", nfd = "cafe\xcc\x81.txt";
  server_write("/P/" + nfc, "composed");
  server_write("/P/" + nfd, "decomposed");
  ASSERT_TRUE(engine().read_changes().has_value());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto r = whole_pass();
    ASSERT_TRUE(r.has_value()) << r.error().display();
    ASSERT_TRUE(engine().read_changes().has_value());
  }
  ASSERT_TRUE(server_stat("/P/" + nfc).has_value());
  ASSERT_TRUE(server_stat("/P/" + nfd).has_value()) << "deleted on the server";
  std::vector<std::string> here;
  for (const auto& e : std::filesystem::directory_iterator(local("p"))) here.push_back(e.path().filename());
  EXPECT_EQ(here, std::vector<std::string>{nfc});
  EXPECT_EQ(slurp(local("p") / nfc), "composed");
  EXPECT_EQ(problems(), (std::vector<std::pair<std::string, std::string>>{
                            {nfd, "is the same after normalisation as \"" + nfc + "\""}}));
  auto row = base_row("p", nfc);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->item_id, server_id("/P/" + nfc));
  EXPECT_FALSE(row->conflict_id.has_value());
}

// A server name longer than this disk takes is a problem of its own: nothing is downloaded for it
// pass after pass, and no part file is left that the scan would take for a name of the user's.
TEST_F(Pass, ServerNamesTooLongForTheDiskAreProblemsNotDownloads) {
  synced({});
  const std::string long_name(256, 'n');
  const std::string file = long_name + ".txt", folder = long_name, under = "d/" + long_name;
  server_write("/P/" + file, "long file");
  server_write("/P/" + folder + "/inside.txt", "in a long folder");
  server_write("/P/" + under, "long file in a folder");
  server_write("/P/fine.txt", "fine");
  ASSERT_TRUE(engine().read_changes().has_value());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    server.clear_requests();
    auto r = whole_pass();
    ASSERT_TRUE(r.has_value()) << r.error().display();
    int downloads = 0;
    for (const auto& q : server.requests()) downloads += q.path == "/api/v1/files/content" ? 1 : 0;
    EXPECT_EQ(downloads, round == 0 ? 1 : 0);
  }
  EXPECT_EQ(slurp(local("p") / "fine.txt"), "fine");
  std::vector<std::string> here;
  for (const auto& e : std::filesystem::recursive_directory_iterator(local("p")))
    here.push_back(e.path().lexically_relative(local("p")));
  std::ranges::sort(here);
  EXPECT_EQ(here, (std::vector<std::string>{"d", "fine.txt"}));
  const std::string reason = "the name is longer than 255 bytes";
  auto seen = problems();
  std::ranges::sort(seen);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {under, reason}, {folder, reason}, {file, reason}, {folder + "/inside.txt", reason}}));
}

TEST_F(Pass, ARenameCutShortIsPutBackBeforeTheScan) {
  synced({"Notes.txt", "Kept.txt"});
  // A crash between the two steps of a case-only rename left both items under the temporary name.
  std::filesystem::rename(local("p") / "Notes.txt", local("p") / ".Notes.txt.vesk-rename");
  write_local("p", ".Kept.txt.vesk-rename", "another item, its name taken");
  auto r = whole_pass();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(slurp(local("p") / "Notes.txt"), "content of Notes.txt");
  EXPECT_TRUE(server_stat("/P/Notes.txt").has_value());  // never taken for deleted here
  EXPECT_EQ(problems(), (std::vector<std::pair<std::string, std::string>>{
                            {".Kept.txt.vesk-rename", std::string(engine::kRenameLeftover)}}));
  EXPECT_EQ(slurp(local("p") / "Kept.txt"), "content of Kept.txt");
  EXPECT_FALSE(server_stat("/P/.Kept.txt.vesk-rename").has_value());
}

TEST_F(Pass, UnfinishedDownloadsNoLongerWantedAreRemoved) {
  synced({"gone.txt", "kept.txt"});
  const auto gone_part = write_local("p", localfs::part_name("gone.txt"), "half a download");
  {
    // Marked as a download marks it when it begins.
    auto loc = dirwalk::locate(local("p"), localfs::part_name("gone.txt"), dirwalk::Missing::Fail);
    ASSERT_TRUE(loc);
    engine::mark_part(loc->dir.get(), loc->name, "gone-item");
  }
  const auto mine = write_local("p", "mine.vesk-part", "the user's");  // not the engine's
  // Named like a known item's part file, but unmarked and unnoted: the user's own too.
  const auto named_alike = write_local("p", localfs::part_name("kept.txt"), "the user's as well");
  ASSERT_TRUE(whole_pass().has_value());
  EXPECT_FALSE(std::filesystem::exists(gone_part));
  EXPECT_TRUE(std::filesystem::exists(mine));
  EXPECT_TRUE(std::filesystem::exists(named_alike));
}

// Another device put folder D2 in the place of sub/sub, which became a file here. The file can't
// hold D2's file: the clash shows as a problem at once, not as a rename failing on every pass
// (for ever in a backup pair, which keeps D2 here), and nothing is lost.
TEST_F(Pass, AServerFolderPutWhereAFileIsHereIsAProblemNotARetry) {
  for (Mode mode : {Mode::TwoWay, Mode::Backup}) {
    SCOPED_TRACE(mode == Mode::Backup ? "backup" : "two-way");
    struct Fresh : Pass {
      void TestBody() override {}
    } f;
    f.synced({"D2/b.txt", "sub/sub/x.txt"});
    f.rt("p").config.mode = mode;
    std::filesystem::remove_all(f.local("p") / "sub" / "sub");
    f.write_local("p", "sub/sub", "a file here");
    ASSERT_TRUE(f.server.store().put_in_place_of(f.server_id("/P/D2"), f.server_id("/P/sub/sub")));
    ASSERT_TRUE(f.engine().read_changes().has_value());

    for (int i = 0; i < 4; ++i) {
      auto r = f.whole_pass();
      ASSERT_TRUE(r.has_value()) << r.error().display();
    }
    EXPECT_FALSE(f.logged("sub/sub/b.txt", "error"));
    EXPECT_TRUE(f.engine().retries.empty());
    EXPECT_EQ(f.problems(), (std::vector<std::pair<std::string, std::string>>{
                                {"sub/sub", "changed between a file and a folder"}}));
    EXPECT_EQ(slurp(f.local("p") / "sub" / "sub"), "a file here");
    EXPECT_TRUE(f.server_stat("/P/sub/sub/b.txt").has_value());
    if (mode == Mode::Backup) {
      EXPECT_EQ(slurp(f.local("p") / "D2" / "b.txt"), "content of D2/b.txt");
    }
  }
}

// The server moves a file whose conflict is open into a new folder; a pass over that folder alone
// finds the conflict's row and leaves the item alone, so the conflict stays open for its answer.
TEST_F(Pass, AFileMovedOnTheServerWhileItsConflictIsOpenStaysUnderTheConflict) {
  synced({"a.txt"});
  auto row = engine().state.base_get("p", "a.txt");
  ASSERT_TRUE(row);
  row->conflict_id = "c1";
  ASSERT_TRUE(engine().state.base_put("p", *row));
  server_mkdir("/P/sub");
  ASSERT_TRUE(server.store().move(server_id("/P/a.txt"), "/P/sub"));
  ASSERT_TRUE(engine().read_changes().has_value());
  rt("p").scopes = {Scope::tree("sub")};

  auto r = engine().pass(index_of("p"));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_FALSE(std::filesystem::exists(local("p") / "sub" / "a.txt"));
  row = engine().state.base_get("p", "a.txt");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->conflict_id, "c1");
  EXPECT_EQ(slurp(local("p") / "a.txt"), "content of a.txt");
}

// A server item whose place here an item the scan leaves out holds (a folder the rules ignore, a
// link): the clash shows as a problem of that place, not as a download that waits behind it on
// every pass. The item here stays as it is, an earlier try's part file goes, and once the place
// is free the server item comes.
TEST_F(Pass, AServerItemWhosePlaceAnItemLeftAloneHoldsIsAProblem) {
  struct Case {
    const char* what;
    const char* server_file;  // under /P
    const char* taken;        // the rel whose place is held
    bool link;                // a link to a folder outside, else a folder the rules ignore
  } cases[] = {
      {"an ignored folder, a server file", "cache", "cache", false},
      {"a link, a server file", "link", "link", true},
      {"a link, a server folder with a file", "dir/x.txt", "dir", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    struct Fresh : Pass {
      void TestBody() override {}
    } f;
    f.start({{"p", "/P"}});
    f.server_mkdir("/P");
    f.server_write(std::string("/P/") + c.server_file, "the server's");
    f.write_local("p", ".veskignore", "cache/\n");
    const auto outside = f.local("p").parent_path() / "outside";
    std::filesystem::create_directories(outside);
    const auto here = f.local("p") / c.taken;
    if (c.link) {
      std::filesystem::create_directory_symlink(outside, here);
    } else {
      f.write_local("p", std::string(c.taken) + "/mine.txt", "the user's");
    }
    // Left by an earlier try that waited behind the item here.
    const std::string part_rel = localfs::part_rel(c.server_file);
    const bool with_part = std::string_view(c.server_file) == c.taken;
    const auto part = f.local("p") / part_rel;
    if (with_part) {
      f.write_local("p", part_rel, "half");
      auto loc = dirwalk::locate(f.local("p"), part_rel, dirwalk::Missing::Fail);
      ASSERT_TRUE(loc);
      engine::mark_part(loc->dir.get(), loc->name, f.server_id(std::string("/P/") + c.server_file));
    }
    ASSERT_TRUE(f.engine().enumerate(f.index_of("p")).has_value());

    for (int i = 0; i < 2; ++i) {
      auto r = f.whole_pass();
      ASSERT_TRUE(r.has_value()) << r.error().display();
    }
    EXPECT_EQ(f.problems(), (std::vector<std::pair<std::string, std::string>>{
                                {c.taken, std::string(engine::kPlaceTakenHere)}}));
    EXPECT_TRUE(f.engine().retries.empty());
    if (with_part) {
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(part)));
    }
    EXPECT_TRUE(std::filesystem::is_empty(outside)) << "nothing went through the link";
    if (c.link) {
      EXPECT_TRUE(std::filesystem::is_symlink(here));
    } else {
      EXPECT_EQ(slurp(here / "mine.txt"), "the user's");
    }
    EXPECT_TRUE(f.server_stat(std::string("/P/") + c.server_file).has_value());

    std::filesystem::remove_all(here);
    auto r = f.whole_pass();
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_TRUE(f.problems().empty());
    EXPECT_EQ(slurp(f.local("p") / c.server_file), "the server's");
  }
}

// A synced file whose place here an item the scan leaves out now holds (a folder the rules
// ignore, a link) is gone here, in either mode: its row goes and the server's copy to its recycle
// bin, as for any file deleted here. No synced row stays without its file, and the item here stays
// as it is.
TEST_F(Pass, ASyncedFileReplacedByAnItemLeftAloneIsNoLongerSynced) {
  struct Case {
    const char* what;
    bool link;  // a link to a folder outside, else a folder the rules ignore
    Mode mode;
  } cases[] = {
      {"an ignored folder, backup", false, Mode::Backup},
      {"a link, backup", true, Mode::Backup},
      {"an ignored folder, two-way", false, Mode::TwoWay},
      {"a link, two-way", true, Mode::TwoWay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    struct Fresh : Pass {
      void TestBody() override {}
    } f;
    ASSERT_NO_FATAL_FAILURE(f.synced({"cache", "other.txt"}));
    f.rt("p").config.mode = c.mode;
    f.write_local("p", ".veskignore", "cache/\n");
    const auto here = f.local("p") / "cache";
    std::filesystem::remove(here);
    const auto outside = f.local("p").parent_path() / "outside";
    std::filesystem::create_directories(outside);
    if (c.link) {
      std::filesystem::create_directory_symlink(outside, here);
    } else {
      f.write_local("p", "cache/mine.txt", "the user's");
    }
    for (int i = 0; i < 2; ++i) {
      auto r = f.whole_pass();
      ASSERT_TRUE(r.has_value()) << r.error().display();
    }
    EXPECT_FALSE(f.base_row("p", "cache").has_value());
    EXPECT_FALSE(f.server_stat("/P/cache").has_value());
    EXPECT_TRUE(f.base_row("p", "other.txt").has_value());
    EXPECT_TRUE(f.server_stat("/P/other.txt").has_value());
    if (c.link) {
      EXPECT_TRUE(std::filesystem::is_symlink(here));
      EXPECT_TRUE(std::filesystem::is_empty(outside)) << "nothing went through the link";
    } else {
      EXPECT_EQ(slurp(here / "mine.txt"), "the user's");
    }
  }
}

// A folder made on the server for one made here, or a file sent, that another device deleted
// before the answer was recorded, the feed read meanwhile: the feed's page found no row of the
// item then and marked nothing. The pair still comes back to it: a backup pair makes it on the
// server again, a two-way pair deletes it here as well; no synced row stays without its server
// row.
TEST_F(Pass, AnItemDeletedOnTheServerBeforeItsAnswerWasRecordedIsLookedAtAgain) {
  struct Case {
    const char* what;
    bool folder;
    Mode mode;
  } cases[] = {
      {"a folder in a backup pair", true, Mode::Backup},
      {"a folder in a two-way pair", true, Mode::TwoWay},
      {"a file in a backup pair", false, Mode::Backup},
      {"a file in a two-way pair", false, Mode::TwoWay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    struct Fresh : Pass {
      void TestBody() override {}
    } f;
    f.synced({});
    f.rt("p").config.mode = c.mode;
    const std::string rel = c.folder ? "w" : "w.txt";
    const std::string path = "/P/" + rel;
    const auto here = c.folder ? f.mkdir_local("p", rel) : f.write_local("p", rel, "made here");
    const Entry answered = c.folder ? f.server_mkdir(path) : f.server_write(path, "made here");
    f.server_delete(path);
    f.engine().main_pass = "p";
    ASSERT_TRUE(f.engine().read_changes().has_value());
    if (c.folder) {
      ASSERT_TRUE(f.engine().made_remote_dir(f.pair_config("p"), rel, answered).has_value());
    } else {
      struct ::stat st {};
      ASSERT_EQ(::stat(here.c_str(), &st), 0);
      UploadDone done;
      done.item = answered;
      done.hash = *localfs::sha256_file(here);
      done.size = static_cast<std::uint64_t>(st.st_size);
      done.mtime = localfs::mtime_ms(st);
      ASSERT_TRUE(f.engine().uploaded(f.pair_config("p"), rel, false, done).has_value());
    }
    f.engine().main_pass.reset();

    // Only what was marked is looked at: no whole compare comes to the rescue.
    for (int i = 0; i < 3 && !f.rt("p").scopes.empty(); ++i) {
      auto r = f.engine().pass(f.index_of("p"));
      ASSERT_TRUE(r.has_value()) << r.error().display();
    }
    if (c.mode == Mode::Backup) {
      const auto now = f.server_stat(path);
      EXPECT_TRUE(now.has_value()) << "not made again on the server";
      if (now) {
        EXPECT_EQ(now->kind, c.folder ? ItemKind::Dir : ItemKind::File);
      }
      EXPECT_TRUE(std::filesystem::exists(here));
    } else {
      EXPECT_FALSE(std::filesystem::exists(here)) << "the other device's deletion didn't reach here";
      EXPECT_FALSE(f.server_stat(path).has_value());
    }
    for (const auto& b : f.base_rels("p")) {
      EXPECT_TRUE(f.remote_row(model::remote_path("/P", b)).has_value()) << b << " synced, no server row";
    }
  }
}

// A folder this computer can't read (no rights, an ACL, a failing disk) holds what it held:
// nothing in it is taken as deleted here, nothing is deleted or put into it on either side, and
// the user sees why it doesn't sync. Once it can be read, a pass catches up on what changed.
TEST_F(Pass, WhatCantBeReadHereIsNeverTakenAsDeleted) {
  struct Case {
    const char* what;
    mode_t mode;  // of "locked"
    Scope scope;           // of the pass while it can't be read
    const char* shown_at;  // the problem's place
  } cases[] = {
      {"a folder that can't be listed", 0, Scope::whole(), "locked"},
      {"a folder whose items can't be looked at", 0444, Scope::whole(), "locked"},
      {"a scope below it", 0, Scope::tree("locked/deeper"), "locked/deeper"},
      {"one file in it", 0, Scope::file("locked/in.txt"), "locked/in.txt"},
      {"one file in it that can't be looked at", 0444, Scope::file("locked/in.txt"), "locked/in.txt"},
  };
  const std::vector<std::string> inside = {"locked/in.txt", "locked/deeper/more.txt"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    struct Fresh : Pass {
      void TestBody() override {}
    } f;
    ASSERT_NO_FATAL_FAILURE(f.synced({"open/a.txt", "locked/in.txt", "locked/deeper/more.txt"}));
    f.server_write("/P/locked/new.txt", "made elsewhere");
    ASSERT_TRUE(f.engine().read_changes().has_value());
    const auto locked = f.local("p") / "locked";
    ASSERT_EQ(::chmod(locked.c_str(), c.mode), 0);
    {
      test::WithoutFileOverride unprivileged;
      struct ::stat st {};
      if (::lstat((locked / "in.txt").c_str(), &st) == 0) {
        ::chmod(locked.c_str(), 0755);
        GTEST_SKIP() << "can't make a folder unreadable here: privileges to bypass permissions can't be dropped";
      }
      f.rt("p").scopes = {c.scope};
      auto r = f.engine().pass(f.index_of("p"));
      ASSERT_TRUE(r.has_value()) << r.error().display();
      for (const auto& rel : inside) {
        EXPECT_TRUE(f.server_stat("/P/" + rel).has_value()) << rel;
        EXPECT_TRUE(f.base_row("p", rel).has_value()) << rel;
      }
      EXPECT_FALSE(f.logged("locked/new.txt", "error"));
      const auto problems = f.problems();
      ASSERT_EQ(problems.size(), 1u);
      EXPECT_EQ(problems[0].first, c.shown_at);
      EXPECT_TRUE(problems[0].second.starts_with(engine::kCantReadHere)) << problems[0].second;
    }
    ASSERT_EQ(::chmod(locked.c_str(), 0755), 0);
    auto r = f.whole_pass();
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(slurp(locked / "new.txt"), "made elsewhere");
    for (const auto& rel : inside) EXPECT_TRUE(f.server_stat("/P/" + rel).has_value()) << rel;
    EXPECT_TRUE(f.problems().empty());
  }
}

// A change on the server that reaches into a folder here that can't be read waits for it: its
// parent deleted, an item moved into it or out of it. Nothing here is trashed or moved meanwhile;
// once the folder can be read, the change is made.
TEST_F(Pass, AServerChangeReachingIntoWhatCantBeReadWaitsForIt) {
  struct Case {
    const char* what;
    void (*change)(Pass&);
    std::vector<std::string> after;  // the local files once it can be read
  } cases[] = {
      {"its parent deleted", [](Pass& f) { f.server_delete("/P/top"); }, {"x.txt"}},
      {"a file moved into it", [](Pass& f) { f.server_move("/P/x.txt", "/P/top/locked"); },
       {"top/b.txt", "top/locked/in.txt", "top/locked/x.txt"}},
      {"a file moved out of it", [](Pass& f) { f.server_move("/P/top/locked/in.txt", "/P"); },
       {"in.txt", "top/b.txt", "x.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    struct Fresh : Pass {
      void TestBody() override {}
    } f;
    ASSERT_NO_FATAL_FAILURE(f.synced({"top/b.txt", "top/locked/in.txt", "x.txt"}));
    c.change(f);
    ASSERT_TRUE(f.engine().read_changes().has_value());
    const auto locked = f.local("p") / "top" / "locked";
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    {
      test::WithoutFileOverride unprivileged;
      struct ::stat st {};
      if (::lstat((locked / "in.txt").c_str(), &st) == 0) {
        ::chmod(locked.c_str(), 0755);
        GTEST_SKIP() << "can't make a folder unreadable here: privileges to bypass permissions can't be dropped";
      }
      auto r = f.whole_pass();
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_TRUE(f.engine().retries.empty());  // nothing tried in vain meanwhile
    }
    ASSERT_EQ(::chmod(locked.c_str(), 0755), 0);
    EXPECT_TRUE(std::filesystem::exists(f.local("p") / "x.txt"));
    EXPECT_TRUE(std::filesystem::exists(f.local("p") / "top" / "b.txt"));
    EXPECT_EQ(slurp(locked / "in.txt"), "content of top/locked/in.txt");

    auto r = f.whole_pass();
    ASSERT_TRUE(r.has_value()) << r.error().display();
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(f.local("p")))
      if (e.is_regular_file()) files.push_back(std::filesystem::relative(e.path(), f.local("p")).string());
    std::ranges::sort(files);
    EXPECT_EQ(files, c.after);
    EXPECT_TRUE(f.problems().empty());
  }
}

}  // namespace
}  // namespace vesk
