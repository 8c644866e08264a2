/*
 * Checks the state store against a real SQLite file, and a few pieces of the SQLite layer below it
 * against in-memory databases. The fixture opens the store first and then a plain connection on
 * the same file, so a test acts through the store and checks the rows on disk, or plants odd rows
 * and triggers that the store must cope with. Many tests are tables of cases run on one file, so
 * they clear and reseed their rows before each case. After each fixture test the file is checked
 * for integrity. Some tests also read SQLite's query plans, so that a lookup that slides into a
 * full scan fails here.
 */
#include "state.hpp"

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"
#include "support/state_rows.hpp"

#include "state/sqlite.hpp"
#include "state/statements.hpp"
#include "util/log.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::entry;
using test::item;
using test::Raw;
using test::Rows;
using Problems = std::vector<std::pair<std::string, std::string>>;

using TempDir = test::ScratchDir;

// Collects the store's log lines for the duration of a test.
class StateErrorCapture {
 public:
  // The sink captures this, so the object has to stay where it is for as long as the sink is
  // installed. The filter keeps error lines of the store's own log target, so other logging cannot
  // upset a test that counts lines.
  StateErrorCapture() {
    log::set_sink([this](log::Level level, std::string_view target, std::string_view message) {
      std::lock_guard lock(mu_);
      if (level == log::Level::Error && target == "vesk_sync_core::state") lines_.emplace_back(message);
    });
  }
  // Passing nullptr takes the sink out before the members it writes to are destroyed.
  ~StateErrorCapture() { log::set_sink(nullptr); }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    // The exchange leaves the list empty, so a call gives just the lines logged since the call
    // before. DatabaseErrorsAreNotSilent depends on that when it expects exactly one line after
    // each lookup.
    return std::exchange(lines_, {});
  }

 private:
  // Guards lines_, which the sink fills on whichever thread logs while take() empties it on the
  // test's thread.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Turns each element into a string with f and sorts the strings, so a comparison does not depend
// on the order the store lists rows in. The order is by bytes: "a.txt" comes before "a/b", which
// comes before "ab", because '.' is 0x2e, '/' is 0x2f and 'b' is 0x62. Expected lists have to be
// written in that order.
template <class T, class F>
std::vector<std::string> sorted(const std::vector<T>& v, F f) {
  std::vector<std::string> out;
  for (const auto& x : v) out.push_back(f(x));
  std::sort(out.begin(), out.end());
  return out;
}

// Gives a test a fresh file with two connections to it: state_ is the store under test, raw_ reads
// and writes the same tables with plain SQL. What raw_ reads has been committed by the store, so a
// change left in an open transaction would show up as missing rows.
class StateTest : public ::testing::Test {
 protected:
  // The store opens first, so it is the store that creates the file and its schema, and raw_ then
  // connects to a finished database.
  void SetUp() override {
    file_ = dir_.root() / "state.db";
    auto s = State::open(file_);
    ASSERT_TRUE(s) << s.error().display();
    state_.emplace(std::move(*s));
    raw_.emplace(file_);
  }

  void TearDown() override {
    // Whatever a test did, the file stays sound and every pair id stays text.
    EXPECT_EQ(raw_->one("PRAGMA integrity_check"), "ok");
    // DatabaseErrorsAreNotSilent drops the base table, and the query below would then fail for
    // want of a table, so the check is made only where the table still exists.
    if (raw_->one("SELECT count(*) FROM sqlite_master WHERE name = 'base'") == "1") {
      EXPECT_EQ(raw_->one("SELECT count(*) FROM base WHERE typeof(pair) != 'text'"), "0");
    }
  }

  State& st() { return *state_; }
  Raw& raw() { return *raw_; }

  // Puts the entries one after the other through the store itself, so their order counts: a later
  // entry can evict or move an earlier one. The assertion returns from this helper and not from
  // the calling test, which is marked as failed but goes on.
  void seed_remote(const std::vector<Entry>& entries) {
    for (const auto& e : entries) ASSERT_TRUE(st().remote_put(e)) << e.id;
  }
  void seed_base(const std::string& pair, const std::vector<BaseItem>& items) {
    for (const auto& b : items) ASSERT_TRUE(st().base_put(pair, b)) << b.rel;
  }
  // Gives one string per row, with the columns joined by '|', as in "n|/n|file|e". Size, mtime and
  // hash are left out, so a test that cares about those has to read them itself.
  Rows remote_rows() { return raw().rows("SELECT id, path, kind, etag FROM remote ORDER BY id"); }
  // The pair id is pasted into the SQL text, so it must not hold a quote; the tests use plain ids
  // such as "p" and "q".
  Rows base_rels(const std::string& pair) {
    return raw().rows("SELECT rel || '=' || item_id FROM base WHERE pair = '" + pair + "' ORDER BY rel");
  }

  // Members are destroyed in reverse order of declaration, so both connections are closed before
  // the folder object goes. Keep the folder first.
  TempDir dir_;
  fs::path file_;
  // Optional because State comes from State::open in SetUp, and because the reopening test
  // destroys it and puts a second one in its place.
  std::optional<State> state_;
  std::optional<Raw> raw_;
};

// ---------------------------------------------------------------- opening

TEST_F(StateTest, NewFileHasTheSchemaInWalModeAndIsPrivate) {
  // SQLite's own objects, such as the automatic indexes behind text primary keys, have names that
  // begin with "sqlite_", and the filter leaves them out. A new table, index or trigger in the
  // schema has to be added to this list.
  EXPECT_EQ(raw().rows("SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY 1"),
            (Rows{"index base_conflict", "index base_file", "index base_hash", "index base_item", "index hashes_hash", "index remote_path",
                  "table base", "table hashes", "table meta", "table problems", "table remote", "table uploads",
                  "trigger base_one_row_per_item", "trigger base_one_row_per_item_moved"}));
  for (const char* t : {"meta", "remote", "base", "problems", "uploads", "hashes"}) {
    EXPECT_EQ(raw().one(std::string("SELECT count(*) FROM ") + t), "0") << t;
  }
  EXPECT_EQ(raw().one("PRAGMA journal_mode"), "wal");

  // A write goes first so that the log and shared-memory files are sure to exist when their modes
  // are read.
  ASSERT_TRUE(st().set_meta("k", "v"));
  for (const char* name : {"state.db", "state.db-wal", "state.db-shm"}) {
    struct stat sb {};
    ASSERT_EQ(::stat((dir_.root() / name).c_str(), &sb), 0) << name;
    // The mask drops the file type bits and keeps the permissions; 0600 is read and write for the
    // owner and nothing for group or others. The log file counts as much as the database, since it
    // holds recently written rows.
    EXPECT_EQ(sb.st_mode & 0777, 0600u) << name;
  }
}

// The file's format: every column (name, declared type, "!" for NOT NULL, "=" default, "#" key
// position) and every index (columns, unique, partial condition).
TEST_F(StateTest, FileFormat) {
  struct Table {
    const char* name;
    const char* columns;
  };
  // To read an entry: "pair TEXT!#1" is a NOT NULL text column that comes first in the primary
  // key, and "local_only INTEGER!=0" is a NOT NULL integer with default 0, not a comparison. "id
  // TEXT#1" has no "!" because SQLite does not report NOT NULL for a primary key column that was
  // declared without it.
  const Table tables[] = {
      {"meta", "key TEXT#1, value TEXT!"},
      {"remote", "id TEXT#1, path TEXT!, kind TEXT!, size INTEGER!, mtime INTEGER!, etag TEXT!, hash TEXT"},
      {"base",
       "pair TEXT!#1, rel TEXT!#2, kind TEXT!, item_id TEXT!, etag TEXT!, hash TEXT, size INTEGER!, mtime INTEGER!, "
       "file_id TEXT, conflict_id TEXT, local_only INTEGER!=0"},
      {"problems", "pair TEXT!#1, rel TEXT!#2, reason TEXT!, at INTEGER!"},
      {"uploads", "pair TEXT!#1, rel TEXT!#2, upload_id TEXT!, hash TEXT!, size INTEGER!"},
      {"hashes", "pair TEXT!#1, rel TEXT!#2, size INTEGER!, mtime INTEGER!, hash TEXT!"},
  };
  for (const auto& t : tables) {
    // The inner select keeps the columns in the order of their position, so a column added in the
    // middle or moved changes the string as surely as a changed type does.
    EXPECT_EQ(raw().one(std::string("SELECT group_concat(name || ' ' || type || iif(\"notnull\", '!', '') || "
                                     "ifnull('=' || dflt_value, '') || iif(pk, '#' || pk, ''), ', ') "
                                     "FROM (SELECT * FROM pragma_table_info('") +
                        t.name + "') ORDER BY cid)"),
              t.columns)
        << t.name;
  }
  // Origin 'c' stands for indexes made by CREATE INDEX, which leaves out those SQLite builds for
  // primary keys. The inner select lists the columns by their place in the index, since (pair,rel)
  // and (rel,pair) serve different lookups.
  EXPECT_EQ(raw().rows("SELECT l.name || ' ON ' || m.name || '(' || (SELECT group_concat(name, ',') FROM "
                       "(SELECT name FROM pragma_index_info(l.name) ORDER BY seqno)) || ')' || "
                       "iif(l.\"unique\", ' unique', '') || iif(l.partial, ' partial', '') "
                       "FROM sqlite_master m, pragma_index_list(m.name) l WHERE m.type = 'table' "
                       "AND l.origin = 'c' ORDER BY 1"),
            (Rows{"base_conflict ON base(pair,rel,conflict_id) partial", "base_file ON base(pair,file_id)",
                  "base_hash ON base(hash) partial", "base_item ON base(pair,item_id)",
                  "hashes_hash ON hashes(hash) partial", "remote_path ON remote(path)"}));
  // The index list tells only that an index is partial, not on which condition, so the stored SQL
  // is compared word for word. The size limit in it decides which queries may use the index.
  EXPECT_EQ(raw().one("SELECT sql FROM sqlite_master WHERE name = 'base_hash'"),
            "CREATE INDEX base_hash ON base(hash) WHERE hash IS NOT NULL AND size >= 65536");
  EXPECT_EQ(raw().one("SELECT sql FROM sqlite_master WHERE name = 'hashes_hash'"),
            "CREATE INDEX hashes_hash ON hashes(hash) WHERE size >= 65536");
  EXPECT_EQ(raw().one("PRAGMA user_version"), "0");
}

