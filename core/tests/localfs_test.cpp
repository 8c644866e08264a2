/*
 * Checks localfs against real scratch folders: paths and rels, whole and narrow scans, lookups of
 * one item, identities, hashes, the busy check and renames. A test builds its tree with
 * ScratchDir, loads the ignore rules from that tree where a call takes them, and compares the
 * answer with what is on disk. Rels are in composed Unicode while the disk may hold the decomposed
 * spelling, so many cases write one and ask for the other. The program also supplies its own
 * renameat2, which one test switches to refusing through two atomics at the top. Tests that depend
 * on permission bits drop privileges first and skip themselves if that has no effect.
 */
#include "localfs.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <tuple>

#include "support/file_caps.hpp"
#include "support/scratch_dir.hpp"
#include "util/dirwalk.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

// Plays a file system without no-replace renames (NFS answers them with EINVAL) while a test asks.
namespace {
// While true, the renameat2 below refuses calls that carry flags. It is shared by the whole
// program, so a test that sets it has to clear it again before it can return.
std::atomic<bool> g_without_noreplace{false};
// Counts the refusals, so a test can prove that its renames really met one and didn't succeed by
// some other way.
std::atomic<int> g_noreplace_refused{0};
}  // namespace

// Having C linkage and the library's name, this definition takes the place of libc's renameat2 for
// calls linked into the test program.
extern "C" int renameat2(int old_dir, const char* old_name, int new_dir, const char* new_name,
                         unsigned int flags) noexcept {
  // A call without flags goes through even while the switch is on: a plain rename, which may
  // replace its target, is something such a file system still does.
  if (g_without_noreplace && flags != 0) {
    ++g_noreplace_refused;
    errno = EINVAL;
    return -1;
  }
  // The raw system call is needed here, as calling renameat2 by name would come straight back to
  // this function. syscall() returns -1 and sets errno on failure, which is what callers of the
  // library function expect as well.
  return static_cast<int>(::syscall(SYS_renameat2, old_dir, old_name, new_dir, new_name, flags));
}

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

// "café" composed and decomposed.
constexpr std::string_view kCafeNfc = "caf\xC3\xA9";
// Here é is a plain e followed by the combining accent U+0301, so the name takes six bytes where
// the composed one takes five. To the kernel of a usual Linux file system these are two unrelated
// names.
constexpr std::string_view kCafeNfd = "cafe\xCC\x81";
// The digest expected for a file without content.
constexpr std::string_view kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string s(std::string_view v) {
  return std::string(v);
}

