// Downloads and placing files through the real engine against the fake server, in real folders:
// pooled and in-pass downloads, local copies, the checksum rules, the guards against local changes
// (with a seam in the window between the last check and the replacement), resuming, stopping, a
// read-only folder and a full disk.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <thread>

#include "engine/actions/download.hpp"
#include "support/file_caps.hpp"
#include "util/dirwalk.hpp"
#include "support/transfer_fixture.hpp"
#include "util/text.hpp"

namespace vesk::testing {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;

// The pattern repeats every 251 bytes, so a piece written at a wrong offset shows up unless it is
// off by a multiple of 251. With seed 'a' the first values are 97, 228 and 108. Two different
// seeds differ at every position, at equal size.
std::string content_of(std::size_t size, char seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + (i * 131) % 251);
  return s;
}

struct DownloadTest : TransferFixture {
  std::string part(std::string_view rel) { return localfs::part_rel(rel); }
  // Takes the rel of the file itself, not of its part file.
  bool part_exists(std::string_view rel) { return exists_local(part(rel)); }
};

// ---- Both paths, at the pool's size limit -----------------------------------------------------

struct PathCase {
  const char* name;
  std::uint64_t size;
  // The path expected from the size alone; later tests use it to pick their folder names too.
  bool pooled;
};

// The size picks the path, and the outcome on disk, in the base row and in the activity must be
// the same for both.
TEST_F(DownloadTest, PlacesAndRecordsOnBothPaths) {
  const PathCase cases[] = {
      {"small, pooled", 1000, true},
      {"16 MiB, pooled", 16 * kMiB, true},
      {"16 MiB + 1, in the pass", 16 * kMiB + 1, false},
  };
  std::uint64_t downloads = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = std::string("d/") + c.name + ".bin";
    const std::string body = content_of(c.size, 'a');
    // The 123 ms at the end show whether the time keeps its milliseconds, both on the file and in
    // the row.
    Entry e = put_server(rel, body, 1'650'000'000'123);
    Gathered v = view();
    Action a = download(rel, e.id);
    // Dispatch just picks the path here; the transfer happens in run. The counter below goes up by
    // one per case, not two.
    EXPECT_EQ(eng().dispatch(pc(), a, v).as<Dispatched::Pooled>() != nullptr, c.pooled);
    ASSERT_TRUE(run({a}, v));
    EXPECT_FALSE(waiting(rel));
    EXPECT_EQ(read_local(rel).size(), c.size);
    EXPECT_TRUE(read_local(rel) == body);
    EXPECT_FALSE(part_exists(rel));
    // Its part file's note goes too: a file the user makes later at that name is theirs.
    EXPECT_FALSE(eng().state.meta(engine::part_note_key(pc().local_path, part(rel))));
    EXPECT_EQ(last_activity(rel), "down: Downloaded");
    EXPECT_EQ(eng().downloads, ++downloads);

    auto row = eng().state.base_get(pc().id, rel);
    ASSERT_TRUE(row);
    struct ::stat st;
    ASSERT_EQ(::lstat(local(rel).c_str(), &st), 0);
    EXPECT_EQ(row->mtime, 1'650'000'000'123);
    EXPECT_EQ(localfs::mtime_ms(st), 1'650'000'000'123);
    EXPECT_EQ(row->size, static_cast<std::int64_t>(c.size));
    // The row must name the device and inode of the file now at its final place, not those of a
    // file it replaced.
    EXPECT_EQ(row->file_id, localfs::file_id_text(st.st_dev, st.st_ino));
    EXPECT_EQ(row->etag, e.etag);
    EXPECT_EQ(row->hash, e.hash);
  }
}

TEST_F(DownloadTest, ReplacesAnOlderVersionAndSaysSo) {
  write_local("a.txt", "old");
  Entry e = put_server("a.txt", "new content");
  // The scan has to see the old file. With a view taken before it was written, the download would
  // wait because the file was "created here".
  Gathered v = view();
  EXPECT_EQ(describe(eng().download_file(pc(), "a.txt", e.id, v, false)), "done");
  EXPECT_EQ(read_local("a.txt"), "new content");
  EXPECT_EQ(last_activity("a.txt"), "down: Downloaded changes");
}

TEST_F(DownloadTest, TrashFlagPutsTheOldFileInTheTrash) {
  write_local("a.txt", "mine");
  Entry e = put_server("a.txt", "theirs");
  Gathered v = view();
  // The last argument asks for the trash: the replaced file ends up there under its rel instead of
  // being dropped.
  EXPECT_EQ(describe(eng().download_file(pc(), "a.txt", e.id, v, true)), "done");
  EXPECT_EQ(read_local("a.txt"), "theirs");
  EXPECT_EQ(dir.read("trash/a.txt"), "mine");
}

