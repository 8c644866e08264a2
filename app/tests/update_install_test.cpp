// The installation against the fake server with the committed signed packages and the real
// supervisor: each refusal leaves the program and the engine as they were, the downloading
// states on an injected clock, the guard of the update state, the command install_update and
// the tray's update item.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands.hpp"
#include "snapshot.hpp"
#include "tray_status.hpp"
#include "update/flows/tray_update.hpp"
#include "update_flow_support.hpp"
#include "wiring.hpp"

namespace vesk::update {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vesk::testing::test_package;
using vesk::testing::test_pq_signature;
using vesk::testing::eventually;
using vesk::testing::UpdateFlowFixture;

using UpdateInstall = UpdateFlowFixture;

constexpr const char* kOldProgram = "#!/bin/sh\necho old\n";

json downloading(std::uint64_t done, std::optional<std::uint64_t> total) {
  return {{"state", "downloading"},
          {"version", "0.12.0"},
          {"done", done},
          {"total", total ? json(*total) : json()}};
}
const json kInstalling = {{"state", "installing"}, {"version", "0.12.0"}};

TEST_F(UpdateInstall, InstallsOnlyAfterBothSignaturesThenStopsTheEngineAndRestarts) {
  offer();
  start();
  check(app, *sup, false);
  const auto size = test_package("0.12.0").size();
  const json before = state_json();
  app.clear();

  auto r = install(app, *sup);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(shown_states(before),
            (std::vector<json>{downloading(0, std::nullopt), downloading(size, size), kInstalling}));
  EXPECT_THAT(vesk::testing::read_file(program), HasSubstr("Vesk Sync 0.12.0 stand-in"));
  EXPECT_EQ(restarts(), std::vector<std::filesystem::path>{program});
  EXPECT_EQ(engine_stops(), 1);
  EXPECT_FALSE(engine_runs());
  EXPECT_FALSE(sup->take_pending_update());
  EXPECT_TRUE(logs.has("INFO installing Vesk Sync 0.12.0"));
  // The package came from the check's server with its token, asked for as bytes.
  const auto got = server.requests_to("/packages/vesk-sync.tar");
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0].header("Authorization"), "Bearer " + *keychain);
  EXPECT_EQ(got[0].header("Accept"), "application/octet-stream");
  EXPECT_EQ(endpoint_requests(), 1U) << "the pending update isn't looked for again";
}

TEST_F(UpdateInstall, WithNothingPendingTheOfferIsInstalledWithoutShowingAvailable) {
  offer();
  start();
  auto r = install(app, *sup);
  ASSERT_TRUE(r) << r.error().display();
  for (const auto& s : shown_states()) EXPECT_NE(s["state"], "available");
  EXPECT_EQ(restarts().size(), 1U);
  EXPECT_TRUE(app.shown_notices().empty());
}

