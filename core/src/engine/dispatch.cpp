// Dispatch: where each planned action runs (the pool, not yet, or the pass itself), the
// readiness check of a file before upload, and the search for a local file to copy instead of
// downloading. Runs on the pass, inside the run loop.
#include <fcntl.h>
#include <sys/stat.h>

#include "engine/actions/conflicts.hpp"
#include "engine/actions/download.hpp"
#include "engine/engine.hpp"
#include "engine/gathered.hpp"
#include "engine/job.hpp"
#include "localfs.hpp"
#include "model.hpp"
#include "planner.hpp"
#include "util/dirwalk.hpp"
#include "util/text.hpp"

namespace vesk {

namespace {

// The limit is inclusive: a row of exactly 16 MiB still goes to the pool, one byte more keeps the
// download in the pass.
constexpr std::uint64_t kPooledDownloadMax = std::uint64_t{1} << 24;  // 16 MiB

// How the activity log names a copy source in another pair: that pair's folder name and the rel.
std::string other_pair_label(const std::filesystem::path& folder, std::string_view rel) {
  // For "/home/a/Docs/" filename() is empty, so the name comes from "/home/a/Docs" and a rel
  // "x.txt" shows as "Docs/x.txt". A root such as "/" has no name either way, and then the path
  // itself is shown.
  auto name = folder.filename();
  if (name.empty()) name = folder.parent_path().filename();  // a trailing "/"
  std::string shown = text::lossy_utf8(name.empty() ? folder.native() : name.native());
  return shown + "/" + std::string(rel);
}

}  // namespace

std::expected<struct ::stat, std::string> Engine::upload_check(const PairConfig& pair, std::string_view rel,
                                                               const Gathered& view, dirwalk::Folders* kept) const {
  // One walk to the file serves both its metadata and the look for an Office owner beside it.
  dirwalk::Location walked;
  auto loc = dirwalk::locate_spot(kept, pair.local_path, rel, walked);
  struct ::stat meta;
  if (!loc || !loc->found || !loc->read_meta(meta)) return std::unexpected(std::string("vanished"));
  // The action's hash belongs to the size and time the scan saw. If either differs now, that hash
  // may describe older content, so the file waits for another look. A rel the view doesn't hold
  // skips this comparison and only has to pass the busy check.
  if (const LocalItem* entry = view.local(rel)) {
    if (static_cast<std::uint64_t>(meta.st_size) != entry->size || localfs::mtime_ms(meta) != entry->mtime)
      return std::unexpected(std::string("changed while syncing"));
  }
  if (auto busy = localfs::busy_reason_in(loc->dir, model::base_name(rel), meta, timings.wall_ms(),
                                          timings.upload_quiet.count()))
    return std::unexpected(std::string(*busy));
  return meta;
}

// Every content looked for here is one the store indexes.
static_assert(engine::kKnownContentMin >= static_cast<std::uint64_t>(State::kCopySourceMin));

std::optional<LocalCopy> Engine::local_copy_source(const PairConfig& pair, std::string_view rel,
                                                   const Entry& entry) const {
  if (!entry.hash || entry.size < engine::kKnownContentMin) return std::nullopt;
  for (const auto& c : state.local_with_hash(*entry.hash)) {
    // The stored size is signed: without the first test, -1 would turn into the largest unsigned
    // value in the cast.
    if (c.size < 0 || static_cast<std::uint64_t>(c.size) != entry.size) continue;
    // The file about to be replaced can't be its own source. The same rel in another pair is a
    // different file and stays a candidate.
    if (c.pair == pair.id && c.rel == rel) continue;
    const PairRt* owner = find_pair(c.pair);
    // A row can name a pair that isn't configured now; without its record there is no folder to
    // resolve the rel against.
    if (!owner) continue;
    const auto& root = owner->config.local_path;
    // The store only remembers what a file held when it was hashed. The disk must still show a
    // regular file of the same size and millisecond time, or the next candidate is tried. The
    // first that matches wins.
    auto meta = localfs::metadata(root, c.rel);
    if (!meta || !S_ISREG(meta->st_mode) || static_cast<std::uint64_t>(meta->st_size) != entry.size ||
        localfs::mtime_ms(*meta) != c.mtime)
      continue;
    LocalCopy copy;
    copy.path = localfs::abs(root, c.rel);
    copy.root = root;
    copy.rel = c.rel;
    copy.label = c.pair == pair.id ? c.rel : other_pair_label(root, c.rel);
    copy.hash = *entry.hash;
    return copy;
  }
  return std::nullopt;
}

// Only decides and fills in the job; nothing is started here. InPass leaves the action to the
// engine's thread, and NotReady carries the reason for putting it off. What a job needs is copied
// into it, because pool threads may not read the engine's fields.
Dispatched Engine::dispatch(const PairConfig& pair, const Action& action, const Gathered& view) const {
  if (const auto* mk = action.as<Action::RemoteMkdir>()) {
    Job::MakeFolder job;
    job.rel = mk->rel;
    job.parent_path = model::remote_path(pair.remote_path, model::parent_rel(mk->rel));
    job.name = model::base_name(mk->rel);
    job.path = model::remote_path(pair.remote_path, mk->rel);
    return Dispatched::Pooled{std::move(job)};
  }

  if (const auto* up = action.as<Action::Upload>()) {
    const LocalItem* entry = view.local(up->rel);
    // Without a hash from the scan the job's spec can't be filled, so the pass does the upload
    // itself.
    if (!entry || !entry->hash) return Dispatched::InPass{};
    auto meta = upload_check(pair, up->rel, view, &kept_folders(pair));
    if (!meta) return Dispatched::NotReady{std::move(meta.error())};
    UploadItem item;
    item.path = localfs::abs(pair.local_path, up->rel);
    item.root = pair.local_path;
    item.rel = up->rel;
    item.spec.parent_path = model::remote_path(pair.remote_path, model::parent_rel(up->rel));
    item.spec.name = model::base_name(up->rel);
    item.spec.sha256 = *entry->hash;
    item.spec.if_match = up->if_match;
    // In Backup mode this computer's version replaces what the server has under that name. In the
    // other modes a taken name is to be refused, so that another device's file isn't overwritten
    // unseen.
    item.spec.on_conflict = pair.mode == Mode::Backup ? "overwrite" : "fail";
    item.spec.size = static_cast<std::uint64_t>(meta->st_size);
    item.spec.mtime = localfs::mtime_ms(*meta);
    // Looked up here, on the engine's thread: the set has no lock, so the job gets the answer and
    // not the set.
    item.known = known_hashes.contains(*entry->hash);
    // A file of exactly `part_limit` bytes still goes as a simple upload, one byte more as a
    // multipart one. Both fields start out as false and 0, so until they are set every upload
    // dispatched here is multipart.
    if (quick_transfers && item.spec.size <= part_limit)
      return Dispatched::Pooled{Job::SimpleUpload{std::move(item), interrupt}};

    Job::MultipartUpload job;
    // A stored session is continued only for the same content, by hash and size. If the file was
    // edited since the session began, `resume_id` stays unset, as parts of two versions must not
    // end up in one upload.
    if (auto stored = state.upload_get(pair.id, up->rel);
        stored && stored->hash == item.spec.sha256 && stored->size >= 0 &&
        static_cast<std::uint64_t>(stored->size) == item.spec.size)
      job.resume_id = stored->upload_id;
    // Moved only now, since the comparison above still reads the hash and size out of `item`.
    job.item = std::move(item);
    job.pair = pair.id;
    job.rel = up->rel;
    job.transfer_tx = transfer_tx;
    job.progress_tx = progress_tx;
    job.interrupt = interrupt;
    return Dispatched::Pooled{std::move(job)};
  }

  if (const auto* down = action.as<Action::Download>()) {
    // The size that chooses between pool and pass comes from the remote table; an item no longer
    // in it has none, and is left to the pass.
    auto row = state.remote_get(down->id);
    if (!row || row->size > kPooledDownloadMax) return Dispatched::InPass{};
    // The check is told whether the store holds a note for this part path. A name found taken puts
    // the download off, before any job could write there.
    const std::string part_note = engine::part_note_key(pair.local_path, localfs::part_rel(down->rel));
    if (engine::part_name_taken(pair.local_path, down->rel, state.meta(part_note).has_value()))
      return Dispatched::NotReady{std::string(engine::kPartNameTaken)};
    auto part = localfs::part_path(pair.local_path, down->rel);
    if (!part) return Dispatched::InPass{};
    Job::Download job;
    job.item_id = down->id;
    job.part_path = std::move(*part);
    job.root = pair.local_path;
    job.rel = down->rel;
    job.etag = row->etag;
    job.size = row->size;
    // Searched before the job starts, as it reads the store and the pair records. None means the
    // content has to come from the server.
    job.copy_from = local_copy_source(pair, down->rel, *row);
    job.interrupt = interrupt;
    return Dispatched::Pooled{std::move(job)};
  }

  if (const auto* cmp = action.as<Action::Compare>()) {
    // The copy goes to the state folder: beside the file, its name could be a server file's
    // own part file ("a.txt" compared, "a.txt.compare" downloaded).
    Job::Compare job;
    job.item_id = cmp->id;
    job.part_path = engine::compare_part_path(options.data_dir, pair.id, cmp->rel);
    job.root = pair.local_path;
    job.rel = cmp->rel + ".compare";
    job.quick_transfers = quick_transfers;
    job.interrupt = interrupt;
    return Dispatched::Pooled{std::move(job)};
  }

  // Every other kind of action runs in the pass, one at a time, in the plan's order.
  return Dispatched::InPass{};
}

}  // namespace vesk
