// Engine::read_changes over real HTTP to the fake server: pages, failures, deletions, the reset of
// the server's history, and pages written by hand for what the fake server never answers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/activity.hpp"
#include "engine/passes/full_listing.hpp"
#include "support/engine_fixture.hpp"
#include "support/state_rows.hpp"
#include "util/log.hpp"

namespace vesk {
namespace {

using Paths = std::vector<std::string>;

Entry row(std::string id, std::string path) {
  Entry e;
  e.id = std::move(id);
  e.name = model::base_name(path);
  e.path = std::move(path);
  return e;
}

struct EngineFeed : testing::SyncFixture {
  // The pairs listed and their first scopes taken, so a test sees what the feed pushes.
  void listed() {
    auto r = engine().read_changes();
    ASSERT_TRUE(r) << r.error().display();
    for (auto& p : engine().pairs) p.scopes.clear();
    server.clear_requests();
  }
  std::size_t count(std::string_view path) { return server.requests_to(path).size(); }

  // A page of the feed as the server would send it.
  static std::string page(const std::vector<Entry>& changes, const std::vector<std::string>& deleted,
                          std::string_view cursor, bool has_more) {
    nlohmann::ordered_json j;
    j["changes"] = nlohmann::ordered_json::array();
    for (const auto& e : changes) j["changes"].push_back(e.to_json());
    j["deleted"] = deleted;
    j["hasMore"] = has_more;
    j["cursor"] = cursor;
    return j.dump();
  }
};

TEST_F(EngineFeed, NoCursorAndNoPairs) {
  start({});
  auto r = engine().read_changes();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(engine().wake);
  EXPECT_FALSE(engine().online);
  EXPECT_TRUE(server.requests().empty());
}

// A failure on the third page keeps what the first two brought and the position after them; the
// next call reads on from there.
TEST_F(EngineFeed, PagesWithAFailureOnTheThird) {
  server_mkdir("/P");
  start({{"p", "/P"}});
  listed();
  const std::string before = *meta("cursor");
  for (int i = 0; i < 2500; ++i) server_write("/P/f" + std::to_string(10000 + i));
  server.inject("GET", "/api/v1/changes", fake::Fault::error(500, "internal", "feed broke"), 1, 2);
  engine().wake = true;
  engine().online = false;

  auto r = engine().read_changes();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().http_status(), 500);
  EXPECT_EQ(count("/api/v1/changes"), 3u);
  EXPECT_EQ(remote_paths().size(), 1u + 2000u);
  EXPECT_NE(meta("cursor"), before);
  auto first_page = server.store().changes_since(before, 1000);
  ASSERT_TRUE(first_page);
  EXPECT_EQ(meta("cursor"), server.store().changes_since(first_page->cursor, 1000)->cursor);
  EXPECT_TRUE(engine().wake);
  EXPECT_FALSE(engine().online);
  EXPECT_EQ(rt("p").scopes.size(), 2000u);

  r = engine().read_changes();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(remote_paths().size(), 1u + 2500u);
  EXPECT_EQ(meta("cursor"), server.store().latest_cursor());
  EXPECT_FALSE(engine().wake);
  EXPECT_TRUE(engine().online);
}

// A deleted folder takes its rows with it and marks its place as a tree; a pair whose server
// folder it was is held.
TEST_F(EngineFeed, DeletedFolderMarksItsSubtree) {
  for (const char* p : {"/P/d/a", "/P/d/sub/b", "/P/keep"}) server_write(p);
  start({{"p", "/P"}, {"inner", "/P/d"}});
  listed();
  server_delete("/P/d");
  auto r = engine().read_changes();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(remote_paths(), (Paths{"/P", "/P/keep"}));
  EXPECT_EQ(rt("p").scopes, std::vector<Scope>{Scope::tree("d")});
  EXPECT_EQ(rt("inner").hold, Hold::remote_missing());
  EXPECT_TRUE(rt("inner").scopes.empty());
}

// The server forgot its history: the engine says so once, drops its copy and every listing
// record, lists every pair again and reads no page in that call.
TEST_F(EngineFeed, ResetOfTheHistory) {
  server_write("/P/a");
  server_write("/Q/b");
  start({{"p", "/P"}, {"q", "/Q"}});
  listed();
  ASSERT_TRUE(engine().state.remote_put(row("stale", "/P/stale")));
  ASSERT_TRUE(engine().state.remote_put(row("out", "/Z/x")));
  server_reset_history();
  server_write("/P/new");
  engine().wake = true;

  auto r = engine().read_changes();
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(engine().activity.size(), 1u);
  EXPECT_EQ(engine().activity.front().kind, "info");
  EXPECT_EQ(engine().activity.front().text, "Re-reading the server folders (the change history was reset)");
  EXPECT_EQ(engine().activity.front().pair, "");
  EXPECT_EQ(remote_paths(), (Paths{"/P", "/P/a", "/P/new", "/Q", "/Q/b"}));
  EXPECT_EQ(meta("enumerated:p"), "/P");
  EXPECT_EQ(meta("enumerated:q"), "/Q");
  EXPECT_EQ(meta("cursor"), server.store().latest_cursor());
  EXPECT_EQ(count("/api/v1/changes"), 1u);
  EXPECT_EQ(count("/api/v1/changes/latest"), 1u);  // the first listing's fresh position
  EXPECT_EQ(count("/api/v1/files/stat"), 2u);
  EXPECT_EQ(rt("p").scopes, std::vector<Scope>{Scope::whole()});
  EXPECT_EQ(rt("q").scopes, std::vector<Scope>{Scope::whole()});
  EXPECT_FALSE(engine().wake);
  EXPECT_TRUE(engine().online);
}

TEST_F(EngineFeed, OtherHttpErrorIsReturnedAsIs) {
  server_write("/P/a");
  start({{"p", "/P"}});
  listed();
  const auto rows = remote_paths();
  const auto cursor = meta("cursor");
  server.inject("GET", "/api/v1/changes", fake::Fault::error(404, "not_found", "no feed here"));
  auto r = engine().read_changes();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().http_status(), 404);
  EXPECT_EQ(remote_paths(), rows);
  EXPECT_EQ(meta("cursor"), cursor);
  EXPECT_TRUE(engine().activity.empty());
}