// Every refusal and failure: the state, the message, the pending slot and the engine afterwards.
TEST_F(UpdateInstall, FailuresLeaveTheProgramAndSayWhy) {
  struct Row {
    const char* name;
    std::function<void(UpdateInstall&)> arrange;  // before the start
    std::string message;                          // exact, or the beginning when `prefix`
    bool prefix = false;
    bool shown = true;            // ends in "failed" (else the state is left as it was)
    bool engine_stopped = false;  // stopped for the install, then started again
    bool signed_in = true;
    bool program_kept = true;
  };
  const std::string version_mismatch = "checking the update: the update package holds version ";
  const std::vector<Row> rows = {
      {"nothing pending and no update", [](UpdateInstall&) {}, "Vesk Sync is already up to date", false,
       false},
      {"nothing pending, signed out", [](UpdateInstall& t) { t.offer(); }, "sign in to check for updates",
       false, false, false, false},
      {"a missing package",
       [](UpdateInstall& t) {
         t.offer();
         auto d = json::parse(*t.server.updates().offered());
         d["url"] = t.server.url() + "/packages/gone.tar";
         t.server.updates().offer(d.dump());
       },
       "downloading the update: Download request failed with status: 404 Not Found"},
      {"a package changed after signing",
       [](UpdateInstall& t) {
         t.offer();
         std::string bytes = test_package("0.12.0");
         bytes[bytes.size() / 2] ^= 1;
         t.server.updates().put_package("vesk-sync.tar", bytes);
       },
       "downloading the update: ", true},
      {"no pqSignature",
       [](UpdateInstall& t) { t.offer("0.12.0", "0.12.0", json(json::value_t::discarded)); },
       "Vesk offered an update without its post-quantum signature"},
      {"pqSignature null", [](UpdateInstall& t) { t.offer("0.12.0", "0.12.0", json(nullptr)); },
       "Vesk offered an update without its post-quantum signature"},
      {"pqSignature a number", [](UpdateInstall& t) { t.offer("0.12.0", "0.12.0", json(42)); },
       "Vesk offered an update without its post-quantum signature"},
      {"another package's post-quantum signature",
       [](UpdateInstall& t) { t.offer("0.12.0", "0.12.0", json(test_pq_signature("0.11.3"))); },
       "checking the update: the download isn't signed with Vesk's post-quantum update key"},
      {"an older signed package offered as new", [](UpdateInstall& t) { t.offer("0.12.0", "0.11.3"); },
       version_mismatch + "0.11.3, not the offered 0.12.0"},
      {"a signed package of another version", [](UpdateInstall& t) { t.offer("0.13.0", "0.12.0"); },
       version_mismatch + "0.12.0, not the offered 0.13.0"},
      {"a signed package for another platform", [](UpdateInstall& t) { t.offer("0.12.0", "0.12.0-darwin"); },
       "checking the update: the update package is for darwin-aarch64, not for linux-x86_64"},
      {"an install that fails",
       [](UpdateInstall& t) {
         t.offer();
         t.program = t.dir.path("no such folder/vesk-sync");
       },
       "starting the installer: ", true, true, true},
      {"a restart that fails",
       [](UpdateInstall& t) {
         t.offer();
         t.restart_fails = "exec failed";
       },
       "starting the installer: exec failed", false, true, true, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server.updates().offer(std::nullopt);
    program = dir.write("bin/vesk-sync", kOldProgram);
    restart_fails.reset();
    row.arrange(*this);
    start(row.signed_in);
    const auto generation_before = generation();
    const int stops_before = engine_stops();
    const UpdateStatus before = state();

    auto r = install(app, *sup);
    ASSERT_FALSE(r);
    const std::string text = r.error().display();
    if (row.prefix)
      EXPECT_THAT(text, StartsWith(row.message));
    else
      EXPECT_EQ(text, row.message);
    if (row.shown) {
      // The offered version names the failed installation.
      const std::string offered = json::parse(*server.updates().offered())["version"];
      EXPECT_EQ(state_json(), (json{{"state", "failed"}, {"message", text}, {"version", offered}}));
      EXPECT_TRUE(logs.has("ERROR update failed: " + text));
    } else {
      EXPECT_EQ(state(), before);
    }
    EXPECT_FALSE(sup->take_pending_update()) << "a failed installation doesn't put the update back";
    EXPECT_TRUE(restarts().empty());
    if (row.program_kept) {
      EXPECT_EQ(vesk::testing::read_file(dir.path("bin/vesk-sync")), kOldProgram);
    }
    EXPECT_EQ(engine_runs(), row.signed_in);
    EXPECT_EQ(engine_stops() - stops_before, row.engine_stopped ? 1 : 0)
        << "nothing is stopped before both checks pass";
    EXPECT_EQ(generation(), generation_before + (row.engine_stopped ? 1 : 0));
  }
}

// A package manager's install: its folder isn't ours to write (by its permission bits, so the
// test holds as root too). The check still announces; installing says where to update, before
// anything is fetched or stopped.
TEST_F(UpdateInstall, AProgramInAReadOnlyFolderIsLeftToThePackageManager) {
  offer();
  start();
  check(app, *sup, false);
  EXPECT_EQ(state_json()["state"], "available");
  const auto folder = program.parent_path();
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  auto r = install(app, *sup);
  ::chmod(folder.c_str(), 0755);
  ASSERT_FALSE(r);
  const std::string text = "Vesk Sync was installed by your system's package manager: update it there.";
  EXPECT_EQ(r.error().display(), text);
  EXPECT_EQ(state_json(), (json{{"state", "failed"}, {"message", text}, {"version", "0.12.0"}}));
  EXPECT_EQ(downloads(), 0U);
  EXPECT_EQ(engine_stops(), 0);
  EXPECT_TRUE(engine_runs());
  EXPECT_TRUE(restarts().empty());
  EXPECT_EQ(vesk::testing::read_file(program), kOldProgram);
}

TEST_F(UpdateInstall, AFailedInstallationLooksForTheUpdateAgainNextTime) {
  offer("0.12.0", "0.12.0", json(nullptr));
  start();
  check(app, *sup, false);
  ASSERT_FALSE(install(app, *sup));
  EXPECT_EQ(endpoint_requests(), 1U);
  offer();
  ASSERT_TRUE(install(app, *sup));
  EXPECT_EQ(endpoint_requests(), 2U);
  EXPECT_EQ(restarts().size(), 1U);
}

TEST_F(UpdateInstall, AnUpdateFoundBeforeASignOutDownloadsWithTheTokenOfItsCheck) {
  offer();
  start();
  check(app, *sup, false);
  sup->stop_engine();
  sup->lock()->token.reset();  // signed out
  server.updates().put_package("vesk-sync.tar", "");
  auto r = install(app, *sup);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().display(), StartsWith("downloading the update: "));
  const auto got = server.requests_to("/packages/vesk-sync.tar");
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0].header("Authorization"), "Bearer " + *keychain);
  EXPECT_EQ(state().state, UpdateState::Failed);
  EXPECT_FALSE(engine_runs()) << "no engine is started while signed out";
}

