// The supervisor's account loading and the engine's lifecycle: starts, stops, the generation,
// one engine per state folder, and the accessors.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "commands.hpp"
#include "snapshot.hpp"
#include "supervisor_support.hpp"

namespace vesk {
namespace {

using testing::eventually;
using testing::SupervisorFixture;

struct Lifecycle : SupervisorFixture {
  std::uint64_t generation() { return sup->lock()->generation; }
  bool running() { return sup->lock()->engine.has_value(); }
};

TEST_F(Lifecycle, InitSignedInStartsTheEngineAndPublishes) {
  signed_in();
  EXPECT_TRUE(sup->signed_in());
  EXPECT_TRUE(running());
  EXPECT_EQ(generation(), 1u);
  EXPECT_TRUE(eventually([&] { return loop.entered_now() == 1; }, "the run loop"));
  auto snaps = app.payloads("snapshot");
  ASSERT_FALSE(snaps.empty());
  EXPECT_EQ(snaps.back()["signedIn"], true);
  EXPECT_TRUE(eventually([&] { return testing::threads_named("vesk-sync-engin") == 1; }, "one engine thread"));
}

// Start-up that ends signed out: no engine, nothing logged at error level, a publish all the same.
// A "config.json" that can't be read is kept aside for the user, who is told, so that the next
// sign-in doesn't write over the pairs it may hold.
TEST_F(Lifecycle, InitEndingSignedOut) {
  struct Case {
    std::string name;
    std::function<void(SupervisorFixture&)> prepare;
    bool config_held;
    bool set_aside;
  };
  const std::vector<Case> cases = {
      {"no config.json", [](SupervisorFixture&) {}, false, false},
      {"invalid JSON",
       [](SupervisorFixture& f) {
         std::filesystem::create_directories(f.state_dir());
         std::ofstream(f.state_dir() / "config.json") << "{\"serverUrl\": ";
       },
       false, true},
      {"no keychain item",
       [](SupervisorFixture& f) {
         f.save(f.config());
         f.keychain.reset();
       },
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(state_dir());
    keychain = server.issue_token("ann");
    bool keychain_read = false;
    c.prepare(*this);
    auto o = options();
    auto inner_load = o.load_token;
    o.load_token = [&](const AgentConfig& cfg) {
      keychain_read = true;
      return inner_load(cfg);
    };
    app.clear();
    sup = std::make_unique<Supervisor>(state_dir(), o);
    sup->init(app);
    EXPECT_FALSE(sup->signed_in());
    EXPECT_FALSE(running());
    EXPECT_EQ(generation(), 0u);
    EXPECT_EQ(keychain_read, c.config_held) << "the keychain is read only for a loaded configuration";
    EXPECT_EQ(sup->server_url().has_value(), c.config_held);
    EXPECT_FALSE(sup->credentials());
    EXPECT_EQ(app.payloads("snapshot").size(), 1u);
    for (const auto& line : logs.lines()) EXPECT_FALSE(line.starts_with("ERROR")) << line;
    const auto kept = state_dir() / "config.json.unreadable";
    EXPECT_EQ(std::filesystem::exists(kept), c.set_aside);
    auto notices = app.shown_notices();
    if (c.set_aside) {
      EXPECT_EQ(dir.read("state/config.json.unreadable"), "{\"serverUrl\": ");
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0].title, "Settings couldn't be read");
      EXPECT_NE(notices[0].body.find("config.json.unreadable"), std::string::npos) << notices[0].body;
      // The next sign-in's save leaves it alone.
      save(config());
      EXPECT_EQ(dir.read("state/config.json.unreadable"), "{\"serverUrl\": ");
    } else {
      EXPECT_TRUE(notices.empty());
    }
    sup.reset();
  }
}

TEST_F(Lifecycle, StartFailures) {
  make();
  // Without a configuration, and with one but no token: "not signed in", the counter stays.
  auto r = sup->start_engine(app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "not signed in");
  sup->lock()->config = config();
  r = sup->start_engine(app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "not signed in");
  EXPECT_EQ(generation(), 0u);

  // Engine::create failing: a folder where the state database should be.
  sup->lock()->token = *keychain;
  std::filesystem::create_directories(state_dir() / "state.db");
  {
    auto l = sup->lock();
    l->status = Status{};
    l->progress = Progress{};
  }
  r = sup->start_engine(app);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("opening the state database"), std::string::npos) << r.error().display();
  EXPECT_FALSE(running());
  EXPECT_EQ(generation(), 1u);
  EXPECT_FALSE(sup->lock()->status);
  EXPECT_FALSE(sup->lock()->progress);

