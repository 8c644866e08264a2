#include "ignore.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "support/scratch_dir.hpp"

namespace vesk {
namespace {

using test::ScratchDir;

struct Case {
  const char* rel;
  bool is_dir;
  bool ignored;
};

void expect_cases(const IgnoreRules& rules, std::initializer_list<Case> cases, std::string_view label = {}) {
  for (const auto& c : cases)
    EXPECT_EQ(rules.is_ignored(c.rel, c.is_dir), c.ignored)
        << label << (label.empty() ? "" : ": ") << c.rel << (c.is_dir ? " (folder)" : "");
}

TEST(IgnoreDefaults, Names) {
  struct Name {
    const char* name;
    bool ignored;
  };
  const Name names[] = {
      {".git", true},
      {".GIT", true},
      {".venv", true},
      {"node_modules", true},
      {"Node_Modules", true},
      {"__pycache__", true},
      {".gradle", true},
      {".gitignore", false},
      {".DS_Store", true},
      {".ds_store", true},
      {"._photo.jpg", true},
      {"._", true},
      {"~$Report.docx", true},
      {".~lock.report.odt#", true},
      {".~lock.report.odt", false},
      {"Icon\r", true},
      {"Icon", false},
      {"ICON\r", true},
      {".vesk", true},
      {".vesk-anything", true},
      {".vesk-", true},
      {".vesk.txt", false},
      {"report.pdf.vesk-part", true},
      {".Report.pdf.vesk-rename", true},
      {".report.pdf.VESK-RENAME", true},
      {"report.pdf.vesk-rename", false},
      {".vesk-sync", true},
      {"~WRL0001.tmp", true},
      {"~WRL0001.txt", false},
      {"~WRD.tmp", true},
      {"~wrd12.TMP", true},
      {"Thumbs.db", true},
      {"THUMBS.DB", true},
      {"desktop.ini", true},
      {"$RECYCLE.BIN", true},
      {"System Volume Information", true},
      {"Photo Booth Library", true},
      {"Trip.photoslibrary", true},
      {"x.musiclibrary", true},
      {"@eaDir", true},
      {"file@SynoResource", true},
      {"#recycle", true},
      {"#snapshot", true},
      {".Spotlight-V100", true},
      {".TemporaryItems", true},
      {"Report.docx", false},
      {"", false},
      {"target", false},
      {"build", false},
      // The step order of the comparison: a literal "*" in the name is taken by the pattern's "*".
      {"~$*x", false},
      {"~$*", true},
      // Full lower-case mapping: KELVIN SIGN becomes "k"; I WITH DOT ABOVE becomes "i" and a combining dot.
      {".VES\xE2\x84\xAA", true},
      {"\xC4\xB0"
       "con\r",
       false},
      {"\xC3\x89t\xC3\xA9.docx", false},
  };
  for (const auto& n : names) EXPECT_EQ(ignore::is_default_ignored(n.name), n.ignored) << n.name;
}

TEST(IgnoreRulesBuiltIn, WithoutRulesFile) {
  ScratchDir dir;
  auto rules = IgnoreRules::load(dir.root());
  EXPECT_FALSE(rules.has_custom_rules());
  expect_cases(rules, {{"a/.git/config", false, true},
                       {"a/node_modules", true, true},
                       {".DS_Store", false, true},
                       {"Docs/~$Report.docx", false, true},
                       {"x/._photo.jpg", false, true},
                       {".~lock.report.odt#", false, true},
                       {"Docs/report.docx", false, false},
                       {".GIT", true, true},
                       {".ds_store", false, true},
                       {"", true, false}});
}

TEST(IgnoreRulesBuiltIn, BuildFolders) {
  ScratchDir dir;
  dir.write("proj/Cargo.toml");
  dir.write("java/pom.xml");
  dir.write("web/package.json");
  dir.write("web/build/build.gradle");
  dir.mkdir("folder-marker/Cargo.toml");
  dir.write("top/nested/setup.py");
  dir.write("CMakeLists.txt");
  auto rules = IgnoreRules::load(dir.root());
  expect_cases(rules, {
                          {"proj/target/debug/app", false, true},
                          {"proj/target", true, true},
                          {"proj/Target/x", false, true},
                          {"proj/target", false, false},  // a file called target
                          {"java/Target/x", false, true},
                          {"web/build/out.o", false, true},
                          {"web/build", false, false},  // a file called build
                          {"web/build/build/x", false, true},
                          {"proj/build/x", false, false},            // Cargo.toml marks target, not build
                          {"folder-marker/target/x", false, false},  // the marker must be a file
                          {"nomarker/target/x", false, false},
                          {"build/x", false, true},  // the root holds CMakeLists.txt
                          {"top/nested/build", true, true},
                          {"top/build", true, false},
                      });
  // web/build/build.gradle marks web/build/build, not web/build.
  ScratchDir only_inner;
  only_inner.write("proj/build/build.gradle");
  expect_cases(IgnoreRules::load(only_inner.root()),
               {{"proj/build/x", false, false}, {"proj/build/build", true, true}});
}

TEST(IgnoreRulesBuiltIn, MarkerFoundThroughLinkOnlyAsTheMarkerItself) {
  ScratchDir dir, outside;
  outside.write("proj/Cargo.toml");
  dir.symlink(outside.path("proj"), "linked");
  dir.symlink(outside.path("proj/Cargo.toml"), "real/Cargo.toml");
  auto rules = IgnoreRules::load(dir.root());
  // A marker that is a link to a file counts; a folder reached through a link is not looked into.
  expect_cases(rules, {{"real/target/x", false, true}, {"linked/target/x", false, false}});
}

struct RulesCase {
  const char* rules;
  std::initializer_list<Case> cases;
};

TEST(IgnoreRulesFile, Patterns) {
  const RulesCase groups[] = {
      {"*.log\n!keep.log\n",
       {{"a.log", false, true},
        {"keep.log", false, false},
        {"logs/b.log", false, true},
        {"logs/keep.log", false, false},
        {"a.txt", false, false},
        {"x.log", true, true},
        {"A.LOG", false, false}}},  // unlike the built-in names, the rules file's patterns keep case
      {"tmp/\n",
       {{"tmp", true, true},
        {"tmp/a/b.txt", false, true},
        {"tmp", false, false},
        {"x/tmp/y", false, true},
        {"tmpx/y", false, false}}},
      // No "!" brings back an item under an ignored folder, as in Git: the folder is never walked.
      {"dist/\n!dist/keep.txt\n",
       {{"dist/other.txt", false, true}, {"dist/keep.txt", false, true}, {"dist", true, true}}},
      {"out/\n!out/sub/\n!out/sub/x\n", {{"out/sub", true, true}, {"out/sub/x", false, true}}},
      // Ignoring the folder's contents rather than the folder lets a "!" rule keep one of them.
      {"dist/*\n!dist/keep.txt\n",
       {{"dist", true, false}, {"dist/other.txt", false, true}, {"dist/keep.txt", false, false}}},
      // A slash at the start or inside anchors the pattern at the root.
      {"/todo.txt\ndoc/frotz\n",
       {{"todo.txt", false, true},
        {"sub/todo.txt", false, false},
        {"doc/frotz", false, true},
        {"a/doc/frotz", false, false},
        {"doc/frotz/x", false, true}}},
      {"**/foo\na/**/b\nabc/**\n",
       {{"foo", false, true},
        {"x/y/foo", false, true},
        {"a/b", false, true},
        {"a/x/b", false, true},
        {"a/x/y/b", false, true},
        {"a/xb", false, false},
        {"abc/x", false, true},
        {"abc/x/y", false, true},
        {"abc", true, false},
        {"xabc/y", false, false}}},
      // Stars don't cross a slash; "**" that isn't a whole component is one star.
      {"a/*.txt\nq**z\n",
       {{"a/x.txt", false, true},
        {"a/b/x.txt", false, false},
        {"qabz", false, true},
        {"sub/qz", false, true}}},
      {"file?.[ch]\n[!a-c]x\nnum[[:digit:]]\n[]]y\n",
       {{"file1.c", false, true},
        {"file1.h", false, true},
        {"file1.o", false, false},
        {"file12.c", false, false},
        {"dx", false, true},
        {"bx", false, false},
        {"num7", false, true},
        {"numx", false, false},
        {"]y", false, true}}},
      // Escapes, comments, trailing spaces.
      {"# comment\n\\#hash\n\\!bang\ntrail   \nkept\\ \n",
       {{"# comment", false, false},
        {"#hash", false, true},
        {"!bang", false, true},
        {"trail", false, true},
        {"trail   ", false, false},
        {"kept ", false, true},
        {"kept", false, false}}},
      // Malformed lines are left out; the others stay.
      {"[abc\nbad\\\ngood.txt\n[[:nope:]]\n",
       {{"good.txt", false, true}, {"[abc", false, false}, {"a", false, false}, {"bad\\", false, false}}},
      // Windows line ends work as plain ones, also on the last line without one.
      {"*.tmp\r\n!keep.tmp\r\nlast.bin",
       {{"a.tmp", false, true},
        {"keep.tmp", false, false},
        {"last.bin", false, true},
        {"b.bin", false, false}}},
      {"*\n", {{"", true, false}, {"anything", false, true}}},
      // No "!" brings back what a built-in rule ignores.
      {"!.DS_Store\n!node_modules/\n", {{".DS_Store", false, true}, {"node_modules/x", false, true}}},
      {"\xEF\xBB\xBF"
       "bom.txt\n",
       {{"bom.txt", false, true}}},
      // Non-ASCII: "?" is one character.
      {"caf?\n", {{"caf\xC3\xA9", false, true}, {"cafe\xCC\x81", false, false}}},
  };
  for (const auto& g : groups) {
    ScratchDir dir;
    dir.write(".veskignore", g.rules);
    auto rules = IgnoreRules::load(dir.root());
    EXPECT_TRUE(rules.has_custom_rules()) << g.rules;
    expect_cases(rules, g.cases, g.rules);
  }
}

TEST(IgnoreRulesFile, LastLineWithoutLineFeedCounts) {
  ScratchDir dir;
  dir.write(".veskignore", "a.txt\r\nb.txt");
  expect_cases(IgnoreRules::load(dir.root()), {{"a.txt", false, true}, {"b.txt", false, true}});
}

TEST(IgnoreRulesFile, UnusableFileLeavesOnlyBuiltIns) {
  ScratchDir not_utf8, folder;
  not_utf8.write(".veskignore", "*.log\n\xFF\n");
  folder.mkdir(".veskignore");
  for (const auto* dir : {&not_utf8, &folder}) {
    auto rules = IgnoreRules::load(dir->root());
    EXPECT_FALSE(rules.has_custom_rules());
    expect_cases(rules, {{"a.log", false, false}, {".DS_Store", false, true}});
  }
}

// Rules know when their file is no longer the one they were read from.
TEST(IgnoreRulesFile, ChangedOnDisk) {
  struct Case {
    const char* what;
    const char* before;  // null: no file
    std::function<void(ScratchDir&)> change;
    bool changed;
  };
  const Case cases[] = {
      {"untouched", "a\n", [](ScratchDir&) {}, false},
      {"still none", nullptr, [](ScratchDir&) {}, false},
      {"made", nullptr, [](ScratchDir& d) { d.write(".veskignore", "*.tmp\n"); }, true},
      {"removed", "a\n", [](ScratchDir& d) { std::filesystem::remove(d.path(".veskignore")); }, true},
      {"written again in place", "a\n",
       [](ScratchDir& d) { std::ofstream(d.path(".veskignore"), std::ios::app) << "*.tmp\n"; }, true},
      {"replaced by a rename", "a\n",
       [](ScratchDir& d) {
         d.write("new", "a\n");
         std::filesystem::rename(d.path("new"), d.path(".veskignore"));
       },
       true},
      {"unusable and untouched", "\xFF\n", [](ScratchDir&) {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    if (c.before) dir.write(".veskignore", c.before);
    auto rules = IgnoreRules::load(dir.root());
    c.change(dir);
    EXPECT_EQ(rules.changed_on_disk(), c.changed);
  }
}

TEST(IgnoreRulesFile, CustomRulesAlone) {
  ScratchDir dir;
  dir.write(".veskignore", "out/\n!out/keep\n");
  auto rules = IgnoreRules::load(dir.root());
  EXPECT_TRUE(rules.custom_ignored("out/x", false));
  EXPECT_TRUE(rules.custom_ignored("out/keep", false));  // its folder is ignored
  EXPECT_FALSE(rules.custom_ignored("keep", false));
  EXPECT_FALSE(rules.custom_ignored(".DS_Store", false));  // built-ins aren't part of it
  EXPECT_FALSE(rules.custom_ignored("", true));
}

// The listing's shortcut gives the full answer for every entry of a folder that isn't ignored.
TEST(IgnoreRulesFile, EntryTestAgreesWithFullTest) {
  ScratchDir dir;
  dir.write(".veskignore", "*.log\n!keep.log\nsecret/\n/top.txt\nsub/**/deep\n");
  dir.write("a/package.json");
  const Case entries[] = {
      {"a.log", false, false},     {"a/keep.log", false, false}, {"a/x.log", false, false},
      {"a/secret", true, false},   {"a/secret", false, false},   {"top.txt", false, false},
      {"a/top.txt", false, false}, {"sub/x/deep", true, false},  {"a/build", true, false},
      {"a/build", false, false},   {"a/.git", true, false},      {"a/b/c/d.txt", false, false},
      {"a/~$doc", false, false},
  };
  auto rules = IgnoreRules::load(dir.root());
  for (const auto& e : entries) {
    std::string rel = e.rel;
    auto slash = rel.rfind('/');
    if (slash != std::string::npos) {
      ASSERT_FALSE(rules.is_ignored(rel.substr(0, slash), true)) << rel;
    }
    EXPECT_EQ(rules.is_ignored_entry(rel, e.is_dir), rules.is_ignored(rel, e.is_dir)) << rel;
  }
}

}  // namespace
}  // namespace vesk
