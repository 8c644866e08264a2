// Hashing and copying local files off the run loop: the blocking tasks, the hashing pool, and
// how a refused placing request ends its job.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/hashing.hpp"
#include "engine/job.hpp"
#include "localfs.hpp"
#include "util/dirwalk.hpp"
#include "support/scratch_dir.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using test::ScratchDir;
namespace fs = std::filesystem;

auto deadline(std::chrono::seconds s = 30s) {
  return std::chrono::steady_clock::now() + s;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(HashWorkers, FromTheProcessorCount) {
  EXPECT_EQ(engine::hash_workers(-1), 2u);  // the count can't be read
  EXPECT_EQ(engine::hash_workers(0), 2u);
  EXPECT_EQ(engine::hash_workers(1), 1u);
  EXPECT_EQ(engine::hash_workers(3), 3u);
  EXPECT_EQ(engine::hash_workers(16), 4u);
  EXPECT_GE(engine::hash_workers(), 1u);
  EXPECT_LE(engine::hash_workers(), 4u);
}

// Reached from the pair's path or beneath the folder held open, the same files hash and the
// same ones fail.
TEST(HashBlocking, FromThePathOrTheHeldFolder) {
  ScratchDir dir;
  dir.write("a.txt", "abc");
  dir.write("sub/b.txt", "abc");
  dir.write("\xc3\xa9t\xc3\xa9.txt", "abc");  // not plain ASCII: always walked
  ASSERT_EQ(::mkfifo(dir.path("pipe").c_str(), 0600), 0);
  fs::create_symlink("a.txt", dir.path("link.txt"));
  fs::create_directory_symlink("sub", dir.path("lsub"));
  struct ::stat meta;
  ASSERT_EQ(::stat(dir.path("a.txt").c_str(), &meta), 0);
  engine::FileStamp stamp{3, localfs::mtime_ms(meta)};
  dirwalk::Fd held(::open(dir.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held);

  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  struct Case {
    const char* name;
    std::string rel;
    std::optional<engine::FileStamp> expect;
    bool hashed;
  };
  std::vector<Case> cases = {
      {"a file at the top", "a.txt", stamp, true},
      {"a file in a folder", "sub/b.txt", std::nullopt, true},
      {"a name that isn't plain ASCII", "\xc3\xa9t\xc3\xa9.txt", std::nullopt, true},
      {"deleted", "gone.txt", std::nullopt, false},
      {"a pipe is refused without waiting", "pipe", std::nullopt, false},
      {"a folder", "sub", std::nullopt, false},
      {"a link to a file", "link.txt", std::nullopt, false},
      {"a link to a folder on the way", "lsub/b.txt", std::nullopt, false},
      {"another size than the scan's", "a.txt", engine::FileStamp{4, stamp.mtime}, false},
      {"another time than the scan's, by 1 ms", "a.txt", engine::FileStamp{3, stamp.mtime + 1}, false},
  };
  for (const auto& c : cases) {
    for (int root_fd : {-2, -1, held.get()}) {
      auto r = root_fd == -2 ? engine::hash_blocking(dir.root(), c.rel, c.expect)
                             : engine::hash_blocking(root_fd, dir.root(), c.rel, c.expect, nullptr);
      if (c.hashed) {
        ASSERT_TRUE(r.has_value()) << c.name << " " << root_fd << ": " << r.error().display();
        EXPECT_EQ(*r, abc) << c.name << " " << root_fd;
        continue;
      }
      ASSERT_FALSE(r.has_value()) << c.name << " " << root_fd;
      EXPECT_TRUE(r.error().is(ErrorKind::Io)) << c.name << " " << root_fd;
    }
  }
}

// Whether this process has the file at `path` open.
bool opened_here(const fs::path& path) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(e.path(), link_ec) == path) return true;
  }
  return false;
}