// Sets access and modification time alike, on a link itself and not on its target. The assertion
// sits in a helper, so a failure ends only the helper and the calling test runs on, marked as
// failed.
void set_mtime(const fs::path& p, std::int64_t sec, long nsec) {
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Builds metadata in which just the modification time is filled in, so the busy check can be given
// exact ages without touching a file. 1699999999999 ms becomes 1699999999 s and 999000000 ns. The
// time must not be negative, or the nanoseconds would be too.
struct ::stat meta_with_mtime(std::int64_t ms) {
  struct ::stat st {};
  st.st_mtim.tv_sec = ms / 1000;
  st.st_mtim.tv_nsec = (ms % 1000) * 1000000;
  return st;
}

// rel -> (is_dir, size) of a scan, for comparing whole listings.
std::map<std::string, std::pair<bool, std::uint64_t>> by_rel(const std::vector<LocalItem>& items) {
  std::map<std::string, std::pair<bool, std::uint64_t>> out;
  for (const auto& it : items) {
    // A scan fills in neither identity nor hash, and each listing that passes through here is
    // checked for that too.
    EXPECT_FALSE(it.file_id.has_value()) << it.rel;
    EXPECT_FALSE(it.hash.has_value()) << it.rel;
    // emplace refuses a key it already holds, so an item listed twice fails the test instead of
    // vanishing in the map.
    EXPECT_TRUE(out.emplace(it.rel, std::make_pair(it.is_dir, it.size)).second) << "listed twice: " << it.rel;
  }
  return out;
}

// Captures warnings of the logger while alive.
class LogCapture {
 public:
  // The filter lets warnings and worse through for any target. Filter and sink belong to the
  // logger as a whole, so two captures must not be alive at once.
  LogCapture() {
    log::set_filter([](log::Level level, std::string_view) { return level >= log::Level::Warn; });
    log::set_sink([this](log::Level, std::string_view target, std::string_view message) {
      // Messages may come from another thread than the one that calls lines(), so both sides take
      // the lock.
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(target) + ": " + std::string(message));
    });
  }
  ~LogCapture() {
    // The sink holds a pointer to this object, so it has to be taken out before the members it
    // writes to are destroyed.
    log::set_sink(nullptr);
    log::set_filter(nullptr);
  }
  // Returns a copy made under the lock, which stays valid while more messages arrive.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// abs only joins text: empty components are dropped, so "a//b/" under "/r/" gives "/r/a/b", but
// ".." is kept as it stands. Refusing such a rel is left to the calls that reach for the item, as
// resolve does.
TEST(LocalfsPaths, AbsJoinsNonEmptyComponents) {
  EXPECT_EQ(localfs::abs("/r", "").native(), "/r");
  EXPECT_EQ(localfs::abs("/r", "a/b").native(), "/r/a/b");
  EXPECT_EQ(localfs::abs("/r/", "a//b/").native(), "/r/a/b");
  EXPECT_EQ(localfs::abs("/", "a").native(), "/a");
  EXPECT_EQ(localfs::abs("/r", "../x").native(), "/r/../x");
}

// The root is matched by whole components, which is why "/r/a" isn't a parent of "/r/ab". The root
// itself gives the empty rel, which is an answer and not the same as nullopt. Names come back
// composed, and one that isn't UTF-8 has no rel at all.
TEST(LocalfsPaths, RelOf) {
  struct Case {
    const char* root;
    std::string path;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/r", "/r", ""},
      {"/r/", "/r/a/b", "a/b"},
      {"/r", "/r/a//b/", "a/b"},
      {"/r/a", "/r/ab", std::nullopt},
      {"/r", "/other/a", std::nullopt},
      {"/r/a/b", "/r/a", std::nullopt},
      {"/", "/x/y", "x/y"},
      {"/r", "/r/" + s(kCafeNfd) + "/x", s(kCafeNfc) + "/x"},
      {"/r", "/r/bad\xFFname", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(localfs::rel_of(c.root, c.path), c.want) << c.root << " " << c.path;
}

TEST(LocalfsPaths, PartRelAndPath) {
  ScratchDir dir;
  dir.mkdir("a");
  dir.mkdir(kCafeNfd);
  // Only the last component changes: "a/b.txt" keeps "a/" and its name becomes "." + "b.txt" +
  // ".vesk-part", so the part file lies in the same folder as the file it is for.
  EXPECT_EQ(localfs::part_rel("a/b.txt"), "a/.b.txt.vesk-part");
  EXPECT_EQ(localfs::part_rel("b.txt"), ".b.txt.vesk-part");
  EXPECT_EQ(localfs::part_path(dir.root(), "a/b.txt").value(), dir.path("a/.b.txt.vesk-part"));
  EXPECT_EQ(localfs::part_path(dir.root(), "b.txt").value(), dir.path(".b.txt.vesk-part"));
  // The folder is found under the spelling the disk holds.
  EXPECT_EQ(localfs::part_path(dir.root(), s(kCafeNfc) + "/x").value(),
            dir.path(s(kCafeNfd) + "/.x.vesk-part"));
  // A folder that isn't there yet keeps the spelling given.
  EXPECT_EQ(localfs::part_path(dir.root(), "new/x").value(), dir.path("new/.x.vesk-part"));
}

// The rels fail for different reasons: a link as a folder, a link followed by folders that don't
// exist, a file used as a folder, and the components ".." and ".". The second matters for writing,
// since a missing tail must not hide the link before it.
TEST(LocalfsPaths, ResolveNeverLeadsThroughALink) {
  ScratchDir dir, outside;
  outside.write("secret.txt", "s");
  dir.symlink(outside.root(), "link");
  dir.write("plain", "p");
  for (std::string_view rel : {"link/secret.txt", "link/new/x", "plain/x", "../x", "a/./b"}) {
    auto r = localfs::resolve(dir.root(), rel);
    EXPECT_FALSE(r.has_value()) << rel;
  }
  auto err = localfs::part_path(dir.root(), "link/secret.txt");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().display(), "link is a symbolic link");
  // The empty rel names the pair's root and is valid here.
  EXPECT_EQ(localfs::resolve(dir.root(), "").value(), dir.root());
}

// The system reads a name only up to a NUL: "..\0x" would reach the folder above the pair, and
// "inside.txt\0x" another item than the one named.
TEST(LocalfsPaths, NulInARelNeverReachesAnotherItem) {
  // The pair is a folder inside the scratch folder, so that the folder above it holds a file which
  // a cut-off ".." could really reach.
  ScratchDir base;
  base.write("outside.txt", "secret");
  base.write("pair/inside.txt", "mine");
  const auto root = base.path("pair");
  const auto rules = IgnoreRules::load(root);
  // The lengths are given because a string built from the bare literal would end at its NUL.
  // "..\0x/outside.txt" counts 2 + 1 + 1 + 1 + 11 = 16 bytes.
  const std::string rels[] = {std::string("..\0x/outside.txt", 16), std::string("inside.txt\0x", 12),
                              std::string("..\0x/new/file", 13)};
  for (const auto& rel : rels) {
    SCOPED_TRACE(::testing::PrintToString(rel));
    EXPECT_FALSE(localfs::stat(root, rel, rules).has_value());
    // The scan answers with an empty list and not with an error, as it does for a rel that names
    // nothing.
    EXPECT_TRUE(localfs::scan(root, rel, rules).value().empty());
    EXPECT_FALSE(localfs::file_id(root, rel).has_value());
    EXPECT_FALSE(localfs::file_id(localfs::abs(root, rel)).has_value());
    auto hash = localfs::sha256_file(root, rel);
    ASSERT_FALSE(hash.has_value());
    EXPECT_EQ(hash.error().io_errno(), EINVAL);
    EXPECT_FALSE(localfs::part_path(root, rel).has_value());
    // The bad rel is tried once as source and once as target. A target cut at its NUL would be
    // "inside.txt" itself or the folder above the pair.
    for (auto [from, to] : {std::pair<std::string, std::string>{rel, "moved.txt"}, {"inside.txt", rel}}) {
      auto r = localfs::rename(root, from, to);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().io_errno(), EINVAL);
    }
  }
  EXPECT_EQ(base.read("outside.txt"), "secret");
  EXPECT_EQ(base.read("pair/inside.txt"), "mine");
  EXPECT_FALSE(base.exists("pair/moved.txt"));
  EXPECT_FALSE(base.exists("new"));
}

// A tree with every kind of entry a listing meets.
class LocalfsTree : public ::testing::Test {
 protected:
  // Beside ordinary files and folders, the tree holds names left out without a line in .veskignore
  // (node_modules, .DS_Store, the ~$ file, target next to Cargo.toml), one that its *.log pattern
  // leaves out, links to a file, to a folder and to nothing, two names that aren't UTF-8, and a
  // folder spelled decomposed.
  void SetUp() override {
    dir.write("docs/a.txt", "hello");
    dir.write("docs/sub/b.txt", "");
    dir.mkdir("docs/empty");
    dir.write("node_modules/pkg/index.js", "x");
    dir.write(".DS_Store", "x");
    dir.write("docs/~$a.txt", "owner");
    dir.write("proj/Cargo.toml", "[package]");
    dir.write("proj/target/debug/app", "bin");
    dir.write("proj/src/main.rs", "fn main() {}");
    dir.write(".veskignore", "*.log\n");
    dir.write("docs/run.log", "log");
    dir.symlink(dir.path("docs/a.txt"), "link-to-file");
    dir.symlink(dir.path("docs"), "link-to-dir");
    dir.symlink(dir.path("gone"), "dangling");
    dir.write("bad\xFFname.txt", "x");
    // The literal is split because the d of "dir" is a hex digit and would be read as part of
    // \xFE.
    dir.write(
        "bad\xFE"
        "dir/inner.txt",
        "x");
    dir.write(s(kCafeNfd) + "/menu.txt", "croissant");
  }

  // Each test gets a fixture object of its own and so a fresh tree, which it may change freely.
  ScratchDir dir;
};

TEST_F(LocalfsTree, ScanListsWhatSyncs) {
  auto rules = IgnoreRules::load(dir.root());
  auto items = localfs::scan(dir.root(), "", rules);
  ASSERT_TRUE(items.has_value()) << items.error().display();
  // Sizes are content bytes, such as 6 for "*.log\n", and folders count as 0. The café folder
  // appears composed although the disk holds it decomposed, and inner.txt is absent because the
  // folder above it has no valid name.
  std::map<std::string, std::pair<bool, std::uint64_t>> want = {
      {".veskignore", {false, 6}},
      {"docs", {true, 0}},
      {"docs/a.txt", {false, 5}},
      {"docs/sub", {true, 0}},
      {"docs/sub/b.txt", {false, 0}},
      {"docs/empty", {true, 0}},
      {"proj", {true, 0}},
      {"proj/Cargo.toml", {false, 9}},
      {"proj/src", {true, 0}},
      {"proj/src/main.rs", {false, 12}},
      {s(kCafeNfc), {true, 0}},
      {s(kCafeNfc) + "/menu.txt", {false, 9}},
  };
  EXPECT_EQ(by_rel(*items), want);
}

// The identities the scan hands over line up with its items past every name it leaves out
// (links, ignored and undecodable names); the root of a narrower scan has none.
TEST_F(LocalfsTree, ScanKeysAreTheIdentityOfEachItem) {
  auto rules = IgnoreRules::load(dir.root());
  // The scopes cover the whole tree, a folder, a single file and a folder whose spelling on disk
  // differs from the rel.
  for (const std::string& scope : std::vector<std::string>{"", "docs", "docs/a.txt", s(kCafeNfc)}) {
    SCOPED_TRACE(scope);
    std::vector<localfs::FileKey> keys;
    auto items = localfs::scan(dir.root(), scope, rules, nullptr, 0, nullptr, &keys).value();
    ASSERT_FALSE(items.empty());
    // The two vectors are matched by index alone. If a name left out of the items still added a
    // key, each later item would get its neighbour's identity.
    ASSERT_EQ(keys.size(), items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      SCOPED_TRACE(items[i].rel);
      // A scan of "docs" lists docs itself, with inode 0 standing for no identity. A scan of the
      // whole root has no item for the root, so the empty scope needs no such exception.
      if (items[i].rel == scope && !scope.empty()) {
        EXPECT_EQ(keys[i].inode, 0u);
        continue;
      }
      EXPECT_EQ(localfs::file_id_text(keys[i].device, keys[i].inode), localfs::file_id(dir.root(), items[i].rel));
    }
  }
}

TEST_F(LocalfsTree, ScanKeepsModificationTimes) {
  // Nanoseconds are cut to whole milliseconds: 1700000000 s and 123456789 ns give 1700000000123.
  set_mtime(dir.path("docs/a.txt"), 1700000000, 123456789);
  set_mtime(dir.path("docs/sub/b.txt"), -5, 0);
  auto items = localfs::scan(dir.root(), "docs", IgnoreRules::load(dir.root())).value();
  std::map<std::string, std::int64_t> mtimes;
  for (const auto& it : items) mtimes[it.rel] = it.mtime;
  EXPECT_EQ(mtimes["docs/a.txt"], 1700000000123);
  EXPECT_EQ(mtimes["docs/sub/b.txt"], 0);  // before the epoch
  EXPECT_EQ(mtimes["docs"], 0);            // folders carry no time
}

// A narrower scan puts the named item first and then what lies below it, so a file gives one item
// and docs/sub gives two.
TEST_F(LocalfsTree, ScanOfOneRel) {
  auto rules = IgnoreRules::load(dir.root());
  auto file = localfs::scan(dir.root(), "docs/a.txt", rules).value();
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0].rel, "docs/a.txt");
  EXPECT_EQ(file[0].size, 5u);

  auto folder = localfs::scan(dir.root(), "docs/sub", rules).value();
  ASSERT_EQ(folder.size(), 2u);
  EXPECT_EQ(folder[0].rel, "docs/sub");  // the item itself comes first
  EXPECT_EQ(folder[1].rel, "docs/sub/b.txt");

  auto nfd = localfs::scan(dir.root(), kCafeNfc, rules).value();
  EXPECT_EQ(nfd.size(), 2u);

  // A missing item, a link, a path through a link, an ignored name and a name in another case all
  // give an empty list and no error. The caller can't tell these apart from the result.
  for (std::string_view rel : {"missing", "link-to-file", "link-to-dir", "link-to-dir/a.txt", "node_modules",
                               "docs/run.log", "Docs/a.txt", "docs/A.txt"}) {
    auto none = localfs::scan(dir.root(), rel, rules);
    ASSERT_TRUE(none.has_value()) << rel;
    EXPECT_TRUE(none->empty()) << rel;
  }
}

