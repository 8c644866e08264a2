// Walking a folder pair's tree by file descriptors. Each name of a rel is looked up the way the
// file system of a Mac would look it up (a composed name also finds the same name stored in
// another normalisation form), and no symbolic link is followed in a folder on the way, so
// nothing reached through a rel lies outside the pair's folder.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace vesk::dirwalk {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// The names of one folder listing, kept in one buffer, each followed by a NUL.
struct Listing {
  struct Entry {
    std::uint32_t offset;
    std::uint32_t size;
    unsigned char type;  // DT_* of the listing
  };
  std::string bytes;
  std::vector<Entry> entries;

  std::string_view name(const Entry& e) const { return std::string_view(bytes).substr(e.offset, e.size); }
  // The name as a C string, for the *at() calls.
  const char* c_name(const Entry& e) const { return bytes.data() + e.offset; }
  void clear() {
    bytes.clear();
    entries.clear();
  }
};

// Reads the entries of an open folder ("." and ".." left out) in the order the system lists them.
// A read error ends the listing there; the result is then false.
bool read_listing(int dir, Listing& out);

// The non-empty components of a rel.
std::vector<std::string_view> components(std::string_view rel);

// The entry of folder `dir` whose composed form equals `composed`, the first in byte order when
// several do; none when there is none or the folder can't be listed. Names that aren't valid
// UTF-8 never match.
std::optional<std::string> find_listed(int dir, std::string_view composed);

// The same, with the error when the folder can't be listed, so that can't-tell isn't taken for
// "none".
Result<std::optional<std::string>> search_listing(int dir, std::string_view composed);

// The name on disk of the item called `name` (any normalisation form) in folder `dir`: the name
// itself when it is ASCII and present, else as find_listed finds it. None when nothing matches.
std::optional<std::string> find_name(int dir, std::string_view name);

// What to do with a missing folder on the way to an item.
enum class Missing {
  Fail,    // an I/O error "No such file or directory"
  Create,  // create it (0o777 before the file-creation mask)
  Keep,    // keep the rest of the rel as given; the result has no folder descriptor
};

struct Location {
  Fd dir;            // the folder holding the item (an O_PATH descriptor); unset when Missing::Keep met a gap
  std::string name;  // the item's name on disk, or the name as given when there is no such item
  bool found = false;
  std::string path;  // the root joined with the names on disk
};

// Walks from the root to the folder that holds the last component of a non-empty rel. A "." or
// ".." component, a name holding a NUL, a symbolic link or a file in place of a folder is an I/O
// error.
Result<Location> locate(const std::filesystem::path& root, std::string_view rel, Missing missing);

// Opens the folder at rel ("" is the root) the same way, as an O_PATH descriptor.
Result<Fd> open_folder(const std::filesystem::path& root, std::string_view rel);

// Opens the item at rel under root in one system call, with `flags` (O_PATH, O_RDONLY...), when
// rel is made of plain ASCII names, which a walk would find spelled just so. No symbolic link is
// followed on the way or at the end. None whenever that call can't answer (another kind of rel,
// a link, a missing item, a kernel without the call): the caller then walks, which tells why.
std::optional<Fd> open_plain(const std::filesystem::path& root, std::string_view rel, int flags);
// The same beneath a folder the caller holds open (`dir`, a descriptor of the root).
std::optional<Fd> open_plain_at(int dir, std::string_view rel, int flags);

// Where an item lies, through a folder handle that `Folders` keeps: the holding folder's
// descriptor (borrowed, valid until the handles are dropped) and the item's name on disk.
struct Spot {
  int dir = -1;
  std::string name;
  bool found = false;
  // The item's own metadata (a link not followed) when the look read it on the way.
  std::optional<struct ::stat> meta;
  // The item's metadata, a link not followed: the one read on the way, else read now (errno set
  // on a failure).
  bool read_meta(struct ::stat& out) const;
};

// Folder handles of one tree, kept so that items of the same folder are reached without walking
// from the root each time. Folders are opened as `open_folder` opens them (no link followed). A
// handle stays on the folder it was opened on: one moved or replaced since is still reached
// through it, so the holder drops the handles whenever the tree may have been reshaped.
class Folders {
 public:
  // At most this many folders are kept open; the next one opened drops them all.
  static constexpr std::size_t kMaxOpen = 64;

  explicit Folders(std::filesystem::path root) : root_(std::move(root)) {}
  const std::filesystem::path& root() const { return root_; }
  // The same answers as `locate` with Missing::Fail: an I/O error for a bad name or a missing,
  // linked or non-folder folder on the way; the spot of the last component otherwise.
  Result<Spot> locate(std::string_view rel);
  void clear() { open_.clear(); }
  std::size_t size() const { return open_.size(); }

 private:
  std::filesystem::path root_;
  std::unordered_map<std::string, Fd> open_;  // a folder's rel as the callers spell it
};

// Where rel lies under root: through `kept` when there is one, else by `locate` with
// Missing::Fail, whose folder `walked` then holds.
Result<Spot> locate_spot(Folders* kept, const std::filesystem::path& root, std::string_view rel, Location& walked);

}  // namespace vesk::dirwalk
