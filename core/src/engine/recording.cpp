// Recording synced items: the server rows of the change feed, the base rows of items brought
// into step, and what follows from them (scopes pushed, names the server chose, activity).
// Failures of the store or of a local file come back unchanged; the callers decide.
#include "engine/recording.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "engine/engine.hpp"
#include "engine/gathered.hpp"
#include "engine/job.hpp"
#include "localfs.hpp"
#include "model.hpp"
#include "planner.hpp"
#include "util/dirwalk.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace vesk {

namespace {

bool same_row(const Entry& a, const Entry& b) {
  return a.path == b.path && a.size == b.size && a.mtime == b.mtime && a.kind == b.kind && a.etag == b.etag &&
         a.hash == b.hash;
}

// A name the server gave is used on disk only when it is one plain name.
bool usable_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && text::valid_utf8(name);
}

}  // namespace

namespace engine {

std::string trashing_old_context(std::string_view rel) {
  return fmt::format("moving the old {} to the trash", rel);
}

std::string renaming_context(std::string_view from, std::string_view to) {
  return fmt::format("renaming {} to {}", from, to);
}

std::string trashing_context(std::string_view rel) {
  return fmt::format("moving {} to the trash", rel);
}

}  // namespace engine

Result<Engine::LocalFacts> Engine::read_local_facts(const PairConfig& pair, std::string_view rel,
                                                     dirwalk::Folders* kept) const {
  struct ::stat st;
  if (dirwalk::components(rel).empty()) {
    if (::lstat(pair.local_path.c_str(), &st) != 0) return fail(Error::io(errno));
    return LocalFacts{st.st_size, localfs::mtime_ms(st), localfs::file_id(pair.local_path, rel)};
  }
  dirwalk::Location walked;
  VESK_ASSIGN(auto loc, dirwalk::locate_spot(kept, pair.local_path, rel, walked));
  if (!loc.read_meta(st)) return fail(Error::io(errno));
  // The identity as localfs::file_id gives it (a symbolic link followed), from the same walk.
  std::optional<std::string> id;
  if (loc.found) {
    struct ::stat target = st;
    if (!S_ISLNK(st.st_mode) || ::fstatat(loc.dir, loc.name.c_str(), &target, 0) == 0)
      id = localfs::file_id_text(target.st_dev, target.st_ino);
  }
  return LocalFacts{st.st_size, localfs::mtime_ms(st), std::move(id)};
}

Result<void> Engine::apply_change(const Entry& item) {
  bool held = false;
  // A path holding a NUL can't be stored (nor made on disk): as good as gone from every pair.
  const bool usable = item.path.find('\0') == std::string::npos;
  for (const auto& p : pairs)
    if (usable && model::rel_of(p.config.remote_path, item.path)) {
      held = true;
      break;
    }
  auto row = state.remote_get(item.id);
  if (!held) {
    if (!row) return {};
    VESK_TRY(state.remote_delete(item.id));
    fed(item.id);
    mark_remote_path(row->path, row->kind == ItemKind::Dir);
    return {};
  }
  fed(item.id);
  if (row && same_row(*row, item)) return {};

  VESK_ASSIGN(auto previous, state.remote_put(item));
  bool is_dir = item.kind == ItemKind::Dir;
  if (previous && *previous != item.path) {
    mark_remote_path(*previous, is_dir);
    mark_remote_path(item.path, is_dir);
  } else if (!(is_dir && row)) {
    // A folder that changed in place holds nothing new of its own.
    mark_remote_path(item.path, is_dir);
  }
  return {};
}

dirwalk::Folders& Engine::kept_folders(const PairConfig& pair) const {
  if (!upload_folders || upload_folders->root() != pair.local_path) upload_folders.emplace(pair.local_path);
  return *upload_folders;
}

void Engine::fed(std::string_view id) {
  if (main_pass) fed_ids.emplace(id);
}

Result<void> Engine::put_answered(const Entry& item) {
  // The feed's row is as new as the answer or newer; it tells of the answer's own change later.
  if (fed_ids.contains(item.id)) return {};
  VESK_TRY(state.remote_put(item));
  return {};
}