// An empty root is a successful scan without items, while a missing one is an error. If both gave
// an empty list, a root that had vanished would look like one whose files were all deleted.
TEST(LocalfsScan, EmptyAndMissingRoot) {
  ScratchDir dir;
  auto rules = IgnoreRules::load(dir.root());
  EXPECT_TRUE(localfs::scan(dir.root(), "", rules).value().empty());
  auto missing = localfs::scan(dir.path("gone"), "", rules);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().io_errno(), ENOENT);
  EXPECT_TRUE(missing.error().is(ErrorKind::Io));
}

// A named pipe or a socket has no content: listing it as a file would make the gather wait
// forever on its open.
TEST(LocalfsScan, PipesAndSocketsAreNotItems) {
  ScratchDir dir;
  dir.write("docs/a.txt", "a");
  ASSERT_EQ(::mkfifo(dir.path("docs/pipe").c_str(), 0600), 0);
  // mknod can create a socket's entry directly, so no process has to bind one.
  ASSERT_EQ(::mknod(dir.path("docs/sock").c_str(), S_IFSOCK | 0600, 0), 0);
  auto rules = IgnoreRules::load(dir.root());

  std::vector<std::string> rels;
  auto items = localfs::scan(dir.root(), "", rules);
  ASSERT_TRUE(items.has_value());
  for (const auto& it : *items) rels.push_back(it.rel);
  // Sorted so that the comparison doesn't depend on the order in which the folder is read.
  std::sort(rels.begin(), rels.end());
  EXPECT_EQ(rels, (std::vector<std::string>{"docs", "docs/a.txt"}));
  // Naming the pipe directly must give the same verdict as meeting it in its folder.
  EXPECT_TRUE(localfs::scan(dir.root(), "docs/pipe", rules).value().empty());
  EXPECT_FALSE(localfs::stat(dir.root(), "docs/pipe", rules).has_value());
  EXPECT_FALSE(localfs::stat(dir.root(), "docs/sock", rules).has_value());
}

