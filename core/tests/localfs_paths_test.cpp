// Reaching an item by its rel in one system call and by walking its folders must give the same
// answers: the same item, the same refusals of links and bad names, the same errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "localfs.hpp"
#include "support/scratch_dir.hpp"
#include "util/dirwalk.hpp"

namespace vesk {
namespace {

using test::ScratchDir;

bool kernel_has_openat2() {
  struct open_how how {};
  how.flags = O_PATH | O_CLOEXEC;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
  if (fd >= 0) ::close(static_cast<int>(fd));
  return fd >= 0 || errno != ENOSYS;
}

// What a walk from the root answers for the item's metadata: its inode, or the error's errno
// and text.
struct Walked {
  bool ok = false;
  ino_t inode = 0;
  int error = 0;
  std::string text;
};

Walked walk_to(const std::filesystem::path& root, std::string_view rel) {
  Walked w;
  auto loc = dirwalk::locate(root, rel, dirwalk::Missing::Fail);
  if (!loc) {
    w.error = loc.error().io_errno();
    w.text = loc.error().display();
    return w;
  }
  struct ::stat st;
  if (!loc->found || ::fstatat(loc->dir.get(), loc->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    w.error = ENOENT;
    return w;
  }
  w.ok = true;
  w.inode = st.st_ino;
  return w;
}

TEST(LocalfsPlainPaths, OneCallAndTheWalkAnswerAlike) {
  ScratchDir dir, outside;
  outside.write("secret.txt", "secret");
  dir.write("a/b/file.txt", "content");
  dir.mkdir("a/b/folder");
  dir.write("plain", "p");
  dir.write("cafe\xCC\x81/n.txt", "nfd");
  dir.symlink(outside.root(), "out");
  dir.symlink("a", "in");
  dir.symlink(dir.path("a/b/file.txt"), "a/leaf");
  ASSERT_EQ(::mkfifo(dir.path("a/pipe").c_str(), 0600), 0);
  const bool one_call = kernel_has_openat2();

  struct Case {
    std::string rel;
    bool fast;              // its metadata reached in one call
    std::string_view read;  // the content read, or the error shown
  };
  const Case cases[] = {
      {"a/b/file.txt", true, "content"},
      {"plain", true, "p"},
      {"a/b/folder", true, "Is a directory"},
      {"a/pipe", true, "not a regular file"},
      {"caf\xC3\xA9/n.txt", false, "nfd"},  // found under its other spelling by the walk only
      {"out/secret.txt", false, "out is a symbolic link"},
      {"in/b/file.txt", false, "in is a symbolic link"},  // a link that stays inside is refused too
      {"a/leaf", true, "a/leaf is a symbolic link"},  // the link itself, never read through
      {"a/missing.txt", false, "No such file or directory"},
      {"missing/x", false, "No such file or directory"},
      {"plain/x", false, "Not a directory"},
      {"../x", false, "../x isn't a valid name"},
      {"a/../a/b/file.txt", false, "a/../a/b/file.txt isn't a valid name"},
      {"a//b/file.txt", false, "content"},
      {"/a/b/file.txt", false, "content"},
      {"", false, "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.rel));
    if (one_call) {
      auto fast = dirwalk::open_plain(dir.root(), c.rel, O_PATH | O_NOFOLLOW);
      EXPECT_EQ(fast.has_value(), c.fast);
      if (fast) {
        struct ::stat st;
        ASSERT_EQ(::fstat(fast->get(), &st), 0);
        EXPECT_EQ(st.st_ino, walk_to(dir.root(), c.rel).inode);
      }
    }

    auto opened = localfs::open_file(dir.root(), c.rel);
    if (opened) {
      char buf[64];
      const auto n = ::read(opened->get(), buf, sizeof buf);
      EXPECT_EQ(std::string_view(buf, n > 0 ? static_cast<std::size_t>(n) : 0), c.read);
    } else {
      EXPECT_EQ(opened.error().display(), c.read);
    }

    if (c.rel.empty()) continue;
    const Walked walked = walk_to(dir.root(), c.rel);
    auto meta = localfs::metadata(dir.root(), c.rel);
    ASSERT_EQ(meta.has_value(), walked.ok);
    if (meta) {
      EXPECT_EQ(meta->st_ino, walked.inode);
    } else {
      EXPECT_EQ(meta.error().io_errno(), walked.error);
      if (!walked.text.empty()) {
        EXPECT_EQ(meta.error().display(), walked.text);
      }
    }
  }
  EXPECT_TRUE(S_ISLNK(localfs::metadata(dir.root(), "a/leaf").value().st_mode));
  EXPECT_EQ(outside.read("secret.txt"), "secret");
}

}  // namespace
}  // namespace vesk
