// The update of the built program, end to end: a copy of "vesk-sync" runs signed in against the
// fake server on the test's own desktop (Xvfb, a private session bus with a keyring, a
// status-notifier watcher that reads and clicks the tray's menu). The server offers the twin of
// this build, the same objects linked with the next patch version, packaged and signed here with
// the test keys that the test build carries. Chosen from the tray, the update downloads,
// installs over the copy and restarts into it: the process that follows is the new version.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "config.hpp"
#include "fake_server.hpp"
#include "secret.hpp"
#include "shell.hpp"
#include "support/api_support.hpp"
#include "support/engine_fixture.hpp"
#include "support/fake_bus_service.hpp"
#include "support/scratch_dir.hpp"
#include "support/status_notifier_host.hpp"
#include "support/test_desktop.hpp"
#include "update_support.hpp"

#ifdef VESK_TEST_UPDATE_KEYS

namespace vesk {
namespace {

using testing::b64;
using testing::read_file;

// The twin's update package and its two signatures, made once for the test process.
struct TwinPackage {
  std::filesystem::path tar;
  std::string signature;    // base64 of the minisign signature file
  std::string pq_signature;  // base64 of the ML-DSA-65 signature
  std::string error;         // what failed, when something did
};

const TwinPackage& twin_package() {
  static const TwinPackage made = [] {
    static test::ScratchDir dir;  // lives with the process
    TwinPackage p;
    const std::filesystem::path tools = VESK_SIGN_TOOLS;
    const std::filesystem::path keys = testing::package_dir();
    const auto exe = dir.path("vesk-sync");
    p.tar = dir.path("vesk-sync.tar");
    // Debug information stripped: the package stays well under the updater's size cap.
    const std::string steps[] = {
        "strip --strip-debug -o " + exe.native() + " " VESK_SYNC_TWIN,
        tools.native() + "/make-package.sh " VESK_TWIN_VERSION " " + exe.native() + " " + p.tar.native(),
        "minisign -S -s " + (keys / "test-minisign.key").native() + " -m " + p.tar.native() + " -x " +
            dir.path("vesk-sync.tar.minisig").native(),
        "node " + tools.native() + "/sign-mldsa.mjs " + (keys / "test-mldsa65.key").native() + " " +
            p.tar.native() + " >" + dir.path("vesk-sync.tar.pqsig").native(),
    };
    for (const auto& step : steps) {
      if (std::system((step + " </dev/null 2>&1").c_str()) != 0) {
        p.error = "failed: " + step;
        return p;
      }
    }
    p.signature = b64(read_file(dir.path("vesk-sync.tar.minisig")));
    p.pq_signature = read_file(dir.path("vesk-sync.tar.pqsig"));
    return p;
  }();
  return made;
}

// The descriptors of process `pid` open on `file`.
int open_count(pid_t pid, const std::filesystem::path& file) {
  int n = 0;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(fd.path(), link_ec) == file) ++n;
  }
  return n;
}

