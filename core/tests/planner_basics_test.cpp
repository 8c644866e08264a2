// The comparisons of each side with its synced row, the order of a plan, and the text rules.
#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "planner.hpp"
#include "support/planner_items.hpp"

namespace vesk {
namespace {

using A = Action;
using namespace vesk::test;

// The synced row that the file cases start from: id i1, tag e1, hash h0, size 10, time 1000. Each
// case then varies the side under test.
BaseItem file_row() { return base_file("f", "i1", "e1", "h0", 10, 1000); }

TEST(PlannerChange, LocalSide) {
  BaseItem dir_row = base_dir("d", "i2");
  struct Case {
    const char* what;
    BaseItem base;
    std::optional<LocalItem> local;
    Change want;
  };
  // Kind is checked before anything else, and a folder that is still a folder is Same. For a file,
  // equal size and time settle it as Same without a look at the hash, which is why "zz" does not
  // matter. Otherwise the hash decides: size 11 with hash h0 is SameContent, while a missing or
  // different hash is Changed.
  const Case cases[] = {
      {"no local item", file_row(), std::nullopt, Change::Gone},
      {"file became folder", file_row(), local_dir("f"), Change::KindChanged},
      {"folder became file", dir_row, local_file("d", 0, 0), Change::KindChanged},
      {"folder whatever its size and time", dir_row, with(local_dir("d"), [](auto& l) { l.size = 7; l.mtime = 99; }),
       Change::Same},
      {"size and time equal, no hash", file_row(), local_file("f", 10, 1000), Change::Same},
      {"size and time equal, other hash", file_row(), local_file("f", 10, 1000, "zz"),
       Change::Same},
      {"time changed, same hash", file_row(), local_file("f", 10, 2000, "h0"),
       Change::SameContent},
      {"size changed, same hash", file_row(), local_file("f", 11, 1000, "h0"),
       Change::SameContent},
      {"time changed, no hash", file_row(), local_file("f", 10, 2000), Change::Changed},
      {"time changed, other hash", file_row(), local_file("f", 10, 2000, "h1"),
       Change::Changed},
  };
  for (const auto& c : cases) EXPECT_EQ(planner::local_change(c.base, c.local), c.want) << c.what;

  // With no hash in the row there is nothing to match the local h0 against, so the new time counts
  // as a real change.
  BaseItem no_hash = file_row();
  no_hash.hash.reset();
  EXPECT_EQ(planner::local_change(no_hash, local_file("f", 10, 2000, "h0")),
            Change::Changed)
      << "row without hash";
}

TEST(PlannerChange, RemoteSide) {
  BaseItem dir_row = base_dir("d", "i2");
  struct Case {
    const char* what;
    BaseItem base;
    std::optional<RemoteItem> remote;
    Change want;
  };
  // Here id and tag together play the part that size and time play locally: if both match, a size
  // of 99 and another hash are ignored. If either differs, the hash decides, so a new id with the
  // old tag e1 is SameContent with h0 but Changed with h1.
  const Case cases[] = {
      {"no server item", file_row(), std::nullopt, Change::Gone},
      {"file became folder", file_row(), remote_dir("f", "i1"),
       Change::KindChanged},
      {"folder became file", dir_row, remote_file("d", "i2", "d", std::nullopt), Change::KindChanged},
      {"folder with another id and tag", dir_row, with(remote_dir("d", "x"), [](auto& r) { r.etag = "y"; }),
       Change::Same},
      {"id and tag equal, size and hash ignored", file_row(),
       with(remote_file("f", "i1", "e1", "other"), [](auto& r) { r.size = 99; r.mtime = 5; }), Change::Same},
      {"new id, same tag, same hash", file_row(), remote_file("f", "i9", "e1", "h0"),
       Change::SameContent},
      {"new id, same tag, other hash", file_row(), remote_file("f", "i9", "e1", "h1"),
       Change::Changed},
      {"new tag, same hash", file_row(), remote_file("f", "i1", "e2", "h0"),
       Change::SameContent},
      {"new tag, no hash", file_row(), remote_file("f", "i1", "e2", std::nullopt), Change::Changed},
  };
  for (const auto& c : cases) EXPECT_EQ(planner::remote_change(c.base, c.remote), c.want) << c.what;

  // The same rule as on the local side: equal content cannot be shown without a hash in the row.
  BaseItem no_hash = file_row();
  no_hash.hash.reset();
  EXPECT_EQ(planner::remote_change(no_hash, remote_file("f", "i1", "e2", "h0")),
            Change::Changed);
}

TEST(PlannerChange, SameHashComparesTheTwoSides) {
  LocalItem l = local_file("f", 1, 1, "h");
  RemoteItem r = remote_file("f", "i", "e", "h");
  EXPECT_TRUE(planner::same_hash(&l, &r));
  RemoteItem other = r;
  other.hash = "g";
  EXPECT_FALSE(planner::same_hash(&l, &other));
  RemoteItem none = r;
  none.hash.reset();
  EXPECT_FALSE(planner::same_hash(&l, &none));
  // Two missing hashes do not count as equal, since that would declare unknown contents identical.
  // A null pointer on either side also gives false.
  LocalItem unhashed = local_file("f");
  EXPECT_FALSE(planner::same_hash(&unhashed, &none));
  EXPECT_FALSE(planner::same_hash(nullptr, &r));
  EXPECT_FALSE(planner::same_hash(&l, nullptr));
}

TEST(PlannerOrder, PairsFromTheRules) {
  struct Case {
    const char* what;
    Action first;
    Action second;
  };
  // Rank comes first, then the path. Deletions sort by descending path, so "a/b" goes before "a"
  // and a folder is emptied before it is removed; folder creation ascends, so parents exist first.
  // Paths compare as unsigned bytes: space (0x20), slash (0x2f), then "0" (0x30). With signed
  // chars 0xc3 would be negative and sort before "z".
  const Case cases[] = {
      {"hold before problems", A::HoldDeletes{3}, A::Problem{"a", "r"}},
      {"child deleted before its folder", A::RemoteDelete{"a/b", "1"}, A::RemoteDelete{"a", "2"}},
      {"local and remote deletions share the descending order", A::LocalDelete{"b"}, A::RemoteDelete{"a", "1"}},
      {"parent folder created first", A::RemoteMkdir{"a"}, A::LocalMkdir{"a/b", "1"}},
      {"byte order: capitals first", A::Upload{std::nullopt, std::nullopt, "B"},
       A::Download{"a", "1", false}},
      {"byte order: space before slash", A::Link{"a b", "1"}, A::Forget{"a/b"}},
      {"byte order: slash before digit", A::Conflict{"a/b", "1"}, A::Compare{"a0", "2"}},
      {"byte order: unsigned bytes", A::Upload{std::nullopt, std::nullopt, "z"},
       A::Upload{std::nullopt, std::nullopt, "\xc3\xa9"}},
      {"upload by rel, not by replace", A::Upload{"zzz", "zzz", "a"}, A::Upload{"aaa", "aaa", "b"}},
      {"moves by destination", A::RemoteMove{"1", "z", "a"}, A::LocalMove{"a", "b"}},
      {"moves before folder creation", A::LocalMove{"x", "z"}, A::RemoteMkdir{"a"}},
      {"folder creation before deletion", A::LocalMkdir{"z", "1"}, A::LocalDelete{"a"}},
      {"deletion before transfers", A::RemoteDelete{"a", "1"}, A::Download{"0", "2", false}},
      {"transfers before links", A::Compare{"z", "1"}, A::Link{"a", "2"}},
      {"forgets before problems", A::Forget{"z"}, A::Problem{"a", "r"}},
      {"links and forgets by rel", A::Forget{"a"}, A::Link{"b", "1"}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(planner::action_order(c.first, c.second)) << c.what;
    // The reverse must be false as well, because the sort needs a strict ordering; a comparison
    // that held both ways would break it.
    EXPECT_FALSE(planner::action_order(c.second, c.first)) << c.what;
  }
  // Equal rank and key: neither sorts first, so a stable sort keeps their order.
  EXPECT_FALSE(planner::action_order(A::Upload{std::nullopt, std::nullopt, "a"}, A::Download{"a", "1", false}));
  EXPECT_FALSE(planner::action_order(A::Download{"a", "1", false}, A::Upload{std::nullopt, std::nullopt, "a"}));
}

TEST(PlannerOrder, SortedPlanReadsInRankOrder) {
  // No two entries share both rank and key, so exactly one sorted order exists and the shuffled
  // plan must return to it. Local and remote actions, and the four kinds of transfer, are
  // interleaved by path to show that they share a rank.
  const std::vector<Action> want = {
      A::LocalMove{"m", "a"},
      A::RemoteMove{"9", "n", "b"},
      A::RemoteMkdir{"d"},
      A::LocalMkdir{"d/e", "5"},
      A::LocalDelete{"x/y"},
      A::RemoteDelete{"x", "3"},
      A::Upload{std::nullopt, std::nullopt, "c"},
      A::Compare{"d/e/f", "4"},
      A::Download{"g", "6", true},
      A::Conflict{"h", "7"},
      A::Forget{"a"},
      A::Link{"b", "8"},
      A::HoldDeletes{4},
      A::Problem{"a", "r"},
      A::Problem{"b", "r"},
  };
  std::vector<Action> plan = want;
  // A fixed seed keeps the shuffles repeatable, so a failure can be reproduced with the same
  // standard library.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::shuffle(plan.begin(), plan.end(), rng);
    std::stable_sort(plan.begin(), plan.end(), planner::action_order);
    EXPECT_EQ(plan, want);
  }
}

TEST(PlannerAction, KeyRelAndKind) {
  // A move is keyed by its destination, the second path, and not by where it came from.
  // HoldDeletes concerns no single path, so its key is empty.
  EXPECT_EQ(Action(A::LocalMove{"a", "b"}).rel(), "b");
  EXPECT_EQ(Action(A::RemoteMove{"1", "a", "c"}).rel(), "c");
  EXPECT_EQ(Action(A::Upload{"1", "e", "u"}).rel(), "u");
  EXPECT_EQ(Action(A::HoldDeletes{2}).rel(), "");
  EXPECT_EQ(Action(A::Problem{"p", "r"}).kind(), ActionKind::Problem);
  EXPECT_EQ(Action(A::LocalMove{"a", "b"}).kind(), ActionKind::LocalMove);
  EXPECT_EQ(Action(A::HoldDeletes{2}).kind(), ActionKind::HoldDeletes);
  EXPECT_EQ(kind_name(ActionKind::RemoteDelete), "RemoteDelete");
}

TEST(PlannerText, FullLowerCaseMapping) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"README.md", "readme.md"},
      {"Docs/Sub Folder", "docs/sub folder"},
      {"\xc3\x84\xc3\x96\xc3\x9c", "\xc3\xa4\xc3\xb6\xc3\xbc"},            // ÄÖÜ
      {"Stra\xc3\x9f" "e", "stra\xc3\x9f" "e"},                              // ß stays
      {"\xc4\xb0", "i\xcc\x87"},                                              // İ keeps its dot
      {"\xce\xa3", "\xcf\x83"},                                               // Σ alone
      {"\xce\xa3\xce\x91\xce\xa3", "\xcf\x83\xce\xb1\xcf\x82"},               // ΣΑΣ: final sigma last
      {"\xce\x91\xce\xa3.", "\xce\xb1\xcf\x82."},                               // ΑΣ.: final before a period
      {"\xce\x91\xce\xa3.txt", "\xce\xb1\xcf\x83.txt"},                       // ΑΣ.txt: a letter follows the period
      {"\xce\x91\xce\xa3\xce\x91", "\xce\xb1\xcf\x83\xce\xb1"},               // ΑΣΑ: not final
      {"\xce\x91\xce\xa3/x", "\xce\xb1\xcf\x82/x"},                           // ends at the slash
      {"\xc7\x84", "\xc7\x86"},                                               // Ǆ
      {"a\xff" "B", "a\xff" "b"},                                             // a byte that isn't UTF-8 stays
  };
  for (const auto& c : cases) EXPECT_EQ(planner::lower_case(c.in), c.want) << c.in;
}

TEST(PlannerText, SafeRel) {
  // The limit of 255 bytes applies to each name between slashes, not to the whole path, so two
  // longest names joined by a slash (511 bytes) still pass.
  const std::string longest(255, 'n'), too_long(256, 'n');
  // Dots are a problem only when the whole name is "." or "..", so "...", "..b" and ".hidden" are
  // accepted.
  for (std::string ok : {std::string("a"), std::string("a/b"), std::string("a b/.x"), std::string("..."),
                         std::string("a/..b"), std::string(".hidden"), longest, longest + "/" + longest})
    EXPECT_TRUE(planner::safe_rel(ok)) << ok;
  // An empty name is refused wherever it occurs: at the start, at the end or between two slashes.
  // The NUL case gives its length of 3, since the string would otherwise stop at "a" and be
  // accepted. One overlong name in the middle is enough to refuse the path.
  for (std::string bad : {std::string(""), std::string("a/"), std::string("/a"), std::string("a//b"),
                          std::string("."), std::string(".."), std::string("a/../b"), std::string("a/."),
                          std::string("a\0b", 3), too_long, "a/" + too_long + "/b"})
    EXPECT_FALSE(planner::safe_rel(bad)) << bad;
}

}  // namespace
}  // namespace vesk
