// The real indicator, seen the way a panel sees it: Xvfb for GTK, a D-Bus session bus of the
// test's own, and a small status-notifier watcher written here that takes the item's registration,
// reads its properties and its exported menu, and sends clicks. The GTK main loop runs on the
// test's thread; every blocking bus call is made from a side thread while that loop turns.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "picture_dir.hpp"
#include "support/status_notifier_host.hpp"
#include "tray.hpp"
#include "util/log.hpp"

// fontconfig keeps its caches for the life of the process; GTK loads them when the indicator
// falls back to an X11 status icon.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}

namespace vesk {
namespace {

using namespace vesk::test;

// The menu, the supervisor and the shell as the tray sees them: every call recorded on the main
// thread, tasks run at once.
struct ImmediateRecorder {
  std::vector<std::string> calls;

  TrayActions actions() {
    TrayActions a;
    a.show_main_window = [this] { calls.push_back("show"); };
    a.navigate = [this](std::string_view page) { calls.push_back("navigate " + std::string(page)); };
    a.open_path = [this](const std::filesystem::path& p) -> Result<void> {
      calls.push_back("open path " + p.string());
      return {};
    };
    a.open_url = [this](const std::string& url) -> Result<void> {
      calls.push_back("open url " + url);
      return {};
    };
    a.server_url = [] { return std::optional<std::string>("https://vesk.example.org"); };
    a.local_path = [this](const std::string& id) -> Result<std::filesystem::path> {
      calls.push_back("local path " + id);
      if (id == "p1") return std::filesystem::path("/home/ann/Documents");
      return fail(Error::other("that folder isn't synced any more"));
    };
    a.paused = [] { return false; };
    a.set_paused = [this](bool p) -> Result<void> {
      calls.push_back(std::string("set paused ") + (p ? "true" : "false"));
      return {};
    };
    a.sync_now = [this] { calls.push_back("sync now"); };
    a.shutdown = [this] { calls.push_back("shutdown"); };
    a.exit = [this](int code) { calls.push_back("exit " + std::to_string(code)); };
    a.update = [this] { calls.push_back("update"); };
    a.spawn = [](std::function<void()> task) { task(); };
    return a;
  }
};

TraySnapshot snapshot(StatusState state, std::string detail, std::vector<TraySnapshot::Pair> pairs = {}) {
  TraySnapshot s;
  s.signed_in = true;
  s.server_url = "https://vesk.example.org";
  s.status = TraySnapshot::EngineStatus{state, std::move(detail), false};
  s.pairs = std::move(pairs);
  return s;
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class TrayIndicator : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string display = start_and_read_line(
        {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "640x480x24"}, 3, xvfb_);
    if (display.empty() || display.find_first_not_of("0123456789") != std::string::npos) {
      skip_ = "Xvfb cannot start here, so the real indicator is not tested";
      xvfb_.stop();
      return;
    }
    setenv("DISPLAY", (":" + display).c_str(), 1);
    address_ = start_and_read_line({"dbus-daemon", "--session", "--nofork", "--print-address=3"}, 3, bus_);
    if (address_.empty()) {
      error_ = "dbus-daemon cannot start a private session bus";
      return;
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    // The indicator takes the process's session connection; make it here, where a failure can
    // be told.
    GError* error = nullptr;
    session_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!session_) {
      error_ = std::string("can't connect to the private session bus: ") + error->message;
      g_error_free(error);
      return;
    }
    if (!gtk_init_check(nullptr, nullptr)) error_ = "GTK can't open the display :" + display;
  }
  static void TearDownTestSuite() {
    bus_.stop();
    xvfb_.stop();
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(error_.empty()) << error_;
    if (panel()) {
      watcher_ = std::make_unique<FakeWatcher>(address_);
      watcher_->refuse(refusals());
    }
    char dir[] = "/tmp/vesk-tray-test-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    runtime_ = dir;
    TrayOptions options;
    options.runtime_dir = runtime_;
    auto built = tray::build(rec_.actions(), options);
    ASSERT_TRUE(built) << built.error().display();
    state_ = std::move(*built);
    if (!panel()) return;
    ASSERT_TRUE(pump_until([&] { return watcher_->registered(); }))
        << "the item never registered with the watcher";
    props_ = side([&] { return watcher_->item_properties_once_there(); });
    menu_path_ = props_["Menu"];
    ASSERT_FALSE(menu_path_.empty());
  }

