// The running program's own file, for what must name it again later: the restart after an
// update and the launch-at-login entry.
#pragma once

#include <filesystem>

#include "util/error.hpp"

namespace vesk::program {

// The running executable's path. Once the file has been replaced (an update, a package upgrade),
// the kernel shows the old one as "{path} (deleted)"; the path is given without that mark, as
// the new program sits there.
Result<std::filesystem::path> running_executable();
// The same for any process's "/proc/{pid}/exe" link.
Result<std::filesystem::path> executable_behind(const std::filesystem::path& link);

}  // namespace vesk::program
