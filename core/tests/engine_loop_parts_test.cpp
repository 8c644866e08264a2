// The run loop's parts driven on the test's thread: live server events, the draining of the event
// queues, the timer's work and the server information.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

#include "engine/watcher.hpp"
#include "support/engine_fixture.hpp"

namespace vesk::testing {
namespace {

using LoopParts = SyncFixture;

// Compares whole texts, so a caller has to give the full activity line, prefix and reason
// included.
bool has_text(const Engine& e, std::string_view text) {
  for (const auto& a : e.activity)
    if (a.text == text) return true;
  return false;
}

// The two fields ending in _before are the state set ahead of the event; the flags after the event
// are what must hold once it was handled. That way one event can be tried from different starting
// states.
struct EventCase {
  const char* name;
  bool online_before;
  bool stream_down_before;
  ServerEvent event;
  bool wake, online, signed_out, stream_down, catch_up_due;
  // Must not be null, since the test reads its first character to tell whether an entry is
  // expected.
  const char* activity;  // empty: none
};

class ServerEvents : public LoopParts, public ::testing::WithParamInterface<EventCase> {};

TEST_P(ServerEvents, SetTheFlagsTheNextCycleReads) {
  const auto& c = GetParam();
  Engine& e = start({});
  // Cleared so that a true value afterwards can only come from the event.
  e.wake = false;
  e.online = c.online_before;
  e.stream_down = c.stream_down_before;
  e.on_server_event(c.event);
  EXPECT_EQ(e.wake, c.wake);
  EXPECT_EQ(e.online, c.online);
  EXPECT_EQ(e.signed_out, c.signed_out);
  EXPECT_EQ(e.stream_down, c.stream_down);
  EXPECT_EQ(e.catch_up_due, c.catch_up_due);
  if (*c.activity) {
    EXPECT_TRUE(has_text(e, c.activity));
  } else {
    // Stricter than a missing text: an event listed without activity must add no entry of any
    // kind.
    EXPECT_TRUE(e.activity.empty());
  }
}

const ServerEvent kHello{ServerEvent::Hello{}};
const ServerEvent kChanges{ServerEvent::Changes{}};
const ServerEvent kLost{ServerEvent::Lost{"reset by peer"}};
const ServerEvent kSignedOut{ServerEvent::SignedOut{}};
const ServerEvent kOpenConflict{ServerEvent::Conflict{ConflictEvent{"c1", "i1", std::nullopt}}};

// Pairs of rows show what depends on the state before. Hello asks for a catch-up only when the
// stream had been down, and clears stream_down. Lost leaves online as it was and wakes either way,
// but writes its activity line only when the engine was online. SignedOut and OpenConflict do not
// wake the loop.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerEvents,
    ::testing::Values(
        //        name              online  down   event          wake   online signed down   catchup activity
        EventCase{"HelloOffline", false, false, kHello, true, true, false, false, false, ""},
        EventCase{"HelloReopened", true, true, kHello, true, true, false, false, true, ""},
        EventCase{"Changes", false, false, kChanges, true, true, false, false, false, ""},
        EventCase{"LostOnline", true, false, kLost, true, true, false, true, false,
                  "Lost the live connection: reset by peer"},
        EventCase{"LostOffline", false, false, kLost, true, false, false, true, false, ""},
        EventCase{"SignedOut", true, false, kSignedOut, false, true, true, false, false, ""},
        EventCase{"OpenConflict", true, false, kOpenConflict, false, true, false, false, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoopParts, DrainTakesBatchesBeforeEventsAndNothingWhileTheWaitHoldsThem) {
  Engine& e = start({{"a", "/A"}});
  auto [btx, brx] = make_channel<WatchBatch>(kWatchQueueCapacity);
  auto [etx, erx] = make_channel<ServerEvent>(kServerEventQueueCapacity);
  // Both queues are filled before the engine holds their receiving ends, so the first drain has
  // work it could wrongly report.
  ASSERT_TRUE(etx.try_send(kChanges));
  ASSERT_TRUE(btx.try_send(WatchBatch::of_errors({Error::other("overflow")})));

  e.wake = false;
  e.drain_events();  // the wait holds the queues: nothing happens
  EXPECT_FALSE(e.wake);

  // Only the receivers move into the engine; the senders stay alive in this test until it ends.
  e.event_queues = EventQueues{std::move(brx), std::move(erx)};
  e.drain_events();
  EXPECT_TRUE(e.wake);
  // Draining must leave the queues with the engine, not just empty them, or the next drain would
  // find nothing to read.
  ASSERT_TRUE(e.event_queues);
  EXPECT_EQ(e.event_queues->batches.size(), 0u);
  EXPECT_EQ(e.event_queues->server_events.size(), 0u);
}

// A fired retry is not erased: it puts a tree scope on its pair and its time moves on by
// retry_relook, so the next timer call does not fire it again at once.
TEST_F(LoopParts, DueRetryBecomesAScopeAndLooksAgainLater) {
  Engine& e = start({{"a", "/A"}});
  e.online = true;
  e.wake = false;
  // Read once and compared exactly below, which relies on the fixture's clock standing still
  // during the test.
  const auto now = clock->now();
  // Three entries: one due, one due for a pair the engine does not have, and one an hour ahead.
  // Only the first may give a scope, which the exact comparison of the scope list checks.
  e.retries[{"a", "x/y"}] = Retry{now, now, 1, false};
  e.retries[{"gone", "z"}] = Retry{now, now, 1, false};
  e.retries[{"a", "later"}] = Retry{now + std::chrono::hours(1), now, 1, false};
  e.fire_retries();
  EXPECT_EQ(take_scopes("a"), std::vector<Scope>{Scope::tree("x/y")});
  EXPECT_EQ((e.retries[{"a", "x/y"}].at), now + e.timings.retry_relook);
  EXPECT_EQ((e.retries[{"gone", "z"}].at), now + e.timings.retry_relook);  // kept, a look later
  // Online, the timer's work sets scopes without touching wake; the next test has the offline
  // side.
  EXPECT_FALSE(e.wake);
}

// There are no pairs and no retries here, so being offline is alone enough to wake the loop.
TEST_F(LoopParts, OfflineTimerWakes) {
  Engine& e = start({});
  e.online = false;
  e.wake = false;
  e.fire_retries();
  EXPECT_TRUE(e.wake);
}

struct ComeBack {
  const char* name;
  int how;  // 0: stays missing, 1: folder made, 2: link to a folder, 3: a file in its place
  bool scoped;
};

class LocalMissingBack : public LoopParts, public ::testing::WithParamInterface<ComeBack> {};

// The timer's work also looks at pairs held for a missing local folder. Whatever now stands at the
// path decides: a folder, or a link leading to one, gives a whole-pair scope, while a plain file
// counts as still missing.
TEST_P(LocalMissingBack, GetsAWholePairScope) {
  Engine& e = start({{"a", "/A", {}, false}});
  // Set by hand, in place of a pass that found the folder missing.
  rt("a").hold = Hold::local_missing();
  const auto path = local("a");
  switch (GetParam().how) {
    case 1: std::filesystem::create_directories(path); break;
    case 2:
      dir.mkdir("elsewhere");
      // Neither a link nor a file creates its parent folders, so they are made first here and in
      // the next case.
      std::filesystem::create_directories(path.parent_path());
      std::filesystem::create_directory_symlink(dir.path("elsewhere"), path);
      break;
    case 3:
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path) << "x";
      break;
    default: break;
  }
  e.fire_retries();
  const auto scopes = take_scopes("a");
  EXPECT_EQ(scopes.size(), GetParam().scoped ? 1u : 0u);
  if (GetParam().scoped) {
    EXPECT_TRUE(scopes.front().is_whole());
  }
  EXPECT_TRUE(rt("a").hold);  // the pass clears it
}

INSTANTIATE_TEST_SUITE_P(Cases, LocalMissingBack,
                         ::testing::Values(ComeBack{"StillMissing", 0, false}, ComeBack{"FolderMade", 1, true},
                                           ComeBack{"LinkToFolder", 2, true}, ComeBack{"FileInItsPlace", 3, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct InfoCase {
  const char* name;
  std::uint64_t part_size;
  std::uint64_t limit;
};

class ServerInfoRead : public LoopParts, public ::testing::WithParamInterface<InfoCase> {};

// The server's part size is taken as it is up to 16 MiB (16u << 20, 16777216 bytes) and cut to
// that above: 32 MiB gives 16 MiB. Zero stays zero.
TEST_P(ServerInfoRead, PartLimitIsCapped) {
  server.options().part_size = GetParam().part_size;
  Engine& e = start({});
  e.server_info();
  EXPECT_TRUE(e.info_known);
  EXPECT_TRUE(e.quick_transfers);
  EXPECT_EQ(e.part_limit, GetParam().limit);
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerInfoRead,
                         ::testing::Values(InfoCase{"Zero", 0, 0}, InfoCase{"Cap", 16u << 20, 16u << 20},
                                           InfoCase{"Above", 32u << 20, 16u << 20}),
                         [](const auto& info) { return std::string(info.param.name); });

// A failed read keeps the last known part limit, here the marker 123, but drops quick_transfers
// even though it was on before.
TEST_F(LoopParts, ServerInfoFailureClearsQuickTransfersAndKeepsTheLimit) {
  Engine& e = start({});
  e.quick_transfers = true;
  e.part_limit = 123;
  server.inject("GET", "/api/v1/info", fake::Fault::error(500, "internal", "boom"));
  e.server_info();
  EXPECT_FALSE(e.info_known);
  EXPECT_FALSE(e.quick_transfers);
  EXPECT_EQ(e.part_limit, 123u);
}

TEST_F(LoopParts, SignedOutCycleOnlyPublishes) {
  Engine& e = start({{"a", "/A"}});
  rt("a").mark(Scope::whole());
  e.signed_out = true;
  // Forgets earlier requests, so the empty list below speaks for run_passes alone.
  server.clear_requests();
  e.run_passes();
  // The scope marked before the cycle survives it, so the work is still there for a later one.
  EXPECT_EQ(rt("a").scopes.size(), 1u);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(e.status_tx.read([](const Status& s) { return s.signed_out; }));
}

// A pause of the whole engine leaves each pair's scopes in place and starts no pass, yet the cycle
// still counts as finished and sets last_sync.
TEST_F(LoopParts, PausedEngineSkipsEveryPairAndStampsItsLastSync) {
  Engine& e = start({{"a", "/A"}, {"b", "/B"}});
  rt("a").mark(Scope::whole());
  rt("b").mark(Scope::whole());
  e.config.paused = true;
  e.online = true;
  e.wake = false;
  e.run_passes();
  EXPECT_EQ(rt("a").scopes.size(), 1u);
  EXPECT_EQ(rt("b").scopes.size(), 1u);
  EXPECT_TRUE(e.last_sync);
  EXPECT_FALSE(e.main_pass);
}

// A pair paused by the user, or held for the user's answer, keeps its work through a cycle while
// the other pair runs.
TEST_F(LoopParts, APausedOrHeldPairKeepsItsWork) {
  struct Case {
    const char* what;
    bool paused;
    std::optional<Hold> hold;
  } cases[] = {
      {"paused on its own", true, std::nullopt},
      {"held for deletions", false, Hold::deletes(30)},
      {"held for its server folder", false, Hold::remote_missing()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture needs a TestBody before it can be created by hand. A new one for each case
    // brings its own server and engine, so no hold or scope carries over. gtest does not call
    // SetUp on an object made this way.
    struct Fresh : LoopParts {
      void TestBody() override {}
    } f;
    Engine& e = f.start({{"a", "/A"}, {"b", "/B"}});
    f.server_mkdir("/A");
    f.server_mkdir("/B");
    f.rt("a").config.paused = c.paused;
    f.rt("a").hold = c.hold;
    f.rt("a").mark(Scope::whole());
    f.rt("b").mark(Scope::whole());
    e.run_passes();
    EXPECT_FALSE(f.rt("a").scopes.empty());
    EXPECT_EQ(f.rt("a").hold, c.hold);
    // Shows that the cycle really ran; without it, a cycle that did nothing would pass the checks
    // on pair a.
    EXPECT_TRUE(f.rt("b").scopes.empty()) << "the other pair ran";
  }
}

// Work that reaches a pair after the cycle looked at it, while nothing is left in the queues to
// wake the wait (a side pass drained it), must not sleep until the cycle timer.
struct LateWork {
  const char* name;
  const char* batch_for;  // the pair whose folder the batch names; empty: no batch arrives
  // Whether the wait must end now instead of after cycle_timer.
  bool at_once;
};

class WaitAfterACycle : public LoopParts, public ::testing::WithParamInterface<LateWork> {};

TEST_P(WaitAfterACycle, EndsAtOnceOnlyForWorkThatCameLate) {
  const auto& c = GetParam();
  Engine& e = start({{"a", "/A"}, {"b", "/B"}});
  // Gives pair b something to download; without it before_replace would not be called and no batch
  // would be sent.
  server_write("/B/new.txt", "from the server");
  auto [btx, brx] = make_channel<WatchBatch>(kWatchQueueCapacity);
  auto [etx, erx] = make_channel<ServerEvent>(kServerEventQueueCapacity);
  e.event_queues = EventQueues{std::move(brx), std::move(erx)};
  // Keeps the hook to a single batch, should it be called more than once.
  bool sent = false;
  // Pair b's download, the last visit of the cycle: a batch arrives and is drained at once.
  e.before_replace = [&](std::string_view) {
    if (!*c.batch_for || sent) return;
    sent = true;
    WatchEvent ev;
    ev.kind = WatchKind::Create;
    // The file is only named, not created; its folder is what ties the event to a pair.
    ev.paths = {local(c.batch_for) / "later.txt"};
    ASSERT_TRUE(btx.try_send(WatchBatch::of_events({ev})));
    e.drain_events();
  };
  e.run_passes();
  ASSERT_TRUE(std::filesystem::exists(local("b") / "new.txt"));
  // With the queue empty, an early deadline can only come from work noted on a pair, not from a
  // batch still waiting.
  ASSERT_EQ(e.event_queues->batches.size(), 0u);
  // For "a" the work lands after that pair's visit, for "b" during its own pass; both give a
  // deadline of now. With no batch the full cycle_timer remains.
  EXPECT_EQ(e.wait_deadline(), c.at_once ? clock->now() : clock->now() + e.options.cycle_timer);
}

INSTANTIATE_TEST_SUITE_P(Cases, WaitAfterACycle,
                         ::testing::Values(LateWork{"NothingArrived", "", false},
                                           LateWork{"ForThePairInItsPass", "b", true},
                                           LateWork{"ForAPairVisitedBefore", "a", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The counterpart of the test above: a scope left over because the pair could not run is not late
// work. If any leftover scope ended the wait at once, the loop would run cycle after cycle until
// the folder came back.
TEST_F(LoopParts, WorkAPairCantTakeNowDoesNotSpinTheLoop) {
  Engine& e = start({{"a", "/A", {}, false}});
  rt("a").mark(Scope::whole());
  e.run_passes();
  // Held for its missing folder, it keeps its scope; only a new arrival would run it again.
  EXPECT_EQ(rt("a").hold, Hold::local_missing());
  EXPECT_FALSE(rt("a").scopes.empty());
  EXPECT_EQ(e.wait_deadline(), clock->now() + e.options.cycle_timer);
}

}  // namespace
}  // namespace vesk::testing
