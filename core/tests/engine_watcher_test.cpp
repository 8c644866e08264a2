// The watcher against real inotify in temporary folders. The tests check what arrives, never when:
// absence is checked behind a sentinel write, whose event can only come after every event of what
// was done before it.
#include "engine/watcher.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include "support/file_caps.hpp"
#include "support/scratch_dir.hpp"
#include "util/bounded_queue.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Paths = std::vector<fs::path>;
using test::append;

// Everything not set here keeps its default. The tests that need the `before_read` or `add_watch`
// hook start from this and add it.
WatcherTimings fast_timings() {
  WatcherTimings t;
  t.debounce = 30ms;
  t.tick = 10ms;
  return t;
}

// Text for failure messages, such as "modify(name) rescan" for a rename that also asks for a
// rescan. Both tables are indexed by the enumerator's number, so their order has to follow the
// enums and a new enumerator needs its entry here.
std::string kind_text(const WatchEvent& e) {
  static const char* kinds[] = {"any", "access", "create", "modify", "remove", "other"};
  static const char* mods[] = {"any", "data", "metadata", "name", "other"};
  std::string s = kinds[static_cast<int>(e.kind)];
  if (e.kind == WatchKind::Modify) s += std::string("(") + mods[static_cast<int>(e.modify)] + ")";
  if (e.rescan) s += " rescan";
  return s;
}

// A watched temporary tree: "root" inside it is watched unless a test says otherwise, "out" is a
// folder beside it that nobody watches.
class Rig {
 public:
  // `root` and `out` are set by their member initializers before this body runs. They have to
  // exist on disk before start() can watch anything.
  Rig() {
    fs::create_directories(root);
    fs::create_directories(out);
  }
  // The handler runs on the watcher's thread and uses members of this object. `entered_handler` is
  // declared after `watcher` and so would be destroyed first; ending the watcher here keeps the
  // handler from touching it afterwards.
  ~Rig() { watcher.reset(); }

  // Creates the watcher, then watches the roots in the order given, stopping at the first refusal.
  // ASSERT macros return from the function they stand in, so this has to stay void. Tests that
  // expect a refusal pass no roots and call watch() themselves.
  void start(const Paths& roots, WatcherTimings t = fast_timings()) {
    auto w = Watcher::create(
        [this](WatchBatch b, std::stop_token stop) {
          // Set before the push, because the push may block: the stop tests wait for this flag to
          // know that the handler was reached.
          entered_handler = true;
          // The stop token ends a push that is waiting for room, and the result goes back to the
          // watcher.
          return queue->push(std::move(b), stop);
        },
        std::move(t));
    ASSERT_TRUE(w) << w.error().display();
    watcher = std::move(*w);
    for (const auto& r : roots) {
      auto ok = watcher->watch(r);
      ASSERT_TRUE(ok) << r << ": " << ok.error().display();
    }
  }
  void start() { start({root}); }

