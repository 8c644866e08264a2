#include "engine/hashing.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/engine.hpp"
#include "localfs.hpp"
#include "util/dirwalk.hpp"
#include "util/text.hpp"

namespace vesk {

namespace {

using dirwalk::Fd;

constexpr std::size_t kBlock = 1 << 20;

constexpr std::string_view kChangedWhileRead = "the file changed while it was read";

Error changed_meanwhile() {
  return Error::io(0, std::string(kChangedWhileRead));
}

bool same_content_stamp(const struct ::stat& a, const struct ::stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// True when rel still names the item the descriptor's metadata describes.
bool still_named(const std::filesystem::path& root, std::string_view rel, const struct ::stat& meta) {
  auto now = localfs::metadata(root, rel);
  return now && now->st_dev == meta.st_dev && now->st_ino == meta.st_ino;
}

bool write_all(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Copies what is left of `src` into `out` and gives its SHA-256; none on a failure or a stop.
std::optional<std::string> copy_and_hash(int src, int out, const std::atomic<bool>* stop) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<unsigned char> buf(kBlock, 0);
  for (;;) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return std::nullopt;
    ssize_t n = ::read(src, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    auto len = static_cast<std::size_t>(n);
    EVP_DigestUpdate(ctx.get(), buf.data(), len);
    if (!write_all(out, buf.data(), len)) return std::nullopt;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return text::hex_lower({digest, len});
}

// SHA-256 of an open regular file whose metadata `before` was read on opening: a read error when
// it isn't the size and time expected, or when its stamp changed or `named(after)` says rel no
// longer names it once it was read.
template <class Named>
Result<std::string> hash_opened(int fd, const struct ::stat& before, std::optional<engine::FileStamp> expect,
                                const std::atomic<bool>* stop, Named named) {
  if (expect && (static_cast<std::uint64_t>(before.st_size) != expect->size ||
                 localfs::mtime_ms(before) != expect->mtime))
    return fail(changed_meanwhile());
  VESK_ASSIGN(auto hash, localfs::sha256_fd(fd, stop));
  struct ::stat after;
  if (::fstat(fd, &after) != 0) return fail(Error::io(errno));
  if (!same_content_stamp(before, after) || !named(after)) return fail(changed_meanwhile());
  return hash;
}

}  // namespace

namespace engine {

unsigned hash_workers() {
  return hash_workers(::sysconf(_SC_NPROCESSORS_ONLN));
}

unsigned hash_workers(long online) {
  if (online <= 0) return 2;
  return static_cast<unsigned>(std::min<long>(online, 4));
}

Error background_task_failed() {
  return Error::io(0, "background task failed");
}

Result<std::string> hash_blocking(const std::filesystem::path& root, std::string_view rel,
                                  std::optional<FileStamp> expect, const std::atomic<bool>* stop) {
  VESK_ASSIGN(auto fd, localfs::open_file(root, rel));
  struct ::stat before;
  if (::fstat(fd.get(), &before) != 0) return fail(Error::io(errno));
  return hash_opened(fd.get(), before, expect, stop, [&](const struct ::stat& after) {
    return still_named(root, rel, after);
  });
}

Result<std::string> hash_blocking(int root_fd, const std::filesystem::path& root, std::string_view rel,
                                  std::optional<FileStamp> expect, const std::atomic<bool>* stop) {
  constexpr int kRead = O_RDONLY | O_NONBLOCK | O_NOFOLLOW;
  auto fd = root_fd >= 0 ? dirwalk::open_plain_at(root_fd, rel, kRead) : std::nullopt;
  struct ::stat before;
  // Anything but a regular file opened beneath the held folder is left to the walk, which says why.
  if (!fd || ::fstat(fd->get(), &before) != 0 || !S_ISREG(before.st_mode)) return hash_blocking(root, rel, expect, stop);
  return hash_opened(fd->get(), before, expect, stop, [&](const struct ::stat& after) {
    // The rel opened in one call before opens in one call now, unless the item is gone or a link.
    auto again = dirwalk::open_plain_at(root_fd, rel, O_PATH | O_NOFOLLOW);
    struct ::stat now;
    return again && ::fstat(again->get(), &now) == 0 && now.st_dev == after.st_dev && now.st_ino == after.st_ino;
  });
}

Result<std::string> hash_as_seen(const std::filesystem::path& root, std::string_view rel, const struct ::stat& seen,
                                 const std::atomic<bool>* stop) {
  VESK_ASSIGN(auto fd, localfs::open_file(root, rel));
  struct ::stat before;
  if (::fstat(fd.get(), &before) != 0) return fail(Error::io(errno));
  if (!same_content_stamp(seen, before)) return fail(changed_meanwhile());
  return hash_opened(fd.get(), before, std::nullopt, stop, [&](const struct ::stat& after) {
    return still_named(root, rel, after);
  });
}

bool changed_while_read(const Error& error) {
  return error.kind() == ErrorKind::Io && error.io_errno() == 0 && error.root_text() == kChangedWhileRead;
}

std::optional<std::string> copy_local_blocking(const std::filesystem::path& target_root,
                                               std::string_view target_rel,
                                               const std::filesystem::path& source_root,
                                               std::string_view source_rel, std::string_view hash,
                                               const std::atomic<bool>* stop) {
  auto src = localfs::open_file(source_root, source_rel);
  if (!src) return std::nullopt;
  auto loc = dirwalk::locate(target_root, target_rel, dirwalk::Missing::Create);
  if (!loc) return std::nullopt;
  int dir = loc->dir.get();
  const char* name = loc->name.c_str();
  // A link or anything else at the target is not ours to replace or write through; an old file
  // there is replaced, never written through (it may have other names).
  struct ::stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode) || ::unlinkat(dir, name, 0) != 0) return std::nullopt;
  }

  // Straight into the target: a copy cut short by the process's end is then an unfinished part
  // file like a download's, which a later pass continues or removes, not a file of some other
  // name that nothing ever takes away.
  Fd out(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return std::nullopt;
  auto copied = copy_and_hash(src->get(), out.get(), stop);
  const bool ok = copied && *copied == hash && ::fsync(out.get()) == 0;
  out.reset();
  if (!ok) {
    ::unlinkat(dir, name, 0);
    return std::nullopt;
  }
  return copied;
}

}  // namespace engine

HashingPool& Engine::hashing_pool() {
  if (!hashing) hashing = std::make_shared<HashingPool>();
  return *hashing;
}

HashingPool::HashingPool(unsigned workers) {
  threads_.reserve(std::max(workers, 1u));
  for (unsigned i = 0; i < std::max(workers, 1u); ++i) threads_.emplace_back([this] { work(); });
}

HashingPool::~HashingPool() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void HashingPool::submit(Task task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void HashingPool::work() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (closing_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // A dropped caller's waiting tasks never start.
    if (task.stop->load()) continue;
    task.run(*task.stop);
  }
}

}  // namespace vesk
