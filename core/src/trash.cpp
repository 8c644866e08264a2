#include "trash.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

#include "util/crash_point.hpp"
#include "util/dirwalk.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace vesk {

namespace fs = std::filesystem;
using dirwalk::Fd;

namespace {

Result<void> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::io(errno));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Copies the file's bytes and permission bits to a new file at `target`; fails with EEXIST, having
// written nothing, when something already holds that name. A copy that fails halfway is removed.
Result<void> copy_file(int from_dir, const std::string& from_name, const fs::path& target) {
  Fd in(::openat(from_dir, from_name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return fail(Error::io(errno));
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return fail(Error::io(errno));
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) return fail(Error::io(errno));
  auto fill = [&]() -> Result<void> {
    std::vector<char> buf(1 << 20);
    for (;;) {
      ssize_t n = ::read(in.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(Error::io(errno));
      if (n == 0) break;
      VESK_TRY(write_all(out.get(), buf.data(), static_cast<std::size_t>(n)));
    }
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) return fail(Error::io(errno));
    // The original is unlinked next: the copy and its name must be on disk first.
    if (::fsync(out.get()) != 0) return fail(Error::io(errno));
    if (::close(out.release()) != 0) return fail(Error::io(errno));
    Fd folder(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder || ::fsync(folder.get()) != 0) return fail(Error::io(errno));
    return {};
  };
  auto filled = fill();
  if (!filled) ::unlink(target.c_str());
  return filled;
}

}  // namespace

Result<void> Trash::put_system(const fs::path& path) const {
  std::unique_ptr<GFile, decltype(&g_object_unref)> file(g_file_new_for_path(path.c_str()), &g_object_unref);
  GError* error = nullptr;
  // GIO moves the item into the Trash of its volume, or refuses; it never deletes.
  if (g_file_trash(file.get(), nullptr, &error)) return {};
  std::string text = error != nullptr ? error->message : "the Trash refused the item";
  if (error != nullptr) g_error_free(error);
  return fail(Error::io(0, std::move(text)));
}

Result<void> Trash::put(const fs::path& root, std::string_view rel) const {
  // The item's folder, its name there, and its path, all as they are on disk.
  Fd dir;
  std::string name;
  std::string path;
  if (dirwalk::components(rel).empty()) {
    std::string whole = root.native();
    while (whole.size() > 1 && whole.back() == '/') whole.pop_back();
    fs::path item(whole);
    dir = Fd(::open(item.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail(Error::io(errno));
    name = item.filename().native();
    path = std::move(whole);
  } else {
    VESK_ASSIGN(auto loc, dirwalk::locate(root, rel, dirwalk::Missing::Fail));
    dir = std::move(loc.dir);
    name = std::move(loc.name);
    path = std::move(loc.path);
  }
  if (!folder_) return put_system(path);

  std::error_code ec;
  fs::create_directories(*folder_, ec);
  if (ec) return fail(Error::io(ec.value()));
  const std::string base = text::lossy_utf8(name);
  for (unsigned long counter = 0;; ++counter) {
    fs::path target = *folder_ / (counter == 0 ? base : fmt::format("{}.{}", base, counter));
    struct stat st;
    if (::stat(target.c_str(), &st) == 0) continue;
    if (::renameat2(dir.get(), name.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      crash::point("trash.put");
      return {};
    }
    if (errno == EEXIST) continue;  // taken meanwhile: try the next number
    if (errno == EINVAL && ::renameat(dir.get(), name.c_str(), AT_FDCWD, target.c_str()) == 0) return {};
    // Typically another volume: a file is copied over, a folder stays.
    if (::fstatat(dir.get(), name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode))
      return fail(Error::io(0, "can't move a folder to the trash folder across volumes"));
    auto copied = copy_file(dir.get(), name, target);
    // Something (a dangling link) holds the name, or took it meanwhile: try the next number.
    if (!copied && copied.error().io_errno() == EEXIST) continue;
    VESK_TRY(copied);
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0) return fail(Error::io(errno));
    return {};
  }
}

}  // namespace vesk