  // Registrations the watcher refuses before it takes one.
  virtual int refusals() const { return 0; }
  // Whether a panel (a status-notifier watcher) is on the bus when the tray is built.
  virtual bool panel() const { return true; }

  void TearDown() override {
    state_.reset();
    watcher_.reset();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::error_code ec;
    if (!runtime_.empty()) std::filesystem::remove_all(runtime_, ec);
  }

  // Reads the exported menu until pred holds (or the hang guard ends it, with the menu shown).
  MenuNode menu_when(const std::function<bool(const MenuNode&)>& pred) {
    MenuNode m = side([&] {
      auto until = std::chrono::steady_clock::now() + kDeadline;
      MenuNode n = watcher_->layout(menu_path_);
      while (!pred(n) && std::chrono::steady_clock::now() < until) n = watcher_->layout(menu_path_);
      return n;
    });
    EXPECT_TRUE(pred(m)) << "the menu never showed what was expected:\n" << describe(m);
    return m;
  }

  std::map<std::string, std::string> properties() {
    return side([&] { return watcher_->item_properties(); });
  }

  void click(int id) {
    side([&] {
      watcher_->click(menu_path_, id);
      return 0;
    });
  }

  static std::string expected_png(IconKind kind) {
    return icons::encode_png(icons::edged(icons::paint(kind, 0), TrayOptions{}.colour, TrayOptions{}.edge), 36, 36);
  }

  static inline Child xvfb_;
  static inline Child bus_;
  static inline std::string skip_;
  static inline std::string error_;
  static inline std::string address_;
  static inline GDBusConnection* session_ = nullptr;