// Fills every optional column of the synced row, and a row in each table, with values that differ
// from one another, so a column lost or swapped on the way to disk and back would show.
TEST_F(StateTest, ReopeningKeepsEveryRow) {
  BaseItem b = item("a/f", "F");
  b.hash = "h1";
  b.file_id = "i1:2";
  b.conflict_id = "c1";
  b.local_only = true;
  Entry e = entry("R", "/Docs/a", ItemKind::Dir);
  e.hash = "rh";
  ASSERT_TRUE(st().remote_put(e));
  ASSERT_TRUE(st().base_put("p", b));
  ASSERT_TRUE(st().set_meta("cursor", "c-42"));
  ASSERT_TRUE(st().problem_set("p", "x", "why", 99));
  ASSERT_TRUE(st().upload_put("p", "a/f", "up1", "h1", 123));
  ASSERT_TRUE(st().hash_put("p", "a/g", 4, 5, "h2"));
  const Rows before = raw().dump();

  // The first store is destroyed before the second opens, so what the second returns has to come
  // from the file and not from statements or values the first one held.
  state_.reset();
  auto again = State::open(file_);
  ASSERT_TRUE(again) << again.error().display();
  state_.emplace(std::move(*again));

  EXPECT_EQ(raw().dump(), before);
  EXPECT_EQ(st().remote_get("R"), e);
  EXPECT_EQ(st().base_get("p", "a/f"), b);
  EXPECT_EQ(st().meta("cursor"), "c-42");
  EXPECT_EQ(st().upload_get("p", "a/f"), (StoredUpload{"up1", "h1", 123}));
  EXPECT_EQ(st().hash_get("p", "a/g", 4, 5), "h2");
  EXPECT_EQ(raw().one("PRAGMA journal_mode"), "wal");
  // The session stored before the reopening is still there to be deleted.
  ASSERT_TRUE(st().upload_delete("p", "a/f"));
  EXPECT_EQ(st().upload_get("p", "a/f"), std::nullopt);
}

TEST(StateOpen, Failures) {
  TempDir dir;
  // Opening creates a missing file but not a missing folder, and the message handed back is
  // SQLite's own.
  auto missing = State::open(dir.root() / "no-such-folder" / "state.db");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "unable to open database file");

  // The explicit length of 9 keeps the bytes after the NUL; without it the string would end at
  // "sta". A C interface given this path would also stop there and create a file named "sta", so
  // the empty folder shows that the path was refused before it got that far. This has to run
  // before the junk file is written.
  auto nul = State::open(dir.root() / std::string("sta\0te.db", 9));
  ASSERT_FALSE(nul);
  EXPECT_TRUE(fs::is_empty(dir.root()));

  // The schema batch fails on its first statement; the error is SQLite's and the file is left alone.
  const fs::path junk = dir.root() / "junk.db";
  // A full 4096 bytes without SQLite's header, so the file counts as neither an empty nor a new
  // database. Its unchanged size and the absence of a log file show that the failed opening wrote
  // nothing.
  const std::string bytes(4096, 'x');
  {
    std::FILE* f = std::fopen(junk.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  auto notdb = State::open(junk);
  ASSERT_FALSE(notdb);
  EXPECT_EQ(notdb.error().display(), "file is not a database");
  EXPECT_EQ(fs::file_size(junk), bytes.size());
  EXPECT_FALSE(fs::exists(dir.root() / "junk.db-wal"));
}

// ---------------------------------------------------------------- server rows

// Each case also through remote_put_in_place: it writes the same rows when nothing has to make
// way, and otherwise nothing at all.
TEST_F(StateTest, RemotePut) {
  // The field returns is the path the item had before the put, or none for an id not yet stored.
  // The field in_place tells whether remote_put_in_place accepts the entry: true for a new id at a
  // free path and for an id that stays at its path, false where a row would have to move or go.
  struct Case {
    const char* name;
    std::vector<Entry> seed;
    Entry put;
    std::optional<std::string> returns;
    Rows rows;  // id|path|kind|etag
    bool in_place = false;
  };
  const ItemKind F = ItemKind::File, D = ItemKind::Dir;
  // A move rewrites the start of each path below the old place: with A going from /A to /B,
  // "/A/x/y" becomes "/B" plus "/x/y", while "/AB/z" stays because it does not begin with "/A/".
  // Whether contents move depends on the stored kind and not on the new one, which is why a stored
  // folder now called a file still takes x along and a stored file now called a folder takes
  // nothing.
  const Case cases[] = {
      {"new id at a free path", {}, entry("n", "/n"), std::nullopt, {"n|/n|file|e"}, true},
      {"new id beside a sibling sharing the prefix",
       {entry("s", "/nn"), entry("d", "/n/x")},
       entry("n", "/n"),
       std::nullopt,
       {"d|/n/x|file|e", "n|/n|file|e", "s|/nn|file|e"},
       true},
      {"new id evicts the other item at its path with everything below it",
       {entry("o", "/P", D), entry("c", "/P/c"), entry("s", "/PS")},
       entry("n", "/P"),
       std::nullopt,
       {"n|/P|file|e", "s|/PS|file|e"}},
      {"folder move takes its subtree, not a sibling sharing the prefix",
       {entry("A", "/A", D), entry("x", "/A/x", D), entry("y", "/A/x/y"), entry("z", "/AB/z")},
       entry("A", "/B", D),
       "/A",
       {"A|/B|dir|e", "x|/B/x|dir|e", "y|/B/x/y|file|e", "z|/AB/z|file|e"}},
      {"file move rewrites only its own row",
       {entry("f", "/f", F), entry("u", "/f/u")},
       entry("f", "/g"),
       "/f",
       {"f|/g|file|e", "u|/f/u|file|e"}},
      {"same path updates in place",
       {entry("A", "/A", D), entry("x", "/A/x")},
       entry("A", "/A", D, "e2"),
       "/A",
       {"A|/A|dir|e2", "x|/A/x|file|e"},
       true},
      {"same path, now called a file, keeps what lies below",
       {entry("A", "/A", D), entry("x", "/A/x")},
       entry("A", "/A", F, "e2"),
       "/A",
       {"A|/A|file|e2", "x|/A/x|file|e"},
       true},
      {"stored folder now called a file still moves its contents",
       {entry("A", "/A", D), entry("x", "/A/x")},
       entry("A", "/B", F),
       "/A",
       {"A|/B|file|e", "x|/B/x|file|e"}},
      {"stored file now called a folder moves nothing",
       {entry("f", "/f", F), entry("u", "/f/u")},
       entry("f", "/g", D),
       "/f",
       {"f|/g|dir|e", "u|/f/u|file|e"}},
      {"folder moved onto another item's path evicts it",
       {entry("A", "/A", D), entry("B", "/B", D), entry("x", "/A/x")},
       entry("A", "/B", D),
       "/A",
       {"A|/B|dir|e", "x|/B/x|file|e"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(st().remote_clear());
    seed_remote(c.seed);
    const Rows seeded = remote_rows();
    auto r = st().remote_put(c.put);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, c.returns);
    EXPECT_EQ(remote_rows(), c.rows);

    // The put above has already changed the rows, so the same seed is laid down again for the
    // in-place form to start from the same point.
    ASSERT_TRUE(st().remote_clear());
    seed_remote(c.seed);
    auto in_place = st().remote_put_in_place(c.put);
    ASSERT_TRUE(in_place) << in_place.error().display();
    EXPECT_EQ(*in_place, c.in_place);
    // A refusal is not an error: the call succeeds with false, and the rows must equal the seed,
    // with no partial change.
    EXPECT_EQ(remote_rows(), c.in_place ? c.rows : seeded);
  }
}

TEST_F(StateTest, RemoteRowsReadBack) {
  Entry big = entry("big", "/Docs/big.bin");
  // This size does not fit a signed 64-bit column, so it is stored under the same bits as a
  // negative number: 2^63 + 5 becomes -9223372036854775803. Reading it back as unsigned gives the
  // first value again, which the size check further down confirms.
  big.size = (std::uint64_t{1} << 63) + 5;
  big.hash = "abc";
  big.parent_id = "parent";  // not stored
  ASSERT_TRUE(st().remote_put(big));
  EXPECT_EQ(raw().one("SELECT size FROM remote WHERE id = 'big'"), std::to_string(std::int64_t(big.size)));

  auto got = st().remote_at("/Docs/big.bin");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size, big.size);
  EXPECT_EQ(got->hash, "abc");
  // The table has no column for the name; it is the part of the path after the last slash. That
  // gives "big.bin" here and an empty name for the path "/Docs/" below.
  EXPECT_EQ(got->name, "big.bin");
  EXPECT_EQ(got->parent_id, std::nullopt);

  // Planted with plain SQL to get kinds the helpers do not produce. Both 'DIR' and 'x' read back
  // as a file, so the kind is matched with regard to case and an unknown one does not make the row
  // unreadable.
  raw().exec("INSERT INTO remote VALUES ('k1', '/Docs/K', 'DIR', 0, 0, 'e', NULL), ('k2', '/Docs/', 'x', 0, 0, 'e', NULL)");
  EXPECT_EQ(st().remote_get("k1")->kind, ItemKind::File);
  EXPECT_EQ(st().remote_get("k2")->name, "");
  EXPECT_EQ(st().remote_get("nope"), std::nullopt);
  EXPECT_EQ(st().remote_at("/Docs"), std::nullopt);
}

TEST_F(StateTest, RemoteDelete) {
  // The row y lies two levels down and its direct folder "/Docs/a/b" has no row. It must still go
  // with D, so deletion has to work by path prefix and not by walking from parent to child. The
  // sibling "/Docs/ab" shares the letters but not the slash, and stays.
  seed_remote({entry("D", "/Docs/a", ItemKind::Dir), entry("x", "/Docs/a/x"), entry("y", "/Docs/a/b/y"),
               entry("s", "/Docs/ab")});
  auto none = st().remote_delete("unknown");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_EQ(remote_rows().size(), 4u);

  auto gone = st().remote_delete("D");
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, "/Docs/a");
  EXPECT_EQ(remote_rows(), (Rows{"s|/Docs/ab|file|e"}));

  seed_remote({entry("D", "/Docs/a", ItemKind::Dir), entry("x", "/Docs/a/x")});
  // Takes a path instead of an id, and removes the row at that path as well as those below it.
  ASSERT_TRUE(st().remote_delete_under("/Docs/a"));
  EXPECT_EQ(remote_rows(), (Rows{"s|/Docs/ab|file|e"}));
}