  // Reads batches until `done` holds; false when the hang guard passes first.
  bool wait_until(const std::function<bool()>& done) {
    // The condition is checked before each read, so events gathered earlier count. It is checked
    // again after each batch or after 20 ms without one, which lets a condition depend on the
    // clock too. Only the test's thread touches `seen` and `errors`, so they need no lock. Reading
    // may grow `seen`, so a pointer from find() or await() must not be used after the next wait.
    auto guard = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > guard) return false;
      auto b = queue->pop_until(std::chrono::steady_clock::now() + 20ms);
      if (!b) continue;
      for (auto& e : b->events) seen.push_back(std::move(e));
      for (auto& e : b->errors) errors.push_back(std::move(e));
    }
    return true;
  }

  // The event whose first path is `p`, whatever was merged into it.
  const WatchEvent* find_first(const fs::path& p) const {
    // Looks at the front path only, so a rename from `p` matches and a rename to `p` doesn't. Each
    // event has to carry at least one path.
    for (const auto& e : seen)
      if (e.paths.front() == p) return &e;
    return nullptr;
  }
  // Compares the whole list in order: a rename {a, b} is not found by {a} or by {b, a}. The oldest
  // match wins, so a test that waits for a second event on the same path clears `seen` first.
  const WatchEvent* find(const Paths& paths) const {
    for (const auto& e : seen)
      if (e.paths == paths) return &e;
    return nullptr;
  }
  // Waits for an event with exactly these paths.
  const WatchEvent* await(const Paths& paths) {
    // On a timeout the failure is recorded here and null returned, so callers need a null check
    // only if they go on to use the event.
    if (!wait_until([&] { return find(paths) != nullptr; })) {
      ADD_FAILURE() << "no event for " << show(paths) << "; seen:\n" << describe();
      return nullptr;
    }
    return find(paths);
  }
  // Writes a new file in `folder` and waits for its event: whatever happened before has arrived.
  void settle(const fs::path& folder) {
    // The counter is shared with await_watched() and never goes back, so each name is new. A
    // reused name would be found among the old events and end the wait at once.
    auto p = folder / ("sentinel" + std::to_string(sentinels++));
    append(p);
    await({p});
  }
  // Writes probe files into `folder` until one of them is reported: the folder ends up watched.
  bool await_watched(const fs::path& folder) {
    // One probe isn't enough: a file written before the watch is in place may go unreported. Each
    // probe gets 300 ms, then a new one is written, until the 20 s guard passes.
    auto guard = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < guard) {
      auto p = folder / ("probe" + std::to_string(sentinels++));
      append(p);
      auto until = std::chrono::steady_clock::now() + 300ms;
      // The condition also holds when the 300 ms are over, so a true result alone doesn't mean the
      // probe was seen; the second find() decides.
      if (wait_until([&] { return find({p}) != nullptr || std::chrono::steady_clock::now() > until; }) && find({p}))
        return true;
    }
    ADD_FAILURE() << folder << " is not watched; seen:\n" << describe();
    return false;
  }
  // True if any path of any event, either side of a rename included, is `top` or lies below it.
  // The added "/" keeps a sibling out: for "r/d", the path "r/d/e" counts and "r/dx" doesn't.
  bool seen_under(const fs::path& top) const {
    for (const auto& e : seen)
      for (const auto& p : e.paths)
        if (p == top || p.native().starts_with(top.native() + "/")) return true;
    return false;
  }

  // Joins the paths in order, so a rename reads "old -> new".
  static std::string show(const Paths& paths) {
    std::string s;
    for (const auto& p : paths) s += (s.empty() ? "" : " -> ") + p.native();
    return s;
  }
  // Lists only what wait_until() has already taken from the queue; batches still waiting there
  // don't show.
  std::string describe() const {
    std::ostringstream s;
    for (const auto& e : seen) s << "  " << kind_text(e) << " " << show(e.paths) << "\n";
    for (const auto& e : errors) s << "  error: " << e.display() << "\n";
    return s.str();
  }

  // Declared first because `root` and `out` are built from it, and so destroyed last, after the
  // watcher has ended.
  test::ScratchDir dir;
  fs::path root = dir.path("root");
  fs::path out = dir.path("out");
  std::shared_ptr<BoundedQueue<WatchBatch>> queue = std::make_shared<BoundedQueue<WatchBatch>>(kWatchQueueCapacity);
  std::unique_ptr<Watcher> watcher;
  std::vector<WatchEvent> seen;
  std::vector<Error> errors;
  // Written by the watcher's thread and read by the test's, hence atomic.
  std::atomic<bool> entered_handler = false;
  int sentinels = 0;
};

// ---- operations and the events they give ---------------------------------------------------------

struct OpCase {
  const char* label;
  std::function<void(Rig&)> before;  // done before the watcher starts
  // Done once the root is watched; its event is the one compared with the fields below.
  std::function<void(Rig&)> act;
  WatchKind kind;
  // Compared only when `kind` is Modify; the other cases put Any here.
  ModifyKind modify;
  std::vector<std::string> rels;  // the event's paths, under root
  // A second step that shows the watch table followed: its event's path under root.
  std::function<void(Rig&)> then = nullptr;
  // Used only when `then` is set.
  std::string then_rel = {};
};