void Engine::mark_remote_path(std::string_view path, bool is_dir) {
  for (auto& p : pairs) {
    auto rel = model::rel_of(p.config.remote_path, path);
    if (!rel) continue;
    if (!rel->empty()) {
      p.mark(is_dir ? Scope::tree(std::move(*rel)) : Scope::file(std::move(*rel)));
    } else if (!state.remote_at(path)) {
      p.hold = Hold::remote_missing();
    }
  }
}

Result<void> Engine::put_dir_base(const PairConfig& pair, std::string_view rel, const Entry& item) {
  BaseItem row;
  row.rel = std::string(rel);
  row.kind = ItemKind::Dir;
  row.item_id = item.id;
  row.etag = item.etag;
  row.file_id = localfs::file_id(pair.local_path, rel);
  return state.base_put(pair.id, row);
}

Result<void> Engine::put_file_base(const PairConfig& pair, std::string_view rel, const Entry& item,
                                   std::string_view hash, std::optional<LocalFacts> facts) {
  if (!facts) {
    VESK_ASSIGN(facts, read_local_facts(pair, rel));
  }
  BaseItem row;
  row.rel = std::string(rel);
  row.kind = ItemKind::File;
  row.item_id = item.id;
  row.etag = item.etag;
  row.hash = std::string(hash);
  row.size = facts->size;
  row.mtime = facts->mtime;
  row.file_id = std::move(facts->file_id);
  VESK_TRY(state.base_put(pair.id, row));
  held_hashes.forget(pair.id, rel);
  return state.hash_delete(pair.id, rel);
}

bool Engine::gone_since_answer(const Entry& answered) const {
  if (!fed_ids.contains(answered.id)) return false;
  auto row = state.remote_get(answered.id);
  return !row || row->path != answered.path;
}

Result<void> Engine::made_remote_dir(const PairConfig& pair, std::string_view rel, const Entry& item) {
  const bool gone = gone_since_answer(item);
  VESK_TRY(put_answered(item));
  VESK_TRY(put_dir_base(pair, rel, item));
  // The feed's page that took the folder away found no row of it then, so it marked nothing: the
  // next pass looks at the synced row against the server as it stands now.
  if (gone) mark_pair(pair.id, Scope::tree(std::string(rel)));
  return follow_server_name(pair, rel, item.name);
}

Result<void> Engine::follow_server_name(const PairConfig& pair, std::string_view rel, std::string_view name) {
  // The server's name lands on disk: one plain name, compared and used in composed form.
  if (!usable_name(name))
    return fail(Error::other(fmt::format("the server gave {} a name that can't be used here", rel)));
  std::string composed = unicode::nfc(name);
  std::string old_name = model::base_name(rel);
  if (old_name == composed) return {};
  std::string parent = model::parent_rel(rel);
  std::string new_rel = parent.empty() ? composed : parent + "/" + composed;
  VESK_TRY(localfs::rename(pair.local_path, rel, new_rel));
  drop_kept_folders();
  VESK_TRY(state.base_reparent(pair.id, rel, new_rel));
  log(pair.id, new_rel, "move", fmt::format("Renamed from {} to match the server", old_name));
  return {};
}

