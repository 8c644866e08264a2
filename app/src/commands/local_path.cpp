#include "supervisor.hpp"

namespace vesk {

// The pair's folder with the rel's pieces appended. Only plain names are taken: a "." or ".."
// piece (or one holding NUL) would reach items outside the pair.
Result<std::filesystem::path> Supervisor::local_path(const std::string& pair, const std::string& rel) const {
  std::lock_guard lock(inner_mutex_);
  if (!inner_.config) return fail(Error::other("not signed in"));
  const PairConfig* found = nullptr;
  for (const auto& p : inner_.config->pairs)
    if (p.id == pair) {
      found = &p;
      break;
    }
  if (found == nullptr) return fail(Error::other("that folder isn't synced any more"));
  std::filesystem::path path = found->local_path;
  std::string_view rest = rel;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto piece = rest.substr(0, slash);
    if (piece == "." || piece == ".." || piece.find('\0') != std::string_view::npos)
      return fail(Error::other("that isn't inside a synced folder"));
    if (!piece.empty()) path /= piece;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return path;
}

}  // namespace vesk
