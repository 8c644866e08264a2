// Names the scan can't sync are handed back with their folder, so the user learns of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "localfs.hpp"
#include "support/scratch_dir.hpp"

namespace vesk {
namespace {

using test::ScratchDir;

TEST(LocalfsLeftOut, NamesNoRelCanHoldAreReportedWithTheirFolder) {
  struct Case {
    const char* what;
    std::vector<std::string> files;  // written under "docs/"
    std::vector<localfs::LeftOut> expected;
    std::size_t listed;  // files of docs/ the scan lists
  };
  const Case cases[] = {
      {"plain names", {"a.txt", "b.txt"}, {}, 2},
      {"a name that isn't UTF-8", {"a.txt", "bad\xFF.txt"}, {{"docs", localfs::kNameNotUtf8}}, 1},
      {"two spellings of one name",
       {"\xC3\xA9t\xC3\xA9.md", "e\xCC\x81te\xCC\x81.md"},
       {{"docs", localfs::kNameNotUnique}},
       1},
      // The engine's own partial download of a file whose name is too long to take the usual
      // part name: not a name of the user's, and never synced.
      {"the part file of a long name", {"a.txt", localfs::part_name(std::string(250, 'l'))}, {}, 1},
      {"a name like it that isn't one", {"a.txt", ".x\xFF" "0123456789abcdeg.vesk-part"}, {{"docs", localfs::kNameNotUtf8}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    for (const auto& f : c.files) dir.write("docs/" + f, "x");
    std::vector<localfs::LeftOut> left_out;
    auto items = localfs::scan(dir.root(), "", IgnoreRules::load(dir.root()), &left_out).value();
    EXPECT_EQ(left_out, c.expected);
    EXPECT_EQ(items.size(), c.listed + 1);  // the folder itself
    // Without a list the scan lists the same items.
    EXPECT_EQ(localfs::scan(dir.root(), "", IgnoreRules::load(dir.root())).value().size(), items.size());
  }
}

TEST(LocalfsLeftOut, AtThePairRootTheFolderIsTheEmptyRel) {
  ScratchDir dir;
  dir.write("\x80", "x");
  std::vector<localfs::LeftOut> left_out;
  ASSERT_TRUE(localfs::scan(dir.root(), "", IgnoreRules::load(dir.root()), &left_out).has_value());
  EXPECT_EQ(left_out, (std::vector<localfs::LeftOut>{{"", localfs::kNameNotUtf8}}));
}

}  // namespace
}  // namespace vesk
