// Engine::execute: one planned action of a pair carried out in the pass (moves, folders, links,
// deletions, forgets), and the hand-over of the transfer kinds. Every step that fails ends the
// action with its error; rows written by earlier steps stay written, and the next pass plans
// from the rows as they are.
#include "engine/actions/execute.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "engine/actions/upload.hpp"
#include "engine/activity.hpp"
#include "engine/engine.hpp"
#include "engine/gathered.hpp"
#include "engine/recording.hpp"
#include "localfs.hpp"
#include "model.hpp"
#include "planner.hpp"
#include "trash.hpp"
#include "util/dirwalk.hpp"

namespace vesk {

namespace {

std::string pending_move_key(std::string_view pair_id) { return "pending_move:" + std::string(pair_id); }

Outcome outcome_of(Result<void> r) { return r ? Outcome::done() : Outcome::failed(std::move(r).error()); }

// Creates the folder at rel and every missing one above it, never through a symbolic link: a
// link (or a file) in its place is an error, so no link is ever recorded as a synced folder.
Result<void> make_local_dir(const std::filesystem::path& root, std::string_view rel) {
  VESK_ASSIGN(auto loc, dirwalk::locate(root, rel, dirwalk::Missing::Create));
  if (::mkdirat(loc.dir.get(), loc.name.c_str(), 0777) == 0) return {};
  const int err = errno;
  struct ::stat st;
  if (err == EEXIST && ::fstatat(loc.dir.get(), loc.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode))
    return {};
  return fail(Error::io(err));
}

// No item at rel, nor a link or a file in the way of the folders above it.
bool nothing_at(const std::filesystem::path& root, std::string_view rel) {
  auto loc = dirwalk::locate(root, rel, dirwalk::Missing::Keep);
  return loc && !loc->found;
}

// A file as the scan saw it: same kind, size, time and, when both are known, identity.
bool same_file(const LocalItem& scanned, const struct ::stat& st) {
  if (scanned.is_dir || !S_ISREG(st.st_mode)) return false;
  if (static_cast<std::uint64_t>(st.st_size) != scanned.size || localfs::mtime_ms(st) != scanned.mtime) return false;
  return !scanned.file_id || *scanned.file_id == localfs::file_id_text(st.st_dev, st.st_ino);
}

// Whether the item at rel is still what the pass's scan saw, so that trashing it loses nothing
// the user made since: a file unchanged, or a folder whose every item the scan holds unchanged.
bool unchanged_since_scan(const std::filesystem::path& root, std::string_view rel, const struct ::stat& st,
                          const IgnoreRules& rules, const Gathered& view) {
  const LocalItem* scanned = view.local(rel);
  if (!scanned) return false;
  if (!S_ISDIR(st.st_mode)) return same_file(*scanned, st);
  if (!scanned->is_dir) return false;
  // What can't be read now may hold anything.
  std::vector<localfs::Unread> unread;
  auto now = localfs::scan(root, rel, rules, nullptr, 0, &unread);
  if (!now || !unread.empty()) return false;
  for (const auto& item : *now) {
    const LocalItem* seen = view.local(item.rel);
    if (!seen || seen->is_dir != item.is_dir) return false;
    if (item.is_dir) continue;
    if (seen->size != item.size || seen->mtime != item.mtime) return false;
    if (seen->file_id && localfs::file_id(root, item.rel) != seen->file_id) return false;
  }
  return true;
}

// Carries out one kind of action; each operator is one row of the execution table.
struct Run {
  Engine& e;
  const PairConfig& pair;
  const Action& action;
  const Gathered& view;

