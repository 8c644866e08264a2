/*
 * Exercises Trash::put in its two forms: a default Trash moves items to the system Trash, and a
 * Trash given a folder moves them there under numbered names. The system tests run against a
 * throwaway home set up once for the process and then look straight into its files and info
 * folders. That Trash isn't emptied between tests, so a new system test needs an item name of its
 * own or its checks may meet an earlier test's leftovers. Tests that need a second volume skip
 * themselves where there is none.
 */
#include "trash.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include "support/scratch_dir.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;
using ::testing::HasSubstr;

// The system Trash of these tests lives in a home of their own. GLib reads HOME and XDG_DATA_HOME
// once per process, so they are set before any test runs (and only when tests run).
fs::path g_home;

// GoogleTest calls SetUp before the first test and TearDown after the last one, so the home
// outlives each ScratchDir made inside it.
class TestHome : public ::testing::Environment {
 public:
  void SetUp() override {
    // mkdtemp overwrites the six X's in this buffer, so afterwards templ holds the real folder
    // name and the lines below can use it.
    std::string templ = "/tmp/vesk-trash-home-XXXXXX";
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    // Set after the assertion on purpose: if mkdtemp fails, SetUp returns early and g_home stays
    // empty, which TearDown relies on.
    g_home = templ;
    ::setenv("HOME", templ.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (templ + "/data").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    // With an empty g_home there is nothing of ours to remove; the error_code form keeps a failed
    // removal from throwing out of the teardown.
    if (!g_home.empty()) fs::remove_all(g_home, ec);
  }
};
// The variable exists to make the registration run during static initialisation, before
// RUN_ALL_TESTS. GoogleTest owns the object and deletes it.
[[maybe_unused]] auto* const g_test_home = ::testing::AddGlobalTestEnvironment(new TestHome);

// Empty until SetUp has run, so call it from test bodies and not from static initialisers.
const fs::path& test_home() {
  return g_home;
}

// XDG_DATA_HOME is the home's "data" folder, and the desktop Trash layout puts the items in
// Trash/files below it, each described by a .trashinfo file in Trash/info.
fs::path trash_files() {
  return test_home() / "data/Trash/files";
}
fs::path trash_info() {
  return test_home() / "data/Trash/info";
}

// A file that can't be opened reads as "", so comparing with non-empty text also proves that the
// file is there.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses lstat, so a dangling link counts as present; stat would follow the link and report nothing
// there.
bool present(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// A folder on another volume than the test home, when the machine has one (a tmpfs at /dev/shm).
std::optional<fs::path> other_volume() {
  struct stat shm, home;
  if (::stat("/dev/shm", &shm) != 0 || ::stat(test_home().c_str(), &home) != 0) return std::nullopt;
  // Different st_dev values mean different file systems, between which a plain rename can't move a
  // file. On a machine where both folders share one, the tests that need two are skipped.
  if (!S_ISDIR(shm.st_mode) || shm.st_dev == home.st_dev || ::access("/dev/shm", W_OK) != 0)
    return std::nullopt;
  return fs::path("/dev/shm");
}

TEST(SystemTrash, FileLandsInTheTrashWithItsInfo) {
  // The pair sits inside the test home, hence on the same volume as the home's Trash.
  ScratchDir pair(test_home());
  pair.write("docs/quarterly-report.txt", "numbers");
  ASSERT_TRUE(Trash().put(pair.root(), "docs/quarterly-report.txt").has_value());
  EXPECT_FALSE(pair.exists("docs/quarterly-report.txt"));
  EXPECT_EQ(read(trash_files() / "quarterly-report.txt"), "numbers");
  auto info = read(trash_info() / "quarterly-report.txt.trashinfo");
  EXPECT_THAT(info, HasSubstr("[Trash Info]\n"));
  // The Trash format percent-encodes Path, so this comparison with the plain path holds as long as
  // the scratch path and file name use no characters that need escaping.
  EXPECT_THAT(info, HasSubstr("Path=" + pair.path("docs/quarterly-report.txt").native() + "\n"));
  EXPECT_THAT(info, HasSubstr("DeletionDate="));
}

// A folder goes as a single item: its tree stays intact under files/album, and the info file
// carries the name of the top folder.
TEST(SystemTrash, FolderWithEverythingInIt) {
  ScratchDir pair(test_home());
  pair.write("album/one.jpg", "1");
  pair.write("album/sub/two.jpg", "2");
  ASSERT_TRUE(Trash().put(pair.root(), "album").has_value());
  EXPECT_FALSE(pair.exists("album"));
  EXPECT_EQ(read(trash_files() / "album/sub/two.jpg"), "2");
  EXPECT_TRUE(present(trash_info() / "album.trashinfo"));
}

// On disk the name is "e" plus the combining accent U+0301 (CC 81), while the rel uses the single
// character U+00E9 (C3 A9). The put has to find the stored spelling, and the item keeps that
// spelling in the Trash.
TEST(SystemTrash, DecomposedNameThroughComposedRel) {
  ScratchDir pair(test_home());
  pair.write("cafe\xCC\x81-menu.txt", "m");
  ASSERT_TRUE(Trash().put(pair.root(), "caf\xC3\xA9-menu.txt").has_value());
  EXPECT_FALSE(pair.exists("cafe\xCC\x81-menu.txt"));
  EXPECT_EQ(read(trash_files() / "cafe\xCC\x81-menu.txt"), "m");
}

TEST(SystemTrash, MissingItemFails) {
  ScratchDir pair(test_home());
  auto r = Trash().put(pair.root(), "not-there.txt");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorKind::Io));
  // Here the parent folder is missing too, so the failure comes before the last name of the path
  // is reached.
  auto folder = Trash().put(pair.root(), "no-folder/not-there.txt");
  ASSERT_FALSE(folder.has_value());
}

