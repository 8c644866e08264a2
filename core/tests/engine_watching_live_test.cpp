// The engine's watcher against real inotify: what file operations in a pair's folder become on
// the pair, through Engine::start_watcher, the batch queue and Engine::fs_event. The tests check
// what arrives, never when: absence is checked behind a sentinel write, whose scope can only come
// after every scope of what was done before it.
#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <atomic>
#include <cerrno>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "engine/activity.hpp"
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

// Looks for membership, not equality: one file operation can reach inotify as several events, so a
// list may hold more scopes than a test names.
bool has(const Scopes& scopes, const Scope& s) { return std::find(scopes.begin(), scopes.end(), s) != scopes.end(); }

// Runs the real watcher but takes its batches on the test's own thread: they wait in the channel
// until pump_until hands them to Engine::fs_event, so nothing the watcher sent shows on a pair
// until a test pumps.
class LiveWatching : public test::WatchingFixture {
 protected:
  // An engine over the given pairs with quick debounce timings, its start-up scopes cleared, and
  // its watcher started.
  void start(std::vector<PairConfig> pairs) {
    Timings timings;
    timings.debounce = 30ms;
    timings.debounce_tick = 10ms;
    make_engine(std::move(pairs), std::move(timings));
    // With no engine made, the calls below would go through an empty pointer.
    if (!engine) return;
    // The clear comes after this call, so scopes that starting the watcher may add are dropped too
    // and can't be taken for the result of a test's first operation.
    engine->start_watcher(tx);
    clear();
  }
  // Makes the folder before the engine, so the watcher finds it at once. A test that needs the
  // folder missing calls the other overload.
  void start() {
    fs::create_directories(a);
    start({pair_config("a", a)});
  }
  // The engine's watcher sends on the channel below: it goes before the channel does.
  void TearDown() override { engine.reset(); }

  // Hands batches to the engine until `done` holds; false after the hang guard.
  bool pump_until(const std::function<bool()>& done) {
    auto guard = std::chrono::steady_clock::now() + 20s;
    // The condition is looked at before the guard and before any receive, so one that already
    // holds returns true without taking a batch.
    while (!done()) {
      if (std::chrono::steady_clock::now() > guard) return false;
      // Waits about 20 ms at most, so the condition and the guard are looked at again even when no
      // batch comes.
      if (auto b = rx.recv_until(std::chrono::steady_clock::now() + 20ms)) engine->fs_event(std::move(*b));
    }
    return true;
  }
  // A timeout is a non-fatal failure and the test goes on. A scope left from an earlier step ends
  // the wait at once, so a test clears the scopes before it waits for the same one again.
  void await_scope(const Scope& s, std::size_t pair = 0) {
    EXPECT_TRUE(pump_until([&] { return has(scopes(pair), s); })) << "no " << show(s) << "; have" << show(scopes(pair));
  }
  // Writes a new file in `folder` (inside pair `pair`) and waits for its scope.
  void settle(const fs::path& folder, const std::string& rel_folder, std::size_t pair = 0) {
    // The counter gives each sentinel a new name (sentinel0, sentinel1), so the scope waited for
    // can't come from an earlier one.
    std::string name = "sentinel" + std::to_string(sentinels++);
    append(folder / name);
    // A new path gives a tree scope, relative to the pair: tree("sentinel0") for an empty
    // rel_folder, tree("sub/sentinel0") for "sub".
    await_scope(Scope::tree(rel_folder.empty() ? name : rel_folder + "/" + name), pair);
  }
  // Lies outside the pair's folder, so a rename to or from it crosses the edge of the watched
  // tree.
  fs::path out = dir.path("out");
  // Declared before tx and rx, which are only names for its two halves.
  std::pair<QueueSender<WatchBatch>, QueueReceiver<WatchBatch>> channel = make_channel<WatchBatch>(kWatchQueueCapacity);
  QueueSender<WatchBatch>& tx = channel.first;
  QueueReceiver<WatchBatch>& rx = channel.second;
  int sentinels = 0;
};

