// The real indicator, seen the way a panel sees it: Xvfb for GTK, a D-Bus session bus of the
// test's own, and a small status-notifier watcher written here that takes the item's registration,
// reads its properties and its exported menu, and sends clicks. The GTK main loop runs on the
// test's thread; every blocking bus call is made from a side thread while that loop turns.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tray.hpp"

extern char** environ;

namespace vesk {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;  // hang guard only

// A child process this test started, ended by its own pid.
struct Child {
  pid_t pid = -1;
  void end() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
};

// Starts argv with the write end of a pipe as out_fd and reads its first line from it; empty
// when the program can't be started or says nothing before the deadline.
std::string start_and_read_line(std::vector<std::string> argv, int out_fd, Child& child) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_adddup2(&actions, fds[1], out_fd);
  int devnull = open("/dev/null", O_WRONLY);
  posix_spawn_file_actions_adddup2(&actions, devnull, 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int rc = posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  close(devnull);
  std::string line;
  if (rc != 0) {
    child.pid = -1;
    close(fds[0]);
    return {};
  }
  auto until = std::chrono::steady_clock::now() + kDeadline;
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 500) <= 0) continue;
    char buf[256];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (auto nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
  return {};
}

// One menu entry as the panel reads it from the exported menu.
struct MenuNode {
  int id = 0;
  std::string label;
  bool enabled = true;
  std::string type;
  std::string children_display;
  std::vector<MenuNode> children;
};

MenuNode parse_node(GVariant* v) {
  MenuNode n;
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(v, "(i@a{sv}@av)", &id, &props, &children);
  n.id = id;
  const char* s = nullptr;
  if (g_variant_lookup(props, "label", "&s", &s)) n.label = s;
  if (g_variant_lookup(props, "type", "&s", &s)) n.type = s;
  if (g_variant_lookup(props, "children-display", "&s", &s)) n.children_display = s;
  gboolean b = TRUE;
  if (g_variant_lookup(props, "enabled", "b", &b)) n.enabled = b;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuNode c = parse_node(child);
    g_variant_unref(child);
    g_variant_unref(boxed);
    n.children.push_back(std::move(c));
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return n;
}

// What a panel shows for a dbusmenu label: "_" marks the access key and is not shown, "__" is
// one "_".
std::string shown(const std::string& label) {
  std::string out;
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] != '_') {
      out.push_back(label[i]);
    } else if (i + 1 < label.size() && label[i + 1] == '_') {
      out.push_back('_');
      ++i;
    }
  }
  return out;
}

std::string describe(const MenuNode& menu, int depth = 0) {
  std::ostringstream out;
  for (const auto& c : menu.children) {
    out << std::string(static_cast<std::size_t>(depth) * 2, ' ') << c.id << " ["
        << (c.type.empty() ? c.label : c.type) << "]" << (c.enabled ? "" : " disabled") << "\n"
        << describe(c, depth + 1);
  }
  return out.str();
}

