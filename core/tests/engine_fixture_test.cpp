// The engine fixture that engine tests build on: its pair folders, its calls as another device
// and its readers of the engine's tables.
#include "support/engine_fixture.hpp"

#include <gtest/gtest.h>

namespace vesk {
namespace {

using testing::SyncFixture;

TEST_F(SyncFixture, StartsAnEngineOverItsPairFolders) {
  Engine& e = start({{"a", "/A"}, {"b", "/B", "elsewhere/b"}, {"gone", "/G", {}, false}});
  ASSERT_EQ(e.pairs.size(), 3u);
  EXPECT_EQ(local("a"), dir.path("pairs/a"));
  EXPECT_EQ(local("b"), dir.path("elsewhere/b"));
  EXPECT_TRUE(dir.exists("pairs/a"));
  EXPECT_FALSE(dir.exists("pairs/gone"));
  EXPECT_EQ(e.options.trash_dir, trash_dir());
  for (const auto& p : e.pairs) EXPECT_TRUE(p.scopes.empty()) << p.config.id;
  // The clock is hand-moved from the real time.
  const auto wall = e.timings.wall_ms();
  EXPECT_NEAR(static_cast<double>(wall), static_cast<double>(localfs::now_ms()), 60'000.0);
  clock->advance(std::chrono::seconds(5));
  EXPECT_EQ(e.timings.wall_ms(), wall + 5000);

  rt("a").mark(Scope::file("x"));
  EXPECT_EQ(take_scopes("a"), std::vector<Scope>{Scope::file("x")});
  EXPECT_TRUE(rt("a").scopes.empty());
}

TEST_F(SyncFixture, ActsAsAnotherDeviceAndReadsTheTables) {
  start({{"a", "/A"}});
  const Entry f = server_write("/A/d/f.txt", "one");
  EXPECT_EQ(server_mkdir("/A/e").kind, ItemKind::Dir);
  EXPECT_EQ(server_rename("/A/d/f.txt", "g.txt").id, f.id);
  EXPECT_EQ(server_move("/A/d/g.txt", "/A/e").path, "/A/e/g.txt");
  server_delete("/A/d");
  EXPECT_FALSE(server_stat("/A/d"));
  EXPECT_EQ(server_write("/A/e/g.txt", "two").id, f.id);  // a new version keeps the id

  const std::string before = server.store().latest_cursor();
  server_reset_history();
  EXPECT_FALSE(server.store().changes_since(before, 10));

  // Rows as a listing and a finished sync would leave them.
  for (const char* p : {"/A", "/A/e", "/A/e/g.txt"}) ASSERT_TRUE(engine().state.remote_put(*server_stat(p)));
  write_local("a", "e/g.txt", "two");
  mkdir_local("a", "only-here");
  EXPECT_EQ(remote_paths(), (std::vector<std::string>{"/A", "/A/e", "/A/e/g.txt"}));
  EXPECT_EQ(record_synced("a"), 2u);
  EXPECT_EQ(base_rels("a"), (std::vector<std::string>{"e", "e/g.txt"}));
  auto row = base_row("a", "e/g.txt");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->item_id, f.id);
  EXPECT_EQ(row->size, 3);
  EXPECT_TRUE(row->file_id);
  EXPECT_EQ(remote_row("/A/e")->kind, ItemKind::Dir);
  EXPECT_FALSE(meta("cursor"));
}

}  // namespace
}  // namespace vesk
