// Where local deletions go: the system Trash (freedesktop, through GIO), or a folder of our own.
// Nothing is ever deleted outright: when the item can't be moved, the call fails.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "util/error.hpp"

namespace vesk {

class Trash {
 public:
  // The system Trash.
  Trash() = default;
  // Items go into `folder` (none: the system Trash), side by side under their own names.
  explicit Trash(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {}

  // Moves the item at rel under the pair root (a file, or a folder with everything in it) to
  // the trash. The item is found as the localfs functions find it, never through a symbolic link
  // in a folder on the way.
  Result<void> put(const std::filesystem::path& root, std::string_view rel) const;

  const std::optional<std::filesystem::path>& folder() const { return folder_; }

 private:
  Result<void> put_system(const std::filesystem::path& path) const;

  std::optional<std::filesystem::path> folder_;
};

}  // namespace vesk
