#include "picture_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace vesk::tray {

namespace {

constexpr std::string_view kPrefix = "vesk-sync-tray-";

// Our folder under base whose lock nobody holds: its process has ended.
bool left_behind(const std::filesystem::path& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

void sweep(const std::filesystem::path& base) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
    if (!entry.path().filename().native().starts_with(kPrefix)) continue;
    if (!left_behind(entry.path())) continue;
    std::error_code gone;
    std::filesystem::remove_all(entry.path(), gone);
  }
}

}  // namespace

Result<PictureDir> PictureDir::make(const std::filesystem::path& root) {
  std::filesystem::path base = root;
  if (base.empty()) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    base = runtime && *runtime ? std::filesystem::path(runtime) : std::filesystem::temp_directory_path();
  }
  sweep(base);
  std::string templ = (base / (std::string(kPrefix) + "XXXXXX")).string();
  // mkdtemp makes the folder 0700.
  if (!::mkdtemp(templ.data()))
    return fail(Error::io(errno, "can't create the tray's picture folder in " + base.string()));
  PictureDir dir;
  dir.path_ = templ;
  // Held until exit; an exec (the restart after an update) lets it go with the old program.
  dir.lock_ = ::open(templ.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir.lock_ < 0 || ::flock(dir.lock_, LOCK_EX | LOCK_NB) != 0)
    return fail(Error::io(errno, "can't lock the tray's picture folder " + templ));
  return dir;
}

void PictureDir::remove() {
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    path_.clear();
  }
  if (lock_ >= 0) ::close(lock_);
  lock_ = -1;
}

}  // namespace vesk::tray
