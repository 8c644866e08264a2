#include "localfs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <memory>
#include <unordered_map>

#include "util/crash_point.hpp"
#include "util/dirwalk.hpp"
#include "util/log.hpp"
#include "util/memory.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace vesk::localfs {

namespace fs = std::filesystem;
using dirwalk::Fd;

namespace {

constexpr std::string_view kLogTarget = "vesk_sync_core::localfs";
constexpr std::size_t kHashBlock = 1 << 20;

void join(std::string& path, std::string_view name) {
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
}

std::string join_rel(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out.append(folder).push_back('/');
  out.append(name);
  return out;
}

// Fills the item in place; scan never sets the identity or the hash, so they stay empty.
void add_item(std::vector<LocalItem>& out, std::string rel, const struct ::stat& st) {
  LocalItem& item = out.emplace_back();
  item.rel = std::move(rel);
  item.is_dir = S_ISDIR(st.st_mode);
  if (!item.is_dir) {
    item.size = static_cast<std::uint64_t>(st.st_size);
    item.mtime = mtime_ms(st);
  }
}

LocalItem item_of(std::string rel, const struct ::stat& st) {
  LocalItem item;
  item.rel = std::move(rel);
  item.is_dir = S_ISDIR(st.st_mode);
  if (!item.is_dir) {
    item.size = static_cast<std::uint64_t>(st.st_size);
    item.mtime = mtime_ms(st);
  }
  return item;
}

// A name for the log that tells apart names that look alike.
std::string escaped(std::string_view name) {
  std::string out;
  for (char32_t c : unicode::code_points(name)) {
    if (c >= 0x20 && c < 0x7F)
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
  }
  return out;
}

Error link_error(std::string_view rel) {
  return Error::io(ELOOP, fmt::format("{} is a symbolic link", rel));
}

Error already_exists(std::string_view rel) {
  return Error::io(EEXIST, fmt::format("{} already exists", rel));
}

// Renames without replacing anything; 0 or the errno. A file system without no-replace renames
// (NFS answers EINVAL) is checked first and then renamed.
int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  struct ::stat st;
  if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(from_dir, from, to_dir, to) == 0 ? 0 : errno;
}

// Anything but a regular file is refused once open: a named pipe or a device would never end.
Result<Fd> regular_only(Fd fd) {
  if (!fd) return fail(Error::io(errno));
  struct ::stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(Error::io(errno));
  if (S_ISDIR(st.st_mode)) return fail(Error::io(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(Error::io(EINVAL, "not a regular file"));
  return fd;
}

Result<std::string> hash_fd(int fd, const std::atomic<bool>* stop) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return fail(Error::io(ENOMEM, "can't start a SHA-256 computation"));
  // A small file gets a buffer of its own size: a fresh, zeroed 1 MiB block per file made
  // hashing many small files cost more in page faults than in reading.
  std::size_t size = kHashBlock;
  if (struct ::stat st; ::fstat(fd, &st) == 0 && st.st_size >= 0 && static_cast<std::uint64_t>(st.st_size) < kHashBlock)
    size = std::max<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, 4096);
  std::unique_ptr<unsigned char[]> buf(new unsigned char[size]);
  for (;;) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return fail(Error::interrupted());
    ssize_t n = ::read(fd, buf.get(), size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::io(errno));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return text::hex_lower({digest, len});
}

