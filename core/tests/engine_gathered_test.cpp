// The gathered view and the list operations around it, the transfer order and the plan summary.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/gathered.hpp"
#include "engine/transfer_order.hpp"
#include "support/planner_items.hpp"

namespace vesk {
namespace {

using namespace vesk::test;
using A = Action;
using Plan = std::vector<Action>;

// Etag and hash are the same for every row made here, so rows differ in rel, id, size and time
// alone. Size and time are the two values a transfer key is built from.
RemoteItem remote_sized(std::string rel, std::string id, std::uint64_t size, std::int64_t mtime) {
  auto r = remote_file(std::move(rel), std::move(id), "e", "h");
  r.size = size;
  r.mtime = mtime;
  return r;
}

TEST(GatheredView, Lookups) {
  auto empty = Gathered::create({}, {}, {}, {});
  EXPECT_EQ(empty.base("a"), nullptr);
  EXPECT_EQ(empty.local(""), nullptr);

  // A rel given twice is found at its later place.
  auto view = Gathered::create({base_file("a", "i1", "e1", "h1"), base_file("a", "i2", "e2", "h2")},
                               {local_file("a", 1), local_file("b", 2), local_file("a", 3)}, {}, {});
  // ASSERT rather than EXPECT, because the next line dereferences the pointer: a null has to end
  // the test here instead of crashing it.
  ASSERT_NE(view.base("a"), nullptr);
  EXPECT_EQ(view.base("a")->item_id, "i2");
  ASSERT_NE(view.local("a"), nullptr);
  EXPECT_EQ(view.local("a")->size, 3u);
  EXPECT_EQ(view.local("b")->size, 2u);
  // Bytes compared: no folding, no normalisation.
  EXPECT_EQ(view.local("A"), nullptr);
  EXPECT_EQ(view.local("b/"), nullptr);
  // The lists stay as given.
  EXPECT_EQ(view.local_items().size(), 3u);
  EXPECT_EQ(view.base_rows().size(), 2u);
}

TEST(GatheredView, MergingScopesAndDeferredItems) {
  BaseMap base;
  LocalMap local;
  RemoteMap remote;
  // The row for a.txt exists in base and remote but gets no local entry. It is there to be dropped
  // as deferred further down, while d/b goes through all three tables and is replaced in each.
  engine::merge_base_rows(base, {base_file("a.txt", "i1", "e1", "h1"), base_file("d/b", "i2", "e1", "h")});
  engine::merge_local_entries(local, {local_file("d/b", 5)});
  engine::merge_remote_rows(remote,
                            {remote_file("a.txt", "i1", "e1", "h1"), remote_file("d/b", "i2", "old", "h")});
  // A second scope reads the same server item and the same base row again: the later read wins.
  engine::merge_remote_rows(remote, {remote_file("d/b", "i2", "new", "h")});
  engine::merge_base_rows(base, {base_file("d/b", "i2", "e2", "h")});
  engine::merge_local_entries(local, {local_file("d/b", 7)});

  std::vector<DeferredItem> deferred = {{"a.txt", std::nullopt, engine::kCantReadNow}};
  // The argument order here is base, remote, local, while Gathered::create takes base, local,
  // remote. The maps are moved in and can't be used afterwards; what comes back are plain lists.
  // Two base rows went in, a.txt is deferred, so one is left.
  auto lists = engine::filter_gather_maps(std::move(base), std::move(remote), std::move(local), deferred);
  ASSERT_EQ(lists.base.size(), 1u);
  EXPECT_EQ(lists.base[0].etag, "e2");
  ASSERT_EQ(lists.remote.size(), 1u);
  EXPECT_EQ(lists.remote[0].etag, "new");
  ASSERT_EQ(lists.local.size(), 1u);
  EXPECT_EQ(lists.local[0].size, 7u);

  // The deferred list is passed without a move because the last check compares the view's copy
  // with it.
  auto view =
      Gathered::create(std::move(lists.base), std::move(lists.local), std::move(lists.remote), deferred);
  EXPECT_EQ(view.base("a.txt"), nullptr);
  EXPECT_EQ(view.local("a.txt"), nullptr);
  EXPECT_EQ(view.deferred(), deferred);
}

// A view made from gathering's tables keeps their indexes: every row is found where the lists
// put it, also after a second scope's rows replaced some and deferred rels were dropped.
TEST(GatheredView, FromTablesFindsWhatTheListsFind) {
  // Both ways of making a view use up their tables, so this fills two equal sets. Row 1 lands at
  // d1/f1 (1 % 7 = 1), which the second scope then reads again with etag e2 and size 99999, a size
  // no first-scope row has, since those end at 2999. The row "new" is an addition, and the remote
  // table gets no second-scope rows.
  auto tables = [](BaseMap& base, LocalMap& local, RemoteMap& remote) {
    std::vector<BaseItem> b;
    std::vector<LocalItem> l;
    std::vector<RemoteItem> r;
    for (int i = 0; i < 3000; ++i) {
      const std::string rel = "d" + std::to_string(i % 7) + "/f" + std::to_string(i);
      b.push_back(base_file(rel, "i" + std::to_string(i), "e1", "h"));
      l.push_back(local_file(rel, static_cast<std::uint64_t>(i)));
      r.push_back(remote_file(rel, "i" + std::to_string(i), "e1", "h"));
    }
    engine::merge_base_rows(base, std::move(b));
    engine::merge_local_entries(local, std::move(l));
    engine::merge_remote_rows(remote, std::move(r));
    engine::merge_base_rows(base, {base_file("d1/f1", "i1", "e2", "h"), base_file("new", "i9", "e1", "h")});
    engine::merge_local_entries(local, {local_file("d1/f1", 99999), local_file("new", 5)});
  };
  // These rels must match what the loop builds or nothing would be dropped: 10 % 7 = 3 gives
  // d3/f10 and 7 % 7 = 0 gives d0/f7.
  const std::vector<DeferredItem> deferred = {{"d3/f10", std::nullopt, engine::kCantReadNow},
                                              {"d0/f7", std::nullopt, engine::kCantReadNow}};
  BaseMap base, base2;
  LocalMap local, local2;
  RemoteMap remote, remote2;
  tables(base, local, remote);
  tables(base2, local2, remote2);
  // drop_deferred below isn't given the local table, so the deferred rels are taken out of it by
  // hand. Both copies get the same treatment, so the two views start from equal local rows.
  local.erase_if([&](const LocalItem& e) { return e.rel == "d3/f10" || e.rel == "d0/f7"; });
  local2.erase_if([&](const LocalItem& e) { return e.rel == "d3/f10" || e.rel == "d0/f7"; });

  auto lists = engine::filter_gather_maps(std::move(base), std::move(remote), std::move(local), deferred);
  const auto from_lists =
      Gathered::create(std::move(lists.base), std::move(lists.local), std::move(lists.remote), deferred);
  // Has to come before the tables are moved into the view. Base and local go in as whole tables,
  // which is how their indexes can be kept, while the remote table gives up its rows as a list
  // through take().
  engine::drop_deferred(base2, remote2, deferred);
  const auto from_tables =
      Gathered::create(std::move(base2), std::move(local2), remote2.take(), std::vector<DeferredItem>(deferred), {});

  // Comparing the lists checks the order of the rows as well as their content. It is asserted
  // first because the loops below walk the rows of one view and look them up in the other.
  ASSERT_EQ(from_tables.base_rows(), from_lists.base_rows());
  ASSERT_EQ(from_tables.local_items(), from_lists.local_items());
  ASSERT_EQ(from_tables.remote_rows(), from_lists.remote_rows());
  // Compares the whole row and not just its presence: an index left pointing at a neighbour after
  // the drops would still give a non-null pointer.
  for (const auto& b : from_lists.base_rows()) {
    ASSERT_NE(from_tables.base(b.rel), nullptr) << b.rel;
    EXPECT_EQ(*from_tables.base(b.rel), b);
  }
  for (const auto& l : from_lists.local_items()) {
    ASSERT_NE(from_tables.local(l.rel), nullptr) << l.rel;
    EXPECT_EQ(*from_tables.local(l.rel), l);
  }
  EXPECT_EQ(from_tables.local("d1/f1")->size, 99999u);
  EXPECT_EQ(from_tables.base("d1/f1")->etag, "e2");
  // "d1" is the folder part of hundreds of rels but has no row of its own, so a lookup must not
  // match on a prefix.
  for (const char* gone : {"d3/f10", "d0/f7", "d1", "missing"}) {
    EXPECT_EQ(from_tables.base(gone), nullptr) << gone;
    EXPECT_EQ(from_tables.local(gone), nullptr) << gone;
  }
}

// Gathering's tables: a row put again replaces the earlier one in its place, a list taken whole
// keeps the later of two rows with one key, and lookups stay right after rows are dropped and
// the table has grown many times over.
TEST(GatherTable, LaterRowsReplaceEarlierOnes) {
  struct Case {
    const char* name;
    std::vector<std::vector<LocalItem>> reads;  // one list per scope, in order
    std::vector<std::pair<std::string, std::uint64_t>> rows;  // rel and size, in the table's order
  };
  const Case cases[] = {
      {"one read", {{local_file("a", 1), local_file("b", 2)}}, {{"a", 1}, {"b", 2}}},
      {"twice in one read", {{local_file("a", 1), local_file("b", 2), local_file("a", 3)}}, {{"a", 3}, {"b", 2}}},
      {"three times in one read",
       {{local_file("a", 1), local_file("a", 2), local_file("b", 5), local_file("a", 3)}},
       {{"a", 3}, {"b", 5}}},
      {"read again by a later scope",
       {{local_file("a", 1), local_file("b", 2)}, {local_file("b", 7), local_file("c", 8)}},
       {{"a", 1}, {"b", 7}, {"c", 8}}},
      {"a later scope reads one twice", {{local_file("a", 1)}, {local_file("a", 2), local_file("a", 4)}}, {{"a", 4}}},
  };
  // Each list in reads is merged in turn into one table. For the case "three times in one read", a
  // goes in with size 1, becomes 2, b follows with 5, and a becomes 3 where it stands, which gives
  // a=3, b=5 and not b before a.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalMap table;
    for (const auto& read : c.reads) engine::merge_local_entries(table, read);
    std::vector<std::pair<std::string, std::uint64_t>> rows;
    for (const auto& l : table) {
      rows.emplace_back(l.rel, l.size);
      // Walking the table shows the rows, find() goes through the key. Checking one against the
      // other for each row shows that replacing a row left its key pointing at the right place.
      const LocalItem* found = table.find(l.rel);
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->size, l.size);
    }
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(table.find("z"), nullptr);
  }
}

