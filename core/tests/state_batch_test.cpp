// The batch forms of the state store, and the statements it keeps between calls.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "state.hpp"
#include "support/scratch_dir.hpp"
#include "support/state_rows.hpp"

namespace vesk {
namespace {

using test::entry;
using test::item;
using test::Raw;
using test::Rows;
using Priors = std::vector<std::optional<std::string>>;

// A store on a fresh file, with a plain connection beside it.
struct Store {
  test::ScratchDir dir;
  std::optional<State> state;
  std::optional<Raw> raw;

  Store() {
    auto s = State::open(dir.root() / "state.db");
    if (!s) throw std::runtime_error(s.error().display());
    state.emplace(std::move(*s));
    raw.emplace(dir.root() / "state.db");
  }
  State& st() { return *state; }
};

// Rows a batch meets: a folder with contents, an item at the place another one moves to, and
// synced rows of an item that moves to another rel.
void seed(State& s) {
  for (const Entry& e : {entry("A", "/A", ItemKind::Dir), entry("x", "/A/x"), entry("y", "/A/x/y"),
                         entry("B", "/B"), entry("C", "/C", ItemKind::Dir), entry("c", "/C/c")}) {
    ASSERT_TRUE(s.remote_put(e));
  }
  for (const BaseItem& b :
       {item("a", "A", ItemKind::Dir), item("a/x", "X"), item("b", "B"), item("old", "M")}) {
    ASSERT_TRUE(s.base_put("p", b));
  }
}

const std::vector<Entry> kListing = {entry("A", "/Z", ItemKind::Dir), entry("n", "/B"),
                                     entry("x", "/Z/x", ItemKind::File, "e2"), entry("new", "/new")};
const std::vector<RemoteWrite> kFeedPage = {entry("A", "/Z", ItemKind::Dir), RemoteGone{"C"},
                                            RemoteGone{"unknown"}, entry("C", "/C"), entry("n", "/B")};
const std::vector<BaseItem> kSynced = {item("new", "M"), item("b", "X"), item("a/x", "A2"), item("c", "C")};

template <class T>
Result<void> outcome(Result<T> r) {
  if (!r) return fail(std::move(r).error());
  return {};
}

// A batch leaves the rows, and answers, that the single forms give one by one.
TEST(StateBatch, SameAsTheSingleForms) {
  Store one, batch;
  seed(one.st());
  seed(batch.st());

  Priors singles;
  for (const Entry& e : kListing) {
    auto r = one.st().remote_put(e);
    ASSERT_TRUE(r) << r.error().display();
    singles.push_back(*r);
  }
  auto all = batch.st().remote_put_all(kListing);
  ASSERT_TRUE(all) << all.error().display();
  EXPECT_EQ(*all, singles);
  EXPECT_EQ(batch.raw->dump(), one.raw->dump());

  singles.clear();
  for (const RemoteWrite& w : kFeedPage) {
    auto r = std::holds_alternative<Entry>(w) ? one.st().remote_put(std::get<Entry>(w))
                                              : one.st().remote_delete(std::get<RemoteGone>(w).id);
    ASSERT_TRUE(r) << r.error().display();
    singles.push_back(*r);
  }
  auto page = batch.st().remote_write(kFeedPage);
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_EQ(*page, singles);
  EXPECT_EQ(page->at(1), "/C");
  EXPECT_EQ(page->at(2), std::nullopt);
  EXPECT_EQ(batch.raw->dump(), one.raw->dump());

  for (const BaseItem& b : kSynced) ASSERT_TRUE(one.st().base_put("p", b));
  auto put = batch.st().base_put_all("p", kSynced);
  ASSERT_TRUE(put) << put.error().display();
  EXPECT_EQ(batch.raw->dump(), one.raw->dump());
  EXPECT_EQ(batch.raw->rows("SELECT rel || '=' || item_id FROM base ORDER BY rel"),
            (Rows{"a=A", "a/x=A2", "b=X", "c=C", "new=M"}));

  EXPECT_TRUE(batch.st().remote_put_all({}));
  EXPECT_TRUE(batch.st().base_put_all("p", {}));
}

// Whichever row fails, and however much of the batch ran before it, nothing of the batch stays.
TEST(StateBatch, FailurePartWayLeavesTheDatabaseAsItWas) {
  struct Case {
    const char* name;
    const char* trigger;
    std::function<Result<void>(State&)> op;
  };
  const Case cases[] = {
      {"remote_put_all failing at the last entry",
       "CREATE TRIGGER t BEFORE INSERT ON remote WHEN NEW.id = 'new' BEGIN SELECT RAISE(ABORT, 'injected'); "
       "END",
       [](State& s) { return outcome(s.remote_put_all(kListing)); }},
      {"remote_put_all failing while moving a folder's contents",
       "CREATE TRIGGER t BEFORE UPDATE ON remote WHEN NEW.path = '/Z/x/y' BEGIN SELECT RAISE(ABORT, "
       "'injected'); END",
       [](State& s) { return outcome(s.remote_put_all(kListing)); }},
      {"remote_write failing at a deletion after a move",
       "CREATE TRIGGER t BEFORE DELETE ON remote WHEN OLD.id = 'c' BEGIN SELECT RAISE(ABORT, 'injected'); "
       "END",
       [](State& s) { return outcome(s.remote_write(kFeedPage)); }},
      {"base_put_all failing at the last item",
       "CREATE TRIGGER t BEFORE INSERT ON base WHEN NEW.rel = 'c' BEGIN SELECT RAISE(ABORT, 'injected'); END",
       [](State& s) { return s.base_put_all("p", kSynced); }},
      {"base_put_all failing to drop an item's other rows",
       "CREATE TRIGGER t BEFORE DELETE ON base WHEN OLD.item_id = 'X' BEGIN SELECT RAISE(ABORT, 'injected'); "
       "END",
       [](State& s) { return s.base_put_all("p", kSynced); }},
      {"base_put failing to drop the item's row at its old rel",
       "CREATE TRIGGER t BEFORE DELETE ON base WHEN OLD.item_id = 'M' BEGIN SELECT RAISE(ABORT, 'injected'); "
       "END",
       [](State& s) { return s.base_put("p", item("new", "M")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store store;
    seed(store.st());
    const Rows before = store.raw->dump();

    store.raw->exec(c.trigger);
    auto r = c.op(store.st());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "injected");
    EXPECT_EQ(store.raw->dump(), before);

    // Inside an open batch that goes on and commits, the failed one still leaves nothing.
    {
      auto outer = store.st().batch();
      ASSERT_TRUE(outer);
      ASSERT_FALSE(c.op(store.st()));
      ASSERT_TRUE(outer->commit());
    }
    EXPECT_EQ(store.raw->dump(), before);

    // The store goes on: the single forms still commit, and the batch does once the fault is gone.
    ASSERT_TRUE(store.st().set_meta("after", "1"));
    EXPECT_EQ(store.raw->one("SELECT value FROM meta WHERE key = 'after'"), "1");
    store.raw->exec("DROP TRIGGER t");
    auto again = c.op(store.st());
    EXPECT_TRUE(again) << again.error().display();
    EXPECT_NE(store.raw->dump(), before);
  }
}

// Operations inside an open batch last only with its commit; a batch opened inside joins it, and
// one dropped inside undoes only its own.
TEST(StateBatch, OpenBatchHoldsEveryOperationUntilCommit) {
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "dropped");
    Store store;
    seed(store.st());
    const Rows before = store.raw->dump();
    {
      auto batch = store.st().batch();
      ASSERT_TRUE(batch) << batch.error().display();
      ASSERT_TRUE(store.st().remote_delete_under("/A"));
      ASSERT_TRUE(store.st().remote_put_all(kListing));
      ASSERT_TRUE(store.st().set_meta("cursor", "c1"));
      {
        auto inner = store.st().batch();
        ASSERT_TRUE(inner);
        ASSERT_TRUE(store.st().base_delete_under("p", "a"));
        ASSERT_TRUE(inner->commit());  // joined: nothing is written yet
      }
      {
        auto dropped = store.st().batch();
        ASSERT_TRUE(dropped);
        ASSERT_TRUE(store.st().set_meta("dropped", "1"));
      }
      if (commit) {
        ASSERT_TRUE(batch->commit());
      }
    }
    if (commit) {
      EXPECT_NE(store.raw->dump(), before);
      EXPECT_EQ(store.raw->one("SELECT value FROM meta WHERE key = 'cursor'"), "c1");
      EXPECT_EQ(store.raw->one("SELECT COUNT(*) FROM base WHERE rel LIKE 'a%'"), "0");
      EXPECT_EQ(store.raw->one("SELECT COUNT(*) FROM meta WHERE key = 'dropped'"), "0");
    } else {
      EXPECT_EQ(store.raw->dump(), before);
    }
    // Single operations commit by themselves again.
    ASSERT_TRUE(store.st().set_meta("after", "1"));
    EXPECT_EQ(store.raw->one("SELECT value FROM meta WHERE key = 'after'"), "1");
  }
}

// A kept statement holds no read open between calls, even a lookup that stopped after its first
// row: another connection can still write and checkpoint the whole log.
TEST(StateBatch, KeptStatementsHoldNoReadBetweenCalls) {
  Store store;
  seed(store.st());
  ASSERT_TRUE(store.st().base_put("q", item("one", "S")));
  ASSERT_TRUE(store.st().base_put("q", item("two", "S2")));
  store.raw->exec("UPDATE base SET item_id = 'S' WHERE pair = 'q'");  // two rows answer the lookup

  ASSERT_TRUE(store.st().base_by_item("q", "S"));
  ASSERT_TRUE(store.st().remote_get("A"));
  ASSERT_TRUE(store.st().remote_under("/", ""));
  store.raw->exec("INSERT INTO meta VALUES ('k', 'v')");
  EXPECT_EQ(store.raw->one("PRAGMA wal_checkpoint(TRUNCATE)"), "0|0|0");
  // And the store sees what the other connection wrote.
  EXPECT_EQ(store.st().meta("k"), "v");
}

}  // namespace
}  // namespace vesk