// A pair pointed at another server folder is listed again before the feed is read.
TEST_F(EngineFeed, PairPointedElsewhereIsListedFirst) {
  server_write("/P/a");
  server_write("/Q/b");
  start({{"p", "/P"}});
  listed();
  ASSERT_TRUE(engine().state.set_meta("enumerated:p", "/Q"));
  auto r = engine().read_changes();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(meta("enumerated:p"), "/P");
  auto reqs = server.requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs.front().path, "/api/v1/files/stat");
  EXPECT_EQ(reqs.back().path, "/api/v1/changes");
}

// A folder moved onto the place of a deleted one: its children take paths the deleted folder's
// children held. The page's deletions go first, so they can't take the moved-in rows along.
TEST_F(EngineFeed, DeletionsOfAPageGoBeforeItsChanges) {
  server_write("/P/d/x", "old");
  server_write("/P/m/x", "new");
  start({{"p", "/P"}});
  listed();
  const Entry d = *server_stat("/P/d"), old_x = *server_stat("/P/d/x"), new_x = *server_stat("/P/m/x");
  server_delete("/P/d");
  Entry m = server_rename("/P/m", "d");
  server.inject(
      "GET", "/api/v1/changes",
      fake::Fault::respond(200, page({m}, {d.id, old_x.id}, server.store().latest_cursor(), false)));

  auto r = engine().read_changes();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(remote_paths(), (Paths{"/P", "/P/d", "/P/d/x"}));
  ASSERT_TRUE(remote_row("/P/d/x"));
  EXPECT_EQ(remote_row("/P/d/x")->id, new_x.id);
  EXPECT_EQ(remote_row("/P/d")->id, m.id);
}

// A server that says more is to come without moving the position would keep the loop reading
// for ever: reading stops as if nothing more came.
TEST_F(EngineFeed, PositionThatDoesNotMoveEndsTheRead) {
  server_write("/P/a");
  start({{"p", "/P"}});
  listed();
  const std::string cursor = *meta("cursor");
  const Entry b = server_write("/P/b");
  std::vector<std::string> warnings;
  log::set_sink([&](log::Level level, std::string_view, std::string_view msg) {
    if (level == log::Level::Warn) warnings.emplace_back(msg);
  });
  // A few answers at most, so a loop that doesn't stop fails the test instead of hanging it.
  server.inject("GET", "/api/v1/changes", fake::Fault::respond(200, page({b}, {}, cursor, true)), 5);
  engine().wake = true;
  auto r = engine().read_changes();
  log::set_sink(nullptr);
  server.clear_faults();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(count("/api/v1/changes"), 1u);
  EXPECT_TRUE(remote_row("/P/b"));
  EXPECT_EQ(meta("cursor"), cursor);
  EXPECT_EQ(warnings.size(), 1u);
  EXPECT_FALSE(engine().wake);
  EXPECT_TRUE(engine().online);
}