TEST(LocalfsScan, NamesThatComposeAlikeKeepTheFirstInByteOrder) {
  ScratchDir dir;
  // "é" decomposed sorts before "é" composed ("e" < 0xC3).
  dir.write("\xC3\xA9t\xC3\xA9.md", "composed");
  // The contents differ in length, 8 bytes against 11, so the size of the one listed item tells
  // which file stands behind the shared rel.
  dir.write("e\xCC\x81te\xCC\x81.md", "decomposed!");
  dir.write("other.md", "o");
  LogCapture log;
  auto items = localfs::scan(dir.root(), "", IgnoreRules::load(dir.root())).value();
  auto listed = by_rel(items);
  ASSERT_EQ(listed.size(), 2u);
  ASSERT_TRUE(listed.contains("\xC3\xA9t\xC3\xA9.md"));
  EXPECT_EQ(listed["\xC3\xA9t\xC3\xA9.md"].second, 11u);  // the decomposed file's size

  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("vesk_sync_core::localfs"));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("\xC3\xA9t\xC3\xA9.md"));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("leaving out \"\\u{e9}t\\u{e9}.md\""));

  // Every lookup of the rel reaches the same file the listing kept.
  EXPECT_EQ(localfs::sha256_file(dir.root(), "\xC3\xA9t\xC3\xA9.md").value(),
            localfs::sha256_file(dir.path("e\xCC\x81te\xCC\x81.md")).value());
  EXPECT_EQ(localfs::stat(dir.root(), "\xC3\xA9t\xC3\xA9.md", IgnoreRules::load(dir.root()))->size, 11u);
}

TEST(LocalfsScan, UnreadableFolderIsListedButNotEntered) {
  ScratchDir dir;
  dir.write("open/a.txt", "a");
  dir.write("locked/inside.txt", "secret");
  dir.write("locked/deeper/more.txt", "secret");
  ASSERT_EQ(::chmod(dir.path("locked").c_str(), 0), 0);
  // A process with the right to override permissions could read the folder in spite of mode 0. The
  // object has to stay alive during the scans, and it comes after the setup, which needs no
  // restriction.
  test::WithoutFileOverride unprivileged;
  // Tries the very thing that must fail. If the open succeeds, permissions aren't enforced for
  // this process and the checks below would mean nothing.
  int probe = ::open(dir.path("locked").c_str(), O_RDONLY | O_DIRECTORY);
  if (probe >= 0) {
    ::close(probe);
    GTEST_SKIP() << "can't make a folder unreadable here: privileges to bypass permissions can't be dropped";
  }
  auto items = localfs::scan(dir.root(), "", IgnoreRules::load(dir.root()));
  ASSERT_TRUE(items.has_value()) << items.error().display();
  std::map<std::string, std::pair<bool, std::uint64_t>> want = {
      {"open", {true, 0}}, {"open/a.txt", {false, 1}}, {"locked", {true, 0}}};
  EXPECT_EQ(by_rel(*items), want);
  // The same folder as the pair root fails the scan.
  auto root = localfs::scan(dir.path("locked"), "", IgnoreRules::load(dir.path("locked")));
  ASSERT_FALSE(root.has_value());
  EXPECT_EQ(root.error().io_errno(), EACCES);
}

// What can't be read is reported as such, never taken for missing: a folder that can't be
// opened, one that can be listed but whose items can't be looked at, one that can be searched but
// not listed. Only what is certainly not there is none.
TEST(LocalfsScan, WhatCantBeReadIsReportedNotMissing) {
  ScratchDir dir;
  dir.write("open/a.txt", "a");
  dir.write("locked/inside.txt", "x");
  dir.write("listed/seen.txt", "x");
  dir.write("passable/there.txt", "x");
  // Reading a folder needs the r bit and reaching its entries needs x. Mode 0 allows neither, 0444
  // gives names but no metadata, and 0111 gives metadata for a name already known but no list.
  ASSERT_EQ(::chmod(dir.path("locked").c_str(), 0), 0);
  ASSERT_EQ(::chmod(dir.path("listed").c_str(), 0444), 0);
  ASSERT_EQ(::chmod(dir.path("passable").c_str(), 0111), 0);
  // Being declared after dir, this runs before dir is destroyed, and it restores the usual mode
  // however the test ends, by a skip or a failed assertion too.
  struct Restore {
    ScratchDir& dir;
    ~Restore() {
      for (const char* f : {"locked", "listed", "passable"}) ::chmod(dir.path(f).c_str(), 0755);
    }
  } restore{dir};
  test::WithoutFileOverride unprivileged;
  struct ::stat st {};
  if (::lstat(dir.path("locked/inside.txt").c_str(), &st) == 0)
    GTEST_SKIP() << "can't make a folder unreadable here: privileges to bypass permissions can't be dropped";
  const auto rules = IgnoreRules::load(dir.root());

  std::vector<localfs::Unread> unread;
  auto items = localfs::scan(dir.root(), "", rules, nullptr, 0, &unread);
  ASSERT_TRUE(items.has_value()) << items.error().display();
  // The order in which unread folders are reported isn't part of the check, so they are sorted by
  // rel.
  std::ranges::sort(unread, {}, &localfs::Unread::rel);
  EXPECT_EQ(unread, (std::vector<localfs::Unread>{{"listed", EACCES}, {"locked", EACCES}, {"passable", EACCES}}));
  unread.clear();
  // The folder that blocks the way is "locked", but the report names the rel that was asked for.
  EXPECT_TRUE(localfs::scan(dir.root(), "locked/deeper", rules, nullptr, 0, &unread).value().empty());
  EXPECT_EQ(unread, (std::vector<localfs::Unread>{{"locked/deeper", EACCES}}));
  // As the pair's own folder, a folder whose items can't be looked at fails the scan.
  auto root = localfs::scan(dir.path("listed"), "", IgnoreRules::load(dir.path("listed")));
  ASSERT_FALSE(root.has_value());
  EXPECT_EQ(root.error().io_errno(), EACCES);

  // look_up has three outcomes: found, certainly absent (a value holding nullopt) and unknown (an
  // error). The rows for "passable" show the border: a missing plain ASCII name can be denied by
  // the folder itself, but é could be stored in another spelling, which only a listing would
  // reveal.
  struct Case {
    const char* rel;
    int error;  // 0: an answer
    bool found;
  } cases[] = {
      {"open/a.txt", 0, true},
      {"open/none.txt", 0, false},
      {"nothing/at/all.txt", 0, false},
      {"locked/inside.txt", EACCES, false},
      {"locked/deeper/more.txt", EACCES, false},
      {"listed/seen.txt", EACCES, false},
      {"passable/there.txt", EACCES, false},     // its letters can't be checked
      {"passable/none.txt", 0, false},           // a plain name the folder says is missing
      {"passable/n\u00e9.txt", EACCES, false},  // another spelling could only be found listed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto found = localfs::look_up(dir.root(), c.rel, rules);
    if (c.error != 0) {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error().io_errno(), c.error);
    } else {
      ASSERT_TRUE(found.has_value()) << found.error().display();
      EXPECT_EQ(found->has_value(), c.found);
    }
    // stat folds absence and error into nullopt, so it agrees with found in the error rows too. A
    // caller who has to tell them apart needs look_up.
    EXPECT_EQ(localfs::stat(dir.root(), c.rel, rules).has_value(), c.found);
  }
}

