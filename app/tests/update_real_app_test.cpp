// The update of the built program, end to end: a copy of "vesk-sync" runs signed in against the
// fake server on the test's own desktop (the real-application fixture). The server offers the
// twin of this build, the same objects linked with the next patch version, packaged and signed
// here with the test keys that the test build carries. Chosen from the tray or from the page's
// banner, the update downloads, installs over the copy and restarts into it: the process that
// follows is the new version.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "shell.hpp"
#include "support/real_app.hpp"
#include "support/scratch_dir.hpp"
#include "update_support.hpp"
#include "version.hpp"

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

// Helpers of the page's scripts: the update banner and its parts.
constexpr std::string_view kBanner = R"js(
const banner = () => document.querySelector('[data-test="update-banner"]');
)js";

struct UpdateRealApp : test::RealApp {
  std::filesystem::path program = dir.path("bin/vesk-sync");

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

  std::string log() const { return read_file(log_file()); }

  // Starts the copy in the background and waits for its tray item.
  void start_copy() {
    page.forget();
    app = test::Child({program.native(), "--background"});
    ASSERT_TRUE(until([&] { return watcher.registered(); })) << "the tray never registered; the log:\n" << log();
    menu_path = test::side([&] { return watcher.item_properties_once_there(); })["Menu"];
    ASSERT_FALSE(menu_path.empty());
  }

  // The id of the enabled top entry labelled `label` once there is one.
  int enabled_entry(const std::string& label) {
    test::MenuNode menu = menu_when([&](const test::MenuNode& m) {
      for (const auto& c : m.children)
        if (c.label == label && c.enabled) return true;
      return false;
    });
    return entry(menu, label);
  }

  // Checks from the tray: the window comes to the settings and the tray offers the twin.
  void check_from_the_tray() {
    const int check = enabled_entry("Check for updates");
    ASSERT_GE(check, 0) << log();
    click(check);
    ASSERT_GE(enabled_entry("Update to " VESK_TWIN_VERSION), 0) << log();
  }

  // A file put on the server comes down to the folder.
  void expect_sync(const std::string& name) {
    server.store().put_file("/Synced/" + name, name, 1'700'000'000'000);
    EXPECT_TRUE(until([&] { return read_file(folder() / name) == name; }))
        << name << " never came down; the log:\n" << log();
  }

  // After an update was chosen: the same process restarts as the new program, registers a tray
  // item of its own, owns the single-instance name, keeps nothing of the old process open and
  // syncs.
  void expect_restarted(pid_t pid, const std::string& old_item) {
    // A hang guard only: verifying and starting the new program takes long on a busy machine.
    ASSERT_TRUE(until([&] { return log().find("Vesk Sync " VESK_TWIN_VERSION " starting") != std::string::npos; },
                      std::chrono::seconds(120)))
        << "the new version never started; the log:\n" << log();
    ASSERT_TRUE(until([&] { return watcher.registered() && watcher.item_bus() != old_item; }))
        << "the new version's tray never registered; the log:\n" << log();
    EXPECT_EQ(app.pid(), pid);
    EXPECT_EQ(owner_pid(Shell::kAppId), pid);
    EXPECT_EQ(read_file(program), read_file(twin_package().tar.parent_path() / "vesk-sync"));
    expect_sync("after.txt");
    EXPECT_EQ(open_count(pid, state() / "state.db"), 1);
    EXPECT_EQ(open_count(pid, state() / "app.log"), 1);
  }
};

TEST_F(UpdateRealApp, TheTraysItemUpdatesAndRestartsIntoTheNewVersion) {
  start_copy();
  expect_sync("before.txt");
  check_from_the_tray();
  const std::string old_item = watcher.item_bus();
  const pid_t pid = app.pid();
  click(enabled_entry("Update to " VESK_TWIN_VERSION));
  expect_restarted(pid, old_item);
}

TEST_F(UpdateRealApp, ThePagesBannerShowsTheUpdateAndUpdateNowInstallsIt) {
  if (!page_hook_built()) GTEST_SKIP() << "this build has no page hook (a release build)";
  start_copy();
  expect_sync("before.txt");
  check_from_the_tray();
  // The page's event bridge comes up after the hook answers.
  ASSERT_TRUE(eval_until("return typeof window.__veskEmit === 'function';"));
  eval("window.__veskEmit('navigate', JSON.stringify('overview'))");
  ASSERT_TRUE(eval_until(std::string(kBanner) + "return !!banner() && !!banner().querySelector('button');"));
  const nlohmann::json shown = eval(std::string(kBanner) + R"js(
    const b = banner();
    return {
      title: b.querySelector('p.semibold').textContent,
      notes: b.querySelector('.update-notes').textContent,
      text: b.querySelector('.update-text').textContent,
    };)js");
  EXPECT_EQ(shown.value("title", ""), "Vesk Sync " VESK_TWIN_VERSION " is available");
  EXPECT_EQ(shown.value("notes", ""), "Faster uploads");
  EXPECT_EQ(shown.value("text", ""),
            "You have " + std::string(app_version()) + ". Syncing pauses for a moment while it installs.");

  const std::string old_item = watcher.item_bus();
  const pid_t pid = app.pid();
  EXPECT_EQ(eval(std::string(kBanner) + R"js(
    const b = [...banner().querySelectorAll('button')].find((x) => x.textContent.trim() === 'Update now');
    if (!b) throw new Error('no Update now in the banner');
    b.click();
    return true;)js"),
            true);
  expect_restarted(pid, old_item);
}

}  // namespace
}  // namespace vesk

#endif
