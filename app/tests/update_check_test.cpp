// The update check against the fake server's update endpoint, with the real supervisor: what
// each answer shows, the announcements, the endpoint it asks, the periodic task on an injected
// clock, and the command check_update.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands.hpp"
#include "desktop.hpp"
#include "support/fake_bus_service.hpp"
#include "support/test_desktop.hpp"
#include "update_commands.hpp"
#include "update_flow_support.hpp"

namespace vesk::update {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using vesk::testing::eventually;
using vesk::testing::UpdateFlowFixture;

using UpdateCheck = UpdateFlowFixture;

TEST_F(UpdateCheck, EachAnswerEndsInItsState) {
  struct Row {
    const char* name;
    std::function<void(UpdateCheck&)> arrange;
    // An empty object marks a row that ends in a failure: there the test compares the shown
    // message with the logged one instead of expecting a fixed text.
    json manual;      // the state a manual check shows
    bool background;  // whether a background check shows the same (else the state stays)
    bool pending;     // an update is stored for the installation
  };
  const std::vector<Row> rows = {
      {"no content",
       [](UpdateCheck&) {},
       {{"state", "upToDate"}, {"checkedAt", 1'700'000'000'000}},
       true,
       false},
      {"an update",
       [](UpdateCheck& t) { t.offer(); },
       {{"state", "available"}, {"version", "0.12.0"}, {"notes", "What's new:\nFaster uploads"}},
       true,
       true},
      {"an update without notes",
       [](UpdateCheck& t) { t.offer("0.12.0", "0.12.0", std::nullopt, std::nullopt); },
       {{"state", "available"}, {"version", "0.12.0"}, {"notes", ""}},
       true,
       true},
      {"an error status",
       [](UpdateCheck& t) {
         t.server.inject("GET", "/api/v1/sync/app/update",
                         fake::Fault::error(500, "internal", "the database is down"));
       },
       json::object(), false, false},
      {"an unreadable description", [](UpdateCheck& t) { t.server.updates().offer("not json"); },
       json::object(), false, false},
  };
  for (const Row& row : rows) {
    for (bool manual : {true, false}) {
      SCOPED_TRACE(std::string(row.name) + (manual ? ", manual" : ", background"));
      // Withdraws the description left by the run before. The error row doesn't set one itself,
      // and would otherwise still have the offer without notes behind its fault.
      server.updates().offer(std::nullopt);
      row.arrange(*this);
      // Every run gets a new supervisor, so the shown state begins at idle again, which the
      // background failures below rely on.
      start();
      app.clear();
      check(app, *sup, manual);
      const json shown = state_json();
      if (manual || row.background) {
        if (!row.manual.empty()) {
          EXPECT_EQ(shown, row.manual);
        } else {
          EXPECT_EQ(shown["state"], "failed");
          EXPECT_TRUE(logs.has("WARN update check failed: " + shown["message"].get<std::string>()));
        }
      } else {
        EXPECT_EQ(shown, (json{{"state", "idle"}})) << "a failed background check shows nothing";
      }
      EXPECT_EQ(sup->take_pending_update().has_value(), row.pending);
      EXPECT_TRUE(app.shown_notices().empty() || !manual) << "a manual check announces nothing";
      // The window saw "checking" first only when the user asked.
      const auto states = shown_states(json{{"state", "idle"}});
      if (manual) {
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.front(), (json{{"state", "checking"}}));
      }
      for (const auto& s : states) EXPECT_TRUE(manual || s["state"] != "checking");
    }
  }
}

TEST_F(UpdateCheck, SignedOutAManualCheckFailsWithoutARequest) {
  start(false);
  check(app, *sup, true);
  EXPECT_EQ(state_json(), (json{{"state", "failed"}, {"message", "sign in to check for updates"}}));
  check(app, *sup, false);
  EXPECT_EQ(state().state, UpdateState::Failed);
  EXPECT_EQ(endpoint_requests(), 0U);
  // The command itself succeeds even though the check fails; the failure travels as a state inside
  // the snapshot it returns.
  auto answer = commands::check_update(app, *sup);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["update"]["message"], "sign in to check for updates");
}

