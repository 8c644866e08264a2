// The desktop facilities against fakes on the test's own bus and folders: notifications reach a
// fake notification server, the opener reaches a temporary handler entry, reveal reaches a fake
// file manager (else the folder opens), the autostart entry appears and goes,
// and an entry whose program is gone is written again.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <fstream>
#include <optional>

#include "desktop.hpp"
#include "support/fake_bus_service.hpp"
#include "support/recording_opener.hpp"
#include "support/test_desktop.hpp"

namespace vesk::shell {
namespace {

using test::TestDesktop;

class DesktopTest : public ::testing::Test {
 protected:
  std::vector<std::string> opened(std::size_t n) { return opener.opened(n); }

  test::RecordingOpener opener;
};

TEST_F(DesktopTest, NotificationsReachTheServerAndAClickRunsTheirAction) {
  {
    auto none = notify("Vesk Sync", "nobody is listening");
    EXPECT_FALSE(none);
  }
  auto server = test::fake_notification_server();
  ASSERT_TRUE(notify("Conflict detected", "report.txt & <b>notes</b> changed on both sides."));
  auto calls = server.wait_calls(1);
  auto it = std::ranges::find_if(calls, [](const std::string& c) { return c.starts_with("Notify("); });
  ASSERT_NE(it, calls.end());
  EXPECT_NE(it->find("'Conflict detected', 'report.txt & <b>notes</b> changed on both sides.'"), std::string::npos)
      << *it;
  EXPECT_NE(it->find(", [], {"), std::string::npos) << "no action was asked for: " << *it;
  // Named by the installed entry, so that the desktop files it under the application.
  EXPECT_NE(it->find("'desktop-entry': <'com.veskapp.vesk.sync'>"), std::string::npos) << *it;

  // A click on one (its default action, as the server reports it) runs the action given.
  // (The server is the same: a new one would take the bus name while the client still knows
  // the old one.)
  int clicks = 0;
  ASSERT_TRUE(notify("Vesk Sync needs you to sign in", "Open it to sign in again.", [&] { ++clicks; }));
  std::string with_action;
  for (std::size_t n = calls.size() + 1; with_action.empty() && n < calls.size() + 5; ++n) {
    for (const auto& c : server.wait_calls(n))
      if (c.starts_with("Notify(") && c.find("sign in again") != std::string::npos) with_action = c;
  }
  EXPECT_NE(with_action.find("['default', 'Open Vesk Sync']"), std::string::npos) << with_action;
  ASSERT_TRUE(server.emit("org.freedesktop.Notifications", "ActionInvoked", g_variant_new("(us)", 7u, "default")));
  EXPECT_TRUE(TestDesktop::pump_until([&] { return clicks == 1; }));
}

TEST_F(DesktopTest, OpenerUsesTheDefaultHandlers) {
  ASSERT_TRUE(open_url("https://vesk.example/files?path=%2Fdocs"));
  EXPECT_EQ(opened(1).at(0), "https://vesk.example/files?path=%2Fdocs");
  auto folder = TestDesktop::get().root() / "a folder";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(open_path(folder));
  EXPECT_EQ(opened(2).at(1), folder.native());  // GIO hands a local file over as its path
}

TEST_F(DesktopTest, RevealAsksTheFileManagerElseOpensTheFolder) {
  auto folder = TestDesktop::get().root() / "pair";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "report.txt") << "x";
  std::filesystem::create_symlink(folder / "report.txt", folder / "link.txt");
  {
    auto manager = test::fake_file_manager();
    ASSERT_TRUE(reveal(folder / "link.txt"));  // resolved on disk first
    auto calls = manager.wait_calls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], "ShowItems(['file://" + folder.native() + "/report.txt'], '')");
  }
  ASSERT_TRUE(reveal(folder / "report.txt"));  // no file manager: the folder opens
  EXPECT_EQ(opened(1).at(0), folder.native());
  EXPECT_FALSE(reveal(folder / "missing.txt"));
}

TEST_F(DesktopTest, AutostartEntryAppearsAndGoes) {
  auto file = TestDesktop::get().config() / "autostart" / "vesk-sync.desktop";
  EXPECT_EQ(autostart_file(), file);
  ASSERT_TRUE(disable_autostart());  // nothing there: fine
  EXPECT_EQ(autostart_enabled(), false);
  ASSERT_TRUE(enable_autostart("/opt/Vesk Sync/$bin/vesk-sync"));
  EXPECT_EQ(autostart_enabled(), true);
  // The desktop's own reader gives back the path and the one argument.
  GKeyFile* key = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(key, file.c_str(), G_KEY_FILE_NONE, nullptr));
  gchar* exec = g_key_file_get_string(key, "Desktop Entry", "Exec", nullptr);
  gchar** argv = nullptr;
  ASSERT_TRUE(g_shell_parse_argv(exec, nullptr, &argv, nullptr));
  EXPECT_STREQ(argv[0], "/opt/Vesk Sync/$bin/vesk-sync");
  EXPECT_STREQ(argv[1], "--background");
  EXPECT_EQ(argv[2], nullptr);
  g_strfreev(argv);
  g_free(exec);
  g_key_file_free(key);
  ASSERT_TRUE(disable_autostart());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(autostart_enabled(), false);
}

