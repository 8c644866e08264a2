// The planner's shared index: the sort of texts it uses on input that comes in no order, and
// plans that don't depend on the order of their input.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "planner.hpp"
#include "planner/fold.hpp"
#include "planner/index.hpp"

namespace vesk {
namespace {

// Positions ordered by text, the last of equal texts kept: the plain way.
std::vector<std::uint32_t> reference(const std::vector<std::string>& texts) {
  std::vector<std::uint32_t> order(texts.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return texts[a] < texts[b]; });
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < order.size(); ++i)
    if (i + 1 == order.size() || texts[order[i]] != texts[order[i + 1]]) out.push_back(order[i]);
  return out;
}

// Texts that meet every branch of the sort: shared prefixes longer than one round, a text that
// is another's prefix, NUL and 0xFF bytes (a NUL padding must not equal a NUL byte), repeats.
TEST(PlannerIndex, SortedLastWinsMatchesAPlainSort) {
  const std::vector<std::string> parts = {"",
                                          "a",
                                          "b",
                                          "ab",
                                          std::string("\0", 1),
                                          std::string("a\0", 2),
                                          "\xff",
                                          "Projects/",
                                          "Projects/p1",
                                          "/",
                                          "x.txt",
                                          "é"};
  std::mt19937_64 rng(11);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> texts(1 + rng() % 60);
    for (auto& t : texts) {
      std::size_t n = rng() % 5;
      for (std::size_t i = 0; i < n; ++i) t += parts[rng() % parts.size()];
    }
    auto rel = [](const std::string& s) -> std::string_view { return s; };
    std::vector<std::string> shuffled = texts;
    EXPECT_EQ(planner::detail::sorted_last_wins(std::span<const std::string>(texts), rel), reference(texts))
        << "round " << round;
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(planner::detail::sorted_last_wins(std::span<const std::string>(texts), rel), reference(texts))
        << "round " << round << ", sorted";
  }
}

// Inputs large enough for the sort's radix rounds, with texts longer than one round, shared
// prefixes that end in every byte of a round, NUL and 0xFF bytes, and repeats.
TEST(PlannerIndex, SortedLastWinsMatchesAPlainSortOnLargeInputs) {
  const std::vector<std::string> parts = {"Projects/", "Projects/p1",        "p10000/", "report-1", ".txt",
                                          "a",         std::string("\0", 1), "\xff",    "/",        "é",
                                          "x",         "0123456789abcdef"};
  std::mt19937_64 rng(12);
  for (std::size_t size : {100u, 1000u, 20000u}) {
    std::vector<std::string> texts(size);
    for (auto& t : texts) {
      std::size_t n = rng() % 7;
      for (std::size_t i = 0; i < n; ++i) t += parts[rng() % parts.size()];
    }
    auto rel = [](const std::string& s) -> std::string_view { return s; };
    EXPECT_EQ(planner::detail::sorted_last_wins(std::span<const std::string>(texts), rel), reference(texts))
        << size << " texts";
  }
}

// Names that differ only in case are grouped by a hash of their lower-case form: texts with one
// lower-case form must hash alike, whichever way (ASCII or not) each is read.
TEST(PlannerIndex, LowerHashAgreesWithTheLowerCaseForm) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"Report.TXT", "report.txt", true},
      {"Projects/P10000/Report-12.TXT", "projects/p10000/report-12.txt", true},  // a capital past eight bytes
      {"@[`{", "@[`{", true},                                                    // the bytes around the letters
      {"@[`{", "`{@[", false},
      {"\xe2\x84\xaa", "k", true},  // KELVIN SIGN lower-cases to an ASCII letter
      {"\xe2\x84\xaa", "K", true},
      {"\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\xa9", true},
      {"ab", std::string("ab\0", 3), false},
      {"abcdefgh", std::string("abcdefgh\0", 9), false},
      {"a", "b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(planner::detail::same_lower(c.a, c.b), c.same) << c.a << " / " << c.b;
    if (c.same) {
      EXPECT_EQ(planner::detail::lower_hash(c.a), planner::detail::lower_hash(c.b)) << c.a << " / " << c.b;
    }
  }
  const std::vector<std::string> parts = {
      "A", "z", "Z", "@", "[", "`", "{", "\xc3\x89", "\xce\xa3", "\xe2\x84\xaa", "0123456"};
  std::mt19937_64 rng(13);
  for (int round = 0; round < 500; ++round) {
    std::string t;
    for (std::size_t i = rng() % 9; i > 0; --i) t += parts[rng() % parts.size()];
    EXPECT_EQ(planner::detail::lower_hash(t), planner::detail::lower_hash(planner::lower_case(t))) << t;
  }
}

// The same pair given in another order gets the same plans, and an index shared by both
// plannings gives what each builds for itself.
TEST(PlannerIndex, PlansDoNotDependOnInputOrder) {
  std::vector<BaseItem> base;
  std::vector<LocalItem> local;
  std::vector<RemoteItem> remote;
  const std::vector<std::string> names = {"a", "A", "b", "notes", "Notes", "x.txt", "é", "É", "ς", "Σ"};
  std::mt19937_64 rng(5);
  for (int i = 0; i < 300; ++i) {
    std::string rel = names[rng() % names.size()];
    if (rng() % 2) rel += "/" + names[rng() % names.size()];
    std::string id = "id" + std::to_string(rng() % 200);
    std::string fid = "i1:" + std::to_string(rng() % 200);
    switch (rng() % 3) {
      case 0: {
        BaseItem b;
        b.rel = rel;
        b.item_id = id;
        b.etag = "e";
        b.hash = "h";
        b.size = 1;
        b.file_id = fid;
        base.push_back(b);
        break;
      }
      case 1: {
        LocalItem l;
        l.rel = rel;
        l.file_id = fid;
        l.size = 1 + rng() % 2;
        local.push_back(l);
        break;
      }
      default: {
        RemoteItem r;
        r.id = id;
        r.rel = rel;
        r.etag = "e";
        r.hash = "h";
        r.size = 1;
        remote.push_back(r);
        break;
      }
    }
  }
  auto plans = [](const std::vector<BaseItem>& b, const std::vector<LocalItem>& l,
                  const std::vector<RemoteItem>& r) {
    PlanInput in;
    in.base = b;
    in.local = l;
    in.remote = r;
    planner::PlanIndex index(in);
    auto moves = planner::plan_moves(in, index);
    auto content = planner::plan_content(in, index);
    EXPECT_EQ(moves, planner::plan_moves(in));
    EXPECT_EQ(content, planner::plan_content(in));
    return std::pair(moves, content);
  };
  // Later entries win over earlier ones of one rel, so only inputs without repeats may be shuffled.
  auto unique = [](auto& v) {
    std::stable_sort(v.begin(), v.end(), [](const auto& x, const auto& y) { return x.rel < y.rel; });
    v.erase(std::unique(v.begin(), v.end(), [](const auto& x, const auto& y) { return x.rel == y.rel; }),
            v.end());
  };
  unique(base);
  unique(local);
  unique(remote);
  auto sorted = plans(base, local, remote);
  EXPECT_FALSE(sorted.second.empty());
  for (int round = 0; round < 5; ++round) {
    std::shuffle(base.begin(), base.end(), rng);
    std::shuffle(local.begin(), local.end(), rng);
    std::shuffle(remote.begin(), remote.end(), rng);
    EXPECT_EQ(plans(base, local, remote), sorted) << "round " << round;
  }
}

}  // namespace
}  // namespace vesk