TEST(GatherTable, GrowsAndDropsRows) {
  RemoteMap table;
  constexpr int kRows = 5000;
  for (int i = 0; i < kRows; ++i) table.put(remote_file("r" + std::to_string(i), "id" + std::to_string(i), "e", "h"));
  // Server rows are keyed by item id: the same id at another rel replaces the row.
  table.put(remote_file("moved", "id7", "e", "h"));
  // The row put as "moved" took the place of r7 because both have the id id7, so the count is
  // still 5000 and not 5001.
  ASSERT_EQ(table.size(), static_cast<std::size_t>(kRows));
  EXPECT_EQ(table.find("id7")->rel, "moved");
  // erase_if returns how many rows it removed. One id in ten ends in 3 (id3, id13, up to id4993),
  // so 500 of 5000 go. They are spread over the whole table, so nearly every row left has moved up
  // and its key must follow.
  EXPECT_EQ(table.erase_if([](const RemoteItem& r) { return r.id.ends_with('3'); }), static_cast<std::size_t>(kRows / 10));
  for (int i = 0; i < kRows; ++i) {
    const std::string id = "id" + std::to_string(i);
    const RemoteItem* r = table.find(id);
    if (id.ends_with('3')) {
      EXPECT_EQ(r, nullptr) << id;
    } else {
      ASSERT_NE(r, nullptr) << id;
      EXPECT_EQ(r->id, id);
    }
  }
  // take() hands the rows over and leaves the table empty, keys included, as the contains() check
  // at the end shows. The first row is still id0, since no row before it was dropped.
  auto rows = table.take();
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(kRows - kRows / 10));
  EXPECT_EQ(rows[0].id, "id0");
  EXPECT_TRUE(table.empty());
  EXPECT_FALSE(table.contains("id0"));
}

