// Version texts the update endpoint may send, and their order: an older or malformed version must
// never read as newer than the running one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "update/semver.hpp"

namespace vesk::update {
namespace {

// Holds parse_version and compare to fixed tables of version texts. One test pairs each text with
// whether it has to parse; the other walks an ascending list and compares neighbours in both
// directions, then checks two versions that have to rank as equal.
TEST(Semver, OnlyWellFormedVersionsAreRead) {
  struct Row {
    const char* text;
    bool ok;
  };
  for (const Row& row : std::vector<Row>{{"0.11.4", true},
                                         {"1.0.0-rc.1+build.7", true},
                                         {"01.0.0", false},
                                         {"0.011.4", false},
                                         {"0.11.04", false},
                                         {"1.0.0-rc.01", false},
                                         {"1.0", false},
                                         {"1.0.0.1", false},
                                         {"v1.0.0", false},
                                         {"1.0.0-", false},
                                         {"1.0.0-rc..1", false},
                                         {"1.0.0+", false}}) {
    EXPECT_EQ(parse_version(row.text).has_value(), row.ok) << row.text;
  }
}

TEST(Semver, PrecedenceInOrder) {
  // Each is lower than the next.
  const std::vector<const char*> ordered = {"0.9.99",     "0.10.0",     "1.0.0-alpha",  "1.0.0-alpha.1",
                                            "1.0.0-alpha.beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                                            "1.0.0",      "1.0.1",      "1.1.0",        "2.0.0"};
  // Twelve texts give eleven pairs, and the bound keeps i + 1 inside the list. The pair beta.2 and
  // beta.11 needs numeric parts compared as numbers, since as text "11" would sort before "2".
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    const auto a = parse_version(ordered[i]);
    const auto b = parse_version(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
    EXPECT_TRUE(compare(*a, *b) < 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_TRUE(compare(*b, *a) > 0) << ordered[i + 1] << " > " << ordered[i];
  }
  // What follows the plus sign is build metadata, which has no part in precedence, so these two
  // differ in text but not in rank.
  EXPECT_TRUE(compare(*parse_version("1.0.0+a"), *parse_version("1.0.0+b")) == 0);
}

}  // namespace
}  // namespace vesk::update
