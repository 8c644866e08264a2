// The commands that answer at once and the notices, against the shell's real desktop facilities
// on the test's own desktop: a temporary handler entry for web links and folders, a fake file
// manager and a fake notification server on a private bus, a temporary autostart folder.
#include <gtest/gtest.h>

#include <fstream>

#include "commands.hpp"
#include "support/fake_bus_service.hpp"
#include "support/recording_opener.hpp"
#include "support/test_desktop.hpp"
#include "supervisor_support.hpp"

namespace vesk {
namespace {

using test::TestDesktop;

struct DesktopCommands : testing::SupervisorFixture {
  testing::DesktopApp desktop;
  test::RecordingOpener opener;

  void SetUp() override { make(); }
  std::vector<std::string> opened(std::size_t n) { return opener.opened(n); }

  testing::Answer last;
  void invoke(const std::string& name, nlohmann::json args) {
    last = {};
    Resolver r([this](bool ok, std::string text) { last = {true, ok, std::move(text)}; });
    ASSERT_TRUE(commands::invoke_handler(desktop, *sup, name, args, r));
  }
};

TEST_F(DesktopCommands, OpenWebAndOpenLocal) {
  auto root = TestDesktop::get().root() / "Synced";
  std::filesystem::create_directories(root / "sub");
  std::ofstream(root / "sub" / "f.txt") << "x";
  auto c = config({pair("p", root, "/Synced")});
  c.server_url = "https://vesk.example";
  sup->lock()->config = c;

  invoke("open_web", {{"route", "/"}});
  EXPECT_EQ(last.text, "null");
  // Each open starts a handler process of its own: the next one is asked only once this one has
  // written, or the two could write in either order on a busy machine.
  EXPECT_EQ(opened(1), std::vector<std::string>{"https://vesk.example/"});
  invoke("open_web", {{"route", "@evil.example/"}});  // refused: nothing reaches the handler
  invoke("open_local", {{"pair", "p"}, {"rel", ""}});
  EXPECT_EQ(last.text, "null");
  EXPECT_EQ(opened(2), (std::vector<std::string>{"https://vesk.example/", root.native()}));

  auto manager = test::fake_file_manager();
  invoke("open_local", {{"pair", "p"}, {"rel", "sub//f.txt"}});
  EXPECT_EQ(last.text, "null");
  auto calls = manager.wait_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "ShowItems(['file://" + root.native() + "/sub/f.txt'], '')");
}

TEST_F(DesktopCommands, Autostart) {
  auto file = TestDesktop::get().config() / "autostart" / "vesk-sync.desktop";
  invoke("set_autostart", {{"enabled", true}});
  EXPECT_EQ(last.text, "true");
  EXPECT_TRUE(std::filesystem::exists(file));
  invoke("get_autostart", nlohmann::json::object());
  EXPECT_EQ(last.text, "true");
  invoke("set_autostart", {{"enabled", false}});
  EXPECT_EQ(last.text, "false");
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(DesktopCommands, NoticesReachTheNotificationServerAsText) {
  auto server = test::fake_notification_server();
  sup->lock()->config = config();
  WatchCell<Status> status_cell;
  WatchCell<std::optional<Transfer>> transfer_cell;
  WatchCell<std::optional<Progress>> progress_cell;
  auto [tx, rx] = make_channel<Command>(kCommandQueueCapacity);
  sup->lock()->engine = RunningEngine{EngineHandle{tx, status_cell.subscribe(), transfer_cell.subscribe(),
                                                   progress_cell.subscribe(), std::make_shared<std::atomic<bool>>()},
                                      nullptr, 1};
  sup->lock()->generation = 1;  // reports count only for the current generation
  sup->on_status(desktop, 1, 1, Status{});
  Status s;
  s.conflicts.push_back({"p", "docs/a & <b>.txt", "c1"});
  sup->on_status(desktop, 1, 2, s);
  auto calls = server.wait_calls(1);
  auto it = std::ranges::find_if(calls, [](const std::string& c) { return c.starts_with("Notify("); });
  ASSERT_NE(it, calls.end());
  // The body holds an apostrophe: GVariant's text quotes it with double quotes.
  EXPECT_NE(it->find("'Conflict detected', \"a &amp; &lt;b&gt;.txt was changed here"), std::string::npos) << *it;
  sup->lock()->engine.reset();
}

}  // namespace
}  // namespace vesk