// A file whose folder is swapped for another holding the same name while it is read gives no
// hash: the file read never changed, but the rel names another one now.
TEST(HashBlocking, FolderSwappedWhileReadBeneathTheHeldFolder) {
  ScratchDir dir;
  dir.write("sub/big", std::string(64 << 20, 'x'));
  dirwalk::Fd held(::open(dir.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held);
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    while (!done && !opened_here(dir.path("sub/big"))) std::this_thread::yield();
    for (int i = 0; !done; ++i) {
      if (::rename(dir.path("sub").c_str(), dir.path("old" + std::to_string(i)).c_str()) != 0) break;
      fs::create_directory(dir.path("sub"));
      std::ofstream(dir.path("sub/big")) << i;
    }
  });
  auto r = engine::hash_blocking(held.get(), dir.root(), "sub/big", std::nullopt, nullptr);
  done = true;
  swapper.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "the file changed while it was read");
}

// A file written to while it is read gives no hash, even when its bytes end up the same.
TEST(HashBlocking, FileChangedWhileRead) {
  ScratchDir dir;
  std::string content(64 << 20, 'x');
  dir.write("big", content);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    int fd = ::open(dir.path("big").c_str(), O_WRONLY | O_CLOEXEC);
    while (!done) {
      if (::pwrite(fd, "x", 1, 1000) != 1) break;
      std::this_thread::yield();
    }
    ::close(fd);
  });
  auto r = engine::hash_blocking(dir.root(), "big");
  done = true;
  writer.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "the file changed while it was read");
}

// Only the version the caller looked at is hashed: an edit that kept the size and put the old
// modification time back (a copy tool keeping times) still shows in the change time.
TEST(HashAsSeen, AnEditKeepingSizeAndTimeIsSeen) {
  ScratchDir dir;
  dir.write("a.txt", "abc");
  struct ::stat seen;
  ASSERT_EQ(::lstat(dir.path("a.txt").c_str(), &seen), 0);
  EXPECT_EQ(engine::hash_as_seen(dir.root(), "a.txt", seen).value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Rewritten in place until the file system's clock has moved past the change time seen.
  struct ::stat now {};
  const auto end = deadline();
  do {
    int fd = ::open(dir.path("a.txt").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "xyz", 3, 0), 3);
    const struct timespec times[2] = {seen.st_atim, seen.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
    ASSERT_EQ(::lstat(dir.path("a.txt").c_str(), &now), 0);
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the change time never moved";
  } while (now.st_ctim.tv_sec == seen.st_ctim.tv_sec && now.st_ctim.tv_nsec == seen.st_ctim.tv_nsec);
  ASSERT_EQ(now.st_size, seen.st_size);
  ASSERT_EQ(localfs::mtime_ms(now), localfs::mtime_ms(seen));

  auto r = engine::hash_as_seen(dir.root(), "a.txt", seen);
  ASSERT_FALSE(r.has_value()) << "hashed another version: " << *r;
  EXPECT_TRUE(engine::changed_while_read(r.error())) << r.error().display();
}

TEST(HashingPool, FortyFilesOnFourWorkers) {
  ScratchDir dir;
  for (int i = 0; i < 40; ++i) dir.write("f" + std::to_string(i), std::string(1000 + i, 'a' + i % 26));
  HashingPool pool(4);
  BlockingTasks<std::string> tasks(pool);
  std::mutex m;
  std::condition_variable cv;
  int inside = 0, most = 0, started = 0;
  for (int i = 0; i < 40; ++i) {
    tasks.add(i, [&, i](const std::atomic<bool>& stop) -> Result<std::string> {
      {
        std::unique_lock lock(m);
        ++inside;
        ++started;
        most = std::max(most, inside);
        cv.notify_all();
        // Hold until four read at once (the last few files can't make four).
        if (!cv.wait_for(lock, 30s, [&] { return inside >= 4 || started > 36; }))
          return fail(Error::other("four workers never ran at once"));
      }
      auto r = engine::hash_blocking(dir.root(), "f" + std::to_string(i), std::nullopt, &stop);
      std::lock_guard lock(m);
      --inside;
      cv.notify_all();
      return r;
    });
  }
  std::set<std::uint64_t> tags;
  while (auto done = tasks.next(deadline())) {
    ASSERT_TRUE(done->second.has_value()) << done->second.error().display();
    EXPECT_EQ(*done->second, localfs::sha256_file(dir.path("f" + std::to_string(done->first))).value());
    tags.insert(done->first);
  }
  EXPECT_EQ(tags.size(), 40u);
  EXPECT_EQ(most, 4);
}

TEST(HashingPool, ResultsInCompletionOrder) {
  HashingPool pool(2);
  BlockingTasks<int> tasks(pool);
  std::atomic<bool> release{false};
  tasks.add(1, [&](const std::atomic<bool>&) -> Result<int> {
    while (!release) std::this_thread::yield();
    return 1;
  });
  tasks.add(2, [](const std::atomic<bool>&) -> Result<int> { return 2; });
  tasks.add(3, [](const std::atomic<bool>&) -> Result<int> { throw std::runtime_error("boom"); });
  std::vector<std::uint64_t> order;
  for (int i = 0; i < 2; ++i) {
    auto d = tasks.next(deadline());
    ASSERT_TRUE(d.has_value());
    order.push_back(d->first);
    if (d->first == 3) {
      ASSERT_FALSE(d->second.has_value());
      EXPECT_EQ(d->second.error().display(), "background task failed");
    }
  }
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<std::uint64_t>{2, 3}));  // the held task holds back nothing
  EXPECT_EQ(tasks.pending(), 1u);
  EXPECT_FALSE(tasks.next(std::chrono::steady_clock::now()).has_value());
  release = true;
  auto last = tasks.next(deadline());
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->first, 1u);
  EXPECT_FALSE(tasks.next(deadline()).has_value());  // nothing pending: at once
}

