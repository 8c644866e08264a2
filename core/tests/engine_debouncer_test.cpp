/*
 * Drives the Debouncer with a clock the tests move by hand, so every wait is exact and nothing
 * sleeps. Events go in through add, merge with what is waiting for the same path, and come out of
 * take_ripe once the burst has been quiet for 400 ms, or path by path once the burst is two
 * seconds old. Errors take a separate way with no wait. The last test needs no clock: it checks
 * which event kinds count as subtree changes.
 */
#include "engine/debouncer.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Instant = Debouncer::Instant;

struct DebouncerTest : ::testing::Test {
  // Must stay declared before deb, whose clock reads it through this. It starts an hour after
  // Instant{}, so a time left at its default can't pass for a real one.
  Instant now = Instant{} + 1h;
  Debouncer deb{400ms, [this] { return now; }};

  static WatchEvent ev(WatchKind kind, std::vector<std::filesystem::path> paths, ModifyKind m = ModifyKind::Any) {
    WatchEvent e;
    e.kind = kind;
    e.modify = m;
    e.paths = std::move(paths);
    return e;
  }
  // Takes the ripe events out, so a second call at the same moment finds none. Only the first path
  // is kept, and each event must have one.
  std::vector<std::filesystem::path> ripe_paths() {
    std::vector<std::filesystem::path> out;
    for (auto& e : deb.take_ripe()) out.push_back(e.paths.front());
    return out;
  }
};

TEST_F(DebouncerTest, EventLeavesAfterItsPathWasQuietForTheTimeout) {
  deb.add(ev(WatchKind::Create, {"/p/a"}));
  now += 399ms;
  EXPECT_TRUE(deb.take_ripe().empty());
  // The limit is inclusive: 399 ms of quiet is too short and exactly 400 ms is enough.
  now += 1ms;
  auto ripe = deb.take_ripe();
  ASSERT_EQ(ripe.size(), 1u);
  EXPECT_EQ(ripe[0].time, Instant{} + 1h);
  EXPECT_EQ(deb.waiting(), 0u);
}

TEST_F(DebouncerTest, NewsOnAPathStartsItsQuietAgainAndTheBurstLeavesWhole) {
  deb.add(ev(WatchKind::Modify, {"/p/a"}, ModifyKind::Data));
  deb.add(ev(WatchKind::Modify, {"/p/b"}, ModifyKind::Data));
  now += 300ms;
  deb.add(ev(WatchKind::Modify, {"/p/a"}, ModifyKind::Data));
  // At 400 ms b has been quiet for 400 but a, renewed at 300, for only 100. At 699 ms a has 399,
  // and at 700 ms both leave.
  now += 100ms;
  EXPECT_TRUE(ripe_paths().empty()) << "b was quiet, but its burst was not";
  now += 299ms;
  EXPECT_TRUE(ripe_paths().empty());
  now += 1ms;
  auto ripe = deb.take_ripe();
  ASSERT_EQ(ripe.size(), 2u);
  EXPECT_EQ(ripe[0].paths, std::vector<std::filesystem::path>{"/p/a"});
  EXPECT_EQ(ripe[0].time, Instant{} + 1h) << "the time is when the path was first seen";
  EXPECT_EQ(ripe[1].paths, std::vector<std::filesystem::path>{"/p/b"});
}

// One rm of many files, its events read in several pieces a little apart: whichever moment the
// watcher looks, the burst is handed over whole or not at all.
TEST_F(DebouncerTest, ABurstOfEventsAFewMillisecondsApartLeavesAsOneBatch) {
  for (int i = 0; i < 200; ++i) {
    // The 199 steps add up to 717 ms, four of 33 and 195 of 3. The first file is thus quiet for
    // over 400 ms while others still arrive, yet the burst stays below its two-second cap.
    if (i > 0) now += i % 40 == 0 ? 33ms : 3ms;  // now and then a later read of the kernel's queue
    deb.add(ev(WatchKind::Remove, {"/p/f" + std::to_string(i)}));
    EXPECT_TRUE(deb.take_ripe().empty()) << i;
  }
  now += 399ms;
  EXPECT_TRUE(deb.take_ripe().empty());
  now += 1ms;
  EXPECT_EQ(deb.take_ripe().size(), 200u);
  EXPECT_EQ(deb.waiting(), 0u);
}

// Events that never stop (a log written every 100 ms beside files made once) still move: after
// the cap, whatever was quiet for the timeout leaves; the busy path waits for its own quiet.
TEST_F(DebouncerTest, ABurstThatNeverEndsLeavesWhatIsQuietOnceItIsTwoSecondsOld) {
  deb.add(ev(WatchKind::Create, {"/p/once"}));
  std::vector<std::filesystem::path> left;
  // The log is never quiet for more than 100 ms here, so only the cap can let the other file go,
  // after the 20th round. The bound of 30 ends the loop if the cap never takes effect.
  for (int i = 0; i < 30 && left.empty(); ++i) {
    deb.add(ev(WatchKind::Modify, {"/p/log"}, ModifyKind::Data));
    now += 100ms;
    left = ripe_paths();
    if (left.empty()) {
      EXPECT_LT(now - (Instant{} + 1h), 2000ms);
    }
  }
  EXPECT_EQ(left, std::vector<std::filesystem::path>{"/p/once"});
  EXPECT_EQ(now - (Instant{} + 1h), 2000ms);
  // The log was last written at 1900 ms, so at 2400 ms it has been quiet for 500.
  now += 400ms;
  EXPECT_EQ(ripe_paths(), std::vector<std::filesystem::path>{"/p/log"});
}