// ---- operations and their scopes ------------------------------------------------------------------

TEST_F(LiveWatching, FileOperationsAndTheScopesTheyGive) {
  // `before` runs ahead of the case's own engine, so what it does is already there when the
  // watcher starts. `act` is the operation under test. Each scope in `want` has to arrive; others
  // may arrive too.
  struct Case {
    const char* label;
    std::function<void(const fs::path& a, const fs::path& out)> before;
    std::function<void(const fs::path& a, const fs::path& out)> act;
    Scopes want;
    std::function<void(const fs::path& a)> then = nullptr;  // a later change that must be seen too
    Scope then_want = Scope::whole();
  };
  auto put = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    append(p);
  };
  // A change to a file that stays gives a file scope. A path that appears or goes gives a tree
  // scope, as it may be a folder with content, and so does a folder's own metadata. A rename gives
  // one scope for each end that lies inside the pair.
  const Case cases[] = {
      {"a write", [&](auto& a, auto&) { put(a / "f.txt"); }, [](auto& a, auto&) { append(a / "f.txt"); },
       {Scope::file("f.txt")}},
      {"a metadata change", [&](auto& a, auto&) { put(a / "f.txt"); },
       [](auto& a, auto&) { fs::permissions(a / "f.txt", fs::perms::owner_read | fs::perms::owner_write); },
       {Scope::file("f.txt")}},
      {"a folder's metadata", [](auto& a, auto&) { fs::create_directories(a / "d"); },
       [](auto& a, auto&) { fs::permissions(a / "d", fs::perms::owner_all); }, {Scope::tree("d")}},
      {"a create", nullptr, [&](auto& a, auto&) { put(a / "new.txt"); }, {Scope::tree("new.txt")}},
      {"a delete", [&](auto& a, auto&) { put(a / "old.txt"); }, [](auto& a, auto&) { fs::remove(a / "old.txt"); },
       {Scope::tree("old.txt")}},
      {"a rename in one folder", [&](auto& a, auto&) { put(a / "a.txt"); },
       [](auto& a, auto&) { fs::rename(a / "a.txt", a / "b.txt"); }, {Scope::tree("a.txt"), Scope::tree("b.txt")}},
      {"a rename across folders",
       [&](auto& a, auto&) {
         // Both folders are there before the watcher starts, so the rename is the only change
         // seen. Without "b" the rename itself would fail.
         put(a / "a/x");
         fs::create_directories(a / "b");
       },
       [](auto& a, auto&) { fs::rename(a / "a/x", a / "b/y"); }, {Scope::tree("a/x"), Scope::tree("b/y")}},
      {"a move out of the tree", [&](auto& a, auto&) { put(a / "f"); },
       [](auto& a, auto& out) { fs::rename(a / "f", out / "f"); }, {Scope::tree("f")}},
      {"a folder with content moved in",
       [&](auto&, auto& out) { put(out / "in/d1/d2/f"); }, [](auto& a, auto& out) { fs::rename(out / "in", a / "in"); },
       {Scope::tree("in")}, [](auto& a) { append(a / "in/d1/d2/f"); }, Scope::file("in/d1/d2/f")},
      {"a folder made and filled at once", nullptr,
       [](auto& a, auto&) {
         // The folders and files follow each other so fast that content can exist before its
         // folder has a watch. The tree scope on "m" covers whatever was missed, and the later
         // write shows that the deepest folder did get its watch.
         fs::create_directories(a / "m/b/c");
         for (const char* rel : {"m/f1", "m/b/f2", "m/b/c/f3"}) append(a / rel);
       },
       {Scope::tree("m")}, [](auto& a) { append(a / "m/b/c/later"); }, Scope::tree("m/b/c/later")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(a);
    fs::remove_all(out);
    fs::create_directories(a);
    fs::create_directories(out);
    if (c.before) c.before(a, out);
    // The old engine goes before the queue is drained: while its watcher runs it can still send,
    // and a leftover batch about the clean-up above would reach the next case's engine.
    engine.reset();
    while (rx.try_recv()) {
    }
    start({pair_config("a", a)});
    c.act(a, out);
    // Nothing is cleared between these waits, so the wanted scopes may arrive in any order.
    for (const auto& s : c.want) await_scope(s);
    if (c.then) {
      // Scopes from `act` are still there, so then_want has to be one that `act` alone doesn't
      // give, or the wait would end at once.
      c.then(a);
      await_scope(c.then_want);
    }
  }
}