TEST(GatheredView, IgnoredBaseRows) {
  BaseMap base;
  engine::merge_base_rows(
      base, {base_file("a.log", "i1", "e", "h"), base_dir("build", "i2"), base_file("c", "i3", "e", "h")});
  // The predicate gets the rel and whether the base row is a folder, and the rels it accepts are
  // returned. "build" is flagged because its row came from base_dir; a file of that name would not
  // match this predicate.
  auto flagged = engine::collect_gathered(base, [](std::string_view rel, bool is_dir) {
    return rel.ends_with(".log") || (is_dir && rel == "build");
  });
  // Sorted so that the check doesn't depend on the order in which the rels are returned.
  std::sort(flagged.begin(), flagged.end());
  EXPECT_EQ(flagged, (std::vector<std::string>{"a.log", "build"}));
}

TEST(GatheredView, ContentsWorthAskingAbout) {
  auto view = Gathered::create({},
                               {local_file("big", 65536, 1, "H1"), local_file("small", 65535, 1, "H2"),
                                local_file("copy", 70000, 1, "H1"), local_file("nohash", 100000, 1)},
                               {}, {});
  Plan plan = {
      A::Upload{std::nullopt, std::nullopt, "big"},       A::Upload{std::nullopt, std::nullopt, "small"},
      A::Upload{std::nullopt, std::nullopt, "copy"},      A::Upload{std::nullopt, std::nullopt, "nohash"},
      A::Upload{std::nullopt, std::nullopt, "unscanned"}, A::Download{"big", "i9"}};
  TextSet hashes;
  // Adds to the set the hashes of planned uploads of at least 65536 bytes. "big" is exactly that
  // size and "small" is one byte short, so H2 stays out. "copy" has the same hash as "big" and
  // adds no second entry, "nohash" has no hash to give, and "unscanned" has no local entry.
  engine::local_key(plan, view, hashes);
  EXPECT_EQ(engine::collect_pass_rows(std::move(hashes)), (std::vector<std::string>{"H1"}));
}

