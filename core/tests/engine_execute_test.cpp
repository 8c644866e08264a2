// Engine::execute over real folders and the fake server: moves both ways, folder creation on
// either side, deletions to the server's recycle bin and to the trash folder, forgets, and the
// names the server answers with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "engine/actions/execute.hpp"
#include "support/action_fixture.hpp"
#include "support/file_caps.hpp"

namespace vesk::testing {
namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// A named type instead of a bare alias, so that helpers and case lambdas can take the running test
// by reference and a loop can derive from it to build a fresh fixture for each case.
struct Execute : ActionFixture {};

// ---- LocalMove --------------------------------------------------------------------------------

TEST_F(Execute, LocalMoveOntoAnItemMadeAfterTheScanFailsAndKeepsBoth) {
  write_local("p", "a.txt", "mine");
  const Entry f = server_write("/sync/a.txt", "mine");
  synced("a.txt", known("/sync/a.txt"));
  server_rename("/sync/a.txt", "b.txt");
  known("/sync/b.txt");
  // The view is taken before b.txt is written here, so the action runs on a scan in which its
  // destination is still free. The clash can then be found only by looking at the disk during the
  // move.
  const Gathered seen = view();
  write_local("p", "b.txt", "made meanwhile");

  auto o = run(Action::LocalMove{"a.txt", "b.txt"}, seen);
  EXPECT_THAT(outcome_text(o), HasSubstr("failed: renaming a.txt to b.txt: b.txt already exists"));
  EXPECT_EQ(read_local("a.txt"), "mine");
  EXPECT_EQ(read_local("b.txt"), "made meanwhile");
  EXPECT_EQ(base_rels("p"), std::vector<std::string>{"a.txt"});
  // The row must stay at the old path with the old id, or the failed move would be remembered as
  // done while the file is still at a.txt.
  EXPECT_EQ(base_row("p", "a.txt")->item_id, f.id);
}

// Three shapes of the same move: a change of letter case alone, a move into a folder that does not
// exist here yet, and a destination with no row in the remote table. The last must succeed too, so
// the move can't depend on that row.
TEST_F(Execute, LocalMoveFollowsTheServerAndMovesTheRowsOfItsItem) {
  struct Case {
    std::string to;
    bool server_row;  // the destination's server row is known
  };
  for (const Case& c : {Case{"A.txt", true}, Case{"sub/b.txt", true}, Case{"b.txt", false}}) {
    SCOPED_TRACE(c.to);
    std::filesystem::remove_all(local("p"));
    std::filesystem::create_directories(local("p"));
    // Rows from the previous case would otherwise show up in the exact comparison of base_rels
    // below.
    ASSERT_TRUE(engine().state.base_delete_under("p", ""));
    write_local("p", "a.txt", "x");
    const Entry f = server_write("/sync/a.txt", "x");
    synced("a.txt", known("/sync/a.txt"));
    // The folder is made on the server alone. The local pair was just recreated with nothing but
    // a.txt, so for sub/b.txt the move has to make sub here by itself.
    if (c.to.find('/') != std::string::npos) server_mkdir("/sync/sub");
    (void)server.store().move(f.id, model::parent_rel("/sync/" + c.to));
    (void)server.store().rename(f.id, model::base_name(c.to));
    if (c.server_row) known("/sync/" + c.to);

    auto o = run(Action::LocalMove{"a.txt", c.to});
    EXPECT_EQ(outcome_text(o), "done");
    EXPECT_FALSE(local_exists("a.txt"));
    EXPECT_EQ(read_local(c.to), "x");
    EXPECT_EQ(base_rels("p"), std::vector<std::string>{c.to});
    EXPECT_EQ(last_activity(), "move " + c.to + ": Renamed from a.txt (changed on the server)");
    // Leftovers of a cut rename are named "." + name + ".vesk-rename", so for A.txt this is the
    // name that must not remain after a finished move.
    EXPECT_FALSE(local_exists(".A.txt.vesk-rename"));
    (void)server.store().remove(f.id);
  }
}

// ---- RemoteMove -------------------------------------------------------------------------------

TEST_F(Execute, RemoteMoveIntoMissingFoldersCreatesThemTopDownThenMoves) {
  const Entry f = server_write("/sync/f.txt", "x");
  mkdir_local("p", "x/y");
  write_local("p", "x/y/f.txt", "x");
  synced("f.txt", known("/sync/f.txt"));
  // A link where a folder is to be made is no synced folder.
  mkdir_local("p", "elsewhere");
  // The target is relative and is resolved against the link's own folder, so l points to the
  // elsewhere folder beside it, inside the pair.
  std::filesystem::create_directory_symlink("elsewhere", at("l"));
  // From here the request log holds the action's own calls alone, which lets the counts and the
  // exact order below be checked.
  server.clear_requests();

  auto o = run(Action::RemoteMove{f.id, "f.txt", "x/y/f.txt"});
  EXPECT_EQ(outcome_text(o), "done");
  const auto mkdirs = server.requests_to("/api/v1/files/mkdir");
  ASSERT_EQ(mkdirs.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(mkdirs[0].body)["name"], "x");
  // The second request names /sync/x as its parent, so x has to exist first. Made in the other
  // order, x/y would have no folder to go into.
  EXPECT_EQ(nlohmann::json::parse(mkdirs[1].body)["parentPath"], "/sync/x");
  EXPECT_EQ(file_ops(), (std::vector<std::string>{"/api/v1/files/mkdir", "/api/v1/files/mkdir", "/api/v1/files/move"}));
  EXPECT_EQ(server_stat("/sync/x/y/f.txt")->id, f.id);
  // The folders made on the way get synced rows as well as the file, because they now exist on
  // both sides. Without the rows the next comparison would see them as unknown.
  EXPECT_EQ(base_rels("p"), (std::vector<std::string>{"x", "x/y", "x/y/f.txt"}));
  EXPECT_EQ(base_row("p", "x")->kind, ItemKind::Dir);
  EXPECT_EQ(remote_row("/sync/x/y/f.txt")->id, f.id);
  EXPECT_EQ(last_activity(), "move x/y/f.txt: Renamed from f.txt on the server");

  server.clear_requests();
  // Written through the real folder, the file can also be reached as l/g.txt, which is the
  // destination the action is given.
  write_local("p", "elsewhere/g.txt", "g");
  const Entry g = server_write("/sync/g.txt", "g");
  known("/sync/g.txt");
  EXPECT_EQ(outcome_text(run(Action::RemoteMove{g.id, "g.txt", "l/g.txt"})), "done");
  // The folder l is still made on the server and the file lands in it; what differs from x above
  // is that l gets no synced row.
  EXPECT_TRUE(server_stat("/sync/l/g.txt"));
  EXPECT_FALSE(base_row("p", "l")) << "a symbolic link was recorded as a synced folder";
}

// The user deletes the move's new folder after the scan: the folders made for the move on the
// server are recorded all the same (the next pass takes the deletion there instead of bringing
// them back here). A folder another device made first is the server's and stays unrecorded.
TEST_F(Execute, RemoteMoveIntoAFolderDeletedSinceTheScanRecordsTheFoldersItMade) {
  struct Case {
    std::string name;
    std::string deleted;
    bool made_elsewhere;  // the server already holds d/sub, unknown to the remote table
    // For a folder another device made, the expected rows hold d but not d/sub: d is still here
    // and on the server, while d/sub is gone here and was not made by this move.
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {"the folder", "d/sub", false, {"d", "d/sub", "d/sub/f.txt"}},
      {"the folder above it too", "d", false, {"d", "d/sub", "d/sub/f.txt"}},
      {"a folder another device made", "d/sub", true, {"d", "d/sub/f.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fixture object of its own, so nothing carries over between them. TestBody
    // is pure virtual in gtest and needs a body before the type can be created by hand. gtest does
    // not call SetUp on such an object, so construction alone has to make it usable.
    struct Fresh : Execute {
      void TestBody() override {}
    } f;
    const Entry file = f.server_write("/sync/f.txt", "x");
    f.synced("f.txt", f.known("/sync/f.txt"));
    // There is deliberately no known() call for this folder: the remote table doesn't hold it, and
    // the move has to find out during its requests that it is already there.
    if (c.made_elsewhere) f.server_mkdir("/sync/d/sub");
    f.write_local("p", "d/sub/f.txt", "x");
    // The scan still sees d/sub/f.txt. The removal after it plays the user's deletion between
    // planning and execution.
    const Gathered seen = f.view();
    std::filesystem::remove_all(f.at(c.deleted));

    EXPECT_EQ(outcome_text(f.run(Action::RemoteMove{file.id, "f.txt", "d/sub/f.txt"}, seen)), "done");
    EXPECT_EQ(f.base_rels("p"), c.rows);
    EXPECT_FALSE(f.local_exists("d/sub")) << "nothing is made here";
  }
}

// A new parent needs a move request and a new name needs a rename request, in that order when both
// change. a/f.txt to b/g.txt sends both, to b/f.txt the move alone, to a/g.txt the rename alone. A
// change of letter case, a/F.txt, counts as a new name.
TEST_F(Execute, RemoteMoveSendsMoveThenRenameOrTheRenameAlone) {
  struct Case {
    std::string from, to;
    std::vector<std::string> ops;
  };
  const std::vector<Case> cases = {
      {"a/f.txt", "b/g.txt", {"/api/v1/files/move", "/api/v1/files/rename"}},
      {"a/f.txt", "b/f.txt", {"/api/v1/files/move"}},
      {"a/f.txt", "a/g.txt", {"/api/v1/files/rename"}},
      {"a/f.txt", "a/F.txt", {"/api/v1/files/rename"}},
  };
  server_mkdir("/sync/b");
  known("/sync/b");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    const Entry f = server_write("/sync/" + c.from, "x");
    known("/sync/" + c.from);
    known("/sync/a");
    write_local("p", c.to, "x");
    server.clear_requests();

    EXPECT_EQ(outcome_text(run(Action::RemoteMove{f.id, c.from, c.to})), "done");
    // The whole list is compared, so an extra request such as a needless mkdir of the known folder
    // b fails the case as much as a wrong order does.
    EXPECT_EQ(file_ops(), c.ops);
    EXPECT_EQ(server_stat("/sync/" + c.to)->id, f.id);
    EXPECT_EQ(remote_row("/sync/" + c.to)->id, f.id) << "the last answer's entry is stored";
    std::filesystem::remove(at(c.to));
    (void)server.store().remove(f.id);
  }
}

TEST_F(Execute, RemoteMoveTakesAFolderAnotherDeviceMadeFirst) {
  const Entry f = server_write("/sync/f.txt", "x");
  known("/sync/f.txt");
  const Entry x = server_mkdir("/sync/x");  // not in the remote table yet
  mkdir_local("p", "x");
  write_local("p", "x/f.txt", "x");
  EXPECT_EQ(outcome_text(run(Action::RemoteMove{f.id, "f.txt", "x/f.txt"})), "done");
  // One stat is enough to learn about the folder that the remote table lacks. After it, the remote
  // row and the synced row both carry the id of the folder already there, not of a second one.
  EXPECT_EQ(server.requests_to("/api/v1/files/stat").size(), 1u);
  EXPECT_EQ(remote_row("/sync/x")->id, x.id);
  EXPECT_EQ(base_row("p", "x")->item_id, x.id);
  EXPECT_EQ(server_stat("/sync/x/f.txt")->id, f.id);
}

TEST_F(Execute, RemoteMoveFailsWhenAMissingFolderCantBeMade) {
  struct Case {
    std::string name;
    fake::Fault fault;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a file holds the name", fake::Fault::error(409, "conflict", "the name is taken"),
       "failed: the name is taken"},
      {"parent missing", fake::Fault::error(404, "not_found", "no such folder"), "failed: no such folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Entry f = server_write("/sync/f.txt", "x");
    known("/sync/f.txt");
    // Both cases get their mkdir answer from the injected fault. The file at /sync/x only makes
    // the server's real contents agree with the 409.
    if (c.fault.status == 409) server_write("/sync/x", "a file");
    server.inject("POST", "/api/v1/files/mkdir", c.fault);
    EXPECT_EQ(outcome_text(run(Action::RemoteMove{f.id, "f.txt", "x/f.txt"})), c.expected);
    EXPECT_EQ(server_stat("/sync/f.txt")->id, f.id) << "nothing moved";
    server.clear_faults();
    (void)server.store().remove(f.id);
    // The file that held the name must go too, or the next case would start with /sync/x taken.
    if (auto x = server_stat("/sync/x")) (void)server.store().remove(x->id);
  }
}

// A move and a rename cut in between (a stop, here a failed rename) leave the item at a place of
// neither side; the next pass finishes the move, or takes it back when the item moved on here.
TEST_F(Execute, RemoteMoveCutBetweenItsRequestsIsFinishedOrTakenBack) {
  struct Case {
    std::string name;
    std::string moved_on_to;  // where the user moved the item meanwhile ("" = left at b/g.txt)
    bool another_at_destination;  // and put another file at b/g.txt
    // Where the item must be on the server after the resume; row_ends is the same place as a path
    // inside the pair, for the synced row.
    std::string server_ends;
    std::string row_ends;
  };
  const std::vector<Case> cases = {
      {"still at its destination", "", false, "/sync/b/g.txt", "b/g.txt"},
      {"moved on here since", "h.txt", false, "/sync/a/f.txt", "a/f.txt"},
      {"moved on, another file in its place", "h.txt", true, "/sync/a/f.txt", "a/f.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(local("p"));
    std::filesystem::create_directories(local("p"));
    ASSERT_TRUE(engine().state.base_delete_under("p", ""));
    known("/sync");
    known(server_mkdir("/sync/a").path);
    known(server_mkdir("/sync/b").path);
    mkdir_local("p", "b");
    write_local("p", "a/f.txt", "x");
    const Entry f = server_write("/sync/a/f.txt", "x");
    synced("a/f.txt", known("/sync/a/f.txt"));
    std::filesystem::rename(at("a/f.txt"), at("b/g.txt"));
    // The move request succeeds and the rename after it gets the 500, so the item ends up in its
    // new folder under its old name: /sync/b/f.txt, neither a/f.txt nor b/g.txt.
    server.inject("POST", "/api/v1/files/rename", fake::Fault::error(500, "internal", "cut"));
    EXPECT_THAT(outcome_text(run(Action::RemoteMove{f.id, "a/f.txt", "b/g.txt"})), HasSubstr("failed"));
    ASSERT_EQ(server_stat("/sync/b/f.txt")->id, f.id) << "the move went, the rename not";
    server.clear_faults();
    if (!c.moved_on_to.empty()) std::filesystem::rename(at("b/g.txt"), at(c.moved_on_to));
    // Something exists at b/g.txt again, but it isn't the moved item. Finding a file at the
    // destination is therefore not enough to finish the move; it has to be the same file.
    if (c.another_at_destination) write_local("p", "b/g.txt", "another");

    // Finishing renames b/f.txt to b/g.txt. Taking back returns the item to a/f.txt, which puts
    // the server and the synced row at the same place again, with the item's id unchanged.
    ASSERT_TRUE(engine().resume_remote_move(pc()));
    const auto ends = server_stat(c.server_ends);
    ASSERT_TRUE(ends) << "nothing at " << c.server_ends;
    EXPECT_EQ(ends->id, f.id);
    EXPECT_EQ(remote_row(c.server_ends)->id, f.id);
    EXPECT_EQ(base_row("p", c.row_ends)->item_id, f.id);
    // The unfinished move is noted in the state's meta table under the pair's id. If the note
    // outlived the settlement, a later resume would act on a move that is already over.
    EXPECT_FALSE(engine().state.meta("pending_move:p")) << "the note is gone once settled";
    server.clear_requests();
    ASSERT_TRUE(engine().resume_remote_move(pc()));
    // A second resume has to be free of requests, since without a note there is nothing to ask the
    // server about.
    EXPECT_TRUE(server.requests().empty()) << "nothing left to resume";
    // Both folders go with whatever the case left in them, so the next one starts from the same
    // server tree.
    for (const char* dir : {"/sync/a", "/sync/b"})
      if (auto d = server_stat(dir)) (void)server.store().remove(d->id);
  }
}

// ---- Folders ----------------------------------------------------------------------------------

TEST_F(Execute, RemoteMkdirOutcomes) {
  server_mkdir("/sync/there");
  server_write("/sync/file", "a file");
  mkdir_local("p", "new");
  mkdir_local("p", "there");
  mkdir_local("p", "file");
  mkdir_local("p", "missing/new");
  struct Case {
    std::string rel;
    std::string expected;
  };
  // A folder already on the server counts as success and its id is taken over. A file under the
  // name or a missing parent gives "not ready" instead of "failed", and neither leaves a synced
  // row that would claim the folder is on both sides.
  for (const Case& c : {Case{"new", "done"}, Case{"there", "done"},
                        Case{"file", "not ready: a file with this name exists on the server"},
                        Case{"missing/new", "not ready: the parent folder is missing on the server"}}) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(outcome_text(run(Action::RemoteMkdir{c.rel})), c.expected);
    const bool made = c.expected == "done";
    EXPECT_EQ(base_row("p", c.rel).has_value(), made);
    if (made) {
      EXPECT_EQ(base_row("p", c.rel)->item_id, server_id("/sync/" + c.rel));
      EXPECT_EQ(remote_row("/sync/" + c.rel)->kind, ItemKind::Dir);
    }
  }
}

TEST_F(Execute, LocalMkdirMakesTheFolderWithoutFollowingLinks) {
  const Entry d = server_mkdir("/sync/a/b/c");
  known("/sync/a/b/c");
  // Neither a nor a/b exists here, so one action has to make the whole chain down to c.
  EXPECT_EQ(outcome_text(run(Action::LocalMkdir{"a/b/c", d.id})), "done");
  EXPECT_TRUE(std::filesystem::is_directory(at("a/b/c")));
  EXPECT_EQ(base_row("p", "a/b/c")->kind, ItemKind::Dir);
  EXPECT_EQ(base_row("p", "a/b/c")->item_id, d.id);

  // A link in the folder's place, or on the way to it, is refused.
  dir.mkdir("outside");
  // Both links lead to a real folder outside the pair. l stands in the place of the folder itself
  // and m in the place of its parent, so both the last part of the path and the parts before it
  // are covered.
  std::filesystem::create_directory_symlink(dir.path("outside"), at("l"));
  std::filesystem::create_directory_symlink(dir.path("outside"), at("m"));
  const Entry l = server_mkdir("/sync/l");
  const Entry m = server_mkdir("/sync/m/n");
  known("/sync/l");
  known("/sync/m/n");
  EXPECT_THAT(outcome_text(run(Action::LocalMkdir{"l", l.id})), HasSubstr("failed"));
  EXPECT_THAT(outcome_text(run(Action::LocalMkdir{"m/n", m.id})), HasSubstr("failed"));
  EXPECT_FALSE(base_row("p", "l"));
  EXPECT_FALSE(base_row("p", "m/n"));
  // Had the link m been followed, n would have been made in here, outside the synced folder.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path("outside")));

}

TEST_F(Execute, LocalMkdirForAServerFolderGoneMeanwhileMakesNothing) {
  // The folder went on the server after the plan: nothing may stay here for the next pass to
  // upload again.
  struct Case {
    std::string rel;
    std::string top;  // the first folder it would make
  };
  for (const Case& c : {Case{"z", "z"}, Case{"y/z", "y"}}) {
    SCOPED_TRACE(c.rel);
    // The id matches no server folder, and the action has to notice that before it touches the
    // disk.
    EXPECT_EQ(outcome_text(run(Action::LocalMkdir{c.rel, "no-such-id"})), "failed: unknown server folder");
    // The topmost folder is checked, not the full path: for y/z, an empty y left behind would
    // already be uploaded as new.
    EXPECT_FALSE(local_exists(c.top));
    EXPECT_FALSE(base_row("p", c.rel));
  }
}

// ---- Deletions --------------------------------------------------------------------------------

TEST_F(Execute, RemoteDeleteOfAnItemAlreadyGoneStillDropsItsRows) {
  const Entry d = server_mkdir("/sync/d");
  server_write("/sync/d/x", "x");
  mkdir_local("p", "d");
  write_local("p", "d/x", "x");
  // The first deletion drops the rows, so they are put back before the second. The server still
  // holds d at that point because the injected 404 answered in place of a real deletion.
  auto sync_rows = [&] {
    synced("d", known("/sync/d"));
    synced("d/x", known("/sync/d/x"));
  };
  sync_rows();
  server.inject("POST", "/api/v1/files/delete", fake::Fault::error(404, "not_found", "gone"));
  // A 404 means the wanted state is already reached, so it counts as done and the rows go, for the
  // folder and for everything under it.
  EXPECT_EQ(outcome_text(run(Action::RemoteDelete{"d", d.id})), "done");
  EXPECT_TRUE(base_rels("p").empty());
  EXPECT_FALSE(remote_row("/sync/d/x"));
  EXPECT_EQ(last_activity(), "delete d: Deleted on the server (in its recycle bin)");

  sync_rows();
  server.inject("POST", "/api/v1/files/delete", fake::Fault::error(500, "oops", "broken"));
  EXPECT_EQ(outcome_text(run(Action::RemoteDelete{"d", d.id})), "failed: broken");
  // With any doubt about the server's state the rows stay, so the deletion can be tried again.
  EXPECT_EQ(base_rels("p"), (std::vector<std::string>{"d", "d/x"}));

  // The injected error was used up by the previous call, so this request reaches the fake server
  // and really deletes the folder.
  EXPECT_EQ(outcome_text(run(Action::RemoteDelete{"d", d.id})), "done");
  EXPECT_FALSE(server_stat("/sync/d"));
  EXPECT_TRUE(base_rels("p").empty());
  EXPECT_TRUE(std::filesystem::exists(at("d/x"))) << "the local copy is not touched";
}

// Another file put in rel's place, with the old one's size and time.
void replace_keeping_stamp(Execute& t, const std::string& rel, std::string_view content) {
  // The content passed in must be as long as the old one for the size to match: "other" takes the
  // place of "other", and "y" of "x".
  struct ::stat st {};
  ::lstat(t.at(rel).c_str(), &st);
  // Written beside the old one while it still exists, so it is another file.
  t.write_local("p", rel + ".new", content);
  // Both times are copied with their nanoseconds, so a comparison of size and modification time
  // alone finds no difference. What still gives the swap away is that it is another file on disk.
  const struct ::timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, t.at(rel + ".new").c_str(), times, 0);
  // The rename replaces the old file in one step, the way many editors save.
  std::filesystem::rename(t.at(rel + ".new"), t.at(rel));
}

TEST_F(Execute, LocalDeleteTrashesOnlyWhatTheScanSaw) {
  struct Case {
    std::string name;
    std::string rel;
    // Runs between the scan and the deletion, in the place of a user or program changing the item
    // in that gap.
    std::function<void(Execute&)> after_scan;
    bool trashed;
  };
  const std::vector<Case> cases = {
      {"unchanged file", "f.txt", [](Execute&) {}, true},
      {"unchanged folder", "d", [](Execute&) {}, true},
      {"file edited", "f.txt", [](Execute& t) { t.write_local("p", "f.txt", "edited after the scan"); }, false},
      {"file replaced, same size and time", "f.txt", [](Execute& t) { replace_keeping_stamp(t, "f.txt", "other"); },
       false},
      {"file became an empty folder", "f.txt",
       [](Execute& t) {
         std::filesystem::remove(t.at("f.txt"));
         std::filesystem::create_directory(t.at("f.txt"));
       },
       false},
      {"folder gained a file", "d", [](Execute& t) { t.write_local("p", "d/new.txt", "new"); }, false},
      {"file in folder edited", "d", [](Execute& t) { t.write_local("p", "d/x.txt", "longer now"); }, false},
      {"file in folder replaced, same size and time", "d",
       [](Execute& t) { replace_keeping_stamp(t, "d/x.txt", "y"); }, false},
      {"folder became a file", "d",
       [](Execute& t) {
         // The type changes under the same name. The deletion must not take the new file for the
         // folder the scan saw.
         std::filesystem::remove_all(t.at("d"));
         t.write_local("p", "d", "a file");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The trash is emptied first, so the count further down covers this case alone.
    for (const auto& e : std::filesystem::directory_iterator(trash_dir())) std::filesystem::remove_all(e.path());
    write_local("p", "f.txt", "other");
    write_local("p", "d/x.txt", "x");
    // Only the item under test gets a synced row; for the folder d the row is for d itself, not
    // for d/x.txt inside it.
    synced(c.rel, entry_at("id-" + c.rel, "/sync/" + c.rel, c.rel == "d" ? ItemKind::Dir : ItemKind::File));
    const Gathered seen = view();
    c.after_scan(*this);

    auto o = run(Action::LocalDelete{c.rel}, seen);
    if (c.trashed) {
      EXPECT_EQ(outcome_text(o), "done");
      EXPECT_FALSE(local_exists(c.rel));
      // The folder goes to the trash whole, so d with its x.txt counts as one item, just like the
      // single file.
      EXPECT_EQ(trashed().size(), 1u);
      EXPECT_FALSE(base_row("p", c.rel));
      EXPECT_EQ(last_activity(), "trash " + c.rel + ": Deleted on the server: moved to the Recycle Bin");
    } else {
      // A changed item is put off, not reported as a failure. The file, its row and the trash all
      // stay as they were, so the edit made after the scan is not lost.
      EXPECT_EQ(outcome_text(o), "not ready: changed while syncing");
      EXPECT_TRUE(local_exists(c.rel));
      EXPECT_TRUE(trashed().empty());
      EXPECT_TRUE(base_row("p", c.rel));
    }
    std::filesystem::remove_all(at(c.rel));
    ASSERT_TRUE(engine().state.base_delete_under("p", ""));
  }
}

// A deletion whose item the trash refuses fails and keeps the synced row: without it the file
// still here would read as new and go back to the server.
TEST_F(Execute, LocalDeleteTheTrashRefusesKeepsTheRow) {
  write_local("p", "f.txt", "x");
  synced("f.txt", entry_at("id-f", "/sync/f.txt"));
  dir.write("blocker", "a file where the trash folder's parent should be");
  // A folder can't be made below a plain file, whatever the user's rights, so the trash fails here
  // even when the tests run as root.
  engine().options.trash_dir = dir.path("blocker") / "trash";

  EXPECT_THAT(outcome_text(run(Action::LocalDelete{"f.txt"})), HasSubstr("failed"));
  EXPECT_EQ(read_local("f.txt"), "x");
  EXPECT_TRUE(base_row("p", "f.txt"));
}

// A folder inside that can't be read since the scan may hold anything by now: the deletion waits.
TEST_F(Execute, LocalDeleteWaitsForAFolderInsideThatCantBeRead) {
  write_local("p", "d/x.txt", "x");
  write_local("p", "d/sub/y.txt", "y");
  synced("d", entry_at("id-d", "/sync/d", ItemKind::Dir));
  const Gathered seen = view();
  // The mode changes after the scan, so the scan knows y.txt while the later check can no longer
  // look into d/sub.
  ASSERT_EQ(::chmod(at("d/sub").c_str(), 0), 0);
  {
    // Root and similar privileges ignore file modes. They are given up for this block only, so
    // that mode 0 really shuts the folder.
    test::WithoutFileOverride unprivileged;
    struct ::stat st {};
    // If y.txt can still be examined, the mode has no effect here and the check below would prove
    // nothing. The mode is put back before the skip so that the folder can be cleaned up.
    if (::lstat(at("d/sub/y.txt").c_str(), &st) == 0) {
      ::chmod(at("d/sub").c_str(), 0755);
      GTEST_SKIP() << "can't make a folder unreadable here: privileges to bypass permissions can't be dropped";
    }
    EXPECT_EQ(outcome_text(run(Action::LocalDelete{"d"}, seen)), "not ready: changed while syncing");
  }
  // Without search permission on d/sub, the check that y.txt still exists would fail although the
  // file is there.
  ASSERT_EQ(::chmod(at("d/sub").c_str(), 0755), 0);
  EXPECT_TRUE(local_exists("d/sub/y.txt"));
  EXPECT_TRUE(trashed().empty());
  EXPECT_TRUE(base_row("p", "d"));
}

TEST_F(Execute, LocalDeleteOfAnItemAlreadyGoneOnlyDropsItsRows) {
  synced("gone", entry_at("g", "/sync/gone", ItemKind::Dir));
  synced("gone/x", entry_at("gx", "/sync/gone/x"));
  // Nothing is on disk under this name, so there is nothing to compare or to move. The action
  // still succeeds and drops the row of the folder and of the item below it, while the trash stays
  // empty.
  EXPECT_EQ(outcome_text(run(Action::LocalDelete{"gone"})), "done");
  EXPECT_TRUE(base_rels("p").empty());
  EXPECT_TRUE(trashed().empty());
  EXPECT_EQ(last_activity(), "trash gone: Deleted on the server: moved to the Recycle Bin");
}

TEST_F(Execute, ForgetDropsTheRowsAndProblemsAndHoldsDoNothing) {
  synced("a", entry_at("a", "/sync/a", ItemKind::Dir));
  synced("a/b", entry_at("b", "/sync/a/b"));
  synced("c", entry_at("c", "/sync/c"));
  EXPECT_EQ(outcome_text(run(Action::Problem{"c", "why"})), "done");
  EXPECT_EQ(outcome_text(run(Action::HoldDeletes{3})), "done");
  EXPECT_EQ(base_rels("p").size(), 3u);
  // Counted after the problem and the hold, so that the comparison below covers the forget alone.
  const auto entries = engine().activity.size();
  // Forgetting a folder takes the rows below it along: a and a/b go, c stays.
  EXPECT_EQ(outcome_text(run(Action::Forget{"a"})), "done");
  EXPECT_EQ(base_rels("p"), std::vector<std::string>{"c"});
  EXPECT_EQ(engine().activity.size(), entries) << "a forget logs nothing";
}

// ---- Names the server chose -------------------------------------------------------------------

TEST_F(Execute, HostileServerNamesMoveNothing) {
  struct Case {
    std::string name;
    std::string server_name;
    std::string expected;
  };
  const std::string nfd = "cafe\xcc\x81.txt";  // "café.txt" decomposed
  const std::vector<Case> cases = {
      {"dot-dot", "..", "failed"},
      {"slash", "../../evil.txt", "failed"},
      {"nested", "a/b", "failed"},
      {"nul", std::string("x\0y", 3), "failed"},
      {"empty", "", "failed"},
      {"decomposed form of the same name", nfd, "done"},
  };
  // Taken while the pair is still empty. Each case removes its own files, so the snapshot at the
  // end of the loop can be compared with this one directly.
  const auto before = everything();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string nfc = "caf\xc3\xa9.txt";
    write_local("p", "old.txt", "x");
    const Entry f = server_write("/sync/old.txt", "x");
    known("/sync/old.txt");
    // The real entry with only its name and path swapped, so id and content agree with the file
    // and the name is the one thing left to refuse.
    Entry answer = f;
    answer.name = c.server_name;
    answer.path = "/sync/" + c.server_name;
    server.inject("POST", "/api/v1/files/rename",
                  fake::Fault::respond(200, nlohmann::json{{"item", fake::entry_json(answer)}}.dump()));
    // The user's rename as it looks on disk: the new name is there and the old one is removed just
    // below.
    write_local("p", nfc, "x");
    std::filesystem::remove(at("old.txt"));

    EXPECT_THAT(outcome_text(run(Action::RemoteMove{f.id, "old.txt", nfc})), HasSubstr(c.expected));
    EXPECT_EQ(read_local(nfc), "x");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(local("p"))) names.push_back(e.path().filename());
    // Names are compared byte by byte. When the server answers with the decomposed spelling the
    // move is accepted, yet the local file must keep its composed name and no twin may appear.
    EXPECT_EQ(names, std::vector<std::string>{nfc}) << "nothing else appeared in the pair";
    std::filesystem::remove(at(nfc));
    server.clear_faults();
    (void)server.store().remove(f.id);
  }
  EXPECT_EQ(everything(), before) << "something was written outside the pair";

  // A folder the server made under a name that can't be used here.
  mkdir_local("p", "docs");
  // A folder named ".." would resolve to the parent of the synced folder, so the answer is refused
  // while the local docs folder stays.
  Entry made;
  made.id = "d1";
  made.name = "..";
  made.path = "/sync/..";
  made.kind = ItemKind::Dir;
  server.inject("POST", "/api/v1/files/mkdir",
                fake::Fault::respond(200, nlohmann::json{{"item", fake::entry_json(made)}}.dump()));
  EXPECT_THAT(outcome_text(run(Action::RemoteMkdir{"docs"})), HasSubstr("failed"));
  EXPECT_TRUE(std::filesystem::is_directory(at("docs")));
}

TEST_F(Execute, RelsThatLeaveThePairAreRefused) {
  write_local("p", "a.txt", "x");
  const Entry d = server_mkdir("/sync/d");
  known("/sync/d");
  const auto before = everything();
  // "" and "/" name the pair's folder itself, which is no item to move or make.
  const std::vector<std::string> rels = {"../evil", "d/../../evil", "./evil", "", "/", std::string("ev\0il", 5)};
  for (const std::string& rel : rels) {
    SCOPED_TRACE(rel);
    EXPECT_THAT(outcome_text(run(Action::LocalMove{"a.txt", rel})), HasSubstr("failed"));
    // The id belongs to a folder the server really has, so the failure comes from the path and not
    // from an unknown id.
    EXPECT_THAT(outcome_text(run(Action::LocalMkdir{rel, d.id})), HasSubstr("failed"));
    EXPECT_EQ(read_local("a.txt"), "x");
  }
  EXPECT_EQ(everything(), before);
}

// ---- Leftovers of a rename cut short ----------------------------------------------------------

TEST_F(Execute, LeftoversOfACutRenameGoBackOrWaitForTheUser) {
  // The three leftovers differ in whether their old name is free: docs/Notes.txt is, Taken.txt is
  // held by another file, and the last is held under a different spelling.
  write_local("p", "docs/.Notes.txt.vesk-rename", "notes");
  write_local("p", ".Taken.txt.vesk-rename", "mine");
  write_local("p", "Taken.txt", "another");
  // The name back is held under its decomposed spelling: putting the leftover back would make a
  // second item of the same name.
  write_local("p", ".Caf\u00e9.txt.vesk-rename", "mine too");
  write_local("p", "Cafe\u0301.txt", "another too");
  EXPECT_FALSE(localfs::stat(local("p"), ".Taken.txt.vesk-rename", IgnoreRules::load(local("p"))))
      << "a leftover is never synced";

  const auto left = engine().restore_renames(pc(), "");
  // The result lists the leftovers that could not go back. The one in docs is missing from it
  // because it was restored, which also shows that the search goes down into subfolders.
  EXPECT_THAT(left, UnorderedElementsAre(".Taken.txt.vesk-rename", ".Caf\u00e9.txt.vesk-rename"));
  EXPECT_EQ(read_local("docs/Notes.txt"), "notes");
  EXPECT_FALSE(local_exists("docs/.Notes.txt.vesk-rename"));
  // Neither file may be overwritten: the leftover and the file holding its name are both the
  // user's content, and no choice between them is made here.
  EXPECT_EQ(read_local(".Taken.txt.vesk-rename"), "mine");
  EXPECT_EQ(read_local("Taken.txt"), "another");
  EXPECT_EQ(read_local(".Caf\u00e9.txt.vesk-rename"), "mine too");
  EXPECT_EQ(read_local("Cafe\u0301.txt"), "another too");
  EXPECT_FALSE(local_exists("Caf\u00e9.txt"));
  auto problems = engine().state.problems();
  ASSERT_TRUE(problems);
  // One problem for each leftover that stayed, and none for the restored one, so the user sees
  // just the names that need a decision.
  ASSERT_EQ(problems->size(), 2u);
  for (const auto& p : *problems) {
    EXPECT_THAT(p.rel, AnyOf(".Taken.txt.vesk-rename", ".Caf\u00e9.txt.vesk-rename"));
    EXPECT_EQ(p.reason, engine::kRenameLeftover);
  }
}

}  // namespace
}  // namespace vesk::testing
