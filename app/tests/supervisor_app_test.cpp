// The built "vesk-sync" as a user starts it, on the test's own desktop (the fixture RealApp): the
// engine's real loop against the fake server, the tray, notifications, the window and the opener.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include "config.hpp"
#include "secret.hpp"
#include "support/real_app.hpp"
#include "support/shown_windows.hpp"

namespace vesk {
namespace {

using test::read_file;
using test::shown_windows;
using RealApp = test::RealApp;

TEST_F(RealApp, SignedInInTheBackgroundSyncsWithoutAWindowAndQuitsWithZero) {
  sign_in();
  server.store().put_file("/Synced/from there.txt", "theirs", 1'700'000'000'000);
  start();
  EXPECT_TRUE(until([&] { return read_file(folder() / "from there.txt") == "theirs"; }))
      << "the server's file never came down; the log:\n"
      << read_file(log_file());
  std::ofstream(folder() / "from here.txt") << "mine";
  EXPECT_TRUE(until([&] {
    auto e = server.store().stat("/Synced/from here.txt");
    return e && server.store().content(e->id) == "mine";
  })) << "the local file never went up; the log:\n"
      << read_file(log_file());
  // The menu shows the account's folder only after setup, which shows the window if anything does.
  test::MenuNode menu = menu_with_folder();
  EXPECT_EQ(shown_windows("Vesk Sync"), 0);
  // The tray's open item brings it.
  click(entry(menu, "Open Vesk Sync"));
  EXPECT_TRUE(until([] { return shown_windows("Vesk Sync") == 1; }));
  expect_exit_zero(quit());
}

// Started in the background while signed out: the window comes to the front all the same.
TEST_F(RealApp, SignedOutShowsTheWindow) {
  for (bool with_configuration : {false, true}) {
    SCOPED_TRACE(with_configuration ? "a configuration without a token" : "no configuration");
    if (with_configuration) {
      sign_in();
      secret::delete_token();
    }
    start();
    EXPECT_TRUE(until([] { return shown_windows("Vesk Sync") == 1; })) << "no window; the log:\n"
                                                                       << read_file(log_file());
    expect_exit_zero(quit());
    watcher.forget();
  }
}

// Started in the background while signed in, where a watcher takes the tray item but no panel
// shows it: the window comes forward. Closed, it hides; the watcher going away brings it back.
TEST_F(RealApp, WithNothingShowingTheTrayTheWindowComesForward) {
  sign_in();
  watcher.set_host(false);
  start();
  EXPECT_TRUE(until([] { return shown_windows("Vesk Sync") == 1; })) << "no window; the log:\n"
                                                                     << read_file(log_file());
  EXPECT_EQ(test::close_windows("Vesk Sync"), 1);
  ASSERT_TRUE(until([] { return shown_windows("Vesk Sync") == 0; }));
  watcher.vanish();
  EXPECT_TRUE(until([] { return shown_windows("Vesk Sync") == 1; })) << "no window; the log:\n"
                                                                     << read_file(log_file());
}

TEST_F(RealApp, AConflictIsAnnouncedOnce) {
  sign_in();
  server.store().put_file("/Synced/report.txt", "base", 1'700'000'000'000);
  start();
  ASSERT_TRUE(until([&] { return read_file(folder() / "report.txt") == "base"; }));
  // The program has taken the engine's reports (the first one only sets what counts as new).
  menu_when(
      [](const test::MenuNode& m) { return !m.children.empty() && m.children[0].label != "Starting\u2026"; });
  // Both sides change the file before the engine hears of either.
  std::ofstream(folder() / "report.txt") << "mine";
  server.store().put_file("/Synced/report.txt", "theirs", 1'700'000'000'001);
  ASSERT_TRUE(until([&] { return conflict_notices() > 0; })) << "no conflict was announced; the log:\n"
                                                             << read_file(log_file());
  // More reports follow, all of them holding the conflict.
  server.store().put_file("/Synced/later.txt", "later", 1'700'000'000'000);
  ASSERT_TRUE(until([&] { return read_file(folder() / "later.txt") == "later"; }));
  menu_with_folder();
  EXPECT_EQ(conflict_notices(), 1);
  ASSERT_EQ(server.book().conflicts().size(), 1u);
  EXPECT_EQ(server.book().conflicts().front().path, "/Synced/report.txt");
}

TEST_F(RealApp, FolderItemAndOpenWeb) {
  sign_in();
  start();
  test::MenuNode menu = menu_with_folder();
  const test::MenuNode* folders = nullptr;
  for (const auto& c : menu.children)
    if (c.label == "Open folder") folders = &c;
  ASSERT_NE(folders, nullptr);
  ASSERT_EQ(folders->children.size(), 1u);
  EXPECT_EQ(test::shown(folders->children[0].label), "Synced");
  click(folders->children[0].id);
  EXPECT_EQ(opener.opened(1), std::vector<std::string>{folder().native()});
  click(entry(menu, "Open Vesk on the web"));
  EXPECT_EQ(opener.opened(2), (std::vector<std::string>{folder().native(), server.url() + "/"}));
}

TEST_F(RealApp, QuitWithAnEngineSlowToStopEndsWithZero) {
  sign_in();
  // The account's first calls (the engine's check and the window's profile) never get an answer:
  // the engine can't take the stop until the read gives up.
  server.inject("GET", "/api/v1/me", fake::Fault::stall(), 2);
  start();
  ASSERT_TRUE(until([&] { return server.requests_to("/api/v1/me").size() >= 2; }));
  expect_exit_zero(quit());
  EXPECT_NE(read_file(log_file()).find("quitting while the sync engine is still stopping"), std::string::npos)
      << read_file(log_file());
}

TEST_F(RealApp, QuitWithAStalledCallEndsWithZero) {
  sign_in();
  // Only the first call stalls: the engine's or a background task's, whichever asks first.
  server.inject("GET", "/api/v1/me", fake::Fault::stall());
  start();
  ASSERT_TRUE(until([&] { return server.requests_to("/api/v1/me").size() >= 2; }));
  expect_exit_zero(quit());
  const std::string log = read_file(log_file());
  EXPECT_TRUE(log.find("quitting while the sync engine is still stopping") != std::string::npos ||
              log.find("quitting while a background task is still running") != std::string::npos)
      << log;
}

// The engine's own word on pausing: the "paused" of the status file it writes.
std::optional<bool> engine_paused(const std::filesystem::path& state) {
  auto status = nlohmann::json::parse(read_file(state / "status.json"), nullptr, false);
  if (!status.is_object() || !status.contains("paused") || !status["paused"].is_boolean())
    return std::nullopt;
  return status["paused"].get<bool>();
}

std::optional<bool> config_paused(const std::filesystem::path& state) {
  auto config = AgentConfig::load(state);
  if (!config) return std::nullopt;
  return config->paused;
}

// How often the engine's log says it compared the whole folder.
std::size_t count_whole_comparisons(const std::string& log) {
  std::size_t n = 0;
  for (std::size_t at = log.find("Compared the whole folder"); at != std::string::npos;
       at = log.find("Compared the whole folder", at + 1))
    ++n;
  return n;
}

// The tray's pause item toggles the engine, config.json and its own label together; its sync
// item makes the engine compare the whole folder now.
TEST_F(RealApp, TrayPauseAndSyncReachTheEngine) {
  sign_in();
  start();
  auto whole_comparisons = [&] { return count_whole_comparisons(read_file(log_file())); };
  ASSERT_TRUE(until([&] { return whole_comparisons() >= 1; })) << read_file(log_file());
  test::MenuNode menu = menu_with_folder();
  for (bool paused : {true, false}) {
    SCOPED_TRACE(paused ? "pause" : "resume");
    click(entry(menu, paused ? "Pause syncing" : "Resume syncing"));
    // The status line is the engine's own report.
    menu = menu_when([&](const test::MenuNode& m) {
      auto sync = std::ranges::find(m.children, std::string("Sync now"), &test::MenuNode::label);
      return entry(m, paused ? "Resume syncing" : "Pause syncing") >= 0 && sync != m.children.end() &&
             sync->enabled == !paused && (m.children.front().label == "Paused") == paused;
    });
    EXPECT_TRUE(until([&] { return engine_paused(state()) == paused && config_paused(state()) == paused; }))
        << "the engine's paused " << engine_paused(state()).value_or(!paused) << ", config.json's "
        << config_paused(state()).value_or(!paused) << "; the log:\n"
        << read_file(log_file());
    if (paused) {
      // Made while paused: it goes up once syncing resumes.
      std::ofstream(folder() / "while paused.txt") << "kept";
    }
  }
  EXPECT_TRUE(until([&] {
    auto e = server.store().stat("/Synced/while paused.txt");
    return e && server.store().content(e->id) == "kept";
  })) << "the file made while paused never went up; the log:\n"
      << read_file(log_file());

  // The sync item: the engine compares the whole folder now (it did so once, at its start).
  std::size_t compared = whole_comparisons();
  ASSERT_GE(compared, 1u) << read_file(log_file());
  click(entry(menu, "Sync now"));
  EXPECT_TRUE(until([&] { return whole_comparisons() > compared; }))
      << "the sync item never reached the engine; the log:\n"
      << read_file(log_file());
}

}  // namespace
}  // namespace vesk