TEST_F(UpdateCheck, AFailingBackgroundCheckKeepsTheUpdateFoundBefore) {
  offer();
  start();
  check(app, *sup, false);
  // take_pending_update moves the value out, so the lambda puts it back. Without that, the second
  // call below would find nothing and the test would fail by its own doing.
  auto still_pending = [&] {
    auto pending = sup->take_pending_update();
    const bool there = pending.has_value();
    sup->set_pending_update(std::move(pending));
    return there;
  };
  server.inject("GET", "/api/v1/sync/app/update", fake::Fault::error(503, "busy", "try later"));
  // With an update already found the state stays available, where the first test, with nothing
  // found, stays idle: a background failure keeps what was shown.
  check(app, *sup, false);
  EXPECT_EQ(state().state, UpdateState::Available);
  EXPECT_TRUE(still_pending());
  // A manual failure shows, and still leaves what was pending.
  server.inject("GET", "/api/v1/sync/app/update", fake::Fault::error(503, "busy", "try later"));
  check(app, *sup, true);
  EXPECT_EQ(state().state, UpdateState::Failed);
  EXPECT_THAT(state().message, HasSubstr("try later"));
  EXPECT_TRUE(still_pending());
}

TEST_F(UpdateCheck, NoRequestWhileCheckingDownloadingOrInstalling) {
  offer();
  start();
  // The busy state is set by hand, since no real check or download is running. The manual check,
  // the background check and the command must all leave it exactly as it was, version included.
  for (UpdateState busy : {UpdateState::Checking, UpdateState::Downloading, UpdateState::Installing}) {
    UpdateStatus s;
    s.state = busy;
    s.version = "0.12.0";
    sup->set_update(app, s);
    check(app, *sup, true);
    check(app, *sup, false);
    auto answer = commands::check_update(app, *sup);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["update"], s.to_json());
    EXPECT_EQ(state(), s);
  }
  EXPECT_EQ(endpoint_requests(), 0U);
  EXPECT_TRUE(app.shown_notices().empty());
}

TEST_F(UpdateCheck, AVersionIsAnnouncedOnceByBackgroundChecks) {
  const supervisor::Notice notice{"Vesk Sync 0.12.0 is available",
                                  "Choose Update in Vesk Sync (or its tray menu) to install it."};
  offer("0.12.0");
  start();
  check(app, *sup, false);
  check(app, *sup, false);
  EXPECT_EQ(app.shown_notices(), std::vector<supervisor::Notice>{notice});

  // The version in the description changes while the package behind it stays the default one,
  // which is enough as long as nothing is downloaded.
  offer("0.12.1");
  check(app, *sup, false);
  ASSERT_EQ(app.shown_notices().size(), 2U);
  EXPECT_EQ(app.shown_notices().back().title, "Vesk Sync 0.12.1 is available");

  // Found by the user first, the version is still announced by the next background check.
  offer("0.13.0");
  // The count stays at 2 after the manual check and goes to 3 after the background one. Had the
  // manual check marked 0.13.0 as announced, it would still be 2 at the end.
  check(app, *sup, true);
  EXPECT_EQ(app.shown_notices().size(), 2U);
  check(app, *sup, false);
  ASSERT_EQ(app.shown_notices().size(), 3U);
  EXPECT_EQ(app.shown_notices().back().title, "Vesk Sync 0.13.0 is available");

  // A notice that can't be shown changes nothing else.
  app.notify_fails = true;
  offer("0.14.0");
  check(app, *sup, false);
  EXPECT_EQ(state().version, "0.14.0");
}

// Records the page's events; the notices go to the desktop's notification server.
class NotifyingApp final : public vesk::testing::RecordingApp {
 public:
  Result<void> notify(std::string_view title, std::string_view body) override {
    return shell::notify(title, body);
  }
};

TEST_F(UpdateCheck, TheAnnouncementReachesTheNotificationServerOncePerVersion) {
  test::TestDesktop::get();
  auto notifications = test::fake_notification_server();
  NotifyingApp desktop;
  auto notices = [&] {
    return std::ranges::count_if(notifications.calls(),
                                 [](const std::string& c) { return c.starts_with("Notify("); });
  };
  offer("0.12.0");
  start();
  // The supervisor was started with the fixture's app, but the check is handed desktop, and its
  // notice goes through the object it is handed.
  check(desktop, *sup, false);
  check(desktop, *sup, false);
  ASSERT_EQ(notices(), 1);
  for (const auto& c : notifications.calls()) {
    if (c.starts_with("Notify(")) {
      EXPECT_THAT(c,
                  HasSubstr("'Vesk Sync 0.12.0 is available', 'Choose Update in Vesk Sync (or its tray menu) "
                            "to install it.'"));
    }
  }
  offer("0.12.1");
  check(desktop, *sup, true);
  EXPECT_EQ(notices(), 1) << "a manual check announces nothing";
  check(desktop, *sup, false);
  EXPECT_EQ(notices(), 2);
}

