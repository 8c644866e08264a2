// The engine's access to the local side of a folder pair: listing, lookups, identity, hashing,
// busy files, partial downloads and renames. Every function works on the pair's root (an absolute
// folder path) and rels, keeps no state and may run on any thread.
//
// Names of a rel are composed (NFC); on disk a name may be stored in another normalisation form
// and is still found through its composed rel. No function that takes a rel follows a symbolic
// link in a folder on the way to the item.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ignore.hpp"
#include "model.hpp"
#include "util/dirwalk.hpp"
#include "util/error.hpp"

namespace vesk::localfs {

// A file modified less than this long ago is still being written.
inline constexpr std::int64_t kBusyWindowMs = 1500;
inline constexpr std::string_view kStillBeingWritten = "still being written";
inline constexpr std::string_view kOpenInOffice = "open in Office";

// The root joined with every non-empty component of rel, as given ("" gives the root).
std::filesystem::path abs(const std::filesystem::path& root, std::string_view rel);

// The path of rel as it lies on disk: each name spelled as the disk holds it (a missing one as
// given). Fails when a folder on the way is a symbolic link or a file, or rel holds "." or "..".
Result<std::filesystem::path> resolve(const std::filesystem::path& root, std::string_view rel);

// The rel of a path at or under the root (composed), or none when it lies outside or a name
// isn't valid UTF-8.
std::optional<std::string> rel_of(const std::filesystem::path& root, const std::filesystem::path& path);

// True when every component of rel is listed in its folder with exactly those letters (after
// composition); false on any failure.
bool exact_case(const std::filesystem::path& root, std::string_view rel);

// The item at rel, or none when it is missing, a symbolic link, ignored or differs in case.
// Only regular files and folders are items: pipes, sockets and devices are left out, here and
// in scan.
std::optional<LocalItem> stat(const std::filesystem::path& root, std::string_view rel,
                              const IgnoreRules& rules);
// The same, but an I/O error when the disk can't tell whether the item is there: a folder on
// the way that can't be searched or listed, metadata that can't be read for another reason
// than the item being gone.
Result<std::optional<LocalItem>> look_up(const std::filesystem::path& root, std::string_view rel,
                                         const IgnoreRules& rules);

// A place the scan couldn't read: what lies at and under `rel` is unknown, not absent (a folder
// that can't be opened or listed, an item whose metadata can't be read). `error` is the errno.
struct Unread {
  std::string rel;
  int error = 0;
  bool operator==(const Unread&) const = default;
};

// A name the scan can't sync: no rel can hold it. `folder` is the rel of the folder that lists it.
struct LeftOut {
  std::string folder;
  std::string_view reason;
  bool operator==(const LeftOut&) const = default;
};
inline constexpr std::string_view kNameNotUtf8 = "the name isn't valid UTF-8";
inline constexpr std::string_view kNameNotUnique = "another name here is the same after normalisation";

// The device and inode the scan read for an item; inode 0 when it read none.
struct FileKey {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// Every item at and under rel, depth first; only a pair root that can't be listed (or whose
// items can't be looked at) is an error. The names left out are added to `left_out` and the
// places that couldn't be read to `unread`, when given. Room for `expect` items is made at once
// (a count known from an earlier scan). `keys`, when given, gets one entry per item, in the same
// order: what file_id would tell from the metadata the scan read anyway.
Result<std::vector<LocalItem>> scan(const std::filesystem::path& root, std::string_view rel,
                                    const IgnoreRules& rules, std::vector<LeftOut>* left_out = nullptr,
                                    std::size_t expect = 0, std::vector<Unread>* unread = nullptr,
                                    std::vector<FileKey>* keys = nullptr);

// "i{device}:{inode}" in lower-case hexadecimal, the device taken as a signed 32-bit number.
std::string file_id_text(std::uint64_t device, std::uint64_t inode);
// The identity of the item at the path (symbolic links followed), or none.
std::optional<std::string> file_id(const std::filesystem::path& path);
std::optional<std::string> file_id(const std::filesystem::path& root, std::string_view rel);
// The same through the folder handles kept for the tree.
std::optional<std::string> file_id(dirwalk::Folders& folders, std::string_view rel);

// The metadata of the item at rel, a symbolic link in its place not followed; the errors of a
// walk to it (a link or a file on the way, a bad name), ENOENT when it is missing.
Result<struct ::stat> metadata(const std::filesystem::path& root, std::string_view rel);

// Milliseconds since the Unix epoch; 0 for a time before it or one that doesn't fit.
std::int64_t mtime_ms(const struct ::stat& meta);
std::int64_t now_ms();

// SHA-256 of the file's bytes as 64 lower-case hexadecimal digits. Only a regular file is read:
// a named pipe or a device is refused at once, never waited on.
Result<std::string> sha256_file(const std::filesystem::path& path);
// The same for the file at rel; a symbolic link in its place is refused too.
Result<std::string> sha256_file(const std::filesystem::path& root, std::string_view rel);
// SHA-256 of what is left to read of an open file, in blocks of 1 MiB; a raised `stop` ends it
// between blocks with Interrupted.
Result<std::string> sha256_fd(int fd, const std::atomic<bool>* stop = nullptr);
// Opens the regular file at rel for reading, the way sha256_file does: without waiting on a pipe
// and refusing anything but a regular file.
Result<dirwalk::Fd> open_file(const std::filesystem::path& root, std::string_view rel);

// Why the file at rel shouldn't be read yet ("still being written", "open in Office"), or none.
std::optional<std::string_view> busy_reason(const std::filesystem::path& root, std::string_view rel,
                                            const struct ::stat& meta);
std::optional<std::string_view> busy_reason(const std::filesystem::path& root, std::string_view rel,
                                            const struct ::stat& meta, std::int64_t now,
                                            std::int64_t window_ms = kBusyWindowMs);
// The same for the file called `name` in the open folder `dir` (as dirwalk::locate gives it), for
// a caller that has just located the file and needn't walk to its folder again.
std::optional<std::string_view> busy_reason_in(int dir, std::string_view name, const struct ::stat& meta,
                                               std::int64_t now, std::int64_t window_ms = kBusyWindowMs);

inline constexpr std::string_view kPartSuffix = ".vesk-part";
using model::kMaxNameBytes;

// The file name of the partial download of a file called `name`: ".{name}.vesk-part", or, when
// that would pass 255 bytes, a shortened form of the same ending that no other name shares.
std::string part_name(std::string_view name);
// The rel of the partial download of rel: its part_name beside it.
std::string part_rel(std::string_view rel);
// The partial download's path on disk (its folder resolved as `resolve` does).
Result<std::filesystem::path> part_path(const std::filesystem::path& root, std::string_view rel);

// Renames the item at `from` to `to`, creating the folders that are to hold it. Never replaces
// another item: fails with "{to} already exists" instead.
Result<void> rename(const std::filesystem::path& root, std::string_view from, std::string_view to);

}  // namespace vesk::localfs
