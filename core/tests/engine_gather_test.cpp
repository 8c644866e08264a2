// Engine::gather over a real pair folder, a real state database filled by real listings from the
// fake server: the sweeps and their widening, and the ignore filtering.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/gathered.hpp"
#include "engine/passes/gather.hpp"
#include "support/engine_fixture.hpp"
#include "util/log.hpp"

namespace vesk {
namespace {

using Rels = std::vector<std::string>;
using Scopes = std::vector<Scope>;

Entry server_entry(std::string id, std::string path, ItemKind kind = ItemKind::File) {
  Entry e;
  e.id = std::move(id);
  e.name = model::base_name(path);
  e.path = std::move(path);
  e.kind = kind;
  return e;
}

struct EngineGather : testing::SyncFixture {
  // Pair "p" at /P (and any others) with these files on the server, listed, copied to disk and
  // recorded as synced; no scope pending.
  void synced(const Rels& files, std::vector<testing::PairSpec> others = {}) {
    others.insert(others.begin(), testing::PairSpec{"p", "/P"});
    start(others);
    server_mkdir("/P");
    for (const auto& f : files) server_write("/P/" + f, "content of " + f);
    read_changes();
    auto rows = engine().state.remote_under("/P", "");
    ASSERT_TRUE(rows);
    for (const auto& r : *rows) {
      if (r.rel.empty()) continue;
      if (r.is_dir) {
        mkdir_local("p", r.rel);
      } else {
        write_local("p", r.rel, "content of " + r.rel);
      }
    }
    record_synced("p");
    for (auto& p : engine().pairs) p.scopes.clear();
  }

  // Brings the remote table up to date with what other devices did.
  void read_changes() {
    auto r = engine().read_changes();
    ASSERT_TRUE(r) << r.error().display();
  }

  Gathered gather(Scopes& scopes, std::optional<IgnoreRules> rules = std::nullopt) {
    auto g = engine().gather(pair_config("p"), rules ? *rules : *rt("p").ignore, scopes, false);
    if (!g) {
      ADD_FAILURE() << g.error().display();
      return {};
    }
    return std::move(*g);
  }

  template <class T>
  static Rels rels_of(const std::vector<T>& rows) {
    Rels out;
    for (const auto& r : rows) out.push_back(r.rel);
    std::ranges::sort(out);
    return out;
  }
  static Rels base(const Gathered& g) { return rels_of(g.base_rows()); }
  static Rels local(const Gathered& g) { return rels_of(g.local_items()); }
  static Rels remote(const Gathered& g) { return rels_of(g.remote_rows()); }

