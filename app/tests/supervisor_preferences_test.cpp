// The preference and engine-control commands: accent colour, transfer order, pause and sync now,
// from the window and from the tray.
#include <gtest/gtest.h>

#include <thread>

#include "menu_actions.hpp"
#include "supervisor_account_support.hpp"
#include "wiring.hpp"

namespace vesk {
namespace {

using testing::AccountFixture;
using testing::eventually;

struct Preferences : AccountFixture {
  void SetUp() override {
    AccountFixture::SetUp();
    save(config());
    ASSERT_TRUE(secret::store_token(*keychain, server.url(), "ann"));
  }
  AgentConfig on_disk() { return *AgentConfig::load(state_dir()); }
  // The commands of that name, once at least `count` commands of any kind arrived.
  std::vector<Command> sent(std::string_view name, std::size_t count = 0) {
    std::vector<Command> out;
    for (const auto& c : engine_commands(count))
      if (c.name() == name) out.push_back(c);
    return out;
  }
};

TEST_F(Preferences, Accent) {
  start();
  for (const auto* bad : {"Red", " red", "pink", ""}) {
    invoke("set_accent", {{"accent", bad}});
    EXPECT_EQ(last.text, std::string("unknown colour ") + bad);
  }
  invoke("set_accent", {{"accent", "purple"}});
  ASSERT_TRUE(last.ok) << last.text;
  EXPECT_EQ(nlohmann::json::parse(last.text)["accent"], "purple");
  EXPECT_EQ(server.account("ann")->accent, "purple");
  auto body = server.requests_to("/api/v1/me/accent").back().body;
  EXPECT_EQ(body, R"({"accent":"purple"})");

  // An answer without an accent leaves none.
  server.inject("PUT", "/api/v1/me/accent",
                fake::Fault::respond(200, R"({"user":{"id":1,"username":"ann","accent":null}})"));
  invoke("set_accent", {{"accent", "red"}});
  ASSERT_TRUE(last.ok) << last.text;
  EXPECT_TRUE(nlohmann::json::parse(last.text)["accent"].is_null());

  server.inject("PUT", "/api/v1/me/accent", fake::Fault::error(500, "boom", "no colours today"));
  invoke("set_accent", {{"accent", "green"}});
  EXPECT_EQ(last.text, "no colours today");
  EXPECT_TRUE(sup->snapshot().accent == std::nullopt) << "a failure stores nothing";

  invoke("sign_out");
  invoke("set_accent", {{"accent", "red"}});
  EXPECT_EQ(last.text, "not signed in");
  invoke("set_accent", {{"accent", "Red"}});
  EXPECT_EQ(last.text, "unknown colour Red") << "the colour is checked first";
}

TEST_F(Preferences, OrderIsSavedAndSentEveryTime) {
  start();
  for (int i = 0; i < 2; ++i) {
    invoke("set_order", {{"order", "smallest"}});
    ASSERT_TRUE(last.ok) << last.text;
    EXPECT_EQ(nlohmann::json::parse(last.text)["order"], "smallest");
  }
  EXPECT_EQ(on_disk().order, TransferOrder::Smallest);
  auto r = sent("Reconfigure", 2);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(std::get<Command::Reconfigure>(r[1].value).config.order, TransferOrder::Smallest);
  // Signed out, the configuration stays and takes the order; without one there is no account.
  invoke("sign_out");
  std::filesystem::remove(state_dir() / "config.json");
  start();
  invoke("set_order", {{"order", "newest"}});
  EXPECT_EQ(last.text, "not signed in");
}

TEST_F(Preferences, PausedAndItsFailedSave) {
  start();
  invoke("set_paused", {{"paused", true}});
  ASSERT_TRUE(last.ok) << last.text;
  EXPECT_EQ(nlohmann::json::parse(last.text)["paused"], true);
  EXPECT_TRUE(on_disk().paused);
  ASSERT_EQ(sent("SetPaused", 1).size(), 1u);
  EXPECT_EQ(sent("SetPaused")[0], Command{Command::SetPaused{true}});

  std::filesystem::create_directories(state_dir() / "config.json.tmp" / "x");
  invoke("set_paused", {{"paused", false}});
  EXPECT_EQ(last.text, "Is a directory");
  EXPECT_TRUE(sup->paused()) << "the flag in memory stays with the file's";
  EXPECT_TRUE(on_disk().paused);
  EXPECT_EQ(sent("SetPaused").size(), 1u) << "the engine isn't told";

  invoke("sync_now");
  EXPECT_EQ(last.text, "null");
  EXPECT_EQ(sent("SyncNow", 2).size(), 1u);
  invoke("sign_out");
  invoke("sync_now");
  EXPECT_EQ(last.text, "not signed in") << "with no engine, the page is told why nothing syncs";
  std::filesystem::remove_all(state_dir());
  start();
  invoke("set_paused", {{"paused", true}});
  EXPECT_EQ(last.text, "not signed in");
}

// Two quick toggles: the first is held between its save and its message to the engine while the
// second runs. The engine ends with the flag config.json holds.
TEST_F(Preferences, TwoTogglesReachTheEngineInTheOrderOfTheirSaves) {
  std::mutex m;
  std::condition_variable cv;
  bool second_started = false, second_done = false;
  std::thread second;
  auto o = keyring_options();
  o.paused_saved = [&](bool paused) {
    if (!paused) return;  // only the first toggle (to paused) is held
    second = std::thread([&] {
      {
        std::lock_guard lock(m);
        second_started = true;
      }
      cv.notify_all();
      EXPECT_TRUE(sup->set_paused(app, false));
      std::lock_guard lock(m);
      second_done = true;
      cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return second_started; });
    // The second toggle gets every chance to overtake: it can't, while this one holds `ops`.
    cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return second_done; });
  };
  start(std::move(o));
  ASSERT_TRUE(sup->set_paused(app, true));
  second.join();
  auto toggles = sent("SetPaused", 2);
  ASSERT_EQ(toggles.size(), 2u);
  EXPECT_EQ(std::get<Command::SetPaused>(toggles.back().value).paused, on_disk().paused);
  EXPECT_FALSE(on_disk().paused);
}

// The tray's pause and sync items reach the engine through the supervisor.
TEST_F(Preferences, TrayPauseAndSync) {
  start();
  auto actions = supervisor::tray_actions(app, *sup);
  tray::on_menu_event(actions, "pause");
  EXPECT_TRUE(sup->paused());
  EXPECT_TRUE(on_disk().paused);
  tray::on_menu_event(actions, "pause");
  EXPECT_FALSE(sup->paused());
  tray::on_menu_event(actions, "sync");
  auto cmds = engine_commands(3);
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[0], Command{Command::SetPaused{true}});
  EXPECT_EQ(cmds[1], Command{Command::SetPaused{false}});
  EXPECT_EQ(cmds[2], Command{Command::SyncNow{}});
  EXPECT_EQ(app.payloads("snapshot").back()["paused"], false);
}

}  // namespace
}  // namespace vesk