  // The next successful start is generation 2.
  std::filesystem::remove_all(state_dir() / "state.db");
  ASSERT_TRUE(sup->start_engine(app));
  EXPECT_EQ(sup->lock()->engine->generation, 2u);
}

TEST_F(Lifecycle, InitLogsAFailedStartAndGoesOn) {
  save(config());
  std::filesystem::create_directories(state_dir() / "state.db");
  make().init(app);
  EXPECT_FALSE(running());
  bool logged = false;
  for (const auto& line : logs.lines()) logged |= line.starts_with("ERROR can't start syncing: ");
  EXPECT_TRUE(logged);
  // init's own, then the account refresh's (a user without a picture publishes on every load).
  EXPECT_EQ(app.payloads("snapshot").size(), 2u);
}

// A start that fails is shown, not left as "Starting…": the snapshot and the tray carry the
// error, a command that needs the engine answers with it, and Retry starts the engine again.
TEST_F(Lifecycle, AFailedStartIsShownAndRetried) {
  save(config());
  std::filesystem::create_directories(state_dir() / "state.db");
  make().init(app);
  ASSERT_FALSE(running());
  auto shown = app.payloads("snapshot");
  ASSERT_FALSE(shown.empty());
  EXPECT_TRUE(shown.back()["status"].is_null());
  ASSERT_TRUE(shown.back()["startError"].is_string());
  EXPECT_NE(shown.back()["startError"].get<std::string>().find("opening the state database"), std::string::npos);
  TrayStatus tray = tray::tray_status(supervisor::tray_snapshot(sup->snapshot()));
  EXPECT_TRUE(tray.status_text.starts_with("Couldn't start syncing: ")) << tray.status_text;
  EXPECT_TRUE(tray.retry);

  testing::Answer last;
  auto invoke = [&](const std::string& name) {
    last = {};
    Resolver r([&](bool ok, std::string text) { last = {true, ok, std::move(text)}; });
    EXPECT_TRUE(commands::invoke_handler(app, *sup, name, nlohmann::json::object(), r)) << name;
    EXPECT_TRUE(eventually([&] { return last.answered; }, "the answer"));
  };
  invoke("sync_now");
  EXPECT_FALSE(last.ok);
  EXPECT_TRUE(last.text.starts_with("Couldn't start syncing: ")) << last.text;
  invoke("retry_start");
  EXPECT_FALSE(last.ok);
  EXPECT_NE(last.text.find("opening the state database"), std::string::npos) << last.text;

  std::filesystem::remove_all(state_dir() / "state.db");
  invoke("retry_start");
  ASSERT_TRUE(last.ok) << last.text;
  EXPECT_TRUE(running());
  EXPECT_TRUE(nlohmann::json::parse(last.text)["startError"].is_null());
  EXPECT_FALSE(tray::tray_status(supervisor::tray_snapshot(sup->snapshot())).retry);
  invoke("sync_now");
  EXPECT_TRUE(last.ok) << last.text;
}