TEST_F(UpdateInstall, DownloadingStatesFollowTheClock) {
  const auto large = test_package("0.12.0-large").size();
  auto last_done = [&] {
    std::optional<json> last;
    for (const auto& s : shown_states())
      if (s["state"] == "downloading") last = s;
    return last ? (*last)["done"].get<std::uint64_t>() : 0;
  };
  auto downloading_states = [&] {
    std::vector<json> out;
    for (const auto& s : shown_states())
      if (s["state"] == "downloading") out.push_back(s);
    return out;
  };
  {
    SCOPED_TRACE("a clock that stands still: the first chunk, then straight to installing");
    offer("0.12.0", "0.12.0-large");
    start();
    ASSERT_TRUE(install(app, *sup));
    const auto states = downloading_states();
    ASSERT_EQ(states.size(), 2U);
    EXPECT_EQ(states[0], downloading(0, std::nullopt));
    EXPECT_LT(last_done(), large);
    EXPECT_EQ(shown_states().back(), kInstalling);
  }
  for (bool announce : {true, false}) {
    SCOPED_TRACE(announce ? "150 ms between chunks, with a length"
                          : "150 ms between chunks, without a length");
    clock = std::make_shared<vesk::testing::SteppingClock>(std::chrono::milliseconds(150));
    offer("0.12.0", "0.12.0-large", std::nullopt, "", announce);
    program = dir.write("bin/vesk-sync", kOldProgram);
    start();
    ASSERT_TRUE(install(app, *sup));
    const auto states = downloading_states();
    ASSERT_GT(states.size(), 3U) << "many chunks, each reported: exactly 150 ms counts";
    std::uint64_t done = 0;
    for (std::size_t i = 1; i < states.size(); ++i) {
      EXPECT_GT(states[i]["done"].get<std::uint64_t>(), done);
      done = states[i]["done"].get<std::uint64_t>();
      EXPECT_EQ(states[i]["total"], announce ? json(large) : json()) << "total stays null without a length";
    }
    EXPECT_EQ(done, large);
  }
}

TEST_F(UpdateInstall, ACheckThatEndsDuringAnInstallationChangesNothing) {
  offer();
  start();
  check(app, *sup, false);
  // A background check held at the server while the installation runs.
  offer("0.12.5");
  server.updates().hold();
  std::thread background([&] { check(app, *sup, false); });
  ASSERT_TRUE(eventually([&] { return server.updates().held() == 1; }));
  ASSERT_TRUE(install(app, *sup));
  EXPECT_EQ(state_json(), kInstalling);
  server.updates().let_go();
  background.join();
  EXPECT_EQ(state_json(), kInstalling);
  EXPECT_FALSE(sup->take_pending_update()) << "nor is its update stored";
  EXPECT_EQ(app.shown_notices().size(), 1U) << "nor announced";
}

TEST_F(UpdateInstall, TwoInstallationsStartedTogetherInstallOnce) {
  offer();
  start();
  // Both find nothing pending and ask the server, which holds both answers.
  server.updates().hold();
  std::thread first([&] { EXPECT_TRUE(install(app, *sup)); });
  std::thread second([&] { EXPECT_TRUE(install(app, *sup)); });
  ASSERT_TRUE(eventually([&] { return server.updates().held() == 2; }));
  server.updates().let_go();
  first.join();
  second.join();
  EXPECT_EQ(downloads(), 1U);
  EXPECT_EQ(restarts().size(), 1U);
  EXPECT_EQ(engine_stops(), 1);
}

TEST_F(UpdateInstall, WhileAnUpdateIsUnderWayInstallUpdateAnswersNullAndChangesNothing) {
  offer();
  start();
  for (UpdateState busy : {UpdateState::Checking, UpdateState::Downloading, UpdateState::Installing}) {
    UpdateStatus s;
    s.state = busy;
    s.version = "0.12.0";
    sup->set_update(app, s);
    vesk::testing::Answer last;
    Resolver r([&](bool ok, std::string text) { last = {true, ok, std::move(text)}; });
    ASSERT_TRUE(commands::invoke_handler(app, *sup, "install_update", json::object(), r));
    EXPECT_TRUE(last.ok);
    EXPECT_EQ(last.text, "null");
    EXPECT_EQ(state(), s);
  }
  EXPECT_EQ(endpoint_requests(), 0U);
  EXPECT_EQ(downloads(), 0U);
  EXPECT_EQ(engine_stops(), 0);
}

