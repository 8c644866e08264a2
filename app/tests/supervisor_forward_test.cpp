// Status forwarding: the throttles, the forwarder over cells the test owns, and the status
// handling's notices (as a notification server on the test's bus receives them), stored values
// and publishes.
#include <gtest/gtest.h>

#include "forward.hpp"
#include "support/fake_bus_service.hpp"
#include "support/test_desktop.hpp"
#include "supervisor_support.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using supervisor::Notice;
using supervisor::Throttle;
using testing::eventually;
using testing::SupervisorFixture;

// The pair and file stay fixed, so rows differ only in bytes: done below total is moving, done
// equal to total is finished.
Transfer transfer(std::uint64_t done, std::uint64_t total) { return Transfer{"p", "a.txt", true, done, total}; }
Progress progress(std::string pair, ProgressPhase phase) {
  Progress p;
  p.pair = std::move(pair);
  p.phase = phase;
  return p;
}

TEST(Throttle, Transfers) {
  // An hour past the clock's zero, which leaves room for the row that goes 5 seconds back.
  const Clock::Instant t0{std::chrono::hours(1)};
  // The time is an offset from t0, and sent is what the throttle must return for the value.
  struct Step {
    std::chrono::milliseconds at;
    std::optional<Transfer> value;
    bool sent;
  };
  // Each row: a fresh throttle, then the changes at their times.
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // While a transfer is moving, a change goes out only 200 ms or more after the last one sent. In
  // the row with a dropped change, the one at 150 ms is held back and the one at 200 ms is
  // measured from 0 ms, so it goes out; measured from 150 ms it would be only 50 ms old and be
  // dropped. Finished, cleared and 0 of 0 don't wait.
  const std::vector<Case> cases = {
      {"the first goes out at once", {{0ms, transfer(1, 100), true}}},
      {"0 of 0 bytes at once", {{0ms, transfer(1, 100), true}, {10ms, transfer(0, 0), true}}},
      {"moving 100 ms after the last: dropped", {{0ms, transfer(1, 100), true}, {100ms, transfer(2, 100), false}}},
      {"moving 200 ms after the last", {{0ms, transfer(1, 100), true}, {200ms, transfer(2, 100), true}}},
      {"finished and cleared at once",
       {{0ms, transfer(1, 100), true}, {10ms, transfer(100, 100), true}, {20ms, std::nullopt, true}}},
      {"a dropped one doesn't move the throttle",
       {{0ms, transfer(1, 100), true}, {150ms, transfer(2, 100), false}, {200ms, transfer(3, 100), true}}},
      {"a clock read before the last send counts as no time", {{0ms, transfer(1, 100), true}, {-5000ms, transfer(2, 100), false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Throttle th(SupervisorTimings{}, t0);
    // Each call also updates the throttle when it lets a value through, so the steps must run in
    // their listed order.
    for (const auto& s : c.steps) EXPECT_EQ(th.transfer(s.value, t0 + s.at), s.sent) << s.at.count();
  }
}

TEST(Throttle, Progress) {
  const Clock::Instant t0{std::chrono::hours(1)};
  using Step = Throttle::ProgressStep;
  // The expected step holds two flags: first whether the window gets an event, then whether the
  // tray is refreshed.
  struct Row {
    std::chrono::milliseconds at;
    std::optional<Progress> value;
    Step step;
  };
  struct Case {
    std::string name;
    std::vector<Row> rows;
  };
  auto a = progress("a", ProgressPhase::Syncing);
  // The event and the tray have separate intervals. With sends at 0 ms, the value at 250 ms gives
  // an event but no tray refresh, and the one at 2000 ms gives both. A new pair or phase passes
  // both at once. A null repeated after a null has nothing new for the window, so only the tray
  // flag is set.
  const std::vector<Case> cases = {
      {"same pair and phase 100 ms apart", {{0ms, a, {true, true}}, {100ms, a, {false, false}}}},
      {"after 250 ms an event, the tray only after 2 s",
       {{0ms, a, {true, true}}, {250ms, a, {true, false}}, {2000ms, a, {true, true}}}},
      {"another pair at once", {{0ms, a, {true, true}}, {10ms, progress("b", ProgressPhase::Syncing), {true, true}}}},
      {"another phase at once", {{0ms, a, {true, true}}, {10ms, progress("a", ProgressPhase::Folders), {true, true}}}},
      {"the first null at once, a repeated null refreshes the tray",
       {{0ms, a, {true, true}}, {10ms, std::nullopt, {true, true}}, {20ms, std::nullopt, {false, true}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Throttle th(SupervisorTimings{}, t0);
    for (const auto& r : c.rows) EXPECT_EQ(th.progress(r.value, t0 + r.at), r.step) << r.at.count();
  }
}

// A supervisor whose running engine is a handle over cells the test writes.
struct Forwarding : SupervisorFixture {
  // The test keeps the writing side of the three cells and plays the engine by replacing their
  // values; the handles below only subscribe.
  WatchCell<Status> status_tx;
  WatchCell<std::optional<Transfer>> transfer_tx;
  WatchCell<std::optional<Progress>> progress_tx;
  // Stands still unless a test moves it, so values that must get through have to be ones the
  // throttle passes without waiting.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Holds the receiving end of the latest handle's command channel, which would otherwise be gone
  // as soon as handle() returned.
  QueueReceiver<Command> commands_rx;

  // Each call subscribes afresh to the same cells and makes a new command channel, dropping the
  // previous receiver.
  EngineHandle handle() {
    auto [tx, rx] = make_channel<Command>(kCommandQueueCapacity);
    commands_rx = std::move(rx);
    return EngineHandle{tx, status_tx.subscribe(), transfer_tx.subscribe(), progress_tx.subscribe(),
                        std::make_shared<std::atomic<bool>>(false)};
  }
  // Signed in with the engine of generation 1 over the test's cells.
  void running(std::vector<PairConfig> pairs = {}) {
    auto o = options();
    o.clock = clock;
    // Replaces any earlier supervisor, so a test may call running() repeatedly and begin each time
    // with no remembered statuses or notices.
    sup = std::make_unique<Supervisor>(state_dir(), o);
    auto l = sup->lock();
    l->config = config(std::move(pairs));
    l->token = "t";
    l->generation = 1;
    // There is no engine object behind the handle, hence the nullptr. The last number is the
    // engine's generation and matches the one set above, which is also the number the tests report
    // under.
    l->engine = RunningEngine{handle(), nullptr, 1};
  }
  // The cells belong to this struct and are destroyed before the base's supervisor. Dropping the
  // engine here ends its subscriptions while the cells still exist.
  ~Forwarding() override {
    if (sup) sup->lock()->engine.reset();
  }
};

TEST_F(Forwarding, CellsReachTheWindowAndTheSupervisor) {
  running();
  std::vector<Snapshot> trays;
  // The tray sink can run on a forwarder thread while the test reads trays, so both sides take
  // this mutex.
  std::mutex tray_mutex;
  {
    // The tray sink is an option: remake with one that records.
    auto o = options();
    o.clock = clock;
    o.tray = [&](const Snapshot& s) {
      std::lock_guard lock(tray_mutex);
      trays.push_back(s);
    };
    sup = std::make_unique<Supervisor>(state_dir(), o);
    // This lock ends with the block, before the line after it locks the supervisor again and the
    // forwarder starts reporting to it.
    auto l = sup->lock();
    l->config = config();
    l->token = "t";
    l->generation = 1;
    l->engine = RunningEngine{handle(), nullptr, 1};
  }
  auto h = sup->lock()->engine->handle;
  // Reports under generation 1, the current one; any other number would have its reports dropped.
  auto forwarder = std::make_unique<supervisor::Forwarder>(app, *sup, 1, h);

  Status s;
  s.state = StatusState::Syncing;
  status_tx.replace(s);
  // The wait must succeed before back() is called, since the list would otherwise be empty.
  ASSERT_TRUE(eventually([&] { return !app.payloads("snapshot").empty(); }, "a snapshot"));
  EXPECT_EQ(app.payloads("snapshot").back()["status"]["state"], "syncing");
  // Checked without waiting: the supervisor has to store a status before it publishes the
  // snapshot, or this would race with the forwarder.
  EXPECT_EQ(sup->lock()->status, s);

  progress_tx.replace(progress("p", ProgressPhase::Checking));
  ASSERT_TRUE(eventually([&] { return !app.payloads("progress").empty(); }, "a progress event"));
  EXPECT_EQ(app.payloads("progress").back()["pair"], "p");
  EXPECT_EQ(sup->lock()->progress, progress("p", ProgressPhase::Checking));
  // The tray refresh is awaited separately from the progress event, because the event's arrival
  // doesn't show that the tray has been told.
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(tray_mutex);
        return !trays.empty() && trays.back().progress.has_value();
      },
      "a tray refresh with the progress"));

  // With 5 of 5 bytes the transfer is finished, and the null after it is a clearing. Both pass the
  // throttle at once, which matters because the manual clock doesn't advance between them.
  transfer_tx.replace(transfer(5, 5));
  ASSERT_TRUE(eventually([&] { return !app.payloads("transfer").empty(); }, "a transfer event"));
  EXPECT_EQ(app.payloads("transfer").back()["rel"], "a.txt");
  transfer_tx.replace(std::nullopt);
  ASSERT_TRUE(eventually([&] { return app.payloads("transfer").size() == 2; }, "the cleared transfer"));
  EXPECT_TRUE(app.payloads("transfer").back().is_null());
  // Stops the forwarding while the locals that the tray sink writes to still exist.
  forwarder.reset();
}

TEST_F(Forwarding, ReportsOfAnotherGenerationAreDropped) {
  running();
  auto h = sup->lock()->engine->handle;
  // Watches the live cells, but under generation 7 while the supervisor is at 1.
  supervisor::Forwarder stale(app, *sup, 7, h);
  // The return value tells the caller whether the progress was accepted; false means it was
  // neither stored nor to be shown.
  EXPECT_FALSE(sup->set_progress(7, progress("p", ProgressPhase::Syncing)));
  sup->on_status(app, 7, 1, Status{});
  EXPECT_FALSE(sup->lock()->status);
  EXPECT_FALSE(sup->lock()->progress);
  EXPECT_TRUE(app.payloads("snapshot").empty());
  EXPECT_TRUE(app.payloads("progress").empty());
  // After a stop, the current generation's reports are dropped too.
  sup->lock()->engine.reset();
  // The generation is still 1 here, so what makes the supervisor refuse is the absent engine: a
  // report needs both a running engine and the matching number.
  EXPECT_FALSE(sup->set_progress(1, progress("p", ProgressPhase::Syncing)));
  sup->on_status(app, 1, 1, Status{});
  EXPECT_TRUE(app.payloads("snapshot").empty());
}

TEST_F(Forwarding, TheForwarderEndsWhenTheCellsClose) {
  running();
  auto h = sup->lock()->engine->handle;
  // Held in an optional so that this one cell can be destroyed in the middle of the test, while
  // the fixture's transfer and progress cells stay open.
  std::optional<WatchCell<Status>> own_status(std::in_place);
  EngineHandle mine = h;
  mine.status = own_status->subscribe();
  supervisor::Forwarder f(app, *sup, 1, mine);
  own_status.reset();  // the engine side goes: its thread ends; the forwarder still joins cleanly
}

TEST_F(Forwarding, LateStatusesNeverReplaceNewerOnes) {
  running();
  Status syncing, idle;
  syncing.state = StatusState::Syncing;
  idle.state = StatusState::Idle;
  // The third argument numbers the statuses. After number 2 has been handled, number 1 is dropped
  // whole: it changes no stored status and publishes no snapshot, so the count below stays at one.
  sup->on_status(app, 1, 2, idle);
  sup->on_status(app, 1, 1, syncing);  // handled late
  EXPECT_EQ(sup->lock()->status->state, StatusState::Idle);
  EXPECT_EQ(app.payloads("snapshot").size(), 1u);
  EXPECT_EQ(app.payloads("snapshot").back()["status"]["state"], "idle");
}

// The conflict's id is derived from its path, so equal paths give equal ids; a test that needs a
// second id for the same path adds that entry by hand.
Status with_conflicts(std::vector<std::pair<std::string, std::string>> conflicts) {
  Status s;
  for (auto& [pair, rel] : conflicts) s.conflicts.push_back({pair, rel, "c-" + rel});
  return s;
}
// Builds a status with a single pair. Some cases take only its pairs list, to combine a hold with
// conflicts or a sign-out.
Status with_hold(std::string pair, std::optional<Hold> hold) {
  Status s;
  PairStatus p;
  p.id = std::move(pair);
  p.hold = hold;
  s.pairs.push_back(p);
  return s;
}
// The notices a notification server on the bus received, in order, from the first-th call on.
std::vector<Notice> received(test::FakeBusService& server, std::size_t first = 0) {
  std::vector<Notice> out;
  auto calls = server.calls();
  for (std::size_t i = first; i < calls.size(); ++i) {
    const std::string& call = calls[i];
    if (!call.starts_with("Notify(")) continue;
    // Skips the six letters of "Notify", which leaves the parenthesised arguments as GVariant
    // text. The type is the signature of the desktop notification call, where argument 3 is the
    // title and 4 the body.
    GVariant* args = g_variant_parse(G_VARIANT_TYPE("(susssasa{sv}i)"), call.c_str() + 6, nullptr, nullptr, nullptr);
    if (args == nullptr) {
      // Records the failure but goes on, so one unreadable call doesn't hide the notices after it.
      ADD_FAILURE() << "can't read " << call;
      continue;
    }
    const char* title = nullptr;
    const char* body = nullptr;
    // The "&s" format borrows the text from args instead of copying it, so the notice has to be
    // built before args is released.
    g_variant_get_child(args, 3, "&s", &title);
    g_variant_get_child(args, 4, "&s", &body);
    out.push_back({title, body});
    g_variant_unref(args);
  }
  return out;
}

Status signed_out(bool flag) {
  Status s;
  s.signed_out = flag;
  return s;
}

TEST_F(Forwarding, Notices) {
  // The statuses are handled in order by one supervisor, and the notices are the whole output
  // expected from all of them together.
  struct Case {
    std::string name;
    std::vector<Status> statuses;
    std::vector<Notice> notices;
  };
  const std::string one_body = " was changed here and on another device. It's paused until you pick a version in Vesk.";
  auto conflicts = [](int n) {
    return Notice{"Conflicts detected", std::to_string(n) +
                                            " files were changed here and on another device. They're paused until you "
                                            "pick versions in Vesk."};
  };
  auto attention = [](std::string body) { return Notice{"A folder needs your attention", std::move(body)}; };
  // The first status only sets the baseline, so most cases open with an empty one to make the next
  // count as news. A conflict's key is its pair and path, not its id, and the key is forgotten
  // once the conflict is gone, so its return is announced again. Several new conflicts in one
  // status share one notice with their count. A hold is announced when it differs from the last,
  // as 57 deletions becoming 60 does.
  const std::vector<Case> cases = {
      {"the first status announces nothing",
       {[] {
         auto s = with_conflicts({{"p", "a"}});
         s.signed_out = true;
         s.pairs = with_hold("p", Hold::local_missing()).pairs;
         return s;
       }()},
       {}},
      {"one new conflict in a folder", {Status{}, with_conflicts({{"p", "Docs/report.txt"}})},
       {{"Conflict detected", "report.txt" + one_body}}},
      {"one new conflict at the top", {Status{}, with_conflicts({{"p", "report.txt"}})},
       {{"Conflict detected", "report.txt" + one_body}}},
      {"three at once", {Status{}, with_conflicts({{"p", "a"}, {"p", "b"}, {"q", "c"}})}, {conflicts(3)}},
      {"a name is text, not markup", {Status{}, with_conflicts({{"p", "x/a & <b>"}})},
       {{"Conflict detected", "a &amp; &lt;b&gt;" + one_body}}},
      {"same pair and rel, another id: one key",
       {with_conflicts({{"p", "a"}}), [] {
          auto s = with_conflicts({{"p", "a"}});
          s.conflicts.push_back({"p", "a", "other"});
          return s;
        }()},
       {}},
      {"listed across statuses: once; gone and back: again",
       {Status{}, with_conflicts({{"p", "a"}}), with_conflicts({{"p", "a"}}), Status{}, with_conflicts({{"p", "a"}})},
       {{"Conflict detected", "a" + one_body}, {"Conflict detected", "a" + one_body}}},
      {"holds of each kind, named by the configured folder",
       {Status{}, [] {
          Status s;
          // Pair p appears twice to cover two kinds of hold under its configured name, Photos.
          // Pair q isn't in the config, so its notice falls back to "a synced folder".
          for (auto [id, hold] : std::vector<std::pair<std::string, Hold>>{
                   {"p", Hold::local_missing()}, {"q", Hold::remote_missing()}, {"p", Hold::deletes(57)}}) {
            PairStatus ps;
            ps.id = id;
            ps.hold = hold;
            s.pairs.push_back(ps);
          }
          return s;
        }()},
       {attention("Photos can't be found on this computer (an unplugged drive?)."),
        attention("a synced folder's folder was removed from the server."),
        attention("57 files were deleted from Photos at once. Syncing that folder is paused until you choose what "
                  "to do.")}},
      {"a count that changes is announced again, an unchanged hold is not",
       {Status{}, with_hold("p", Hold::deletes(57)), with_hold("p", Hold::deletes(57)),
        with_hold("p", Hold::deletes(60))},
       {attention("57 files were deleted from Photos at once. Syncing that folder is paused until you choose what "
                  "to do."),
        attention("60 files were deleted from Photos at once. Syncing that folder is paused until you choose what "
                  "to do.")}},
      {"signed out once, when the flag turns",
       {signed_out(false), signed_out(true), signed_out(true)},
       {{"Signed out", "Vesk Sync was signed out. Open it to sign in again."}}},
      {"all three kinds in order",
       {Status{}, [] {
          // Everything arrives in one status, which fixes the order of the notices: conflicts,
          // then holds, then the sign-out.
          auto s = with_conflicts({{"p", "a"}});
          s.pairs = with_hold("p", Hold::remote_missing()).pairs;
          s.signed_out = true;
          return s;
        }()},
       {{"Conflict detected", "a" + one_body}, attention("Photos's folder was removed from the server."),
        {"Signed out", "Vesk Sync was signed out. Open it to sign in again."}}},
  };
  // Through the desktop's notifications to a server on the test's bus, which has every notice
  // once the call that sends it returns.
  test::TestDesktop::get();
  testing::DesktopApp desktop;
  auto server = test::fake_notification_server();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh supervisor for each case, so keys announced in one don't silence the next. The local
    // path ends in a slash, yet the notices must name the folder Photos.
    running({pair("p", "/home/ann/Photos/", "/Photos")});
    // The notification server is shared by all cases and its list of calls keeps growing; this
    // marks where the current case begins.
    std::size_t before = server.calls().size();
    std::uint64_t seq = 0;
    // The sequence number rises from 1 with each status, since one that didn't rise would be
    // dropped as late.
    for (const auto& s : c.statuses) sup->on_status(desktop, 1, ++seq, s);
    EXPECT_EQ(received(server, before), c.notices);
    EXPECT_EQ(desktop.payloads("snapshot").size(), c.statuses.size()) << "every accepted status publishes";
    desktop.clear();
    EXPECT_EQ(sup->lock()->status, c.statuses.back());
    sup->lock()->engine.reset();
  }
}

TEST_F(Forwarding, AFailedNotificationIsLoggedAndTheRestGoOut) {
  running({pair("p", "/home/ann/Photos", "/Photos")});
  // The app now fails every notice but still records the attempt, which is what shown_notices
  // counts below.
  app.notify_fails = true;
  sup->on_status(app, 1, 1, Status{});
  auto s = with_conflicts({{"p", "a"}});
  s.signed_out = true;
  sup->on_status(app, 1, 2, s);
  // One attempt for the conflict and one for the sign-out: the first failure doesn't stop the
  // second.
  EXPECT_EQ(app.shown_notices().size(), 2u);
  EXPECT_TRUE(logs.has("WARN notification failed: no notification server"));
  // Not retried: the keys were taken.
  sup->on_status(app, 1, 3, s);
  EXPECT_EQ(app.shown_notices().size(), 2u);
}

}  // namespace
}  // namespace vesk
