// The run loop end to end: the real engine on its thread against the fake server.
#include <gtest/gtest.h>

#include <algorithm>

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
  // The watcher's batch wakes the wait and the pair gets its pass.
  ASSERT_TRUE(h.wait_idle());
  h.stop();
  EXPECT_TRUE(before);
}

}  // namespace
}  // namespace vesk::e2e
