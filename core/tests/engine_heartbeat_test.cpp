// The device heartbeat over real HTTP to the fake server, with a hand-moved clock.
#include <gtest/gtest.h>

#include <thread>

#include "engine/engine.hpp"
#include "engine/heartbeat.hpp"
#include "support/engine_fixture.hpp"

namespace vesk {
namespace {

using testing::EngineFixture;
using testing::eventually;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Runs the heartbeat loop on a thread of its own and judges it by the PUT requests that reach the
// fake server. The tests drive it in two ways: writing a new status to the watched cell, or moving
// the clock. After either they wait on the clock's record of sleepers and waits, so a request
// count is read only once the loop has settled. Later tests check the status mappings and the
// payload directly, then the engine's own send, which also updates its online and signed-out
// flags.
constexpr std::string_view kDevice = "0123456789abcdef";
const std::string kPath = "/api/v1/sync/devices/" + std::string(kDevice);

// Every other field keeps its default, so two of these differ in nothing but the state.
Status with_state(StatusState state) {
  Status s;
  s.state = state;
  return s;
}

// The heartbeat task on its own thread, fed from a status cell the test writes.
struct EngineHeartbeat : EngineFixture {
  // The value it starts with doesn't count as a publication: the loop sends nothing for it until
  // the first tick.
  WatchCell<Status> cell{Status{}};
  // Optional so that a test can stop and join the thread early by resetting it.
  std::optional<std::jthread> task;

  // The thread is stopped and joined first, while the inherited server and clock still exist. The
  // stalls are released after that, so the join has to work with a request still hanging.
  ~EngineHeartbeat() override {
    task.reset();
    server.release_stalls();
  }

  Client client() const { return Client::create(server.url(), token).value(); }

  // Returns only when the loop is asleep on the clock. An earlier advance could come before the
  // loop has worked out its first deadline, and the tick would then fall later than the test
  // expects.
  void start(milliseconds period = seconds(60)) {
    Timings t = timings();
    // The client and the subscription are made here on the test's thread, so no status written
    // after start() can be missed.
    task.emplace([this, period, t, c = client(), reader = cell.subscribe()](std::stop_token stop) mutable {
      engine::heartbeat_loop(std::move(c), std::string(kDevice), "test computer", "0.11.4", std::move(reader), period,
                             t, stop);
    });
    ASSERT_TRUE(clock->await_sleepers(1));
  }
  // Counts requests that arrived, including stalled and refused ones.
  std::size_t sent() const { return server.requests_to(kPath).size(); }
  // The index starts at zero, and a missing request throws, so tests assert the count first.
  nlohmann::json body(std::size_t i) const { return nlohmann::json::parse(server.requests_to(kPath).at(i).body); }
  std::string sent_status(std::size_t i) const { return body(i).at("status"); }