TEST_F(LiveWatching, IgnoredChangesAddNothingAndTheRulesFileReloads) {
  fs::create_directories(a);
  append(a / ".veskignore", "*.log\n");
  start();
  append(a / "x.log");
  // No line of the rules file names node_modules: it is ignored as a built-in name.
  fs::create_directories(a / "node_modules/pkg");
  append(a / "node_modules/pkg/index.js");
  settle(a, "");
  EXPECT_FALSE(has(scopes(), Scope::tree("x.log")));
  EXPECT_FALSE(has(scopes(), Scope::file("x.log")));
  EXPECT_FALSE(has(scopes(), Scope::tree("node_modules")));

  // Lets x.log back in. A change to the rules file gives the whole pair, since the verdict on
  // paths anywhere in it may have changed.
  append(a / ".veskignore", "!x.log\n");
  await_scope(Scope::whole());
  clear();
  // The file has been there since the ignored write, so this is a change to it and gives a file
  // scope, not a tree scope.
  append(a / "x.log");
  await_scope(Scope::file("x.log"));
}

// ---- the pair's folder going and coming back --------------------------------------------------------

TEST_F(LiveWatching, RemovedFolderIsHeldAndWatchedAgainWhenMade) {
  start();
  fs::remove_all(a);
  // The hold is set while the engine handles a batch, so it has to be pumped for and can't be read
  // straight after the removal.
  ASSERT_TRUE(pump_until([&] { return engine->pairs[0].hold == Hold::local_missing(); }));
  EXPECT_TRUE(has(scopes(), Scope::whole()));
  // Drops the whole-pair scope of the removal, which would otherwise satisfy the next wait before
  // the folder was noticed again.
  clear();
  fs::create_directories(a);
  await_scope(Scope::whole());
  EXPECT_EQ(engine->pairs[0].hold, Hold::local_missing()) << "the pass clears the hold, not the watcher";
  clear();
  append(a / "after.txt");
  await_scope(Scope::tree("after.txt"));
}

TEST_F(LiveWatching, FolderRenamedAwayAndReplacedReportsNothingOfTheOldOne) {
  fs::create_directories(a / "sub");
  start();
  auto old = dir.path("old");
  fs::rename(a, old);
  fs::create_directories(a);
  // The old folder was let go before the new one is compared in full.
  ASSERT_TRUE(pump_until([&] {
    // A count of 1 is the new, empty folder alone. A watch still held on the old folder or its
    // "sub" would add to it.
    return has(scopes(), Scope::whole()) && engine->watcher && engine->watcher->watched_folders() == 1;
  }));
  // An inotify watch stays with the folder and not with its name, so one left on the old tree
  // would report these writes as if they were made under `a`.
  append(old / "x");
  append(old / "sub/y");
  settle(a, "");
  EXPECT_FALSE(has(scopes(), Scope::tree("x")) || has(scopes(), Scope::file("x"))) << show(scopes());
  EXPECT_FALSE(has(scopes(), Scope::tree("sub/y")) || has(scopes(), Scope::file("sub/y"))) << show(scopes());
}

TEST_F(LiveWatching, FolderMissingAtStartIsLoggedAndWatchedOnceMade) {
  // This overload makes no folder, so the watch on `a` fails at start.
  start({pair_config("a", a)});
  ASSERT_FALSE(engine->activity.empty());
  EXPECT_EQ(engine->activity.front().kind, "error");
  EXPECT_EQ(engine->activity.front().text, "Can't watch " + a.native() + ": No such file or directory");
  EXPECT_EQ(engine->watched_roots, std::vector<fs::path>{a}) << "the failed path is still listed";
  // The watcher isn't restarted here: making the folder is enough for it to be found and compared
  // in full.
  fs::create_directories(a);
  await_scope(Scope::whole());
  clear();
  append(a / "f");
  await_scope(Scope::tree("f"));
}