TEST_F(LocalfsTree, StatAndExactCase) {
  auto rules = IgnoreRules::load(dir.root());
  auto item = localfs::stat(dir.root(), "docs/a.txt", rules);
  ASSERT_TRUE(item.has_value());
  // The modification time is copied from the answer because the moment of writing isn't known
  // here. The next check makes sure that it isn't 0, the value of a time that couldn't be read.
  EXPECT_EQ(*item, (LocalItem{"docs/a.txt", std::nullopt, std::nullopt, 5, item->mtime, false}));
  EXPECT_NE(item->mtime, 0);

  auto root = localfs::stat(dir.root(), "", rules);
  ASSERT_TRUE(root.has_value());
  EXPECT_TRUE(root->is_dir);

  auto nfd = localfs::stat(dir.root(), s(kCafeNfc) + "/menu.txt", rules);
  ASSERT_TRUE(nfd.has_value());
  EXPECT_EQ(nfd->rel, s(kCafeNfc) + "/menu.txt");
  // The exact-case check compares composed names, so a decomposed folder on disk still counts as
  // an exact match. A different letter case, a missing item or a link on the way gives false.
  EXPECT_TRUE(localfs::exact_case(dir.root(), s(kCafeNfc) + "/menu.txt"));

  for (std::string_view rel : {"missing", "link-to-file", "link-to-dir/a.txt", "docs/run.log",
                               "node_modules/pkg", "proj/target", "DOCS/a.txt"})
    EXPECT_FALSE(localfs::stat(dir.root(), rel, rules).has_value()) << rel;

  EXPECT_TRUE(localfs::exact_case(dir.root(), ""));
  EXPECT_TRUE(localfs::exact_case(dir.root(), "docs/sub/b.txt"));
  EXPECT_FALSE(localfs::exact_case(dir.root(), "docs/Sub/b.txt"));
  EXPECT_FALSE(localfs::exact_case(dir.root(), "docs/missing"));
  EXPECT_FALSE(localfs::exact_case(dir.root(), "link-to-dir/a.txt"));
}

// The scan never enters an ignored folder, so a lookup by the item's own rel must not find it
// either: one verdict, whichever way the item is reached.
TEST(LocalfsStat, NegatedItemInIgnoredFolderIsFoundNeitherWay) {
  ScratchDir dir;
  // Taken alone, the second pattern would bring keep.txt back. The excluded folder above it
  // decides, so a lookup has to judge the parent folders as well as the item's own rel.
  dir.write(".veskignore", "dist/\n!dist/keep.txt\n");
  dir.write("dist/keep.txt", "k");
  dir.write("dist/other.txt", "o");
  auto rules = IgnoreRules::load(dir.root());
  auto listed = by_rel(localfs::scan(dir.root(), "", rules).value());
  EXPECT_FALSE(listed.contains("dist"));
  EXPECT_FALSE(listed.contains("dist/keep.txt"));
  EXPECT_FALSE(localfs::stat(dir.root(), "dist/keep.txt", rules).has_value());
  EXPECT_FALSE(localfs::stat(dir.root(), "dist/other.txt", rules).has_value());
}

TEST(LocalfsIdentity, Text) {
  // The text is "i", the device in hex, ":" and the inode in hex without padding, so inode 255 on
  // device 2 gives "i2:ff".
  EXPECT_EQ(localfs::file_id_text(2, 255), "i2:ff");
  EXPECT_EQ(localfs::file_id_text(0xfd01, 0x1234abcd), "ifd01:1234abcd");
  // The device number is read as a signed 32-bit number.
  EXPECT_EQ(localfs::file_id_text(0x80000001u, 1), "iffffffff80000001:1");
  EXPECT_EQ(localfs::file_id_text(0xFFFFFFFFu, 0), "iffffffffffffffff:0");
}

TEST(LocalfsIdentity, OfFiles) {
  ScratchDir dir;
  auto a = dir.write("a.txt", "x");
  // A hard link is a second name for the same inode, so both names must give the same identity.
  ASSERT_EQ(::link(a.c_str(), dir.path("hard.txt").c_str()), 0);
  dir.write(s(kCafeNfd), "y");
  struct ::stat st;
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  auto id = localfs::file_id(a);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, localfs::file_id_text(st.st_dev, st.st_ino));
  EXPECT_EQ(localfs::file_id(dir.path("hard.txt")), id);
  EXPECT_EQ(localfs::file_id(dir.root(), "hard.txt"), id);
  EXPECT_FALSE(localfs::file_id(dir.path("missing")).has_value());
  EXPECT_FALSE(localfs::file_id(dir.root(), "missing").has_value());
  EXPECT_EQ(localfs::file_id(dir.root(), kCafeNfc), localfs::file_id(dir.path(kCafeNfd)));
  // The comparison before this would also hold if both sides were nullopt, so a value is demanded
  // separately.
  EXPECT_TRUE(localfs::file_id(dir.root(), kCafeNfc).has_value());
}

