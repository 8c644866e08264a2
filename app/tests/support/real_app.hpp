// The built "vesk-sync" as a user starts it, on the test's own desktop: Xvfb, a private session
// bus with a real keyring holding the device token, a status-notifier watcher that reads and
// clicks the tray's menu, a notification server and a default handler for folders and web links,
// all fakes of the test's own; the engine runs its real loop against the fake server. In test
// builds the program also takes script for its settings page from the fixture (eval).
// A test executable links the CMake target vesk_real_app_support; its tests of the page skip
// themselves when page_hook_built() is false (release builds).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_server.hpp"
#include "page_hook.hpp"
#include "support/api_support.hpp"
#include "support/fake_bus_service.hpp"
#include "support/recording_opener.hpp"
#include "support/scratch_dir.hpp"
#include "support/status_notifier_host.hpp"
#include "support/test_desktop.hpp"

namespace vesk::test {

// The test's end of the page hook: a socket it listens on, named to the program by the hook's
// variable; the program connects when its window is made.
class PageHookSocket {
 public:
  explicit PageHookSocket(const std::filesystem::path& path);
  ~PageHookSocket();
  PageHookSocket(const PageHookSocket&) = delete;
  PageHookSocket& operator=(const PageHookSocket&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Forgets the program's connection (before a program is started again).
  void forget();
  // Sends one request line and returns the answer line; an error text when the program never
  // connects or answers before the hang guard runs out.
  std::string exchange(const std::string& line, std::chrono::seconds guard, std::string& error);

 private:
  std::filesystem::path path_;
  int listener_ = -1;
  int peer_ = -1;
  std::string pending_;  // bytes read past the last answer
};

struct RealApp : ::testing::Test {
  // The desktop first: everything after it talks to its bus.
  TestDesktop& desktop = TestDesktop::get();
  Keyring& keyring = TestDesktop::keyring();
  testing::NoProxyEnv no_proxy;
  fake::FakeServer server;
  ScratchDir dir;
  testing::ScopedEnv state_env{"VESK_SYNC_STATE", dir.path("state").native()};
  RecordingOpener opener;
  FakeBusService notifications = fake_notification_server();
  FakeWatcher watcher{std::getenv("DBUS_SESSION_BUS_ADDRESS")};
  PageHookSocket page{dir.path("page-hook")};
  testing::ScopedEnv page_env{page_hook::kSocketVariable, page.path().native()};
  Child app;
  std::string menu_path;

  RealApp();
  ~RealApp() override;

  // True when this build's program takes script for its page (debug and asan builds).
  static bool page_hook_built();

  std::filesystem::path folder() const { return dir.path("Synced"); }
  std::filesystem::path state() const { return dir.path("state"); }
  std::filesystem::path log_file() const { return state() / "app.log"; }

  // An account with one pair, "Synced" here and on the server, and its token in the keyring.
  void sign_in();

  // Starts the program (in the background unless told otherwise) and waits for its tray item (a
  // new program makes a new connection to the page hook).
  void start(std::vector<std::string> args = {"--background"});

  // The page's answer to `script`, run as the body of an async function in the settings page
  // (so it may await the page's commands and return their results): the returned value as JSON,
  // null when it returns nothing. A thrown error or no answer before the hang guard fails the
  // test (with the program's log) and gives null.
  nlohmann::json eval(std::string_view script);
  // Runs `script` until it returns true; false (with a failure showing the last answer) when the
  // hang guard runs out first.
  bool eval_until(std::string_view script);
  // Waits until the page has loaded and listens for the program's events.
  bool page_ready();
  // The application's answer to one of its commands sent from the page as the page sends them;
  // a rejection fails the test and gives null.
  nlohmann::json invoke(std::string_view command, const nlohmann::json& args = nlohmann::json::object());
  // The answer, or nothing with the reason in `error`.
  std::optional<nlohmann::json> try_eval(std::string_view script, std::string& error);

  // The tray's menu once pred holds (or as it is when the hang guard ends, with a failure).
  MenuNode menu_when(const std::function<bool(const MenuNode&)>& pred);
  // The id of the top entry labelled `label`; -1 when there is none.
  static int entry(const MenuNode& menu, std::string_view label);
  // The menu once the folders' submenu lists the pair (the first snapshot signed in is shown).
  MenuNode menu_with_folder();
  void click(int id);

  // Quits through the tray; the program's wait status.
  std::optional<int> quit();
  static void expect_exit_zero(std::optional<int> status);

  // Waits for a condition outside the main loop while the loop turns.
  static bool until(const std::function<bool()>& cond,
                    std::chrono::seconds guard = std::chrono::seconds(30)) {
    return TestDesktop::pump_until(cond, guard);
  }

  int conflict_notices();
};

}  // namespace vesk::test