TEST_F(UpdateCheck, ASignInEndsWithABackgroundCheck) {
  offer();
  start(false);
  // The test makes no check call itself, so the single request and the notice below come from the
  // sign-in's follow-up.
  auto r = sup->sign_in(app, SignIn{server.url(), "ann", "secret", "test computer", std::nullopt});
  ASSERT_TRUE(r) << r.error().display();
  // The application runs the sign-in's follow-up as a task; here tasks run at once.
  EXPECT_EQ(endpoint_requests(), 1U);
  EXPECT_EQ(state().state, UpdateState::Available);
  EXPECT_EQ(app.shown_notices().size(), 1U) << "announced like any background check";
  // The store_token hook that start() installs saves nothing, so it doesn't put the new token in
  // the keychain. A header that differs from the keychain's token therefore points to the one just
  // issued.
  EXPECT_NE(server.requests_to("/api/v1/sync/app/update")[0].header("Authorization"), "Bearer " + *keychain)
      << "with the new sign-in's token";
}

TEST_F(UpdateCheck, TheEndpointKeepsTheAddressesPathAndTheLatestToken) {
  start();
  check(app, *sup, true);
  auto reqs = server.requests_to("/api/v1/sync/app/update");
  ASSERT_EQ(reqs.size(), 1U);
  EXPECT_EQ(reqs[0].query, "platform=linux-x86_64&version=" + std::string(app_version()) + "&updateKey=2");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + *keychain);

  // A new sign-in's token is used by the next check: the updater is built anew each time.
  const std::string fresh = server.issue_token("ann");
  // The object returned by lock() is a temporary that ends with this statement, so it isn't held
  // while the check runs. The keychain isn't touched, so the next header has to come from the
  // supervisor's own copy.
  sup->lock()->token = fresh;
  check(app, *sup, true);
  reqs = server.requests_to("/api/v1/sync/app/update");
  ASSERT_EQ(reqs.size(), 2U);
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer " + fresh);

  // A server under a sub-folder is asked there.
  sup->lock()->config->server_url = server.url() + "/vesk";
  check(app, *sup, true);
  EXPECT_EQ(server.requests_to("/vesk/api/v1/sync/app/update").size(), 1U);
  EXPECT_EQ(state().state, UpdateState::Failed) << "the fake server has nothing there";

  // An address that isn't http(s) fails before anything is sent.
  server.clear_requests();
  sup->lock()->config->server_url = "ftp://example.org";
  check(app, *sup, true);
  // The state was already failed from the check before, so the message is what shows that this
  // check ran and why it stopped.
  EXPECT_THAT(state().message, HasSubstr("isn't an http or https URL"));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(UpdateCheck, AnHttpsServerIsAskedOverTls) {
  fake::FakeServer::Options o;
  o.tls = true;
  fake::FakeServer secure(o);
  ASSERT_TRUE(secure.url().starts_with("https://"));
  start();
  sup->lock()->config->server_url = secure.url();
  check(app, *sup, true);
  // The fake's certificate is its own, so the handshake is refused: the request went over TLS.
  EXPECT_EQ(state().state, UpdateState::Failed);
  // Rules out a refusal of the address itself, which would also end in failed without a TLS
  // connection being tried.
  EXPECT_THAT(state().message, ::testing::Not(HasSubstr("isn't an http or https URL")));
  EXPECT_THAT(state().message,
              ::testing::AnyOf(HasSubstr("certificate"), HasSubstr("SSL"), HasSubstr("TLS")));
}