// An entry naming a program that's gone names the running one again; any other entry stays as
// it is, the user's own choices in it included. One the session's settings turned off is off.
TEST_F(DesktopTest, AutostartEntryOfAGoneProgramIsRepairedAndOneTurnedOffReadsOff) {
  const auto file = TestDesktop::get().config() / "autostart" / "vesk-sync.desktop";
  const std::filesystem::path now = "/usr/bin/vesk-sync";
  const std::string gone = "Exec=\"/tmp/removed build/vesk-sync\" --background\n";
  struct Case {
    const char* what;
    std::optional<std::string> entry;  // nothing: no entry at all
    bool repaired;
    bool enabled;
  };
  const Case cases[] = {
      {"no entry", std::nullopt, false, false},
      {"a gone program", "[Desktop Entry]\nType=Application\n" + gone, true, true},
      {"a program that's there", "[Desktop Entry]\nType=Application\nExec=/bin/sh --background\n", false, true},
      {"turned off: Hidden", "[Desktop Entry]\nType=Application\n" + gone + "Hidden=true\n", false, false},
      {"turned off: GNOME's key", "[Desktop Entry]\nType=Application\n" + gone + "X-GNOME-Autostart-enabled=false\n",
       false, false},
      {"no Exec", "[Desktop Entry]\nType=Application\n", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(file);
    if (c.entry) {
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file) << *c.entry;
    }
    auto r = repair_autostart(now);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, c.repaired);
    std::ifstream in(file);
    const std::string after{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(after, c.repaired ? autostart_entry(now) : c.entry.value_or(""));
    auto on = autostart_enabled();
    ASSERT_TRUE(on) << on.error().display();
    EXPECT_EQ(*on, c.enabled);
  }
  std::filesystem::remove(file);
}

// The chooser's own dialog (no portal on the test's bus, so GTK shows its dialog), once it is up.
GtkDialog* chooser_dialog() {
  GtkDialog* found = nullptr;
  TestDesktop::pump_until([&] {
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr; l = l->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) {
        found = GTK_DIALOG(l->data);
      }
    }
    g_list_free(all);
    return found != nullptr;
  });
  return found;
}

TEST(FolderChooser, GivesTheChosenFolderOrNothing) {
  auto& desktop = TestDesktop::get();
  auto folder = desktop.root() / "chosen";
  std::filesystem::create_directories(folder);

  std::optional<std::optional<std::filesystem::path>> answer;
  choose_folder(nullptr, "Choose a folder to sync", [&](std::optional<std::filesystem::path> p) { answer = p; });
  GtkDialog* dialog = chooser_dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Choose a folder to sync");
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.c_str());
  ASSERT_TRUE(TestDesktop::pump_until([&] {
    gchar* now = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
    bool there = now != nullptr && folder == now;
    g_free(now);
    return there;
  }));
  gtk_dialog_response(dialog, GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(TestDesktop::pump_until([&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, folder);

  answer.reset();
  choose_folder(nullptr, "Choose a folder to sync", [&](std::optional<std::filesystem::path> p) { answer = p; });
  dialog = chooser_dialog();
  ASSERT_NE(dialog, nullptr);
  gtk_dialog_response(dialog, GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(TestDesktop::pump_until([&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, std::nullopt);
}

// It opens on a folder (never GTK's "Recent" view, where typing a path goes nowhere): the home
// folder, or the one given.
TEST(FolderChooser, OpensAtHomeOrAtTheFolderGiven) {
  auto& desktop = TestDesktop::get();
  auto given = desktop.root() / "current pair";
  std::filesystem::create_directories(given);
  const std::filesystem::path home = g_get_home_dir();
  ASSERT_TRUE(std::filesystem::is_directory(home)) << home;
  struct Case {
    std::filesystem::path start;
    std::filesystem::path want;
  };
  for (const Case& c : {Case{{}, home}, Case{given, given}}) {
    std::optional<std::optional<std::filesystem::path>> answer;
    choose_folder(nullptr, "Choose a folder to sync", [&](std::optional<std::filesystem::path> p) { answer = p; },
                  c.start);
    GtkDialog* dialog = chooser_dialog();
    ASSERT_NE(dialog, nullptr);
    std::string shown;
    TestDesktop::pump_until([&] {
      gchar* now = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
      shown = now != nullptr ? now : "";
      g_free(now);
      return c.want == shown;
    });
    EXPECT_EQ(shown, c.want.native());
    gtk_dialog_response(dialog, GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(TestDesktop::pump_until([&] { return answer.has_value(); }));
  }
}

}  // namespace
}  // namespace vesk::shell
