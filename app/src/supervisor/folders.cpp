/*
 * Turns the text of a local or server folder into the form a folder pair stores, and decides
 * whether two folders collide. local_folder makes the text absolute, looks at the disk and refuses
 * the state folder, while remote_folder works on text alone. check_overlaps then holds the
 * accepted folders against the configured pairs. Paths are split into components and joined again
 * for both the normalising and the nesting test, so doubled slashes carry no meaning there.
 */
#include "folders.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "util/text.hpp"
#include "util/trim.hpp"
#include "util/unicode.hpp"

namespace vesk::supervisor {

namespace {

// The non-empty components of a path written with "/".
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The last round sets start to size + 1, which ends the loop. For "/a//b" the empty pieces at 0
  // and 3 are skipped, and "a" and "b" are kept.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// No parts give "/", so the root stays a valid path instead of becoming an empty text.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// The path without its last component (trailing separators ignored); none for the root.
std::optional<std::filesystem::path> parent_of(const std::string& path) {
  auto parts = components(path);
  if (parts.empty()) return std::nullopt;
  parts.pop_back();
  return std::filesystem::path(joined(parts));
}

// stat follows links, so a link to a folder counts as one. When stat fails for whatever reason,
// the answer is false.
bool is_dir(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One of the two folders is the other or lies inside it, comparing whole components.
bool nested(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto ca = components(a.native());
  auto cb = components(b.native());
  // Only the shorter length is compared: "/a/b" and "/a/b/c" agree on two parts and are nested,
  // "/a/b" and "/a/bc" differ at the second. The root has no parts, so it is nested with every
  // folder. Letter case matters here, unlike in local_overlaps.
  auto n = std::min(ca.size(), cb.size());
  return std::equal(ca.begin(), ca.begin() + static_cast<std::ptrdiff_t>(n), cb.begin());
}

std::string lower(std::string_view text) {
  return unicode::to_lower(text::lossy_utf8(text));
}

}  // namespace

std::filesystem::path real_folder(const std::filesystem::path& path) {
  std::error_code ec;
  auto real = std::filesystem::canonical(path, ec);
  if (!ec) return real;
  // canonical fails for a folder that doesn't exist yet. Resolving its parent and adding the last
  // name still gives the real place when the parent is reached through a link.
  if (auto parent = parent_of(path.native())) {
    auto parts = components(path.native());
    auto up = std::filesystem::canonical(*parent, ec);
    // A parent was found, so parts can't be empty here. A final ".." is not a name that can be
    // added to a resolved parent; that case falls through to the purely textual normalising.
    if (!ec && parts.back() != "..") return up / parts.back();
  }
  return std::filesystem::path(path).lexically_normal();
}

Result<LocalFolder> local_folder(std::string_view typed, const std::filesystem::path& state_dir) {
  std::string text(text::trim_white_space(typed));
  if (text.empty()) return fail(Error::other("cannot make an empty path absolute"));
  // The system ends a path at a NUL: the checks below and the engine would see another folder.
  if (text.find('\0') != std::string::npos) return fail(Error::other("a folder's path can't hold a NUL character"));
  auto absolute = [](const std::string& t) -> Result<std::string> {
    std::string full = t;
    if (!t.starts_with('/')) {
      std::error_code ec;
      auto cwd = std::filesystem::current_path(ec);
      if (ec) return fail(Error::io(ec.value()));
      full = cwd.native() + "/" + t;
    }
    std::vector<std::string> parts;
    for (auto& p : components(full))
      if (p != ".") parts.push_back(std::move(p));
    std::string out = joined(parts);
    // components drops a trailing slash, so one is put back if the text had it: "/a//b/" becomes
    // "/a/b/". The root already ends in one and is left alone.
    if (full.ends_with('/') && out != "/") out += '/';
    return out;
  };
  VESK_ASSIGN(std::string path, absolute(text));

  LocalFolder folder;
  folder.path = path;
  if (is_dir(path)) {
    // a folder, or a link to one
  } else if (struct stat st{}; ::stat(path.c_str(), &st) == 0) {
    return fail(Error::other(fmt::format("{} isn't a folder", path)));
  } else {
    // Only the last component may be missing. For "/mnt/x/y" without "/mnt/x" the error names
    // "/mnt/x". Nothing is created here; the flag only records the need.
    auto parent = parent_of(path).value_or(std::filesystem::path(path));
    if (!is_dir(parent)) return fail(Error::other(fmt::format("{} doesn't exist", parent.native())));
    folder.create = true;
  }
  folder.real = real_folder(path);
  // ".." is resolved on disk, as the system would: the stored folder names the real place.
  auto parts = components(path);
  if (std::find(parts.begin(), parts.end(), "..") != parts.end()) folder.path = folder.real;

  // An empty state folder stands for the current directory. If that can't be read, the state
  // folder's own text is compared as it is.
  const std::string state =
      absolute(state_dir.empty() ? "." : state_dir.native()).value_or(state_dir.native());
  // The second test catches a link that leads into or around the state folder, which the written
  // paths alone wouldn't show.
  if (nested(folder.path, state) || nested(folder.real, real_folder(state)))
    return fail(Error::other("That folder holds Vesk Sync's own settings, so it can't be synced"));
  return folder;
}

Result<std::string> remote_folder(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = text.size();
    auto part = text::trim_white_space(text.substr(start, end - start));
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  if (parts.empty()) return fail(Error::other("Choose a folder in Computer, e.g. /Documents"));
  for (const auto& p : parts)
    if (p == "..") return fail(Error::other("A server folder can't contain \"..\""));
  return joined(parts);
}

std::string path_key(const std::filesystem::path& path) {
  std::string key = lower(path.native());
  // same_or_inside looks for a backslash as the separator, so both of its arguments must have gone
  // through this step.
  for (auto& c : key)
    if (c == '/') c = '\\';
  return key;
}

bool same_or_inside(std::string_view a, std::string_view b) {
  if (a == b) return true;
  while (!b.empty() && b.back() == '\\') b.remove_suffix(1);
  // The added separator keeps "\docs2" from counting as inside "\docs". For the root, b has been
  // stripped to nothing and the prefix is a single "\", which every absolute key starts with.
  std::string prefix = std::string(b) + '\\';
  return a.starts_with(prefix);
}

bool local_overlaps(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto ka = path_key(a), kb = path_key(b);
  return same_or_inside(ka, kb) || same_or_inside(kb, ka);
}

// Expects paths as remote_folder returns them, without a trailing slash. "/Docs" and "/docs/Work"
// overlap; "/docs" and "/docs2" don't.
bool remote_overlaps(std::string_view a, std::string_view b) {
  auto la = lower(a), lb = lower(b);
  return la == lb || la.starts_with(lb + "/") || lb.starts_with(la + "/");
}

Result<void> check_overlaps(const AgentConfig& config, const LocalFolder& local, std::string_view remote) {
  // The real place of each stored pair is looked up on disk again at every call, so a link that
  // has changed since the pair was added is taken into account.
  for (const auto& pair : config.pairs) {
    // A link or ".." can make two different texts one folder: the real places are compared too.
    if (local_overlaps(pair.local_path, local.path) ||
        local_overlaps(real_folder(pair.local_path), local.real))
      return fail(Error::other(fmt::format("{} is already synced, or is inside or around {}",
                                           local.path.native(), pair.local_path.native())));
    if (remote_overlaps(pair.remote_path, remote))
      return fail(Error::other(fmt::format("{} overlaps {} on the server, which {} already syncs to", remote,
                                           pair.remote_path, pair.local_path.native())));
  }
  return {};
}

}  // namespace vesk::supervisor
