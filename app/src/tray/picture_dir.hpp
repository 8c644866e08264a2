// The tray's private picture folder, "vesk-sync-tray-XXXXXX" (0700) in XDG_RUNTIME_DIR (else the
// temporary folder): made at the tray's build, removed at exit. The process holds a lock on it while it lives, so a folder
// whose lock is free belongs to a process of ours that ended without removing it (a kill, a crash)
// and the next start removes it.
#pragma once

#include <filesystem>

#include "util/error.hpp"

namespace vesk::tray {

class PictureDir {
 public:
  PictureDir() = default;
  ~PictureDir() { remove(); }
  PictureDir(const PictureDir&) = delete;
  PictureDir& operator=(const PictureDir&) = delete;
  PictureDir(PictureDir&& o) noexcept : path_(std::move(o.path_)), lock_(o.lock_) {
    o.path_.clear();
    o.lock_ = -1;
  }
  PictureDir& operator=(PictureDir&& o) noexcept {
    std::swap(path_, o.path_);
    std::swap(lock_, o.lock_);
    return *this;
  }

  // Removes the folders left by processes that ended, then makes and locks a new one under root
  // (empty: XDG_RUNTIME_DIR, else, or when that folder won't take it, the temporary folder).
  static Result<PictureDir> make(const std::filesystem::path& root);

  const std::filesystem::path& path() const { return path_; }
  // Removes the folder and lets its lock go; again: nothing.
  void remove();

 private:
  static Result<PictureDir> make_in(const std::filesystem::path& base);

  std::filesystem::path path_;
  int lock_ = -1;
};

}  // namespace vesk::tray
