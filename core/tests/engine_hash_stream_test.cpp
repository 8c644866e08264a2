// The hashing stream over the hashing pool: every item's result once, in the order files finish,
// never more files read at once than asked, a read error for a file gone or changed.
#include <gtest/gtest.h>

#include <map>

#include "engine/hash_stream.hpp"
#include "localfs.hpp"
#include "support/scratch_dir.hpp"

namespace vesk {
namespace {

using engine::HashItem;
using engine::HashResult;

struct HashStreamTest : ::testing::Test {
  test::ScratchDir dir;
  HashingPool pool{4};

  HashItem item(std::string rel, std::string_view content) {
    auto p = dir.write(rel, content);
    struct ::stat st;
    ::lstat(p.c_str(), &st);
    return {std::move(rel), static_cast<std::uint64_t>(st.st_size), localfs::mtime_ms(st)};
  }
};

TEST_F(HashStreamTest, AnEmptyListEndsAtOnce) {
  HashStream s = engine::hash_files(pool, {}, dir.root());
  EXPECT_FALSE(s.next());
  EXPECT_EQ(s.running(), 0u);
}

TEST_F(HashStreamTest, EveryFileOnceWithinTheWorkerLimit) {
  std::vector<HashItem> items;
  std::map<std::string, std::string> want;
  for (int i = 0; i < 9; ++i) {
    std::string rel = "f" + std::to_string(i), content(static_cast<std::size_t>(i) * 50'000, 'a' + i);
    items.push_back(item(rel, content));
    want[rel] = localfs::sha256_file(dir.path(rel)).value();
  }
  HashStream s(pool, items, dir.root(), 2);
  std::map<std::string, std::string> got;
  while (auto r = s.next()) {
    EXPECT_LE(s.running(), 2u);
    ASSERT_EQ(r->kind, HashResult::Kind::Hash) << r->rel;
    EXPECT_TRUE(got.emplace(r->rel, r->hash).second);
  }
  EXPECT_EQ(got, want);
}

TEST_F(HashStreamTest, AFileGoneOrChangedSinceTheScanIsAReadError) {
  std::vector<HashItem> items = {item("keep", "k"), item("gone", "g"), item("changed", "c")};
  std::filesystem::remove(dir.path("gone"));
  dir.write("changed", "changed since");
  std::map<std::string, HashResult::Kind> got;
  HashStream s = engine::hash_files(pool, items, dir.root());
  while (auto r = s.next()) {
    got[r->rel] = r->kind;
    if (r->kind == HashResult::Kind::ReadError) {
      EXPECT_TRUE(r->error);
    }
  }
  EXPECT_EQ(got, (std::map<std::string, HashResult::Kind>{{"changed", HashResult::Kind::ReadError},
                                                          {"gone", HashResult::Kind::ReadError},
                                                          {"keep", HashResult::Kind::Hash}}));
}

TEST_F(HashStreamTest, DroppingTheStreamStartsNothingMore) {
  std::vector<HashItem> items;
  for (int i = 0; i < 20; ++i) items.push_back(item("x" + std::to_string(i), std::string(1000, 'x')));
  {
    HashStream s(pool, items, dir.root(), 1);
    ASSERT_TRUE(s.next());
  }
  // The pool is still usable and the dropped stream's results go nowhere.
  HashStream again(pool, {items[0]}, dir.root());
  auto r = again.next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rel, "x0");
  EXPECT_FALSE(again.next());
}

// A lane takes its next file as soon as it has handed a result over, not when the gathering
// thread takes that result: by the time a task queued behind the lone lane runs, every file was
// read, so removing them afterwards changes no result.
TEST_F(HashStreamTest, FilesAreReadWhileNoResultIsTaken) {
  HashingPool one{1};
  std::vector<HashItem> items = {item("a", "a"), item("b", "b"), item("c", "c")};
  HashStream s(one, items, dir.root(), 1);
  BlockingTasks<int> behind(one);
  behind.add(0, [](const std::atomic<bool>&) -> Result<int> { return 0; });
  ASSERT_TRUE(behind.next());
  for (const auto& i : items) std::filesystem::remove(dir.path(i.rel));
  std::size_t hashed = 0;
  while (auto r = s.next()) hashed += r->kind == HashResult::Kind::Hash;
  EXPECT_EQ(hashed, 3u);
  EXPECT_TRUE(s.complete());
}

// Once the halt is raised, each lane reads the file it took first and nothing more.
TEST_F(HashStreamTest, AHaltStopsEveryLaneAfterItsFile) {
  std::vector<HashItem> items;
  for (int i = 0; i < 6; ++i) items.push_back(item("h" + std::to_string(i), "h"));
  auto halt = std::make_shared<std::atomic<bool>>(true);
  HashStream s(pool, items, dir.root(), 2, halt);
  std::size_t got = 0;
  while (s.next()) ++got;
  EXPECT_EQ(got, 2u);
  EXPECT_FALSE(s.complete());
}

}  // namespace
}  // namespace vesk