TEST(PlanSummaryTable, Counts) {
  auto view = Gathered::create({}, {local_file("up", 100), local_file("cmp", 50)}, {}, {});
  // Keyed by the server's item id, not by rel: the download at "d" finds its 7 bytes through the
  // id "known".
  TextMap<std::uint64_t> sizes = {{"known", 7}};
  struct Case {
    const char* name;
    Plan plan;
    // The four numbers are, in order, the actions counted, the bytes known, the transfers of
    // unknown size and the downloads. {3, 100, 1, 1} is an upload of 100 bytes, a download whose
    // id has no size, and a link that adds to the first number alone.
    PlanSummary want;
  };
  std::vector<Case> cases = {
      {"empty", {}, {}},
      {"problem and hold count nothing", {A::Problem{"x", "why"}, A::HoldDeletes{120}}, {}},
      {"upload, unknown download, link",
       {A::Upload{std::nullopt, std::nullopt, "up"}, A::Download{"d", "unknown"}, A::Link{"l", "i"}},
       {3, 100, 1, 1}},
      {"known download", {A::Download{"d", "known"}}, {1, 7, 0, 1}},
      {"unscanned upload", {A::Upload{std::nullopt, std::nullopt, "gone"}}, {1, 0, 1, 0}},
      {"compare and conflict move no bytes",
       {A::Compare{"cmp", "known"}, A::Conflict{"cmp", "known"}},
       {2, 0, 0, 0}},
      {"moves and deletes", {A::RemoteMkdir{"m"}, A::RemoteDelete{"x", "i"}, A::Forget{"f"}}, {3, 0, 0, 0}},
  };
  // The check after the loop differs from a map that merely lacks the id: with no sizes at all,
  // the download isn't counted as unknown either, so the third number is 0 and not 1.
  for (const auto& c : cases) EXPECT_EQ(engine::plan_summary(c.plan, view, sizes), c.want) << c.name;
  // An empty map adds nothing for any download.
  EXPECT_EQ(engine::plan_summary(Plan{A::Download{"d", "known"}}, view, {}), (PlanSummary{1, 0, 0, 1}));
}

