// What placing a download never does to things beside the pair's files: write through a link
// left at the part file's place, remove such a link, or replace a file that took the place of a
// folder the scan saw.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/actions/download.hpp"
#include "support/transfer_fixture.hpp"

namespace vesk::testing {
namespace {

struct DownloadGuard : TransferFixture {
  std::string part(std::string_view rel) { return localfs::part_rel(rel); }
  // Looks at the name itself without following a link, so a link is told from the file at its end.
  // Nothing at the path gives nullopt.
  std::optional<struct ::stat> lstat_of(const std::filesystem::path& p) {
    struct ::stat st;
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    return st;
  }
};

// Each step finds a link where its part file belongs. What the call answers is left open; the
// checks look at the link's end, the target and the base row.
TEST_F(DownloadGuard, ALinkAtThePartFilesPlaceIsNeverWrittenThrough) {
  enum class Step { DownloadInThePass, DownloadPooled, Place };
  const struct {
    const char* name;
    Step step;
  } cases[] = {{"download in the pass", Step::DownloadInThePass},
               {"download in the pool", Step::DownloadPooled},
               {"placing a part file that became a link", Step::Place}};
  dir.mkdir("outside");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "f" + std::to_string(n) + ".txt";
    const auto outside = dir.path("outside/" + std::to_string(n++));
    Entry e = put_server(rel, "from the server");
    // Placing finds the server's bytes at the link's end; a download finds nothing there.
    if (c.step == Step::Place) {
      // The same bytes as on the server, so a checksum can't be what turns the link down. Their
      // time is set 50 s before kOldMs, so a time set through the link would show.
      dir.write("outside/" + outside.filename().native(), "from the server");
      struct timespec t[2] = {{kOldMs / 1000 - 50, 0}, {kOldMs / 1000 - 50, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, outside.c_str(), t, 0), 0);
    }
    dir.symlink(outside, "local/" + part(rel));
    // For the two downloads the link dangles and this is nullopt; afterwards there must still be
    // nothing at its end.
    const auto before = lstat_of(outside);
    Gathered v = view();

    switch (c.step) {
      case Step::DownloadInThePass:
        (void)eng().download_file(pc(), rel, e.id, v, false);
        break;
      case Step::DownloadPooled:
        ASSERT_TRUE(run({download(rel, e.id)}, v));
        break;
      case Step::Place:
        (void)eng().place_file(e.etag, *e.hash, std::nullopt, pc(), rel, e.id, v, false);
        break;
    }
    const auto after = lstat_of(outside);
    ASSERT_EQ(after.has_value(), before.has_value()) << "nothing made at the link's end";
    if (after) {
      EXPECT_EQ(after->st_mtim.tv_sec, before->st_mtim.tv_sec);
    }
    const auto placed = lstat_of(local(rel));
    EXPECT_FALSE(placed && S_ISLNK(placed->st_mode)) << "no link placed as the synced file";
    EXPECT_FALSE(eng().state.base_get(pc().id, rel));
  }
}

TEST_F(DownloadGuard, ALinkAtANotedPartFilesPlaceIsNotRemovedAsStale) {
  dir.write("outside/kept", "x");
  dir.symlink(dir.path("outside/kept"), "local/" + part("l.txt"));
  // The note marks this name as the engine's own, which would have a plain part file removed. A
  // link there stays, and so does the file it leads to.
  ASSERT_TRUE(eng().state.set_meta(engine::part_note_key(pc().local_path, part("l.txt")), "id-l"));
  eng().drop_stale_parts(pc(), std::vector<std::string>{part("l.txt")}, {});
  EXPECT_TRUE(lstat_of(local(part("l.txt"))));
  EXPECT_EQ(dir.read("outside/kept"), "x");
}

TEST_F(DownloadGuard, AFileInThePlaceOfAFolderTheScanSawIsKept) {
  dir.mkdir("local/d");
  Entry e = put_server("d", "from the server");
  // The view is taken while d is still a folder. The file that then takes its place is the user's
  // and must survive the download.
  Gathered v = view();
  std::filesystem::remove(local("d"));
  write_local("d", "made here");
  EXPECT_EQ(describe(eng().download_file(pc(), "d", e.id, v, false)), "wait: changed here while downloading");
  EXPECT_EQ(read_local("d"), "made here");
  EXPECT_FALSE(eng().state.base_get(pc().id, "d"));
}

}  // namespace
}  // namespace vesk::testing