// Each case runs on a fresh tree and watcher, so no event of one can satisfy another. The table
// covers single operations, moves over the edge of the tree in both directions, and folders whose
// contents must be followed afterwards.
TEST(WatcherEvents, OperationsAndWhatTheyGive) {
  using K = WatchKind;
  using M = ModifyKind;
  auto mk = [](Rig& r, const char* rel) { fs::create_directories(r.root / rel); };
  // Makes the parent folders too, so "a/sub/f" needs no separate mk().
  auto put = [](Rig& r, const char* rel) {
    fs::create_directories((r.root / rel).parent_path());
    append(r.root / rel);
  };
  const OpCase cases[] = {
      {"a write", [&](Rig& r) { put(r, "f.txt"); }, [](Rig& r) { append(r.root / "f.txt"); }, K::Modify, M::Data,
       {"f.txt"}},
      {"a create", nullptr, [&](Rig& r) { put(r, "new.txt"); }, K::Create, M::Any, {"new.txt"}},
      {"a delete", [&](Rig& r) { put(r, "old.txt"); }, [](Rig& r) { fs::remove(r.root / "old.txt"); }, K::Remove,
       M::Any, {"old.txt"}},
      {"a metadata change", [&](Rig& r) { put(r, "f.txt"); },
       [](Rig& r) { ::chmod((r.root / "f.txt").c_str(), 0600); }, K::Modify, M::Metadata, {"f.txt"}},
      {"a folder made", nullptr, [&](Rig& r) { mk(r, "d"); }, K::Create, M::Any, {"d"},
       [&](Rig& r) { put(r, "d/inside.txt"); }, "d/inside.txt"},
      {"a rename in one folder", [&](Rig& r) { put(r, "a.txt"); },
       [](Rig& r) { fs::rename(r.root / "a.txt", r.root / "b.txt"); }, K::Modify, M::Name, {"a.txt", "b.txt"}},
      {"a rename across folders", [&](Rig& r) { put(r, "a/x"), mk(r, "b"); },
       [](Rig& r) { fs::rename(r.root / "a/x", r.root / "b/y"); }, K::Modify, M::Name, {"a/x", "b/y"}},
      {"a renamed folder keeps its watches below", [&](Rig& r) { put(r, "a/sub/f"); },
       [](Rig& r) { fs::rename(r.root / "a", r.root / "b"); }, K::Modify, M::Name, {"a", "b"},
       [](Rig& r) { append(r.root / "b/sub/f"); }, "b/sub/f"},
      {"a move out of the tree", [&](Rig& r) { put(r, "f"); }, [](Rig& r) { fs::rename(r.root / "f", r.out / "f"); },
       K::Remove, M::Any, {"f"}},
      {"a file moved in", [](Rig& r) { append(r.out / "f"); }, [](Rig& r) { fs::rename(r.out / "f", r.root / "f"); },
       K::Create, M::Any, {"f"}},
      {"a folder with content moved in",
       [](Rig& r) {
         // Built in the unwatched folder, so making d1 and d2 gives no events. After the move the
         // watcher can learn of them only by looking into "in", which the later write to
         // "in/d1/d2/f" checks.
         fs::create_directories(r.out / "in/d1/d2");
         append(r.out / "in/d1/d2/f");
       },
       [](Rig& r) { fs::rename(r.out / "in", r.root / "in"); }, K::Create, M::Any, {"in"},
       [](Rig& r) { append(r.root / "in/d1/d2/f"); }, "in/d1/d2/f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Rig rig;
    // Runs before the watcher starts, so these changes are not reported as events of the case.
    if (c.before) c.before(rig);
    rig.start();
    c.act(rig);
    Paths want;
    for (const auto& rel : c.rels) want.push_back(rig.root / rel);
    // The match is exact, so a rename passes only as one event carrying both the old and the new
    // path, in that order.
    const WatchEvent* got = rig.await(want);
    // await() has already recorded the failure; the remaining cases still run.
    if (!got) continue;
    EXPECT_EQ(got->kind, c.kind) << kind_text(*got);
    if (c.kind == K::Modify) {
      EXPECT_EQ(got->modify, c.modify) << kind_text(*got);
    }
    EXPECT_FALSE(got->rescan);
    // A rename must not also show up as a separate event on either of its names. Among the events
    // read so far, one with a single path equal to "a.txt" or "b.txt" would fail the first rename
    // case.
    for (const auto& rel : c.rels)
      for (const auto& e : rig.seen)
        if (e.paths.size() == 1 && e.paths[0] == rig.root / rel && c.kind == K::Modify && c.modify == M::Name)
          ADD_FAILURE() << "a rename also came as a lone event on " << rel << "\n" << rig.describe();
    // For a renamed folder this writes to "b/sub/f" and expects that path: a watch that still held
    // its old name would report "a/sub/f".
    if (c.then) {
      c.then(rig);
      rig.await({rig.root / c.then_rel});
    }
  }
}

// The folders and files are made without a pause, so some may exist before their parent is
// watched. How f1 to f3 are reported is left open; required are the creation of "a" and a write
// three folders down afterwards.
TEST(WatcherEvents, FolderMadeAndFilledAtOnceIsWatchedAllTheWayDown) {
  Rig rig;
  rig.start();
  fs::create_directories(rig.root / "a/b/c");
  for (const char* rel : {"a/f1", "a/b/f2", "a/b/c/f3"}) append(rig.root / rel);
  const WatchEvent* made = rig.await({rig.root / "a"});
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->kind, WatchKind::Create);
  append(rig.root / "a/b/c/later.txt");
  rig.await({rig.root / "a/b/c/later.txt"});
  EXPECT_TRUE(rig.errors.empty()) << rig.describe();
}