TEST_F(DownloadTest, UnknownItemFails) {
  Gathered v = view();
  // With no stored row for the id, both entry points fail the same way.
  EXPECT_EQ(describe(eng().download_file(pc(), "a.txt", "nope", v, false)), "failed: unknown server item");
  EXPECT_EQ(describe(eng().place_file("", "", std::nullopt, pc(), "a.txt", "nope", v, false)),
            "failed: unknown server item");
}

TEST_F(DownloadTest, GoneOnTheServerWaitsAndDropsThePartFile) {
  for (bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "pooled" : "in the pass");
    Entry e = put_server("gone.txt", "x");
    // Left by an earlier download of the item, which noted it as the engine's own.
    dir.write("local/" + part("gone.txt"), "xx");
    ASSERT_TRUE(eng().state.set_meta(engine::part_note_key(pc().local_path, part("gone.txt")), e.id));
    // The item goes from the server's store, while the engine's own row still names it. So the
    // engine learns of the deletion from the answer to its request.
    ASSERT_TRUE(server.store().remove(e.id));
    Gathered v = view();
    // Reset so that finding it true later shows that this run set it.
    eng().wake = false;
    if (pooled) {
      ASSERT_TRUE(run({download("gone.txt", e.id)}, v));
      EXPECT_EQ(last_activity("gone.txt"), "info: Waiting: deleted on the server meanwhile");
      EXPECT_TRUE(eng().wake);
      eng().retries.clear();
    } else {
      // The in-pass call returns its outcome directly. A pooled one is seen through the activity
      // line and the wake flag.
      EXPECT_EQ(describe(eng().download_file(pc(), "gone.txt", e.id, v, false)),
                "wait: deleted on the server meanwhile");
    }
    EXPECT_FALSE(part_exists("gone.txt"));
    EXPECT_FALSE(exists_local("gone.txt"));
  }
}

// ---- Local copies -----------------------------------------------------------------------------

