// Whole passes over real folders, a real database and the fake server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/gathered.hpp"
#include "localfs.hpp"
#include "support/engine_fixture.hpp"

namespace vesk {
namespace {

using testing::SyncFixture;

struct Pass : SyncFixture {
  Result<void> whole_pass() {
    rt("p").scopes = {Scope::whole()};
    return engine().pass(index_of("p"));
  }
};

TEST_F(Pass, ManyNewSmallFilesReachTheServerAndTheNextPassHasNothingToDo) {
  start({{"p", "/P"}});
  constexpr int kFiles = 100;
  for (int i = 0; i < kFiles; ++i)
    write_local("p", "f" + std::to_string(i), "content " + std::to_string(i));
  auto first = whole_pass();
  ASSERT_TRUE(first.has_value()) << first.error().display();

  for (int i = 0; i < kFiles; i += 7) {
    auto rel = "f" + std::to_string(i);
    auto held = server_stat("/P/" + rel);
    ASSERT_TRUE(held.has_value()) << rel;
    EXPECT_EQ(held->hash, localfs::sha256_file(local("p"), rel).value());
  }
  EXPECT_EQ(base_rels("p").size(), static_cast<std::size_t>(kFiles));
  EXPECT_TRUE(engine().state.problems().value().empty());

  server.clear_requests();
  auto second = whole_pass();
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(engine().progress_tx.get().has_value());  // nothing read, nothing planned
}

TEST_F(Pass, APairFolderMadeAfterTheFirstListingIsListedThenSynced) {
  start({{"p", "/P", {}, false}});
  ASSERT_TRUE(engine().enumerate(index_of("p")).has_value());
  EXPECT_FALSE(meta("enumerated:p").has_value());
  mkdir_local("p", "");
  write_local("p", "late.txt", "here now");
  rt("p").hold.reset();
  auto r = whole_pass();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(rt("p").hold, std::nullopt);
  EXPECT_TRUE(server_stat("/P/late.txt").has_value());
}

}  // namespace
}  // namespace vesk