  Outcome operator()(const Action::LocalMove& op) const;
  Outcome operator()(const Action::RemoteMove& op) const;
  Outcome operator()(const Action::RemoteMkdir& op) const;
  Outcome operator()(const Action::LocalMkdir& op) const;
  Outcome operator()(const Action::Upload& op) const;
  Outcome operator()(const Action::Download& op) const;
  Outcome operator()(const Action::Link& op) const;
  Outcome operator()(const Action::Compare& op) const;
  Outcome operator()(const Action::Conflict& op) const;
  Outcome operator()(const Action::RemoteDelete& op) const;
  Outcome operator()(const Action::LocalDelete& op) const;
  Outcome operator()(const Action::Forget& op) const;
  Outcome operator()(const Action::Problem& op) const;
  Outcome operator()(const Action::HoldDeletes& op) const;
};

}  // namespace

namespace engine {

Result<Fetched> create_remote_dir(const Client& client, std::string_view parent_path, std::string_view name,
                                  std::string_view path) {
  auto made = client.mkdir(parent_path, name);
  if (made) return Fetched::Folder{std::move(*made)};
  switch (made.error().http_status().value_or(0)) {
    case 409: {
      VESK_ASSIGN(auto there, client.stat(path));
      if (there && there->kind == ItemKind::Dir) return Fetched::Folder{std::move(*there)};
      return Fetched::NotReady{std::string(kFileHasName), false};
    }
    case 404:
      return Fetched::NotReady{std::string(kParentMissing), false};
    default:
      return fail(std::move(made).error());
  }
}

}  // namespace engine

Result<void> Engine::create_remote_parents(const PairConfig& pair, std::string_view rel) {
  const std::string folders = model::parent_rel(rel);
  std::string prefix;
  for (auto component : dirwalk::components(folders)) {
    const std::string parent = prefix;
    prefix = parent.empty() ? std::string(component) : parent + "/" + std::string(component);
    const std::string path = model::remote_path(pair.remote_path, prefix);
    if (auto row = state.remote_at(path); row && row->kind == ItemKind::Dir) continue;

    auto made = api.mkdir(model::remote_path(pair.remote_path, parent), component);
    const bool ours = made.has_value();
    if (!made) {
      if (made.error().http_status() != 409) return fail(std::move(made).error());
      VESK_ASSIGN(auto there, api.stat(path));
      if (!there || there->kind != ItemKind::Dir) return fail(std::move(made).error());
      made = std::move(*there);
    }
    // The feed may have told of the folder since the answer (a side pass reads it): its word stands.
    const bool gone = gone_since_answer(*made);
    VESK_TRY(put_answered(*made));
    // A folder made for one deleted here since the scan is recorded all the same: unrecorded, it
    // would read as new on the server and come back here; recorded, the next pass deletes it.
    const auto st = localfs::metadata(pair.local_path, prefix);
    if (st ? S_ISDIR(st->st_mode) : ours && nothing_at(pair.local_path, prefix)) {
      VESK_TRY(put_dir_base(pair, prefix, *made));
      if (gone) mark_pair(pair.id, Scope::tree(std::string(prefix)));
    }
  }
  return {};
}

Outcome Engine::execute(const PairConfig& pair, const Action& action, const Gathered& view) {
  return std::visit(Run{*this, pair, action, view}, action.op);
}

Outcome Run::operator()(const Action::LocalMove& op) const {
  if (auto moved = localfs::rename(pair.local_path, op.from, op.to); !moved)
    return Outcome::failed(std::move(moved).error().context(engine::renaming_context(op.from, op.to)));
  // The rows follow the server item that is now at the destination; without one, the source's.
  std::string old_rel = op.from;
  if (auto entry = e.state.remote_at(model::remote_path(pair.remote_path, op.to)))
    if (auto row = e.state.base_by_item(pair.id, entry->id)) old_rel = row->rel;
  if (auto moved = e.state.base_reparent(pair.id, old_rel, op.to); !moved) return Outcome::failed(std::move(moved).error());
  e.log(pair.id, op.to, engine::kMove, fmt::format("Renamed from {} (changed on the server)", op.from));
  return Outcome::done();
}

Outcome Run::operator()(const Action::RemoteMove& op) const {
  const bool other_folder = model::parent_rel(op.from) != model::parent_rel(op.to);
  if (other_folder) {
    if (auto made = e.create_remote_parents(pair, op.to); !made) return Outcome::failed(std::move(made).error());
  }
  // A move into another folder, then a rename when the name still differs. Between the two the
  // server holds the item at a place of neither side: noted first, so a restart can finish it.
  const std::string key = pending_move_key(pair.id);
  const bool two_steps = other_folder && model::base_name(op.from) != model::base_name(op.to);
  if (two_steps) {
    const nlohmann::json note = {{"id", op.id}, {"from", op.from}, {"to", op.to}};
    if (auto noted = e.state.set_meta(key, note.dump()); !noted) return Outcome::failed(std::move(noted).error());
  }
  auto moved = e.api.relocate(op.id, pair.remote_path, op.from, op.to);
  if (!moved) return Outcome::failed(std::move(moved).error());
  if (*moved) {
    if (auto put = e.state.remote_put(**moved); !put) return Outcome::failed(std::move(put).error());
  }
  if (auto re = e.state.base_reparent(pair.id, op.from, op.to); !re) return Outcome::failed(std::move(re).error());
  if (two_steps) {
    if (auto done = e.state.delete_meta(key); !done) return Outcome::failed(std::move(done).error());
  }
  if (*moved) {
    if (auto named = e.follow_server_name(pair, op.to, (*moved)->name); !named)
      return Outcome::failed(std::move(named).error());
  }
  e.log(pair.id, op.to, engine::kMove, fmt::format("Renamed from {} on the server", op.from));
  return Outcome::done();
}

Result<void> Engine::resume_remote_move(const PairConfig& pair) {
  const std::string key = pending_move_key(pair.id);
  const auto text = state.meta(key);
  if (!text) return {};
  const auto note = nlohmann::json::parse(*text, nullptr, false);
  if (!note.is_object() || !note.value("id", nlohmann::json()).is_string() ||
      !note.value("from", nlohmann::json()).is_string() || !note.value("to", nlohmann::json()).is_string())
    return state.delete_meta(key);
  const std::string id = note["id"], from = note["from"], to = note["to"];

  VESK_ASSIGN(auto now, api.item(id));
  const auto base = state.base_by_item(pair.id, id);
  const auto rel = now ? model::rel_of(pair.remote_path, now->path) : std::nullopt;
  // Gone, moved out of the pair, or recorded since: the feed and the planner take it from here.
  if (!now || !rel || rel->empty() || !base || base->rel != from) return state.delete_meta(key);

  const auto here = localfs::metadata(pair.local_path, to);
  const bool still_there = here && (!base->file_id || localfs::file_id(pair.local_path, to) == base->file_id);
  const std::string target = still_there ? to : from;
  std::optional<Entry> moved = std::move(*now);
  if (*rel != target) {
    auto relocated = [&]() -> Result<std::optional<Entry>> {
      if (model::parent_rel(target) != model::parent_rel(*rel)) VESK_TRY(create_remote_parents(pair, target));
      return api.relocate(id, pair.remote_path, *rel, target);
    }();
    if (!relocated) {
      if (engine::is_network(relocated.error()) || engine::is_interrupted(relocated.error()))
        return fail(std::move(relocated).error());
      // Refused (the name is taken there, say): the planner sees both places and decides.
      failed(pair.id, to, relocated.error());
      VESK_TRY(state.remote_put(*moved));
      mark_pair(pair.id, Scope::tree(std::string(from)));
      mark_pair(pair.id, Scope::tree(std::string(to)));
      return state.delete_meta(key);
    }
    if (*relocated) moved = std::move(*relocated);
  }
  VESK_TRY(state.remote_put(*moved));
  if (target == to) {
    VESK_TRY(state.base_reparent(pair.id, from, to));
    log(pair.id, to, engine::kMove, fmt::format("Renamed from {} on the server", from));
  }
  mark_pair(pair.id, Scope::tree(std::string(from)));
  mark_pair(pair.id, Scope::tree(std::string(to)));
  VESK_TRY(state.delete_meta(key));
  return {};
}

Outcome Run::operator()(const Action::RemoteMkdir& op) const {
  auto made = engine::create_remote_dir(e.api, model::remote_path(pair.remote_path, model::parent_rel(op.rel)),
                                        model::base_name(op.rel), model::remote_path(pair.remote_path, op.rel));
  if (!made) return Outcome::failed(std::move(made).error());
  if (const auto* wait = made->as<Fetched::NotReady>()) return Outcome::not_ready(wait->reason);
  const auto* folder = made->as<Fetched::Folder>();
  if (!folder) return Outcome::failed(Error::other("creating a server folder gave no folder"));
  return outcome_of(e.made_remote_dir(pair, op.rel, folder->entry));
}

Outcome Run::operator()(const Action::LocalMkdir& op) const {
  // The server row first: folders made here for an item gone meanwhile would have no synced row,
  // and the next pass would upload them, undoing that deletion.
  auto entry = e.state.remote_get(op.id);
  if (!entry) return Outcome::failed(Error::other(std::string(engine::kUnknownServerFolder)));
  if (auto made = make_local_dir(pair.local_path, op.rel); !made) return Outcome::failed(std::move(made).error());
  return outcome_of(e.put_dir_base(pair, op.rel, *entry));
}

Outcome Run::operator()(const Action::Upload&) const {
  return e.upload_file(pair, action, view);
}

Outcome Run::operator()(const Action::Download& op) const {
  return e.download_file(pair, op.rel, op.id, view, op.trash_existing);
}

Outcome Run::operator()(const Action::Link& op) const {
  return outcome_of(e.link(pair, op.rel, op.id, view));
}

Outcome Run::operator()(const Action::Compare& op) const {
  return e.compare(pair, op.rel, op.id, view);
}

Outcome Run::operator()(const Action::Conflict& op) const {
  return e.upload_conflict(pair, op.rel, op.id, view);
}

Outcome Run::operator()(const Action::RemoteDelete& op) const {
  if (auto gone = e.api.delete_item(op.id); !gone && gone.error().http_status() != 404)
    return Outcome::failed(std::move(gone).error());
  if (auto del = e.state.remote_delete(op.id); !del) return Outcome::failed(std::move(del).error());
  std::uint64_t files = 1;
  if (const BaseItem* row = view.base(op.rel); row && row->kind == ItemKind::Dir) {
    auto rows = e.state.base_under(pair.id, op.rel);
    files = rows ? static_cast<std::uint64_t>(std::ranges::count(*rows, ItemKind::File, &BaseItem::kind)) : 0;
  }
  // The rows and the count against the deletion limit go together.
  auto batch = e.state.batch();
  if (!batch) return Outcome::failed(std::move(batch).error());
  if (auto del = e.state.base_delete_under(pair.id, op.rel); !del) return Outcome::failed(std::move(del).error());
  if (auto noted = e.deleted_on_server(pair.id, files); !noted) return Outcome::failed(std::move(noted).error());
  if (auto done = batch->commit(); !done) return Outcome::failed(std::move(done).error());
  e.log(pair.id, op.rel, engine::kDelete, "Deleted on the server (in its recycle bin)");
  return Outcome::done();
}

Outcome Run::operator()(const Action::LocalDelete& op) const {
  if (auto st = localfs::metadata(pair.local_path, op.rel)) {
    // Whatever the user changed or put there since the scan waits for the next pass.
    const PairRt* rt = e.find_pair(pair.id);
    std::shared_ptr<const IgnoreRules> rules = rt ? rt->ignore : nullptr;
    if (!rules) rules = std::make_shared<const IgnoreRules>(IgnoreRules::load(pair.local_path));
    if (!unchanged_since_scan(pair.local_path, op.rel, *st, *rules, view))
      return Outcome::not_ready(std::string(engine::kChangedWhileSyncing));
    if (auto put = Trash(e.options.trash_dir).put(pair.local_path, op.rel); !put)
      return Outcome::failed(std::move(put).error().context(engine::trashing_context(op.rel)));
  }
  if (auto del = e.state.base_delete_under(pair.id, op.rel); !del) return Outcome::failed(std::move(del).error());
  e.log(pair.id, op.rel, engine::kTrash, "Deleted on the server: moved to the Recycle Bin");
  return Outcome::done();
}

Outcome Run::operator()(const Action::Forget& op) const {
  return outcome_of(e.state.base_delete_under(pair.id, op.rel));
}

Outcome Run::operator()(const Action::Problem&) const {
  return Outcome::done();
}

Outcome Run::operator()(const Action::HoldDeletes&) const {
  return Outcome::done();
}

}  // namespace vesk