TEST_F(DownloadTest, CopiesLocalContentAndFallsBackWhenTheSourceChanged) {
  struct Case {
    const char* name;
    bool source_changed;
    bool pooled;
  };
  const Case cases[] = {{"copy in the pass", false, false},
                        {"copy in the pool", false, true},
                        {"changed source, in the pass", true, false},
                        {"changed source, in the pool", true, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = "src/a" + std::to_string(n) + ".bin", dst = "dst/b" + std::to_string(n) + ".bin";
    ++n;
    // Each round has content of its own, since a source is found by its hash: with one body for
    // all, an earlier round's file could serve as the copy. 100 KiB is above the 65,536 bytes
    // below which no local copy is used.
    const std::string body = content_of(100 * 1024, static_cast<char>('a' + n));
    write_local(src, body);
    Entry src_entry = put_server(src, body);
    // The base row makes the source a candidate for the copy. It holds the hash the file had at
    // this point.
    ASSERT_TRUE(synced_at(src, src_entry));
    // The recorded size and time still fit, so the source is chosen. The changed bytes come to
    // light through the content, and the download falls back to the server.
    if (c.source_changed) write_local(src, content_of(body.size(), 'z'));  // same size and time, other bytes

    Entry e = put_server(dst, body);
    // Forgets earlier requests, so the count below is this round's alone.
    server.clear_requests();
    Gathered v = view();
    if (c.pooled) {
      ASSERT_TRUE(run({download(dst, e.id)}, v));
    } else {
      EXPECT_EQ(describe(eng().download_file(pc(), dst, e.id, v, false)), "done");
    }
    EXPECT_TRUE(read_local(dst) == body);
    EXPECT_FALSE(exists_local(part(dst)));
    // A copy asks the server for no content at all; a changed source costs exactly one request.
    EXPECT_EQ(server.requests_to("/api/v1/files/content").size(), c.source_changed ? 1u : 0u);
    EXPECT_EQ(last_activity(dst), c.source_changed ? "down: Downloaded" : "down: Copied from " + src + " on this computer");
    if (!c.source_changed) {
      EXPECT_EQ(eng().state.base_get(pc().id, dst)->etag, e.etag);
    }
  }
  // Totals over the four rounds: the two with an unchanged source count as copies, the other two
  // as downloads and not as both.
  EXPECT_EQ(eng().copies, 2u);
  EXPECT_EQ(eng().downloads, 2u);
}

// ---- The checksum ----------------------------------------------------------------------------

TEST_F(DownloadTest, ChecksumCases) {
  struct Case {
    const char* name;
    // False drops the hash from the engine's row, so there is nothing to compare the bytes with.
    bool row_has_hash;
    bool same_bytes;
    // The entity tag handed to place_file as the one the bytes came with: the row's own, none, or
    // that of another version.
    enum { Same, None, ChangedAgain } etag;
    const char* outcome;
  };
  const Case cases[] = {
      {"right bytes", true, true, Case::Same, "done"},
      {"other bytes, same entity tag", true, false, Case::Same, "wait: the download didn't match the server's checksum"},
      {"other bytes, no entity tag in the answer", true, false, Case::None,
       "wait: the download didn't match the server's checksum"},
      {"other bytes, the server moved on", true, false, Case::ChangedAgain, "done"},
      {"other bytes, no hash on the server", false, false, Case::Same, "done"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "c" + std::to_string(n++) + ".txt";
    Entry e = put_server(rel, "server bytes");
    if (!c.row_has_hash) {
      e.hash.reset();
      ASSERT_TRUE(eng().state.remote_put(e));
    }
    // Both texts are 12 bytes long, so a wrong content can't be told by its size.
    const std::string bytes = c.same_bytes ? "server bytes" : "other bytes!";
    // The part file is written by hand and place_file called directly. That way bytes, hash and
    // entity tag can be combined freely, without a transfer.
    dir.write("local/" + part(rel), bytes);
    std::string etag = e.etag;
    if (c.etag == Case::None) etag.clear();
    if (c.etag == Case::ChangedAgain) {
      // The tag no longer agrees with the row, so the row's hash speaks of another version and a
      // mismatch with it is no error.
      etag = "an-older-tag";
      server.store().put_file("/sync/" + rel, "newer still", kOldMs);
    }
    Gathered v = view();
    // The true hash of the bytes in the part file, as a download would pass it on.
    auto hash = localfs::sha256_file(local(part(rel)));
    ASSERT_TRUE(hash);
    EXPECT_EQ(describe(eng().place_file(etag, *hash, std::nullopt, pc(), rel, e.id, v, false)), c.outcome);
    const bool placed = std::string_view(c.outcome) == "done";
    EXPECT_EQ(exists_local(rel), placed);
    // Gone after a mismatch as well: a next try must not continue from bytes known to be wrong.
    EXPECT_FALSE(exists_local(part(rel)));
    if (placed) {
      EXPECT_EQ(read_local(rel), bytes);
      EXPECT_EQ(eng().state.base_get(pc().id, rel)->hash, *hash);
      // The row records the tag that came with the bytes, "an-older-tag" in the case where the
      // server moved on, not the tag of the stored server row.
      EXPECT_EQ(eng().state.base_get(pc().id, rel)->etag, etag.empty() ? e.etag : etag);
    }
  }
}

TEST_F(DownloadTest, AnAnswerWithoutEntityTagIsPlacedOnlyWithTheServersBytes) {
  for (bool right : {true, false}) {
    SCOPED_TRACE(right ? "right bytes" : "other bytes");
    const std::string rel = right ? "r.txt" : "w.txt";
    Entry e = put_server(rel, "server bytes");
    // The injected answer has no entity tag. "wrong bytes!" is as long as the right content, so
    // the checksum has to find the difference.
    server.inject("GET", "/api/v1/files/content",
                  fake::Fault::respond(200, right ? "server bytes" : "wrong bytes!", "application/octet-stream"));
    Gathered v = view();
    EXPECT_EQ(describe(eng().download_file(pc(), rel, e.id, v, false)),
              right ? "done" : "wait: the download didn't match the server's checksum");
    EXPECT_EQ(exists_local(rel), right);
    EXPECT_FALSE(exists_local(part(rel)));
    if (right) {
      // The matching hash proves the bytes are the row's version, so the row's tag can be recorded
      // in place of the one the answer lacks.
      EXPECT_EQ(eng().state.base_get(pc().id, rel)->etag, e.etag);
    }
  }
}

// ---- Local changes while downloading ----------------------------------------------------------

TEST_F(DownloadTest, LocalChangesAreNeverOverwritten) {
  // AfterTheSwap: a program opened the file before the swap and writes to it once the old file
  // lies at the part file's name, before that goes.
  enum class When { AfterScan, InTheWindow, AfterTheSwap };
  // EditSameSecond moves the time by 1 ms only. SwapSameStamp puts another file with equal size
  // and time at the name, which just the file's identity gives away. WriteOpenFile writes through
  // a descriptor and doesn't go by the name.
  enum class Change { Edit, EditSameSecond, Create, Delete, SwapSameStamp, WriteOpenFile };
  struct Case {
    const char* name;
    bool scanned;  // the scan saw a file at the target
    When when;
    Change change;
    const char* outcome;
  };
  const Case cases[] = {
      {"edited after the scan", true, When::AfterScan, Change::Edit, "wait: changed here while downloading"},
      {"created after the scan", false, When::AfterScan, Change::Create, "wait: created here while downloading"},
      {"deleted after the scan", true, When::AfterScan, Change::Delete, "wait: deleted here while downloading"},
      {"edited in the window", true, When::InTheWindow, Change::Edit, "wait: changed here while downloading"},
      {"edited in the window, same size and second", true, When::InTheWindow, Change::EditSameSecond,
       "wait: changed here while downloading"},
      {"created in the window", false, When::InTheWindow, Change::Create, "wait: created here while downloading"},
      {"deleted in the window", true, When::InTheWindow, Change::Delete, "wait: deleted here while downloading"},
      {"another file of the same size and time in the window", true, When::InTheWindow, Change::SwapSameStamp,
       "wait: changed here while downloading"},
      {"written through a file opened before the swap", true, When::AfterTheSwap, Change::WriteOpenFile,
       "wait: changed here while downloading"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "g" + std::to_string(n++) + ".txt";
    // As long as "my edit!", 8 bytes, so none of the edits can be noticed by size.
    if (c.scanned) write_local(rel, "scanned!");
    Entry e = put_server(rel, "from the server");
    // The view is fixed here, before any change, and is what the engine compares the target with.
    Gathered v = view();
    // Lives outside the hooks because one of them opens the file and a later one writes through
    // it.
    dirwalk::Fd opened;

    auto change = [&] {
      switch (c.change) {
        case Change::Edit:
          write_local(rel, "my edit!", kOldMs + 5000);
          break;
        case Change::EditSameSecond:
          write_local(rel, "my edit!", kOldMs + 1);
          break;
        case Change::Create:
          write_local(rel, "made here");
          break;
        case Change::Delete:
          std::filesystem::remove(local(rel));
          break;
        case Change::SwapSameStamp:
          write_local(rel + ".tmp", "my edit!");
          // The rename puts a new inode at the target's name in one step, so the name is never
          // without a file.
          std::filesystem::rename(local(rel + ".tmp"), local(rel));
          break;
        case Change::WriteOpenFile: {
          const std::string_view edit = "my edit!";
          // The descriptor reaches the old file wherever its name is by now. Emptied first, it
          // then holds the edit and nothing else.
          ASSERT_EQ(::ftruncate(opened.get(), 0), 0);
          ASSERT_EQ(::pwrite(opened.get(), edit.data(), edit.size(), 0), static_cast<ssize_t>(edit.size()));
          const std::int64_t ms = kOldMs + 5000;
          // Sets the same time as the plain edit, kOldMs + 5 s, and leaves the access time as it
          // is.
          const struct timespec times[2] = {{0, UTIME_OMIT}, {ms / 1000, (ms % 1000) * 1'000'000}};
          ASSERT_EQ(::futimens(opened.get(), times), 0);
          break;
        }
      }
    };
    if (c.when == When::AfterScan) change();
    int seen = 0;
    // Runs in the window after the engine's last check. A change made here can be caught only by
    // the replacement itself or by a look at what it replaced.
    eng().before_replace = [&](std::string_view r) {
      ++seen;
      if (c.when == When::InTheWindow && r == rel) change();
      // Opened while the old file still has its name, so the descriptor stays with that file after
      // the swap.
      if (c.when == When::AfterTheSwap && r == rel) opened = dirwalk::Fd(::open(local(rel).c_str(), O_RDWR | O_CLOEXEC));
    };
    // At this point the old file lies at the part file's name, and an edit there would be lost if
    // that name were simply removed.
    eng().after_swap = [&](std::string_view r) {
      if (c.when == When::AfterTheSwap && r == rel) change();
    };
    EXPECT_EQ(describe(eng().download_file(pc(), rel, e.id, v, false)), c.outcome);
    // The hooks hold references to this round's variables, and the engine outlives the round.
    eng().before_replace = nullptr;
    eng().after_swap = nullptr;
    if (c.when != When::AfterScan) {
      // The window was reached, and reached once: the engine doesn't try the replacement again
      // within one call.
      EXPECT_EQ(seen, 1);
    }

    switch (c.change) {
      case Change::Edit:
      case Change::EditSameSecond:
      case Change::SwapSameStamp:
      case Change::WriteOpenFile:
        // Also holds for the write after the swap, so the user's file has to be back at its own
        // name by then.
        EXPECT_EQ(read_local(rel), "my edit!");
        break;
      case Change::Create:
        EXPECT_EQ(read_local(rel), "made here");
        break;
      case Change::Delete:
        EXPECT_FALSE(exists_local(rel));
        break;
    }
    // The part file stays for the next try; no row records the server's version as synced.
    EXPECT_EQ(read_local(part(rel)), "from the server");
    EXPECT_FALSE(eng().state.base_get(pc().id, rel));
  }
}

TEST_F(DownloadTest, AFolderMadeReadOnlyGivesReplacingAndLosesNothing) {
  write_local("ro/a.txt", "old");
  Entry e = put_server("ro/a.txt", "new");
  Gathered v = view();
  // By now the part file is complete. Replacing needs write permission on the folder, so it is the
  // swap that fails, not the transfer.
  eng().before_replace = [&](std::string_view) { ::chmod(local("ro").c_str(), 0555); };
  {
    // A process allowed to override file permissions could replace the file in spite of the mode,
    // so that right is given up for this one call and comes back at the end of the block.
    test::WithoutFileOverride bound;
    const std::string got = describe(eng().download_file(pc(), "ro/a.txt", e.id, v, false));
    EXPECT_TRUE(got.starts_with("failed: replacing ro/a.txt: ")) << got;
  }
  eng().before_replace = nullptr;
  ::chmod(local("ro").c_str(), 0755);
  EXPECT_EQ(read_local("ro/a.txt"), "old");
  EXPECT_EQ(read_local(part("ro/a.txt")), "new");
  // The same view still fits because the failed attempt left the old file unchanged. With the
  // folder writable again the download completes.
  EXPECT_EQ(describe(eng().download_file(pc(), "ro/a.txt", e.id, v, false)), "done");
  EXPECT_EQ(read_local("ro/a.txt"), "new");
}

// ---- Resuming and stopping --------------------------------------------------------------------

TEST_F(DownloadTest, ADroppedConnectionResumesWithRange) {
  const std::string body = content_of(2 * kMiB, 'r');
  Entry e = put_server("big.bin", body);
  Gathered v = view();
  // Cuts the first answer after 700,000 of 2,097,152 bytes. The second request gets a normal
  // answer.
  server.inject("GET", "/api/v1/files/content", fake::Fault::cut_body(700'000));
  const std::string first = describe(eng().download_file(pc(), "big.bin", e.id, v, false));
  EXPECT_TRUE(first.starts_with("failed: ")) << first;
  // Bytes received but not yet written may be lost with the connection, so the test takes the size
  // actually kept and doesn't expect 700,000.
  const auto kept = std::filesystem::file_size(local(part("big.bin")));
  EXPECT_GT(kept, 0u);
  EXPECT_LE(kept, 700'000u);

  EXPECT_EQ(describe(eng().download_file(pc(), "big.bin", e.id, v, false)), "done");
  auto reqs = server.requests_to("/api/v1/files/content");
  ASSERT_EQ(reqs.size(), 2u);
  // The range starts at the first missing byte: 700,000 bytes kept ask for "bytes=700000-".
  // If-Range makes the server send the whole file if its version has changed, so two versions
  // aren't joined.
  EXPECT_EQ(reqs[1].header("Range"), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(reqs[1].header("If-Range"), "\"" + e.etag + "\"");
  // The hash of the whole file shows that the two pieces meet without a gap or an overlap.
  EXPECT_EQ(localfs::sha256_file(local("big.bin")).value(), *e.hash);
}

TEST_F(DownloadTest, TheInterruptFlagStopsAnInPassDownload) {
  const std::string body = content_of(64 * 1024, 's');
  Entry e = put_server("slow.bin", body);
  Gathered v = view();
  // The server sends 1000 bytes and then holds the rest back, which keeps the download in mid-body
  // for as long as the test needs.
  server.inject("GET", "/api/v1/files/content", fake::Fault::stall_in_body(body, 1000));
  std::string got;
  std::thread t([&] { got = describe(eng().download_file(pc(), "slow.bin", e.id, v, false)); });
  // Waits until the bytes are on disk, so the flag falls into a running transfer. The error code
  // is for the time before the part file exists.
  eventually([&] {
    std::error_code ec;
    return std::filesystem::file_size(local(part("slow.bin")), ec) == 1000;
  }, "the first bytes in the part file");
  eng().interrupt->store(true);
  // Joined before the stall is released: the download has to end because of the flag, not because
  // more data came.
  t.join();
  server.release_stalls();
  EXPECT_EQ(got, "failed: stopped for a waiting command");
  // The bytes already received stay for the next try.
  EXPECT_EQ(std::filesystem::file_size(local(part("slow.bin"))), 1000u);
  EXPECT_FALSE(exists_local("slow.bin"));
  // The flag stays set until someone clears it, and the second download would stop on it too.
  eng().interrupt->store(false);
  EXPECT_EQ(describe(eng().download_file(pc(), "slow.bin", e.id, v, false)), "done");
  EXPECT_TRUE(read_local("slow.bin") == body);
}

// A full disk: the part file can't grow past 64 KiB (RLIMIT_FSIZE, for the download only). Not
// in a forked child: another thread of this process may hold a lock (the allocator's) at the
// fork, and the child would wait for it for ever.
TEST_F(DownloadTest, AFullDiskFailsWithTheIoErrorAndKeepsTheOldFile) {
  write_local("full.bin", "old version");
  const std::string body = content_of(kMiB, 'f');
  Entry e = put_server("full.bin", body);
  Gathered v = view();
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // Restores limit and signal handler on every way out, a failed assertion included. Both belong
  // to the whole process and would reach the tests that follow.
  struct FileSizeLimit {
    struct rlimit restore;
    void (*handler)(int);
    ~FileSizeLimit() {
      ::setrlimit(RLIMIT_FSIZE, &restore);
      ::signal(SIGXFSZ, handler);
    }
  } limit{before, ::signal(SIGXFSZ, SIG_IGN)};
  struct rlimit small = before;
  // Lowers the soft limit alone; the hard limit stays, so the old value can be set again without
  // privileges.
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit is lifted right after this call, before the checks write any output of their own.
  // The restore at the end of the test then changes nothing more.
  const std::string got = describe(eng().download_file(pc(), "full.bin", e.id, v, false));
  ::setrlimit(RLIMIT_FSIZE, &before);
  EXPECT_TRUE(got.starts_with("failed: ") && got.find("File too large") != std::string::npos) << got;
  EXPECT_EQ(read_local("full.bin"), "old version");
}

// A full disk for real: the pair's folder on a tmpfs of 2 MiB, where this test may mount one.
TEST_F(DownloadTest, AFullTmpfsFailsWithTheIoErrorAndKeepsTheOldFile) {
  // Mounting takes a privilege the test may not have, so a refusal skips the test and doesn't fail
  // it.
  if (::mount("tmpfs", local("").c_str(), "tmpfs", 0, "size=2m") != 0)
    GTEST_SKIP() << "can't mount a tmpfs here (" << std::strerror(errno) << "); the RLIMIT_FSIZE test covers it";
  struct Unmount {
    std::filesystem::path at;
    // Detaches the mount even if something still has a file open in it, so the scratch folder can
    // be cleared.
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{local("")};
  // Written after the mount, which hides whatever the folder held before.
  write_local("full.bin", "old version");
  // Twice the 2 MiB the tmpfs can hold, so the part file runs out of space midway while the old
  // version lies beside it.
  Entry e = put_server("full.bin", content_of(4 * kMiB, 't'));
  Gathered v = view();
  const std::string got = describe(eng().download_file(pc(), "full.bin", e.id, v, false));
  EXPECT_TRUE(got.starts_with("failed: ") && got.find("No space left on device") != std::string::npos) << got;
  EXPECT_EQ(read_local("full.bin"), "old version");
}

// ---- Part files -------------------------------------------------------------------------------

TEST(PartNames, LongNamesGetAShortPartNameOfTheirOwn) {
  const std::string short_name = "a.txt";
  EXPECT_EQ(localfs::part_name(short_name), ".a.txt.vesk-part");
  // 1 + 244 + 10 bytes make 255, the longest file name Linux file systems commonly allow. One byte
  // more and the plain form no longer fits.
  const std::string at_limit(244, 'n');
  EXPECT_EQ(localfs::part_name(at_limit), "." + at_limit + ".vesk-part");
  // The two names differ in their last byte only, so merely cutting them short would give both the
  // same part file.
  const std::string a(250, 'x'), b = std::string(249, 'x') + "y";
  for (const auto& name : {a, b}) {
    const auto p = localfs::part_name(name);
    EXPECT_EQ(p.size(), 255u);
    EXPECT_TRUE(p.ends_with(".vesk-part"));
    EXPECT_FALSE(text::valid_utf8(p));  // never another file's name, nor its part file's
  }
  EXPECT_NE(localfs::part_name(a), localfs::part_name(b));
}

TEST_F(DownloadTest, AFileWithALongNameDownloads) {
  // 254 bytes: the name itself fits into 255, but with the 11 bytes of the plain part form it
  // wouldn't.
  const std::string rel = "long/" + std::string(250, 'l') + ".txt";
  Entry e = put_server(rel, "long");
  Gathered v = view();
  EXPECT_EQ(describe(eng().download_file(pc(), rel, e.id, v, false)), "done");
  EXPECT_EQ(read_local(rel), "long");
}

TEST_F(DownloadTest, PartFilesNoPlanContinuesAreRemovedWhenTheEngineMadeThem) {
  // Marked is a sign on the part file itself, Noted an entry in the engine's state under the
  // folder and the part file's rel. Neither stands for a file the user made.
  enum class Made { Marked, Noted, Neither };
  struct Case {
    std::string rel;
    Made made;
    bool on_server;  // an item of the part file's name is known
    bool kept;
  };
  const std::vector<Case> cases = {
      {"kept.txt", Made::Marked, true, true},             // the plan continues its download
      {"sub/cmp.txt", Made::Noted, true, true},           // the plan compares into it
      {"sub/given-up.txt", Made::Marked, true, false},
      {"noted.txt", Made::Noted, true, false},
      {"gone.txt", Made::Marked, false, false},
      {"beside-an-item.txt", Made::Neither, true, true},  // the user's own file of that name
      {"not-ours.txt", Made::Neither, false, true},
  };
  for (const auto& c : cases) {
    dir.write("local/" + part(c.rel), "x");
    if (c.made == Made::Marked) {
      // The mark is set through the opened folder and the last part of the name, so
      // "sub/given-up.txt" is marked inside sub.
      auto loc = dirwalk::locate(pc().local_path, part(c.rel), dirwalk::Missing::Fail);
      ASSERT_TRUE(loc);
      engine::mark_part(loc->dir.get(), loc->name, "id-" + c.rel);
      // Checked at once: on a file system that keeps no marks the cases below would fail for a
      // reason of their own.
      ASSERT_TRUE(engine::marked_part(loc->dir.get(), loc->name)) << "the scratch folder keeps no marks";
    } else if (c.made == Made::Noted) {
      ASSERT_TRUE(eng().state.set_meta(engine::part_note_key(pc().local_path, part(c.rel)), "id-" + c.rel));
    }
    if (c.on_server) put_server(c.rel, "s");
  }
  // A folder with a part file's name must be neither found by the search nor removed afterwards.
  dir.mkdir("local/" + part("a-folder.txt"));
  put_server("a-folder.txt", "s");
  dir.write("local/plain.txt", "p");
  std::vector<std::string> parts = engine::find_part_files(pc().local_path, "");
  // The order in which a folder lists its files isn't fixed, so both lists are sorted before they
  // are compared.
  std::sort(parts.begin(), parts.end());
  std::vector<std::string> expected;
  for (const auto& c : cases) expected.push_back(part(c.rel));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(parts, expected) << "files only";
  // Plans name the synced file, not its part file. A download and a comparison of a rel each keep
  // the part file that belongs to it.
  const std::vector<Action> plan = {download("kept.txt", "1"), Action{Action::Compare{"sub/cmp.txt", "2"}}};
  // Works on names alone: none of the three is looked up on disk, and x.txt doesn't exist there.
  EXPECT_EQ(engine::stale_parts(std::vector<std::string>{part("kept.txt"), part("sub/cmp.txt"), part("x.txt")}, plan),
            std::vector<std::string>{part("x.txt")});

  // Being absent from the plan isn't enough for a removal: the file must also carry the engine's
  // mark or note.
  eng().drop_stale_parts(pc(), parts, plan);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(part_exists(c.rel), c.kept);
    if (c.made == Made::Noted && !c.kept) {
      // The note goes with the file. Left behind, it would claim a file the user later makes at
      // that name.
      EXPECT_FALSE(eng().state.meta(engine::part_note_key(pc().local_path, part(c.rel))));
    }
  }
  EXPECT_TRUE(part_exists("a-folder.txt"));
  EXPECT_TRUE(exists_local("plain.txt"));
}

// A download cut short, then its item moved (or deleted) on the server: no row names the part
// file any more, but the note its download left says it is the engine's own.
TEST_F(DownloadTest, APartFileWhoseItemMovedOnTheServerIsRemoved) {
  for (const bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "deleted" : "moved");
    const std::string rel = deleted ? "gone.txt" : "new.txt";
    const Entry e = put_server(rel, content_of(200'000, 'n'));
    // 50,000 of 200,000 bytes arrive, so a part file with its note is left behind for the item.
    server.inject("GET", "/api/v1/files/content", fake::Fault::cut_body(50'000));
    (void)run({download(rel, e.id)}, view());
    server.clear_faults();
    ASSERT_TRUE(part_exists(rel)) << "the cut download keeps its part file";

    std::vector<Action> plan;
    if (deleted) {
      (void)server.store().remove(e.id);
      // The engine's row goes too, so nothing links the part file to an item but its note.
      ASSERT_TRUE(eng().state.remote_delete(e.id));
    } else {
      server.store().mkdirs("/sync/moved");
      auto moved = server.store().move(e.id, "/sync/moved");
      ASSERT_TRUE(moved);
      // The same id now has a new path. The plan below loads the item to moved/new.txt with a part
      // file in that folder, so the old one is continued by nothing.
      ASSERT_TRUE(eng().state.remote_put(*moved));
      plan.push_back(download("moved/" + rel, e.id));
    }
    eng().drop_stale_parts(pc(), std::vector<std::string>{part(rel)}, plan);
    EXPECT_FALSE(part_exists(rel));
    EXPECT_FALSE(eng().state.meta(engine::part_note_key(pc().local_path, part(rel))));
  }
}

TEST_F(DownloadTest, APartFileItsFolderCarriedAwayIsRemoved) {
  // A folder moved here while a download into it was unfinished takes the part file along, away
  // from its note; at its new place no row names its item.
  const PathCase cases[] = {{"pooled", 200'000, true}, {"in the pass", 16 * kMiB + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string from = c.pooled ? "pooled" : "in-pass";
    const std::string to = from + " moved";
    const Entry e = put_server(from + "/x.bin", content_of(c.size, 'm'));
    // Ends the transfer after 50,000 bytes on both paths, so a part file is in the folder before
    // it moves.
    server.inject("GET", "/api/v1/files/content", fake::Fault::cut_body(50'000));
    (void)run({download(from + "/x.bin", e.id)}, view());
    server.clear_faults();
    ASSERT_TRUE(part_exists(from + "/x.bin")) << "the cut download keeps its part file";
    // The note's key holds the old path, so at the new one the part file has to be known by
    // something it carries itself, such as its mark.
    std::filesystem::rename(local(from), local(to));
    // Has the form of a part file's name but neither mark nor note, so it counts as the user's and
    // stays.
    write_local(part(to + "/y.bin"), "a file of the user's");

    eng().drop_stale_parts(pc(), std::vector<std::string>{part(to + "/x.bin"), part(to + "/y.bin")}, {});
    EXPECT_FALSE(part_exists(to + "/x.bin"));
    EXPECT_EQ(read_local(part(to + "/y.bin")), "a file of the user's");
  }
}


TEST_F(DownloadTest, AFolderMovedHereDuringTheDownloadKeepsNoPartFile) {
  // The part file is written through the folder it was opened in: a move of that folder here
  // (into an ignored folder, say) carries it off to where no later pass looks for it.
  const PathCase cases[] = {{"pooled", 200'000, true}, {"in the pass", 16 * kMiB + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string from = c.pooled ? "pooled" : "in-pass";
    const std::string to = from + " moved";
    const std::string body = content_of(c.size, 'c');
    const Entry e = put_server(from + "/x.bin", body);
    // Taken before the thread starts and used by it until the join, so the scan knows the folder
    // under its old name.
    const Gathered v = view();
    server.inject("GET", "/api/v1/files/content", fake::Fault::stall_in_body(body, 1000));
    std::thread t([&] { (void)run({download(from + "/x.bin", e.id)}, v); });
    // The folder must not move before the part file is open in it, and 1000 bytes on disk show
    // that it is.
    eventually([&] {
      std::error_code ec;
      return std::filesystem::file_size(local(part(from + "/x.bin")), ec) == 1000;
    }, "the first bytes in the part file");
    // Moved while the transfer stalls: the rest of the body is written, and the placing tried,
    // after the old path is gone.
    std::filesystem::rename(local(from), local(to));
    server.release_stalls();
    t.join();
    server.clear_faults();
    EXPECT_FALSE(part_exists(to + "/x.bin"));
    // The finished file isn't placed in the moved folder, and the old folder isn't made again to
    // hold it. The download is left waiting for a later try.
    EXPECT_FALSE(exists_local(to + "/x.bin"));
    EXPECT_FALSE(exists_local(from));
    EXPECT_TRUE(waiting(from + "/x.bin"));
  }
}

}  // namespace
}  // namespace vesk::testing
