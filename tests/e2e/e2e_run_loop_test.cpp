// The run loop end to end: the real engine on its thread against the fake server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "harness.hpp"

namespace vesk::e2e {
namespace {

std::size_t count_requests(fake::FakeServer& server, std::string_view method, std::string_view prefix) {
  auto log = server.requests();
  return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [&](const fake::LoggedRequest& r) {
    return r.method == method && r.path.starts_with(prefix);
  }));
}

TEST(E2eRunLoop, StartsOnlineGoesIdleAndStops) {
  Harness h(std::vector<HarnessPair>{{"docs", "/Docs"}});
  h.start();
  ASSERT_TRUE(h.wait_idle());
  const Status s = h.status();
  EXPECT_TRUE(s.online);
  EXPECT_FALSE(s.busy);
  EXPECT_TRUE(s.last_sync);
  h.stop();
  EXPECT_FALSE(h.running());
}

TEST(E2eRunLoop, QuietLoopMakesNoRequestsBetweenWakeUps) {
  Harness h(std::vector<HarnessPair>{{"docs", "/Docs"}});
  h.start();
  ASSERT_TRUE(h.wait_idle());
  h.server().clear_requests();
  ASSERT_TRUE(h.send(Command{Command::SyncNow{}}));
  ASSERT_TRUE(h.wait_idle());
  // A wake-up by a command reads no feed and no server information a second time.
  EXPECT_EQ(count_requests(h.server(), "GET", "/api/v1/info"), 0u);
  h.stop();
}

TEST(E2eRunLoop, LocalEditWakesTheLoop) {
  Harness h(std::vector<HarnessPair>{{"docs", "/Docs"}});
  h.start();
  ASSERT_TRUE(h.wait_idle());
  const auto before = h.status().pairs.front().last_sync;
  h.write_local("docs", "a.txt", "hello");
  // The watcher's batch wakes the wait and the pair gets its pass; the cycle timer is a minute.
  ASSERT_TRUE(h.wait_idle());
  EXPECT_EQ(h.server_tree("/Docs").at("a.txt"), "hello");
  EXPECT_NE(h.status().pairs.front().last_sync, before);
  h.stop();
}

TEST(E2eRunLoop, ASecondPairSyncsWhileTheFirstWaitsForAStalledTransfer) {
  Harness h(std::vector<HarnessPair>{{"a", "/A"}, {"b", "/B"}});
  h.server_write("/A/big.bin", std::string(256 * 1024, 'x'));
  h.server().inject("GET", "/api/v1/files/content", fake::Fault::stall(), -1);
  h.start();
  h.write_local("b", "b.txt", "from b");
  // Pair a's pass waits on its download; pair b's side pass sends b.txt meanwhile.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!h.server().store().stat("/B/b.txt")) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "b.txt never reached the server";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_FALSE(std::filesystem::exists(h.local("a") / "big.bin"));
  h.server().clear_faults();
  h.server().release_stalls();
  ASSERT_TRUE(h.wait_idle());
  EXPECT_EQ(h.local_tree("a"), h.server_tree("/A"));
  EXPECT_EQ(h.local_tree("b"), h.server_tree("/B"));
  h.stop();
}

}  // namespace
}  // namespace vesk::e2e
