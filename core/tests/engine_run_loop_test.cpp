// The run loop on its own thread, as the application runs it: start-up against the fake server,
// the ways it ends, and the last heartbeat.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "support/engine_fixture.hpp"

namespace vesk::testing {
namespace {

struct RunLoop : EngineFixture {
  std::optional<EngineHandle> handle;
  std::jthread thread;
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);

  // Starts Engine::run on a thread of its own with the real clock and shrunk waits.
  void run(AgentConfig cfg) {
    EngineOptions o = options();
    o.cycle_timer = std::chrono::hours(1);
    o.heartbeat_period = std::chrono::hours(1);
    Timings t = shrunk_timings(Clock::system());
    t.heartbeat_spacing = std::chrono::hours(1);
    t.last_heartbeat = std::chrono::milliseconds(500);
    auto made = Engine::create(std::move(cfg), token, o, t);
    ASSERT_TRUE(made) << made.error().display();
    handle = std::move(made->handle);
    thread = std::jthread([e = std::move(made->engine), c = std::move(made->commands), ended = ended]() mutable {
      Engine::run(std::move(e), std::move(c));
      ended->store(true);
    });
  }

  std::size_t heartbeats() const {
    auto log = server.requests();
    return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [](const fake::LoggedRequest& r) {
      return r.method == "PUT" && r.path.starts_with("/api/v1/sync/devices/");
    }));
  }
  bool has_activity(std::string_view text) const {
    return handle->status.read([&](const Status& s) {
      return std::any_of(s.activity.begin(), s.activity.end(), [&](const Activity& a) { return a.text == text; });
    });
  }
};

// How the application ends an engine.
enum class Ending { Stop, HandleDropped };

struct EndingCase {
  const char* name;
  Ending ending;
};

class RunLoopEnds : public RunLoop, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(RunLoopEnds, ReturnsAfterTheLastHeartbeat) {
  run(config());
  ASSERT_TRUE(eventually([&] { return heartbeats() >= 1; }, "the start-up heartbeat"));
  server.clear_requests();
  if (GetParam().ending == Ending::Stop) {
    ASSERT_TRUE(handle->send(Command{Command::Stop{}}));
  } else {
    handle.reset();
  }
  thread.join();
  EXPECT_GE(heartbeats(), 1u);  // the heartbeat task may have sent one of its own meanwhile
}

INSTANTIATE_TEST_SUITE_P(Endings, RunLoopEnds,
                         ::testing::Values(EndingCase{"Stop", Ending::Stop},
                                           EndingCase{"HandleDropped", Ending::HandleDropped}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunLoop, RefusedTokenSignsOutAndSendsNoHeartbeat) {
  token = "not-a-token";
  run(config());
  ASSERT_TRUE(eventually([&] { return has_activity("signed out: sign in again"); }, "the sign-out activity"));
  EXPECT_TRUE(handle->status.read([](const Status& s) { return s.signed_out; }));
  handle->send(Command{Command::Stop{}});
  thread.join();
  EXPECT_EQ(heartbeats(), 0u);
}

TEST_F(RunLoop, UnreachableServerStartsOfflineAndStopsPromptly) {
  AgentConfig cfg = config();
  cfg.server_url = "http://127.0.0.1:9";  // the discard port: nothing answers
  run(cfg);
  ASSERT_TRUE(eventually([&] { return handle->status.read([](const Status& s) { return !s.activity.empty(); }); },
                         "the start-up error"));
  EXPECT_EQ(handle->status.read([](const Status& s) { return s.activity.front().kind; }), "error");
  EXPECT_FALSE(handle->status.read([](const Status& s) { return s.online; }));
  handle->send(Command{Command::Stop{}});
  thread.join();
}

TEST_F(RunLoop, StuckLastHeartbeatGivesUp) {
  run(config());
  ASSERT_TRUE(eventually([&] { return heartbeats() >= 1; }, "the start-up heartbeat"));
  server.clear_requests();
  server.inject("PUT", "/api/v1/sync/devices/" + config().device_id, fake::Fault::stall(), 10);
  handle->send(Command{Command::Stop{}});
  // The stalled answer would hold a minute; the loop gives up after its own bound.
  EXPECT_TRUE(eventually([&] { return ended->load(); }, "the loop's end", std::chrono::seconds(20)));
  server.release_stalls();
  thread.join();
  EXPECT_GE(heartbeats(), 1u);
}

// The loop on the fixture's hand-moved clock: its settle lasts until the test moves the clock,
// so a test can queue commands while the loop is known to be settling.
struct ManualLoop : RunLoop {
  std::shared_ptr<Engine::LoopProbe> probe;

  void run_manual(AgentConfig cfg) {
    EngineOptions o = options();
    o.cycle_timer = std::chrono::hours(1);
    o.heartbeat_period = std::chrono::hours(1);
    Timings t = shrunk_timings(clock);
    t.heartbeat_spacing = std::chrono::hours(1);
    auto made = Engine::create(std::move(cfg), token, o, t);
    ASSERT_TRUE(made) << made.error().display();
    handle = std::move(made->handle);
    probe = made->engine.probe;
    thread = std::jthread([e = std::move(made->engine), c = std::move(made->commands), ended = ended]() mutable {
      Engine::run(std::move(e), std::move(c));
      ended->store(true);
    });
  }
  // Moves the clock on while the loop settles, until it sleeps in its wait having taken in at
  // least `events` server events (the stream's "hello" is the first).
  bool in_the_wait(std::uint64_t events = 1) {
    return eventually(
        [&] {
          if (probe->waiting.load() && probe->server_events.load() >= events) return true;
          if (!probe->waiting.load()) clock->advance(std::chrono::milliseconds(1));
          return false;
        },
        "the loop's wait");
  }
  // A config with one more pair than the loop started with, to see whether it was applied.
  AgentConfig grown() {
    dir.mkdir("pairs/b");
    return config({pair("b", dir.path("pairs/b"), "/B")});
  }
  std::size_t pairs_shown() { return handle->status.read([](const Status& s) { return s.pairs.size(); }); }
};

TEST_F(ManualLoop, StopInTheWaitLeavesAtOnceWithoutTheCommandsBehindIt) {
  run_manual(config());
  ASSERT_TRUE(in_the_wait());
  ASSERT_TRUE(handle->send(Command{Command::Stop{}}));
  ASSERT_TRUE(handle->send(Command{Command::Reconfigure{grown()}}));
  thread.join();
  EXPECT_EQ(pairs_shown(), 0u);
}

TEST_F(ManualLoop, AReconfigureDrainedBehindAStopIsApplied) {
  run_manual(config());
  ASSERT_TRUE(in_the_wait());
  const auto events = probe->server_events.load();
  // A server event wakes the wait; the loop then settles on the clock, which stands still.
  server.store().mkdirs("/Elsewhere");
  // Taken in, the event ended the wait: whatever is queued now is drained after the settle.
  ASSERT_TRUE(eventually([&] { return probe->server_events.load() > events; }, "the wake-up"));
  ASSERT_TRUE(handle->send(Command{Command::Stop{}}));
  ASSERT_TRUE(handle->send(Command{Command::Reconfigure{grown()}}));
  clock->advance(std::chrono::milliseconds(5));
  thread.join();
  EXPECT_EQ(pairs_shown(), 1u);
}

}  // namespace
}  // namespace vesk::testing