// True for the shortened part file name that part_name gives a long name (not UTF-8 on purpose).
bool shortened_part_name(std::string_view name) {
  constexpr std::size_t kTag = 16;
  const std::size_t tail = 1 + kTag + kPartSuffix.size();
  if (name.size() <= tail || name.front() != '.' || !name.ends_with(kPartSuffix)) return false;
  const std::string_view end = name.substr(name.size() - tail, 1 + kTag);
  return end.front() == '\xff' &&
         std::ranges::all_of(end.substr(1), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Leaves out every name of the listing that isn't UTF-8, or whose composed form another name,
// earlier in byte order, has too. Fills `composed` for the rest (empty for a name left out): a
// view of the listed name itself when it is ASCII, else of its composed form kept in `wide`.
void compose_names(std::string_view folder_rel, const dirwalk::Listing& listing,
                   std::vector<std::string_view>& composed, std::vector<std::string>& wide,
                   std::vector<LeftOut>* left_out) {
  const auto n = listing.entries.size();
  composed.assign(n, std::string_view());
  wide.clear();
  std::vector<std::size_t> wide_at;
  for (std::size_t i = 0; i < n; ++i) {
    auto name = listing.name(listing.entries[i]);
    if (unicode::is_ascii(name)) {
      composed[i] = name;
    } else if (text::valid_utf8(name)) {
      wide.push_back(unicode::nfc(name));
      wide_at.push_back(i);
    } else if (left_out != nullptr && !shortened_part_name(name)) {
      // The engine's own part files of long names are left out without a word.
      left_out->push_back({std::string(folder_rel), kNameNotUtf8});
    }
  }
  // Two ASCII names never compose alike, so only a folder with other names can hold a pair.
  if (wide.empty()) return;
  for (std::size_t w = 0; w < wide.size(); ++w) composed[wide_at[w]] = wide[w];
  std::unordered_map<std::string_view, std::size_t> owner;
  for (std::size_t i = 0; i < n; ++i) {
    if (composed[i].empty()) continue;
    auto [it, fresh] = owner.try_emplace(composed[i], i);
    if (fresh) continue;
    std::size_t kept = it->second, left = i;
    if (listing.name(listing.entries[i]) < listing.name(listing.entries[kept])) std::swap(kept, left);
    it->second = kept;
    VESK_LOG(Warn, kLogTarget, "two names in one folder compose to {}: keeping \"{}\", leaving out \"{}\"",
             join_rel(folder_rel, composed[kept]), escaped(listing.name(listing.entries[kept])),
             escaped(listing.name(listing.entries[left])));
    composed[left] = std::string_view();
    if (left_out != nullptr) left_out->push_back({std::string(folder_rel), kNameNotUnique});
  }
}

}  // namespace

fs::path abs(const fs::path& root, std::string_view rel) {
  std::string out = root.native();
  for (auto c : dirwalk::components(rel)) join(out, c);
  return fs::path(std::move(out));
}

Result<fs::path> resolve(const fs::path& root, std::string_view rel) {
  if (dirwalk::components(rel).empty()) return root;
  VESK_ASSIGN(auto loc, dirwalk::locate(root, rel, dirwalk::Missing::Keep));
  return fs::path(std::move(loc.path));
}

std::optional<std::string> rel_of(const fs::path& root, const fs::path& path) {
  auto root_parts = dirwalk::components(root.native());
  auto parts = dirwalk::components(path.native());
  if (parts.size() < root_parts.size()) return std::nullopt;
  for (std::size_t i = 0; i < root_parts.size(); ++i)
    if (parts[i] != root_parts[i]) return std::nullopt;
  std::string rel;
  for (std::size_t i = root_parts.size(); i < parts.size(); ++i) {
    if (!text::valid_utf8(parts[i])) return std::nullopt;
    if (!rel.empty()) rel.push_back('/');
    rel.append(parts[i]);
  }
  return unicode::nfc(rel);
}

namespace {

// Errors that say the item isn't there (or is no item a rel can name), as opposed to the disk
// being unable to tell.
bool not_there(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP || err == EINVAL; }

// Whether every component of rel is listed with exactly its letters; an error when a folder on
// the way can't be listed or opened, so that can't-tell isn't taken for a difference.
Result<bool> case_matches(const fs::path& root, std::string_view rel) {
  auto comps = dirwalk::components(rel);
  if (comps.empty()) return true;
  Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(Error::io(errno));
  for (std::size_t i = 0; i < comps.size(); ++i) {
    VESK_ASSIGN(auto name, dirwalk::search_listing(dir.get(), comps[i]));
    if (!name) return false;
    if (i + 1 == comps.size()) return true;
    dir = Fd(::openat(dir.get(), name->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return not_there(errno) ? Result<bool>(false) : fail(Error::io(errno));
  }
  return true;
}

// Succeeds when the item at rel is certainly not there: some name on the way is missing from a
// folder that could be read. Fails with the error of a folder on the way that can't be.
Result<void> surely_missing(const fs::path& root, std::string_view rel) {
  auto comps = dirwalk::components(rel);
  Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return not_there(errno) ? Result<void>() : fail(Error::io(errno));
  for (std::size_t i = 0; i < comps.size(); ++i) {
    std::optional<std::string> name;
    // Only three characters outside ASCII compose to ASCII ones; without them, a name the
    // folder answers "missing" to has no other spelling there.
    if (unicode::is_ascii(comps[i]) && comps[i].find_first_of(";`K") == std::string_view::npos) {
      struct ::stat st;
      std::string plain(comps[i]);
      if (::fstatat(dir.get(), plain.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        name = std::move(plain);
      } else if (!not_there(errno)) {
        return fail(Error::io(errno));
      }
    } else {
      VESK_ASSIGN(name, dirwalk::search_listing(dir.get(), comps[i]));
    }
    // Found at the end: it came meanwhile, and the next look sees it.
    if (!name || i + 1 == comps.size()) return {};
    dir = Fd(::openat(dir.get(), name->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return not_there(errno) ? Result<void>() : fail(Error::io(errno));
  }
  return {};
}

}  // namespace

bool exact_case(const fs::path& root, std::string_view rel) { return case_matches(root, rel).value_or(false); }

Result<std::optional<LocalItem>> look_up(const fs::path& root, std::string_view rel, const IgnoreRules& rules) {
  using Found = std::optional<LocalItem>;
  struct ::stat st;
  if (dirwalk::components(rel).empty()) {
    if (::lstat(root.c_str(), &st) != 0) return not_there(errno) ? Result<Found>() : fail(Error::io(errno));
  } else {
    auto loc = dirwalk::locate(root, rel, dirwalk::Missing::Fail);
    if (!loc && loc.error().io_errno() != ENOENT)
      return not_there(loc.error().io_errno()) ? Result<Found>() : fail(std::move(loc).error());
    if (!loc || !loc->found) {
      VESK_TRY(surely_missing(root, rel));
      return Found();
    }
    if (::fstatat(loc->dir.get(), loc->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return not_there(errno) ? Result<Found>() : fail(Error::io(errno));
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return Found();
  if (rules.is_ignored(rel, S_ISDIR(st.st_mode))) return Found();
  VESK_ASSIGN(bool exact, case_matches(root, rel));
  if (!exact) return Found();
  return Found(item_of(std::string(rel), st));
}

std::optional<LocalItem> stat(const fs::path& root, std::string_view rel, const IgnoreRules& rules) {
  return look_up(root, rel, rules).value_or(std::nullopt);
}

Result<std::vector<LocalItem>> scan(const fs::path& root, std::string_view rel, const IgnoreRules& rules,
                                    std::vector<LeftOut>* left_out, std::size_t expect, std::vector<Unread>* unread,
                                    std::vector<FileKey>* keys) {
  struct Pending {
    std::string rel;
    std::shared_ptr<const Fd> parent;  // none for the pair root
    std::string name;                  // the folder's name on disk, in its parent
  };
  std::vector<LocalItem> out;
  std::vector<Pending> pending;

  // What can't be read is unknown, not absent: the caller must not take it for deleted.
  auto cant_read = [&](std::string_view at, int err) {
    if (unread != nullptr) unread->push_back({std::string(at), err});
  };

  if (!dirwalk::components(rel).empty()) {
    auto item = look_up(root, rel, rules);
    if (!item) {
      cant_read(rel, item.error().io_errno());
      return out;
    }
    if (!*item) return out;
    bool is_dir = (*item)->is_dir;
    out.push_back(std::move(**item));
    if (keys != nullptr) keys->push_back({});
    if (!is_dir) return out;
    auto loc = dirwalk::locate(root, rel, dirwalk::Missing::Fail);
    if (!loc || !loc->found) {
      cant_read(rel, loc ? ENOENT : loc.error().io_errno());
      return out;
    }
    pending.push_back(
        {std::string(rel), std::make_shared<const Fd>(std::move(loc->dir)), std::move(loc->name)});
  } else {
    pending.push_back({std::string(), nullptr, std::string()});
  }

  dirwalk::Listing listing;
  std::vector<std::string_view> composed;
  std::vector<std::string> wide;
  out.reserve(std::max<std::size_t>(1024, expect));
  memory::advise_huge(out);
  if (keys != nullptr) keys->reserve(out.capacity());
  while (!pending.empty()) {
    Pending folder = std::move(pending.back());
    pending.pop_back();
    Fd dir;
    if (!folder.parent) {
      dir = Fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!dir) return fail(Error::io(errno));
    } else {
      dir = Fd(::openat(folder.parent->get(), folder.name.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!dir) {
        cant_read(folder.rel, errno);
        continue;
      }
    }
    auto here = std::make_shared<const Fd>(std::move(dir));
    listing.clear();
    if (!dirwalk::read_listing(here->get(), listing)) {
      const int err = errno;
      if (!folder.parent) return fail(Error::io(err));
      cant_read(folder.rel, err);
    }
    compose_names(folder.rel, listing, composed, wide, left_out);
    // Room for the whole folder at once, still growing by doubling.
    if (out.capacity() - out.size() < listing.entries.size()) {
      out.reserve(std::max(out.size() + listing.entries.size(), 2 * out.capacity()));
      memory::advise_huge(out);
    }

    for (std::size_t i = 0; i < listing.entries.size(); ++i) {
      if (composed[i].empty()) continue;
      const auto& entry = listing.entries[i];
      if (entry.type == DT_LNK) continue;
      const char* name = listing.c_name(entry);
      struct ::stat st;
      if (::fstatat(here->get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        if (err == ENOENT) continue;
        // A folder that can be listed but not searched: none of its items can be looked at.
        if (err == EACCES) {
          if (!folder.parent) return fail(Error::io(err));
          cant_read(folder.rel, err);
          break;
        }
        cant_read(join_rel(folder.rel, composed[i]), err);
        continue;
      }
      // Links aren't followed; pipes, sockets and devices have no content to sync.
      if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
      auto child = join_rel(folder.rel, composed[i]);
      bool is_dir = S_ISDIR(st.st_mode);
      if (rules.is_ignored_entry(child, is_dir)) continue;
      if (is_dir) pending.push_back({child, here, std::string(listing.name(entry))});
      add_item(out, std::move(child), st);
      if (keys != nullptr) keys->push_back({st.st_dev, st.st_ino});
    }
  }
  return out;
}

std::string file_id_text(std::uint64_t device, std::uint64_t inode) {
  auto dev =
      static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(device & 0xFFFFFFFFu)));
  return fmt::format("i{:x}:{:x}", dev, inode);
}

std::optional<std::string> file_id(const fs::path& path) {
  // The system would read the path only up to a NUL and describe another item.
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  struct ::stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return file_id_text(st.st_dev, st.st_ino);
}

std::optional<std::string> file_id(const fs::path& root, std::string_view rel) {
  if (dirwalk::components(rel).empty()) return file_id(root);
  auto loc = dirwalk::locate(root, rel, dirwalk::Missing::Fail);
  if (!loc || !loc->found) return std::nullopt;
  struct ::stat st;
  if (::fstatat(loc->dir.get(), loc->name.c_str(), &st, 0) != 0) return std::nullopt;
  return file_id_text(st.st_dev, st.st_ino);
}

std::optional<std::string> file_id(dirwalk::Folders& folders, std::string_view rel) {
  if (dirwalk::components(rel).empty()) return file_id(folders.root());
  auto spot = folders.locate(rel);
  if (!spot || !spot->found) return std::nullopt;
  struct ::stat st;
  if (spot->meta && !S_ISLNK(spot->meta->st_mode))
    st = *spot->meta;
  else if (::fstatat(spot->dir, spot->name.c_str(), &st, 0) != 0)
    return std::nullopt;
  return file_id_text(st.st_dev, st.st_ino);
}

Result<struct ::stat> metadata(const fs::path& root, std::string_view rel) {
  struct ::stat st;
  if (auto fd = dirwalk::open_plain(root, rel, O_PATH | O_NOFOLLOW); fd && ::fstat(fd->get(), &st) == 0) return st;
  VESK_ASSIGN(auto loc, dirwalk::locate(root, rel, dirwalk::Missing::Fail));
  if (!loc.found) return fail(Error::io(ENOENT));
  if (::fstatat(loc.dir.get(), loc.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(Error::io(errno));
  return st;
}

std::int64_t mtime_ms(const struct ::stat& meta) {
  std::int64_t sec = meta.st_mtim.tv_sec;
  std::int64_t nsec = meta.st_mtim.tv_nsec;
  if (sec < 0 || sec > (INT64_MAX - 999) / 1000) return 0;
  return sec * 1000 + nsec / 1000000;
}

std::int64_t now_ms() {
  struct timespec ts;
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
  struct ::stat st {};
  st.st_mtim = ts;
  return mtime_ms(st);
}

Result<std::string> sha256_file(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos)
    return fail(Error::io(EINVAL, "the path holds a NUL byte"));
  VESK_ASSIGN(auto fd, regular_only(Fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC))));
  return hash_fd(fd.get(), nullptr);
}

Result<std::string> sha256_fd(int fd, const std::atomic<bool>* stop) {
  return hash_fd(fd, stop);
}

Result<std::string> sha256_file(const fs::path& root, std::string_view rel) {
  VESK_ASSIGN(auto fd, open_file(root, rel));
  return hash_fd(fd.get(), nullptr);
}

Result<Fd> open_file(const fs::path& root, std::string_view rel) {
  if (dirwalk::components(rel).empty()) return fail(Error::io(EISDIR));
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
  if (auto fd = dirwalk::open_plain(root, rel, kFlags)) return regular_only(std::move(*fd));
  VESK_ASSIGN(auto loc, dirwalk::locate(root, rel, dirwalk::Missing::Fail));
  Fd fd(::openat(loc.dir.get(), loc.name.c_str(), kFlags));
  if (!fd) return fail(errno == ELOOP ? link_error(rel) : Error::io(errno));
  return regular_only(std::move(fd));
}

std::optional<std::string_view> busy_reason(const fs::path& root, std::string_view rel,
                                            const struct ::stat& meta) {
  return busy_reason(root, rel, meta, now_ms());
}

namespace {

bool written_lately(const struct ::stat& meta, std::int64_t now, std::int64_t window_ms) {
  // A time ahead of the clock says nothing about a writer; only a recent past one does.
  std::int64_t age = 0;
  return !__builtin_sub_overflow(now, mtime_ms(meta), &age) && age >= 0 && age < window_ms;
}

std::optional<std::string_view> office_owner(int dir, std::string_view name) {
  auto owner_exists = [&](std::string_view owned) {
    auto on_disk = dirwalk::find_name(dir, "~$" + std::string(owned));
    struct ::stat st;
    return on_disk && ::fstatat(dir, on_disk->c_str(), &st, 0) == 0;
  };
  if (owner_exists(name)) return kOpenInOffice;
  auto chars = unicode::code_points(name);
  if (chars.size() >= 3 && owner_exists(unicode::from_code_points(std::u32string_view(chars).substr(2))))
    return kOpenInOffice;
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> busy_reason(const fs::path& root, std::string_view rel,
                                            const struct ::stat& meta, std::int64_t now, std::int64_t window_ms) {
  if (written_lately(meta, now, window_ms)) return kStillBeingWritten;
  auto dir = dirwalk::open_folder(root, model::parent_rel(rel));
  if (!dir) return std::nullopt;
  return office_owner(dir->get(), model::base_name(rel));
}

std::optional<std::string_view> busy_reason_in(int dir, std::string_view name, const struct ::stat& meta,
                                               std::int64_t now, std::int64_t window_ms) {
  if (written_lately(meta, now, window_ms)) return kStillBeingWritten;
  return office_owner(dir, name);
}

std::string part_name(std::string_view name) {
  std::string plain = "." + std::string(name) + std::string(kPartSuffix);
  if (plain.size() <= kMaxNameBytes) return plain;
  // Too long for the file system: a prefix of the name, then the hash of the whole name after a
  // byte that no UTF-8 name holds, so no other name's part file can be called the same.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(name.data(), name.size(), digest, &len, EVP_sha256(), nullptr);
  std::string tag = text::hex_lower({digest, 8});
  std::size_t keep = kMaxNameBytes - 2 - tag.size() - kPartSuffix.size();
  return "." + std::string(name.substr(0, keep)) + "\xff" + tag + std::string(kPartSuffix);
}

std::string part_rel(std::string_view rel) {
  return join_rel(model::parent_rel(rel), part_name(model::base_name(rel)));
}

Result<fs::path> part_path(const fs::path& root, std::string_view rel) {
  return resolve(root, part_rel(rel));
}

Result<void> rename(const fs::path& root, std::string_view from, std::string_view to) {
  using dirwalk::Missing;
  // The source first: a rename of something gone must not leave the target's folders behind,
  // where they would read as folders made here.
  VESK_ASSIGN(auto src, dirwalk::locate(root, from, Missing::Fail));
  if (!src.found) return fail(Error::io(ENOENT));
  VESK_ASSIGN(auto dst, dirwalk::locate(root, to, Missing::Create));

  struct ::stat st;
  auto id_at = [&](const dirwalk::Location& loc) -> std::optional<std::string> {
    if (::fstatat(loc.dir.get(), loc.name.c_str(), &st, 0) != 0) return std::nullopt;
    return file_id_text(st.st_dev, st.st_ino);
  };
  bool target_exists = ::fstatat(dst.dir.get(), dst.name.c_str(), &st, 0) == 0;
  auto src_id = id_at(src);
  auto dst_id = target_exists ? id_at(dst) : std::nullopt;
  bool same_item = src_id && dst_id && *src_id == *dst_id;

  bool via_temp = false;
  if (from != to) {
    bool case_only = unicode::to_lower(from) == unicode::to_lower(to);
    // The target name reaching the source itself means the volume ignores case or composition.
    via_temp =
        (case_only && (!target_exists || same_item)) || (target_exists && same_item && !exact_case(root, to));
  }
  const std::string temp = "." + model::base_name(to) + ".vesk-rename";
  // A temporary name longer than the disk takes can't be made. With nothing at the target the
  // volume tells the two names apart, and one rename does it.
  if (via_temp && !target_exists && temp.size() > kMaxNameBytes) via_temp = false;

  if (!via_temp) {
    int err = rename_no_replace(src.dir.get(), src.name.c_str(), dst.dir.get(), dst.name.c_str());
    if (err == 0) crash::point("localfs.rename");
    if (err == 0) return {};
    return fail(err == EEXIST ? already_exists(to) : Error::io(err));
  }

  if (int err = rename_no_replace(src.dir.get(), src.name.c_str(), dst.dir.get(), temp.c_str()); err != 0)
    return fail(Error::io(err));
  crash::point("localfs.rename.temp");
  // With the source out of the way, the target's name is free unless another item holds it.
  std::string target = dirwalk::find_name(dst.dir.get(), model::base_name(to)).value_or(model::base_name(to));
  if (int err = rename_no_replace(dst.dir.get(), temp.c_str(), dst.dir.get(), target.c_str()); err != 0) {
    rename_no_replace(dst.dir.get(), temp.c_str(), src.dir.get(), src.name.c_str());
    return fail(err == EEXIST ? already_exists(to) : Error::io(err));
  }
  crash::point("localfs.rename");
  return {};
}

}  // namespace vesk::localfs