  // Moves the clock on by less than any deadline: the task looks and does nothing.
  void quiet_step(milliseconds d) {
    clock->advance(d);
    // Without this wait, a check that nothing was sent could pass just because the task hadn't
    // looked at the new time yet.
    ASSERT_TRUE(clock->await_seen(clock->now()));
  }
  // Does something that makes the task act, and waits until it waits again.
  template <class F>
  void acting(F&& f, std::uint64_t new_waits = 1) {
    // Read before f runs, since the task may react at once. The number given to await_waits is the
    // one to get past: with w = 7, one new wait passes 7 and two pass 8.
    const auto w = clock->waits();
    f();
    ASSERT_TRUE(clock->await_waits(w + new_waits - 1)) << "the task didn't settle";
  }
  void step(milliseconds d) {
    acting([&] { clock->advance(d); });
  }
};

TEST_F(EngineHeartbeat, FirstSendOnePeriodInThenEveryPeriod) {
  start();
  quiet_step(milliseconds(59'999));
  EXPECT_EQ(sent(), 0u);
  step(milliseconds(1));
  ASSERT_EQ(sent(), 1u);
  // Comparing the whole text also fixes the key order and shows that lastSyncAt is left out when
  // nothing has synced.
  EXPECT_EQ(server.requests_to(kPath)[0].body, R"({"name":"test computer","os":"Linux","appVersion":"0.11.4","status":"idle","pairs":[]})");
  quiet_step(milliseconds(59'999));
  EXPECT_EQ(sent(), 1u);
  step(milliseconds(1));
  EXPECT_EQ(sent(), 2u);
}

TEST_F(EngineHeartbeat, FirstPublicationSendsAtOnce) {
  start();
  // The clock stands still here, so the change alone causes the send; with no earlier send there
  // is no spacing to wait out.
  acting([&] { cell.replace(with_state(StatusState::Attention)); });
  ASSERT_EQ(sent(), 1u);
  EXPECT_EQ(sent_status(0), "attention");
  // A change that leaves the heartbeat status as it was waits for the tick.
  auto s = with_state(StatusState::Attention);
  s.uploads = 5;
  acting([&] { cell.replace(s); });
  EXPECT_EQ(sent(), 1u);
}

TEST_F(EngineHeartbeat, ChangesAreSpacedFromTheLastSend) {
  start();
  acting([&] { cell.replace(with_state(StatusState::Syncing)); });
  ASSERT_EQ(sent(), 1u);
  // The spacing is five seconds from the last send: 2,000 + 2,999 ms is still too early, and one
  // more millisecond reaches 5,000.
  quiet_step(seconds(2));
  acting([&] { cell.replace(with_state(StatusState::Idle)); });  // now sleeping out the spacing
  quiet_step(milliseconds(2'999));
  EXPECT_EQ(sent(), 1u);
  step(milliseconds(1));
  ASSERT_EQ(sent(), 2u);
  EXPECT_EQ(sent_status(1), "idle");
}

TEST_F(EngineHeartbeat, ChangeUndoneWithinTheSpacingSendsNothing) {
  start();
  acting([&] { cell.replace(with_state(StatusState::Syncing)); });
  quiet_step(seconds(2));
  acting([&] { cell.replace(with_state(StatusState::Idle)); });
  // Not wrapped in acting, because a task sleeping out the spacing isn't expected to start a new
  // wait for this change.
  cell.replace(with_state(StatusState::Syncing));
  step(seconds(3));  // the spacing ends: "syncing" again, as sent
  EXPECT_EQ(sent(), 1u);
  // The tick still sends, and the change seen before it doesn't send again.
  step(seconds(55));
  // 2 + 3 + 55 seconds make 60 since the start, so this send is the regular tick.
  ASSERT_EQ(sent(), 2u);
  EXPECT_EQ(sent_status(1), "syncing");
}

TEST_F(EngineHeartbeat, NothingWhileSignedOut) {
  start();
  auto s = with_state(StatusState::Error);
  s.signed_out = true;
  acting([&] { cell.replace(s); });
  // The ticks still wake the task while signed out; it goes back to waiting without a request.
  step(seconds(60));
  step(seconds(60));
  EXPECT_EQ(sent(), 0u);
  acting([&] { cell.replace(with_state(StatusState::Idle)); });
  ASSERT_EQ(sent(), 1u) << "the first send after the flag clears";
}

TEST_F(EngineHeartbeat, RefusedTokenDoesntStopIt) {
  start();
  // The loop's client already holds this token, so each later request is refused. A refusal isn't
  // retried early: two periods give two requests.
  server.revoke_token(token);
  step(seconds(60));
  step(seconds(60));
  const auto reqs = server.requests_to(kPath);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].status, 401);
  EXPECT_EQ(reqs[1].status, 401);
}

TEST_F(EngineHeartbeat, MissedTicksSendOnce) {
  start();
  server.inject("PUT", kPath, fake::Fault::stall());
  clock->advance(seconds(60));
  // The task is now inside the request, not waiting on the clock, so the test polls the server.
  // Moving the clock before the request arrived would not test ticks missed during it.
  ASSERT_TRUE(eventually([&] { return sent() == 1; }, "the stalled request"));
  // The missed ticks were due at 120, 180 and 240 seconds; the clock now stands at 260.
  clock->advance(seconds(200));  // three more ticks fall due while the request hangs
  // Two waits follow the release: one that finds the merged tick due, one after its send.
  acting([&] { server.release_stalls(); }, 2);
  EXPECT_EQ(sent(), 2u);
  // The merged send happened at 260 seconds, so the next is due at 320, not at 300 as the old
  // rhythm would have it.
  quiet_step(milliseconds(59'999));
  EXPECT_EQ(sent(), 2u) << "the period counts on from the merged tick";
  step(milliseconds(1));
  EXPECT_EQ(sent(), 3u);
}

TEST_F(EngineHeartbeat, StopEndsAStalledRequest) {
  start();
  server.inject("PUT", kPath, fake::Fault::stall());
  clock->advance(seconds(60));
  // Makes sure the stop meets a request in flight rather than a wait on the clock.
  ASSERT_TRUE(eventually([&] { return sent() == 1; }, "the stalled request"));
  task.reset();  // joins: the request gives way to the stop
  SUCCEED();
}

TEST_F(EngineHeartbeat, EndsWhenTheCellCloses) {
  // Held in an optional so the test can destroy the cell while the loop still reads from it.
  auto writer = std::make_optional<WatchCell<Status>>();
  Timings t = timings();
  std::jthread th([t, c = client(), reader = writer->subscribe()](std::stop_token stop) mutable {
    engine::heartbeat_loop(std::move(c), std::string(kDevice), "n", "v", std::move(reader), seconds(60), t, stop);
  });
  ASSERT_TRUE(clock->await_sleepers(1));
  writer.reset();
  // A loop that missed the closing would hang here.
  th.join();  // without a stop request
  EXPECT_EQ(sent(), 0u);
}

TEST(HeartbeatMapping, Tables) {
  using S = StatusState;
  // Starting counts as idle, and Offline shares "error" with Error.
  const std::pair<S, const char*> overall[] = {{S::Starting, "idle"}, {S::Idle, "idle"},
                                               {S::Syncing, "syncing"}, {S::Paused, "paused"},
                                               {S::Attention, "attention"}, {S::Offline, "error"},
                                               {S::Error, "error"}};
  for (const auto& [state, text] : overall) EXPECT_EQ(engine::heartbeat_status(state), text) << to_text(state);

  using P = PairState;
  struct Row {
    P state;
    std::uint64_t conflicts, problems;
    const char* text;
  };
  // Conflicts or problems turn an idle pair into "attention", but a paused pair stays "paused"
  // even with three conflicts.
  const Row rows[] = {{P::Waiting, 0, 0, "syncing"},  {P::Syncing, 0, 0, "syncing"},  {P::Idle, 0, 0, "idle"},
                      {P::Idle, 1, 0, "attention"},   {P::Idle, 0, 2, "attention"},   {P::Paused, 3, 0, "paused"},
                      {P::Attention, 0, 0, "attention"}, {P::Offline, 0, 0, "error"}};
  for (const auto& r : rows) {
    PairStatus ps;
    ps.state = r.state;
    ps.conflicts = r.conflicts;
    ps.problems = r.problems;
    EXPECT_EQ(engine::heartbeat_pair_status(ps), r.text) << to_text(r.state);
  }
}

TEST(HeartbeatMapping, Payload) {
  Status s;
  s.state = StatusState::Offline;
  s.last_sync = 1'700'000'000'123;
  PairStatus a;
  // The last byte isn't valid UTF-8, which the JSON library refuses to dump by default. The
  // payload must replace it with U+FFFD, seen below as EF BF BD.
  a.local_path = "/home/ann/Docs\xff";
  a.remote_path = "/Docs";
  a.mode = Mode::Backup;
  a.state = PairState::Waiting;
  s.pairs = {a};
  const auto hb = engine::heartbeat_payload(s, "Ann's laptop", "0.11.4");
  EXPECT_EQ(hb.to_json().dump(),
            "{\"name\":\"Ann's laptop\",\"os\":\"Linux\",\"appVersion\":\"0.11.4\",\"status\":\"error\",\"pairs\":"
            "[{\"localPath\":\"/home/ann/Docs\xEF\xBF\xBD\",\"remotePath\":\"/Docs\",\"mode\":\"backup\",\"status\":"
            "\"syncing\"}],\"lastSyncAt\":1700000000123}");
}

// ---- The engine's own heartbeat ---------------------------------------------------------------

struct EngineSendHeartbeat : EngineFixture {};

TEST_F(EngineSendHeartbeat, Flags) {
  dir.mkdir("docs");
  auto made = make(config({pair("p", dir.path("docs"), "/Docs")}));
  auto& e = made.engine;
  const auto path = kPath;

  e.online = true;  // as the account check leaves it
  e.send_heartbeat();
  EXPECT_TRUE(e.online);
  ASSERT_EQ(server.requests_to(path).size(), 1u);
  auto b = nlohmann::json::parse(server.requests_to(path)[0].body);
  EXPECT_EQ(b["os"], "Linux");
  EXPECT_EQ(b["status"], "idle");
  EXPECT_FALSE(b.contains("lastSyncAt"));
  EXPECT_EQ(b["pairs"][0]["remotePath"], "/Docs");
  EXPECT_EQ(b["pairs"][0]["status"], "syncing") << "its whole-pair scope is pending";
  auto devices = Client::create(server.url(), token).value().devices();
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ(devices->front().name, "test computer");

  e.online = false;
  // The flag starts false here, so a failed send that wrongly set it would show.
  server.inject("PUT", path, fake::Fault::error(500, "internal", "oops"));
  e.send_heartbeat();
  EXPECT_FALSE(e.online) << "other failures change nothing";
  EXPECT_FALSE(e.signed_out);

  // Set before the refused send, to show that its body carries the time unchanged.
  e.last_sync = 1'700'000'000'000;
  server.revoke_token(token);
  e.send_heartbeat();
  EXPECT_TRUE(e.signed_out);
  EXPECT_EQ(server.requests_to(path).size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(server.requests_to(path)[2].body)["lastSyncAt"], 1'700'000'000'000);

  e.send_heartbeat();
  EXPECT_EQ(server.requests_to(path).size(), 3u) << "nothing while signed out";
  // Neither the server error nor the refused token leaves an entry in the activity list.
  EXPECT_TRUE(e.activity.empty());
}

TEST_F(EngineSendHeartbeat, AStalledAnswerGivesWayToTheStop) {
  auto made = make(config());
  server.inject("PUT", kPath, fake::Fault::stall());
  std::atomic<bool> stop{false};
  // send_heartbeat blocks the test's thread, so the stop has to come from another one, and only
  // once the request has arrived.
  std::jthread stopper([&] {
    if (eventually([&] { return server.requests_to(kPath).size() == 1; }, "the stalled request")) stop = true;
  });
  made.engine.send_heartbeat([&] { return stop.load(); });
  EXPECT_FALSE(made.engine.online);
  EXPECT_FALSE(made.engine.signed_out);
  server.release_stalls();
}

TEST_F(EngineSendHeartbeat, TaskOfAnEngine) {
  auto made = make(config());
  std::optional<std::jthread> task = made.engine.start_heartbeat();
  ASSERT_TRUE(clock->await_sleepers(1));
  // Taken before publish, so the wait that follows the send is sure to be counted as new.
  const auto w = clock->waits();
  made.engine.publish();
  ASSERT_TRUE(clock->await_waits(w));
  EXPECT_EQ(server.requests_to(kPath).size(), 1u);
  // The engine going ends the task by itself.
  { auto gone = std::move(made); }
  // The test owns this thread, and join asks for no stop, so it returns only if the loop ends with
  // its engine.
  task->join();
}

}  // namespace
}  // namespace vesk
