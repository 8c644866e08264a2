// Downloads and placing files: a server file reaches the computer through a part file beside its
// target (downloaded, continuing what an earlier try left, or copied from a local file with the
// same content), which then takes the target's place only when nothing changed here meanwhile.
//
// The invariant this file keeps: a local file created, changed or deleted after the pass's scan
// is never overwritten, brought back or lost. The part file and the target are swapped in one
// step, and the file swapped out must be the one the guards looked at, or the swap is undone.
// The order on disk is: part file synced, swap, folder synced, then the base row, so that a row
// never records a file the disk may not hold after a power cut.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "engine/actions/download.hpp"

#include "engine/actions/transfer_progress.hpp"
#include "engine/engine.hpp"
#include "engine/gathered.hpp"
#include "engine/hashing.hpp"
#include "engine/job.hpp"
#include "engine/recording.hpp"
#include "localfs.hpp"
#include "planner.hpp"
#include "trash.hpp"
#include "util/crash_point.hpp"
#include "util/dirwalk.hpp"
#include "util/log.hpp"

namespace vesk {

namespace {

constexpr std::string_view kLogTarget = "vesk::engine::download";
constexpr const char* kPartMark = "user.vesk.part";

using dirwalk::Fd;

Error unknown_item() {
  return Error::other("unknown server item");
}

std::optional<struct ::stat> lstat_at(int dir, const std::string& name) {
  struct ::stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

// The same item, unchanged since `before` was read.
bool same_item(const struct ::stat& a, const struct ::stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mode == b.st_mode &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

Result<void> sync_folder(int dir) {
  // An O_PATH descriptor can't be synced; the folder is opened again for it.
  Fd fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) return fail(Error::io(errno));
  return {};
}

// The part file with the server's time; what it is now (size, time, identity).
Result<struct ::stat> stamp_part(const dirwalk::Location& part, std::int64_t mtime_ms) {
  Fd fd(::openat(part.dir.get(), part.name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(Error::io(errno));
  const std::int64_t ms = std::max<std::int64_t>(mtime_ms, 0);
  struct timespec times[2] = {{0, UTIME_OMIT}, {ms / 1000, (ms % 1000) * 1'000'000}};
  // The content is on disk already (the download and the copy sync it); the time reaches the
  // disk with the folder's sync after the swap.
  if (::futimens(fd.get(), times) != 0) return fail(Error::io(errno));
  struct ::stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(Error::io(errno));
  return st;
}

bool exchange_refused(int err) {
  return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP;
}

int rename2(const dirwalk::Location& from, const dirwalk::Location& to, unsigned flags) {
  return ::renameat2(from.dir.get(), from.name.c_str(), to.dir.get(), to.name.c_str(), flags) == 0 ? 0 : errno;
}

// Puts the old file back at the target after a change here was found; false when it can't.
bool swap_back(const dirwalk::Location& part, const dirwalk::Location& target) {
  if (int back = rename2(part, target, RENAME_EXCHANGE); back != 0) {
    VESK_LOG(Error, kLogTarget, "couldn't swap {} back after a change here: {}", target.path, Error::io(back).display());
    return false;
  }
  return true;
}

// What replacing the target ended with: done, a reason to wait, or the rename's error; `swapped`
// when the old file now lies at the part file's name.
struct Replaced {
  std::optional<std::string> wait;
  int err = 0;
  bool swapped = false;
};

// Moves the part file to the target. `seen` is the target as the guards found it (none: there
// was nothing). A target that is there is swapped out with the part file in one step and removed
// only once it proves to be the one the guards saw; otherwise the swap is undone.
Replaced replace_target(const dirwalk::Location& part, const dirwalk::Location& target,
                        const std::optional<struct ::stat>& seen) {
  if (!seen) {
    int err = rename2(part, target, RENAME_NOREPLACE);
    if (err == EEXIST) return {std::string("created here while downloading")};
    if (!exchange_refused(err)) return {std::nullopt, err};
    if (lstat_at(target.dir.get(), target.name)) return {std::string("created here while downloading")};
    err = rename2(part, target, 0);
    return {std::nullopt, err};
  }
  // A folder isn't swapped away: the rename fails as it must.
  if (S_ISDIR(seen->st_mode)) return {std::nullopt, rename2(part, target, 0)};

  int err = rename2(part, target, RENAME_EXCHANGE);
  if (err == ENOENT) return {std::string("deleted here while downloading")};
  if (exchange_refused(err)) {
    // No atomic swap on this file system: the guards' check, then the rename, as close as it gets.
    auto now = lstat_at(target.dir.get(), target.name);
    if (!now) return {std::string("deleted here while downloading")};
    if (!same_item(*now, *seen)) return {std::string("changed here while downloading")};
    return {std::nullopt, rename2(part, target, 0)};
  }
  if (err != 0) return {std::nullopt, err};

  auto old = lstat_at(part.dir.get(), part.name);
  if (!old || !same_item(*old, *seen)) {
    swap_back(part, target);
    return {std::string("changed here while downloading")};
  }
  return {std::nullopt, 0, true};
}

}  // namespace

Outcome Engine::place_file(std::string_view etag, std::string_view sha256, std::optional<std::string> copied_from,
                           const PairConfig& pair, std::string_view rel, std::string_view item_id,
                           const Gathered& view, bool trash) {
  auto row = state.remote_get(item_id);
  if (!row) return Outcome::failed(unknown_item());
  const auto& root = pair.local_path;
  const std::string part_rel = localfs::part_rel(rel);

  // The server's content changed since the row was stored: its current record takes the row's place.
  if (!etag.empty() && etag != row->etag) {
    auto fresh = api.item(item_id);
    if (!fresh) return Outcome::failed(std::move(fresh).error());
    if (*fresh) {
      if (auto put = state.remote_put(**fresh); !put) return Outcome::failed(std::move(put).error());
      row = std::move(**fresh);
    }
  }

  // Bytes whose hash isn't the server's are never placed: with the same entity tag, and also
  // when the answer had none, so nothing tells that the server's content moved on.
  if (row->hash && *row->hash != sha256 && (etag == row->etag || etag.empty())) {
    if (auto loc = dirwalk::locate(root, part_rel, dirwalk::Missing::Fail))
      ::unlinkat(loc->dir.get(), loc->name.c_str(), 0);
    return Outcome::not_ready("the download didn't match the server's checksum");
  }

  auto part = dirwalk::locate(root, part_rel, dirwalk::Missing::Fail);
  if (!part) return Outcome::failed(std::move(part).error());
  auto placed = stamp_part(*part, row->mtime);
  if (!placed) return Outcome::failed(std::move(placed).error());

  auto target = dirwalk::locate(root, rel, dirwalk::Missing::Fail);
  if (!target) return Outcome::failed(std::move(target).error().context(fmt::format("replacing {}", rel)));
  const LocalItem* local = view.local(rel);
  auto seen = lstat_at(target->dir.get(), target->name);
  if (!local && seen) return Outcome::not_ready("created here while downloading");
  if (local && !seen) return Outcome::not_ready("deleted here while downloading");
  if (local && !local->is_dir &&
      (static_cast<std::uint64_t>(seen->st_size) != local->size || localfs::mtime_ms(*seen) != local->mtime))
    return Outcome::not_ready("changed here while downloading");
  // A folder the scan saw that became a file since is a change too, not something to replace.
  if (local && local->is_dir && !S_ISDIR(seen->st_mode)) return Outcome::not_ready("changed here while downloading");

  if (trash && seen) {
    struct ::stat followed;
    // A link that points nowhere is no old file: the part file simply replaces it.
    if (::fstatat(target->dir.get(), target->name.c_str(), &followed, 0) == 0) {
      if (before_replace) before_replace(rel);
      if (auto put = Trash(options.trash_dir).put(root, rel); !put)
        return Outcome::failed(std::move(put).error().context(engine::trashing_old_context(rel)));
      seen.reset();
    }
  } else if (before_replace) {
    before_replace(rel);
  }

  Replaced r = replace_target(*part, *target, seen);
  if (r.wait) return Outcome::not_ready(std::move(*r.wait));
  if (r.err != 0) return Outcome::failed(Error::io(r.err).context(fmt::format("replacing {}", rel)));
  crash::point(r.swapped ? "download.swapped" : "download.placed");
  if (auto synced = sync_folder(target->dir.get()); !synced)
    return Outcome::failed(std::move(synced).error().context(fmt::format("replacing {}", rel)));
  if (r.swapped) {
    if (after_swap) after_swap(rel);
    // A program that opened the old file before the swap may still write to it, and the folder's
    // sync above takes a while: the old file goes only when it is still the one the guards saw,
    // checked right before it goes, or it takes its place again.
    auto old = lstat_at(part->dir.get(), part->name);
    if (!old || !same_item(*old, *seen)) {
      if (swap_back(*part, *target))
        if (auto synced = sync_folder(target->dir.get()); !synced)
          VESK_LOG(Warn, kLogTarget, "couldn't sync the folder of {}: {}", rel, synced.error().display());
      return Outcome::not_ready("changed here while downloading");
    }
    if (::unlinkat(part->dir.get(), part->name.c_str(), 0) != 0)
      VESK_LOG(Warn, kLogTarget, "couldn't remove the replaced {}: {}", rel, Error::io(errno).display());
  }

  (void)state.delete_meta(engine::part_note_key(root, part_rel));
  crash::point("download.before_row");
  if (!etag.empty()) row->etag = std::string(etag);
  LocalFacts facts{placed->st_size, localfs::mtime_ms(*placed),
                   localfs::file_id_text(placed->st_dev, placed->st_ino)};
  if (auto put = put_file_base(pair, rel, *row, sha256, std::move(facts)); !put)
    return Outcome::failed(std::move(put).error());

  if (copied_from) {
    ++copies;
    log(pair.id, rel, "down", fmt::format("Copied from {} on this computer", *copied_from));
  } else {
    ++downloads;
    log(pair.id, rel, "down", local ? "Downloaded changes" : "Downloaded");
  }
  return Outcome::done();
}

Outcome Engine::download_file(const PairConfig& pair, std::string_view rel, std::string_view item_id,
                              const Gathered& view, bool trash) {
  auto row = state.remote_get(item_id);
  if (!row) return Outcome::failed(unknown_item());
  const auto& root = pair.local_path;
  const std::string part_rel = localfs::part_rel(rel);
  if (engine::part_name_taken(root, rel, state.meta(engine::part_note_key(root, part_rel)).has_value()))
    return Outcome::not_ready(std::string(engine::kPartNameTaken));
  // Best effort, as for a pooled download: without the note only a row naming the item makes
  // a part file left by a stop the engine's own.
  (void)state.set_meta(engine::part_note_key(root, part_rel), item_id);

  if (auto source = local_copy_source(pair, rel, *row)) {
    // A copy that fails leaves no part file behind, so the download below starts clean.
    if (auto hash = engine::copy_local_blocking(root, part_rel, source->root, source->rel, source->hash,
                                                interrupt.get()))
      return place_file(row->etag, *hash, source->label, pair, rel, item_id, view, trash);
  }

  std::string etag;
  {
    DownloadProgress progress(pair.id, std::string(rel), row->size, transfer_tx, progress_tx);
    auto folder = dirwalk::locate(root, part_rel, dirwalk::Missing::Create);
    if (!folder) return Outcome::failed(std::move(folder).error());
    engine::mark_part(folder->dir.get(), folder->name, item_id);
    // A raised interrupt flag stops the download; the part file keeps what arrived.
    auto flag = interrupt;
    auto got = api.download(item_id, folder->dir.get(), folder->name, row->etag, progress.callback(),
                            [flag] { return flag->load(std::memory_order_relaxed); });
    // Whole or not, a part file carried off with its folder can't be continued or placed.
    if (engine::part_carried_away(root, part_rel, folder->dir.get(), folder->name)) {
      (void)state.delete_meta(engine::part_note_key(root, part_rel));
      return Outcome::not_ready("deleted here while downloading");
    }
    if (!got) {
      if (got.error().http_status() == 404) {
        ::unlinkat(folder->dir.get(), folder->name.c_str(), 0);
        return Outcome::not_ready("deleted on the server meanwhile");
      }
      return Outcome::failed(std::move(got).error());
    }
    etag = std::move(*got);
  }
  auto hash = engine::hash_part(root, rel, interrupt.get());
  if (!hash) return Outcome::failed(std::move(hash).error());
  return place_file(etag, *hash, std::nullopt, pair, rel, item_id, view, trash);
}

Result<std::string> engine::hash_part(const std::filesystem::path& root, std::string_view rel,
                                     const std::atomic<bool>* stop) {
  VESK_ASSIGN(auto loc, dirwalk::locate(root, localfs::part_rel(rel), dirwalk::Missing::Fail));
  Fd fd(::openat(loc.dir.get(), loc.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(Error::io(errno));
  return localfs::sha256_fd(fd.get(), stop);
}

std::string engine::part_note_key(const std::filesystem::path& root, std::string_view part_rel) {
  return "part:" + localfs::abs(root, part_rel).string();
}

void engine::mark_part(int dir, const std::string& name, std::string_view item_id) {
  Fd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (fd) (void)::fsetxattr(fd.get(), kPartMark, item_id.data(), item_id.size(), 0);
}

bool engine::part_carried_away(const std::filesystem::path& root, std::string_view part_rel, int dir,
                               const std::string& name) {
  struct ::stat held {};
  struct ::stat now {};
  if (::fstat(dir, &held) != 0) return false;
  auto again = dirwalk::locate(root, part_rel, dirwalk::Missing::Fail);
  if (again && ::fstat(again->dir.get(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino)
    return false;
  // The download just wrote it there, so it is the engine's own, mark or none.
  ::unlinkat(dir, name.c_str(), 0);
  return true;
}

bool engine::marked_part(int dir, const std::string& name) {
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return fd && ::fgetxattr(fd.get(), kPartMark, nullptr, 0) >= 0;
}

bool engine::part_name_taken(const std::filesystem::path& root, std::string_view rel, bool noted) {
  if (noted) return false;
  auto loc = dirwalk::locate(root, localfs::part_rel(rel), dirwalk::Missing::Fail);
  if (!loc || !loc->found) return false;
  return !marked_part(loc->dir.get(), loc->name);
}

std::vector<std::string> engine::stale_parts(std::span<const std::string> part_rels, std::span<const Action> actions) {
  TextSet wanted;
  for (const auto& a : actions) {
    if (const auto* d = a.as<Action::Download>()) wanted.insert(localfs::part_rel(d->rel));
    if (const auto* c = a.as<Action::Compare>()) {
      wanted.insert(localfs::part_rel(c->rel));
      wanted.insert(localfs::part_rel(c->rel + ".compare"));
    }
  }
  std::vector<std::string> out;
  for (const auto& p : part_rels)
    if (!wanted.contains(p)) out.push_back(p);
  return out;
}

std::vector<std::string> engine::find_part_files(const std::filesystem::path& root, std::string_view rel) {
  std::vector<std::string> out;
  auto top = dirwalk::open_folder(root, rel);
  if (!top) return out;
  std::vector<std::pair<std::string, Fd>> pending;
  pending.emplace_back(std::string(rel), Fd(::openat(top->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  dirwalk::Listing listing;
  while (!pending.empty()) {
    auto [folder, fd] = std::move(pending.back());
    pending.pop_back();
    if (!fd) continue;
    listing.clear();
    dirwalk::read_listing(fd.get(), listing);
    for (const auto& e : listing.entries) {
      std::string_view name = listing.name(e);
      std::string child = folder.empty() ? std::string(name) : folder + "/" + std::string(name);
      if (e.type == DT_DIR) {
        pending.emplace_back(std::move(child),
                             Fd(::openat(fd.get(), listing.c_name(e), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
      } else if ((e.type == DT_REG || e.type == DT_UNKNOWN) && name.ends_with(localfs::kPartSuffix)) {
        out.push_back(std::move(child));
      }
    }
  }
  return out;
}

void Engine::drop_stale_parts(const PairConfig& pair, std::span<const std::string> part_rels,
                              std::span<const Action> actions) {
  // Only part files the engine made are removed: a download begun leaves its note until it is
  // placed, and its mark goes with the file when a move of its folder here carries it away from
  // its note. A file of the user's that merely has a part file's name stays, even beside an item
  // of that name.
  for (const auto& p : engine::stale_parts(part_rels, actions)) {
    const std::string note = engine::part_note_key(pair.local_path, p);
    const bool noted = state.meta(note).has_value();
    auto loc = dirwalk::locate(pair.local_path, p, dirwalk::Missing::Fail);
    if (!loc) continue;
    if (!noted && !engine::marked_part(loc->dir.get(), loc->name)) continue;
    auto st = lstat_at(loc->dir.get(), loc->name);
    if (!st || !S_ISREG(st->st_mode)) continue;
    if (::unlinkat(loc->dir.get(), loc->name.c_str(), 0) == 0)
      VESK_LOG(Info, kLogTarget, "removed the unfinished download {} of {}", p, pair.id);
    if (noted) (void)state.delete_meta(note);
  }
}

}  // namespace vesk