// Dropping a caller's tasks doesn't wait out a large file, and starts none of the waiting ones.
TEST(HashingPool, DroppingTheTasksStopsTheRead) {
  ScratchDir dir;
  {
    int fd = ::open(dir.path("huge").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);  // 1 GiB, sparse
    ::close(fd);
  }
  HashingPool pool(1);
  std::mutex m;
  std::condition_variable cv;
  bool reading = false, ended = false, dropped = false, saw_drop = false;
  std::optional<Error> outcome;
  std::atomic<int> later_ran{0};
  {
    BlockingTasks<std::string> tasks(pool);
    tasks.add(0, [&](const std::atomic<bool>& stop) -> Result<std::string> {
      {
        std::lock_guard lock(m);
        reading = true;
        cv.notify_all();
      }
      auto r = engine::hash_blocking(dir.root(), "huge", std::nullopt, &stop);
      std::unique_lock lock(m);
      if (!r) outcome = r.error();
      // Held until the drop has returned: a drop that waited for this task would never return.
      saw_drop = cv.wait_for(lock, 30s, [&] { return dropped; });
      ended = true;
      cv.notify_all();
      return r;
    });
    for (int i = 1; i <= 5; ++i)
      tasks.add(i, [&](const std::atomic<bool>&) -> Result<std::string> {
        ++later_ran;
        return std::string();
      });
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return reading; }));
  }
  std::unique_lock lock(m);
  dropped = true;
  cv.notify_all();
  ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return ended; }));
  lock.unlock();
  EXPECT_TRUE(saw_drop) << "the drop waited for the task";
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->is(ErrorKind::Interrupted));

  // A later caller's task runs after the dropped ones were passed over.
  BlockingTasks<int> after(pool);
  after.add(9, [](const std::atomic<bool>&) -> Result<int> { return 9; });
  ASSERT_TRUE(after.next(deadline()).has_value());
  EXPECT_EQ(later_ran, 0);
}