// Folder handles kept for a tree reach each item as a walk from the root does, links in the way
// and bad names refused alike, however many folders are asked for.
TEST(LocalfsIdentity, KeptFolderHandlesAnswerAsAWalkDoes) {
  ScratchDir dir, outside;
  outside.write("secret.txt", "s");
  dir.write("top.txt", "t");
  dir.write("a/x.txt", "x");
  dir.write("a/b/y.txt", "y");
  dir.write("a/" + s(kCafeNfd) + "/z.txt", "z");
  dir.write("plain", "p");
  dir.symlink(outside.root(), "link");
  dir.symlink(dir.path("a/x.txt"), "a/to-x");
  // Far more folders than the rest of the tree has, to press on the limit that the loop below
  // checks after each lookup.
  for (int i = 0; i < 70; ++i) dir.write("many/f" + std::to_string(i) + "/n.txt", "n");

  // The list mixes items found at several depths with a respelled folder, missing names, links on
  // the way and at the end, and names that are refused, so success and failure are both compared.
  std::vector<std::string> rels = {"top.txt",      "a/x.txt",        "a/b/y.txt",     "a/b",
                                   "a",            "a/" + s(kCafeNfc) + "/z.txt",    "a/missing.txt",
                                   "missing/x",    "link/secret.txt", "plain/x",      "a/to-x",
                                   "../x",         "a/./b/y.txt",    "a//x.txt",      std::string("..\0x/secret.txt", 15)};
  for (int i = 0; i < 70; ++i) rels.push_back("many/f" + std::to_string(i) + "/n.txt");
  dirwalk::Folders kept(dir.root());
  // Twice over: the second round finds its folders among the kept ones.
  for (int round = 0; round < 2; ++round) {
    for (const auto& rel : rels) {
      SCOPED_TRACE(::testing::PrintToString(rel));
      // This compares optionals, so for a rel that can't be reached both ways must give nullopt.
      EXPECT_EQ(localfs::file_id(kept, rel), localfs::file_id(dir.root(), rel));
      auto walked = dirwalk::locate(dir.root(), rel, dirwalk::Missing::Fail);
      auto spot = kept.locate(rel);
      ASSERT_EQ(spot.has_value(), walked.has_value());
      if (!walked) {
        EXPECT_EQ(spot.error().io_errno(), walked.error().io_errno());
        EXPECT_EQ(spot.error().display(), walked.error().display());
        continue;
      }
      EXPECT_EQ(spot->found, walked->found);
      EXPECT_EQ(spot->name, walked->name);
      // The metadata may be absent. When it is there it must describe the entry itself, so the
      // comparison doesn't follow links: for a/to-x it is the link's inode and mode, not those of
      // x.txt.
      if (spot->meta) {
        struct ::stat st;
        ASSERT_EQ(::fstatat(walked->dir.get(), walked->name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
        EXPECT_EQ(spot->meta->st_ino, st.st_ino);
        EXPECT_EQ(spot->meta->st_mode, st.st_mode);
      }
      EXPECT_LE(kept.size(), dirwalk::Folders::kMaxOpen);
    }
  }
  EXPECT_TRUE(localfs::file_id(kept, "a/" + s(kCafeNfc) + "/z.txt").has_value());
  // For an identity, a link as the last name is followed, so to-x gives that of x.txt. This
  // differs from hashing by rel, which refuses such a link.
  EXPECT_EQ(localfs::file_id(kept, "a/to-x"), localfs::file_id(dir.path("a/x.txt")));
}

TEST(LocalfsHash, Contents) {
  ScratchDir dir;
  dir.write("empty", "");
  dir.write("abc", "abc");
  // More than two read blocks, ending inside the third.
  std::string big(2 * 1048576 + 12345, '\0');
  // i * 131 cut to one byte would repeat every 256 bytes. The second term changes every 2048 bytes
  // and breaks up that pattern.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 11));
  dir.write("big", big);
  unsigned char digest[32];
  unsigned int len = 0;
  // The expected digest comes from a single OpenSSL call over the buffer in memory, independent of
  // how the file is read in blocks.
  ASSERT_EQ(EVP_Digest(big.data(), big.size(), digest, &len, EVP_sha256(), nullptr), 1);

  EXPECT_EQ(localfs::sha256_file(dir.path("empty")).value(), kEmptySha);
  EXPECT_EQ(localfs::sha256_file(dir.path("abc")).value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(localfs::sha256_file(dir.path("big")).value(), text::hex_lower({digest, len}));
  EXPECT_EQ(localfs::sha256_file(dir.root(), "big").value(), text::hex_lower({digest, len}));
}

TEST(LocalfsHash, Failures) {
  ScratchDir dir, outside;
  outside.write("secret.txt", "s");
  dir.symlink(outside.root(), "link");
  dir.symlink(outside.path("secret.txt"), "file-link");
  dir.mkdir("folder");

  auto missing = localfs::sha256_file(dir.path("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().io_errno(), ENOENT);
  // The length keeps the NUL inside the path. Without the refusal, the system would look for a
  // file named "a".
  auto nul = localfs::sha256_file(fs::path(std::string("a\0b", 3)));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().io_errno(), EINVAL);
  auto folder = localfs::sha256_file(dir.path("folder"));
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().io_errno(), EISDIR);

  auto through = localfs::sha256_file(dir.root(), "link/secret.txt");
  ASSERT_FALSE(through.has_value());
  EXPECT_EQ(through.error().display(), "link is a symbolic link");
  // By root and rel, a link is refused even as the last component, so the content of a file
  // outside the pair is never hashed under a rel inside it.
  auto last = localfs::sha256_file(dir.root(), "file-link");
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().display(), "file-link is a symbolic link");
}

// Opening a pipe for reading would wait for a writer; it is refused at once instead.
TEST(LocalfsHash, PipesAndDevicesAreRefusedWithoutWaiting) {
  ScratchDir dir;
  ASSERT_EQ(::mkfifo(dir.path("pipe").c_str(), 0600), 0);
  // Both ways of naming a file are tried on the pipe. The device is there because reads from
  // /dev/zero never reach an end, so hashing it would not finish.
  for (auto r : {localfs::sha256_file(dir.path("pipe")), localfs::sha256_file(dir.root(), "pipe"),
                 localfs::sha256_file(fs::path("/dev/zero"))}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(ErrorKind::Io));
    EXPECT_EQ(r.error().display(), "not a regular file");
  }
  EXPECT_FALSE(localfs::open_file(dir.root(), "pipe").has_value());
}

TEST(LocalfsHash, StopBetweenBlocks) {
  ScratchDir dir;
  dir.write("big", std::string(3 * 1048576, 'x'));
  auto fd = localfs::open_file(dir.root(), "big");
  ASSERT_TRUE(fd.has_value());
  // The flag is already raised when the call starts, so it has to give up with Interrupted and not
  // return the digest of the three blocks.
  std::atomic<bool> stop{true};
  auto r = localfs::sha256_fd(fd->get(), &stop);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorKind::Interrupted));
}