  void move_local(std::string_view from, std::string_view to) {
    std::filesystem::rename(SyncFixture::local("p") / std::string(from),
                            SyncFixture::local("p") / std::string(to));
  }
};

TEST_F(EngineGather, EmptyScopeListGivesAnEmptyView) {
  synced({"a"});
  Scopes scopes;
  auto g = gather(scopes);
  EXPECT_TRUE(g.base_rows().empty());
  EXPECT_TRUE(g.local_items().empty());
  EXPECT_TRUE(g.remote_rows().empty());
  EXPECT_TRUE(scopes.empty());
}

// Moved on disk from outside the scopes into them: the file's identity leads to its old rel.
TEST_F(EngineGather, FileMovedOnDiskIntoTheScopes) {
  synced({"a/x.txt", "b/keep"});
  move_local("a/x.txt", "b/x.txt");
  Scopes scopes{Scope::tree("b")};
  auto g = gather(scopes);
  EXPECT_EQ(scopes, (Scopes{Scope::tree("b"), Scope::file("a/x.txt")}));
  EXPECT_EQ(base(g), (Rels{"a/x.txt", "b", "b/keep"}));
  EXPECT_EQ(local(g), (Rels{"b", "b/keep", "b/x.txt"}));
  EXPECT_EQ(remote(g), (Rels{"a/x.txt", "b", "b/keep"}));
  ASSERT_TRUE(g.local("b/x.txt"));
  EXPECT_EQ(g.local("b/x.txt")->file_id, g.base("a/x.txt")->file_id);
  EXPECT_FALSE(g.local("b/keep")->file_id);  // synced at its rel: no identity read
}

// Renamed on the server while its old rel is in the scopes: the new rel joins them.
TEST_F(EngineGather, FolderRenamedOnTheServer) {
  synced({"d/f"});
  server_rename("/P/d", "e");
  read_changes();
  Scopes scopes{Scope::tree("d")};
  auto g = gather(scopes);
  EXPECT_EQ(scopes, (Scopes{Scope::tree("d"), Scope::tree("e")}));
  EXPECT_EQ(base(g), (Rels{"d", "d/f"}));
  EXPECT_EQ(remote(g), (Rels{"e", "e/f"}));
  EXPECT_EQ(local(g), (Rels{"d", "d/f"}));
}

// Moved on the server into the scopes: the server row's item leads to its synced rel.
TEST_F(EngineGather, ItemMovedOnTheServerIntoTheScopes) {
  synced({"a/x.txt", "b/keep"});
  server_move("/P/a/x.txt", "/P/b");
  read_changes();
  Scopes scopes{Scope::tree("b")};
  auto g = gather(scopes);
  EXPECT_EQ(scopes, (Scopes{Scope::tree("b"), Scope::file("a/x.txt")}));
  EXPECT_EQ(base(g), (Rels{"a/x.txt", "b", "b/keep"}));
  EXPECT_EQ(remote(g), (Rels{"b", "b/keep", "b/x.txt"}));
  EXPECT_EQ(local(g), (Rels{"a/x.txt", "b", "b/keep"}));
}

// Moved on the server out of the pair (into another pair's folder): no rel, no scope.
TEST_F(EngineGather, ItemMovedOnTheServerOutOfThePair) {
  server_mkdir("/Out");
  synced({"a/x.txt"}, {{"out", "/Out"}});
  server_move("/P/a/x.txt", "/Out");
  read_changes();
  ASSERT_TRUE(remote_row("/Out/x.txt"));
  Scopes scopes{Scope::tree("a")};
  auto g = gather(scopes);
  EXPECT_EQ(scopes, Scopes{Scope::tree("a")});
  EXPECT_EQ(base(g), (Rels{"a", "a/x.txt"}));
  EXPECT_EQ(remote(g), Rels{"a"});
}

// A chain of moves on the server, each found only by the sweep before: three widenings, and
// what a fourth would add is dropped.
TEST_F(EngineGather, FourthWideningIsDropped) {
  synced({"t0/keep", "s1/f", "s2/f", "s3/f", "s4/f"});
  server_move("/P/s1/f", "/P/t0");
  server_move("/P/s2/f", "/P/s1");
  server_move("/P/s3/f", "/P/s2");
  server_move("/P/s4/f", "/P/s3");
  read_changes();
  Scopes scopes{Scope::tree("t0")};
  auto g = gather(scopes);
  EXPECT_EQ(scopes,
            (Scopes{Scope::tree("t0"), Scope::file("s1/f"), Scope::file("s2/f"), Scope::file("s3/f")}));
  EXPECT_EQ(base(g), (Rels{"s1/f", "s2/f", "s3/f", "t0", "t0/keep"}));
  EXPECT_EQ(remote(g), (Rels{"s1/f", "s2/f", "s3/f", "t0", "t0/f", "t0/keep"}));
}

TEST_F(EngineGather, ItemReachedByTwoScopesIsListedOnce) {
  synced({"a/x.txt"});
  Scopes scopes{Scope::tree("a"), Scope::file("a/x.txt"), Scope::tree("a")};
  auto g = gather(scopes);
  EXPECT_EQ(base(g), (Rels{"a", "a/x.txt"}));
  EXPECT_EQ(local(g), (Rels{"a", "a/x.txt"}));
  EXPECT_EQ(remote(g), (Rels{"a", "a/x.txt"}));
}

// Rows that became ignored stop being synced: "a" goes with everything under it, once, and the
// server's rows stay in the table though not in the view.
TEST_F(EngineGather, NewlyIgnoredRowsAreForgotten) {
  synced({"a/b", "ab", "node_modules/m.js"});
  write_local("p", ".veskignore", "a/\n");
  std::vector<std::string> lines;
  log::set_filter([](log::Level level, std::string_view) { return level >= log::Level::Info; });
  log::set_sink([&](log::Level, std::string_view, std::string_view msg) { lines.emplace_back(msg); });
  Scopes scopes{Scope::whole()};
  auto g = gather(scopes, IgnoreRules::load(SyncFixture::local("p")));
  auto again = gather(scopes, IgnoreRules::load(SyncFixture::local("p")));
  log::set_sink(nullptr);
  log::set_filter(nullptr);

  EXPECT_EQ(base_rels("p"), Rels{"ab"});
  EXPECT_EQ(base(g), Rels{"ab"});
  EXPECT_EQ(remote(g), (Rels{"", "ab"}));
  EXPECT_EQ(local(g), (Rels{".veskignore", "ab"}));
  for (const char* p : {"/P/a", "/P/a/b", "/P/node_modules/m.js"}) EXPECT_TRUE(remote_row(p)) << p;
  const auto ignored =
      std::ranges::count_if(lines, [](const std::string& l) { return l.starts_with("ignored now"); });
  EXPECT_EQ(ignored, 1);
  EXPECT_TRUE(
      std::ranges::count(lines, "ignored now: left alone on the server and no longer synced pair=p items=4"))
      << ::testing::PrintToString(lines);
  EXPECT_EQ(base(again), Rels{"ab"});
}

// A "!" rule can't bring back an item under an ignored folder: the scan never enters the folder,
// so the item's synced and server rows must leave the view too, or the pass would read it as
// deleted here.
TEST_F(EngineGather, NegatedItemUnderIgnoredFolderLeavesTheView) {
  synced({"dist/keep.txt", "dist/other.txt", "src/main.c"});
  write_local("p", ".veskignore", "dist/\n!dist/keep.txt\n");
  Scopes scopes{Scope::whole()};
  const auto rules = IgnoreRules::load(SyncFixture::local("p"));
  auto g = gather(scopes, rules);
  EXPECT_EQ(base(g), (Rels{"src", "src/main.c"}));
  EXPECT_EQ(remote(g), (Rels{"", "src", "src/main.c"}));
  EXPECT_EQ(local(g), (Rels{".veskignore", "src", "src/main.c"}));
  EXPECT_EQ(base_rels("p"), (Rels{"src", "src/main.c"}));

  Scopes one{Scope::file("dist/keep.txt")};
  auto single = gather(one, rules);
  EXPECT_TRUE(single.base_rows().empty());
  EXPECT_TRUE(single.local_items().empty());
  EXPECT_TRUE(single.remote_rows().empty());
}

// A build folder whose marker lies only on the server: its local entries leave the view with
// its server rows, or they would be planned as new here.
TEST_F(EngineGather, BuildFolderWithItsMarkerOnlyOnTheServer) {
  synced({"web/package.json", "web/build/out.js"});
  std::filesystem::remove(SyncFixture::local("p") / "web/package.json");
  write_local("p", "web/build/new.js", "new");
  Scopes scopes{Scope::whole()};
  auto g = gather(scopes);
  EXPECT_EQ(local(g), Rels{"web"});
  EXPECT_EQ(remote(g), (Rels{"", "web", "web/package.json"}));
  EXPECT_EQ(base(g), (Rels{"web", "web/package.json"}));
}

struct GatherEntry : testing::SyncFixture {
  std::optional<engine::GatherContext> ctx;