// An engine whose loop ends by itself doesn't leave its last status showing as if it synced: the
// window and the tray show why, the desktop tells it, a command says so, and Retry starts another.
TEST_F(Lifecycle, AnEngineThatEndsByItselfIsShownAndRetried) {
  save(config());
  auto o = options();
  auto first = std::make_shared<std::atomic<bool>>(true);
  o.run_loop = [first, next = o.run_loop](Engine engine, QueueReceiver<Command> rx) {
    if (first->exchange(false)) throw std::runtime_error("out of memory");
    next(std::move(engine), std::move(rx));
  };
  sup = std::make_unique<Supervisor>(state_dir(), o);
  sup->init(app);
  ASSERT_TRUE(eventually([&] { return app.payloads("snapshot").back()["startError"].is_string(); }, "the error shown"));
  auto shown = app.payloads("snapshot");
  EXPECT_TRUE(shown.back()["status"].is_null());
  EXPECT_EQ(shown.back()["startError"], "the sync engine stopped: out of memory");
  const std::vector<supervisor::Notice> told = {{"Syncing stopped", "the sync engine stopped: out of memory"}};
  EXPECT_EQ(app.shown_notices(), told);
  EXPECT_TRUE(tray::tray_status(supervisor::tray_snapshot(sup->snapshot())).retry);
  auto refused = sup->command_engine(Command{Command::SyncNow{}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Couldn't start syncing: the sync engine stopped: out of memory");

  ASSERT_TRUE(sup->retry_start(app));
  EXPECT_EQ(generation(), 2u);
  EXPECT_TRUE(eventually([&] { return loop.entered_now() == 1; }, "the new run loop"));
  EXPECT_TRUE(sup->command_engine(Command{Command::SyncNow{}}));
}

TEST_F(Lifecycle, StartWhileRunningChangesNothing) {
  signed_in();
  {
    auto l = sup->lock();
    l->status = Status{};
    l->progress = Progress{};
  }
  ASSERT_TRUE(sup->start_engine(app));
  EXPECT_EQ(generation(), 1u);
  EXPECT_TRUE(sup->lock()->status);
  EXPECT_TRUE(sup->lock()->progress);
  EXPECT_TRUE(eventually([&] { return testing::threads_named("vesk-sync-engin") == 1; }, "one engine thread"));
}

TEST_F(Lifecycle, EightConcurrentStartsMakeOneEngine) {
  save(config());
  make();
  sup->lock()->config = config();
  sup->lock()->token = *keychain;
  std::vector<std::future<Result<void>>> starts;
  for (int i = 0; i < 8; ++i) starts.push_back(std::async(std::launch::async, [&] { return sup->start_engine(app); }));
  for (auto& s : starts) EXPECT_TRUE(s.get());
  EXPECT_EQ(generation(), 1u);
  // The forwarder's threads carry the engine thread's name until they name themselves.
  EXPECT_TRUE(eventually([&] { return testing::threads_named("vesk-sync-engin") == 1; }, "one engine thread"));
  EXPECT_TRUE(eventually([&] { return loop.entered_now() == 1; }, "the run loop"));
}

TEST_F(Lifecycle, StopSendsStopAndJoins) {
  signed_in();
  sup->stop_engine();
  EXPECT_FALSE(running());
  EXPECT_EQ(loop.ended, 1);
  ASSERT_FALSE(loop.commands.empty());
  EXPECT_TRUE(std::holds_alternative<Command::Stop>(loop.commands.back().value));
  EXPECT_EQ(testing::threads_named("vesk-sync-engin"), 0);
  for (const auto& line : logs.lines()) EXPECT_FALSE(line.starts_with("WARN")) << line;
  // Again, with nothing running: returns at once.
  sup->stop_engine();
  EXPECT_EQ(loop.commands.size(), 1u);
}

TEST_F(Lifecycle, CommandsReachOnlyARunningEngine) {
  make();
  sup->send_command(Command{Command::SyncNow{}});  // dropped: nothing runs
  save(config());
  sup->init(app);
  sup->send_command(Command{Command::SetPaused{true}});
  sup->stop_engine();
  ASSERT_EQ(loop.commands.size(), 2u);
  EXPECT_EQ(loop.commands[0], Command{Command::SetPaused{true}});
}

// A stop that gives up keeps the thread; the next start waits for it to end before opening the
// state folder again.
TEST_F(Lifecycle, SlowStopAndTheNextStart) {
  SupervisorTimings t;
  t.stop_wait = std::chrono::milliseconds(50);
  loop.hold = true;
  signed_in({}, t);
  sup->stop_engine();
  EXPECT_TRUE(logs.has("WARN the sync engine didn't stop within 50 ms"));
  EXPECT_FALSE(running());
  EXPECT_TRUE(sup->engine_thread_lingers());

  auto start = std::async(std::launch::async, [&] { return sup->start_engine(app); });
  ASSERT_TRUE(eventually(
      [&] { return logs.has("WARN the previous sync engine is still stopping; waiting for it before starting again"); },
      "the start's warning"));
  EXPECT_EQ(loop.entered_now(), 1) << "the new engine came up beside the old one";
  loop.release();
  ASSERT_TRUE(start.get());
  EXPECT_EQ(generation(), 2u);
  EXPECT_TRUE(eventually([&] { return loop.entered_now() == 2; }, "the second run loop"));
  EXPECT_FALSE(sup->engine_thread_lingers());
  EXPECT_TRUE(eventually([&] { return testing::threads_named("vesk-sync-engin") == 1; }, "one engine thread"));
}

// The same with the engine's own loop: its last heartbeat stalls on the server past the stop's
// wait, so the stop gives up; the next start comes up once that thread has ended.
TEST_F(Lifecycle, RealLoopWhoseLastHeartbeatStalls) {
  SupervisorTimings t;
  t.stop_wait = std::chrono::milliseconds(20);
  auto o = options(t);
  o.run_loop = {};
  o.engine_timings.last_heartbeat = std::chrono::milliseconds(500);
  save(config());
  sup = std::make_unique<Supervisor>(state_dir(), o);
  sup->init(app);
  ASSERT_TRUE(eventually(
      [&] {
        auto d = server.book().device("0123456789abcdef");
        return d && d->beats > 0;
      },
      "the first heartbeat"));
  server.inject("PUT", "/api/v1/sync/devices/0123456789abcdef", fake::Fault::stall(), -1);

  sup->stop_engine();
  EXPECT_TRUE(logs.has("WARN the sync engine didn't stop within 20 ms"));
  EXPECT_TRUE(sup->engine_thread_lingers());
  ASSERT_TRUE(sup->start_engine(app));
  EXPECT_TRUE(logs.has("WARN the previous sync engine is still stopping; waiting for it before starting again"));
  EXPECT_FALSE(sup->engine_thread_lingers()) << "the new engine came up beside the old one";
  EXPECT_EQ(generation(), 2u);
  EXPECT_TRUE(eventually([&] { return testing::threads_named("vesk-sync-engin") == 1; }, "one engine thread"));
  server.clear_faults();
  server.release_stalls();
}

TEST_F(Lifecycle, ShutdownStops) {
  signed_in();
  sup->shutdown();
  EXPECT_FALSE(running());
  EXPECT_EQ(loop.ended, 1);
}

TEST_F(Lifecycle, EnsureEngine) {
  make();
  sup->ensure_engine(app);  // signed out: only a publish
  EXPECT_FALSE(running());
  EXPECT_EQ(app.payloads("snapshot").size(), 1u);
  sup->lock()->config = config();
  sup->lock()->token = *keychain;
  sup->ensure_engine(app);
  EXPECT_TRUE(running());
  // Its own publish, and one more for each status the engine sends meanwhile.
  EXPECT_GE(app.payloads("snapshot").size(), 2u);
}

TEST_F(Lifecycle, Accessors) {
  make();
  EXPECT_FALSE(sup->paused());
  EXPECT_FALSE(sup->credentials());
  EXPECT_FALSE(sup->server_url());
  auto c = config();
  c.paused = true;
  sup->lock()->config = c;
  EXPECT_TRUE(sup->paused());
  EXPECT_EQ(sup->server_url(), server.url());
  EXPECT_FALSE(sup->credentials());
  sup->lock()->token = "t";
  EXPECT_EQ(sup->credentials(), (std::pair<std::string, std::string>{server.url(), "t"}));
  sup->lock()->config.reset();
  EXPECT_FALSE(sup->credentials());
}

TEST_F(Lifecycle, NoteUpdateVersion) {
  make();
  EXPECT_TRUE(sup->note_update_version("1.0.0"));
  EXPECT_FALSE(sup->note_update_version("1.0.0"));
  EXPECT_TRUE(sup->note_update_version("1.1.0"));
  EXPECT_TRUE(sup->note_update_version("1.0.0"));
}

}  // namespace
}  // namespace vesk