  std::unique_ptr<FakeWatcher> watcher_;
  std::filesystem::path runtime_;
  ImmediateRecorder rec_;
  std::unique_ptr<TrayState> state_;
  std::map<std::string, std::string> props_;
  std::string menu_path_;
};

// The entries of the start menu: label (or separator), enabled.
struct Entry {
  const char* label;
  bool enabled;
};
const Entry kStartMenu[] = {
    {"Starting\u2026", false},       {nullptr, true},          {"Open Vesk Sync", true},
    {"Open Vesk on the web", false}, {"Open folder", false},   {nullptr, true},
    {"Pause syncing", false},        {"Sync now", false},      {nullptr, true},
    {"Check for updates", false},    {"Settings\u2026", true}, {"Quit Vesk Sync", true},
};

TEST_F(TrayIndicator, StartMenuAndPicture) {
  EXPECT_EQ(props_["Title"], "Vesk Sync");
  EXPECT_EQ(props_["Status"], "Active");
  EXPECT_EQ(props_["Id"], "vesk-sync");
  std::string icon = props_["IconName"];
  EXPECT_EQ(std::filesystem::path(icon).parent_path(), state_->picture_dir());
  EXPECT_EQ(file_bytes(icon), expected_png(IconKind::SignedOut));
  auto perms = std::filesystem::status(state_->picture_dir()).permissions();
  EXPECT_EQ(perms, std::filesystem::perms::owner_all);

  MenuNode menu = menu_when([](const MenuNode& m) { return m.children.size() == 12; });
  ASSERT_EQ(menu.children.size(), 12u) << describe(menu);
  for (std::size_t i = 0; i < 12; ++i) {
    const MenuNode& item = menu.children[i];
    if (!kStartMenu[i].label) {
      EXPECT_EQ(item.type, "separator") << i;
      continue;
    }
    EXPECT_EQ(item.label, kStartMenu[i].label) << i;
    EXPECT_EQ(item.enabled, kStartMenu[i].enabled) << kStartMenu[i].label;
  }
  EXPECT_TRUE(menu.children[4].children.empty());  // the folders' submenu, empty at start
}

TEST_F(TrayIndicator, RefreshesApplySnapshots) {
  // Signed in and idle, with two folders, one named with an underscore.
  TrayStatus idle = tray::tray_status(snapshot(StatusState::Idle, "Up to date",
                                               {{"p1", "/home/ann/Documents"}, {"p2", "/home/ann/my_docs"}}));
  tray::refresh(state_.get(), idle);
  MenuNode menu = menu_when([](const MenuNode& m) {
    return m.children.size() == 12 && m.children[0].label == "Up to date" &&
           m.children[4].children.size() == 2;
  });
  EXPECT_EQ(properties()["Title"], "Vesk Sync: Up to date");
  EXPECT_TRUE(menu.children[3].enabled);  // open-web
  EXPECT_TRUE(menu.children[4].enabled);  // folders
  EXPECT_EQ(menu.children[6].label, "Pause syncing");
  EXPECT_TRUE(menu.children[6].enabled);
  EXPECT_TRUE(menu.children[7].enabled);
  EXPECT_EQ(menu.children[9].label, "Check for updates");
  EXPECT_TRUE(menu.children[9].enabled);
  ASSERT_EQ(menu.children[4].children.size(), 2u);
  EXPECT_EQ(menu.children[4].children_display, "submenu");
  EXPECT_EQ(shown(menu.children[4].children[0].label), "Documents");
  EXPECT_EQ(shown(menu.children[4].children[1].label), "my_docs");
  EXPECT_TRUE(menu.children[4].children[1].enabled);
  int documents_id = menu.children[4].children[0].id;

  // Paused, the same folders written with a trailing "/": the submenu is left alone.
  TraySnapshot paused =
      snapshot(StatusState::Paused, "Paused", {{"p1", "/home/ann/Documents/"}, {"p2", "/home/ann/my_docs"}});
  paused.paused = true;
  paused.update = {UpdateState::Available, "0.12.0", 0, {}};
  tray::refresh(state_.get(), tray::tray_status(paused));
  menu = menu_when(
      [](const MenuNode& m) { return m.children.size() == 12 && m.children[6].label == "Resume syncing"; });
  EXPECT_TRUE(menu.children[6].enabled);
  EXPECT_FALSE(menu.children[7].enabled);  // sync
  EXPECT_EQ(menu.children[9].label, "Update to 0.12.0");
  EXPECT_TRUE(menu.children[9].enabled);
  EXPECT_EQ(menu.children[4].children.at(0).id, documents_id);
  EXPECT_EQ(properties()["Title"], "Vesk Sync: Paused");

  // Reordered: rebuilt.
  tray::refresh(state_.get(),
                tray::tray_status(snapshot(StatusState::Idle, "Up to date",
                                           {{"p2", "/home/ann/my_docs"}, {"p1", "/home/ann/Documents"}})));
  menu = menu_when([](const MenuNode& m) {
    return m.children.size() == 12 && m.children[4].children.size() == 2 &&
           shown(m.children[4].children[0].label) == "my_docs";
  });
  EXPECT_NE(menu.children[4].children[1].id, documents_id);
  EXPECT_EQ(shown(menu.children[4].children[1].label), "Documents");

  // An empty detail empties the line; the title keeps its blank.
  tray::refresh(state_.get(), tray::tray_status(snapshot(StatusState::Idle, "", {})));
  menu =
      menu_when([](const MenuNode& m) { return m.children.size() == 12 && m.children[4].children.empty(); });
  EXPECT_EQ(menu.children[0].label, "");
  EXPECT_FALSE(menu.children[4].enabled);
  EXPECT_EQ(properties()["Title"], "Vesk Sync: ");

  // Signed out.
  TraySnapshot out;
  tray::refresh(state_.get(), tray::tray_status(out));
  menu = menu_when(
      [](const MenuNode& m) { return m.children.size() == 12 && m.children[0].label == "Not signed in"; });
  EXPECT_FALSE(menu.children[3].enabled);
  EXPECT_FALSE(menu.children[6].enabled);
  EXPECT_FALSE(menu.children[7].enabled);
  EXPECT_FALSE(menu.children[9].enabled);
  EXPECT_EQ(properties()["Title"], "Vesk Sync: Not signed in");
}

TEST_F(TrayIndicator, IconSpinsWhileSyncingAndSettlesOnTheNewKind) {
  tray::refresh(state_.get(), tray::tray_status(snapshot(StatusState::Syncing, "Syncing")));
  // Frames alternate between two file names: count the changes a panel would see.
  int changes = side([&] {
    std::string last = watcher_->item_properties()["IconName"];
    int seen = 0;
    auto until = std::chrono::steady_clock::now() + kDeadline;
    while (seen < 4 && std::chrono::steady_clock::now() < until) {
      std::string now = watcher_->item_properties()["IconName"];
      if (now != last) ++seen;
      last = now;
    }
    return seen;
  });
  EXPECT_GE(changes, 4);

  TraySnapshot paused = snapshot(StatusState::Paused, "Paused");
  paused.paused = true;
  tray::refresh(state_.get(), tray::tray_status(paused));
  std::string want = expected_png(IconKind::Paused);
  std::string icon = side([&] {
    auto until = std::chrono::steady_clock::now() + kDeadline;
    std::string name = watcher_->item_properties()["IconName"];
    while (file_bytes(name) != want && std::chrono::steady_clock::now() < until)
      name = watcher_->item_properties()["IconName"];
    return name;
  });
  EXPECT_EQ(file_bytes(icon), want) << "the icon never settled on the Paused picture";
  EXPECT_EQ(state_->kind(), IconKind::Paused);
}

TEST_F(TrayIndicator, ClicksReachTheMenuRouting) {
  tray::refresh(
      state_.get(),
      tray::tray_status(snapshot(
          StatusState::Idle, "Up to date",
          {{"p1", "/home/ann/Documents"}, {"", "/home/ann/Nameless"}, {"p2", "/media/usb/Documents"}})));
  MenuNode menu = menu_when(
      [](const MenuNode& m) { return m.children.size() == 12 && m.children[4].children.size() == 3; });
  // Two folders with the same name: two items with the same label, told apart by their ids.
  EXPECT_EQ(menu.children[4].children[0].label, menu.children[4].children[2].label);

  struct Case {
    int id;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {menu.children[10].id, {"show", "navigate settings"}},
      {menu.children[2].id, {"show"}},
      {menu.children[3].id, {"open url https://vesk.example.org/"}},
      {menu.children[4].children[0].id, {"local path p1", "open path /home/ann/Documents"}},
      // "folder:" with nothing behind it: looked up, nothing opened.
      {menu.children[4].children[1].id, {"local path "}},
      // A pair the supervisor no longer has: nothing opened.
      {menu.children[4].children[2].id, {"local path p2"}},
      {menu.children[7].id, {"sync now"}},
      {menu.children[11].id, {"shutdown", "exit 0"}},
  };
  for (const auto& c : cases) {
    rec_.calls.clear();
    click(c.id);
    EXPECT_TRUE(pump_until([&] { return rec_.calls.size() >= c.calls.size(); }));
    // Let anything more that the click would cause arrive before comparing.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(rec_.calls, c.calls) << "item " << c.id << "\n" << describe(menu);
  }
}

TEST_F(TrayIndicator, RefreshesFromManyThreadsNeverWaitAndStayInStepWithTheCaches) {
  // The workers refresh while the main loop is not turning: a refresh that waited for the main
  // thread would never return.
  std::vector<std::future<void>> workers;
  for (int t = 0; t < 4; ++t) {
    workers.push_back(std::async(std::launch::async, [this, t] {
      for (int i = 0; i < 25; ++i) {
        std::vector<TraySnapshot::Pair> pairs = {
            {"p" + std::to_string(i % 3), "/home/ann/F" + std::to_string(t)}};
        auto view = tray::tray_status(snapshot(StatusState::Idle, fmt::format("pass {}.{}", t, i), pairs));
        tray::refresh(state_.get(), view);
      }
    }));
  }
  for (auto& w : workers) ASSERT_EQ(w.wait_for(kDeadline), std::future_status::ready) << "a refresh waited";
  tray::refresh(nullptr, {});  // not built: nothing to do

  std::string text;
  std::vector<std::pair<std::string, std::filesystem::path>> folders;
  {
    std::lock_guard lock(state_->text_lock);
    text = state_->shown_text;
  }
  {
    std::lock_guard lock(state_->folders_lock);
    folders = state_->shown_folders;
  }
  ASSERT_EQ(folders.size(), 1u);
  std::string folder = folders[0].second.filename().string();
  MenuNode menu = menu_when([&](const MenuNode& m) {
    return m.children.size() == 12 && m.children[0].label == text && m.children[4].children.size() == 1 &&
           shown(m.children[4].children[0].label) == folder;
  });
  EXPECT_EQ(properties()["Title"], "Vesk Sync: " + text);
}

// A panel is there, but the item did not get registered (here the watcher refuses the first
// attempt; at a busy login the indicator library can miss the watcher): the tray makes its
// indicator again, and the panel gets the same menu, title and picture.
class TrayIndicatorNotRegistered : public TrayIndicator {
 protected:
  int refusals() const override { return 1; }
};

TEST_F(TrayIndicatorNotRegistered, MakesTheIndicatorAgain) {
  EXPECT_EQ(watcher_->refused(), 1);
  EXPECT_EQ(props_["Title"], "Vesk Sync");
  EXPECT_EQ(file_bytes(props_["IconName"]), expected_png(IconKind::SignedOut));
  MenuNode menu = menu_when([](const MenuNode& m) { return m.children.size() == 12; });
  ASSERT_EQ(menu.children.size(), 12u);
  EXPECT_EQ(menu.children[0].label, "Starting\u2026");

  tray::refresh(state_.get(), tray::tray_status(snapshot(StatusState::Idle, "Up to date",
                                                         {{"p1", "/home/ann/Documents"}})));
  menu = menu_when([](const MenuNode& m) {
    return m.children.size() == 12 && m.children[0].label == "Up to date" &&
           m.children[4].children.size() == 1;
  });
  EXPECT_EQ(properties()["Title"], "Vesk Sync: Up to date");
  rec_.calls.clear();
  click(menu.children[4].children[0].id);
  EXPECT_TRUE(pump_until([&] { return rec_.calls.size() >= 2; }));
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{"local path p1", "open path /home/ann/Documents"}));
}

