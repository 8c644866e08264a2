// The tray's actions on the supervisor: the folder items, "open-web" and quitting, also with an
// engine slow to stop.
#include <gtest/gtest.h>

#include "supervisor_support.hpp"
#include "wiring.hpp"

namespace vesk {
namespace {

using testing::SupervisorFixture;

// actions() dereferences sup, so make() or signed_in() has to come first.
struct TrayWiring : SupervisorFixture {
  TrayActions actions() { return supervisor::tray_actions(app, *sup); }
};

TEST_F(TrayWiring, FolderItems) {
  make();
  tray::on_menu_event(actions(), "folder:p");  // signed out: nothing, no log line
  EXPECT_TRUE(app.paths.empty());
  sup->lock()->config = config({pair("p", "/home/ann/Docs", "/Docs")});
  tray::on_menu_event(actions(), "folder:p");
  EXPECT_EQ(app.paths, std::vector<std::string>{"/home/ann/Docs"});
  // An empty id, an unknown one and one in the wrong case all open nothing: ids match exactly.
  for (const auto* id : {"folder:", "folder:gone", "folder:P"}) tray::on_menu_event(actions(), id);
  EXPECT_EQ(app.paths.size(), 1u);
  app.open_fails = "no file manager";
  tray::on_menu_event(actions(), "folder:p");
  EXPECT_TRUE(logs.has("WARN open folder: no file manager"));
  // One line in all, so the ignored clicks above logged nothing.
  EXPECT_EQ(logs.lines().size(), 1u);
}

TEST_F(TrayWiring, OpenWeb) {
  make();
  tray::on_menu_event(actions(), "open-web");
  EXPECT_TRUE(app.urls.empty());
  sup->lock()->config = config();
  tray::on_menu_event(actions(), "open-web");
  // The web address is the configured server address with a slash added.
  EXPECT_EQ(app.urls, std::vector<std::string>{server.url() + "/"});
}

TEST_F(TrayWiring, QuitStopsTheEngineAndExits) {
  signed_in();
  tray::on_menu_event(actions(), "quit");
  EXPECT_FALSE(sup->lock()->engine);
  // The loop has ended by the time the menu event returns, and the recorded exit code lets the
  // test go on to check it.
  EXPECT_EQ(loop.ended, 1);
  EXPECT_EQ(app.exit_code, 0);
}

TEST_F(TrayWiring, QuitWithAnEngineSlowToStopEndsWithZero) {
  // This style runs the test binary afresh for the child, which a plain fork would leave without
  // the threads already started here. RecordingApp's exit only records, so reaching code 0 shows
  // that quitting ends the process itself once the 20 ms wait runs out.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SupervisorTimings t;
        t.stop_wait = std::chrono::milliseconds(20);
        loop.hold = true;
        signed_in({}, t);
        tray::on_menu_event(actions(), "quit");
        // Not reached: the process has ended.
        std::abort();
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vesk