// A folder that can't be read when the watcher comes to it is watched once it can be: what
// happens in it afterwards is seen.
TEST(WatcherEvents, AFolderThatCouldntBeReadIsWatchedOnceItCanBe) {
  Rig rig;
  const fs::path locked = rig.root / "locked";
  fs::create_directories(locked);
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  // Dropped before the watcher's thread starts, which keeps it too.
  test::WithoutFileOverride unprivileged;
  // Mode 0 doesn't stop a process that may bypass permissions. Opening the folder shows whether
  // the mode has any effect here; if the open succeeds, the mode is put back and the test skipped.
  if (int fd = ::open(locked.c_str(), O_RDONLY | O_DIRECTORY); fd >= 0) {
    ::close(fd);
    ::chmod(locked.c_str(), 0755);
    GTEST_SKIP() << "can't make a folder unreadable here: privileges to bypass permissions can't be dropped";
  }
  rig.start();
  // Only the root counts. The unreadable folder didn't make watch() fail, since start() asserts
  // that it succeeded.
  EXPECT_EQ(rig.watcher->watched_folders(), 1u);
  // The change of mode is itself reported on `locked` through the root's watch. When the folder's
  // own watch follows isn't known, so probes are used below rather than a single write.
  ASSERT_EQ(::chmod(locked.c_str(), 0755), 0);
  EXPECT_NE(rig.await({locked}), nullptr);
  EXPECT_TRUE(rig.await_watched(locked));
}

TEST(WatcherEvents, FolderMovedOutIsNoLongerReported) {
  Rig rig;
  fs::create_directories(rig.root / "d/e");
  rig.start();
  // The root, "d" and "d/e".
  EXPECT_EQ(rig.watcher->watched_folders(), 3u);
  fs::rename(rig.root / "d", rig.out / "d");
  const WatchEvent* gone = rig.await({rig.root / "d"});
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->kind, WatchKind::Remove);
  // Written in both moved folders. A watch left behind would report these under the old names, as
  // "d/e/f" and "d/g" below the root.
  append(rig.out / "d/e/f");
  append(rig.out / "d/g");
  // Without this wait, the two checks that follow could pass merely because a wrong event hadn't
  // arrived yet.
  rig.settle(rig.root);
  EXPECT_FALSE(rig.seen_under(rig.root / "d/e")) << rig.describe();
  EXPECT_FALSE(rig.seen_under(rig.root / "d/g")) << rig.describe();
  EXPECT_EQ(rig.watcher->watched_folders(), 1u) << "the moved folders' watches are gone";
}