// The panel goes away: the icon can't be seen, so the window comes forward; a panel that comes
// back gets the item again.
TEST_F(TrayIndicator, WithoutAPanelTheWindowComesForward) {
  EXPECT_EQ(std::ranges::count(rec_.calls, "show"), 0) << "a panel is there";
  watcher_.reset();
  EXPECT_TRUE(pump_until([&] { return std::ranges::count(rec_.calls, "show") == 1; }));
  watcher_ = std::make_unique<FakeWatcher>(address_);
  EXPECT_TRUE(pump_until([&] { return watcher_->registered(); })) << "the item registers with the new panel";
  EXPECT_EQ(std::ranges::count(rec_.calls, "show"), 1);
}

// Started where no panel shows tray items (stock GNOME): the window comes forward at once.
class TrayIndicatorNoPanel : public TrayIndicator {
 protected:
  bool panel() const override { return false; }
};

TEST_F(TrayIndicatorNoPanel, BringsTheWindowAtStart) {
  EXPECT_TRUE(pump_until([&] { return std::ranges::count(rec_.calls, "show") == 1; }));
}

// A watcher is on the bus, but nothing will show the item: the window comes forward all the same,
// once the watcher says that no panel's host registered with it, or once it never took the item.
// A watcher with a host leaves the window hidden.
class TrayIndicatorUnseen : public TrayIndicator {
 protected:
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(error_.empty()) << error_;
    log::set_filter([](log::Level, std::string_view) { return true; });
    log::set_sink([this](log::Level, std::string_view, std::string_view line) {
      std::lock_guard lock(lines_lock_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    TrayIndicator::TearDown();
    log::set_sink(nullptr);
    log::set_filter(nullptr);
  }
  bool logged(const std::string& line) {
    std::lock_guard lock(lines_lock_);
    return std::ranges::count(lines_, line) > 0;
  }

  std::mutex lines_lock_;
  std::vector<std::string> lines_;
};

TEST_F(TrayIndicatorUnseen, TheWindowComesForwardWhenNothingShowsTheItem) {
  struct Case {
    const char* what;
    bool host;
    int refusals;
    bool window;
  };
  const Case cases[] = {
      {"a panel that shows the item", true, 0, false},
      {"a watcher without a host", false, 0, true},
      {"a watcher that never takes the item", true, 1000, true},
  };
  watcher_ = std::make_unique<FakeWatcher>(address_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    watcher_->forget();
    watcher_->set_host(c.host);
    watcher_->refuse(c.refusals);
    rec_.calls.clear();
    {
      std::lock_guard lock(lines_lock_);
      lines_.clear();
    }
    char dir[] = "/tmp/vesk-tray-test-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    runtime_ = dir;
    TrayOptions options;
    options.runtime_dir = runtime_;
    options.host_grace = std::chrono::milliseconds(100);
    // Only a tray that never gets registered makes its indicator again before the end.
    if (c.refusals > 0) options.registration_check = std::chrono::milliseconds(100);
    auto built = tray::build(rec_.actions(), options);
    ASSERT_TRUE(built) << built.error().display();
    state_ = std::move(*built);
    if (c.window) {
      EXPECT_TRUE(pump_until([&] { return std::ranges::count(rec_.calls, "show") == 1; }))
          << "the window never came forward";
      if (c.refusals == 0) {
        EXPECT_TRUE(pump_until([&] { return watcher_->registered(); }));
      }
    } else {
      ASSERT_TRUE(pump_until([&] { return logged("a panel shows status-notifier items"); }));
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      EXPECT_EQ(std::ranges::count(rec_.calls, "show"), 0);
    }
    state_.reset();
    std::error_code ec;
    std::filesystem::remove_all(runtime_, ec);
  }
}

// A runtime folder that can't take the picture folder (missing, or a file) doesn't cost the tray:
// the pictures go to the temporary folder. A usable one is used.
TEST(TrayPictureDir, ARuntimeFolderThatWontTakeItFallsBackToTheTemporaryFolder) {
  char made[] = "/tmp/vesk-tray-runtime-XXXXXX";
  ASSERT_TRUE(mkdtemp(made));
  const std::filesystem::path scratch = made;
  std::ofstream(scratch / "a-file") << "not a folder";
  const char* before = std::getenv("XDG_RUNTIME_DIR");
  const std::string kept = before != nullptr ? before : "";
  struct Case {
    std::filesystem::path runtime;
    std::filesystem::path parent;
  };
  const Case cases[] = {
      {scratch / "missing", std::filesystem::temp_directory_path()},
      {scratch / "a-file", std::filesystem::temp_directory_path()},
      {scratch, scratch},
  };
  for (const auto& c : cases) {
    setenv("XDG_RUNTIME_DIR", c.runtime.c_str(), 1);
    auto dir = tray::PictureDir::make({});
    ASSERT_TRUE(dir) << c.runtime << ": " << dir.error().display();
    EXPECT_EQ(dir->path().parent_path(), c.parent) << c.runtime;
  }
  if (before != nullptr) {
    setenv("XDG_RUNTIME_DIR", kept.c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
  std::filesystem::remove_all(scratch);
}

}  // namespace
}  // namespace vesk
