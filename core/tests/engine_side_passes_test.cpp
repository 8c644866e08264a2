// Side passes driven on the test's thread: the 2 s gate, the pairs passed over, one level deep,
// the main pass's progress given back, and a failure of the feed that stops the main pass.
#include <gtest/gtest.h>

#include <string>

#include "support/engine_fixture.hpp"

namespace vesk::testing {
namespace {

// Pair "a" runs its main pass; pair "b" has a new local file waiting.
struct SidePasses : SyncFixture {
  Engine& e() { return engine(); }

  void SetUp() override {
    start({{"a", "/A"}, {"b", "/B"}});
    server_mkdir("/A");
    server_mkdir("/B");
    ASSERT_TRUE(e().read_changes());
    // Marks left from the start would count as work too. Once they are cleared, new.txt is the
    // only scope "b" has, and empty scopes later mean it was dealt with.
    for (auto& p : e().pairs) p.scopes.clear();
    write_local("b", "new.txt", "from b");
    rt("b").mark(Scope::file("new.txt"));
    e().main_pass = "a";
    // The gate is measured from this moment on the hand-moved clock, so a test decides exactly how
    // old the main pass is.
    e().pass_started = clock->now();
  }
  bool b_synced() { return server_stat("/B/new.txt").has_value() && rt("b").scopes.empty(); }
};

TEST_F(SidePasses, NoneWithinTheGate) {
  // One millisecond short of the gate, the last moment at which nothing may run.
  clock->advance(e().timings.side_pass_after - std::chrono::milliseconds(1));
  const auto started = e().pass_started;
  ASSERT_TRUE(e().side_passes());
  EXPECT_FALSE(b_synced());
  // A call that runs nothing must leave the start time alone; moving it on would push the gate
  // away with each call.
  EXPECT_EQ(e().pass_started, started);
}

TEST_F(SidePasses, AnotherPairGetsItsPassOnceTheMainPassIsOld) {
  // Exactly at the limit counts as old enough.
  clock->advance(e().timings.side_pass_after);
  ASSERT_TRUE(e().side_passes());
  EXPECT_TRUE(b_synced());
  EXPECT_TRUE(rt("b").last_sync);
  // The marker is cleared after the side pass, or later ones would be taken for nested and passed
  // over.
  EXPECT_FALSE(e().side_pass);
  EXPECT_EQ(e().pass_started, clock->now());  // the next side passes wait another 2 s
}

struct PassedOver {
  const char* name;
  void (*arrange)(SidePasses&);
};

class SidePassesPassOver : public SidePasses, public ::testing::WithParamInterface<PassedOver> {};

TEST_P(SidePassesPassOver, LeavesThePairsWork) {
  // Each case changes one condition of an otherwise due side pass, so that condition alone keeps
  // b's file back.
  GetParam().arrange(*this);
  clock->advance(e().timings.side_pass_after);
  ASSERT_TRUE(e().side_passes());
  EXPECT_FALSE(server_stat("/B/new.txt"));
  // The scope must stay marked, or the file would be forgotten instead of synced later.
  EXPECT_FALSE(rt("b").scopes.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SidePassesPassOver,
    ::testing::Values(
        PassedOver{"TheMainPair", [](SidePasses& t) { t.e().main_pass = "b"; }},
        PassedOver{"Queued", [](SidePasses& t) { t.e().queued.push_back("b"); }},
        PassedOver{"PairPaused",
                   [](SidePasses& t) {
                     PairConfig c = t.rt("b").config;
                     c.paused = true;
                     t.rt("b").config = c;
                   }},
        PassedOver{"EnginePaused", [](SidePasses& t) { t.e().config.paused = true; }},
        PassedOver{"HeldForDeletes", [](SidePasses& t) { t.rt("b").hold = Hold::deletes(30); }},
        PassedOver{"AlreadyInASidePass", [](SidePasses& t) { t.e().side_pass = "a"; }},
        PassedOver{"ACommandWaits", [](SidePasses& t) { t.e().interrupt->store(true); }},
        PassedOver{"NoMainPass", [](SidePasses& t) { t.e().main_pass.reset(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SidePasses, TheMainPassProgressIsGivenBack) {
  Progress main{.pair = "a", .phase = ProgressPhase::Syncing, .done = 1, .total = 500};
  e().set_progress(main);
  for (int i = 0; i < 6; ++i) {
    write_local("b", "more" + std::to_string(i) + ".txt", "x");
    rt("b").mark(Scope::file("more" + std::to_string(i) + ".txt"));
  }
  clock->advance(e().timings.side_pass_after);
  ASSERT_TRUE(e().side_passes());
  EXPECT_TRUE(b_synced());
  // The whole record is compared, so 1 of 500 for "a" must stand again after b's seven files.
  EXPECT_EQ(handle().progress.get(), main);
}

TEST_F(SidePasses, AFeedThatCantBeReachedStopsTheMainPass) {
  e().wake = true;
  server.inject("GET", "/api/v1/changes", fake::Fault::drop_in_body(std::string(64, ' '), 0), -1);
  clock->advance(e().timings.side_pass_after);
  auto r = e().side_passes();
  // The error comes back to the caller and b's file stays off the server: a failed read of the
  // feed ends the call before "b" is synced.
  ASSERT_FALSE(r);
  EXPECT_TRUE(engine::is_network(r.error()));
  EXPECT_FALSE(server_stat("/B/new.txt"));
}

}  // namespace
}  // namespace vesk::testing