TEST(CopyLocal, Table) {
  const std::string content(70000, 'c');
  ScratchDir src, dst, outside;
  src.write("docs/a.pdf", content);
  ASSERT_EQ(::mkfifo(src.path("pipe").c_str(), 0600), 0);
  auto hash = localfs::sha256_file(src.path("docs/a.pdf")).value();
  outside.write("victim", "keep me");

  // Right hash: the part file holds the content, its folders made on the way.
  auto part = localfs::part_rel("new/sub/a.pdf");
  EXPECT_EQ(engine::copy_local_blocking(dst.root(), part, src.root(), "docs/a.pdf", hash), hash);
  EXPECT_EQ(dst.read(part), content);
  EXPECT_EQ(names_in(dst.path("new/sub")), (std::vector<std::string>{".a.pdf.vesk-part"}));

  // An old part file is replaced.
  dst.write(".b.vesk-part", "old bytes");
  EXPECT_EQ(engine::copy_local_blocking(dst.root(), ".b.vesk-part", src.root(), "docs/a.pdf", hash), hash);
  EXPECT_EQ(dst.read(".b.vesk-part"), content);

  // A wrong hash leaves nothing behind.
  EXPECT_EQ(
      engine::copy_local_blocking(dst.root(), ".c.vesk-part", src.root(), "docs/a.pdf", std::string(64, '0')),
      std::nullopt);
  EXPECT_FALSE(dst.exists(".c.vesk-part"));

  // A link at the target is left alone, and nothing is written through it.
  dst.symlink(outside.path("victim"), ".d.vesk-part");
  EXPECT_EQ(engine::copy_local_blocking(dst.root(), ".d.vesk-part", src.root(), "docs/a.pdf", hash),
            std::nullopt);
  EXPECT_TRUE(fs::is_symlink(dst.path(".d.vesk-part")));
  EXPECT_EQ(outside.read("victim"), "keep me");

  // A linked folder on the way is never followed.
  dst.symlink(outside.root(), "linked");
  EXPECT_EQ(engine::copy_local_blocking(dst.root(), "linked/.e.vesk-part", src.root(), "docs/a.pdf", hash),
            std::nullopt);
  EXPECT_EQ(names_in(outside.root()), (std::vector<std::string>{"victim"}));

  // A pipe as the source is refused without waiting; a missing source gives none.
  EXPECT_EQ(engine::copy_local_blocking(dst.root(), ".f.vesk-part", src.root(), "pipe", hash), std::nullopt);
  EXPECT_EQ(engine::copy_local_blocking(dst.root(), ".g.vesk-part", src.root(), "missing", hash),
            std::nullopt);

  EXPECT_EQ(names_in(dst.root()),
            (std::vector<std::string>{".b.vesk-part", ".d.vesk-part", "linked", "new"}));
}

// The process ends in the middle of a copy (here: killed by the file size limit): what is left
// is the part file, which the engine knows and a later pass continues or removes, and no file of
// another name in the user's folder.
TEST(CopyLocal, CutShortByTheProcessEndLeavesOnlyThePartFile) {
  const std::string content(256 * 1024, 'c');
  ScratchDir src, dst;
  src.write("a.pdf", content);
  const auto hash = localfs::sha256_file(src.path("a.pdf")).value();
  const std::string part = localfs::part_rel("new/a.pdf");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rlimit limit{64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    (void)engine::copy_local_blocking(dst.root(), part, src.root(), "a.pdf", hash);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the copy must end the process half-way";
  EXPECT_EQ(names_in(dst.path("new")), (std::vector<std::string>{".a.pdf.vesk-part"}));
}

TEST(PlacedError, Table) {
  struct Case {
    const char* name;
    Error error;
    std::optional<std::string> not_ready;  // the wait reason; none for the hand-back
    bool in_pass = false;
  };
  std::vector<Case> cases = {
      {"412: changed on the server", Error::http(412, "precondition_failed", "etag differs"), std::nullopt,
       true},
      {"412 under a context", Error::http(412, "x", "y").context("uploading a"), std::nullopt, true},
      {"409: the server's message", Error::http(409, "exists", "a file with that name exists"),
       "a file with that name exists"},
      {"422: the server's message", Error::http(422, "invalid", "name too long"), "name too long"},
      {"404: the folder", Error::http(404, "not_found", "no such folder"),
       "the folder is missing on the server"},
  };
  for (const auto& c : cases) {
    auto r = engine::placed_error(c.error);
    ASSERT_TRUE(r.has_value()) << c.name;
    if (c.in_pass) {
      EXPECT_NE(r->as<Fetched::InPass>(), nullptr) << c.name;
    } else {
      const auto* nr = r->as<Fetched::NotReady>();
      ASSERT_NE(nr, nullptr) << c.name;
      EXPECT_EQ(nr->reason, *c.not_ready) << c.name;
      EXPECT_TRUE(nr->wake) << c.name;
    }
  }
  for (auto e : {Error::network("connection refused"), Error::http(500, "boom", "server error"),
                 Error::io(ENOSPC), Error::http(401, "unauthorized", "no")}) {
    auto r = engine::placed_error(e);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), e.display());
    EXPECT_EQ(r.error().kind(), e.kind());
  }
}

}  // namespace
}  // namespace vesk