// The rel is inside the pair by its text, but its first part is a link leading out. The put must
// refuse at the link, and the error names that part, not the file behind it.
TEST(SystemTrash, NeverThroughALinkedFolder) {
  ScratchDir pair(test_home()), outside(test_home());
  outside.write("precious-outside.txt", "keep");
  pair.symlink(outside.root(), "link");
  auto r = Trash().put(pair.root(), "link/precious-outside.txt");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "link is a symbolic link");
  EXPECT_EQ(outside.read("precious-outside.txt"), "keep");
  EXPECT_FALSE(present(trash_files() / "precious-outside.txt"));
}

TEST(SystemTrash, VolumeWithoutUsableTrashFailsAndKeepsTheItem) {
  auto volume = other_volume();
  if (!volume) GTEST_SKIP() << "no writable folder on another volume than the test home (/dev/shm)";
  // The item now lies on a different volume from the home Trash. Failing is acceptable here,
  // losing the file is not.
  ScratchDir pair(*volume);
  pair.write("stays.txt", "still here");
  auto r = Trash().put(pair.root(), "stays.txt");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorKind::Io));
  EXPECT_FALSE(r.error().display().empty());
  EXPECT_EQ(pair.read("stays.txt"), "still here");
}

TEST(TrashFolder, CreatedOnFirstUseAndNumbered) {
  ScratchDir pair, bin;
  const auto folder = bin.path("deeper/trash");
  Trash trash(folder);
  // Each file's content is its own source path, so the reads below show which source got which
  // number.
  for (auto from : {"a/notes.txt", "b/notes.txt", "c/notes.txt"}) pair.write(from, from);
  for (auto from : {"a/notes.txt", "b/notes.txt", "c/notes.txt"}) {
    ASSERT_TRUE(trash.put(pair.root(), from).has_value()) << from;
    EXPECT_FALSE(pair.exists(from)) << from;
  }
  EXPECT_EQ(bin.read("deeper/trash/notes.txt"), "a/notes.txt");
  EXPECT_EQ(bin.read("deeper/trash/notes.txt.1"), "b/notes.txt");
  EXPECT_EQ(bin.read("deeper/trash/notes.txt.2"), "c/notes.txt");
}

TEST(TrashFolder, SkipsTakenNumbers) {
  ScratchDir pair, bin;
  bin.write("plan.pdf", "old");
  bin.write("plan.pdf.1", "older");
  // A dangling link (into scratch space: a write through it must not reach the machine) doesn't
  // count as taken...
  bin.symlink(pair.path("gone"), "plan.pdf.2");
  pair.write("plan.pdf", "new");
  auto r = Trash(bin.root()).put(pair.root(), "plan.pdf");
  // ...but the move never replaces it either: the next free number is taken instead.
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_FALSE(present(pair.path("gone")));
  EXPECT_EQ(bin.read("plan.pdf.3"), "new");
  EXPECT_EQ(bin.read("plan.pdf"), "old");
  EXPECT_EQ(bin.read("plan.pdf.1"), "older");
}

