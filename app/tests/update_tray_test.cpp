// The tray's update item as a panel sees it: the real indicator on the test's own desktop (Xvfb
// and a private session bus), read and clicked through a fake status-notifier watcher, with the
// real supervisor and its update flows wired as the application wires them. The item's tasks run
// on threads of their own, as the shell runs them, so the menu answers while an update installs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "snapshot.hpp"
#include "support/status_notifier_host.hpp"
#include "support/test_desktop.hpp"
#include "tray.hpp"
#include "update_flow_support.hpp"
#include "wiring.hpp"

namespace vesk::update {
namespace {


constexpr const char* kCheck = "Check for updates";

struct TrayItem : vesk::testing::UpdateFlowFixture {
  test::TestDesktop& desktop = test::TestDesktop::get();
  test::FakeWatcher watcher{std::getenv("DBUS_SESSION_BUS_ADDRESS")};
  std::unique_ptr<TrayState> tray;
  std::atomic<TrayState*> shown_tray{nullptr};
  std::mutex tasks_mutex;
  std::vector<std::jthread> tasks;
  std::string menu_path;

  TrayItem() {
    tray_view = [this](const Snapshot& s) {
      tray::refresh(shown_tray.load(), tray::tray_status(supervisor::tray_snapshot(s)));
    };
  }
  ~TrayItem() override {
    server.updates().let_go();
    finish_tasks();
    // The supervisor goes before the tray its snapshots reach.
    if (sup) sup->stop_engine();
    loop.release();
    sup.reset();
    shown_tray = nullptr;
    tray.reset();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  // The supervisor signed in with `version` on offer, and the tray built on its wiring.
  void start_with_tray(const std::string& version = "0.11.5") {
    offer(version, version);
    start();
    TrayActions actions = supervisor::tray_actions(app, *sup);
    actions.spawn = [this](std::function<void()> task) {
      std::lock_guard lock(tasks_mutex);
      tasks.emplace_back(std::move(task));
    };
    TrayOptions options;
    options.runtime_dir = dir.path("runtime");
    std::filesystem::create_directories(options.runtime_dir);
    auto built = tray::build(std::move(actions), options);
    ASSERT_TRUE(built) << built.error().display();
    tray = std::move(*built);
    shown_tray = tray.get();
    sup->publish(app);
    ASSERT_TRUE(test::pump_until([&] { return watcher.registered(); })) << "the item never registered";
    menu_path = test::side([&] { return watcher.item_properties_once_there(); })["Menu"];
    ASSERT_FALSE(menu_path.empty());
  }

  void finish_tasks() {
    std::vector<std::jthread> running;
    {
      std::lock_guard lock(tasks_mutex);
      running.swap(tasks);
    }
    running.clear();  // joins
  }

  // The update item (the entry in the update item's place) once pred holds, or as it is when the
  // hang guard ends, with a failure.
  test::MenuNode item_when(const std::function<bool(const test::MenuNode&)>& pred) {
    auto find = [](const test::MenuNode& menu) {
      for (const auto& c : menu.children)
        if (c.label == kCheck || c.label.starts_with("Update to ") || c.label.starts_with("Downloading update") ||
            c.label.starts_with("Installing update") || c.label.starts_with("Checking for updates"))
          return c;
      return test::MenuNode{};
    };
    test::MenuNode item = test::side([&] {
      auto until = std::chrono::steady_clock::now() + test::kDeadline;
      test::MenuNode n = find(watcher.layout(menu_path));
      while (!pred(n) && std::chrono::steady_clock::now() < until) n = find(watcher.layout(menu_path));
      return n;
    });
    EXPECT_TRUE(pred(item)) << "the update item reads \"" << item.label << "\" (enabled " << item.enabled << ")";
    return item;
  }
  test::MenuNode item_reading(const std::string& label) {
    return item_when([&](const test::MenuNode& n) { return n.label == label; });
  }

  void click(int id) {
    test::side([&] {
      watcher.click(menu_path, id);
      return 0;
    });
  }
};

TEST_F(TrayItem, AnUpdateOnOfferInstallsWithoutTheWindowAndTheItemFollowsItsStates) {
  // Every chunk is reported; the package stops part-way until the test lets it go on.
  clock = std::make_shared<vesk::testing::SteppingClock>(std::chrono::milliseconds(150));
  const std::size_t size = vesk::testing::test_package("0.11.5").size();
  server.updates().pause_downloads_at(size * 2 / 5);
  start_with_tray();
  check(app, *sup, false);
  test::MenuNode item = item_reading("Update to 0.11.5");
  EXPECT_TRUE(item.enabled);

  server.updates().hold();
  click(item.id);
  item = item_reading("Downloading update\u2026 40%");
  EXPECT_FALSE(item.enabled);
  server.updates().let_go();
  item = item_reading("Installing update\u2026");
  EXPECT_FALSE(item.enabled);
  ASSERT_TRUE(test::pump_until([&] { return restarts().size() == 1; })) << "no restart";
  finish_tasks();
  EXPECT_THAT(vesk::testing::read_file(program), ::testing::HasSubstr("Vesk Sync 0.11.5 stand-in"));
  EXPECT_EQ(app.shown, 0);
  EXPECT_TRUE(app.payloads("navigate").empty());
  EXPECT_EQ(endpoint_requests(), 1U) << "the offer found by the check is the one installed";
}

// Idle, up to date or after a failure the item checks, and shows the settings where the outcome
// appears; the offer it finds is the item's next label.
TEST_F(TrayItem, InTheOtherStatesTheItemShowsTheSettingsAndChecks) {
  start_with_tray();
  for (UpdateState s : {UpdateState::Idle, UpdateState::UpToDate, UpdateState::Failed}) {
    SCOPED_TRACE(static_cast<int>(s));
    UpdateStatus before;
    before.state = s;
    if (s == UpdateState::Failed) before.message = "the download failed";
    sup->set_update(app, before);
    test::MenuNode item = item_reading(kCheck);
    ASSERT_TRUE(item.enabled);
    server.clear_requests();
    const std::size_t navigations = app.payloads("navigate").size();
    const int shown = app.shown;
    click(item.id);
    item_reading("Update to 0.11.5");
    finish_tasks();
    EXPECT_EQ(app.shown, shown + 1);
    EXPECT_EQ(app.payloads("navigate").size(), navigations + 1);
    EXPECT_EQ(app.payloads("navigate").back(), "settings");
    EXPECT_EQ(endpoint_requests(), 1U);
    EXPECT_EQ(state().state, UpdateState::Available);
  }
}

// While a check, a download or an installation runs, the item says so and can't be chosen.
TEST_F(TrayItem, WhileBusyTheItemSaysWhatRunsAndIsDisabled) {
  start_with_tray();
  UpdateStatus checking;
  checking.state = UpdateState::Checking;
  UpdateStatus downloading;
  downloading.state = UpdateState::Downloading;
  downloading.version = "0.11.5";
  downloading.done = 4096;
  downloading.total = 10240;
  UpdateStatus unknown_size = downloading;
  unknown_size.total = std::nullopt;
  UpdateStatus installing;
  installing.state = UpdateState::Installing;
  installing.version = "0.11.5";
  const std::pair<UpdateStatus, std::string> cases[] = {
      {checking, "Checking for updates\u2026"},
      {downloading, "Downloading update\u2026 40%"},
      {unknown_size, "Downloading update\u2026"},
      {installing, "Installing update\u2026"},
  };
  for (const auto& [status, label] : cases) {
    SCOPED_TRACE(label);
    sup->set_update(app, status);
    EXPECT_FALSE(item_reading(label).enabled);
  }
}

}  // namespace
}  // namespace vesk::update
