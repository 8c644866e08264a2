// Uploads carried out in the pass: a server-side copy of content the server already holds, a
// multipart upload that resumes its stored session, and the completion with its refusals. The
// pooled forms of the same steps live in jobs.cpp; both share the helpers of upload.hpp.
//
// The stored upload row of (pair, rel) is what lets a later try resume: it is written before the
// first part is sent and kept through every failure of a part.
#include "engine/actions/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "api/transfers.hpp"
#include "engine/actions/transfer_progress.hpp"
#include "engine/engine.hpp"
#include "engine/gathered.hpp"
#include "engine/hashing.hpp"
#include "engine/job.hpp"
#include "localfs.hpp"
#include "model.hpp"
#include "planner.hpp"
#include "util/dirwalk.hpp"

namespace vesk {

namespace engine {

UploadSpec upload_spec(const PairConfig& pair, std::string_view rel, std::uint64_t size, std::int64_t mtime,
                       std::string on_conflict, std::optional<std::string> if_match, std::string sha256) {
  UploadSpec spec;
  spec.parent_path = model::remote_path(pair.remote_path, model::parent_rel(rel));
  spec.name = model::base_name(rel);
  spec.size = size;
  spec.mtime = std::max<std::int64_t>(mtime, 0);
  spec.on_conflict = std::move(on_conflict);
  spec.if_match = std::move(if_match);
  spec.sha256 = std::move(sha256);
  return spec;
}

Result<void> send_parts(const Client& client, const UploadSession& session, const std::filesystem::path& root,
                        std::string_view rel, std::uint64_t size, const std::shared_ptr<std::atomic<bool>>& interrupt,
                        ByteCallback on_bytes) {
  // Read through its folder's descriptor: the whole path may be longer than the system takes.
  VESK_ASSIGN(auto loc, dirwalk::locate(root, rel, dirwalk::Missing::Fail));
  if (!loc.found) return fail(Error::io(ENOENT));
  api::PartOptions options;
  options.stop = [interrupt] { return interrupt && interrupt->load(std::memory_order_relaxed); };
  options.on_part = [on_bytes = std::move(on_bytes)](std::uint64_t, std::uint64_t length) { on_bytes(length); };
  return api::send_missing_parts(client, session, loc.dir.get(), loc.name, size, options);
}

}  // namespace engine

Outcome Engine::placed_outcome(Result<Fetched> refused) {
  if (!refused) return Outcome::failed(std::move(refused).error());
  if (const auto* wait = refused->as<Fetched::NotReady>()) {
    if (wait->wake) wake = true;
    return Outcome::not_ready(wait->reason);
  }
  return Outcome::failed(Error::other("the server refused the upload"));
}

std::expected<SentUpload, Outcome> Engine::upload(const PairConfig& pair, std::string_view rel,
                                                  const struct ::stat& checked, std::string_view on_conflict,
                                                  std::optional<std::string> if_match,
                                                  std::optional<std::string> sha256) {
  const auto& root = pair.local_path;
  // Removed (or a folder on its way taken) since the check: the next pass syncs that, no failure.
  const auto gone = [](const Error& e) { return e.io_errno() == ENOENT || e.io_errno() == ENOTDIR; };
  auto meta = localfs::metadata(root, rel);
  if (!meta && gone(meta.error())) return std::unexpected(Outcome::not_ready("changed while syncing"));
  if (!meta) return std::unexpected(Outcome::failed(std::move(meta).error()));
  const auto size = static_cast<std::uint64_t>(meta->st_size);
  const std::int64_t mtime = localfs::mtime_ms(*meta);
  // The given hash, and the quiet the check found, describe the file as it was checked: a file
  // that changed since (an editor's truncate before it writes) would go up as a view nobody wrote.
  if (size != static_cast<std::uint64_t>(checked.st_size) || mtime != localfs::mtime_ms(checked))
    return std::unexpected(Outcome::not_ready("changed while syncing"));
  if (!sha256) {
    if (before_hash) before_hash(rel);
    auto hash = engine::hash_blocking(root, rel, engine::FileStamp{size, mtime}, interrupt.get());
    // An edit landing while it is read is the user's, not a failure: the next pass sends it.
    if (!hash && (engine::changed_while_read(hash.error()) || gone(hash.error())))
      return std::unexpected(Outcome::not_ready("changed while syncing"));
    if (!hash) return std::unexpected(Outcome::failed(std::move(hash).error()));
    sha256 = std::move(*hash);
  }

  std::optional<UploadSession> session;
  if (auto stored = state.upload_get(pair.id, rel);
      stored && stored->hash == *sha256 && stored->size >= 0 && static_cast<std::uint64_t>(stored->size) == size) {
    // A session the server no longer knows, or can't tell about now, is replaced by a new one.
    if (auto status = api.upload_status(stored->upload_id)) session = std::move(*status);
  }
  if (!session) {
    auto created = api.create_upload(
        engine::upload_spec(pair, rel, size, mtime, std::string(on_conflict), std::move(if_match), *sha256));
    if (!created) {
      if (created.error().http_status() == 404)
        return std::unexpected(Outcome::not_ready(std::string(engine::kFolderMissingOnServer)));
      return std::unexpected(Outcome::failed(std::move(created).error()));
    }
    session = std::move(*created);
  }
  if (auto put = state.upload_put(pair.id, rel, session->id, *sha256, static_cast<std::int64_t>(size)); !put)
    return std::unexpected(Outcome::failed(std::move(put).error()));

  auto counter = PartCounter::create(pair.id, rel, *session, size, transfer_tx, progress_tx);
  if (!counter) return std::unexpected(Outcome::failed(std::move(counter).error()));
  auto sent = engine::send_parts(api, *session, root, rel, size, interrupt, engine::count_upload_bytes(*counter));
  (*counter)->finish();

  // Checked after a failure too: a file edited or removed under the parts (a short read or a
  // failed open among them) is sent again as it is then, or its removal synced, not reported.
  auto after = localfs::metadata(root, rel);
  if (!after || static_cast<std::uint64_t>(after->st_size) != size || localfs::mtime_ms(*after) != mtime) {
    (void)api.abort_upload(session->id);
    if (auto del = state.upload_delete(pair.id, rel); !del) return std::unexpected(Outcome::failed(std::move(del).error()));
    return std::unexpected(Outcome::not_ready("changed while uploading"));
  }
  if (!sent) return std::unexpected(Outcome::failed(std::move(sent).error()));
  return SentUpload{session->id, *sha256, size};
}

Outcome Engine::complete_upload(const SentUpload& sent, std::int64_t mtime, const PairConfig& pair,
                                std::string_view rel, const Gathered& view, const std::optional<std::string>& replaced) {
  auto entry = api.complete_upload(sent.upload_id);
  if (entry) {
    auto done = uploaded(pair, rel, replaced.has_value(), PlacedUpload{*entry, sent.sha256, sent.size, mtime, false});
    return done ? Outcome::done() : Outcome::failed(std::move(done).error());
  }
  Error error = std::move(entry).error();
  switch (error.http_status().value_or(0)) {
    case 412:
      return report_conflict(rel, replaced.value_or(""), sent.upload_id, pair, view);
    case 409:
    case 422: {
      (void)api.abort_upload(sent.upload_id);
      if (auto del = state.upload_delete(pair.id, rel); !del) return Outcome::failed(std::move(del).error());
      // The content unlike the hash sent: the remembered hash is wrong (an edit that kept the
      // file's size and time) and would be sent, and refused, at every try.
      if (error.http_status() == 422) forget_hash(pair.id, rel);
      wake = true;
      return Outcome::not_ready(error.http()->message);
    }
    case 404: {
      if (auto del = state.upload_delete(pair.id, rel); !del) return Outcome::failed(std::move(del).error());
      return Outcome::not_ready(error.http()->message);
    }
    default:
      return Outcome::failed(std::move(error));
  }
}

Outcome Engine::upload_file(const PairConfig& pair, const Action& action, const Gathered& view) {
  const auto* up = action.as<Action::Upload>();
  if (!up) return Outcome::failed(Error::other("not an upload"));
  auto meta = upload_check(pair, up->rel, view);
  if (!meta) return Outcome::not_ready(std::move(meta).error());
  const auto size = static_cast<std::uint64_t>(meta->st_size);
  const std::int64_t mtime = localfs::mtime_ms(*meta);
  const std::string on_conflict = pair.mode == Mode::Backup ? "overwrite" : "fail";

  const LocalItem* local = view.local(up->rel);
  std::optional<std::string> hash;
  if (local && local->hash) hash = local->hash;
  if (hash && known_hashes.contains(*hash)) {
    auto copied = api.copy(engine::upload_spec(pair, up->rel, size, mtime, on_conflict, up->if_match, *hash));
    if (copied && *copied) {
      auto done = uploaded(pair, up->rel, up->replace.has_value(), PlacedUpload{**copied, *hash, size, mtime, true});
      return done ? Outcome::done() : Outcome::failed(std::move(done).error());
    }
    // Content the server turned out not to hold, or a server copy that moved on: a real upload.
    if (!copied && copied.error().http_status() != 412) return placed_outcome(engine::placed_error(std::move(copied).error()));
  }

  auto sent = upload(pair, up->rel, *meta, on_conflict, up->if_match, hash);
  if (!sent) return std::move(sent).error();
  return complete_upload(*sent, mtime, pair, up->rel, view, up->replace);
}

}  // namespace vesk