TEST(TransferOrderTable, Orders) {
  // The numbers are picked so that a wrong source changes the order. "cmp" has time 900 here and 5
  // on the server, with c at 100 between them. The id ix has two rows of sizes 1 and 60, with c at
  // 50 between them, so the conflict stays behind c just when the later row counts.
  auto view =
      Gathered::create({},
                       {local_file("a", 10, 300), local_file("b", 100, 200), local_file("old", 5, -50),
                        local_file("s1", 20, 1), local_file("s2", 20, 1), local_file("cmp", 1, 900)},
                       {remote_sized("c", "ic", 50, 100), remote_sized("cmp", "icmp", 1000, 5),
                        remote_sized("x", "ix", 1, 1), remote_sized("x2", "ix", 60, 60)},
                       {});
  auto up = [](std::string rel) { return Action(A::Upload{std::nullopt, std::nullopt, std::move(rel)}); };
  struct Case {
    const char* name;
    TransferOrder order;
    Plan plan;
    Plan want;
  };
  // A run is a stretch of neighbouring transfers, and another kind of action ends it. In the
  // second case b (100) and a (10) swap, but c (50) stays behind the link although its size lies
  // between theirs. An upload without a local entry has time 0, which puts it after b (200) and
  // before old (-50).
  std::vector<Case> cases = {
      {"path leaves the plan as it is", TransferOrder::Path, {up("b"), up("a")}, {up("b"), up("a")}},
      {"only the first run moves",
       TransferOrder::Smallest,
       {A::RemoteMkdir{"d"}, up("b"), up("a"), A::Link{"l", "i"}, A::Download{"c", "ic"}},
       {A::RemoteMkdir{"d"}, up("a"), up("b"), A::Link{"l", "i"}, A::Download{"c", "ic"}}},
      {"newest: unscanned upload lies between positive and negative times",
       TransferOrder::Newest,
       {up("old"), up("unscanned"), up("b"), up("a")},
       {up("a"), up("b"), up("unscanned"), up("old")}},
      {"smallest: a download missing from the server rows counts 0",
       TransferOrder::Smallest,
       {up("a"), A::Download{"c", "ic"}, A::Download{"m", "missing"}},
       {A::Download{"m", "missing"}, up("a"), A::Download{"c", "ic"}}},
      {"equal sizes keep the planned order",
       TransferOrder::Smallest,
       {up("s2"), up("s1")},
       {up("s2"), up("s1")}},
      {"equal times keep the planned order",
       TransferOrder::Newest,
       {up("s2"), up("s1")},
       {up("s2"), up("s1")}},
      {"a compare takes its local entry, not the server's",
       TransferOrder::Newest,
       {A::Download{"c", "ic"}, A::Compare{"cmp", "icmp"}},
       {A::Compare{"cmp", "icmp"}, A::Download{"c", "ic"}}},
      {"a conflict without a local entry takes the server row (a later row of an id wins)",
       TransferOrder::Smallest,
       {A::Download{"c", "ic"}, A::Conflict{"gone", "ix"}},
       {A::Download{"c", "ic"}, A::Conflict{"gone", "ix"}}},
      {"a run of one",
       TransferOrder::Smallest,
       {A::Link{"l", "i"}, up("b"), A::Link{"m", "i"}},
       {A::Link{"l", "i"}, up("b"), A::Link{"m", "i"}}},
      {"no transfer at all",
       TransferOrder::Newest,
       {A::RemoteMkdir{"b"}, A::RemoteMkdir{"a"}},
       {A::RemoteMkdir{"b"}, A::RemoteMkdir{"a"}}},
  };
  // Taken by non-const reference because order_transfers rearranges the plan in place.
  for (auto& c : cases) {
    engine::order_transfers(c.plan, c.order, view);
    EXPECT_EQ(c.plan, c.want) << c.name;
  }
}

TEST(TransferOrderTable, Keys) {
  // Four different numbers for the same rel, so a key that mixes up local and server, or time and
  // size, can't pass. A key holds the time first, then the size.
  auto view = Gathered::create({}, {local_file("a", 10, 300)}, {remote_sized("a", "ia", 99, 999)}, {});
  // Built once from the view's server rows and handed to each transfer_key call, which looks items
  // up in it by id.
  auto remote = engine::remote_keys(view);
  using K = engine::TransferKey;
  EXPECT_EQ(engine::transfer_key(view, remote, A::Upload{std::nullopt, std::nullopt, "a"}), (K{300, 10}));
  // A download takes the server row even though "a" has a local entry too.
  EXPECT_EQ(engine::transfer_key(view, remote, A::Download{"a", "ia"}), (K{999, 99}));
  EXPECT_EQ(engine::transfer_key(view, remote, A::Compare{"a", "ia"}), (K{300, 10}));
  // No local entry is called "b", so the compare falls back to the server row of its id. With
  // neither to be found, as for the conflict below, the key is zero.
  EXPECT_EQ(engine::transfer_key(view, remote, A::Compare{"b", "ia"}), (K{999, 99}));
  EXPECT_EQ(engine::transfer_key(view, remote, A::Conflict{"b", "none"}), (K{0, 0}));
  // A link moves no content, so its key is zero although both its rel and its id are known.
  EXPECT_EQ(engine::transfer_key(view, remote, A::Link{"a", "ia"}), (K{0, 0}));
}

}  // namespace
}  // namespace vesk