// One path stands for two different folders in quick succession. The old folder must not go on
// reporting under "a", and the new one must be watched there.
TEST(WatcherEvents, FolderReplacedAtOnceKeepsEachFolderUnderItsOwnPath) {
  struct Case {
    const char* label;
    bool inside;  // moved within the tree, else out of it
  };
  for (const Case& c : {Case{"moved out", false}, Case{"renamed inside", true}}) {
    SCOPED_TRACE(c.label);
    Rig rig;
    fs::create_directories(rig.root / "a");
    append(rig.root / "a/f");
    rig.start();
    auto moved = c.inside ? rig.root / "b" : rig.out / "a";
    fs::rename(rig.root / "a", moved);
    fs::create_directory(rig.root / "a");
    // The old folder's rename and the new folder's creation, merged or not.
    ASSERT_TRUE(rig.wait_until([&] { return rig.find_first(rig.root / "a") != nullptr; })) << rig.describe();
    rig.await_watched(rig.root / "a");
    // This "f" lives in the old folder, and the new "a" never gets a file of that name. An event
    // on "a/f" could therefore only come from the old folder's watch under a stale path.
    append(moved / "f");
    rig.settle(rig.root / "a");
    // Renamed inside the tree, the folder must still report, now under "b". Moved out, nothing is
    // expected of it.
    if (c.inside) rig.await({moved / "f"});
    EXPECT_FALSE(rig.seen_under(rig.root / "a/f")) << rig.describe();
  }
}

TEST(WatcherEvents, LinkedFolderBelowTheRootIsNotFollowed) {
  Rig rig;
  fs::create_directory_symlink(rig.out, rig.root / "link");
  rig.start();
  // Following the link would report this file as "link/x".
  append(rig.out / "x");
  rig.settle(rig.root);
  EXPECT_FALSE(rig.seen_under(rig.root / "link")) << rig.describe();
}

TEST(WatcherEvents, RootThroughALinkReportsUnderTheConfiguredPath) {
  Rig rig;
  auto via = rig.dir.path("via");
  fs::create_directory_symlink(rig.root, via);
  rig.start({via});
  append(rig.root / "f");
  rig.await({via / "f"});
  // The write went through the real path, yet each event has to carry the path given to watch(),
  // as the receiver knows no other.
  EXPECT_FALSE(rig.seen_under(rig.root)) << rig.describe();
}

// ---- roots that go and come back ------------------------------------------------------------------

TEST(WatcherRoots, RemovedRootIsReportedAndWatchedAgainWhenMade) {
  Rig rig;
  fs::create_directories(rig.root / "sub");
  rig.start();
  fs::remove_all(rig.root);
  const WatchEvent* gone = rig.await({rig.root});
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->kind, WatchKind::Remove) << kind_text(*gone);
  // The event of the removal has the same single path as the one awaited next, and find() gives
  // the oldest match.
  rig.seen.clear();

  fs::create_directory(rig.root);
  const WatchEvent* back = rig.await({rig.root});
  ASSERT_NE(back, nullptr);
  // The event asks for a rescan because the receiver can't rely on what it knew of the folder
  // before it went.
  EXPECT_TRUE(back->rescan);
  append(rig.root / "later.txt");
  rig.await({rig.root / "later.txt"});
}

TEST(WatcherRoots, RootRenamedAwayAndReplacedReportsNothingOfTheOldFolder) {
  Rig rig;
  fs::create_directories(rig.root / "sub");
  rig.start();
  auto old = rig.dir.path("old");
  fs::rename(rig.root, old);
  fs::create_directory(rig.root);
  // The new folder is watched once its rescan arrives; the old one was let go before that.
  ASSERT_TRUE(rig.wait_until([&] {
    const WatchEvent* e = rig.find({rig.root});
    return e && e->rescan;
  })) << rig.describe();
  // Watches left on the old folder would report these as "x" and "sub/y" below the root.
  append(old / "x");
  append(old / "sub/y");
  rig.settle(rig.root);
  EXPECT_FALSE(rig.seen_under(rig.root / "x")) << rig.describe();
  EXPECT_FALSE(rig.seen_under(rig.root / "sub")) << rig.describe();
  EXPECT_FALSE(rig.seen_under(old)) << rig.describe();
}

