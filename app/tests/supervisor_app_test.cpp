// The built "vesk-sync" as a user starts it, on the test's own desktop: Xvfb, a private session
// bus with a real keyring holding the device token, a status-notifier watcher that reads and
// clicks the tray's menu, a notification server and a default handler for folders and web links,
// all fakes of the test's own; the engine runs its real loop against the fake server.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <memory>

#include "config.hpp"
#include "fake_server.hpp"
#include "secret.hpp"
#include "support/api_support.hpp"
#include "support/engine_fixture.hpp"
#include "support/fake_bus_service.hpp"
#include "support/recording_opener.hpp"
#include "support/scratch_dir.hpp"
#include "support/shown_windows.hpp"
#include "support/status_notifier_host.hpp"
#include "support/test_desktop.hpp"

namespace vesk {
namespace {

using test::read_file;
using test::shown_windows;
using test::TestDesktop;

struct RealApp : ::testing::Test {
  // The desktop first: everything after it talks to its bus.
  TestDesktop& desktop = TestDesktop::get();
  test::Keyring& keyring = TestDesktop::keyring();
  testing::NoProxyEnv no_proxy;
  fake::FakeServer server;
  test::ScratchDir dir;
  testing::ScopedEnv state_env{"VESK_SYNC_STATE", dir.path("state").native()};
  test::RecordingOpener opener;
  test::FakeBusService notifications = test::fake_notification_server();
  test::FakeWatcher watcher{std::getenv("DBUS_SESSION_BUS_ADDRESS")};
  test::Child app;
  std::string menu_path;

  RealApp() { server.add_account("ann", "secret"); }
  ~RealApp() override {
    app.stop();
    secret::delete_token();
  }

  std::filesystem::path folder() const { return dir.path("Synced"); }
  std::filesystem::path log_file() const { return dir.path("state") / "app.log"; }

  // An account with one pair, "Synced" here and on the server, and its token in the keyring.
  void sign_in() {
    std::filesystem::create_directories(folder());
    server.store().mkdirs("/Synced");
    AgentConfig c;
    c.server_url = server.url();
    c.username = "ann";
    c.device_id = "0123456789abcdef";
    c.device_name = "test computer";
    PairConfig p;
    p.id = "p";
    p.local_path = folder();
    p.remote_path = "/Synced";
    c.pairs.push_back(p);
    ASSERT_TRUE(c.save(dir.path("state")));
    // The daemon announces itself before its keyring takes items (a hang guard, not a timing).
    std::string token = server.issue_token("ann");
    ASSERT_TRUE(testing::eventually([&] { return secret::store_token(token, server.url(), "ann").has_value(); },
                                    "the keyring taking the token"));
  }

  // Starts the program in the background and waits for its tray item.
  void start() {
    app = test::Child({VESK_SYNC_EXE, "--background"});
    ASSERT_TRUE(test::pump_until([&] { return watcher.registered(); }))
        << "the tray never registered; the log:\n" << read_file(log_file());
    menu_path = test::side([&] { return watcher.item_properties(); })["Menu"];
    ASSERT_FALSE(menu_path.empty());
  }

  // The tray's menu once pred holds (or as it is when the hang guard ends, with a failure).
  test::MenuNode menu_when(const std::function<bool(const test::MenuNode&)>& pred) {
    test::MenuNode m = test::side([&] {
      auto until = std::chrono::steady_clock::now() + test::kDeadline;
      test::MenuNode n = watcher.layout(menu_path);
      while (!pred(n) && std::chrono::steady_clock::now() < until) n = watcher.layout(menu_path);
      return n;
    });
    EXPECT_TRUE(pred(m)) << "the menu never showed what was expected:\n" << test::describe(m);
    return m;
  }

  // The id of the top entry labelled `label`; -1 when there is none.
  static int entry(const test::MenuNode& menu, std::string_view label) {
    for (const auto& c : menu.children)
      if (c.label == label) return c.id;
    return -1;
  }

  // The menu once the folders' submenu lists the pair (the first snapshot signed in is shown).
  test::MenuNode menu_with_folder() {
    return menu_when([](const test::MenuNode& m) {
      for (const auto& c : m.children)
        if (c.label == "Open folder") return c.enabled && c.children.size() == 1;
      return false;
    });
  }

  void click(int id) {
    test::side([&] {
      watcher.click(menu_path, id);
      return 0;
    });
  }

  // Quits through the tray; the program's wait status.
  std::optional<int> quit() {
    test::MenuNode menu = menu_when([](const test::MenuNode& m) { return entry(m, "Quit Vesk Sync") >= 0; });
    click(entry(menu, "Quit Vesk Sync"));
    return app.wait(std::chrono::seconds(30));
  }

  static void expect_exit_zero(std::optional<int> status) {
    ASSERT_TRUE(status) << "the program didn't end";
    EXPECT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
  }

  // Waits for a condition outside the main loop while the loop turns.
  static bool until(const std::function<bool()>& cond) { return TestDesktop::pump_until(cond); }

  int conflict_notices() {
    int n = 0;
    for (const auto& c : notifications.calls())
      if (c.starts_with("Notify(") && c.find("'Conflict detected'") != std::string::npos) ++n;
    return n;
  }
};

TEST_F(RealApp, SignedInInTheBackgroundSyncsWithoutAWindowAndQuitsWithZero) {
  sign_in();
  server.store().put_file("/Synced/from there.txt", "theirs", 1'700'000'000'000);
  start();
  EXPECT_TRUE(until([&] { return read_file(folder() / "from there.txt") == "theirs"; }))
      << "the server's file never came down; the log:\n" << read_file(log_file());
  std::ofstream(folder() / "from here.txt") << "mine";
  EXPECT_TRUE(until([&] {
    auto e = server.store().stat("/Synced/from here.txt");
    return e && server.store().content(e->id) == "mine";
  })) << "the local file never went up; the log:\n" << read_file(log_file());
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

TEST_F(RealApp, AConflictIsAnnouncedOnce) {
  sign_in();
  server.store().put_file("/Synced/report.txt", "base", 1'700'000'000'000);
  start();
  ASSERT_TRUE(until([&] { return read_file(folder() / "report.txt") == "base"; }));
  // The program has taken the engine's reports (the first one only sets what counts as new).
  menu_when([](const test::MenuNode& m) { return !m.children.empty() && m.children[0].label != "Starting\u2026"; });
  // Both sides change the file before the engine hears of either.
  std::ofstream(folder() / "report.txt") << "mine";
  server.store().put_file("/Synced/report.txt", "theirs", 1'700'000'000'001);
  ASSERT_TRUE(until([&] { return conflict_notices() > 0; }))
      << "no conflict was announced; the log:\n" << read_file(log_file());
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

}  // namespace
}  // namespace vesk
