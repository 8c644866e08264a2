// Stop gives way inside long server reads: a full listing and the change feed look at the
// interrupt flag between pages, keep what they finished and give the Interrupted error.
#include <gtest/gtest.h>

#include <string>

#include "support/engine_fixture.hpp"

namespace vesk::testing {
namespace {

struct PromptStop : SyncFixture {
  std::size_t requests_to(std::string_view path) {
    std::size_t n = 0;
    for (const auto& r : server.requests())
      if (r.method == "GET" && r.path == path) ++n;
    return n;
  }
};

TEST_F(PromptStop, AFullListingEndsAfterThePageInHand) {
  server.options().page_limit = 1;
  for (int i = 0; i < 5; ++i) server_write("/A/f" + std::to_string(i) + ".txt", "x");
  Engine& e = start({{"a", "/A"}});
  e.interrupt->store(true);
  server.clear_requests();
  auto listed = e.enumerate(0);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(engine::is_interrupted(listed.error()));
  EXPECT_EQ(requests_to("/api/v1/files"), 1u);
  // Nothing half listed is kept: the pair is listed again in full next time.
  EXPECT_FALSE(meta("enumerated:a"));

  e.interrupt->store(false);
  ASSERT_TRUE(e.enumerate(0));
  EXPECT_EQ(remote_paths().size(), 6u);
}

TEST_F(PromptStop, TheChangeFeedKeepsThePagesItReadAndStops) {
  server.options().page_limit = 1;
  Engine& e = start({{"a", "/A"}});
  server_mkdir("/A");
  ASSERT_TRUE(e.read_changes());
  const auto before = meta("cursor");
  for (int i = 0; i < 3; ++i) server_write("/A/f" + std::to_string(i) + ".txt", "x");
  e.interrupt->store(true);
  e.wake = true;
  server.clear_requests();
  auto read = e.read_changes();
  ASSERT_FALSE(read);
  EXPECT_TRUE(engine::is_interrupted(read.error()));
  EXPECT_EQ(requests_to("/api/v1/changes"), 1u);
  EXPECT_NE(meta("cursor"), before);  // the page read is kept
  EXPECT_TRUE(e.wake);                // and the rest is read later

  e.interrupt->store(false);
  ASSERT_TRUE(e.read_changes());
  EXPECT_EQ(meta("cursor"), server.store().latest_cursor());
  EXPECT_EQ(remote_paths().size(), 4u);
}

}  // namespace
}  // namespace vesk::testing