// A folder made while running that can't be watched (the limit of watches reached) is a problem
// of its pair with the limit's text, and is tried again and compared on every cycle timer until
// it is watched.
TEST_F(LiveWatching, AFolderThatCantBeWatchedIsAProblemAndLookedAtOnTheTimerUntilItIs) {
  fs::create_directories(a);
  // Atomic, so the hook below can read it on another thread while the test changes it.
  std::atomic<bool> full{true};
  Timings timings;
  timings.debounce = 30ms;
  timings.debounce_tick = 10ms;
  // Takes the place of inotify_add_watch. For the one path it fails as the real call does when a
  // user's watches run out, with -1 and errno ENOSPC; other paths go to the kernel. Setting `full`
  // to false lifts the limit.
  timings.add_watch = [&](int fd, const char* path, std::uint32_t mask) {
    if (full && std::string_view(path).ends_with("/late")) {
      errno = ENOSPC;
      return -1;
    }
    return ::inotify_add_watch(fd, path, mask);
  };
  make_engine({pair_config("a", a)}, std::move(timings));
  ASSERT_TRUE(engine);
  engine->start_watcher(tx);
  clear();

  fs::create_directory(a / "late");
  ASSERT_TRUE(pump_until([&] { return !engine->unwatched_problems(engine->pairs[0]).empty(); }));
  auto problems = engine->unwatched_problems(engine->pairs[0]);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].first, "late");
  // The number between the two parts is the limit of the system the test runs on, so only the text
  // around it is compared.
  EXPECT_TRUE(problems[0].second.starts_with("Can't watch this folder for changes: the limit of "));
  EXPECT_TRUE(problems[0].second.ends_with(" watched folders per user is reached (fs.inotify.max_user_watches)"));

  clear();
  // Called by hand in place of the timer. The retry fails again while `full` is set, so the
  // problem stays, but the folder is compared because its changes aren't reported.
  engine->fire_retries();
  EXPECT_TRUE(has(scopes(), Scope::tree("late"))) << "compared while unwatched";
  EXPECT_EQ(engine->unwatched_problems(engine->pairs[0]).size(), 1u);

  full = false;
  clear();
  engine->fire_retries();
  EXPECT_TRUE(has(scopes(), Scope::tree("late"))) << "compared once watched: what happened meanwhile";
  EXPECT_TRUE(engine->unwatched_problems(engine->pairs[0]).empty());
  // No retry is fired after this write, so its scope has to come through the new watch.
  append(a / "late/f");
  await_scope(Scope::tree("late/f"));
}

TEST_F(LiveWatching, NestedPairsAndAPathThroughALink) {
  fs::create_directories(a / "inner");
  auto via = dir.path("via");
  fs::create_directory_symlink(a / "inner", via);
  start({pair_config("outer", a), pair_config("inner", via)});
  // One file lies in both pairs, and each gets the path relative to its own folder: "inner/f" for
  // the outer pair, "f" for the one configured through the link.
  append(a / "inner/f");
  await_scope(Scope::tree("inner/f"), 0);
  await_scope(Scope::tree("f"), 1);
}

// ---- lost events ------------------------------------------------------------------------------------