// ---------------------------------------------------------------- the server tree stays a tree

// The server rows by id, and the paths whose parent has no row ("/" and top-level paths always
// have theirs).
struct Tree {
  std::map<std::string, std::string> path_of;  // id -> path
  std::vector<std::string> paths_twice;
  std::set<std::string> orphans;  // ids

  // Gives "/a" for "/a/b", and "/" for "/a", for "/" itself and for a text without a slash. The
  // top is thus its own parent, and the walk in tree_of leaves it out of the orphans.
  static std::string parent(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
};

// Reads the whole table into a Tree. Each row is split at its first '|', so an id must not hold
// that character, while a path may.
Tree tree_of(Raw& raw) {
  Tree t;
  std::map<std::string, int> at;
  for (const auto& row : raw.rows("SELECT id || '|' || path FROM remote")) {
    auto bar = row.find('|');
    t.path_of.emplace(row.substr(0, bar), row.substr(bar + 1));
    // Comparing with exactly 2 lists a doubled path once, at its second row; a third row at the
    // same path adds nothing.
    if (++at[row.substr(bar + 1)] == 2) t.paths_twice.push_back(row.substr(bar + 1));
  }
  // A second pass, because rows come in no set order: a child may be read before its parent, so
  // parents can be looked up only once every path is known.
  for (const auto& [id, path] : t.path_of) {
    auto parent = Tree::parent(path);
    if (parent != "/" && !at.contains(parent)) t.orphans.insert(id);
  }
  return t;
}

// One row per path, and a step leaves no row without its parent, except the item it put (whose
// folder the server names in a later change) and rows that had none before.
void expect_still_a_tree(const Tree& before, const Tree& after, const std::string& put_id) {
  EXPECT_EQ(after.paths_twice, std::vector<std::string>{});
  for (const auto& id : after.orphans)
    EXPECT_TRUE(id == put_id || before.orphans.contains(id)) << id << " at " << after.path_of.at(id) << " lost its parent";
}

// One change to the server rows. The kind tells which of the other two members counts; the helpers
// below leave the unused one at its default.
struct TreeStep {
  enum Kind { Put, DeleteUnder } kind;
  Entry entry;       // Put
  std::string path;  // DeleteUnder
};

TreeStep put(Entry e) { return {TreeStep::Put, std::move(e), {}}; }
TreeStep delete_under(std::string path) { return {TreeStep::DeleteUnder, {}, std::move(path)}; }

TEST_F(StateTest, ServerRowsStayATree) {
  struct Case {
    const char* name;
    std::vector<TreeStep> steps;
    Rows rows;  // id|path at the end
  };
  const ItemKind D = ItemKind::Dir;
  // In the first case c goes from "/a/c" to "/a/b" plus "/c", and "/a" is left without a row,
  // which is allowed because X is the item just put. In the second, Y already sits at X's new
  // place "/a/b" but is also part of what X carries, so it is not evicted: it lands at "/a/b/b"
  // and z at "/a/b/b/z", until W fills the gap at "/a".
  const Case cases[] = {
      {"folder moved into a folder below its old place",
       {put(entry("X", "/a", D)), put(entry("c", "/a/c")), put(entry("X", "/a/b", D))},
       {"X|/a/b", "c|/a/b/c"}},
      {"folder moved onto the place of its own subfolder",
       {put(entry("X", "/a", D)), put(entry("Y", "/a/b", D)), put(entry("z", "/a/b/z")), put(entry("X", "/a/b", D)),
        put(entry("W", "/a", D))},
       {"W|/a", "X|/a/b", "Y|/a/b/b", "z|/a/b/b/z"}},
      {"folder moved onto a place still holding another folder's rows",
       {put(entry("Z", "/b", D)), put(entry("Y", "/b/a")), put(entry("X", "/a", D)), put(entry("C", "/a/a")),
        put(entry("X", "/b", D))},
       {"C|/b/a", "X|/b"}},
      {"folder moved up onto its old parent's place",
       {put(entry("P", "/p", D)), put(entry("X", "/p/x", D)), put(entry("c", "/p/x/c")), put(entry("s", "/p/s")),
        put(entry("X", "/p", D))},
       {"X|/p", "c|/p/c"}},
      {"a row left where a moving row lands makes way",
       {put(entry("q", "/b/k")), put(entry("X", "/a", D)), put(entry("k", "/a/k")), put(entry("X", "/b", D))},
       {"X|/b", "k|/b/k"}},
      {"rows put below the new place before the folder's own move stay",
       {put(entry("X", "/a", D)), put(entry("c", "/a/c")), put(entry("c", "/b/c")), put(entry("X", "/b", D))},
       {"X|/b", "c|/b/c"}},
      {"a file in a folder's place takes the folder's subtree",
       {put(entry("Z", "/z", D)), put(entry("y", "/z/y")), put(entry("f", "/z")), delete_under("/nothing")},
       {"f|/z"}},
      {"deleting a subtree leaves the siblings sharing its prefix",
       {put(entry("a", "/a", D)), put(entry("b", "/a/b")), put(entry("ab", "/ab")), delete_under("/a")},
       {"ab|/ab"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(st().remote_clear());
    for (const auto& step : c.steps) {
      // Taken anew before each step, so a row that was already without its parent is not blamed on
      // the step that follows.
      Tree before = tree_of(raw());
      if (step.kind == TreeStep::Put) {
        auto r = st().remote_put(step.entry);
        ASSERT_TRUE(r) << r.error().display();
      } else {
        ASSERT_TRUE(st().remote_delete_under(step.path));
      }
      // A deletion passes an empty id, which matches none of the seeded items, so it gets no
      // allowance for a newly orphaned row.
      expect_still_a_tree(before, tree_of(raw()), step.kind == TreeStep::Put ? step.entry.id : "");
    }
    EXPECT_EQ(raw().rows("SELECT id || '|' || path FROM remote ORDER BY id"), c.rows);
  }
}

// SQLite's text functions stop at a NUL: such a path would slip out of the subtree rules.
TEST_F(StateTest, ServerPathsHoldingNulAreRefused) {
  // Rows at the place that the cut-off paths would name: "/a\0b/c" read up to its NUL is "/a", so
  // a put or deletion let through could hit a or b.
  seed_remote({entry("a", "/a", ItemKind::Dir), entry("b", "/a/b")});
  const Rows rows = remote_rows();
  EXPECT_FALSE(st().remote_put(entry("n", std::string("/a\0b/c", 6))));
  EXPECT_FALSE(st().remote_put(entry("a", std::string("/x\0", 3), ItemKind::Dir)));
  EXPECT_FALSE(st().remote_put_in_place(entry("n", std::string("/a\0b/c", 6))));
  // The first entry is valid on its own. The batch must still store nothing, so m must not appear
  // in the rows compared at the end.
  const Entry both[] = {entry("m", "/m"), entry("n", std::string("/m\0n", 4))};
  EXPECT_FALSE(st().remote_put_all(both));
  EXPECT_FALSE(st().remote_delete_under(std::string("/a\0b", 4)));
  EXPECT_EQ(remote_rows(), rows);
}

// Random sequences of the changes a feed can bring, in any order: after each, one row per path,
// no row newly without its parent, the put item where it was put with its old folder's rows
// below it, and nothing outside the places touched changed. VESK_STATE_TREE_RUNS=N runs more.
TEST_F(StateTest, RandomServerChangesKeepATree) {
  std::size_t runs = 40;
  if (const char* env = std::getenv("VESK_STATE_TREE_RUNS")) runs = std::stoull(env);
  const std::vector<std::string> names = {"a", "b"};
  for (std::size_t run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // The run number is the seed, so a run that fails goes through the same steps again when
    // repeated with the same standard library.
    std::mt19937 random(static_cast<std::uint32_t>(run));
    // Gives a number from 0 to n - 1. The argument must be at least 1, because n - 1 is unsigned
    // and would wrap round for 0.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    // One to three levels of two names make 2 + 4 + 8 = 14 possible paths. With the eight ids used
    // below, that small space makes moves, evictions and overlaps come up often within 30 steps.
    auto random_path = [&] {
      std::string p;
      for (std::size_t depth = 1 + pick(3); depth > 0; --depth) p += "/" + names[pick(names.size())];
      return p;
    };
    ASSERT_TRUE(st().remote_clear());
    std::string trace;
    for (int step = 0; step < 30; ++step) {
      const Tree before = tree_of(raw());
      // The kind is read from the first letter of the id, so an item keeps its kind throughout a
      // run without any further record.
      const auto kind_of = [&](const std::string& id) { return id[0] == 'd' ? ItemKind::Dir : ItemKind::File; };
      // Returns a pointer to a key inside before, valid as long as that snapshot lives, or nullptr
      // where no row has the path.
      const auto row_at = [&](const std::string& path) -> const std::string* {
        for (const auto& [id, p] : before.path_of)
          if (p == path) return &id;
        return nullptr;
      };
      const auto under = [](const std::string& path, const std::string& top) {
        return path == top || path.starts_with(top + "/");
      };
      // Draws 0 to 6 put an item and draws 7 to 9 delete a subtree, so rows build up faster than
      // they are cleared away.
      const std::size_t op = pick(10);
      if (op < 7) {
        // Every id keeps its kind, no item lies below a file: what a server's changes, however
        // reordered, can hold.
        const std::string id = (pick(2) == 0 ? "d" : "f") + std::to_string(pick(4));
        const std::string path = random_path();
        const std::string* parent_row = row_at(Tree::parent(path));
        // A step that no server could send is skipped and still counts toward the 30. It is not
        // added to the trace, which therefore lists just the changes that were made.
        if (parent_row && kind_of(*parent_row) == ItemKind::File) continue;
        if (kind_of(id) == ItemKind::File &&
            std::ranges::any_of(before.path_of, [&](const auto& r) { return r.second.starts_with(path + "/"); }))
          continue;
        // The trace grows over the whole run, so a failure prints every change that led up to it,
        // ready to be turned into a fixed case.
        trace += " put " + id + " " + path;
        SCOPED_TRACE(trace);
        auto r = st().remote_put(entry(id, path, kind_of(id)));
        ASSERT_TRUE(r) << r.error().display();
        const Tree after = tree_of(raw());
        expect_still_a_tree(before, after, id);
        ASSERT_TRUE(after.path_of.contains(id));
        EXPECT_EQ(after.path_of.at(id), path);
        const auto prior = before.path_of.find(id);
        // True only for a folder already stored at a different path. A new folder, or one put
        // again where it is, must leave the other rows' paths alone.
        const bool moves_folder = prior != before.path_of.end() && prior->second != path && kind_of(id) == ItemKind::Dir;
        for (const auto& [other, was] : before.path_of) {
          if (other == id) continue;
          auto now = after.path_of.find(other);
          // This test has to come before the one for the new place, because a row can fall under
          // both. When a folder goes from "/a" to "/a/b", a row at "/a/b/x" lies at the new place
          // too, yet it must be carried along to "/a/b/b/x".
          if (moves_folder && was.starts_with(prior->second + "/")) {
            ASSERT_NE(now, after.path_of.end()) << other << " moving from " << was << " went";
            EXPECT_EQ(now->second, path + was.substr(prior->second.size()));
          } else if (under(was, path)) {
            // A row already at or below the new place may go or stay, depending on whether
            // something else held that place. If it stays, it must not have changed its path.
            if (now != after.path_of.end()) {
              EXPECT_EQ(now->second, was);
            }
          } else if (now == after.path_of.end()) {
            // Only a row where a moving row lands makes way outside the new place.
            ASSERT_TRUE(moves_folder) << other << " at " << was << " went";
            bool landed_on = std::ranges::any_of(before.path_of, [&](const auto& r) {
              return r.first != id && r.second.starts_with(prior->second + "/") &&
                     path + r.second.substr(prior->second.size()) == was;
            });
            EXPECT_TRUE(landed_on) << other << " at " << was << " went";
          } else {
            EXPECT_EQ(now->second, was) << other;
          }
        }
      } else {
        const std::string path = random_path();
        trace += " delete under " + path;
        SCOPED_TRACE(trace);
        ASSERT_TRUE(st().remote_delete_under(path));
        const Tree after = tree_of(raw());
        expect_still_a_tree(before, after, "");
        // Both directions are checked: what lay in the subtree is gone, and every other row is
        // still there at its old path.
        for (const auto& [id, was] : before.path_of) {
          if (under(was, path)) {
            EXPECT_FALSE(after.path_of.contains(id)) << id;
          } else {
            EXPECT_TRUE(after.path_of.contains(id) && after.path_of.at(id) == was) << id;
          }
        }
      }
      // Later steps would build on rows that are already wrong, so the test ends at the first
      // failure instead of burying it.
      if (HasFailure()) return;
    }
  }
}

// Sorted rels, with a slash added to folders so that one string shows both place and kind. The
// folder asked about has the empty rel and so appears as "/". A failed result marks the test and
// gives an empty list.
Rows rels(const Result<std::vector<RemoteItem>>& r) {
  EXPECT_TRUE(r) << r.error().display();
  if (!r) return {};
  return sorted(*r, [](const RemoteItem& i) { return i.rel + (i.is_dir ? "/" : ""); });
}

TEST_F(StateTest, RemoteUnderKeepsToTheSubtree) {
  seed_remote({entry("r", "/Docs", ItemKind::Dir), entry("a", "/Docs/a", ItemKind::Dir), entry("b", "/Docs/a/b"),
               entry("ab", "/Docs/ab"), entry("d2", "/Docs2/x"), entry("t", "/Docs/")});
  // The "/" is the folder /Docs itself, and the empty string is the file stored at the odd path
  // "/Docs/", whose rel is empty as well. "/Docs2/x" shares the prefix without the slash and must
  // not appear.
  EXPECT_EQ(rels(st().remote_under("/Docs", "")), (Rows{"", "/", "a/", "a/b", "ab"}));
  EXPECT_EQ(rels(st().remote_under("/Docs/", "")), (Rows{"", "/", "a/", "a/b", "ab"}));
  // Rels stay relative to the root given first, not to the narrower place: the folder asked for
  // comes back as "a/" and not as "/".
  EXPECT_EQ(rels(st().remote_under("/Docs", "a")), (Rows{"a/", "a/b"}));
  EXPECT_EQ(rels(st().remote_under("/Docs", "zz")), Rows{});

  auto items = st().remote_under("/Docs", "a/b");
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ(items->front(), (RemoteItem{"b", "a/b", "e", std::nullopt, 10, 1000, false}));

  // Read for every folder a pass looks at: only the subtree's part of the path index is read.
  std::string plan;
  // The plan is asked for the same statement text the store uses, and EXPLAIN QUERY PLAN describes
  // it without running it, so its parameters can stay unbound. A range closed at both ends is
  // wanted, since one open at the end would read on through the rest of the index.
  for (const auto& row : raw().rows(std::string("EXPLAIN QUERY PLAN ") + state_sql::kRemoteSelectUnder)) plan += row + "; ";
  EXPECT_NE(plan.find("USING INDEX remote_path (path>? AND path<?)"), std::string::npos) << plan;
}

// Every new server row clears its place first: a listing of many items must not read the whole
// table for each.
TEST_F(StateTest, ClearingAPlaceReadsOnlyThatPlace) {
  std::string plan;
  for (const auto& row : raw().rows(std::string("EXPLAIN QUERY PLAN ") + state_sql::kRemoteEvictPlace)) plan += row + "; ";
  EXPECT_EQ(plan.find("SCAN remote"), std::string::npos) << plan;
  EXPECT_NE(plan.find("USING INDEX remote_path (path>? AND path<?)"), std::string::npos) << plan;
}

// A pair synced with the server's root folder sees (and deletes) everything below "/".
TEST_F(StateTest, RootPairCoversTheWholeServer) {
  seed_remote({entry("root", "/", ItemKind::Dir), entry("a", "/a", ItemKind::Dir), entry("b", "/a/b"),
               entry("ab", "/ab"), entry("d", "/Docs/x")});
  // Three spellings of the top folder that must behave alike. Putting a slash after "/" without
  // care would look for paths that begin with "//" and find none.
  for (const char* root : {"/", "", "//"}) {
    SCOPED_TRACE(root);
    EXPECT_EQ(rels(st().remote_under(root, "")), (Rows{"/", "Docs/x", "a/", "a/b", "ab"}));
    EXPECT_EQ(rels(st().remote_under(root, "a")), (Rows{"a/", "a/b"}));
  }
  ASSERT_TRUE(st().remote_delete_under("/a"));
  // Of the five rows, a and b are gone; the root, "/ab" and "/Docs/x" remain. The next deletion
  // takes the root's own row too.
  EXPECT_EQ(remote_rows().size(), 3u);
  ASSERT_TRUE(st().remote_delete_under("/"));
  EXPECT_EQ(remote_rows(), Rows{});
}

// ---------------------------------------------------------------- synced rows

TEST_F(StateTest, BasePutKeepsOneRowPerItem) {
  seed_base("p", {item("a", "X"), item("c", "Y")});
  seed_base("q", {item("a", "X")});

  // X already has a row at "a" in this pair, and putting it at "b" must drop that row. Pair q
  // holds the same item id and keeps its row, since the rule applies within one pair.
  ASSERT_TRUE(st().base_put("p", item("b", "X")));
  EXPECT_EQ(base_rels("p"), (Rows{"b=X", "c=Y"}));
  EXPECT_EQ(base_rels("q"), (Rows{"a=X"}));

  ASSERT_TRUE(st().base_put("p", item("c", "Z")));  // replaces Y, which then has no row
  EXPECT_EQ(base_rels("p"), (Rows{"b=X", "c=Z"}));
  EXPECT_EQ(st().base_by_item("p", "Y"), std::nullopt);
  EXPECT_EQ(st().base_by_item("p", "X")->rel, "b");
  EXPECT_EQ(st().base_by_item("q", "X")->rel, "a");

  // A row rewritten in place to carry an item held at another rel takes it from there.
  ASSERT_TRUE(st().base_put("p", item("c", "X")));
  EXPECT_EQ(base_rels("p"), (Rows{"c=X"}));
  // Traced in order: d takes X from c, e is written with E, then e is rewritten with X, which
  // replaces E and drops d. One row is left, so the rule has to hold between entries of a single
  // batch and not just against rows stored before it.
  ASSERT_TRUE(st().base_put_all("p", std::vector<BaseItem>{item("d", "X"), item("e", "E"), item("e", "X")}));
  EXPECT_EQ(base_rels("p"), (Rows{"e=X"}));
  EXPECT_EQ(base_rels("q"), (Rows{"a=X"}));
}

TEST_F(StateTest, BaseRowsRoundTrip) {
  BaseItem full = item("f", "F");
  full.hash = "h";
  full.file_id = "i801:2a";
  full.conflict_id = "c9";
  full.local_only = true;
  // The synced size is a signed number, and a negative one has to come back unchanged.
  full.size = -3;
  BaseItem bare = item("d", "D", ItemKind::Dir);
  seed_base("p", {full, bare});

  EXPECT_EQ(raw().one("SELECT local_only FROM base WHERE rel = 'f'"), "1");
  EXPECT_EQ(raw().one("SELECT quote(hash) || quote(file_id) || quote(conflict_id) FROM base WHERE rel = 'd'"),
            "NULLNULLNULL");
  EXPECT_EQ(st().base_get("p", "f"), full);
  EXPECT_EQ(st().base_get("p", "d"), bare);
  EXPECT_EQ(st().base_by_file("p", "i801:2a"), full);
  EXPECT_EQ(st().base_by_file("q", "i801:2a"), std::nullopt);

  // Values the store's own flag and kind would not use: any non-zero flag such as 2 reads as true,
  // and a kind in capitals reads as a file instead of making the row unreadable.
  raw().exec("UPDATE base SET local_only = 2, kind = 'DIR' WHERE rel = 'f'");
  auto odd = st().base_get("p", "f");
  ASSERT_TRUE(odd);
  EXPECT_TRUE(odd->local_only);
  EXPECT_EQ(odd->kind, ItemKind::File);
}

TEST_F(StateTest, BaseSubtrees) {
  // In byte order "a.txt" sorts just before the keys that begin with "a/", and "ab" sorts after
  // them, so the two siblings test both ends of the key range for the subtree of "a".
  const std::vector<BaseItem> rows = {item("a", "1"), item("a/b", "2"), item("a/b/c", "3"), item("ab", "4"),
                                      item("a.txt", "5")};
  seed_base("p", rows);
  seed_base("q", {item("a", "9")});

  struct Case {
    const char* rel;
    Rows under;
  };
  const Case cases[] = {{"", {"a", "a.txt", "a/b", "a/b/c", "ab"}}, {"a", {"a", "a/b", "a/b/c"}},
                        {"a/b", {"a/b", "a/b/c"}},                   {"a/bc", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto got = st().base_under("p", c.rel);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(sorted(*got, [](const BaseItem& b) { return b.rel; }), c.under);
  }

  // A folder's rows are read from the key range of its subtree, not from every row of the pair.
  std::string plan;
  for (const auto& row : raw().rows(std::string("EXPLAIN QUERY PLAN ") + state_sql::kBaseUnderRel)) plan += row + "; ";
  EXPECT_NE(plan.find("(pair=? AND rel>? AND rel<?)"), std::string::npos) << plan;

  ASSERT_TRUE(st().base_delete_under("p", "a"));
  EXPECT_EQ(base_rels("p"), (Rows{"a.txt=5", "ab=4"}));
  // The empty rel stands for the whole pair and not for a single row with an empty name. Pair q
  // shows that it goes no further than that.
  ASSERT_TRUE(st().base_delete_under("p", ""));
  EXPECT_EQ(base_rels("p"), Rows{});
  EXPECT_EQ(base_rels("q"), (Rows{"a=9"}));
}

TEST_F(StateTest, BaseReparent) {
  struct Case {
    const char* name;
    std::vector<BaseItem> seed;
    const char* from;
    const char* to;
    Rows after;
  };
  // A moved rel is the new folder plus what followed the old one: with "a" going to "b", "a/x/y"
  // becomes "b/x/y", and what was at "b" is dropped. The source and the destination can overlap:
  // moving "a/b" to "a" sends "a/b/b" to "a/b", a rel that the moving folder's own row held until
  // then, so the rows must not collide half-way.
  const Case cases[] = {
      {"replaces the destination",
       {item("a", "A"), item("a/x", "X"), item("a/x/y", "Y"), item("b", "B"), item("b/old", "O"), item("ab", "S")},
       "a",
       "b",
       {"ab=S", "b=A", "b/x=X", "b/x/y=Y"}},
      {"into its own parent keeps the rows it moves",
       {item("a", "A"), item("a/c", "C"), item("a/b", "B"), item("a/b/c", "BC"), item("a/bc", "S")},
       "a/b",
       "a",
       {"a=B", "a/c=BC"}},
      {"a nested folder of the same name moves up without a clash",
       {item("a", "A"), item("a/b", "B"), item("a/b/b", "BB"), item("a/b/b/c", "BBC"), item("a/b/c", "BC")},
       "a/b",
       "a",
       {"a=B", "a/b=BB", "a/b/c=BBC", "a/c=BC"}},
      {"into its own child takes the child's rows along below it",
       {item("a", "A"), item("a/b", "B"), item("a/b/c", "C"), item("a/x", "X")},
       "a",
       "a/b",
       {"a/b=A", "a/b/b=B", "a/b/b/c=C", "a/b/x=X"}},
      {"from equal to to changes nothing", {item("a", "A"), item("a/x", "X")}, "a", "a", {"a=A", "a/x=X"}},
      {"the empty from changes nothing", {item("a", "A")}, "", "b", {"a=A"}},
      {"the empty from leaves the rows at its destination",
       {item("a", "A"), item("b", "B"), item("b/x", "X")},
       "",
       "b",
       {"a=A", "b=B", "b/x=X"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(st().base_forget_pair("p"));
    seed_base("p", c.seed);
    // Pair q holds the same rel in every case, so a statement that forgot to name the pair would
    // change this row.
    seed_base("q", {item("a", "Q")});
    auto r = st().base_reparent("p", c.from, c.to);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(base_rels("p"), c.after);
    EXPECT_EQ(base_rels("q"), (Rows{"a=Q"}));
  }
  // The moved row keeps every other column.
  ASSERT_TRUE(st().base_forget_pair("p"));
  BaseItem a = item("a", "A");
  a.hash = "h";
  a.conflict_id = "c";
  seed_base("p", {a});
  ASSERT_TRUE(st().base_reparent("p", "a", "z"));
  // Only the rel is altered in the expected value; the comparison of the whole item then covers
  // all its other columns.
  a.rel = "z";
  EXPECT_EQ(st().base_get("p", "z"), a);
}

TEST_F(StateTest, FileCountAndConflicts) {
  BaseItem c1 = item("b", "1");
  c1.conflict_id = "k1";
  BaseItem c2 = item("a", "2");
  c2.conflict_id = "k2";
  BaseItem c3 = item("z", "3");
  c3.conflict_id = "k3";
  seed_base("p", {c1, c2, item("c", "4"), item("d", "5", ItemKind::Dir), item("e", "6", ItemKind::Dir)});
  // The pair "o" is seeded after "p", and "b" before "a", so the expected order by pair and then
  // rel cannot come about from the order of insertion.
  seed_base("o", {c3});
  // Counts b, a and c; the two folders are left out. A pair without rows gives 0.
  EXPECT_EQ(st().base_file_count("p"), 3);
  EXPECT_EQ(st().base_file_count("none"), 0);
  auto conflicts = st().conflicts();
  ASSERT_TRUE(conflicts);
  EXPECT_EQ(*conflicts, (std::vector<OpenConflict>{{"o", "z", "k3"}, {"p", "a", "k2"}, {"p", "b", "k1"}}));
  // Read at every status publication: it must not walk every synced row of a large pair.
  const Rows plan = raw().rows(std::string("EXPLAIN QUERY PLAN ") + state_sql::kConflicts);
  // A covering index holds every column the query needs, so the table itself is not read, and a
  // single plan step means there is no separate sort.
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_NE(plan[0].find("COVERING INDEX base_conflict"), std::string::npos) << plan[0];
}

// The smallest size the store looks for as a copy source. The tests take sizes from it on either
// side, so that they follow the limit if it changes.
constexpr std::int64_t kCopyable = State::kCopySourceMin;

TEST_F(StateTest, LocalWithHash) {
  for (int i = 0; i < 10; ++i) {
    // Each row needs an item id of its own: with a shared id, the rule of one row per item would
    // leave a single row in each pair.
    BaseItem b = item("f" + std::to_string(i), "I" + std::to_string(i));
    b.hash = "H";
    b.size = kCopyable;
    seed_base(i % 2 ? "p" : "q", {b});
  }
  BaseItem dir = item("dir", "D", ItemKind::Dir);
  dir.hash = "H";
  dir.size = kCopyable;
  seed_base("p", {dir});
  auto ten = st().local_with_hash("H");
  // Ten files across two pairs carry the hash, and the answer stops at eight. The folder seeded
  // with the same hash must not take up one of those places.
  EXPECT_EQ(ten.size(), 8u);
  for (const auto& c : ten) EXPECT_NE(c.rel, "dir");

  // Fingerprints count toward the same limit, and sit beside a synced row of the same rel.
  BaseItem one = item("same", "S");
  one.hash = "K";
  one.size = kCopyable + 1;
  seed_base("p", {one});
  ASSERT_TRUE(st().hash_put("p", "same", kCopyable + 2, 2, "K"));
  // The sizes differ by one so that the two entries can be told apart: kCopyable + 1 is the synced
  // row and kCopyable + 2 the fingerprint. Neither hides the other although they share pair and
  // rel.
  EXPECT_EQ(st().local_with_hash("K"),
            (std::vector<HashedCopy>{{"p", "same", kCopyable + 1, 7}, {"p", "same", kCopyable + 2, 2}}));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(st().hash_put("q", "h" + std::to_string(i), kCopyable, 2, "K"));
  // One synced row and eleven fingerprints now match, twelve in all, so the limit of eight applies
  // to both tables together and not to each.
  EXPECT_EQ(st().local_with_hash("K").size(), 8u);
  EXPECT_EQ(st().local_with_hash("nothing"), std::vector<HashedCopy>{});

  // Smaller contents are never looked for: neither table gives them.
  BaseItem small = item("small", "M");
  small.hash = "L";
  // One byte below the limit, in the synced rows and in the fingerprints alike, so a comparison
  // that is off by one in either table would show.
  small.size = kCopyable - 1;
  seed_base("p", {small});
  ASSERT_TRUE(st().hash_put("p", "small-new", kCopyable - 1, 2, "L"));
  EXPECT_EQ(st().local_with_hash("L"), std::vector<HashedCopy>{});

  // Each side is a lookup in its content index, not a walk over every row.
  const Rows plan = raw().rows(std::string("EXPLAIN QUERY PLAN ") + state_sql::kLocalWithHash);
  // Counts the plan steps that look the hash up by equality in the given index. Exactly one per
  // index is wanted, since the statement reads two tables and either could lose its index without
  // the other.
  const auto uses = [&](const char* index) {
    return std::count_if(plan.begin(), plan.end(), [&](const std::string& step) {
      return step.find(std::string("USING INDEX ") + index + " (hash=?)") != std::string::npos;
    });
  };
  EXPECT_EQ(uses("base_hash"), 1) << testing::PrintToString(plan);
  EXPECT_EQ(uses("hashes_hash"), 1) << testing::PrintToString(plan);
  for (const auto& step : plan) EXPECT_EQ(step.find("SCAN"), std::string::npos) << step;
}

// A file made by an earlier version indexed every content: opening it replaces those indexes
// once, and keeps every row.
TEST(StateOpen, WideContentIndexesOfAnEarlierVersionAreReplaced) {
  TempDir dir;
  const fs::path file = dir.root() / "state.db";
  {
    auto made = State::open(file);
    ASSERT_TRUE(made) << made.error().display();
    BaseItem big = item("big", "B");
    big.hash = "H";
    big.size = kCopyable;
    ASSERT_TRUE(made->base_put("p", big));
    ASSERT_TRUE(made->hash_put("p", "new", kCopyable, 3, "H"));
  }
  {
    Raw raw(file);
    // Puts the wide form of both indexes in place under the same names. The names alone therefore
    // cannot tell an old file from a new one; the definition has to be looked at.
    raw.exec("DROP INDEX base_hash; DROP INDEX hashes_hash;"
             "CREATE INDEX base_hash ON base(hash) WHERE hash IS NOT NULL;"
             "CREATE INDEX hashes_hash ON hashes(hash);");
  }
  // The first opening has to replace the indexes; the second meets the narrow ones and must leave
  // the file with the same definitions, rows and answers.
  for (int opening = 0; opening < 2; ++opening) {
    auto again = State::open(file);
    ASSERT_TRUE(again) << again.error().display();
    Raw raw(file);
    EXPECT_EQ(raw.rows("SELECT sql FROM sqlite_master WHERE name IN ('base_hash', 'hashes_hash') ORDER BY name"),
              (Rows{"CREATE INDEX base_hash ON base(hash) WHERE hash IS NOT NULL AND size >= 65536",
                    "CREATE INDEX hashes_hash ON hashes(hash) WHERE size >= 65536"}));
    EXPECT_EQ(again->local_with_hash("H"),
              (std::vector<HashedCopy>{{"p", "big", kCopyable, 7}, {"p", "new", kCopyable, 3}}));
    EXPECT_EQ(raw.one("PRAGMA integrity_check"), "ok");
  }
}

TEST_F(StateTest, ForgetPairLeavesOthersAndMeta) {
  for (const char* pair : {"p", "q"}) {
    seed_base(pair, {item("a", "A")});
    ASSERT_TRUE(st().problem_set(pair, "a", "r", 1));
    ASSERT_TRUE(st().upload_put(pair, "a", "u", "h", 1));
    ASSERT_TRUE(st().hash_put(pair, "a", 1, 1, "h"));
  }
  // This key has the pair's id in it, yet forgetting the pair must leave it alone: the meta table
  // has no pair column, and its values are managed by key.
  ASSERT_TRUE(st().set_meta("enumerated:p", "/Docs"));
  seed_remote({entry("A", "/Docs/a")});

  ASSERT_TRUE(st().base_forget_pair("p"));
  for (const char* t : {"base", "problems", "uploads", "hashes"}) {
    EXPECT_EQ(raw().rows(std::string("SELECT pair FROM ") + t), (Rows{"q"})) << t;
  }
  EXPECT_EQ(st().meta("enumerated:p"), "/Docs");
  EXPECT_EQ(remote_rows().size(), 1u);
}

// ---------------------------------------------------------------- meta, problems, uploads, fingerprints

TEST_F(StateTest, MetaValues) {
  EXPECT_EQ(st().meta("cursor"), std::nullopt);
  ASSERT_TRUE(st().set_meta("cursor", "1"));
  ASSERT_TRUE(st().set_meta("cursor", "2"));
  EXPECT_EQ(st().meta("cursor"), "2");
  // The second call finds nothing to delete and must still succeed, so a caller need not check
  // first whether the key is there.
  ASSERT_TRUE(st().delete_meta("cursor"));
  ASSERT_TRUE(st().delete_meta("cursor"));
  EXPECT_EQ(st().meta("cursor"), std::nullopt);
  // Values travel as parameters, never as SQL.
  const std::string tricky = "x'); DROP TABLE meta; --";
  // Used as both key and value. If either were pasted into the SQL, the quote would end the text
  // early and the rest would run as a statement.
  ASSERT_TRUE(st().set_meta(tricky, tricky));
  EXPECT_EQ(st().meta(tricky), tricky);
}

TEST_F(StateTest, ProblemsReplace) {
  for (const char* rel : {"a", "a/y", "ab", "b/z"}) ASSERT_TRUE(st().problem_set("p", rel, "old", 1));
  ASSERT_TRUE(st().problem_set("q", "a", "other pair", 1));

  // Clears the problems at "a" and below it, then writes the new list. The repeated "a/x" does not
  // fail on the primary key: the later reason "r1" wins. The rows "ab", "b/z" and the one in pair
  // q lie outside the place and keep their old reason and time.
  ASSERT_TRUE(st().problems_replace("p", "a", {{"a/x", "r0"}, {"a/x", "r1"}}, 50));
  auto all = st().problems();
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<ProblemRow>{
                      {"p", "a/x", "r1", 50}, {"p", "ab", "old", 1}, {"p", "b/z", "old", 1}, {"q", "a", "other pair", 1}}));

  // An empty rel with an empty list clears the whole pair and writes nothing back; pair q keeps
  // its row.
  ASSERT_TRUE(st().problems_replace("p", "", {}, 60));
  EXPECT_EQ(raw().rows("SELECT pair || rel FROM problems"), (Rows{"qa"}));

  // Removes the last row left over, so that the order check below sees just the rows it adds
  // itself.
  ASSERT_TRUE(st().problem_clear("q", "a"));
  // Byte order: upper case sorts before lower case.
  for (const char* rel : {"b", "a", "B", "a/b", "a b"}) ASSERT_TRUE(st().problem_set("p", rel, "r", 2));
  auto order = st().problems();
  ASSERT_TRUE(order);
  Rows got;
  for (const auto& p : *order) got.push_back(p.rel);
  EXPECT_EQ(got, (Rows{"B", "a", "a b", "a/b", "b"}));
}

TEST_F(StateTest, UploadSessions) {
  EXPECT_EQ(st().upload_get("p", "f"), std::nullopt);
  ASSERT_TRUE(st().upload_put("p", "f", "u1", "h1", 10));
  // A second session for the same file replaces the first in full, so the id, hash and size that
  // are read back belong together.
  ASSERT_TRUE(st().upload_put("p", "f", "u2", "h2", 20));
  EXPECT_EQ(st().upload_get("p", "f"), (StoredUpload{"u2", "h2", 20}));
  EXPECT_EQ(st().upload_get("q", "f"), std::nullopt);
  ASSERT_TRUE(st().upload_delete("p", "f"));
  EXPECT_EQ(st().upload_get("p", "f"), std::nullopt);
}

TEST_F(StateTest, FingerprintValidOnlyAtTheSameSizeAndTime) {
  EXPECT_FALSE(st().hash_any("p"));
  ASSERT_TRUE(st().hash_put("p", "f", 100, 5000, "h1"));
  EXPECT_TRUE(st().hash_any("p"));
  EXPECT_FALSE(st().hash_any("q"));
  struct Case {
    std::int64_t size, mtime;
    std::optional<std::string> want;
  };
  // Both numbers have to match exactly. A file that grew, or whose time moved by one unit, gets no
  // fingerprint, so its content has to be hashed again.
  for (const Case& c : {Case{100, 5000, "h1"}, Case{100, 5001, {}}, Case{101, 5000, {}}, Case{0, 0, {}}}) {
    EXPECT_EQ(st().hash_get("p", "f", c.size, c.mtime), c.want) << c.size << " " << c.mtime;
  }
  EXPECT_EQ(st().hash_get("q", "f", 100, 5000), std::nullopt);
  // A file has one fingerprint at a time: storing a new one makes the old size and time stop
  // matching, even though they were valid a moment ago.
  ASSERT_TRUE(st().hash_put("p", "f", 200, 6000, "h2"));
  EXPECT_EQ(st().hash_get("p", "f", 100, 5000), std::nullopt);
  EXPECT_EQ(st().hash_get("p", "f", 200, 6000), "h2");
  ASSERT_TRUE(st().hash_delete("p", "f"));
  EXPECT_EQ(st().hash_get("p", "f", 200, 6000), std::nullopt);
  EXPECT_FALSE(st().hash_any("p"));
}

// ---------------------------------------------------------------- failures

// An operation of several statements that fails part-way leaves the store exactly as it was.
TEST_F(StateTest, FailedOperationsChangeNothing) {
  struct Case {
    const char* name;
    const char* trigger;
    std::function<Result<void>(State&)> op;
  };
  // Each trigger makes one chosen statement of the operation abort. For the put of "b" with X, the
  // row at "b" can be rewritten, but X's row at "a/x" cannot be deleted, so a store that did not
  // undo the rewrite would end with X in two places.
  const Case cases[] = {
      {"remote_put failing while moving a folder's contents",
       "CREATE TRIGGER t BEFORE UPDATE ON remote WHEN NEW.path LIKE '/B/%' BEGIN SELECT RAISE(ABORT, 'injected'); END",
       [](State& s) -> Result<void> {
         // Drops the prior path that remote_put returns, so that all the operations share the type
         // Result<void>.
         VESK_TRY(s.remote_put(entry("A", "/B", ItemKind::Dir)));
         return {};
       }},
      {"base_put failing to write the row",
       "CREATE TRIGGER t BEFORE INSERT ON base BEGIN SELECT RAISE(ABORT, 'injected'); END",
       [](State& s) { return s.base_put("p", item("moved", "X")); }},
      {"base_put failing to drop the item's row at its old rel",
       "CREATE TRIGGER t BEFORE DELETE ON base BEGIN SELECT RAISE(ABORT, 'injected'); END",
       [](State& s) { return s.base_put("p", item("moved", "X")); }},
      {"base_put failing to drop the row of the item it now carries",
       "CREATE TRIGGER t BEFORE DELETE ON base BEGIN SELECT RAISE(ABORT, 'injected'); END",
       [](State& s) { return s.base_put("p", item("b", "X")); }},
      {"base_reparent failing to rewrite the rels",
       "CREATE TRIGGER t BEFORE UPDATE ON base BEGIN SELECT RAISE(ABORT, 'injected'); END",
       [](State& s) { return s.base_reparent("p", "a", "b"); }},
      {"base_forget_pair failing at the fingerprints",
       "CREATE TRIGGER t BEFORE DELETE ON hashes BEGIN SELECT RAISE(ABORT, 'injected'); END",
       [](State& s) { return s.base_forget_pair("p"); }},
      {"problems_replace failing at a later item",
       "CREATE TRIGGER t BEFORE INSERT ON problems WHEN NEW.rel = 'bad' BEGIN SELECT RAISE(ABORT, 'injected'); END",
       [](State& s) { return s.problems_replace("p", "", {{"good", "r"}, {"bad", "r"}, {"later", "r"}}, 9); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to come before the clearing below: a trigger that refuses deletions from base or hashes
    // would make that clearing fail.
    raw().exec("DROP TRIGGER IF EXISTS t");
    ASSERT_TRUE(st().remote_clear());
    ASSERT_TRUE(st().base_forget_pair("p"));
    seed_remote({entry("A", "/A", ItemKind::Dir), entry("B", "/B"), entry("x", "/A/x"), entry("y", "/A/x/y")});
    seed_base("p", {item("a", "A"), item("a/x", "X"), item("b", "B"), item("b/old", "O")});
    ASSERT_TRUE(st().problem_set("p", "a", "old", 1));
    ASSERT_TRUE(st().upload_put("p", "a", "u", "h", 1));
    ASSERT_TRUE(st().hash_put("p", "a", 1, 1, "h"));
    const Rows before = raw().dump();

    raw().exec(c.trigger);
    auto r = c.op(st());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "injected");
    EXPECT_EQ(raw().dump(), before);

    // The same operation goes through once the fault is gone.
    raw().exec("DROP TRIGGER t");
    // The seed is still in place because the failed attempt changed nothing, so the same call can
    // be repeated without seeding again.
    EXPECT_TRUE(c.op(st()));
  }
}

TEST_F(StateTest, ProblemsReplaceStopsAtTheFirstError) {
  // Two rows would fail with different messages. Getting "first" back shows that the error is the
  // one met first in the list and is not overwritten by a later one.
  raw().exec(
      "CREATE TRIGGER t1 BEFORE INSERT ON problems WHEN NEW.rel = 'bad1' BEGIN SELECT RAISE(ABORT, 'first'); END;"
      "CREATE TRIGGER t2 BEFORE INSERT ON problems WHEN NEW.rel = 'bad2' BEGIN SELECT RAISE(ABORT, 'second'); END;");
  auto r = st().problems_replace("p", "", {{"ok", "r"}, {"bad1", "r"}, {"bad2", "r"}}, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "first");
}

// Lookups give none on a database error, and say so in the log; lists report the error.
TEST_F(StateTest, DatabaseErrorsAreNotSilent) {
  seed_base("p", {item("a", "A")});
  // The tables go through the other connection while the store stays open, so the store learns of
  // it only when it next runs a statement.
  raw().exec("DROP TABLE remote; DROP TABLE base; DROP TABLE meta; DROP TABLE uploads; DROP TABLE hashes;"
             "DROP TABLE problems");
  StateErrorCapture logs;

  const std::vector<std::pair<const char*, std::function<bool(State&)>>> lookups = {
      {"remote_get", [](State& s) { return !s.remote_get("A"); }},
      {"remote_at", [](State& s) { return !s.remote_at("/A"); }},
      {"base_get", [](State& s) { return !s.base_get("p", "a"); }},
      {"base_by_item", [](State& s) { return !s.base_by_item("p", "A"); }},
      {"base_by_file", [](State& s) { return !s.base_by_file("p", "f"); }},
      {"meta", [](State& s) { return !s.meta("cursor"); }},
      {"upload_get", [](State& s) { return !s.upload_get("p", "a"); }},
      {"hash_get", [](State& s) { return !s.hash_get("p", "a", 1, 1); }},
      {"base_file_count", [](State& s) { return s.base_file_count("p") == 0; }},
      {"local_with_hash", [](State& s) { return s.local_with_hash("h").empty(); }},
  };
  // The log line has to name the function that failed, because its caller gets the same answer as
  // for a row that does not exist. Exactly one line is wanted for each lookup.
  for (const auto& [name, gives_nothing] : lookups) {
    EXPECT_TRUE(gives_nothing(st())) << name;
    auto lines = logs.take();
    ASSERT_EQ(lines.size(), 1u) << name;
    EXPECT_NE(lines[0].find(name), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("no such table"), std::string::npos) << lines[0];
  }

  EXPECT_FALSE(st().remote_under("/", ""));
  EXPECT_FALSE(st().base_under("p", ""));
  EXPECT_FALSE(st().conflicts());
  EXPECT_FALSE(st().problems());
  auto put = st().remote_put(entry("A", "/A"));
  ASSERT_FALSE(put);
  // A changing operation hands the error to its caller, with SQLite's text unaltered and the kind
  // set to Io.
  EXPECT_EQ(put.error().display(), "no such table: remote");
  EXPECT_EQ(put.error().kind(), ErrorKind::Io);
}

TEST_F(StateTest, UnreadableRows) {
  // A sound row of the same hash and pair beside the bad one shows, for each call, whether a
  // single unreadable row spoils the whole answer. SQLite allows such rows because a column type
  // is only a preference: 'soon' cannot be turned into a number and is stored as text.
  BaseItem good = item("good", "G");
  good.hash = "H";
  good.size = kCopyable;
  seed_base("p", {good});
  seed_remote({entry("ok", "/D/ok")});
  // A blob where text belongs, a text where an integer belongs.
  raw().exec("INSERT INTO remote VALUES ('bad', '/D/bad', 'file', 1, 1, x'00', NULL);"
             "INSERT INTO base VALUES ('p', 'bad', 'file', 'B', 'e', 'H', 65536, 'soon', NULL, NULL, 0)");
  StateErrorCapture logs;

  auto under = st().remote_under("/D", "");
  // A list fails as a whole and names the column, since a listing with a row silently missing
  // would look like a deleted item.
  ASSERT_FALSE(under);
  EXPECT_NE(under.error().display().find("etag"), std::string::npos) << under.error().display();
  EXPECT_EQ(st().remote_get("bad"), std::nullopt);
  EXPECT_TRUE(st().remote_get("ok"));
  EXPECT_FALSE(st().base_under("p", ""));
  EXPECT_EQ(st().base_get("p", "bad"), std::nullopt);
  // The search for copies skips the unreadable row and still gives the good one. A missing
  // candidate costs little here, while in the lists above a missing row would mislead.
  EXPECT_EQ(st().local_with_hash("H"), (std::vector<HashedCopy>{{"p", "good", kCopyable, 7}}));
}

// An empty text that comes as a default std::string_view (no data pointer) is still the empty
// text: the whole pair for a rel, an empty value for a text column.
TEST_F(StateTest, EmptyViewIsTheEmptyText) {
  // SQLite binds a null data pointer as NULL and not as empty text. A comparison with NULL matches
  // no row, and a NOT NULL column refuses it, so the binding layer has to tell the two apart.
  const std::string_view none{};
  ASSERT_EQ(none.data(), nullptr);
  seed_base("p", {item("a", "A"), item("a/b", "B")});
  seed_base("q", {item("a", "Q")});
  for (const char* rel : {"a", "b"}) ASSERT_TRUE(st().problem_set("p", rel, "r", 1));

  auto all = st().base_under("p", none);
  ASSERT_TRUE(all) << all.error().display();
  EXPECT_EQ(all->size(), 2u);
  ASSERT_TRUE(st().problems_replace("p", none, {}, 2));
  EXPECT_EQ(raw().one("SELECT count(*) FROM problems"), "0");
  ASSERT_TRUE(st().base_delete_under("p", none));
  EXPECT_EQ(base_rels("p"), Rows{});
  EXPECT_EQ(base_rels("q"), (Rows{"a=Q"}));

  auto put = st().set_meta("k", none);
  ASSERT_TRUE(put) << put.error().display();
  EXPECT_EQ(st().meta("k"), "");
  // Checks the stored type as well, because a lookup could turn other types into an empty string
  // on the way out.
  EXPECT_EQ(raw().one("SELECT typeof(value) FROM meta WHERE key = 'k'"), "text");
}

TEST(SqliteLayer, ParameterCountMustMatch) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  sqlite::DbHandle db(raw);
  auto stmt = sqlite::Stmt::prepare(db.get(), "SELECT ?1 + ?2");
  ASSERT_TRUE(stmt);
  // SQLite itself treats a parameter left unbound as NULL and reports nothing, which would turn a
  // forgotten argument into a wrong answer. The check on the count makes it an error, and the
  // statement can still be bound correctly after a refusal.
  EXPECT_FALSE(stmt->bind({std::int64_t{1}}));
  EXPECT_FALSE(stmt->bind({std::int64_t{1}, std::int64_t{2}, std::int64_t{3}}));
  ASSERT_TRUE(stmt->bind({std::int64_t{1}, std::int64_t{2}}));
  ASSERT_TRUE(stmt->step());
  EXPECT_EQ(*stmt->i64(0), 3);
  EXPECT_FALSE(stmt->text(0));  // an integer is not text
}

// A statement still being read is not lent out again: a second use gets its own, and the first
// reads on where it was.
TEST(SqliteLayer, AStatementInUseIsNotLentTwice) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  sqlite::DbHandle db(raw);
  ASSERT_TRUE(sqlite::exec_batch(db.get(), "CREATE TABLE t(k INTEGER); INSERT INTO t VALUES (1), (2), (3);"));
  static constexpr char kFrom[] = "SELECT k FROM t WHERE k >= ?1 ORDER BY k";
  sqlite::StmtCache cache(db.get());
  auto outer = cache.get(kFrom);
  ASSERT_TRUE(outer);
  ASSERT_TRUE(outer->bind({std::int64_t{1}}));
  // Comparing with true asks for two things: that the step had no error, and that it produced a
  // row.
  ASSERT_EQ(outer->step(), true);
  EXPECT_EQ(*outer->i64(0), 1);
  {
    // Asks for the same text while outer is in the middle of its rows. Were the same statement
    // handed out, binding 3 to it would disturb the outer read.
    auto inner = cache.get(kFrom);
    ASSERT_TRUE(inner);
    ASSERT_TRUE(inner->bind({std::int64_t{3}}));
    ASSERT_EQ(inner->step(), true);
    EXPECT_EQ(*inner->i64(0), 3);
  }
  // The outer read goes on from 1 to 2 even though inner was bound to 3 and has been given back in
  // the meantime.
  ASSERT_EQ(outer->step(), true);
  EXPECT_EQ(*outer->i64(0), 2);
}

// A commit the database refuses is a failure, and what the transaction wrote is gone.
TEST(SqliteLayer, ARefusedCommitIsAFailure) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  sqlite::DbHandle db(raw);
  ASSERT_TRUE(sqlite::exec_batch(db.get(), "CREATE TABLE t(k INTEGER)"));
  sqlite::StmtCache cache(db.get());
  static constexpr char kInsert[] = "INSERT INTO t VALUES (1)";
  static constexpr char kCount[] = "SELECT COUNT(*) FROM t";
  // A commit hook that returns non-zero makes SQLite turn the COMMIT into a rollback, which gives
  // a refused commit without a second connection or a full disk.
  sqlite3_commit_hook(db.get(), [](void*) { return 1; }, nullptr);
  {
    auto txn = sqlite::Transaction::begin(cache);
    ASSERT_TRUE(txn);
    auto insert = cache.get(kInsert);
    // The insert itself succeeds; the failure comes only at the commit, so a caller that checked
    // just its statements would take the row for stored.
    ASSERT_TRUE(insert && insert->run());
    EXPECT_FALSE(txn->commit());
  }
  // The hook is taken out so that it plays no part in the checks that follow.
  sqlite3_commit_hook(db.get(), nullptr, nullptr);
  // Autocommit is on, shown by a non-zero value, exactly when no explicit transaction is open. A
  // leftover one would swallow the writes that come after it.
  EXPECT_NE(sqlite3_get_autocommit(db.get()), 0) << "no transaction left open";
  auto count = cache.get(kCount);
  ASSERT_TRUE(count);
  ASSERT_EQ(count->step(), true);
  EXPECT_EQ(*count->i64(0), 0);
}

}  // namespace
}  // namespace vesk