TEST_F(UpdateCheck, ThePeriodicTaskChecksAfter20SecondsThenEvery6HoursAfterTheEnd) {
  auto manual = std::make_shared<ManualClock>();
  // The clock must be swapped before start(), because setup() hands it to the supervisor there.
  // The separate pointer keeps the ManualClock type, whose advance the test calls.
  clock = manual;
  offer();
  start();
  const auto refreshed_at_start = server.requests_to("/api/v1/me").size();
  Periodic periodic(app, *sup);
  // Time may move on once the task is asleep. Advanced earlier, its 20 seconds would be counted
  // from the later time and the steps below would come out wrong.
  ASSERT_TRUE(manual->await_sleepers(1));
  manual->advance(std::chrono::milliseconds(19'999));
  // Without this wait, zero requests could simply mean the task hadn't yet run after the clock
  // moved.
  ASSERT_TRUE(manual->await_seen(manual->now()));
  EXPECT_EQ(endpoint_requests(), 0U);

  // The first check hangs at the server while an hour passes: the next one is 6 h after its end.
  server.updates().hold();
  manual->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(eventually([&] { return server.updates().held() == 1; }));
  manual->advance(std::chrono::hours(1));
  server.updates().let_go();
  ASSERT_TRUE(eventually([&] { return state().state == UpdateState::Available; }));
  ASSERT_TRUE(eventually([&] { return manual->sleepers() == 1; }));
  // The check ended at 1 h 20 s, so the next is due at 7 h 20 s, and this stops 1 ms short of it.
  // Counted from the check's start, it would have been due at 6 h 20 s and a second request would
  // already be here.
  manual->advance(std::chrono::hours(6) - std::chrono::milliseconds(1));
  ASSERT_TRUE(manual->await_seen(manual->now()));
  EXPECT_EQ(endpoint_requests(), 1U);
  manual->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(eventually([&] { return endpoint_requests() == 2; }));
  // Sleeping again means the second pass is over, its account refresh included, so the counts
  // below are final.
  ASSERT_TRUE(eventually([&] { return manual->sleepers() == 1; }));
  EXPECT_EQ(state().state, UpdateState::Available);
  EXPECT_EQ(app.shown_notices().size(), 1U) << "one version, one notice";
  // Each pass refreshes the account's details after its check.
  EXPECT_EQ(server.requests_to("/api/v1/me").size(), refreshed_at_start + 2);
}

TEST_F(UpdateCheck, SignedOutThePeriodicTaskAsksNothing) {
  auto manual = std::make_shared<ManualClock>();
  clock = manual;
  start(false);
  {
    Periodic periodic(app, *sup);
    ASSERT_TRUE(manual->await_sleepers(1));
    const auto waits = manual->waits();
    // The two advances go past the first wait and one full interval, so both kinds of wake-up are
    // seen to ask nothing.
    manual->advance(std::chrono::seconds(20));
    ASSERT_TRUE(manual->await_waits(waits));
    manual->advance(std::chrono::hours(6));
    ASSERT_TRUE(manual->await_waits(waits + 1));
  }  // stopped and joined while it waits
  EXPECT_TRUE(server.requests().empty()) << "neither a check nor the account's refresh";
  EXPECT_EQ(state().state, UpdateState::Idle);
}

TEST_F(UpdateCheck, StoppingThePeriodicTaskEndsACheckUnderWay) {
  auto manual = std::make_shared<ManualClock>();
  clock = manual;
  start();
  offer();
  server.updates().hold();
  {
    Periodic periodic(app, *sup);
    ASSERT_TRUE(manual->await_sleepers(1));
    manual->advance(std::chrono::seconds(20));
    ASSERT_TRUE(eventually([&] { return server.updates().held() == 1; }));
  }  // must not wait for the server's answer
  // The answer is released after the block has ended. Leaving the block while it is still held
  // shows that the task gives up its own request; a plain join would sit there until the 20-second
  // timeout from setup().
  server.updates().let_go();
  EXPECT_EQ(state().state, UpdateState::Idle);
  // Stopping isn't a failure: the state stays idle and no warning is written.
  for (const auto& line : logs.lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("update check failed")));
}

TEST_F(UpdateCheck, CheckUpdateIsRoutedAndAnswersTheSnapshotAfterTheCheck) {
  offer();
  start();
  vesk::testing::Answer last;
  Resolver r([&](bool ok, std::string text) { last = {true, ok, std::move(text)}; });
  ASSERT_TRUE(commands::invoke_handler(app, *sup, "check_update", json::object(), r));
  // The answer is expected by the time invoke_handler returns, without any waiting, because tasks
  // run at once in these tests.
  ASSERT_TRUE(last.answered);
  ASSERT_TRUE(last.ok) << last.text;
  const auto snapshot = json::parse(last.text);
  EXPECT_EQ(snapshot["update"]["state"], "available");
  EXPECT_EQ(snapshot["update"]["version"], "0.12.0");
  EXPECT_EQ(snapshot["signedIn"], true);
}

}  // namespace
}  // namespace vesk::update