TEST_F(LiveWatching, OverflowComparesEveryPairInFull) {
  // Stays 0 when the setting can't be read, and the test is then skipped. It is skipped for a very
  // long queue too, which would take too many files to fill.
  long long max_queued = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_queued;
  if (max_queued <= 0 || max_queued > 200'000) GTEST_SKIP() << "kernel queue of " << max_queued << " events";
  auto b = dir.path("b");
  fs::create_directories(a / "burst");
  fs::create_directories(b);
  start({pair_config("a", a), pair_config("b", b)});
  // The engine's own watcher can't be held back; this one, on the same folders, is.
  std::mutex m;
  // This kind of condition variable has a wait that takes a stop token, so a stop request ends the
  // hook's wait even if `open` is never set.
  std::condition_variable_any cv;
  bool open = false;
  WatcherTimings t;
  t.debounce = 30ms;
  t.tick = 10ms;
  // Holds the watcher back before it reads, so events pile up in the kernel's queue until it
  // overflows.
  t.before_read = [&](std::stop_token stop) {
    std::unique_lock lock(m);
    cv.wait(lock, stop, [&] { return open; });
  };
  auto held = Watcher::create([this](WatchBatch batch, std::stop_token stop) { return tx.send(std::move(batch), stop); },
                              std::move(t));
  ASSERT_TRUE(held);
  // Stops the engine's own watcher, so the batches that follow come from the held one, set on the
  // same roots.
  engine->watcher.reset();
  for (const auto& root : engine->watched_roots) ASSERT_TRUE((*held)->watch(root));
  // At two events a file this goes past the limit: for a queue of 16384 it writes 8192 + 64 = 8256
  // files, which makes 16512 events.
  for (long long i = 0; i < max_queued / 2 + 64; ++i) append(a / "burst" / std::to_string(i));
  {
    // Set under the mutex, so the change can't fall between the waiter's check and its sleep,
    // where the notify would be lost.
    std::lock_guard lock(m);
    open = true;
  }
  cv.notify_all();
  // Nothing was written in `b`. It is compared as well because an overflow doesn't tell which
  // folder's events were lost.
  ASSERT_TRUE(pump_until([&] { return has(scopes(0), Scope::whole()) && has(scopes(1), Scope::whole()); }))
      << scopes(0).size() << " scopes on a, " << show(scopes(1)) << " on b";
  held->reset();
}

// ---- restarting -------------------------------------------------------------------------------------

TEST_F(LiveWatching, ReconfigureKeepsTheWatcherOnlyWhileTheFoldersStay) {
  auto b = dir.path("b");
  fs::create_directories(a);
  fs::create_directories(b);
  start({pair_config("a", a), pair_config("b", b)});
  // This copy keeps the first watcher alive, so a later one can't have the same address and the
  // comparisons below mean what they say.
  auto first = engine->watcher;
  ASSERT_TRUE(first);

  AgentConfig same = engine->config;
  // A remote path isn't watched, and a trailing slash still names the same folder, so neither
  // change calls for a new watcher.
  same.pairs[0].remote_path = "/elsewhere";
  same.pairs[1].local_path = b.native() + "/";
  engine->command(Command{Command::Reconfigure{same}}, tx);
  EXPECT_EQ(engine->watcher, first) << "every local path kept";

  AgentConfig moved = same;
  moved.pairs[1].local_path = a / "nested";
  // Made before the command, so the new watcher finds the folder when it starts.
  fs::create_directories(a / "nested");
  engine->command(Command{Command::Reconfigure{moved}}, tx);
  ASSERT_TRUE(engine->watcher);
  EXPECT_NE(engine->watcher, first) << "one local path changed";
  EXPECT_EQ(engine->watched_roots, (std::vector<fs::path>{a, a / "nested"}));
  clear();
  append(a / "nested/f");
  await_scope(Scope::tree("f"), 1);

  AgentConfig none = moved;
  none.pairs.clear();
  engine->command(Command{Command::Reconfigure{none}}, tx);
  auto empty = engine->watcher;
  ASSERT_TRUE(empty) << "no pairs: a watcher that watches nothing";
  EXPECT_EQ(empty->watched_folders(), 0u);
  EXPECT_TRUE(engine->watched_roots.empty());
  // The same empty list of folders counts as unchanged too, so the watcher is kept.
  engine->command(Command{Command::Reconfigure{none}}, tx);
  EXPECT_EQ(engine->watcher, empty);
}

}  // namespace
}  // namespace vesk