// The process that owns `name` on the session bus; 0 when nobody does.
pid_t owner_pid(const char* name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return 0;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return 0;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

struct UpdateRealApp : ::testing::Test {
  test::TestDesktop& desktop = test::TestDesktop::get();
  test::Keyring& keyring = test::TestDesktop::keyring();
  testing::NoProxyEnv no_proxy;
  fake::FakeServer server;
  test::ScratchDir dir;
  testing::ScopedEnv state_env{"VESK_SYNC_STATE", dir.path("state").native()};
  test::FakeBusService notifications = test::fake_notification_server();
  test::FakeWatcher watcher{std::getenv("DBUS_SESSION_BUS_ADDRESS")};
  std::filesystem::path program = dir.path("bin/vesk-sync");
  test::Child app;
  std::string menu_path;

  UpdateRealApp() { server.add_account("ann", "secret"); }
  ~UpdateRealApp() override {
    app.stop();
    secret::delete_token();
  }

  std::filesystem::path folder() const { return dir.path("Synced"); }
  std::filesystem::path state() const { return dir.path("state"); }
  std::string log() const { return read_file(state() / "app.log"); }

  void SetUp() override {
    const TwinPackage& twin = twin_package();
    ASSERT_TRUE(twin.error.empty()) << twin.error;
    // The program that the update replaces: a copy, never the build's own.
    std::filesystem::create_directories(program.parent_path());
    std::filesystem::copy_file(VESK_SYNC_EXE, program);
    server.updates().put_package("vesk-sync.tar", read_file(twin.tar));
    nlohmann::json offer = {{"version", VESK_TWIN_VERSION},
                            {"notes", "Faster uploads"},
                            {"url", server.url() + "/packages/vesk-sync.tar"},
                            {"signature", twin.signature},
                            {"pqSignature", twin.pq_signature}};
    server.updates().offer(offer.dump());
    sign_in();
  }

  // One synced pair, "Synced" here and on the server, and the account's token in the keyring.
  void sign_in() {
    std::filesystem::create_directories(folder());
    server.store().mkdirs("/Synced");
    AgentConfig c;
    c.server_url = server.url();
    c.username = "ann";
    c.device_id = "fedcba9876543210";
    c.device_name = "update test";
    PairConfig p;
    p.id = "p";
    p.local_path = folder();
    p.remote_path = "/Synced";
    c.pairs.push_back(p);
    ASSERT_TRUE(c.save(state()));
    const std::string token = server.issue_token("ann");
    // The keyring announces itself before it takes items (a hang guard, not a timing).
    ASSERT_TRUE(testing::eventually([&] { return secret::store_token(token, server.url(), "ann").has_value(); },
                                    "the keyring taking the token"));
  }

  void start() {
    app = test::Child({program.native(), "--background"});
    ASSERT_TRUE(test::TestDesktop::pump_until([&] { return watcher.registered(); }))
        << "the tray never registered; the log:\n" << log();
    menu_path = test::side([&] { return watcher.item_properties(); })["Menu"];
    ASSERT_FALSE(menu_path.empty());
  }

  // The id of the menu's top entry labelled `label` once there is one (-1 when the hang guard
  // ends first, with a failure).
  int entry(const std::string& label) {
    auto id_of = [&](const test::MenuNode& m) {
      for (const auto& c : m.children)
        if (c.label == label && c.enabled) return c.id;
      return -1;
    };
    const int id = test::side([&] {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      int found = id_of(watcher.layout(menu_path));
      while (found < 0 && std::chrono::steady_clock::now() < until) found = id_of(watcher.layout(menu_path));
      return found;
    });
    EXPECT_GE(id, 0) << "the menu never offered \"" << label << "\":\n"
                     << test::describe(test::side([&] { return watcher.layout(menu_path); })) << "the log:\n"
                     << log();
    return id;
  }

  void click(int id) {
    test::side([&] {
      watcher.click(menu_path, id);
      return 0;
    });
  }

  bool until(const std::function<bool()>& cond) {
    return test::TestDesktop::pump_until(cond, std::chrono::seconds(120));
  }

  // A file put on the server comes down to the folder.
  void expect_sync(const std::string& name) {
    server.store().put_file("/Synced/" + name, name, 1'700'000'000'000);
    EXPECT_TRUE(until([&] { return read_file(folder() / name) == name; }))
        << name << " never came down; the log:\n" << log();
  }
};

TEST_F(UpdateRealApp, TheTraysItemUpdatesAndRestartsIntoTheNewVersion) {
  start();
  expect_sync("before.txt");
  // Asked from the tray, the check finds the twin.
  const int check = entry("Check for updates");
  ASSERT_GE(check, 0);
  click(check);
  const int update = entry("Update to " VESK_TWIN_VERSION);
  ASSERT_GE(update, 0);
  const std::string old_item = watcher.item_bus();
  const pid_t pid = app.pid();
  click(update);

  ASSERT_TRUE(until([&] { return log().find("Vesk Sync " VESK_TWIN_VERSION " starting") != std::string::npos; }))
      << "the new version never started; the log:\n" << log();
  // The same process, now the new program: it registers a tray item of its own and owns the
  // single-instance name.
  ASSERT_TRUE(until([&] { return watcher.registered() && watcher.item_bus() != old_item; }))
      << "the new version's tray never registered; the log:\n" << log();
  EXPECT_EQ(owner_pid(Shell::kAppId), pid);
  EXPECT_EQ(read_file(program), read_file(std::filesystem::path(twin_package().tar).parent_path() / "vesk-sync"));
  expect_sync("after.txt");
  // Nothing of the old process stayed open across the restart.
  EXPECT_EQ(open_count(pid, state() / "state.db"), 1);
  EXPECT_EQ(open_count(pid, state() / "app.log"), 1);
}

}  // namespace
}  // namespace vesk

#endif
