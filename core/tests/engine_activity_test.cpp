// The activity log, the retry table and Engine::settle, on a hand-moved clock.
#include <gtest/gtest.h>

#include "engine/activity.hpp"
#include "engine/engine.hpp"
#include "planner.hpp"
#include "support/engine_fixture.hpp"
#include "util/log.hpp"

namespace vesk {
namespace {

using testing::EngineFixture;
using std::chrono::milliseconds;
using std::chrono::seconds;

// texts flattens the log to "kind: text" strings so a whole log can be compared at once. It keeps
// the log's own order, newest first.
struct EngineActivity : EngineFixture {
  std::vector<std::string> texts(const Engine& e) const {
    std::vector<std::string> out;
    for (const auto& a : e.activity) out.push_back(a.kind + ": " + a.text);
    return out;
  }
};

TEST_F(EngineActivity, LogKeepsTheNewest200) {
  auto made = make(config());
  auto& e = made.engine;
  // One entry more than the log holds: entry 1 falls off the far end, leaving 201 at the front and
  // 2 at the back.
  for (int i = 1; i <= 201; ++i) {
    clock->advance(milliseconds(10));
    e.log("p", "r", "info", "entry " + std::to_string(i));
  }
  ASSERT_EQ(e.activity.size(), 200u);
  EXPECT_EQ(e.activity.front().text, "entry 201");
  // Holds because the clock hasn't moved since the last entry was logged.
  EXPECT_EQ(e.activity.front().at, clock->wall_ms());
  EXPECT_EQ(e.activity.back().text, "entry 2");
  const Status s = e.status();
  // A status carries just the 50 newest entries, here 201 down to 152.
  ASSERT_EQ(s.activity.size(), 50u);
  EXPECT_EQ(s.activity.front().text, "entry 201");
  EXPECT_EQ(s.activity.back().text, "entry 152");
}

TEST_F(EngineActivity, LogLineGoesToTheApplicationLog) {
  std::vector<std::string> lines;
  vesk::log::set_filter([](vesk::log::Level, std::string_view) { return true; });
  vesk::log::set_sink([&](vesk::log::Level, std::string_view, std::string_view m) { lines.emplace_back(m); });
  {
    // The inner block destroys the engine while the sink is still in place.
    auto made = make(config());
    made.engine.log("pair1", "a/b.txt", "up", "Uploaded");
  }
  // The sink refers to the local lines, so it has to be removed before that goes out of scope.
  vesk::log::set_sink(nullptr);
  vesk::log::set_filter(nullptr);
  ASSERT_FALSE(lines.empty());
  // Searched for rather than indexed, so other lines logged by the engine don't matter.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Uploaded pair=pair1 rel=a/b.txt kind=up"), lines.end());
}

TEST_F(EngineActivity, BackOffAndWaitingEntries) {
  auto made = make(config());
  auto& e = made.engine;
  const auto start = clock->now();
  // The wait doubles from 5 seconds up to 320 at the seventh attempt. The eighth would be 640 but
  // is capped at 600, as are the later ones.
  const long long waits[] = {5, 10, 20, 40, 80, 160, 320, 600, 600, 600, 600, 600, 600, 600, 600, 600};
  for (int attempt = 1; attempt <= 16; ++attempt) {
    SCOPED_TRACE(attempt);
    const auto before = e.activity.size();
    e.failed("p", "a.txt", Error::io(EACCES, "permission denied").context("reading a.txt"));
    const Retry& r = e.retries.at({"p", "a.txt"});
    EXPECT_EQ(r.attempts, static_cast<std::uint32_t>(attempt));
    EXPECT_EQ(r.at - clock->now(), seconds(waits[attempt - 1]));
    // The start of the trouble stays at the first failure, while the due time is measured afresh
    // from each new one.
    EXPECT_EQ(r.since, start);
    EXPECT_TRUE(r.scheduled);
    // Attempts 1, 5, 10 and 15 add a "Waiting" entry on top of the error. It is logged after the
    // error, so it sits at index 0 and pushes the error to index 1.
    const bool waiting = attempt == 1 || attempt % 5 == 0;
    ASSERT_EQ(e.activity.size(), before + (waiting ? 2 : 1));
    EXPECT_EQ(e.activity[waiting ? 1 : 0].kind, "error");
    EXPECT_EQ(e.activity[waiting ? 1 : 0].text, "reading a.txt: permission denied");
    if (waiting) {
      EXPECT_EQ(e.activity[0].text, "Waiting: reading a.txt: permission denied");
    }
    clock->advance(seconds(1));
  }
}

TEST_F(EngineActivity, StillBeingWrittenIsAlwaysLookedAtSoon) {
  auto made = make(config());
  auto& e = made.engine;
  for (int attempt = 1; attempt <= 12; ++attempt) {
    e.failed("p", "big.iso", Error::other("still being written"));
    const Retry& r = e.retries.at({"p", "big.iso"});
    // This one message gets a fixed short wait instead of the doubling one, although attempts are
    // still counted.
    EXPECT_EQ(r.at - clock->now(), milliseconds(1150));
    EXPECT_EQ(r.attempts, static_cast<std::uint32_t>(attempt));
    clock->advance(seconds(2));
  }
  // No "Waiting" entry appears, not even at attempts 1, 5 and 10, so twelve failures leave exactly
  // twelve entries.
  for (const auto& a : e.activity) EXPECT_EQ(a.kind, "error") << a.text;
  EXPECT_EQ(e.activity.size(), 12u);
}

TEST_F(EngineActivity, SettleOutcomes) {
  struct Case {
    const char* label;
    Action action;
    Outcome outcome;
    bool had_retry;
    bool returns_error;
    std::string rel;                    // the retry key's rel
    std::optional<milliseconds> due;    // the retry's wait afterwards; none: no record
    std::vector<std::string> entries;   // new activity, newest first
    bool counted;
  };
  const auto upload = Action{Action::Upload{{}, {}, "docs/a.txt"}};
  // Network failures, a refused token and interruptions return an error and leave log, progress
  // and retry table alone. Any other failure is absorbed: it is recorded for retry and counts as
  // progress. A failure logs both an error and a "Waiting" entry, while not_ready logs the latter
  // at most. Moves are keyed by where the file ends up, so "old" never appears as a key.
  const std::vector<Case> cases = {
      {"done clears the retry", upload, Outcome::done(), true, false, "docs/a.txt", {}, {}, true},
      {"done without a retry", upload, Outcome::done(), false, false, "docs/a.txt", {}, {}, true},
      {"network failure stops the pass", upload, Outcome::failed(Error::network("timed out")), true, true,
       "docs/a.txt", seconds(0), {}, false},
      {"refused token stops the pass", upload, Outcome::failed(Error::http(401, "unauthorized", "no").context("x")),
       false, true, "docs/a.txt", {}, {}, false},
      {"interruption stops the pass", upload, Outcome::failed(Error::interrupted()), false, true, "docs/a.txt", {},
       {}, false},
      {"other failure is retried", upload, Outcome::failed(Error::http(409, "conflict", "exists")), false, false,
       "docs/a.txt", seconds(5), {"info: Waiting: exists", "error: exists"}, true},
      {"not ready backs off", upload, Outcome::not_ready("changed while syncing"), false, false, "docs/a.txt",
       seconds(5), {"info: Waiting: changed while syncing"}, true},
      {"still being written", upload, Outcome::not_ready("still being written"), false, false, "docs/a.txt",
       milliseconds(1150), {}, true},
      {"a local move settles under its destination", Action{Action::LocalMove{"old", "new/place"}},
       Outcome::not_ready("vanished"), false, false, "new/place", seconds(5), {"info: Waiting: vanished"}, true},
      {"a server move settles under its new rel", Action{Action::RemoteMove{"id", "old", "moved"}}, Outcome::done(),
       true, false, "moved", {}, {}, true},
      {"the hold settles under the empty rel", Action{Action::HoldDeletes{30}}, Outcome::not_ready("held"), false,
       false, "", seconds(5), {"info: Waiting: held"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A state folder for each case keeps one engine's saved state from reaching the next.
    test::ScratchDir here;
    auto opts = options();
    opts.data_dir = here.path("state");
    auto made = make(config(), opts);
    auto& e = made.engine;
    // Due right now, so a wait of zero afterwards shows that the record wasn't rescheduled.
    if (c.had_retry) e.retries[{"p", c.rel}] = Retry{clock->now(), clock->now(), 3, false};
    // settle counts only towards progress shown for the same pair, so one for "p" has to be in
    // place first.
    e.progress_tx.replace(Progress{.pair = "p", .total = 10});

    auto r = e.settle("p", c.action, c.outcome, 700);
    EXPECT_EQ(!r, c.returns_error);
    auto it = e.retries.find({"p", c.rel});
    if (c.due) {
      ASSERT_NE(it, e.retries.end());
      EXPECT_EQ(it->second.at - clock->now(), *c.due);
    } else {
      EXPECT_EQ(it, e.retries.end());
    }
    EXPECT_EQ(texts(e), c.entries);
    const auto shown = made.handle.progress.get();
    // A counted action adds one to done and its full 700 bytes, even if it failed and will be
    // retried.
    EXPECT_EQ(shown->done, c.counted ? 1u : 0u);
    EXPECT_EQ(shown->bytes_done, c.counted ? 700u : 0u);
  }
}

TEST_F(EngineActivity, SettleCountsOnlyThePairsOwnProgress) {
  auto made = make(config());
  auto& e = made.engine;
  e.progress_tx.replace(Progress{.pair = "other", .total = 10});
  // The action itself succeeds. Only the counting is skipped, since the progress on show belongs
  // to another pair.
  ASSERT_TRUE(e.settle("p", Action{Action::Link{"a", "id"}}, Outcome::done(), 5));
  EXPECT_EQ(made.handle.progress.get()->done, 0u);
}

TEST_F(EngineActivity, DueRetries) {
  auto made = make(config());
  auto& e = made.engine;
  e.later_in("p", "soon", "x", milliseconds(100));
  // Without a delay the usual first wait of 5 seconds applies.
  e.later_in("p", "later", "x");
  e.later_in("q", "now", "x", milliseconds(0));
  EXPECT_EQ(engine::earliest_retry(e.retries), clock->now());
  auto keys = engine::due_retries(e.retries, clock->now());
  EXPECT_EQ(keys, (std::vector<RetryKey>{{"q", "now"}}));
  // Lands exactly on the due time of "soon", which shows that a retry is due at its moment and not
  // only after it.
  clock->advance(milliseconds(100));
  keys = engine::due_retries(e.retries, clock->now());
  // Sorted so the check doesn't depend on the order in which the keys come back.
  std::sort(keys.begin(), keys.end(), [](const RetryKey& a, const RetryKey& b) { return a.rel < b.rel; });
  EXPECT_EQ(keys, (std::vector<RetryKey>{{"q", "now"}, {"p", "soon"}}));
  // Now 5.1 seconds after the start, past the 5 seconds of "later". The earlier two are still
  // listed, because asking for due retries doesn't remove them.
  clock->advance(seconds(5));
  EXPECT_EQ(engine::due_retries(e.retries, clock->now()).size(), 3u);
  EXPECT_FALSE(engine::earliest_retry(RetryTable{}));
}

}  // namespace
}  // namespace vesk