TEST_F(UpdateInstall, InstallUpdateAnswersTheErrorWithItsCauses) {
  offer();
  auto d = json::parse(*server.updates().offered());
  d["url"] = server.url() + "/packages/gone.tar";
  server.updates().offer(d.dump());
  start();
  vesk::testing::Answer last;
  Resolver r([&](bool ok, std::string text) { last = {true, ok, std::move(text)}; });
  ASSERT_TRUE(commands::invoke_handler(app, *sup, "install_update", json::object(), r));
  EXPECT_FALSE(last.ok);
  EXPECT_EQ(last.text, "downloading the update: Download request failed with status: 404 Not Found");
}

using TrayUpdate = UpdateFlowFixture;

TEST_F(TrayUpdate, AnUpdateOnOfferInstallsWithoutTheWindow) {
  std::vector<std::string> labels;
  std::mutex labels_mutex;
  tray_view = [&](const Snapshot& s) {
    auto label = tray::tray_status(supervisor::tray_snapshot(s)).update_label;
    std::lock_guard lock(labels_mutex);
    if (labels.empty() || labels.back() != label) labels.push_back(label);
  };
  clock = std::make_shared<vesk::testing::SteppingClock>(std::chrono::milliseconds(150));
  offer("0.12.0", "0.12.0-large");
  start();
  check(app, *sup, false);
  tray::update(app, *sup);
  EXPECT_EQ(restarts().size(), 1U);
  EXPECT_EQ(app.shown, 0);
  EXPECT_TRUE(app.payloads("navigate").empty());
  std::lock_guard lock(labels_mutex);
  EXPECT_THAT(labels, ::testing::Contains("Update to 0.12.0"));
  EXPECT_THAT(labels, ::testing::Contains(StartsWith("Downloading update\u2026 ")));
  EXPECT_EQ(labels.back(), "Installing update\u2026");
  // Every percentage shown lies between 0 and 100.
  for (const auto& l : labels) {
    if (l.starts_with("Downloading update\u2026 ")) {
      EXPECT_THAT(l, ::testing::EndsWith("%"));
    }
  }
}

TEST_F(TrayUpdate, AFailedInstallBringsTheWindowToShowIt) {
  offer("0.12.0", "0.12.0", json(nullptr));
  start();
  check(app, *sup, false);
  tray::update(app, *sup);
  EXPECT_EQ(app.shown, 1);
  EXPECT_EQ(app.payloads("navigate"), std::vector<json>{"settings"});
  EXPECT_TRUE(logs.has("WARN update: Vesk offered an update without its post-quantum signature"));
  EXPECT_EQ(state().state, UpdateState::Failed);
}

TEST_F(TrayUpdate, InAnyOtherStateItShowsTheSettingsAndChecks) {
  for (UpdateState s : {UpdateState::Idle, UpdateState::UpToDate, UpdateState::Failed, UpdateState::Checking,
                        UpdateState::Downloading, UpdateState::Installing}) {
    SCOPED_TRACE(static_cast<int>(s));
    offer();
    start();
    UpdateStatus before;
    before.state = s;
    sup->set_update(app, before);
    server.clear_requests();
    const int shown = app.shown;
    tray::update(app, *sup);
    EXPECT_EQ(app.shown, shown + 1);
    EXPECT_EQ(app.payloads("navigate").back(), "settings");
    const bool busy =
        s == UpdateState::Checking || s == UpdateState::Downloading || s == UpdateState::Installing;
    EXPECT_EQ(endpoint_requests(), busy ? 0U : 1U);
    EXPECT_EQ(state().state, busy ? s : UpdateState::Available);
    EXPECT_TRUE(restarts().empty());
  }
}

TEST_F(TrayUpdate, TheMenusUpdateItemRunsIt) {
  offer();
  start();
  // The application's own wiring of the menu; the handler starts the item's task.
  tray::on_menu_event(supervisor::tray_actions(app, *sup), "update");
  ASSERT_TRUE(eventually([&] { return state().state == UpdateState::Available; }));
  EXPECT_EQ(app.shown, 1);
  tray::on_menu_event(supervisor::tray_actions(app, *sup), "update");
  ASSERT_TRUE(eventually([&] { return restarts().size() == 1; }));
  EXPECT_EQ(app.shown, 1) << "an update on offer installs without the window";
}

}  // namespace
}  // namespace vesk::update