TEST(LocalfsHash, DecomposedNameThroughComposedRel) {
  ScratchDir dir;
  // Folder and file are both decomposed, so each component has to be matched to its spelling on
  // disk, not just the last.
  dir.write(s(kCafeNfd) + "/" + s(kCafeNfd) + ".txt", "");
  EXPECT_EQ(localfs::sha256_file(dir.root(), s(kCafeNfc) + "/" + s(kCafeNfc) + ".txt").value(), kEmptySha);
}

TEST(LocalfsBusy, RecentlyModified) {
  ScratchDir dir;
  dir.write("doc.txt", "x");
  // The current time is passed in as a number, so the edges can be hit to the millisecond without
  // waiting.
  const std::int64_t now = 1'700'000'000'000;
  struct Case {
    std::int64_t mtime;
    bool busy;
  };
  // An age from 0 to 1499 ms counts as being written, and 1500 ms no longer does. A future time
  // gives a negative age and isn't busy.
  const Case cases[] = {
      {now, true},         {now - 1, true},  {now - 1499, true},  {now - 1500, false},
      {now - 2000, false}, {now + 1, false}, {now + 1000, false},  // a time ahead of the clock isn't a writer
      {0, false},                                                  // an unreadable time
  };
  for (const auto& c : cases) {
    auto reason = localfs::busy_reason(dir.root(), "doc.txt", meta_with_mtime(c.mtime), now);
    if (c.busy)
      EXPECT_EQ(reason, "still being written") << c.mtime - now;
    else
      EXPECT_EQ(reason, std::nullopt) << c.mtime - now;
  }
}

TEST(LocalfsBusy, OfficeOwnerFiles) {
  const std::int64_t now = 1'700'000'000'000;
  // A minute old, well past the window for recent writes, so only an owner file can make the
  // document busy.
  const auto old = meta_with_mtime(now - 60'000);
  struct Case {
    std::string rel;
    std::vector<std::string> beside;  // owner files (or folders, ending in "/") in the same folder
    bool open;
  };
  // An owner file is "~$" followed by the full name or by the name without its first two
  // characters: Report.docx matches ~$Report.docx and ~$port.docx. It must lie in the same folder
  // and match to the end. For "ab" the shortened form would leave a bare "~$", which doesn't
  // count.
  const std::vector<Case> cases = {
      {"Docs/Report.docx", {"Docs/~$Report.docx"}, true},
      {"Docs/Report.docx", {"Docs/~$port.docx"}, true},
      {"Docs/Report.docx", {"Docs/~$port.docx/"}, true},  // any kind of item
      {"Docs/Report.docx", {"~$Report.docx", "Docs/~$Report.doc"}, false},
      {"ab", {"~$"}, false},
      {"ab", {"~$ab"}, true},
      {"\xC3\xA9\xC3\xA9x.txt", {"~$x.txt"}, true},  // two characters, four bytes
      // The few characters outside ASCII that compose to ASCII: KELVIN SIGN, GREEK QUESTION MARK.
      {"Kit.docx", {"~$\xE2\x84\xAAit.docx"}, true},
      {"a;b.txt", {"~$a\xCD\xBE" "b.txt"}, true},
      {"Report.docx", {}, false},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    dir.write(c.rel, "x");
    for (const auto& b : c.beside) {
      // A trailing slash in the table asks for a folder, and the slash is cut off before it is
      // created.
      if (b.ends_with('/'))
        dir.mkdir(b.substr(0, b.size() - 1));
      else
        dir.write(b, "owner");
    }
    auto reason = localfs::busy_reason(dir.root(), c.rel, old, now);
    EXPECT_EQ(reason, c.open ? std::optional<std::string_view>("open in Office") : std::nullopt) << c.rel;
  }
}

TEST(LocalfsBusy, OwnerFileFollowsLinksForExistence) {
  ScratchDir dir;
  const std::int64_t now = 1'700'000'000'000;
  dir.write("a/Report.docx", "x");
  // A link to nothing doesn't count as an owner file, although its own entry exists. It stays in
  // place for the second check, so the shortened name must still be tried after the full one
  // fails.
  dir.symlink(dir.path("gone"), "a/~$Report.docx");
  EXPECT_EQ(localfs::busy_reason(dir.root(), "a/Report.docx", meta_with_mtime(now - 5000), now),
            std::nullopt);
  dir.write("a/target", "x");
  dir.symlink(dir.path("a/target"), "a/~$port.docx");
  EXPECT_EQ(localfs::busy_reason(dir.root(), "a/Report.docx", meta_with_mtime(now - 5000), now),
            "open in Office");
}

TEST(LocalfsRename, CreatesMissingFolders) {
  ScratchDir dir;
  dir.write("a/x", "content");
  ASSERT_TRUE(localfs::rename(dir.root(), "a/x", "b/c/x").has_value());
  EXPECT_FALSE(dir.exists("a/x"));
  EXPECT_EQ(dir.read("b/c/x"), "content");
}

// The missing target folders b and b/c must not remain after a failed rename, or the pair would
// gain empty folders that nobody made.
TEST(LocalfsRename, AGoneSourceLeavesNoFoldersBehind) {
  ScratchDir dir;
  dir.mkdir("a");
  auto r = localfs::rename(dir.root(), "a/x", "b/c/x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().io_errno(), ENOENT);
  EXPECT_FALSE(dir.exists("b"));
}

TEST(LocalfsRename, NeverReplacesAnotherItem) {
  struct Case {
    const char* name;
    std::function<void(const ScratchDir&)> make_target;
    const char* target;
  };
  // The last two rows are the easy ones to miss: a check that follows links takes a dangling link
  // for a free name, and the kernel takes the composed name as free while the decomposed one is on
  // disk.
  const Case cases[] = {
      {"file", [](const ScratchDir& d) { d.write("b/c/x", "other"); }, "b/c/x"},
      {"folder", [](const ScratchDir& d) { d.mkdir("b/c/x"); }, "b/c/x"},
      {"empty folder at a new depth", [](const ScratchDir& d) { d.mkdir("deep/x"); }, "deep/x"},
      {"dangling link", [](const ScratchDir& d) { d.symlink(d.path("gone"), "b/c/x"); }, "b/c/x"},
      {"decomposed spelling", [](const ScratchDir& d) { d.write(kCafeNfd, "other"); }, kCafeNfc.data()},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    dir.write("a/x", "mine");
    c.make_target(dir);
    auto r = localfs::rename(dir.root(), "a/x", c.target);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().display(), std::string(c.target) + " already exists") << c.name;
    EXPECT_EQ(r.error().io_errno(), EEXIST) << c.name;
    // A refused rename must leave the source where it was, with its content.
    EXPECT_EQ(dir.read("a/x"), "mine") << c.name;
  }
  ScratchDir dir;
  dir.write("same.txt", "x");
  // The system's own rename treats two equal names as a success that does nothing. Here the target
  // counts as taken like any other existing item.
  auto self = localfs::rename(dir.root(), "same.txt", "same.txt");
  ASSERT_FALSE(self.has_value());
  EXPECT_EQ(self.error().display(), "same.txt already exists");
  EXPECT_EQ(dir.read("same.txt"), "x");
}

TEST(LocalfsRename, CaseOnly) {
  ScratchDir dir;
  dir.write("docs/readme.md", "text");
  ASSERT_TRUE(localfs::rename(dir.root(), "docs/readme.md", "docs/README.md").has_value());
  // Names are read from the folder itself, which shows the case actually stored and also that no
  // second entry was left behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path("docs"))) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"README.md"});
  EXPECT_EQ(dir.read("docs/README.md"), "text");
}

TEST(LocalfsRename, OnAFileSystemWithoutNoReplaceRenames) {
  ScratchDir dir;
  dir.write("docs/readme.md", "text");
  dir.write("a/x", "mine");
  dir.write("b/x", "other");
  g_without_noreplace = true;
  const int refused_before = g_noreplace_refused;

  // The three renames cover a change of case, a taken target and a free target in a new folder.
  // The taken one matters most, because without the flag a plain rename would silently replace
  // b/x.
  auto case_only = localfs::rename(dir.root(), "docs/readme.md", "docs/README.md");
  auto taken = localfs::rename(dir.root(), "a/x", "b/x");
  auto moved = localfs::rename(dir.root(), "a/x", "c/x");
  // Cleared before the first assertion, since a failing ASSERT returns from the test and would
  // leave the refusals on for the tests after it.
  g_without_noreplace = false;

  ASSERT_TRUE(case_only.has_value()) << case_only.error().display();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path("docs"))) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"README.md"});
  EXPECT_EQ(dir.read("docs/README.md"), "text");
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().display(), "b/x already exists");
  EXPECT_EQ(dir.read("b/x"), "other");
  ASSERT_TRUE(moved.has_value()) << moved.error().display();
  EXPECT_EQ(dir.read("c/x"), "mine");
  EXPECT_GT(g_noreplace_refused, refused_before);  // the file system's refusal was met
}