  bool ignored(std::string_view rel, bool is_dir) {
    if (!ctx) ctx.emplace(engine::GatherContext{{}, SyncFixture::local("p"), engine().state, "/P", {}});
    return engine::gather_entry(*rt("p").ignore, rel, is_dir, *ctx);
  }
};

TEST_F(GatherEntry, BuildFoldersBesideTheirMarkers) {
  dir.write("pairs/package.json");  // beside the pair's folder, not in it
  start({{"p", "/P"}});
  write_local("p", "Cargo.toml");
  write_local("p", "lib/Cargo.toml");
  mkdir_local("p", "jv/pom.xml");  // a folder is no marker
  ASSERT_TRUE(engine().state.remote_put(server_entry("pj", "/P/web/package.json")));
  ASSERT_TRUE(engine().state.remote_put(server_entry("pd", "/P/dirmark/package.json", ItemKind::Dir)));
  struct Case {
    const char* rel;
    bool is_dir;
    bool ignored;
  };
  const Case cases[] = {
      {"", true, false},
      {"Target", true, true},  // any case
      {"Target/x.o", false, true},
      {"target", false, false},  // a file named target
      {"lib/target", true, true},
      {"other/target", true, false},  // no marker beside it
      {"jv/target", true, false},
      {"web/build", true, true},  // the marker only on the server
      {"web/build/out.js", false, true},
      {"web/BUILD", true, true},
      {"dirmark/build", true, false},  // a folder on the server is no marker either
      {"build", true, false},          // the marker above the pair's folder doesn't count
      {"../build", true, false},       // nor one reached through ".."
      {"docs/.DS_Store", false, true},
      {"docs/readme", false, false},
      // Deeper items answer as their folders did, whichever was asked first.
      {"lib/target/deep/x.o", false, true},
      {"lib/target/deep", true, true},
      {"docs/.DS_Store/inner", false, true},
      {"docs/sub/readme", false, false},
      {"other/target/x.o", false, false},
      {"web/build/js/app.js", false, true},
  };
  for (const auto& c : cases) EXPECT_EQ(ignored(c.rel, c.is_dir), c.ignored) << c.rel;

  // One look per marker and gathering: the answer is kept even when the disk changes.
  std::filesystem::remove(SyncFixture::local("p") / "Cargo.toml");
  EXPECT_TRUE(ignored("target", true));
  ctx.reset();
  EXPECT_FALSE(ignored("target", true));
}

TEST(GatherLists, RetainUnlisted) {
  BaseMap map;
  for (const char* rel : {"a", "a/b", "ab", "c"}) {
    BaseItem b;
    b.rel = rel;
    map.put(b);
  }
  const std::vector<std::string> sorted{"a", "a/b", "c", "z"};
  engine::retain_unlisted(map, sorted);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_TRUE(map.contains("ab"));
}

// A quiet pass plans its content from the move gather's view only when the content stage would
// leave it as it is: every local file has a synced row of the same size and time.
LocalItem on_disk(std::string rel, std::uint64_t size, std::int64_t mtime, bool is_dir = false) {
  LocalItem l;
  l.rel = std::move(rel);
  l.size = size;
  l.mtime = mtime;
  l.is_dir = is_dir;
  return l;
}

TEST(ContentSettled, OnlyWhenEveryLocalFileMatchesItsSyncedRow) {
  struct Case {
    const char* name;
    LocalItem local;
    bool settled;
  };
  const Case cases[] = {
      {"same size and time", on_disk("f", 5, 100), true},
      {"another size", on_disk("f", 6, 100), false},
      {"another time", on_disk("f", 5, 101), false},
      {"no synced row", on_disk("new", 5, 100), false},
      {"a folder without a synced row", on_disk("dir", 0, 0, true), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine::Swept swept;
    BaseItem b;
    b.rel = "f";
    b.size = 5;
    b.mtime = 100;
    swept.base.put(b);
    swept.local.put(on_disk("f", 5, 100));
    swept.local.put(c.local);
    EXPECT_EQ(engine::content_settled(swept), c.settled);
  }
}

}  // namespace
}  // namespace vesk