TEST(TrashFolder, AcrossVolumes) {
  auto volume = other_volume();
  if (!volume) GTEST_SKIP() << "no writable folder on another volume than the pair (/dev/shm)";
  ScratchDir pair(test_home()), bin(*volume);
  pair.write("song.mp3", "la la");
  // Sets the mode explicitly, so the later check for 0640 doesn't depend on the umask in force
  // when the file was written.
  ASSERT_EQ(::chmod(pair.path("song.mp3").c_str(), 0640), 0);
  pair.write("album/track.mp3", "x");

  // A rename can't cross volumes, so the content has to be copied and the original removed; the
  // checks cover content and permission bits alike.
  ASSERT_TRUE(Trash(bin.root()).put(pair.root(), "song.mp3").has_value());
  EXPECT_FALSE(pair.exists("song.mp3"));
  EXPECT_EQ(bin.read("song.mp3"), "la la");
  struct stat st;
  ASSERT_EQ(::stat(bin.path("song.mp3").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A dangling link holding the name is neither followed nor replaced: the next number is used.
  pair.write("cover.jpg", "pixels");
  bin.symlink(pair.path("gone"), "cover.jpg");
  auto cover = Trash(bin.root()).put(pair.root(), "cover.jpg");
  ASSERT_TRUE(cover.has_value()) << cover.error().display();
  EXPECT_FALSE(present(pair.path("gone")));
  EXPECT_FALSE(pair.exists("cover.jpg"));
  EXPECT_EQ(bin.read("cover.jpg.1"), "pixels");
  EXPECT_TRUE(present(bin.path("cover.jpg")));

  // A folder is refused as a whole across volumes: the tree stays in the pair and no half-made
  // "album" appears in the trash folder.
  auto folder = Trash(bin.root()).put(pair.root(), "album");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().display(), "can't move a folder to the trash folder across volumes");
  EXPECT_EQ(pair.read("album/track.mp3"), "x");
  EXPECT_FALSE(bin.exists("album"));
}

// A copy across volumes that fails halfway (here: the file size limit) keeps the original and
// leaves no partial copy in the trash folder for a later try to skip past.
TEST(TrashFolder, CopyFailingHalfwayLeavesNothingBehind) {
  auto volume = other_volume();
  if (!volume) GTEST_SKIP() << "no writable folder on another volume than the pair (/dev/shm)";
  ScratchDir pair(test_home()), bin(*volume);
  // 256 KiB against the 64 KiB limit below: the copy can write about a quarter before it is
  // stopped.
  const std::string body(256 * 1024, 'v');
  pair.write("video.mp4", body);
  // The size limit is set in a child process because it applies to the whole process, and a
  // lowered hard limit can't be raised again without privileges.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the child.
  // Leaving through _exit skips the destructors, which would otherwise delete the parent's scratch
  // folders.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit{64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::_exit(Trash(bin.root()).put(pair.root(), "video.mp4").has_value() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child's exit code is inverted: 0 means that the put failed as wanted. A child killed by a
  // signal doesn't pass either.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the put must fail under the size limit";
  EXPECT_EQ(pair.read("video.mp4"), body);
  EXPECT_FALSE(bin.exists("video.mp4"));
}

TEST(TrashFolder, NeverThroughALinkedFolder) {
  ScratchDir pair, bin, outside;
  outside.write("x.txt", "keep");
  pair.symlink(outside.root(), "link");
  auto r = Trash(bin.root()).put(pair.root(), "link/x.txt");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(outside.read("x.txt"), "keep");
  EXPECT_FALSE(bin.exists("x.txt"));
}

// The system reads a name only up to a NUL, so "..\0x" would reach the folder above the pair.
TEST(TrashAnyKind, NulInARelNeverLeavesThePair) {
  ScratchDir base(test_home()), bin;
  base.write("outside-the-pair.txt", "keep");
  base.mkdir("pair");
  // The length is given because a plain C string would end at the NUL and leave just "..": 2 dots,
  // the NUL, "x", "/" and 20 characters of file name make 25.
  const std::string rel("..\0x/outside-the-pair.txt", 25);
  for (const auto& trash : {Trash(), Trash(bin.root())}) {
    auto r = trash.put(base.path("pair"), rel);
    ASSERT_FALSE(r.has_value()) << (trash.folder() ? "folder" : "system");
    // EINVAL, not ENOENT, shows that the name itself was refused rather than looked up and not
    // found.
    EXPECT_EQ(r.error().io_errno(), EINVAL);
  }
  EXPECT_EQ(base.read("outside-the-pair.txt"), "keep");
  EXPECT_FALSE(present(trash_files() / "outside-the-pair.txt"));
  EXPECT_FALSE(bin.exists("outside-the-pair.txt"));
}

}  // namespace
}  // namespace vesk