TEST(LocalfsRename, CaseOnlyGoesThroughTheTemporaryName) {
  ScratchDir dir;
  dir.write("readme.md", "text");
  // The temporary name is "." + the new name + ".vesk-rename". With a file already there, the
  // rename must stop with EEXIST and leave both files alone, not replace the one in the way.
  dir.write(".README.md.vesk-rename", "in the way");
  auto r = localfs::rename(dir.root(), "readme.md", "README.md");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().io_errno(), EEXIST);
  EXPECT_EQ(dir.read("readme.md"), "text");
  EXPECT_EQ(dir.read(".README.md.vesk-rename"), "in the way");
  EXPECT_FALSE(dir.exists("README.md"));
}

TEST(LocalfsRename, DecomposedSourceThroughComposedRel) {
  ScratchDir dir;
  dir.write(s(kCafeNfd) + "/menu.txt", "m");
  ASSERT_TRUE(localfs::rename(dir.root(), s(kCafeNfc) + "/menu.txt", "menu.txt").has_value());
  EXPECT_EQ(dir.read("menu.txt"), "m");
  // A folder renamed to another case of itself.
  ASSERT_TRUE(localfs::rename(dir.root(), kCafeNfc, "CAF\xC3\x89").has_value());
  EXPECT_TRUE(dir.exists("CAF\xC3\x89"));
  EXPECT_FALSE(dir.exists(kCafeNfd));
}

TEST(LocalfsRename, NeverThroughALinkedFolder) {
  ScratchDir dir, outside;
  outside.write("secret.txt", "s");
  dir.symlink(outside.root(), "link");
  dir.write("mine.txt", "m");

  // A link is refused as the folder of the target, above target folders still to be created, and
  // as the folder of the source. Following it would move files into or out of a place beyond the
  // pair.
  auto out = localfs::rename(dir.root(), "mine.txt", "link/mine.txt");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().display(), "link is a symbolic link");
  auto deeper = localfs::rename(dir.root(), "mine.txt", "link/new/mine.txt");
  ASSERT_FALSE(deeper.has_value());
  auto in = localfs::rename(dir.root(), "link/secret.txt", "got.txt");
  ASSERT_FALSE(in.has_value());
  EXPECT_EQ(in.error().display(), "link is a symbolic link");

  EXPECT_EQ(dir.read("mine.txt"), "m");
  EXPECT_FALSE(dir.exists("got.txt"));
  EXPECT_EQ(outside.read("secret.txt"), "s");
  EXPECT_FALSE(outside.exists("mine.txt"));
  // Shows that the refusal came before any folder was created on the far side of the link.
  EXPECT_FALSE(outside.exists("new"));
}

TEST(LocalfsRename, MissingSource) {
  ScratchDir dir;
  auto r = localfs::rename(dir.root(), "nope", "other");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().io_errno(), ENOENT);
}

}  // namespace
}  // namespace vesk