// A folder moved into a pair from outside arrives as one change when the server reports the
// folder alone: what lies below it is listed, once, from its topmost new folder.
TEST_F(EngineFeed, FolderMovedInFromOutsideBringsItsContents) {
  server.store().set_moves_report_contents(false);
  for (const char* p : {"/Out/f/a", "/Out/f/sub/b", "/P/known/c"}) server_write(p);
  start({{"p", "/P"}});
  listed();
  server_move("/Out/f", "/P");
  server_rename("/P/known", "renamed");

  auto r = engine().read_changes();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(remote_paths(),
            (Paths{"/P", "/P/f", "/P/f/a", "/P/f/sub", "/P/f/sub/b", "/P/renamed", "/P/renamed/c"}));
  auto listings = server.requests_to("/api/v1/files");
  ASSERT_EQ(listings.size(), 2u);  // the folder and its one subfolder; the renamed one is known
  EXPECT_EQ(listings[0].param("path"), "/P/f");
  EXPECT_EQ(rt("p").scopes,
            (std::vector<Scope>{Scope::tree("f"), Scope::tree("known"), Scope::tree("renamed")}));
}

// Folders moved in together are listed side by side: every listing is asked for while the first
// is still unanswered, and each folder's contents land under it.
TEST_F(EngineFeed, FoldersMovedInTogetherAreListedSideBySide) {
  server.store().set_moves_report_contents(false);
  const Paths folders{"a", "b", "c"};
  for (const auto& f : folders) server_write("/Out/" + f + "/x");
  server_mkdir("/P");
  start({{"p", "/P"}});
  listed();
  for (const auto& f : folders) server_move("/Out/" + f, "/P");
  // Each listing is answered once released (20 s at most, so a read asking one at a time ends).
  server.inject("GET", "/api/v1/files", fake::Fault::delay(std::chrono::seconds(20)),
                static_cast<int>(folders.size()));

  std::optional<Result<void>> read;
  std::thread reader([&] { read = engine().read_changes(); });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (count("/api/v1/files") < folders.size() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::size_t asked = count("/api/v1/files");
  server.release_stalls();
  reader.join();
  EXPECT_EQ(asked, folders.size());
  ASSERT_TRUE(read && *read) << (read && !*read ? read->error().display() : "no result");
  EXPECT_EQ(remote_paths(), (Paths{"/P", "/P/a", "/P/a/x", "/P/b", "/P/b/x", "/P/c", "/P/c/x"}));
}

// A folder moved in whose listing fails `times` times with `fault`: the page stays unapplied and
// the position where it was, so the next read brings the folder and its contents together.
void folder_moved_in_is_read_again(EngineFeed& t, fake::Fault fault, int times) {
  t.server.store().set_moves_report_contents(false);
  t.server_write("/Out/f/a");
  t.server_mkdir("/P");
  t.start({{"p", "/P"}});
  t.listed();
  const auto cursor = t.meta("cursor");
  t.server_move("/Out/f", "/P");
  t.server.inject("GET", "/api/v1/files", std::move(fault), times);
  ASSERT_FALSE(t.engine().read_changes());
  EXPECT_EQ(t.remote_paths(), Paths{"/P"});
  EXPECT_EQ(t.meta("cursor"), cursor);
  auto r = t.engine().read_changes();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(t.remote_paths(), (Paths{"/P", "/P/f", "/P/f/a"}));
}

// A page failing while the contents of a folder moved in are listed.
TEST_F(EngineFeed, FolderMovedInWhoseListingFailsIsReadAgain) {
  folder_moved_in_is_read_again(*this, fake::Fault::error(500, "internal", "listing broke"), 1);
}

// Still there but unlistable, try after try: taken as gone, its contents, which no page names,
// would never reach the table.
TEST_F(EngineFeed, FolderMovedInThatStaysUnlistableIsReadAgain) {
  folder_moved_in_is_read_again(*this, fake::Fault::error(404, "not_found", "no such folder"), 3);
}

// A folder moved in whose place another folder the table knows took before its listing: the
// listing is of that other folder, whose rows the next page moves there. Stored under the new
// folder they would go when the next page deletes it.
TEST_F(EngineFeed, FolderMovedInAndReplacedBeforeItsListing) {
  server.store().set_moves_report_contents(false);
  server_write("/Out/f/a");
  server_write("/P/known/x");
  start({{"p", "/P"}});
  listed();
  const Entry f = server_move("/Out/f", "/P");
  const Entry known = *server_stat("/P/known"), x = *server_stat("/P/known/x");
  const std::string moved_in = server.store().latest_cursor();
  // The page telling of the move is read before another device puts the known folder in its place.
  ASSERT_TRUE(server.store().put_in_place_of(known.id, f.id));
  server.inject("GET", "/api/v1/changes", fake::Fault::respond(200, page({f}, {}, moved_in, false)), 1);

  log::set_sink([](log::Level, std::string_view, std::string_view) {});
  auto r = engine().read_changes();
  log::set_sink(nullptr);
  ASSERT_TRUE(r) << r.error().display();
  r = engine().read_changes();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(remote_paths(), (Paths{"/P", "/P/f", "/P/f/x"}));
  ASSERT_TRUE(remote_row("/P/f"));
  EXPECT_EQ(remote_row("/P/f")->id, known.id);
  ASSERT_TRUE(remote_row("/P/f/x"));
  EXPECT_EQ(remote_row("/P/f/x")->id, x.id);
}

// A folder that is gone again before its contents are listed doesn't hold the feed up: the
// page goes through and a later one reports the folder gone.
TEST_F(EngineFeed, FolderMovedInAndGoneBeforeItsListing) {
  server.store().set_moves_report_contents(false);
  server_write("/Out/f/a");
  server_mkdir("/P");
  start({{"p", "/P"}});
  listed();
  server_move("/Out/f", "/P");
  server.inject("GET", "/api/v1/files", fake::Fault::error(404, "not_found", "no such folder"));
  server.inject("GET", "/api/v1/files/stat", fake::Fault::error(404, "not_found", "no such item"));
  log::set_sink([](log::Level, std::string_view, std::string_view) {});
  auto r = engine().read_changes();
  log::set_sink(nullptr);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(remote_paths(), (Paths{"/P", "/P/f"}));
  EXPECT_EQ(meta("cursor"), server.store().latest_cursor());
}

// A folder below the one moved in goes while the contents are listed: the folder moved in is
// still there, so it is listed again rather than left empty. No page would ever name what lies
// in it, as the server reported the folder alone.
TEST_F(EngineFeed, FolderMovedInWhoseSubfolderGoesDuringItsListing) {
  server.store().set_moves_report_contents(false);
  server_write("/Out/f/a");
  server_write("/Out/f/in/b");
  server_mkdir("/P");
  start({{"p", "/P"}});
  listed();
  server_move("/Out/f", "/P");
  server.inject_for("GET", "/api/v1/files", "path", "/P/f/in", fake::Fault::error(404, "not_found", "no such folder"));
  auto r = engine().read_changes();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(remote_paths(), (Paths{"/P", "/P/f", "/P/f/a", "/P/f/in", "/P/f/in/b"}));
  EXPECT_EQ(meta("cursor"), server.store().latest_cursor());
}

// A change the table can't take keeps the position before its page: moving past it would lose
// the change for good. The next read, once the table takes it, brings it in.
TEST_F(EngineFeed, AChangeThatCantBeRecordedKeepsThePosition) {
  server_mkdir("/P");
  start({{"p", "/P"}});
  listed();
  const auto cursor = meta("cursor");
  server_write("/P/new");
  test::Raw raw(data_dir() / "state.db");
  raw.exec("CREATE TRIGGER full_disk BEFORE INSERT ON remote BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  ASSERT_FALSE(engine().read_changes());
  EXPECT_EQ(remote_paths(), Paths{"/P"});
  EXPECT_EQ(meta("cursor"), cursor);
  raw.exec("DROP TRIGGER full_disk");
  auto r = engine().read_changes();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(remote_paths(), (Paths{"/P", "/P/new"}));
}

// A folder moved in whose place a file took before its listing: the folder is gone from there,
// which a later page tells. Trying it again and again would hold the feed up for good.
TEST_F(EngineFeed, FolderMovedInAndReplacedByAFileBeforeItsListing) {
  server.store().set_moves_report_contents(false);
  server_write("/Out/f/a");
  const Entry g = server_write("/P/g");
  start({{"p", "/P"}});
  listed();
  const Entry f = server_move("/Out/f", "/P");
  const std::string moved_in = server.store().latest_cursor();
  ASSERT_TRUE(server.store().put_in_place_of(g.id, f.id));
  server.inject("GET", "/api/v1/changes", fake::Fault::respond(200, page({f}, {}, moved_in, false)), 1);
  server.inject("GET", "/api/v1/files", fake::Fault::error(404, "not_found", "no such folder"), 3);

  log::set_sink([](log::Level, std::string_view, std::string_view) {});
  auto r = engine().read_changes();
  log::set_sink(nullptr);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(meta("cursor"), moved_in);
  r = engine().read_changes();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(remote_paths(), (Paths{"/P", "/P/f"}));
  ASSERT_TRUE(remote_row("/P/f"));
  EXPECT_EQ(remote_row("/P/f")->id, g.id);
}

}  // namespace
}  // namespace vesk
