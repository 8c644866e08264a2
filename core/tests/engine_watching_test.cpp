// What the engine makes of the watcher's batches: scopes on the pairs, the folder check, the
// ignore rules, and the real watcher's events turned into scopes.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "engine/engine.hpp"
#include "engine/watcher.hpp"
#include "support/watching_fixture.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::append;
using test::pair_config;
using test::Scopes;
using test::show;

// Leaves the rescan flag and the time at their defaults; a test that needs them sets them on the
// result.
WatchEvent event(WatchKind kind, std::vector<fs::path> paths, ModifyKind m = ModifyKind::Any) {
  WatchEvent e;
  e.kind = kind;
  e.modify = m;
  e.paths = std::move(paths);
  return e;
}

// Hands made-up events straight to Engine::fs_event with no watcher started, so the scopes are
// there when feed returns and can be compared exactly, order included.
class WatchingTest : public test::WatchingFixture {
 protected:
  // An engine over pairs "a" (folder "a") and "b" (folder "b").
  void make(std::vector<PairConfig> pairs) { make_engine(std::move(pairs)); }
  // Both folders are made first, because the engine puts a hold on a pair whose folder it finds
  // missing.
  void make() {
    fs::create_directories(a);
    fs::create_directories(b);
    make({pair_config("a", a), pair_config("b", b)});
  }
  void feed(std::vector<WatchEvent> events) { engine->fs_event(WatchBatch::of_events(std::move(events))); }

  fs::path b = dir.path("b");
};

// ---- batches to scopes ----------------------------------------------------------------------------