TEST(WatcherRoots, RootThroughALinkPointedElsewhereIsWatchedAtItsNewTarget) {
  Rig rig;
  auto via = rig.dir.path("via");
  fs::create_directory_symlink(rig.root, via);
  rig.start({via});
  // Nothing in either folder changes: only a look at the root finds out.
  fs::create_directory_symlink(rig.out, rig.dir.path("via.new"));
  // Renaming over the old link swaps it in one step, so `via` is never missing and the watcher
  // can't take this for a removed root.
  fs::rename(rig.dir.path("via.new"), via);
  ASSERT_TRUE(rig.wait_until([&] {
    const WatchEvent* e = rig.find({via});
    return e && e->rescan;
  })) << rig.describe();
  append(rig.root / "old");
  rig.settle(via);
  // This is the first settle() of this Rig, so the counter was 0 and the file is "sentinel0". It
  // was written through `via` and lies in `out`, so its event shows that the watch is on the new
  // target.
  EXPECT_TRUE(fs::exists(rig.out / "sentinel0")) << "the sentinel went to the new target";
  EXPECT_FALSE(rig.seen_under(via / "old")) << rig.describe();
}

TEST(WatcherRoots, RootMissingAtStartIsWatchedOnceMade) {
  struct Case {
    const char* label;
    const char* rel;
  };
  for (const Case& c : {Case{"missing root", "later"}, Case{"missing above the root too", "a/b/later"}}) {
    SCOPED_TRACE(c.label);
    Rig rig;
    auto root = rig.dir.path(c.rel);
    // Started without roots, because start() asserts that each watch() succeeds and here it must
    // fail.
    rig.start({});
    auto r = rig.watcher->watch(root);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "No such file or directory");
    // The failed watch() still left the root known to the watcher: nothing asks for it again, yet
    // it is reported and watched once made, even where two folders above it were missing as well.
    fs::create_directories(root);
    const WatchEvent* back = rig.await({root});
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->rescan);
    append(root / "f");
    rig.await({root / "f"});
  }
}

TEST(WatcherRoots, RootThatIsAFileIsRefused) {
  Rig rig;
  append(rig.dir.path("file"));
  rig.start({});
  auto r = rig.watcher->watch(rig.dir.path("file"));
  ASSERT_FALSE(r);
  // The system's text for ENOTDIR, where a missing root gives the one for ENOENT.
  EXPECT_EQ(r.error().display(), "Not a directory");
}

TEST(WatcherRoots, NestedRootsShareTheirEventsAndComeBackAlone) {
  Rig rig;
  auto inner = rig.root / "inner";
  fs::create_directories(inner / "d");
  // The inner root lies within a tree that is already being watched when its turn comes.
  rig.start({rig.root, inner});
  append(inner / "d/f");
  rig.await({inner / "d/f"});

  fs::remove_all(inner);
  rig.await({inner});
  // Drops the event of the removal, which has the same path as the rescan awaited below.
  rig.seen.clear();
  fs::create_directory(inner);
  ASSERT_TRUE(rig.wait_until([&] {
    const WatchEvent* e = rig.find({inner});
    return e && e->rescan;
  })) << rig.describe();
  // After the inner root's return both roots are tried: one write inside it and one beside it, so
  // its going and coming back must not have cost the outer root its watch.
  append(inner / "g");
  rig.await({inner / "g"});
  append(rig.root / "h");
  rig.await({rig.root / "h"});
}

// ---- lost events ----------------------------------------------------------------------------------

// Holds the watcher's reading back until released.
struct Gate {
  std::mutex mutex;
  // The `_any` variant is needed for the wait that takes a stop token.
  std::condition_variable_any cv;
  bool open = false;

