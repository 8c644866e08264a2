/*
 * Resolves a /proc exe link to a program path, dropping the kernel's mark for a deleted file.
 */
#include "util/program.hpp"

#include <string_view>

namespace vesk::program {

Result<std::filesystem::path> running_executable() {
  return executable_behind("/proc/self/exe");
}

Result<std::filesystem::path> executable_behind(const std::filesystem::path& link) {
  std::error_code ec;
  auto p = std::filesystem::read_symlink(link, ec);
  if (ec) return fail(Error::io(ec.value()).context("can't find the running program"));
  constexpr std::string_view kDeleted = " (deleted)";
  // A file whose real name ends in the mark still exists under it, so its path stays whole.
  if (const auto& text = p.native(); text.ends_with(kDeleted) && !std::filesystem::exists(p, ec))
    p = text.substr(0, text.size() - kDeleted.size());
  return p;
}

}  // namespace vesk::program
