// The menu's routing: each id reaches its action through a recording stub of the supervisor and
// the shell; tasks run where the stub's spawn puts them; failures become the warnings the tray
// logs, and nothing else.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "menu_actions.hpp"
#include "util/log.hpp"

namespace vesk {
namespace {

// Records every call; tasks are kept until the test runs them, as the runtime would later.
struct Recorder {
  std::vector<std::string> calls;
  std::vector<std::function<void()>> tasks;
  std::vector<std::string> warnings;
  std::optional<std::string> server = "https://vesk.example.org";
  bool paused = false;
  bool open_fails = false;
  bool set_paused_fails = false;

  TrayActions actions() {
    TrayActions a;
    a.show_main_window = [this] { calls.push_back("show"); };
    a.navigate = [this](std::string_view page) { calls.push_back("navigate " + std::string(page)); };
    a.open_path = [this](const std::filesystem::path& p) -> Result<void> {
      calls.push_back("open path " + p.string());
      if (open_fails) return fail(Error::other("no file manager"));
      return {};
    };
    a.open_url = [this](const std::string& url) -> Result<void> {
      calls.push_back("open url " + url);
      if (open_fails) return fail(Error::other("no browser"));
      return {};
    };
    a.server_url = [this] { return server; };
    a.local_path = [this](const std::string& id) -> Result<std::filesystem::path> {
      calls.push_back("local path " + id);
      if (id == "p1") return std::filesystem::path("/home/ann/Documents");
      return fail(Error::other("that folder isn't synced any more"));
    };
    a.paused = [this] { return paused; };
    a.set_paused = [this](bool p) -> Result<void> {
      calls.push_back(std::string("set paused ") + (p ? "true" : "false"));
      if (set_paused_fails) return fail(Error::io(28, "saving config.json"));
      paused = p;
      return {};
    };
    a.sync_now = [this] { calls.push_back("sync now"); };
    a.shutdown = [this] { calls.push_back("shutdown"); };
    a.exit = [this](int code) { calls.push_back("exit " + std::to_string(code)); };
    a.update = [this] { calls.push_back("update"); };
    a.spawn = [this](std::function<void()> task) {
      calls.push_back("spawn");
      tasks.push_back(std::move(task));
    };
    return a;
  }

  void run_tasks() {
    auto pending = std::move(tasks);
    tasks.clear();
    for (auto& t : pending) t();
  }
};

class TrayMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_sink([this](log::Level level, std::string_view target, std::string_view message) {
      if (level == log::Level::Warn && target == "vesk_sync_app::tray") rec.warnings.emplace_back(message);
    });
  }
  void TearDown() override { log::set_sink(nullptr); }

  std::vector<std::string> choose(std::string_view id) {
    rec.calls.clear();
    tray::on_menu_event(actions, id);
    rec.run_tasks();
    return rec.calls;
  }

  Recorder rec;
  TrayActions actions = rec.actions();
};

using Calls = std::vector<std::string>;

TEST_F(TrayMenu, EachIdReachesItsAction) {
  struct Case {
    const char* id;
    Calls calls;
  };
  const Case cases[] = {
      {"open-app", {"show"}},
      {"open-web", {"open url https://vesk.example.org/"}},
      {"settings", {"show", "navigate settings"}},
      {"pause", {"spawn", "set paused true"}},
      {"sync", {"spawn", "sync now"}},
      {"update", {"spawn", "update"}},
      {"quit", {"spawn", "shutdown", "exit 0"}},
      {"folder:p1", {"local path p1", "open path /home/ann/Documents"}},
      // Removed since the menu was built, or no id at all: looked up, nothing opened.
      {"folder:gone", {"local path gone"}},
      {"folder:", {"local path "}},
      // No row matches: exact, case-sensitive ids only.
      {"folder", {}},
      {"Quit", {}},
      {"status", {}},
      {"folders", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    rec.paused = false;
    EXPECT_EQ(choose(c.id), c.calls) << c.id;
  }
  EXPECT_TRUE(rec.warnings.empty());
}

TEST_F(TrayMenu, HandlerNeverRunsWaitingActionsItself) {
  for (const char* id : {"pause", "sync", "update", "quit"}) {
    rec.calls.clear();
    tray::on_menu_event(actions, id);
    EXPECT_EQ(rec.calls, Calls{"spawn"}) << id;
    EXPECT_EQ(rec.tasks.size(), 1u);
    rec.tasks.clear();
  }
}

TEST_F(TrayMenu, PauseTogglesTheFlagItReadsWhenItRuns) {
  rec.paused = true;
  EXPECT_EQ(choose("pause"), (Calls{"spawn", "set paused false"}));
  // The flag is read when the task runs, not when the item is chosen.
  rec.calls.clear();
  rec.paused = false;
  tray::on_menu_event(actions, "pause");
  rec.paused = true;
  rec.run_tasks();
  EXPECT_EQ(rec.calls, (Calls{"spawn", "set paused false"}));
}

TEST_F(TrayMenu, SignedOutOpenWebDoesNothing) {
  rec.server.reset();
  EXPECT_EQ(choose("open-web"), Calls{});
  rec.server = "https://vesk.example.org";
  tray::open_web(actions, "/conflicts");
  EXPECT_EQ(rec.calls.back(), "open url https://vesk.example.org/conflicts");
}

TEST_F(TrayMenu, FailuresAreLoggedAsWarnings) {
  rec.open_fails = true;
  choose("folder:p1");
  choose("open-web");
  choose("folder:gone");  // nothing to log
  rec.set_paused_fails = true;
  choose("pause");
  EXPECT_EQ(rec.warnings, (std::vector<std::string>{
                              "open folder: no file manager",
                              "open /: no browser",
                              "pause: saving config.json",
                          }));
}

TEST_F(TrayMenu, QuitAsksForTheExitAfterTheShutdown) {
  // The supervisor's shutdown returns after its 5 s wait also when the engine hangs.
  EXPECT_EQ(choose("quit"), (Calls{"spawn", "shutdown", "exit 0"}));
}

TEST_F(TrayMenu, ActionsLeftEmptyDoNothing) {
  TrayActions none;
  for (const char* id : {"open-app", "open-web", "settings", "folder:p1"}) tray::on_menu_event(none, id);
  // Without a runtime, a task runs on a thread of its own and finds nothing to call.
  tray::on_menu_event(none, "quit");
  SUCCEED();
}

}  // namespace
}  // namespace vesk
