// Engine::enumerate over real HTTP to the fake server, a real state database and real folders:
// one table of situations, each on a fresh server and engine.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/engine_fixture.hpp"

namespace vesk {
namespace {

using testing::SyncFixture;
using Paths = std::vector<std::string>;

struct ListingCase;

struct EngineListing : SyncFixture, ::testing::WithParamInterface<ListingCase> {
  // Requests to a path, in order.
  std::size_t count(std::string_view path) { return server.requests_to(path).size(); }
  std::uint64_t first_seq(std::string_view path) {
    auto r = server.requests_to(path);
    return r.empty() ? 0 : r.front().seq;
  }
  // Marks every row of the remote table, so a test can tell rows kept from rows written again.
  void put_row(const Entry& e) { ASSERT_TRUE(engine().state.remote_put(e)); }
};

struct ListingCase {
  const char* name;
  std::string remote = "/P";
  bool make_folder = true;
  // Before the engine exists (the server, the disk).
  std::function<void(EngineListing&)> world = {};
  // After the engine exists, before the call (its tables and runtime record).
  std::function<void(EngineListing&)> engine = {};
  std::function<void(EngineListing&, const Result<void>&)> check;
};

Entry row(std::string id, std::string path, ItemKind kind = ItemKind::File) {
  Entry e;
  e.id = std::move(id);
  e.path = std::move(path);
  e.name = model::base_name(e.path);
  e.kind = kind;
  e.etag = "old";
  return e;
}

BaseItem synced(std::string rel, ItemKind kind) {
  BaseItem b;
  b.rel = std::move(rel);
  b.kind = kind;
  b.item_id = "synced";
  return b;
}

// Nothing asked of the server, nothing written, the pair held for its missing folder.
void held_local_missing(EngineListing& t, const Result<void>& r) {
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(t.rt("p").hold, Hold::local_missing());
  EXPECT_TRUE(t.server.requests().empty());
  EXPECT_FALSE(t.meta("cursor"));
  EXPECT_FALSE(t.meta("enumerated:p"));
  EXPECT_EQ(t.remote_paths(), Paths{"/Z"});
  EXPECT_TRUE(t.rt("p").scopes.empty());
}

void listed(EngineListing& t, const Result<void>& r, const Paths& rows) {
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(t.remote_paths(), rows);
  EXPECT_EQ(t.meta("enumerated:p"), t.rt("p").config.remote_path);
  EXPECT_EQ(t.rt("p").scopes, std::vector<Scope>{Scope::whole()});
}

// The server folder is gone but the pair synced before: held, its rows and record left alone.
void held_remote_missing(EngineListing& t, const Result<void>& r) {
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(t.rt("p").hold, Hold::remote_missing());
  EXPECT_EQ(t.remote_paths(), Paths{"/Z"});
  EXPECT_FALSE(t.meta("enumerated:p"));
  EXPECT_TRUE(t.meta("cursor"));
  EXPECT_EQ(t.count("/api/v1/files/mkdir"), 0u);
  EXPECT_EQ(t.count("/api/v1/files"), 0u);
  EXPECT_FALSE(t.server_stat("/P"));
  EXPECT_TRUE(t.rt("p").scopes.empty());
}

const ListingCase kCases[] = {
    {.name = "LocalFolderMissing", .make_folder = false, .check = held_local_missing},
    {.name = "LocalFolderIsAFile",
     .make_folder = false,
     .world = [](EngineListing& t) { t.dir.write("pairs/p", "not a folder"); },
     .check = held_local_missing},
    {.name = "LocalFolderIsALinkToAFolder",
     .make_folder = false,
     .world =
         [](EngineListing& t) {
           t.dir.mkdir("real");
           t.dir.symlink(t.dir.path("real"), "pairs/p");
           t.server_write("/P/a.txt", "a");
         },
     .check =
         [](EngineListing& t, const Result<void>& r) {
           listed(t, r, {"/P", "/P/a.txt", "/Z"});
         }},
    {.name = "ListedForThisRemotePath",
     .engine = [](EngineListing& t) { ASSERT_TRUE(t.engine().state.set_meta("enumerated:p", "/P")); },
     .check =
         [](EngineListing& t, const Result<void>& r) {
           ASSERT_TRUE(r);
           EXPECT_TRUE(t.server.requests().empty());  // not even the feed position
           EXPECT_FALSE(t.meta("cursor"));
           EXPECT_EQ(t.remote_paths(), Paths{"/Z"});
           EXPECT_TRUE(t.rt("p").scopes.empty());
         }},
    {.name = "ListedForAnotherRemotePath",
     .world = [](EngineListing& t) { t.server_write("/P/new.txt"); },
     .engine =
         [](EngineListing& t) {
           ASSERT_TRUE(t.engine().state.set_meta("enumerated:p", "/Old"));
           ASSERT_TRUE(t.engine().state.set_meta("cursor", "c1-0"));
           t.put_row(row("gone", "/P/gone.txt"));
         },
     .check =
         [](EngineListing& t, const Result<void>& r) {
           listed(t, r, {"/P", "/P/new.txt", "/Z"});
           EXPECT_EQ(t.count("/api/v1/changes/latest"), 0u);  // a stored position is kept
           EXPECT_EQ(t.meta("cursor"), "c1-0");
         }},
    {.name = "NoCursorYet",
     .world = [](EngineListing& t) { t.server_write("/P/d/x.txt"); },
     .check =
         [](EngineListing& t, const Result<void>& r) {
           listed(t, r, {"/P", "/P/d", "/P/d/x.txt", "/Z"});
           EXPECT_EQ(t.meta("cursor"), t.server.store().latest_cursor());
           ASSERT_EQ(t.count("/api/v1/changes/latest"), 1u);
           EXPECT_LT(t.first_seq("/api/v1/changes/latest"), t.first_seq("/api/v1/files/stat"));
         }},
    {.name = "ServerFolderMissingAfterSyncedFiles",
     .engine =
         [](EngineListing& t) {
           ASSERT_TRUE(t.engine().state.base_put("p", synced("f.txt", ItemKind::File)));
         },
     .check = held_remote_missing},
    {.name = "ServerFolderMissingAfterSyncedFoldersOnly",
     .engine =
         [](EngineListing& t) { ASSERT_TRUE(t.engine().state.base_put("p", synced("d", ItemKind::Dir))); },
     .check = held_remote_missing},
    {.name = "ServerFolderMissingNeverSyncedTwoLevels",
     .remote = "/A/B",
     .world = [](EngineListing& t) { t.server_mkdir("/A"); },
     .check =
         [](EngineListing& t, const Result<void>& r) {
           // The listing holds just the new folder's own row.
           listed(t, r, {"/A/B", "/Z"});
           ASSERT_TRUE(t.server_stat("/A/B"));
           EXPECT_EQ(t.remote_row("/A/B")->id, t.server_stat("/A/B")->id);
           EXPECT_EQ(t.count("/api/v1/files/mkdir"), 1u);
           EXPECT_FALSE(t.rt("p").hold);
         }},
    {.name = "ListingCutOnTheThirdFolder",
     .world =
         [](EngineListing& t) {
           for (const char* p : {"/P/d1/a", "/P/d2/b", "/P/d3/c"}) t.server_write(p);
           t.server.inject("GET", "/api/v1/files", fake::Fault::error(500, "internal", "listing broke"), 1,
                           2);
         },
     .engine = [](EngineListing& t) { t.put_row(row("old", "/P/old.txt")); },
     .check =
         [](EngineListing& t, const Result<void>& r) {
           ASSERT_FALSE(r);
           EXPECT_EQ(r.error().http_status(), 500);
           // The old rows stay until a listing replaces them whole.
           EXPECT_EQ(t.remote_paths(), (Paths{"/P/old.txt", "/Z"}));
           EXPECT_FALSE(t.meta("enumerated:p"));
           EXPECT_TRUE(t.rt("p").scopes.empty());
           EXPECT_EQ(t.count("/api/v1/files"), 3u);
         }},
    {.name = "ListedWhileHeldRemoteMissing",
     .world = [](EngineListing& t) { t.server_write("/P/back.txt"); },
     .engine = [](EngineListing& t) { t.rt("p").hold = Hold::remote_missing(); },
     .check =
         [](EngineListing& t, const Result<void>& r) {
           listed(t, r, {"/P", "/P/back.txt", "/Z"});
           EXPECT_EQ(t.rt("p").hold, Hold::remote_missing());
         }},
    {.name = "StaleRowsOfAFolderMovedInAreDropped",
     .world = [](EngineListing& t) { t.server_write("/P/m/kept.txt"); },
     .engine =
         [](EngineListing& t) {
           // The table knew the folder elsewhere, with an item the server no longer has.
           auto m = *t.server_stat("/P/m");
           t.put_row(row(m.id, "/Z/m", ItemKind::Dir));
           t.put_row(row("vanished", "/Z/m/vanished.txt"));
         },
     .check =
         [](EngineListing& t, const Result<void>& r) {
           listed(t, r, {"/P", "/P/m", "/P/m/kept.txt", "/Z"});
         }},
};

TEST_P(EngineListing, Situation) {
  const ListingCase& c = GetParam();
  if (c.world) c.world(*this);
  start({{.id = "p", .remote = c.remote, .make_folder = c.make_folder}});
  // A row outside the pair, which no listing of the pair may touch.
  put_row(row("z", "/Z", ItemKind::Dir));
  if (c.engine) c.engine(*this);
  server.clear_requests();
  auto r = engine().enumerate(0);
  c.check(*this, r);
}

INSTANTIATE_TEST_SUITE_P(Enumerate, EngineListing, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk
