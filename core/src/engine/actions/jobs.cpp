// The pool's jobs and their join. A job runs on one of the pool's workers with its own copy of the
// client; it touches only the server, local files, the Progress and Transfer cells and the
// interrupt flag, never the state store or the engine. The pass joins finished jobs one at a time
// on the run loop, in the order they finish, and records each result there.
#include "engine/actions/jobs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "api/transfers.hpp"
#include "engine/actions/download.hpp"
#include "engine/actions/transfer_progress.hpp"
#include "engine/actions/upload.hpp"
#include "engine/engine.hpp"
#include "engine/gathered.hpp"
#include "engine/hashing.hpp"
#include "engine/pool.hpp"
#include "localfs.hpp"
#include "planner.hpp"
#include "util/dirwalk.hpp"

namespace vesk {

namespace {

using dirwalk::Fd;

// The whole file, read through its rel; none when it can't be read.
std::optional<std::string> read_whole(const std::filesystem::path& root, std::string_view rel, std::uint64_t size) {
  auto fd = localfs::open_file(root, rel);
  if (!fd) return std::nullopt;
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(size) + 1);  // one more, to see a file that grew
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd->get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// The check a request makes between chunks; none without a flag.
api::StopCheck stop_check(const Job::Interrupt& flag) {
  if (!flag) return {};
  return [flag] { return flag->load(std::memory_order_relaxed); };
}

bool unchanged(const std::filesystem::path& root, std::string_view rel, std::uint64_t size, std::int64_t mtime) {
  auto meta = localfs::metadata(root, rel);
  return meta && static_cast<std::uint64_t>(meta->st_size) == size && localfs::mtime_ms(*meta) == mtime;
}

// A server-side copy first, when the content is known: the file placed, or none to go on with a
// real upload (the server lacks the content; for a multipart job also a 412), or the refusal.
std::optional<Result<Fetched>> try_copy(const Client& client, const UploadItem& item, bool go_on_after_412) {
  if (!item.known) return std::nullopt;
  auto copied = client.copy(item.spec);
  if (copied && *copied)
    return Fetched::Placed{PlacedUpload{**copied, item.spec.sha256, item.spec.size, item.spec.mtime, true}};
  if (copied) return std::nullopt;
  if (go_on_after_412 && copied.error().http_status() == 412) return std::nullopt;
  return engine::placed_error(std::move(copied).error());
}

Result<Fetched> run_simple(const Job::SimpleUpload& job, const Client& client) {
  const UploadItem& item = job.item;
  if (auto copied = try_copy(client, item, false)) return std::move(*copied);
  auto bytes = read_whole(item.root, item.rel, item.spec.size);
  if (!bytes) return Fetched::NotReady{"vanished", false};
  if (bytes->size() != item.spec.size || !unchanged(item.root, item.rel, item.spec.size, item.spec.mtime))
    return Fetched::NotReady{"changed while syncing", false};
  auto placed = client.simple_upload(item.spec, std::move(*bytes), stop_check(job.interrupt));
  if (!placed) return engine::placed_error(std::move(placed).error());
  return Fetched::Placed{PlacedUpload{*placed, item.spec.sha256, item.spec.size, item.spec.mtime, false}};
}

Result<Fetched> run_multipart(const Job::MultipartUpload& job, const Client& client, std::atomic<std::uint64_t>& bytes) {
  const UploadItem& item = job.item;
  if (auto copied = try_copy(client, item, true)) return std::move(*copied);

  std::optional<UploadSession> session;
  if (job.resume_id) {
    if (auto status = client.upload_status(*job.resume_id)) session = std::move(*status);
  }
  if (!session) {
    auto created = client.create_upload(item.spec);
    if (!created) {
      if (created.error().http_status() == 404)
        return Fetched::NotReady{std::string(engine::kFolderMissingOnServer), true};
      return fail(std::move(created).error());
    }
    session = std::move(*created);
  }
  const SentUpload sent{session->id, item.spec.sha256, item.spec.size};

  auto counter = PartCounter::create(job.pair, job.rel, *session, item.spec.size, job.transfer_tx, job.progress_tx);
  if (!counter) return Fetched::PartFailed{sent, item.spec.mtime, std::move(counter).error()};
  auto parts = engine::send_parts(client, *session, item.root, item.rel, item.spec.size, job.interrupt,
                                  engine::count_job_bytes(*counter, bytes));
  // The bytes it credited stay in bytesMoving until the join takes them out with the job's count.
  engine::clear_transfer(job.transfer_tx, job.pair, job.rel);
  // A file edited under the parts (a short read among them) is not a failure to report: its
  // session holds a view nobody wrote, and the next pass sends the file as it is then.
  const bool same = unchanged(item.root, item.rel, item.spec.size, item.spec.mtime);
  if (!parts && same) return Fetched::PartFailed{sent, item.spec.mtime, std::move(parts).error()};
  if (!same) {
    (void)client.abort_upload(session->id);
    return Fetched::NotReady{"changed while uploading", false};
  }
  return Fetched::Sent{sent, item.spec.mtime};
}

Result<Fetched> run_download(const Job::Download& job, const Client& client) {
  const std::string part_rel = localfs::part_rel(job.rel);
  const std::atomic<bool>* stop = job.interrupt.get();
  if (job.copy_from) {
    const LocalCopy& src = *job.copy_from;
    if (auto hash = engine::copy_local_blocking(job.root, part_rel, src.root, src.rel, src.hash, stop))
      return Fetched::Downloaded{job.etag, *hash, src.label};
  }
  VESK_ASSIGN(auto part, dirwalk::locate(job.root, part_rel, dirwalk::Missing::Create));
  engine::mark_part(part.dir.get(), part.name, job.item_id);
  // A stop keeps the part file as far as it arrived, for the next download to continue.
  auto etag = client.download(job.item_id, part.dir.get(), part.name, job.etag, engine::no_progress(),
                              stop_check(job.interrupt));
  // Whole or not, a part file carried off with its folder can't be continued or placed.
  if (engine::part_carried_away(job.root, part_rel, part.dir.get(), part.name))
    return Fetched::NotReady{"deleted here while downloading"};
  if (!etag) {
    if (etag.error().http_status() == 404) {
      ::unlinkat(part.dir.get(), part.name.c_str(), 0);
      return Fetched::NotReady{"deleted on the server meanwhile", true};
    }
    return fail(std::move(etag).error());
  }
  VESK_ASSIGN(auto hash, engine::hash_part(job.root, job.rel, stop));
  return Fetched::Downloaded{std::move(*etag), std::move(hash), std::nullopt};
}

}  // namespace

namespace engine {

Result<Fetched> run_job(const Job& job, const Client& client, std::atomic<std::uint64_t>& bytes) {
  return std::visit(
      [&](const auto& op) -> Result<Fetched> {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, Job::SimpleUpload>) return run_simple(op, client);
        if constexpr (std::is_same_v<T, Job::MultipartUpload>) return run_multipart(op, client, bytes);
        if constexpr (std::is_same_v<T, Job::MakeFolder>) return create_remote_dir(client, op.parent_path, op.name, op.path);
        if constexpr (std::is_same_v<T, Job::Download>) return run_download(op, client);
        if constexpr (std::is_same_v<T, Job::Compare>)
          return fetch_compare(client, op.item_id, op.part_path, op.quick_transfers, op.interrupt.get());
      },
      job.op);
}

Error join_failed(std::string_view what) {
  return Error::other(fmt::format("a transfer stopped unexpectedly: {}", what));
}

}  // namespace engine

