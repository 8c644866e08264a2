// Changes made on the server reach this computer through the live events and the run loop: a
// rename followed here, and a conflict reported then resolved on the server, each shown in the
// status as the window shows it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "harness.hpp"

namespace vesk::e2e {
namespace {

// Waits until the status holds an activity entry of this rel and text; fails with the newest
// entries when the hang guard passes first.
bool shows(Harness& h, std::string_view rel, std::string_view text) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const Status s = h.status();
    if (std::ranges::any_of(s.activity, [&](const Activity& a) { return a.rel == rel && a.text == text; }))
      return true;
    if (std::chrono::steady_clock::now() > end) {
      std::string seen;
      for (const auto& a : s.activity) seen += "\n  " + a.rel + ": " + a.text;
      ADD_FAILURE() << "no \"" << text << "\" for " << rel << "; the status shows:" << seen;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(E2eServerChanges, ARenameOnTheServerIsFollowedHere) {
  Harness h(std::vector<HarnessPair>{{"docs", "/Docs"}});
  h.server_write("/Docs/hello.txt", "hello");
  h.start();
  ASSERT_TRUE(shows(h, "hello.txt", "Downloaded"));
  const auto item = h.server().store().stat("/Docs/hello.txt");
  ASSERT_TRUE(item);
  ASSERT_TRUE(h.server().store().rename(item->id, "greeting.txt"));
  ASSERT_TRUE(shows(h, "greeting.txt", "Renamed from hello.txt (changed on the server)"));
  ASSERT_TRUE(h.wait_idle());
  EXPECT_EQ(h.local_tree("docs"), (Tree{{"greeting.txt", "hello"}}));
  h.stop();
}

TEST(E2eServerChanges, AConflictIsReportedThenResolvedOnTheServer) {
  Harness h(std::vector<HarnessPair>{{"docs", "/Docs"}});
  h.server_write("/Docs/a.txt", "first");
  h.start();
  ASSERT_TRUE(shows(h, "a.txt", "Downloaded"));
  ASSERT_TRUE(h.wait_idle());
  // Both sides change while the engine is paused.
  ASSERT_TRUE(h.send(Command{Command::SetPaused{true}}));
  ASSERT_TRUE(h.wait_idle());
  h.write_local("docs", "a.txt", "mine");
  h.server_write("/Docs/a.txt", "theirs");
  ASSERT_TRUE(h.send(Command{Command::SetPaused{false}}));
  ASSERT_TRUE(shows(h, "a.txt", "Changed here and on the server: resolve it in Vesk"));
  ASSERT_TRUE(h.wait_idle());
  const Status s = h.status();
  ASSERT_EQ(s.conflicts.size(), 1u);
  EXPECT_EQ(h.local_tree("docs"), (Tree{{"a.txt", "mine"}}));  // left alone until resolved

  ASSERT_TRUE(h.server().resolve_conflict(s.conflicts.front().conflict_id, "server"));
  ASSERT_TRUE(shows(h, "a.txt", "Conflict resolved: kept the server's version"));
  ASSERT_TRUE(h.wait_idle());
  EXPECT_TRUE(h.status().conflicts.empty());
  EXPECT_EQ(h.local_tree("docs"), (Tree{{"a.txt", "theirs"}}));
  h.stop();
}

}  // namespace
}  // namespace vesk::e2e