  // Returns when the gate is open or a stop is requested, so a watcher told to stop gets out even
  // if release() was never called. The gate never closes again, so later calls pass straight
  // through.
  void pass(std::stop_token stop) {
    std::unique_lock lock(mutex);
    cv.wait(lock, stop, [this] { return open; });
  }
  void release() {
    {
      // Changed under the mutex, so a waiter can't check the flag, miss the notification and then
      // sleep.
      std::lock_guard lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(WatcherOverflow, LostEventsGiveARescanOfEveryRootAndAFreshWatchTable) {
  long long max_queued = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_queued;
  // A limit that can't be read leaves 0 and skips the test. The upper bound keeps the number of
  // files to create reasonable.
  if (max_queued <= 0 || max_queued > 200'000) GTEST_SKIP() << "kernel queue of " << max_queued << " events";

  Rig rig;
  auto second = rig.dir.path("second");
  fs::create_directories(second);
  fs::create_directories(rig.root / "burst");
  Gate gate;
  auto t = fast_timings();
  t.before_read = [&gate](std::stop_token stop) { gate.pass(stop); };
  // Adding the roots must work while reading is held back. With a queue of 16384 events the loop
  // makes 16384 / 2 + 64 = 8256 files, so 16512 events, 128 more than fit.
  rig.start({rig.root, second}, t);

  // Each new file gives two events (created, closed after writing).
  for (long long i = 0; i < max_queued / 2 + 64; ++i) append(rig.root / "burst" / std::to_string(i));
  // Made after the queue filled up: only a fresh look at the tree finds it.
  fs::create_directories(rig.root / "late/deeper");
  // Only now does the watcher read, and it finds a queue that has already overflowed.
  gate.release();

  // The result is ignored because the loop below checks each root and names the one without a
  // rescan.
  rig.wait_until([&] {
    const WatchEvent* a = rig.find({rig.root});
    const WatchEvent* b = rig.find({second});
    return a && a->rescan && b && b->rescan;
  });
  for (const auto& p : {rig.root, second}) {
    const WatchEvent* e = rig.find({p});
    // The burst can leave thousands of events, so the listing is cut to 4000 characters.
    EXPECT_TRUE(e && e->rescan) << p << "\n" << rig.describe().substr(0, 4000);
  }
  // The event for this folder's creation was lost with the rest, so the write is seen only if the
  // watches were rebuilt from the tree on disk.
  append(rig.root / "late/deeper/f");
  rig.await({rig.root / "late/deeper/f"});
}

// ---- the limit of watches --------------------------------------------------------------------------

// Runs in a child process: in a user namespace of its own, the limit of watches drops to 2. Gives
// 0 when the watcher's refusals name the limit, 77 when no such namespace can be made here.
int refused_watches(const fs::path& top) {
  // Read before unshare(): in the new namespace the id is not mapped yet and getuid() would give
  // another number.
  uid_t uid = ::getuid();
  // The kernel refuses a new user namespace to a process with several threads. The forked child
  // has only one, and this has to come before the watcher starts its own.
  if (::unshare(CLONE_NEWUSER) != 0) return 77;
  {
    std::ofstream map("/proc/self/uid_map");
    // Maps id 0 inside to the caller's id outside, for a range of one id.
    map << "0 " << uid << " 1";
    // The stream buffers its output, so a refused write shows only once it is flushed. Closing
    // before fail() catches it, here and for the limit below.
    map.close();
    if (map.fail()) return 77;
    std::ofstream limit("/proc/sys/user/max_inotify_watches");
    limit << 2;
    limit.close();
    if (limit.fail()) return 77;
  }
  const std::string text = "the limit of 2 watched folders per user is reached (fs.inotify.max_user_watches)";
  BoundedQueue<WatchBatch> queue(16);
  auto w = Watcher::create([&](WatchBatch b, std::stop_token stop) { return queue.push(std::move(b), stop); },
                           fast_timings());
  if (!w) return 1;
  // The root and one of its two folders fit.
  auto armed = (*w)->watch(top);
  // `top` holds two folders, so three watches are needed and two allowed: the third is refused.
  // Both the error number and the readable text have to reach the caller.
  if (armed || armed.error().io_errno() != ENOSPC || armed.error().display().find(text) == std::string::npos) {
    std::fprintf(stderr, "arming: %s\n", armed ? "no error" : armed.error().display().c_str());
    return 1;
  }
  // A folder made later is refused too: an errors batch says so.
  fs::create_directory(top / "later");
  auto guard = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < guard) {
    auto b = queue.pop_until(std::chrono::steady_clock::now() + 20ms);
    // Batches of ordinary events may come first, such as the one for the creation of "later".
    if (!b || !b->is_errors()) continue;
    auto shown = b->errors.front().display();
    // The whole text is compared, with the refused folder's path in front. The first errors batch
    // decides the result either way.
    if (shown == "watching " + (top / "later").native() + ": " + text) return 0;
    std::fprintf(stderr, "error batch: %s\n", shown.c_str());
    return 1;
  }
  std::fprintf(stderr, "no error batch\n");
  return 1;
}

TEST(WatcherLimit, RefusedWatchesNameTheLimit) {
  test::ScratchDir dir;
  fs::create_directories(dir.path("root/a"));
  fs::create_directories(dir.path("root/b"));
  // The new namespace and its limit stay in the child, so other tests keep theirs. Checks made in
  // the child wouldn't reach this process, so it answers through its exit code.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // _exit() runs no destructors or exit handlers, so the child neither removes the folder the
  // parent still owns nor prints a test report of its own.
  if (pid == 0) ::_exit(refused_watches(dir.path("root")));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no user namespace of its own can be made here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's messages are above";
}

// A folder that appears while running and can't be watched (the limit reached) is kept with the
// limit's text, tried again on request, and watched once there is room.
TEST(WatcherLimit, AFolderRefusedWhileRunningIsKeptAndWatchedOnceThereIsRoom) {
  Rig rig;
  std::atomic<bool> full{true};
  auto t = fast_timings();
  // Stands in for the kernel's call and fails as it would, with -1 and errno set, but only for the
  // path ending in "/late". The other folders get real watches.
  t.add_watch = [&](int fd, const char* path, std::uint32_t mask) {
    if (full && std::string_view(path).ends_with("/late")) {
      errno = ENOSPC;
      return -1;
    }
    return ::inotify_add_watch(fd, path, mask);
  };
  rig.start({rig.root}, t);
  fs::create_directory(rig.root / "late");
  ASSERT_TRUE(rig.wait_until([&] { return !rig.errors.empty(); }));
  auto refused = rig.watcher->unwatched();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].folder, rig.root / "late");
  EXPECT_EQ(refused[0].error.io_errno(), ENOSPC);
  EXPECT_NE(refused[0].error.display().find("watched folders per user is reached (fs.inotify.max_user_watches)"),
            std::string::npos)
      << refused[0].error.display();

  // The result lists the folders that were tried, not those that succeeded: "late" is returned
  // although it is refused again. Whether it worked shows in unwatched().
  EXPECT_EQ(rig.watcher->watch_unwatched(), Paths{rig.root / "late"});
  EXPECT_EQ(rig.watcher->unwatched().size(), 1u) << "still no room";
  full = false;
  EXPECT_EQ(rig.watcher->watch_unwatched(), Paths{rig.root / "late"});
  EXPECT_TRUE(rig.watcher->unwatched().empty());
  EXPECT_TRUE(rig.await_watched(rig.root / "late"));
  // Nothing is left to try, so a folder that got its watch is not tried a second time.
  EXPECT_EQ(rig.watcher->watch_unwatched(), Paths{});
}

// ---- stopping -------------------------------------------------------------------------------------

TEST(WatcherStop, StopsWhileWaitingOnAFullQueue) {
  Rig rig;
  rig.start();
  // Fills the queue from the test's side until it refuses, so the watcher's next push has to wait.
  while (rig.queue->try_push(WatchBatch{})) {
  }
  append(rig.root / "f");
  auto guard = std::chrono::steady_clock::now() + 20s;
  while (!rig.entered_handler && std::chrono::steady_clock::now() < guard) std::this_thread::yield();
  ASSERT_TRUE(rig.entered_handler);
  rig.watcher.reset();  // returns: the blocked send ends on the stop token
  // The batch that was waiting has not been added, and nothing was taken out to make room.
  EXPECT_EQ(rig.queue->size(), kWatchQueueCapacity);
}

TEST(WatcherStop, GoneReceiverEndsTheWatcher) {
  Rig rig;
  rig.start();
  // From here on nobody takes batches, so the handler's push can't deliver the one caused by the
  // write below.
  rig.queue->close_receiver();
  append(rig.root / "f");
  auto guard = std::chrono::steady_clock::now() + 20s;
  while (!rig.entered_handler && std::chrono::steady_clock::now() < guard) std::this_thread::yield();
  ASSERT_TRUE(rig.entered_handler);
  // Returning from here is the check: a watcher that didn't end would hang the test.
  rig.watcher.reset();
}

}  // namespace
}  // namespace vesk