Result<void> Engine::join_next_job(const PairConfig& pair, Pool& pool, const Gathered& view,
                                   std::span<const Action> actions, std::span<const std::uint64_t> bytes,
                                   bool side_passes_allowed) {
  std::optional<Pool::Finished> finished;
  while (!finished) {
    if (pool.empty()) return {};
    const bool side = side_passes_allowed && !side_pass && main_pass;
    if (!side) {
      finished = pool.next_finished(joined_rows_due());
      if (!finished) {
        commit_joined_rows();
        finished = pool.next_finished(std::chrono::steady_clock::time_point::max());
      }
      continue;
    }
    // Waiting isn't idle: once the main pass is 2 s old, the other pairs' pending work runs.
    auto due = pass_started + timings.side_pass_after;
    auto left = due - timings.now();
    auto deadline = std::chrono::steady_clock::now() +
                    std::clamp<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(0),
                                                                    std::chrono::milliseconds(100));
    finished = pool.next_finished(std::min(deadline, joined_rows_due()));
    if (!finished && std::chrono::steady_clock::now() >= joined_rows_due()) commit_joined_rows();
    if (finished || timings.now() < due) continue;
    const auto started = pass_started;
    VESK_TRY(side_passes());
    // Declined (a command is waiting): look at the pool again before trying once more.
    if (pass_started == started) finished = pool.next_finished(std::chrono::steady_clock::now() + timings.side_pass_after);
  }
  if (!*finished) return fail(engine::join_failed(finished->error().what));

  Pool::Output out = std::move(**finished);
  pool.release(out.index);
  if (out.bytes != 0) engine::take_moving_bytes(progress_tx, pair.id, out.bytes);
  const Action& action = actions[out.index];
  const std::uint64_t action_bytes = out.index < bytes.size() ? bytes[out.index] : 0;

  open_joined_rows();
  // Only an upload's result leaves the tree's folders where they were.
  if (!out.result || !(std::holds_alternative<Fetched::Placed>(out.result->op) ||
                       std::holds_alternative<Fetched::Sent>(out.result->op) ||
                       std::holds_alternative<Fetched::PartFailed>(out.result->op) ||
                       std::holds_alternative<Fetched::Folder>(out.result->op) ||
                       std::holds_alternative<Fetched::NotReady>(out.result->op)))
    drop_kept_folders();
  Outcome outcome = Outcome::done();
  if (!out.result) {
    outcome = Outcome::failed(std::move(out.result).error());
  } else {
    Fetched& got = *out.result;
    const auto* up = action.as<Action::Upload>();
    if (auto* placed = std::get_if<Fetched::Placed>(&got.op)) {
      auto done = uploaded(pair, up ? std::string_view(up->rel) : std::string_view(), up && up->replace, placed->upload);
      outcome = done ? Outcome::done() : Outcome::failed(std::move(done).error());
    } else if (auto* sent = std::get_if<Fetched::Sent>(&got.op)) {
      const std::string rel = up ? up->rel : std::string();
      VESK_TRY(state.upload_put(pair.id, rel, sent->upload.upload_id, sent->upload.sha256,
                                static_cast<std::int64_t>(sent->upload.size)));
      outcome = complete_upload(sent->upload, sent->mtime, pair, rel, view, up ? up->replace : std::nullopt);
    } else if (auto* part = std::get_if<Fetched::PartFailed>(&got.op)) {
      const std::string rel = up ? up->rel : std::string();
      VESK_TRY(state.upload_put(pair.id, rel, part->upload.upload_id, part->upload.sha256,
                                static_cast<std::int64_t>(part->upload.size)));
      outcome = Outcome::failed(std::move(part->error));
    } else if (auto* folder = std::get_if<Fetched::Folder>(&got.op)) {
      const auto* mk = action.as<Action::RemoteMkdir>();
      auto done = made_remote_dir(pair, mk ? std::string_view(mk->rel) : std::string_view(), folder->entry);
      outcome = done ? Outcome::done() : Outcome::failed(std::move(done).error());
    } else if (auto* down = std::get_if<Fetched::Downloaded>(&got.op)) {
      const auto* d = action.as<Action::Download>();
      if (!d) {
        outcome = Outcome::failed(Error::other("a download's result for another action"));
      } else {
        outcome = place_file(down->etag, down->sha256, std::move(down->copied_from), pair, d->rel, d->id, view,
                             d->trash_existing);
      }
    } else if (auto* compared = std::get_if<Fetched::Compared>(&got.op)) {
      const auto* c = action.as<Action::Compare>();
      outcome = c ? finish_compare(pair, c->rel, c->id, view, compared->entry, compared->sha256)
                  : Outcome::failed(Error::other("a comparison's result for another action"));
    } else if (auto* wait = std::get_if<Fetched::NotReady>(&got.op)) {
      if (wait->wake) wake = true;
      if (const auto* up = action.as<Action::Upload>(); up && wait->stale_hash) forget_hash(pair.id, up->rel);
      outcome = Outcome::not_ready(std::move(wait->reason));
    } else {
      outcome = execute(pair, action, view);
    }
  }
  auto settled = settle(pair.id, action, std::move(outcome), action_bytes);
  joined_row();
  return settled;
}

Result<void> Engine::await_job(const PairConfig& pair, Pool& pool, const Gathered& view,
                               std::span<const Action> actions, std::span<const std::uint64_t> bytes) {
  return join_next_job(pair, pool, view, actions, bytes, true);
}

void Engine::start_job(Pool& pool, std::size_t index, Job job) {
  // Unnoted, a part file left by a stop is only ever removed while a row still names its item.
  if (const auto* down = job.as<Job::Download>())
    (void)state.set_meta(engine::part_note_key(down->root, localfs::part_rel(down->rel)), down->item_id);
  pool.start(index, std::move(job), api, engine::run_job);
}

}  // namespace vesk