TEST_F(WatchingTest, EventKindsAndTheScopesTheyGive) {
  make();
  // The events don't say whether a path is a folder, so what is on disk decides: the same metadata
  // change gives a file scope for "file" and a tree scope for "dir".
  fs::create_directories(a / "dir");
  append(a / "file");
  using K = WatchKind;
  using M = ModifyKind;
  struct Case {
    const char* label;
    WatchEvent ev;
    Scopes want;
  };
  // Content and metadata changes and accesses give a file scope. Kinds that can mean a path came
  // or went, or that say nothing exact, give a tree scope. The last case needs paths compared name
  // by name: "ab/x" starts with the same letters as folder "a" but isn't in it.
  const Case cases[] = {
      {"content change", event(K::Modify, {a / "file"}, M::Data), {Scope::file("file")}},
      {"metadata change", event(K::Modify, {a / "file"}, M::Metadata), {Scope::file("file")}},
      {"change of any sort", event(K::Modify, {a / "file"}, M::Any), {Scope::file("file")}},
      {"other change", event(K::Modify, {a / "file"}, M::Other), {Scope::file("file")}},
      {"access", event(K::Access, {a / "file"}), {Scope::file("file")}},
      {"create", event(K::Create, {a / "file"}), {Scope::tree("file")}},
      {"remove of a gone path", event(K::Remove, {a / "gone"}), {Scope::tree("gone")}},
      {"any", event(K::Any, {a / "file"}), {Scope::tree("file")}},
      {"other", event(K::Other, {a / "file"}), {Scope::tree("file")}},
      {"rename names both paths", event(K::Modify, {a / "old", a / "file"}, M::Name),
       {Scope::tree("old"), Scope::tree("file")}},
      {"a folder's metadata is a subtree", event(K::Modify, {a / "dir"}, M::Metadata), {Scope::tree("dir")}},
      {"rescan below the folder: the whole pair", [&] {
         // Without the flag this event would give only the tree of "dir"; with it, the path no
         // longer narrows the scope.
         auto e = event(K::Other, {a / "dir"});
         e.rescan = true;
         return e;
       }(),
       {Scope::whole()}},
      {"the pair's own folder", event(K::Modify, {a}, M::Metadata), {Scope::whole()}},
      {"a path outside every pair", event(K::Create, {dir.path("elsewhere/x")}), {}},
      {"a path beside the folder with the same prefix", event(K::Create, {dir.path("ab/x")}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    clear();
    feed({c.ev});
    EXPECT_EQ(scopes(0), c.want) << show(scopes(0));
    // The second pair is checked each time, so a scope put on the wrong pair is noticed.
    EXPECT_TRUE(scopes(1).empty()) << show(scopes(1));
    EXPECT_FALSE(engine->pairs[0].hold);
  }
}

TEST_F(WatchingTest, ScopesKeepBatchOrderAndEveryPathReachesEveryPairHoldingIt) {
  fs::create_directories(a / "inner");
  make({pair_config("outer", a), pair_config("inner", a / "inner")});
  // "x" lies only in the outer pair. "inner/f" lies in both, and each pair gets it relative to its
  // own folder.
  feed({event(WatchKind::Create, {a / "x"}), event(WatchKind::Modify, {a / "inner/f"}, ModifyKind::Data)});
  EXPECT_EQ(scopes(0), (Scopes{Scope::tree("x"), Scope::file("inner/f")}));
  EXPECT_EQ(scopes(1), (Scopes{Scope::file("f")}));
}

// A test's fence counts as taken in only through its own event: a change made before the fence
// can be first seen after it, and hand over while the rest of its read still waits.
TEST_F(WatchingTest, OnlyTheFenceFilesOwnEventMarksTheFenceTakenIn) {
  make();
  engine->probe->fence_name = "._fence";
  const auto written = std::chrono::steady_clock::now();
  auto earlier_change = event(WatchKind::Remove, {a / "gone"});
  // Later than the fence's own event below (5 s against 1 s), so a check by time alone would take
  // this one for the fence. It names another file, and fence_event keeps its default value.
  earlier_change.time = written + 5s;
  engine->take_batch(WatchBatch::of_events({earlier_change}));
  EXPECT_EQ(engine->fence_event, std::chrono::steady_clock::time_point{});
  auto fence = event(WatchKind::Modify, {a / "._fence"}, ModifyKind::Data);
  fence.time = written + 1s;
  engine->take_batch(WatchBatch::of_events({fence}));
  // The value is the time carried by the fence's event, even though the batch before it had a
  // later one.
  EXPECT_EQ(engine->fence_event, written + 1s);
}

TEST_F(WatchingTest, ErrorsBatchComparesEveryPairInFull) {
  make();
  // An errors batch names no path, so there is nothing to narrow the comparison by.
  engine->fs_event(WatchBatch::of_errors({Error::io(28, "limit")}));
  EXPECT_EQ(scopes(0), Scopes{Scope::whole()});
  EXPECT_EQ(scopes(1), Scopes{Scope::whole()});
}

TEST_F(WatchingTest, FolderCheckHoldsAMissingFolderAndNeverClearsAHold) {
  make();
  auto rescan = event(WatchKind::Other, {a});
  rescan.rescan = true;

  // A hold with another cause, to show that the check leaves it alone while the folder exists and
  // replaces it once the folder is gone.
  engine->pairs[0].hold = Hold::deletes(30);
  feed({rescan});
  EXPECT_EQ(scopes(0), Scopes{Scope::whole()});
  EXPECT_EQ(engine->pairs[0].hold, Hold::deletes(30)) << "a folder that is there changes no hold";

  // The folder is really removed, not only reported as removed, since the check looks at the disk.
  fs::remove_all(a);
  clear();
  feed({event(WatchKind::Remove, {a})});
  EXPECT_EQ(scopes(0), Scopes{Scope::whole()});
  EXPECT_EQ(engine->pairs[0].hold, Hold::local_missing()) << "whatever hold it had";

  fs::create_directories(a);
  clear();
  feed({rescan});
  EXPECT_EQ(scopes(0), Scopes{Scope::whole()});
  EXPECT_EQ(engine->pairs[0].hold, Hold::local_missing()) << "the pass clears it, not the watcher";

  fs::remove_all(a);
  // Puts a plain file under the folder's name. The pair is still held from the steps above, and a
  // file there must not lift that hold.
  append(a);
  feed({event(WatchKind::Create, {a})});
  EXPECT_EQ(engine->pairs[0].hold, Hold::local_missing()) << "a file in the folder's place";
}

TEST_F(WatchingTest, IgnoreRulesDecideAndReloadWhenTheirFileChanges) {
  // Both "build" folders exist on disk while the top one doesn't; the cases below depend on that
  // difference.
  fs::create_directories(a / "sub/build");
  fs::create_directories(a / "made/build");
  make();
  append(a / "x.log");
  append(a / "keep.txt");
  append(a / "made/build/x");

  feed({event(WatchKind::Modify, {a / "x.log"}, ModifyKind::Data)});
  EXPECT_EQ(scopes(0), Scopes{Scope::file("x.log")}) << "no rules yet";

  append(a / ".veskignore", "*.log\nbuild/\n");
  clear();
  // No watcher runs here, so the engine learns of the new rules from this event.
  feed({event(WatchKind::Modify, {a / ".veskignore"}, ModifyKind::Data)});
  EXPECT_EQ(scopes(0), Scopes{Scope::whole()});

  struct Case {
    const char* label;
    WatchEvent ev;
    Scopes want;
  };
  // "*.log" matches files and folders, but "build/" matches folders only. So a gone "old.log" is
  // dropped whichever it was, while a gone "build" may have been a file and is reported. Where an
  // ignored folder stands now, only a file that may have been there before matters, so the scope
  // is a file scope and the folder's content isn't walked. "made/build/x" matches no line itself
  // and is ignored through its parent.
  const Case cases[] = {
      {"a change to an ignored file", event(WatchKind::Modify, {a / "x.log"}, ModifyKind::Data), {}},
      {"a built-in name", event(WatchKind::Create, {a / "node_modules"}), {}},
      {"gone, ignored as file and as folder", event(WatchKind::Remove, {a / "old.log"}), {}},
      {"gone, ignored only as a folder", event(WatchKind::Remove, {a / "build"}), {Scope::tree("build")}},
      {"an ignored folder where a file may have been", event(WatchKind::Create, {a / "made/build"}),
       {Scope::file("made/build")}},
      {"a file removed where an ignored folder is now", event(WatchKind::Remove, {a / "sub/build"}),
       {Scope::file("sub/build")}},
      {"a file inside an ignored folder", event(WatchKind::Create, {a / "made/build/x"}), {}},
      {"a file that isn't ignored", event(WatchKind::Modify, {a / "keep.txt"}, ModifyKind::Data),
       {Scope::file("keep.txt")}},
      {"a rules file in a subfolder is an ordinary file",
       event(WatchKind::Modify, {a / "sub/.veskignore"}, ModifyKind::Data), {Scope::file("sub/.veskignore")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    clear();
    feed({c.ev});
    EXPECT_EQ(scopes(0), c.want) << show(scopes(0));
  }
}

TEST_F(WatchingTest, ConfiguredPathThroughALinkFindsEventsUnderEitherName) {
  fs::create_directories(a);
  auto via = dir.path("via");
  fs::create_directory_symlink(a, via);
  make({pair_config("linked", via)});
  // Neither file exists: the scopes come from the paths alone. One event uses the folder's real
  // name and the other the link's, and both have to reduce to a path relative to the pair.
  feed({event(WatchKind::Create, {a / "resolved"}), event(WatchKind::Create, {via / "configured"})});
  EXPECT_EQ(scopes(0), (Scopes{Scope::tree("resolved"), Scope::tree("configured")}));
}

}  // namespace
}  // namespace vesk
