#include "picture_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "util/log.hpp"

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
  if (!root.empty()) return make_in(root);
  // A runtime folder we can't use (missing, or another user's left set by su) must not leave the
  // program without its tray: the temporary folder serves as well.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
    auto made = make_in(runtime);
    if (made) return made;
    VESK_LOG(Warn, "vesk_sync_app::tray", "{}; using the temporary folder", made.error().display());
  }
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  return make_in(ec ? std::filesystem::path("/tmp") : temp);
}

Result<PictureDir> PictureDir::make_in(const std::filesystem::path& base) {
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
