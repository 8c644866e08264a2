// Engine::command: what each command changes, and Reconfigure over real rows.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "engine/activity.hpp"
#include "engine/commands.hpp"
#include "engine/engine.hpp"
#include "support/engine_fixture.hpp"
#include "support/state_rows.hpp"

namespace vesk {
namespace {

using testing::EngineFixture;

// The table cases share one starting point, so whatever a check finds queued, held or woken comes
// from the case's own setup or from the command.
struct EngineCommands : EngineFixture {
  // Makes n copies of the whole-pair scope. Comparing with whole(1) checks the number as well as
  // the kind, so a command that queued the same scope twice would fail.
  std::vector<Scope> whole(std::size_t n) const { return std::vector<Scope>(n, Scope::whole()); }

  // Three pairs: "a" plain, "b" paused, "c" held for deletions; no pending work, wake cleared.
  EngineCreated fixture() {
    // The folders of "a" and "b" are made on disk; "c" is a path without a folder, which is enough
    // because these cases run commands and no pass.
    dir.mkdir("a");
    dir.mkdir("b");
    auto made = make(config({pair("a", dir.path("a"), "/A"), pair("b", dir.path("b"), "/B", true),
                             pair("c", dir.path("c"), "/C")}));
    auto& e = made.engine;
    // Scopes left over from making the engine would be added to those the command queues and spoil
    // the checks for whole(1) and for no scopes.
    for (auto& p : e.pairs) p.scopes.clear();
    e.pairs[2].hold = Hold::deletes(30);
    e.wake = false;
    return made;
  }
};

TEST_F(EngineCommands, Table) {
  struct Case {
    const char* label;
    // May be empty, written {} in the table; the loop tests it before the call. The check further
    // down is called without such a test, so a case has to give one.
    std::function<void(Engine&)> setup;
    Command command;
    std::function<void(Engine&)> check;
  };
  const std::vector<Case> cases = {
      {"SyncNow queues every pair, paused and held ones too", {}, {Command::SyncNow{}},
       [&](Engine& e) {
         EXPECT_TRUE(e.wake);
         for (const auto& p : e.pairs) EXPECT_EQ(p.scopes, whole(1)) << p.config.id;
         // Queueing work doesn't answer the question about the deletions: the pair has a scope
         // waiting and is still held, with the same count of 30.
         EXPECT_EQ(e.pairs[2].hold, Hold::deletes(30));
       }},
      {"SyncNow while paused", [](Engine& e) { e.config.paused = true; }, {Command::SyncNow{}},
       [&](Engine& e) {
         EXPECT_TRUE(e.wake);
         EXPECT_TRUE(e.config.paused);
         EXPECT_EQ(e.pairs[0].scopes, whole(1));
       }},
      {"SetPaused true", {}, {Command::SetPaused{true}},
       [](Engine& e) {
         EXPECT_TRUE(e.config.paused);
         EXPECT_FALSE(e.wake);
         EXPECT_TRUE(e.pairs[0].scopes.empty());
         // The status carries the state and the paused flag separately, so an engine that is both
         // offline and paused reports Offline and still shows that it is paused.
         EXPECT_EQ(e.status_tx.get().state, StatusState::Offline);  // not online yet wins
         EXPECT_TRUE(e.status_tx.get().paused);
       }},
      {"SetPaused true when paused only publishes", [](Engine& e) { e.config.paused = true; },
       {Command::SetPaused{true}}, [](Engine& e) {
         EXPECT_TRUE(e.config.paused);
         EXPECT_FALSE(e.wake);
       }},
      {"SetPaused false wakes without queueing", [](Engine& e) { e.config.paused = true; },
       {Command::SetPaused{false}}, [](Engine& e) {
         EXPECT_FALSE(e.config.paused);
         EXPECT_TRUE(e.wake);
         // Resuming relies on the scopes a pair already has. They were emptied by the fixture, so
         // a scope found here would have been added by the command.
         for (const auto& p : e.pairs) EXPECT_TRUE(p.scopes.empty());
       }},
      {"ApplyDeletes", {}, {Command::ApplyDeletes{"c"}},
       [&](Engine& e) {
         // The two flags are opposite answers to the same hold. The command raises one, leaves the
         // other down, lifts the hold and queues the whole pair, so that the next pass has the
         // work and the answer together.
         EXPECT_TRUE(e.pairs[2].apply_deletes);
         EXPECT_FALSE(e.pairs[2].restore_deletes);
         EXPECT_FALSE(e.pairs[2].hold);
         EXPECT_EQ(e.pairs[2].scopes, whole(1));
         EXPECT_TRUE(e.pairs[0].scopes.empty());
         // Unlike SyncNow, the answer queues a scope without setting wake.
         EXPECT_FALSE(e.wake);
       }},
      {"ApplyDeletes clears a missing-folder hold too", [](Engine& e) { e.pairs[0].hold = Hold::local_missing(); },
       {Command::ApplyDeletes{"a"}}, [](Engine& e) {
         EXPECT_FALSE(e.pairs[0].hold);
         EXPECT_TRUE(e.pairs[0].apply_deletes);
       }},
      {"RestoreDeletes", {}, {Command::RestoreDeletes{"c"}},
       [&](Engine& e) {
         EXPECT_TRUE(e.pairs[2].restore_deletes);
         EXPECT_FALSE(e.pairs[2].apply_deletes);
         EXPECT_FALSE(e.pairs[2].hold);
         EXPECT_EQ(e.pairs[2].scopes, whole(1));
       }},
      {"ApplyDeletes for no pair changes nothing", {}, {Command::ApplyDeletes{"C"}},
       [](Engine& e) {
         // Identifiers are compared with case: "C" doesn't find pair "c", so its hold stays.
         EXPECT_EQ(e.pairs[2].hold, Hold::deletes(30));
         for (const auto& p : e.pairs) EXPECT_TRUE(p.scopes.empty() && !p.apply_deletes);
       }},
      {"RestoreDeletes for no pair changes nothing", {}, {Command::RestoreDeletes{""}},
       [](Engine& e) {
         for (const auto& p : e.pairs) EXPECT_TRUE(p.scopes.empty() && !p.restore_deletes);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto made = fixture();
    auto& e = made.engine;
    if (c.setup) c.setup(e);
    // Read after the setup, so that the difference counts what the command published and nothing
    // from making the engine.
    const auto before = e.status_tx.version();
    const QueueSender<WatchBatch> watch_tx;
    e.command(c.command, watch_tx);
    c.check(e);
    // This holds for the cases that change nothing too, such as an unknown pair or pausing when
    // already paused: one command, one new version.
    EXPECT_EQ(e.status_tx.version(), before + 1) << "publishes once";
    EXPECT_TRUE(std::filesystem::exists(data_dir() / "status.json"));
  }
}

// The comparison works on the text of the paths. Repeated and trailing separators and an inner "."
// don't count, but case does, and ".." isn't resolved: "/home/ann/../ann/Docs" differs from
// "/home/ann/Docs". A leading "./" on a relative path counts as well.
TEST(EnginePaths, SameLocalPath) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"/home/ann/Docs", "/home/ann/Docs", true},   {"/home/ann/Docs", "/home/ann/Docs/", true},
      {"/home//ann/Docs", "/home/ann/Docs", true},  {"/home/ann/./Docs", "/home/ann/Docs", true},
      {"/home/ann/Docs", "/home/ann/docs", false},  {"home/ann/Docs", "/home/ann/Docs", false},
      {"./Docs", "Docs", false},                    {"/home/ann/../ann/Docs", "/home/ann/Docs", false},
  };
  for (const auto& c : cases) {
    // Checked in both directions, because the answer must not depend on which path is the old one
    // and which the new.
    EXPECT_EQ(engine::same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(engine::same_path(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

// Two old pairs may carry the same identifier. The index keeps one entry per identifier, and the
// later pair in the list replaces the earlier.
TEST(EnginePaths, LaterOldPairWinsTheIndex) {
  PairConfig first, second;
  first.id = second.id = "x";
  first.remote_path = "/one";
  second.remote_path = "/two";
  EXPECT_EQ(engine::index_old_pairs({first, second}).at("x").remote_path, "/two");
}

// ---- Reconfigure over real rows ---------------------------------------------------------------

struct EngineReconfigure : EngineFixture {
  // Gives the pair one row in each of the four tables all_rows_of counts, plus a listing mark and
  // a server entry that it doesn't count. Names are built from the pair, as in "item-a" and
  // "item-b", so two pairs don't share rows. A failed ASSERT here leaves this helper but not the
  // test that called it.
  void rows_for(Engine& e, const std::string& pair) {
    BaseItem b;
    b.rel = "f.txt";
    b.item_id = "item-" + pair;
    b.etag = "e1";
    b.hash = std::string(64, 'a');
    b.size = 3;
    b.conflict_id = "conf-" + pair;
    ASSERT_TRUE(e.state.base_put(pair, b));
    ASSERT_TRUE(e.state.problem_set(pair, "bad", "name is not allowed", 5));
    ASSERT_TRUE(e.state.upload_put(pair, "big.bin", "up-" + pair, std::string(64, 'b'), 100));
    ASSERT_TRUE(e.state.hash_put(pair, "new.txt", 1, 2, std::string(64, 'c')));
    // The value is "/" and the pair's identifier, so for "a" it is "/a", the server folder these
    // tests give that pair at first.
    ASSERT_TRUE(e.state.set_meta(engine::enumerated_key(pair), "/" + pair));
    Entry entry;
    entry.id = "item-" + pair;
    entry.name = "f.txt";
    entry.path = "/" + pair + "/f.txt";
    entry.etag = "e1";
    ASSERT_TRUE(e.state.remote_put(entry));
  }
  // Opens a connection of its own for the count, so it sees what the engine has committed and not
  // what is still inside an open transaction.
  std::string count(const std::string& table, const std::string& pair) {
    test::Raw raw(data_dir() / "state.db");
    return raw.one("SELECT COUNT(*) FROM " + table + " WHERE pair = '" + pair + "'");
  }
  // The four counts are joined as text, not added: "1111" is one row in each of base, problems,
  // uploads and hashes, and "1011" would mean that only the problems were gone.
  std::string all_rows_of(const std::string& pair) {
    return count("base", pair) + count("problems", pair) + count("uploads", pair) + count("hashes", pair);
  }
};

TEST_F(EngineReconfigure, RemovedKeptAndNewPairs) {
  dir.mkdir("a");
  dir.mkdir("b");
  auto made = make(config({pair("a", dir.path("a"), "/a"), pair("b", dir.path("b"), "/b")}));
  auto& e = made.engine;
  rows_for(e, "a");
  rows_for(e, "b");
  e.pairs[0].last_sync = 111;
  // The hold and the file scope are set so that the command has something to replace: afterwards
  // the hold must be gone and the scopes must be whole ones.
  e.pairs[0].hold = Hold::deletes(40);
  e.pairs[0].scopes = {Scope::file("x")};
  e.pairs[1].last_sync = 222;
  // A retry and a queue entry for the pair about to be removed, to show that the command itself
  // doesn't clean these up.
  e.retries[{"b", "x"}] = Retry{};
  e.queued = {"b"};
  e.wake = false;

  // "a" stays (its folder given with a trailing separator), "b" goes, "n" is new.
  auto next = config({pair("a", dir.path("a").native() + "/", "/a"), pair("n", dir.path("n"), "/n")});
  next.paused = true;
  next.order = TransferOrder::Newest;
  const QueueSender<WatchBatch> watch_tx;
  e.command(Command{Command::Reconfigure{next}}, watch_tx);

  EXPECT_EQ(e.config, next);
  EXPECT_TRUE(e.wake);
  ASSERT_EQ(e.pairs.size(), 2u);
  EXPECT_EQ(e.pairs[0].config.id, "a");
  EXPECT_EQ(e.pairs[0].last_sync, 111);
  EXPECT_FALSE(e.pairs[0].hold);
  // The scope for "x" has been replaced, and the whole scope stands twice: equal scopes aren't
  // merged at this point.
  EXPECT_EQ(e.pairs[0].scopes, (std::vector<Scope>{Scope::whole(), Scope::whole()}));
  EXPECT_EQ(e.pairs[1].config.id, "n");
  EXPECT_FALSE(e.pairs[1].last_sync);
  EXPECT_FALSE(e.pairs[1].root);

  // The trailing separator must not read as another folder, or the synced state of an unchanged
  // pair would be lost here.
  EXPECT_EQ(all_rows_of("a"), "1111");
  EXPECT_EQ(all_rows_of("b"), "0000");
  EXPECT_EQ(e.state.meta("enumerated:a"), "/a");
  EXPECT_FALSE(e.state.meta("enumerated:b"));
  EXPECT_TRUE(e.state.remote_get("item-b")) << "server rows stay";
  // What the command leaves alone.
  EXPECT_EQ(e.queued, std::vector<std::string>{"b"});
  EXPECT_EQ(e.retries.size(), 1u);
  // Only the restarted watcher speaks: the new pair's folder isn't there yet.
  ASSERT_EQ(e.activity.size(), 1u);
  EXPECT_EQ(e.activity.front().text, "Can't watch " + dir.path("n").native() + ": No such file or directory");
  EXPECT_TRUE(e.status_tx.get().paused);
}

TEST_F(EngineReconfigure, ChangedServerFolderForgetsTheSyncedState) {
  dir.mkdir("a");
  auto made = make(config({pair("a", dir.path("a"), "/a")}));
  auto& e = made.engine;
  rows_for(e, "a");
  e.pairs[0].last_sync = 111;
  const QueueSender<WatchBatch> watch_tx;
  e.command(Command{Command::Reconfigure{config({pair("a", dir.path("a"), "/elsewhere")})}}, watch_tx);

  EXPECT_FALSE(e.pairs[0].last_sync);
  EXPECT_EQ(all_rows_of("a"), "0000");
  // The mark keeps its old value "/a" although the pair now points at "/elsewhere", so it still
  // tells which folder was listed.
  EXPECT_EQ(e.state.meta("enumerated:a"), "/a") << "the listing mark stays";
  // True means that nothing is owed for the pair and it may run; see the failing cases below.
  EXPECT_TRUE(e.retry_forget("a"));
}

TEST_F(EngineReconfigure, ChangedLocalFolderForgetsTheSyncedState) {
  dir.mkdir("a");
  dir.mkdir("a2");
  auto made = make(config({pair("a", dir.path("a"), "/a")}));
  auto& e = made.engine;
  rows_for(e, "a");
  e.pairs[0].last_sync = 111;
  const QueueSender<WatchBatch> watch_tx;
  e.command(Command{Command::Reconfigure{config({pair("a", dir.path("a2"), "/a")})}}, watch_tx);
  EXPECT_FALSE(e.pairs[0].last_sync);
  EXPECT_EQ(all_rows_of("a"), "0000");
}

// A pair new to this run whose identifier has rows noted for other folders: they go before it runs.
TEST_F(EngineReconfigure, ANewPairFindingRowsOfOtherFoldersForgetsThem) {
  dir.mkdir("a");
  dir.mkdir("n");
  auto made = make(config({pair("a", dir.path("a"), "/a")}));
  auto& e = made.engine;
  rows_for(e, "n");
  // The note says which folders the stored rows belong to. Here it names others than the ones "n"
  // is about to get, and that difference is what makes the rows stale.
  ASSERT_TRUE(e.state.set_meta(engine::folders_key("n"), engine::folders_value(pair("n", dir.path("old"), "/old"))));
  const QueueSender<WatchBatch> watch_tx;
  e.command(Command{Command::Reconfigure{config({pair("a", dir.path("a"), "/a"), pair("n", dir.path("n"), "/n")})}},
            watch_tx);
  EXPECT_EQ(all_rows_of("n"), "0000");
  EXPECT_TRUE(engine::same_folders(*e.state.meta(engine::folders_key("n")), pair("n", dir.path("n"), "/n")));
}

// When the old rows can't be forgotten, the pair must not run: its next pass would take every
// file the new folder lacks for a deletion and delete it on the server.
TEST_F(EngineReconfigure, FailedForgetHoldsThePairUntilItSucceeds) {
  dir.mkdir("a");
  dir.mkdir("b");
  auto made = make(config({pair("a", dir.path("a"), "/a"), pair("b", dir.path("b"), "/b")}));
  auto& e = made.engine;
  rows_for(e, "a");
  rows_for(e, "b");
  test::Raw raw(data_dir() / "state.db");
  // SQLite runs the trigger for each row to be deleted, so the forget fails only for a pair that
  // has a row in base. A DELETE that matches nothing would still succeed, which is why rows_for
  // comes first.
  raw.exec("CREATE TRIGGER full_disk BEFORE DELETE ON base BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");

  const QueueSender<WatchBatch> watch_tx;
  e.command(Command{Command::Reconfigure{config({pair("a", dir.path("a"), "/moved"), pair("b", dir.path("b"), "/b")})}},
            watch_tx);

  ASSERT_EQ(e.activity.size(), 1u);
  EXPECT_EQ(e.activity[0].pair, "a");
  EXPECT_EQ(e.activity[0].kind, "error");
  EXPECT_NE(e.activity[0].text.find("database or disk is full"), std::string::npos) << e.activity[0].text;
  // The failed forget leaves the old row in place, so the pair has to be kept from running until a
  // later attempt removes it.
  EXPECT_EQ(count("base", "a"), "1");
  EXPECT_EQ(e.unforgotten, std::vector<std::string>{"a"});
  EXPECT_FALSE(e.retry_forget("a"));
  EXPECT_TRUE(e.retry_forget("b")) << "other pairs run";

  // Reconfiguring again, even back and forth, keeps the debt until it is paid.
  e.command(Command{Command::Reconfigure{config({pair("a", dir.path("a"), "/moved"), pair("b", dir.path("b"), "/b")})}},
            watch_tx);
  // This second command brings the folders already configured, so comparing old and new finds no
  // change. The debt has to come from the list itself, and "a" must not be entered twice.
  EXPECT_EQ(e.unforgotten, std::vector<std::string>{"a"});

  raw.exec("DROP TRIGGER full_disk");
  // With the trigger gone the same call does the overdue deletion, reports success and strikes the
  // pair off the list. Called again with nothing owed, it returns true as well.
  EXPECT_TRUE(e.retry_forget("a"));
  EXPECT_EQ(all_rows_of("a"), "0000");
  EXPECT_EQ(all_rows_of("b"), "1111");
  EXPECT_TRUE(e.unforgotten.empty());
  EXPECT_TRUE(e.retry_forget("a"));
}

// The debt outlives the engine: after a restart with the new folders, the old rows would meet
// the new folder and read as deletions of everything it lacks.
TEST_F(EngineReconfigure, AFailedForgetStillHoldsThePairAfterARestart) {
  dir.mkdir("a");
  dir.mkdir("b");
  const auto moved = config({pair("a", dir.path("a"), "/moved"), pair("b", dir.path("b"), "/b")});
  // Declared outside the blocks so that the connection outlives both engines and can drop the
  // trigger later. The trigger is stored in the database and so still blocks deletions after the
  // restart.
  std::optional<test::Raw> raw;
  {
    auto made = make(config({pair("a", dir.path("a"), "/a"), pair("b", dir.path("b"), "/b")}));
    rows_for(made.engine, "a");
    rows_for(made.engine, "b");
    raw.emplace(data_dir() / "state.db");
    raw->exec("CREATE TRIGGER full_disk BEFORE DELETE ON base BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    made.engine.command(Command{Command::Reconfigure{moved}}, QueueSender<WatchBatch>{});
    ASSERT_EQ(made.engine.unforgotten, std::vector<std::string>{"a"});
  }
  {
    // The end of the block above destroyed the first engine. This one starts with the new folders
    // as its configuration, so it can learn of the debt only from the database.
    auto made = make(moved);
    auto& e = made.engine;
    EXPECT_EQ(e.unforgotten, std::vector<std::string>{"a"});
    EXPECT_FALSE(e.retry_forget("a")) << "the pair doesn't run with the old rows";
    EXPECT_TRUE(e.retry_forget("b"));
    EXPECT_EQ(count("base", "a"), "1");
    raw->exec("DROP TRIGGER full_disk");
    EXPECT_TRUE(e.retry_forget("a"));
    EXPECT_EQ(all_rows_of("a"), "0000");
    EXPECT_EQ(all_rows_of("b"), "1111");
    // What the new folders sync from now on is theirs to keep.
    rows_for(e, "a");
  }
  // A third start with the same folders: a debt already paid must not be collected again from the
  // rows written since.
  auto made = make(moved);
  EXPECT_TRUE(made.engine.unforgotten.empty());
  EXPECT_TRUE(made.engine.retry_forget("a"));
  EXPECT_EQ(all_rows_of("a"), "1111");
}

// The debt is kept on its own: a restart that finds no note of the rows' folders (its write
// failed, or the database is older than the note) still holds the pair.
TEST_F(EngineReconfigure, AFailedForgetOutlivesARestartWithoutTheFoldersNote) {
  dir.mkdir("a");
  const auto moved = config({pair("a", dir.path("a"), "/moved")});
  std::optional<test::Raw> raw;
  {
    auto made = make(config({pair("a", dir.path("a"), "/a")}));
    rows_for(made.engine, "a");
    raw.emplace(data_dir() / "state.db");
    raw->exec("CREATE TRIGGER full_disk BEFORE DELETE ON base BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    made.engine.command(Command{Command::Reconfigure{moved}}, QueueSender<WatchBatch>{});
    ASSERT_EQ(made.engine.unforgotten, std::vector<std::string>{"a"});
  }
  // Removes the note of the folders, so that comparing it with the configuration can't reveal the
  // change and the separately stored debt has to hold the pair.
  raw->exec("DELETE FROM meta WHERE key = 'folders:a'");
  auto made = make(moved);
  EXPECT_EQ(made.engine.unforgotten, std::vector<std::string>{"a"});
  EXPECT_FALSE(made.engine.retry_forget("a")) << "the pair doesn't run with the old rows";
  EXPECT_EQ(count("base", "a"), "1");
}

// The application saved other folders for a pair while no engine ran (or the engine stopped
// before it took the Reconfigure): the old rows must not meet the new folders at start either.
TEST_F(EngineReconfigure, FoldersChangedWhileStoppedAreMetAtStart) {
  dir.mkdir("a");
  dir.mkdir("a2");
  dir.mkdir("b");
  const auto before = config({pair("a", dir.path("a"), "/a"), pair("b", dir.path("b"), "/b")});
  struct Case {
    const char* name;
    PairConfig a;
    // What all_rows_of gives for "a" after the first start with the changed configuration: "0000"
    // if the rows were forgotten, "1111" if the folders count as the same.
    const char* rows_left;
  };
  const Case cases[] = {
      {"local folder", pair("a", dir.path("a2"), "/a"), "0000"},
      {"server folder", pair("a", dir.path("a"), "/elsewhere"), "0000"},
      {"same folder, trailing separator", pair("a", dir.path("a").native() + "/", "/a"), "1111"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto made = make(before);
      rows_for(made.engine, "a");
      rows_for(made.engine, "b");
    }
    const auto after = config({c.a, pair("b", dir.path("b"), "/b")});
    {
      auto made = make(after);
      // No command is sent here: the forgetting happens while the engine is made, and pair "b",
      // whose folders didn't change, keeps its rows.
      EXPECT_EQ(all_rows_of("a"), c.rows_left);
      EXPECT_EQ(all_rows_of("b"), "1111");
      EXPECT_TRUE(made.engine.retry_forget("a"));
      // What the new folders sync from now on is theirs to keep.
      if (std::string(c.rows_left) == "0000") rows_for(made.engine, "a");
    }
    {
      // The second start with the same folders must find them noted as the owners of the rows;
      // with the old note still in place it would forget the new rows too.
      auto made = make(after);
      EXPECT_EQ(all_rows_of("a"), "1111");
    }
    if (std::string(c.rows_left) == "0000") {
      auto back = make(before);
      EXPECT_EQ(all_rows_of("a"), "0000") << "back at the old folders, the rows belong to the new ones";
    }
    // Empties the four counted tables for the next case, since the rows of "b" are still there.
    // The meta table isn't touched.
    test::Raw(data_dir() / "state.db").exec("DELETE FROM base; DELETE FROM problems; DELETE FROM uploads; DELETE FROM hashes");
  }
}

// A forget at start that fails holds the pair as a failed Reconfigure does.
TEST_F(EngineReconfigure, AFailedForgetAtStartHoldsThePair) {
  dir.mkdir("a");
  dir.mkdir("a2");
  {
    auto made = make(config({pair("a", dir.path("a"), "/a")}));
    rows_for(made.engine, "a");
  }
  test::Raw raw(data_dir() / "state.db");
  // Set while no engine runs, so the deletion that fails is the one made at start and not one made
  // by a command.
  raw.exec("CREATE TRIGGER full_disk BEFORE DELETE ON base BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  const auto moved = config({pair("a", dir.path("a2"), "/a")});
  {
    auto made = make(moved);
    auto& e = made.engine;
    EXPECT_EQ(e.unforgotten, std::vector<std::string>{"a"});
    ASSERT_FALSE(e.activity.empty());
    EXPECT_NE(e.activity.back().text.find("database or disk is full"), std::string::npos) << e.activity.back().text;
    EXPECT_FALSE(e.retry_forget("a"));
    EXPECT_EQ(count("base", "a"), "1");
  }
  raw.exec("DROP TRIGGER full_disk");
  {
    // The folders are the same as in the failed start, so the rows go because the forget is still
    // owed, whether at this start or in the call below.
    auto made = make(moved);
    EXPECT_TRUE(made.engine.retry_forget("a"));
    EXPECT_EQ(all_rows_of("a"), "0000");
    rows_for(made.engine, "a");
  }
  auto again = make(moved);
  EXPECT_TRUE(again.engine.unforgotten.empty());
  EXPECT_EQ(all_rows_of("a"), "1111");
}

TEST_F(EngineReconfigure, UnchangedConfigurationKeepsLastSyncs) {
  dir.mkdir("a");
  // The folder of "m" is never made, so the command meets a pair that is unchanged and still
  // missing its folder.
  auto cfg = config({pair("a", dir.path("a"), "/a"), pair("m", dir.path("missing"), "/m")});
  auto made = make(cfg);
  auto& e = made.engine;
  rows_for(e, "a");
  e.pairs[0].last_sync = 5;
  e.pairs[1].last_sync = 6;
  e.pairs[1].hold = Hold::local_missing();
  const QueueSender<WatchBatch> watch_tx;
  e.command(Command{Command::Reconfigure{cfg}}, watch_tx);
  EXPECT_EQ(e.pairs[0].last_sync, 5);
  EXPECT_EQ(e.pairs[1].last_sync, 6);
  // The hold is lifted even though nothing in the configuration changed and the folder is still
  // missing, while the time of the last sync is kept.
  EXPECT_FALSE(e.pairs[1].hold);
  EXPECT_EQ(all_rows_of("a"), "1111");
}

}  // namespace
}  // namespace vesk
