#include "util/dirwalk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "util/text.hpp"
#include "util/unicode.hpp"

namespace vesk::dirwalk {

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool read_listing(int dir, Listing& out) {
  alignas(8) char buf[32768];
  for (;;) {
    ssize_t n = ::getdents64(dir, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t pos = 0; pos < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf + pos);
      pos += d->d_reclen;
      std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      out.entries.push_back(
          {static_cast<std::uint32_t>(out.bytes.size()), static_cast<std::uint32_t>(name.size()), d->d_type});
      out.bytes.append(name);
      out.bytes.push_back('\0');
    }
  }
}

std::vector<std::string_view> components(std::string_view rel) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= rel.size()) {
    auto slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    if (slash > start) out.push_back(rel.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

namespace {

// The entry whose composed form equals `composed`, the first in byte order.
std::optional<std::string> best_match(const Listing& names, std::string_view composed) {
  std::optional<std::string_view> best;
  for (const auto& e : names.entries) {
    auto name = names.name(e);
    bool same = false;
    if (unicode::is_ascii(name))
      same = name == composed;
    else if (text::valid_utf8(name))
      same = unicode::nfc(name) == composed;
    if (same && (!best || name < *best)) best = name;
  }
  if (!best) return std::nullopt;
  return std::string(*best);
}

}  // namespace

std::optional<std::string> find_listed(int dir, std::string_view composed) {
  Fd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return std::nullopt;
  Listing names;
  read_listing(listing.get(), names);
  return best_match(names, composed);
}

Result<std::optional<std::string>> search_listing(int dir, std::string_view composed) {
  Fd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return fail(Error::io(errno));
  Listing names;
  if (!read_listing(listing.get(), names)) return fail(Error::io(errno));
  return best_match(names, composed);
}

std::optional<std::string> find_name(int dir, std::string_view name) {
  // No name on disk holds a NUL, and the system would read the name only up to it.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (unicode::is_ascii(name)) {
    // An ASCII name sorts before every other spelling that composes to it, so when it is
    // present it is the one a listing keeps.
    struct stat st;
    if (::fstatat(dir, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return std::string(name);
    if (errno != ENOENT) return std::string(name);  // the operation itself reports why it can't reach it
    // Only three characters outside ASCII compose to ASCII ones (U+037E ";", U+1FEF "`", U+212A
    // "K"): without those letters there is no other spelling, and no listing to read (a listing
    // for every missing name made work on a large folder grow with its square).
    if (name.find_first_of(";`K") == std::string_view::npos) return std::nullopt;
    return find_listed(dir, name);
  }
  if (!text::valid_utf8(name)) return find_listed(dir, name);
  return find_listed(dir, unicode::nfc(name));
}

namespace {

void join(std::string& path, std::string_view name) {
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
}

Error folder_error(int err, std::string_view rel_so_far) {
  if (err == ELOOP) return Error::io(ELOOP, fmt::format("{} is a symbolic link", rel_so_far));
  return Error::io(err);
}

// The components of an item's rel; an error for the pair's folder itself or a name that could
// reach elsewhere.
Result<std::vector<std::string_view>> item_components(std::string_view rel) {
  auto comps = components(rel);
  if (comps.empty()) return fail(Error::io(EINVAL, "the pair's folder itself isn't an item here"));
  for (auto c : comps) {
    if (c == "." || c == "..") return fail(Error::io(EINVAL, fmt::format("{} isn't a valid name", rel)));
    // The system reads a name only up to a NUL, so "..\0x" would reach the folder above.
    if (c.find('\0') != std::string_view::npos) return fail(Error::io(EINVAL, "the path holds a NUL byte"));
  }
  return comps;
}

// Opens `name` in `dir` as a folder without following a symbolic link.
Result<Fd> open_child(int dir, const std::string& name, std::string_view rel_so_far) {
  Fd fd(::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) return fd;
  int err = errno;
  struct stat st;
  // O_PATH | O_NOFOLLOW reports a link as "not a directory"; name the link for what it is.
  if (err == ENOTDIR && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    err = ELOOP;
  return fail(folder_error(err, rel_so_far));
}

}  // namespace

Result<Location> locate(const std::filesystem::path& root, std::string_view rel, Missing missing) {
  VESK_ASSIGN(auto comps, item_components(rel));

  Location loc;
  loc.dir = Fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!loc.dir) return fail(Error::io(errno));
  loc.path = root.native();

  for (std::size_t i = 0; i + 1 < comps.size(); ++i) {
    auto comp = comps[i];
    auto rel_so_far = rel.substr(0, static_cast<std::size_t>(comp.data() + comp.size() - rel.data()));
    if (!loc.dir) {
      join(loc.path, comp);
      continue;
    }
    auto name = find_name(loc.dir.get(), comp);
    if (!name) {
      if (missing == Missing::Fail) return fail(Error::io(ENOENT));
      if (missing == Missing::Keep) {
        loc.dir.reset();
        join(loc.path, comp);
        continue;
      }
      name = std::string(comp);
      if (::mkdirat(loc.dir.get(), name->c_str(), 0777) != 0 && errno != EEXIST)
        return fail(Error::io(errno));
    }
    VESK_ASSIGN(loc.dir, open_child(loc.dir.get(), *name, rel_so_far));
    join(loc.path, *name);
  }

  auto last = comps.back();
  std::optional<std::string> name;
  if (loc.dir) name = find_name(loc.dir.get(), last);
  loc.found = name.has_value();
  loc.name = name ? std::move(*name) : std::string(last);
  join(loc.path, loc.name);
  return loc;
}

Result<Fd> open_folder(const std::filesystem::path& root, std::string_view rel) {
  if (components(rel).empty()) {
    Fd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return fail(Error::io(errno));
    return fd;
  }
  if (auto fd = open_plain(root, rel, O_PATH | O_DIRECTORY | O_NOFOLLOW)) return std::move(*fd);
  VESK_ASSIGN(auto loc, locate(root, rel, Missing::Fail));
  if (!loc.found) return fail(Error::io(ENOENT));
  return open_child(loc.dir.get(), loc.name, rel);
}

namespace {

// Set once the kernel has said it has no openat2: every later look walks at once.
std::atomic<bool> g_without_openat2{false};

// Non-empty ASCII names joined by single slashes, none of them "." or "..": a name a walk looks up
// as spelled, with no other spelling that composes to it present in its place.
bool plain_rel(std::string_view rel) {
  if (rel.empty()) return false;
  for (std::size_t start = 0;;) {
    const auto slash = rel.find('/', start);
    const auto name = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (name.empty() || name == "." || name == "..") return false;
    if (!std::ranges::all_of(name, [](char c) { return c != '\0' && static_cast<unsigned char>(c) < 0x80; }))
      return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

std::optional<Fd> open_plain(const std::filesystem::path& root, std::string_view rel, int flags) {
  if (g_without_openat2.load(std::memory_order_relaxed) || !plain_rel(rel)) return std::nullopt;
  Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::nullopt;
  return open_plain_at(dir.get(), rel, flags);
}

std::optional<Fd> open_plain_at(int dir, std::string_view rel, int flags) {
  if (g_without_openat2.load(std::memory_order_relaxed) || !plain_rel(rel)) return std::nullopt;
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  const std::string path(rel);
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    if (errno == EINTR) continue;
    if (errno == ENOSYS) g_without_openat2.store(true, std::memory_order_relaxed);
    return std::nullopt;
  }
}

Result<Spot> Folders::locate(std::string_view rel) {
  VESK_ASSIGN(auto comps, item_components(rel));
  const auto last = comps.back();
  std::string_view parent = rel.substr(0, static_cast<std::size_t>(last.data() - rel.data()));
  while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
  auto it = open_.find(std::string(parent));
  if (it == open_.end()) {
    VESK_ASSIGN(auto fd, open_folder(root_, parent));
    if (open_.size() >= kMaxOpen) open_.clear();
    it = open_.emplace(std::string(parent), std::move(fd)).first;
  }
  Spot spot;
  spot.dir = it->second.get();
  // An ASCII name present as spelled is the one find_name gives; its metadata comes with the look.
  struct stat st;
  if (unicode::is_ascii(last) && ::fstatat(spot.dir, std::string(last).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    spot.found = true;
    spot.name = std::string(last);
    spot.meta = st;
    return spot;
  }
  auto name = find_name(spot.dir, last);
  spot.found = name.has_value();
  spot.name = name ? std::move(*name) : std::string(last);
  return spot;
}

bool Spot::read_meta(struct ::stat& out) const {
  if (meta) {
    out = *meta;
    return true;
  }
  return ::fstatat(dir, name.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0;
}

Result<Spot> locate_spot(Folders* kept, const std::filesystem::path& root, std::string_view rel, Location& walked) {
  if (kept != nullptr) return kept->locate(rel);
  VESK_ASSIGN(walked, locate(root, rel, Missing::Fail));
  return Spot{walked.dir.get(), walked.name, walked.found, std::nullopt};
}

}  // namespace vesk::dirwalk
