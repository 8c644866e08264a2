// Answers older than the change feed: an upload or a new folder whose server item the feed has
// told of while the pass ran (deleted, moved, edited again) must not take the feed's row back to
// the answer's. Otherwise the table holds an item the server no longer has, or has elsewhere, and
// a folder made at its place since is lost from it: downloads under that folder then fail on
// every pass, and the sides never meet.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/job.hpp"
#include "support/engine_local.hpp"
#include "support/planner_items.hpp"

namespace vesk {
namespace {

using namespace vesk::test;

constexpr std::int64_t kFileTime = 1'650'000'000'000;
const std::string kHash = std::string(64, 'a');

Entry file_entry(std::string id, std::string path, std::string etag = "e1") {
  Entry e;
  e.id = std::move(id);
  e.path = std::move(path);
  e.name = model::base_name(e.path);
  e.kind = ItemKind::File;
  e.size = 5;
  e.mtime = kFileTime;
  e.etag = std::move(etag);
  e.hash = kHash;
  return e;
}

Entry dir_entry(std::string id, std::string path) {
  Entry e = file_entry(std::move(id), std::move(path), "d1");
  e.kind = ItemKind::Dir;
  e.size = 0;
  e.hash.reset();
  return e;
}

struct Pair : LocalEngine {
  Pair() : LocalEngine({{"a", "a", "/A"}}) {
    dir.write("a/a.txt", "hello");
    EXPECT_TRUE(set_mtime_ms(dir.path("a/a.txt"), kFileTime));
    dir.mkdir("a/made");
  }
  const PairConfig& pa() { return pair(0); }
  Result<void> feed_deletes(std::string id) {
    ChangesResponse page;
    page.deleted.push_back(std::move(id));
    page.cursor = "c2";
    return engine().apply_page(page);
  }
  Result<void> upload_answer(const Entry& item) {
    UploadDone done;
    done.item = item;
    done.hash = kHash;
    done.size = 5;
    done.mtime = kFileTime;
    return engine().uploaded(pa(), "a.txt", false, done);
  }
};

TEST(EngineAnswersAfterTheFeed, Table) {
  struct Case {
    const char* name;
    std::function<void(Pair&)> feed;  // what the feed reads while the request is out
    std::function<Result<void>(Pair&)> answer;
    std::string id;
    std::string path;  // where the table has the item afterwards; empty: nowhere
    std::string etag = "e1";
    bool in_pass = true;  // the feed is read while a pass runs
  };
  const std::vector<Case> cases = {
      {"an upload answered after the feed deleted the new file",
       [](Pair& p) {
         ASSERT_TRUE(p.engine().state.remote_put(file_entry("f1", "/A/a.txt")));
         ASSERT_TRUE(p.feed_deletes("f1"));
       },
       [](Pair& p) { return p.upload_answer(file_entry("f1", "/A/a.txt")); }, "f1", ""},
      {"an upload answered after the feed moved the file out of every pair",
       [](Pair& p) {
         ASSERT_TRUE(p.engine().state.remote_put(file_entry("f1", "/A/a.txt")));
         ASSERT_TRUE(p.engine().apply_change(file_entry("f1", "/Elsewhere/a.txt")));
       },
       [](Pair& p) { return p.upload_answer(file_entry("f1", "/A/a.txt")); }, "f1", ""},
      {"an upload answered after the feed renamed the file",
       [](Pair& p) {
         ASSERT_TRUE(p.engine().state.remote_put(file_entry("f1", "/A/a.txt")));
         ASSERT_TRUE(p.engine().apply_change(file_entry("f1", "/A/Note.txt")));
       },
       [](Pair& p) { return p.upload_answer(file_entry("f1", "/A/a.txt")); }, "f1", "/A/Note.txt"},
      {"an upload answered after the feed told of a newer edit",
       [](Pair& p) { ASSERT_TRUE(p.engine().apply_change(file_entry("f1", "/A/a.txt", "e3"))); },
       [](Pair& p) { return p.upload_answer(file_entry("f1", "/A/a.txt", "e2")); }, "f1", "/A/a.txt", "e3"},
      {"a new folder answered after the feed deleted it",
       [](Pair& p) { ASSERT_TRUE(p.feed_deletes("d1")); },
       [](Pair& p) { return p.engine().made_remote_dir(p.pa(), "made", dir_entry("d1", "/A/made")); }, "d1", ""},
      {"an upload answered when the feed told of other items only",
       [](Pair& p) {
         ASSERT_TRUE(p.feed_deletes("other"));
         ASSERT_TRUE(p.engine().apply_change(file_entry("f2", "/A/b.txt")));
       },
       [](Pair& p) { return p.upload_answer(file_entry("f1", "/A/a.txt", "e2")); }, "f1", "/A/a.txt", "e2"},
      {"the feed read before any pass: the answer is newer",
       [](Pair& p) { ASSERT_TRUE(p.feed_deletes("f1")); },
       [](Pair& p) { return p.upload_answer(file_entry("f1", "/A/a.txt", "e2")); }, "f1", "/A/a.txt", "e2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    if (c.in_pass) p.engine().main_pass = "a";
    c.feed(p);
    ASSERT_TRUE(c.answer(p));
    auto row = p.engine().state.remote_get(c.id);
    EXPECT_EQ(row ? row->path : "", c.path);
    if (row) {
      EXPECT_EQ(row->etag, c.etag);
    }
    // What was sent is synced all the same: the next pass compares it with the server as it is.
    EXPECT_TRUE(p.engine().state.base_get("a", c.id == "d1" ? "made" : "a.txt"));
  }
}

TEST(EngineAnswersAfterTheFeed, FolderAtTheFilesPlaceStays) {
  Pair p;
  p.engine().main_pass = "a";
  ASSERT_TRUE(p.engine().state.remote_put(file_entry("f1", "/A/a.txt")));
  ASSERT_TRUE(p.feed_deletes("f1"));
  ASSERT_TRUE(p.engine().apply_change(dir_entry("d9", "/A/a.txt")));
  ASSERT_TRUE(p.upload_answer(file_entry("f1", "/A/a.txt")));
  auto at = p.engine().state.remote_at("/A/a.txt");
  ASSERT_TRUE(at);
  EXPECT_EQ(at->id, "d9");
  EXPECT_EQ(at->kind, ItemKind::Dir);
}

// A feed page naming a path that holds a NUL (which the store refuses) still moves the feed on:
// the item counts as gone from every pair.
TEST(EngineFeedPaths, APathHoldingANulIsAsGoneAndThePageGoesThrough) {
  Pair p;
  ASSERT_TRUE(p.engine().state.remote_put(file_entry("f1", "/A/a.txt")));
  ChangesResponse page;
  page.changes = {file_entry("f1", std::string("/A/a\0.txt", 9)), file_entry("f2", std::string("/A/\0b", 5)),
                  file_entry("f3", "/A/c.txt")};
  page.cursor = "c9";
  auto applied = p.engine().apply_page(page);
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(p.engine().state.meta("cursor"), "c9");
  EXPECT_FALSE(p.engine().state.remote_get("f1"));
  EXPECT_FALSE(p.engine().state.remote_get("f2"));
  EXPECT_TRUE(p.engine().state.remote_get("f3"));
}

}  // namespace
}  // namespace vesk
