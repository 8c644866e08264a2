// Pair runtime records and their pending work.
#include <gtest/gtest.h>

#include "engine/engine.hpp"
#include "engine/pair_runtime.hpp"
#include "support/engine_fixture.hpp"

namespace vesk {
namespace {

using testing::EngineFixture;

// Checks how a pair's runtime record is built from its config, how scopes pile up on it and how a
// pair leaves the queue. pair_runtime starts a record with one whole-folder scope, mark and
// mark_pair append to that list, and requeue appends a stopped pass's scopes and hands back an
// interruption.
struct EnginePairs : EngineFixture {};

TEST_F(EnginePairs, RuntimeRecordOfAPair) {
  dir.write("docs/.veskignore", "*.tmp\n");
  auto rt = engine::pair_runtime(pair("a", dir.path("docs/./"), "/Docs"));
  EXPECT_EQ(rt.scopes, std::vector<Scope>{Scope::whole()});
  ASSERT_TRUE(rt.root);
  EXPECT_EQ(*rt.root, std::filesystem::canonical(dir.path("docs")));
  ASSERT_TRUE(rt.ignore);
  EXPECT_TRUE(rt.ignore->is_ignored("x.tmp", false)) << "the pair's own rules are loaded";
  EXPECT_FALSE(rt.ignore->is_ignored("x.txt", false));

  // A folder that doesn't exist has no canonical path, so root stays empty, yet the whole-folder
  // scope is still there.
  auto missing = engine::pair_runtime(pair("m", dir.path("nowhere"), "/M"));
  EXPECT_FALSE(missing.root);
  EXPECT_EQ(missing.scopes, std::vector<Scope>{Scope::whole()});
}

TEST_F(EnginePairs, ScopesOnlyEverAppend) {
  auto made = make(config({pair("a", dir.path("a"), "/a"), pair("b", dir.path("b"), "/b")}));
  auto& e = made.engine;
  e.pairs[0].scopes.clear();
  e.pairs[0].mark(Scope::file("x"));
  e.pairs[0].mark(Scope::file("x"));
  EXPECT_EQ(e.pairs[0].scopes, (std::vector<Scope>{Scope::file("x"), Scope::file("x")}));

  e.mark_pair("b", Scope::tree("dir"));
  e.mark_pair("B", Scope::tree("other"));  // no such pair: dropped
  // Pair b was not cleared, so its first whole-folder scope stays in front, and the tree is not
  // folded into it.
  EXPECT_EQ(e.pairs[1].scopes, (std::vector<Scope>{Scope::whole(), Scope::tree("dir")}));

  // A pass's scopes go back after what arrived while it ran.
  const Error err = e.requeue(0, {Scope::tree("t1"), Scope::file("f1")});
  EXPECT_TRUE(engine::is_interrupted(err));
  EXPECT_EQ(err.display(), "stopped for a waiting command");
  EXPECT_EQ(e.pairs[0].scopes,
            (std::vector<Scope>{Scope::file("x"), Scope::file("x"), Scope::tree("t1"), Scope::file("f1")}));
  // With nothing to give back the answer is still an interruption, and the list keeps its two
  // entries.
  EXPECT_TRUE(engine::is_interrupted(e.requeue(1, {})));
  EXPECT_EQ(e.pairs[1].scopes.size(), 2u);
}

TEST(EngineQueued, RemovesEveryEntryOfThePair) {
  std::vector<std::string> q{"a", "b", "a", "c"};
  engine::remove_queued_pair(q, "a");
  EXPECT_EQ(q, (std::vector<std::string>{"b", "c"}));
  engine::remove_queued_pair(q, "z");
  EXPECT_EQ(q, (std::vector<std::string>{"b", "c"}));
}

}  // namespace
}  // namespace vesk
