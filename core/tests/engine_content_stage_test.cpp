// The content gather's hashing over real files and a real hash cache: which files are read,
// which are put off and why, the cache, the progress and the interrupt flag.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/gathered.hpp"
#include "engine/hashing.hpp"
#include "engine/passes/pass_rules.hpp"
#include "localfs.hpp"
#include "support/engine_fixture.hpp"

namespace vesk {
namespace {

using std::chrono::milliseconds;
using testing::SyncFixture;

// SHA-256 of "hello".
constexpr std::string_view kHelloHash = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

struct ContentStage : SyncFixture {
  std::vector<DeferredItem> deferred;
  BaseMap base;
  LocalMap items;

  void SetUp() override {
    Timings t;  // the product's waits: 1 s busy window, 1.15 s busy retry, 60 s before hashing anyway
    t.clock = clock;
    start({{"p", "/P"}}, t);
  }

  const PairConfig& pc() { return pair_config("p"); }
  void scan() {
    items.clear();
    engine::merge_local_entries(items, localfs::scan(local("p"), "", IgnoreRules::load(local("p"))).value());
  }
  std::int64_t mtime_of(std::string_view rel) { return items.find(rel)->mtime; }
  Result<void> run() { return engine().hash_changed(pc(), base, items, deferred); }
  std::optional<std::string> hash_of(std::string_view rel) {
    const LocalItem* item = items.find(rel);
    return item == nullptr ? std::nullopt : item->hash;
  }
  void add_base(std::string_view rel, std::int64_t size, std::int64_t mtime) {
    BaseItem b;
    b.rel = rel;
    b.kind = ItemKind::File;
    b.item_id = "id";
    b.size = size;
    b.mtime = mtime;
    base.put(b);
  }
};

TEST_F(ContentStage, AgesOfChangedFiles) {
  struct Case {
    const char* what;
    std::int64_t age_ms;
    std::optional<milliseconds> wait;  // none: read now
  } cases[] = {
      {"999 ms old", 999, milliseconds(151)},
      {"exactly 1000 ms old", 1000, std::nullopt},
      {"150 ms old", 150, milliseconds(1000)},
      {"changed this millisecond", 0, milliseconds(1150)},
      {"a time in the future", -3'600'000, std::nullopt},
  };
  write_local("p", "a.txt", "hello");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    deferred.clear();
    scan();
    clock->set_wall_ms(mtime_of("a.txt") + c.age_ms);
    ASSERT_TRUE(run().has_value());
    if (c.wait) {
      EXPECT_EQ(deferred, (std::vector<DeferredItem>{{"a.txt", c.wait, localfs::kStillBeingWritten}}));
      EXPECT_FALSE(items.contains("a.txt"));
    } else {
      EXPECT_TRUE(deferred.empty());
      EXPECT_EQ(hash_of("a.txt"), kHelloHash);
    }
    ASSERT_TRUE(engine().state.hash_delete("p", "a.txt").has_value());
  }
}

TEST_F(ContentStage, UnchangedFilesAndCachedHashesAreNeverRead) {
  write_local("p", "same.txt", "hello");
  write_local("p", "cached.txt", "hello");
  mkdir_local("p", "folder");
  scan();
  clock->set_wall_ms(mtime_of("same.txt") + 5'000);
  add_base("same.txt", 5, mtime_of("same.txt"));
  ASSERT_TRUE(engine().state.hash_put("p", "cached.txt", 5, mtime_of("cached.txt"), "cafe").has_value());
  // Gone from disk: reading either would put it off as unreadable.
  std::filesystem::remove(local("p") / "same.txt");
  std::filesystem::remove(local("p") / "cached.txt");

  ASSERT_TRUE(run().has_value());
  EXPECT_TRUE(deferred.empty());
  EXPECT_EQ(hash_of("same.txt"), std::nullopt);
  EXPECT_EQ(hash_of("cached.txt"), "cafe");
  EXPECT_EQ(hash_of("folder"), std::nullopt);
  EXPECT_FALSE(engine().progress_tx.get().has_value());  // nothing to read: no progress
}

TEST_F(ContentStage, ACacheRowOfAnotherTimeIsIgnoredAndReplaced) {
  write_local("p", "a.txt", "hello");
  scan();
  clock->set_wall_ms(mtime_of("a.txt") + 5'000);
  ASSERT_TRUE(engine().state.hash_put("p", "a.txt", 5, mtime_of("a.txt") - 1, "stale").has_value());
  ASSERT_TRUE(run().has_value());
  engine().write_held_hashes("p");  // as the pass does when it ends
  EXPECT_EQ(hash_of("a.txt"), kHelloHash);
  EXPECT_EQ(engine().state.hash_get("p", "a.txt", 5, mtime_of("a.txt")), kHelloHash);
}

TEST_F(ContentStage, AFileDeletedBeforeItsJobIsPutOffWithoutAWait) {
  write_local("p", "gone.txt", "hello");
  scan();
  clock->set_wall_ms(mtime_of("gone.txt") + 5'000);
  std::filesystem::remove(local("p") / "gone.txt");
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(deferred, (std::vector<DeferredItem>{{"gone.txt", std::nullopt, engine::kCantReadNow}}));
  EXPECT_FALSE(items.contains("gone.txt"));
}

TEST_F(ContentStage, AFileWaitingOverAMinuteIsReadThoughJustChanged) {
  write_local("p", "busy.txt", "hello");
  scan();
  auto& r = engine().retries[RetryKey{"p", "busy.txt"}];
  r.since = clock->now();
  r.at = clock->now();
  clock->advance(milliseconds(60'001));
  clock->set_wall_ms(mtime_of("busy.txt") + 10);
  ASSERT_TRUE(run().has_value());
  EXPECT_TRUE(deferred.empty());
  EXPECT_EQ(hash_of("busy.txt"), kHelloHash);
}

TEST_F(ContentStage, ProgressCountsEveryFileReadOnTheBoundedPool) {
  engine().hashing = std::make_shared<HashingPool>(4);
  std::uint64_t bytes = 0;
  for (int i = 0; i < 10; ++i) {
    std::string content(static_cast<std::size_t>(100 + i), 'x');
    bytes += content.size();
    write_local("p", "f" + std::to_string(i), content);
  }
  scan();
  clock->set_wall_ms(localfs::now_ms() + 5'000);
  ASSERT_TRUE(run().has_value());
  auto shown = engine().progress_tx.get();
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->phase, ProgressPhase::Checking);
  EXPECT_EQ(shown->total, 10u);
  EXPECT_EQ(shown->done, 10u);
  EXPECT_EQ(shown->bytes_total, bytes);
  EXPECT_EQ(shown->bytes_done, bytes);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(hash_of("f" + std::to_string(i)).has_value());
}

TEST_F(ContentStage, AWaitingCommandStopsItAfterTheNextResult) {
  engine().hashing = std::make_shared<HashingPool>(1);
  for (int i = 0; i < 5; ++i) write_local("p", "f" + std::to_string(i), "hello");
  scan();
  clock->set_wall_ms(localfs::now_ms() + 5'000);
  engine().interrupt->store(true);
  auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(engine::is_interrupted(r.error()));
  EXPECT_EQ(engine().progress_tx.get()->done, 1u);
  engine().write_held_hashes("p");  // as the pass does when it ends
  // The hash read before the stop is remembered all the same: the next pass doesn't read it again.
  std::size_t remembered = 0;
  for (int i = 0; i < 5; ++i) {
    const std::string rel = "f" + std::to_string(i);
    if (engine().state.hash_get("p", rel, 5, mtime_of(rel)) == kHelloHash) ++remembered;
  }
  EXPECT_EQ(remembered, 1u);
}

// Hashes are remembered in groups; every one of a stage longer than a group is kept.
TEST_F(ContentStage, EveryHashReadIsRemembered) {
  engine().hashing = std::make_shared<HashingPool>(4);
  constexpr int kFiles = 2100;
  for (int i = 0; i < kFiles; ++i) write_local("p", "f" + std::to_string(i), "hello");
  scan();
  clock->set_wall_ms(localfs::now_ms() + 5'000);
  ASSERT_TRUE(run().has_value());
  engine().write_held_hashes("p");  // as the pass does when it ends
  for (int i = 0; i < kFiles; ++i) {
    const std::string rel = "f" + std::to_string(i);
    EXPECT_EQ(engine().state.hash_get("p", rel, 5, mtime_of(rel)), kHelloHash) << rel;
  }
}

// A new small file's hash waits in memory while its pass runs (its synced row would delete a
// cache row moments later) and still serves the pass; the pass writes what it holds when it
// ends. A hash forgotten meanwhile, recorded as synced or refused as stale, is never written.
TEST_F(ContentStage, ANewSmallFilesHashIsWrittenWhenThePassEnds) {
  struct Case {
    const char* name;
    std::size_t size;
    bool synced;            // the file has a synced row of another size
    const char* meanwhile;  // "recorded", "stale" or ""
    bool row_at_once;
    bool row_at_end;
  };
  const Case cases[] = {
      {"a new small file", 5, false, "", false, true},
      {"a new file as large as a copy source", engine::HeldHashes::kMaxSize, false, "", true, true},
      {"a changed synced file", 5, true, "", true, true},
      {"a new file recorded as synced meanwhile", 5, false, "recorded", false, false},
      {"a new file whose hash the server refused", 5, false, "stale", false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "c" + std::to_string(n++);
    const std::string content(c.size, 'x');
    write_local("p", rel, content);
    scan();
    clock->set_wall_ms(mtime_of(rel) + 5'000);
    base.clear();
    if (c.synced) add_base(rel, static_cast<std::int64_t>(c.size) + 1, mtime_of(rel));
    const auto size = static_cast<std::int64_t>(c.size);
    const std::string want = localfs::sha256_file(local("p"), rel).value();

    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(hash_of(rel), want);
    EXPECT_EQ(engine().state.hash_get("p", rel, size, mtime_of(rel)).has_value(), c.row_at_once);
    // The same pass looking again takes the hash without reading the file (gone now: a read
    // would put it off).
    std::filesystem::remove(local("p") / rel);
    items.find(rel)->hash.reset();
    ASSERT_TRUE(run().has_value());
    EXPECT_TRUE(deferred.empty());
    EXPECT_EQ(hash_of(rel), want);

    if (std::string_view(c.meanwhile) == "recorded") {
      Entry answered;
      answered.id = "f" + rel;
      answered.etag = "e";
      ASSERT_TRUE(engine().put_file_base(pc(), rel, answered, want, Engine::LocalFacts{size, mtime_of(rel), {}}));
    } else if (std::string_view(c.meanwhile) == "stale") {
      engine().forget_hash("p", rel);
    }
    engine().write_held_hashes("p");
    EXPECT_EQ(engine().state.hash_get("p", rel, size, mtime_of(rel)).has_value(), c.row_at_end);
  }
}

// However a pass ends, what it held is written: here a waiting command stops it in its hashing.
TEST_F(ContentStage, APassStoppedAfterHashingStillWritesWhatItHeld) {
  engine().hashing = std::make_shared<HashingPool>(1);
  for (int i = 0; i < 5; ++i) write_local("p", "f" + std::to_string(i), "hello");
  scan();
  clock->set_wall_ms(localfs::now_ms() + 5'000);
  engine().pairs.at(index_of("p")).scopes.push_back(Scope::whole());
  engine().interrupt->store(true);
  auto r = engine().pass(index_of("p"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(engine::is_interrupted(r.error()));
  std::size_t remembered = 0;
  for (int i = 0; i < 5; ++i) {
    const std::string rel = "f" + std::to_string(i);
    if (engine().state.hash_get("p", rel, 5, mtime_of(rel)) == kHelloHash) ++remembered;
  }
  EXPECT_EQ(remembered, 1u);
  EXPECT_FALSE(engine().held_hashes.any("p"));
}

}  // namespace
}  // namespace vesk