Result<void> Engine::link(const PairConfig& pair, std::string_view rel, std::string_view item_id,
                          const Gathered& view) {
  auto row = state.remote_get(item_id);
  if (!row) return fail(Error::other("unknown server item"));
  if (row->kind == ItemKind::Dir) return put_dir_base(pair, rel, *row);

  const LocalItem* entry = view.local(rel);
  std::optional<std::string> hash;
  if (entry && entry->hash) hash = entry->hash;
  if (!hash && row->hash) hash = row->hash;
  if (const BaseItem* base = view.base(rel); !hash && base && base->hash) hash = base->hash;
  if (!hash) {
    VESK_ASSIGN(hash, localfs::sha256_file(pair.local_path, rel));
  }
  // The change feed may have brought another device's edit since the plan (a side pass reads
  // it): the server no longer holds this content, and the next pass sees the edit. A backup pair
  // links such a file knowingly (its server edits of files unchanged here stay), so linking it
  // again would never end.
  if (pair.mode != Mode::Backup && row->hash && *row->hash != *hash) {
    mark_pair(pair.id, Scope::file(std::string(rel)));
    return {};
  }
  VESK_ASSIGN(auto facts, read_local_facts(pair, rel));
  // A file edited since it was gathered keeps the gathered size and time beside the gathered
  // hash, so the next pass sees the edit and sends it.
  if (entry && (facts.size < 0 || static_cast<std::uint64_t>(facts.size) != entry->size ||
                facts.mtime != entry->mtime)) {
    facts.size = static_cast<std::int64_t>(entry->size);
    facts.mtime = entry->mtime;
    VESK_TRY(put_file_base(pair, rel, *row, *hash, std::move(facts)));
    mark_pair(pair.id, Scope::file(std::string(rel)));
    return {};
  }
  return put_file_base(pair, rel, *row, *hash, std::move(facts));
}

Result<void> Engine::uploaded(const PairConfig& pair, std::string_view rel, bool replaced,
                              const UploadDone& done) {
  VESK_TRY(state.upload_delete(pair.id, rel));
  // The change feed may have been read while the file was sent (a side pass does), so the rows
  // can be newer than the answer, or older: when the feed told of the item meanwhile its row
  // stands; otherwise the item's row at another path, or another item's row at its path (it was
  // replaced there), and the server says which holds.
  const bool gone_since = gone_since_answer(done.item);
  // The usual answer, a new item or one that stayed where it was, is written at once.
  bool stored = fed_ids.contains(done.item.id);
  if (!stored) {
    VESK_ASSIGN(stored, state.remote_put_in_place(done.item));
  }
  if (!stored) {
    const auto row = state.remote_get(done.item.id);
    const auto there = state.remote_at(done.item.path);
    if ((row && row->path != done.item.path) || (!row && there && there->id != done.item.id)) {
      VESK_ASSIGN(auto now, api.item(done.item.id));
      if (now) VESK_TRY(state.remote_put(*now));
      if (row) mark_remote_path(row->path, row->kind == ItemKind::Dir);
      mark_remote_path(now ? now->path : done.item.path, false);
    } else {
      VESK_TRY(state.remote_put(done.item));
    }
  }
  // Moved or deleted here once sent: the row still records what the server now holds, so the
  // next pass takes the move, deletion or edit for a change of this copy, not for a new file
  // meeting another.
  auto facts = read_local_facts(pair, rel, &kept_folders(pair));
  const bool gone = !facts && (facts.error().io_errno() == ENOENT || facts.error().io_errno() == ENOTDIR ||
                               facts.error().io_errno() == ELOOP);
  // Deleted or moved by another device before this answer was recorded: the feed's page met no
  // row of it then and marked nothing, so the next pass looks at it again.
  if (gone || gone_since) {
    if (gone) facts = LocalFacts{static_cast<std::int64_t>(done.size), done.mtime, std::nullopt};
    mark_pair(pair.id, Scope::file(std::string(rel)));
  }
  if (!facts) return fail(std::move(facts).error());
  // The file changed while it was sent: the row keeps what was sent, so the next pass sends again.
  const auto sent_size = static_cast<std::int64_t>(done.size);
  const bool changed = facts->size != sent_size || facts->mtime != done.mtime;
  if (changed) {
    facts->size = sent_size;
    facts->mtime = done.mtime;
  }
  VESK_TRY(put_file_base(pair, rel, done.item, done.hash, std::move(*facts)));
  if (changed) mark_pair(pair.id, Scope::file(std::string(rel)));
  ++uploads;
  if (!gone) VESK_TRY(follow_server_name(pair, rel, done.item.name));
  std::string_view text = done.copied ? "Uploaded (the server already had it, so it was copied there)"
                          : replaced  ? "Uploaded changes"
                                      : "Uploaded";
  log(pair.id, rel, "up", text);
  return {};
}

}  // namespace vesk