TEST_F(DebouncerTest, RipeEventsLeaveInTheOrderTheirPathsWereFirstSeen) {
  for (const char* p : {"/p/c", "/p/a", "/p/b"}) deb.add(ev(WatchKind::Create, {p}));
  // Later news on c merges into its waiting event and doesn't move it to the back. The expected
  // order is neither alphabetical nor that of the latest change.
  deb.add(ev(WatchKind::Remove, {"/p/c"}));
  now += 1s;
  EXPECT_EQ(ripe_paths(), (std::vector<std::filesystem::path>{"/p/c", "/p/a", "/p/b"}));
}

TEST_F(DebouncerTest, MergingEventsOfOnePath) {
  using K = WatchKind;
  using M = ModifyKind;
  struct Case {
    const char* label;
    std::vector<WatchEvent> in;
    WatchEvent want;
  };
  // Events merge when their first path is the same, so a rename from /a to /b joins what waits for
  // /a. Create, remove and rename outlast plain writes in either order; between a create and a
  // remove the later one wins.
  const Case cases[] = {
      {"a write after a create stays a create",
       {ev(K::Create, {"/a"}), ev(K::Modify, {"/a"}, M::Data)},
       ev(K::Create, {"/a"})},
      {"a create after a write wins",
       {ev(K::Modify, {"/a"}, M::Data), ev(K::Create, {"/a"})},
       ev(K::Create, {"/a"})},
      {"the later subtree kind wins",
       {ev(K::Create, {"/a"}), ev(K::Remove, {"/a"})},
       ev(K::Remove, {"/a"})},
      {"data and metadata make a change of any sort",
       {ev(K::Modify, {"/a"}, M::Data), ev(K::Modify, {"/a"}, M::Metadata)},
       ev(K::Modify, {"/a"}, M::Any)},
      {"an access gives way",
       {ev(K::Access, {"/a"}), ev(K::Modify, {"/a"}, M::Metadata)},
       ev(K::Modify, {"/a"}, M::Metadata)},
      {"a rename keeps both paths",
       {ev(K::Modify, {"/a"}, M::Data), ev(K::Modify, {"/a", "/b"}, M::Name)},
       ev(K::Modify, {"/a", "/b"}, M::Name)},
      {"a write after a rename keeps the rename",
       {ev(K::Modify, {"/a", "/b"}, M::Name), ev(K::Modify, {"/a"}, M::Data)},
       ev(K::Modify, {"/a", "/b"}, M::Name)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets its own debouncer, so nothing carries over, though all share the fixture's
    // clock, which only moves forward.
    Debouncer d{400ms, [this] { return now; }};
    for (const auto& e : c.in) d.add(e);
    now += 400ms;
    auto ripe = d.take_ripe();
    ASSERT_EQ(ripe.size(), 1u);
    EXPECT_EQ(ripe[0].kind, c.want.kind);
    // The modify kind has a meaning only for Modify events, so for the others it isn't compared.
    if (c.want.kind == K::Modify) {
      EXPECT_EQ(ripe[0].modify, c.want.modify);
    }
    EXPECT_EQ(ripe[0].paths, c.want.paths);
    EXPECT_FALSE(ripe[0].rescan);
  }
}

TEST_F(DebouncerTest, RescanFlagStaysOnceSet) {
  auto rescan = ev(WatchKind::Other, {"/p"});
  rescan.rescan = true;
  deb.add(rescan);
  // The second event carries no rescan flag. Merging must keep the first one's, or the request to
  // look at everything again would be lost.
  deb.add(ev(WatchKind::Remove, {"/p"}));
  now += 400ms;
  auto ripe = deb.take_ripe();
  ASSERT_EQ(ripe.size(), 1u);
  EXPECT_TRUE(ripe[0].rescan);
}

TEST_F(DebouncerTest, ErrorsLeaveAtOnceAndClearingDropsOnlyEvents) {
  deb.add(ev(WatchKind::Create, {"/p/a"}));
  deb.add_error(Error::io(28, "limit"));
  // Comes between adding the error and taking it, to show that clearing leaves errors alone. The
  // clock hasn't moved either, so the error didn't wait for any quiet.
  deb.clear_events();
  auto errors = deb.take_errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].display(), "limit");
  EXPECT_TRUE(deb.take_errors().empty());
  now += 1s;
  EXPECT_TRUE(deb.take_ripe().empty());
  // Clearing must forget the path as well as its event, or the new event would have nothing valid
  // to merge with.
  deb.add(ev(WatchKind::Create, {"/p/a"}));
  now += 1s;
  EXPECT_EQ(deb.take_ripe().size(), 1u) << "a cleared path is taken in again";
}

TEST(WatchEventKinds, SubtreeKinds) {
  auto kind = [](WatchKind k, ModifyKind m = ModifyKind::Any) {
    WatchEvent e;
    e.kind = k;
    e.modify = m;
    return e.subtree();
  };
  EXPECT_TRUE(kind(WatchKind::Any));
  EXPECT_TRUE(kind(WatchKind::Create));
  EXPECT_TRUE(kind(WatchKind::Remove));
  EXPECT_TRUE(kind(WatchKind::Other));
  EXPECT_TRUE(kind(WatchKind::Modify, ModifyKind::Name));
  EXPECT_FALSE(kind(WatchKind::Access));
  // Among Modify events only a rename counts. ModifyKind::Any doesn't, unlike WatchKind::Any
  // above.
  for (auto m : {ModifyKind::Any, ModifyKind::Data, ModifyKind::Metadata, ModifyKind::Other})
    EXPECT_FALSE(kind(WatchKind::Modify, m));
}

}  // namespace
}  // namespace vesk