const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// The panel's side: owns the watcher's name on its own connection, records the item that
// registers, and reads and clicks the item. Registration arrives on the main loop; the reads and
// clicks are blocking calls, made from a side thread.
class FakeWatcher {
 public:
  explicit FakeWatcher(const std::string& address) {
    GError* error = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!conn_) {
      ADD_FAILURE() << "can't connect the watcher: " << error->message;
      g_error_free(error);
      return;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeWatcher::on_call, &FakeWatcher::on_get, nullptr, {}};
    g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(info);
    GVariant* reply = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
  }
  ~FakeWatcher() {
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
  }

  bool registered() const { return !item_bus_.empty(); }
  const std::string& item_bus() const { return item_bus_; }
  const std::string& item_path() const { return item_path_; }

  // Blocking reads and clicks: call from a side thread.
  std::map<std::string, std::string> item_properties() {
    std::map<std::string, std::string> out;
    GVariant* reply = call(item_bus_, item_path_, "org.freedesktop.DBus.Properties", "GetAll",
                           g_variant_new("(s)", "org.kde.StatusNotifierItem"), "(a{sv})");
    if (!reply) return out;
    GVariant* dict = g_variant_get_child_value(reply, 0);
    GVariantIter iter;
    g_variant_iter_init(&iter, dict);
    const char* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
          g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
        out[key] = g_variant_get_string(value, nullptr);
      g_variant_unref(value);
    }
    g_variant_unref(dict);
    g_variant_unref(reply);
    return out;
  }

  MenuNode layout(const std::string& menu_path) {
    GVariant* reply = call(item_bus_, menu_path, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    if (!reply) return {};
    GVariant* root = g_variant_get_child_value(reply, 1);
    MenuNode n = parse_node(root);
    g_variant_unref(root);
    g_variant_unref(reply);
    return n;
  }

  void click(const std::string& menu_path, int id) {
    GVariant* reply = call(item_bus_, menu_path, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (reply) g_variant_unref(reply);
  }

 private:
  GVariant* call(const std::string& bus, const std::string& path, const char* iface, const char* method,
                 GVariant* args, const char* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(conn_, bus.c_str(), path.c_str(), iface, method, args,
                                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
      ADD_FAILURE() << method << " on " << bus << path << ": " << error->message;
      g_error_free(error);
    }
    return reply;
  }

  static void on_call(GDBusConnection* conn, const char* sender, const char*, const char*, const char* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const char* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      // An item names either its object path (on the caller's connection) or a bus name.
      if (service[0] == '/') {
        self->item_bus_ = sender;
        self->item_path_ = service;
      } else {
        self->item_bus_ = service;
        self->item_path_ = "/StatusNotifierItem";
      }
      g_dbus_connection_emit_signal(conn, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                    "StatusNotifierItemRegistered", g_variant_new("(s)", service), nullptr);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* prop, GError**,
                          gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    if (g_strcmp0(prop, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(prop, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    std::string item = self->item_bus_ + self->item_path_;
    const char* items[] = {item.c_str(), nullptr};
    return g_variant_new_strv(self->registered() ? items : nullptr, self->registered() ? 1 : 0);
  }

  GDBusConnection* conn_ = nullptr;
  std::string item_bus_;
  std::string item_path_;
};

// The menu, the supervisor and the shell as the tray sees them: every call recorded on the main
// thread, tasks run at once.
struct Recorder {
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

// Turns the main loop until pred holds; a 100 ms tick re-checks the hang guard.
bool pump_until(const std::function<bool()>& pred) {
  auto until = std::chrono::steady_clock::now() + kDeadline;
  guint tick = g_timeout_add(
      100, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!pred() && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return pred();
}

// Runs a blocking bus call on a side thread while the main loop answers it.
template <class F>
auto side(F f) {
  std::atomic<bool> done = false;
  auto fut = std::async(std::launch::async, [&] {
    auto r = f();
    done = true;
    g_main_context_wakeup(nullptr);
    return r;
  });
  EXPECT_TRUE(pump_until([&] { return done.load(); })) << "a bus call did not return";
  return fut.get();
}

class TrayIndicator : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string display = start_and_read_line(
        {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "640x480x24"}, 3, xvfb_);
    if (display.empty() || display.find_first_not_of("0123456789") != std::string::npos) {
      skip_ = "Xvfb cannot start here, so the real indicator is not tested";
      xvfb_.end();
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
    bus_.end();
    xvfb_.end();
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(error_.empty()) << error_;
    watcher_ = std::make_unique<FakeWatcher>(address_);
    char dir[] = "/tmp/vesk-tray-test-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    runtime_ = dir;
    TrayOptions options;
    options.runtime_dir = runtime_;
    auto built = tray::build(rec_.actions(), options);
    ASSERT_TRUE(built) << built.error().display();
    state_ = std::move(*built);
    ASSERT_TRUE(pump_until([&] { return watcher_->registered(); }))
        << "the item never registered with the watcher";
    props_ = side([&] { return watcher_->item_properties(); });
    menu_path_ = props_["Menu"];
    ASSERT_FALSE(menu_path_.empty());
  }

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
    return icons::encode_png(icons::paint(kind, 0), 36, 36, TrayOptions{}.colour);
  }

  static inline Child xvfb_;
  static inline Child bus_;
  static inline std::string skip_;
  static inline std::string error_;
  static inline std::string address_;
  static inline GDBusConnection* session_ = nullptr;

  std::unique_ptr<FakeWatcher> watcher_;
  std::filesystem::path runtime_;
  Recorder rec_;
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
  tray::refresh(state_.get(),
                tray::tray_status(snapshot(StatusState::Idle, "Up to date",
                                           {{"p1", "/home/ann/Documents"}, {"", "/home/ann/Nameless"}})));
  MenuNode menu = menu_when(
      [](const MenuNode& m) { return m.children.size() == 12 && m.children[4].children.size() == 2; });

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

}  // namespace
}  // namespace vesk
