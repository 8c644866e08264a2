// The real executable under Xvfb with a bus of the test's own: it shows its page (the settings
// page, or the placeholder until it is built; a screenshot is written for a person to look at), a close request hides the window, and a
// second launch ends with 0 and brings the window back (seen with xdotool); the page keeps
// nothing on disk.
#include <gtest/gtest.h>

#include <gdk/gdk.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "support/shown_windows.hpp"
#include "support/test_desktop.hpp"

namespace vesk {
namespace {

using test::Child;
using test::request_close;
using test::TestDesktop;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a command to its end; its exit status and standard output.
std::pair<int, std::string> run(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, {}};
  Child child(argv, -1, fds[1]);
  ::close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = child.wait();
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The ids of the visible windows titled "Vesk Sync".
std::vector<unsigned long> visible_windows() {
  auto [status, out] = run({"xdotool", "search", "--onlyvisible", "--name", "^Vesk Sync$"});
  std::vector<unsigned long> ids;
  std::istringstream in(out);
  for (unsigned long id; in >> id;) ids.push_back(id);
  return ids;
}

void screenshot(const std::filesystem::path& file) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  ASSERT_NE(shot, nullptr);
  std::filesystem::create_directories(file.parent_path());
  EXPECT_TRUE(gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr));
  g_object_unref(shot);
}

TEST(App, ShowsThePageHidesOnCloseAndASecondLaunchBringsItBack) {
  auto& desktop = TestDesktop::get();
  auto state = desktop.root() / "state" / "Vesk Sync";
  ::setenv("VESK_SYNC_STATE", state.c_str(), 1);
  ::setenv("VESK_SYNC_LOG", "vesk_sync_app=debug", 1);
  auto log = state / "app.log";

  // Started under another name (a link, a copy): still the window of the installed entry.
  auto link = desktop.root() / "bin" / "vesk-sync-linked";
  std::filesystem::create_directories(link.parent_path());
  std::filesystem::remove(link);
  std::filesystem::create_symlink(VESK_SYNC_EXECUTABLE, link);
  Child app({link.native()});
  // The page ran and its first command was answered through the bridge.
  ASSERT_TRUE(TestDesktop::pump_until([&] {
    return slurp(log).find("command snapshot answered") != std::string::npos;
  }, std::chrono::seconds(60))) << slurp(log);
  std::vector<unsigned long> windows;
  ASSERT_TRUE(TestDesktop::pump_until([&] { return !(windows = visible_windows()).empty(); }));
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_NE(slurp(log).find("page loaded: vesk://app/index.html"), std::string::npos);
  // The desktop finds the window's entry by its application id (the entry's file name) or by its
  // class (the entry's StartupWMClass).
  GKeyFile* entry = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(entry, VESK_DESKTOP_ENTRY, G_KEY_FILE_NONE, nullptr));
  gchar* wm_class = g_key_file_get_string(entry, G_KEY_FILE_DESKTOP_GROUP, "StartupWMClass", nullptr);
  ASSERT_NE(wm_class, nullptr);
  const std::string id = std::filesystem::path(VESK_DESKTOP_ENTRY).stem().native();
  auto [xprop_status, props] =
      run({"xprop", "-id", std::to_string(windows[0]), "WM_CLASS", "_GTK_APPLICATION_ID"});
  EXPECT_EQ(xprop_status, 0);
  EXPECT_NE(props.find("WM_CLASS(STRING) = \"" + std::string(wm_class) + "\""), std::string::npos) << props;
  EXPECT_NE(props.find("_GTK_APPLICATION_ID(UTF8_STRING) = \"" + id + "\""), std::string::npos) << props;
  g_free(wm_class);
  g_key_file_free(entry);

  struct stat st{};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  request_close(windows[0]);
  ASSERT_TRUE(TestDesktop::pump_until([&] { return visible_windows().empty(); }));
  EXPECT_EQ(::waitpid(app.pid(), nullptr, WNOHANG), 0) << "closing the window ended the application";

  auto [status, out] = run({VESK_SYNC_EXECUTABLE, "--background"});
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(TestDesktop::pump_until([&] { return visible_windows() == windows; }));
  // By now the page has long drawn its first answer.
  screenshot(std::filesystem::path(VESK_TEST_OUTPUT_DIR) / "shell-app-page.png");

  std::string text = slurp(log);
  std::regex start("Z  INFO Vesk Sync 0\\.11\\.4 starting\n");
  EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), start), std::sregex_iterator()), 2) << text;
  EXPECT_EQ(text.find("command snapshot answered"), text.rfind("command snapshot answered"))
      << "the page was loaded again";
  // The page keeps nothing on disk: no web data under the program's name in the desktop's
  // folders (once installed, that name is the state folder's).
  for (const char* base : {"data", "cache"}) {
    EXPECT_FALSE(std::filesystem::exists(desktop.root() / base / "vesk-sync")) << base;
  }
}

}  // namespace
}  // namespace vesk
