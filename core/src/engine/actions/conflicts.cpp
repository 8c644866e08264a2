// Comparisons and conflicts: the server's hash fetched (or computed from a scratch copy) and
// compared with the local one; a differing file uploaded into a session that is never completed
// and reported to the server; the server's resolution applied to the item's base row.
//
// While a base row holds a conflict id the planner leaves the item alone; a resolution that
// can't be written leaves the id in place, so the next catch-up applies it again.
#include "engine/actions/conflicts.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>

#include "engine/actions/upload.hpp"
#include "engine/activity.hpp"
#include "engine/engine.hpp"
#include "engine/gathered.hpp"
#include "engine/hashing.hpp"
#include "localfs.hpp"
#include "model.hpp"
#include "util/dirwalk.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vesk {

namespace {

Result<Fetched> compare_wait(Error error) {
  switch (error.http_status().value_or(0)) {
    case 404:
      return Fetched::NotReady{std::string(engine::kDeletedMeanwhile), true};
    case 409:
      return Fetched::NotReady{std::string(engine::kChangingOnServer), false};
    default:
      return fail(std::move(error));
  }
}

std::string_view resolved_text(std::string_view resolution) {
  if (resolution == "computer") return "Conflict resolved: kept this computer's version";
  if (resolution == "server") return "Conflict resolved: kept the server's version";
  return "Conflict resolved: kept both versions";
}

}  // namespace

namespace engine {

std::filesystem::path compare_part_path(const std::filesystem::path& data_dir, std::string_view pair,
                                        std::string_view rel) {
  std::string key(pair);
  key.push_back('\0');
  key.append(rel);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(key.data(), key.size(), digest, &len, EVP_sha256(), nullptr);
  return data_dir / "compare" / (text::hex_lower(std::span<const std::uint8_t>(digest, len)) + ".compare");
}

Result<Fetched> fetch_compare(const Client& client, std::string_view item_id, const std::filesystem::path& part,
                              bool quick_transfers, const std::atomic<bool>* stop) {
  std::optional<Entry> entry;
  if (quick_transfers) {
    auto hashed = client.item_hash(item_id);
    if (!hashed) return compare_wait(std::move(hashed).error());
    entry = std::move(*hashed);
  } else {
    auto found = client.item(item_id);
    if (!found) return compare_wait(std::move(found).error());
    if (!*found) return Fetched::NotReady{std::string(kDeletedMeanwhile), true};
    entry = std::move(**found);
  }
  if (entry->hash) {
    std::string hash = *entry->hash;
    return Fetched::Compared{std::move(*entry), std::move(hash)};
  }

  // No hash on the server: a whole copy is read into the scratch file and hashed.
  if (::mkdir(part.parent_path().c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::io(errno));
  api::StopCheck stopped;
  if (stop != nullptr) stopped = [stop] { return stop->load(std::memory_order_relaxed); };
  VESK_TRY(client.download(item_id, part, std::nullopt, [](std::uint64_t) {}, std::move(stopped)));
  auto hash = localfs::sha256_file(part);
  std::error_code ignored;
  std::filesystem::remove(part, ignored);
  if (!hash) return fail(std::move(hash).error());
  return Fetched::Compared{std::move(*entry), std::move(*hash)};
}

}  // namespace engine

Outcome Engine::compare(const PairConfig& pair, std::string_view rel, std::string_view item_id,
                        const Gathered& view) {
  auto got = engine::fetch_compare(api, item_id, engine::compare_part_path(options.data_dir, pair.id, rel),
                                   quick_transfers, interrupt.get());
  if (!got) return Outcome::failed(std::move(got).error());
  if (const auto* wait = got->as<Fetched::NotReady>()) {
    if (wait->wake) wake = true;
    return Outcome::not_ready(wait->reason);
  }
  const auto* compared = got->as<Fetched::Compared>();
  if (!compared) return Outcome::failed(Error::other("a comparison gave no hash"));
  return finish_compare(pair, rel, item_id, view, compared->entry, compared->sha256);
}

Outcome Engine::finish_compare(const PairConfig& pair, std::string_view rel, std::string_view item_id,
                               const Gathered& view, const Entry& entry, std::string_view sha256) {
  if (auto put = put_answered(entry); !put) return Outcome::failed(std::move(put).error());

  // The row records the file as the hash describes it: the scan's size, time and identity beside
  // the scan's hash, so an edit made since (a comparison may first download the whole file) is
  // still seen as an edit and sent.
  const LocalItem* scanned = view.local(rel);
  std::string local_hash;
  LocalFacts facts;
  if (scanned && scanned->hash) {
    local_hash = *scanned->hash;
    facts = LocalFacts{static_cast<std::int64_t>(scanned->size), scanned->mtime, scanned->file_id};
  } else {
    auto seen = localfs::metadata(pair.local_path, rel);
    if (!seen) return Outcome::failed(std::move(seen).error());
    if (before_hash) before_hash(rel);
    auto hashed = engine::hash_as_seen(pair.local_path, rel, *seen);
    if (!hashed && engine::changed_while_read(hashed.error())) {
      // An edit landed between the reads: no row pairs one version's size and time with
      // another's hash. The next pass compares the file as it is then.
      mark_pair(pair.id, Scope::file(std::string(rel)));
      return Outcome::not_ready(std::string(localfs::kStillBeingWritten));
    }
    if (!hashed) return Outcome::failed(std::move(hashed).error());
    local_hash = std::move(*hashed);
    facts = LocalFacts{seen->st_size, localfs::mtime_ms(*seen), localfs::file_id_text(seen->st_dev, seen->st_ino)};
  }
  if (local_hash != sha256) return upload_conflict(pair, rel, item_id, view);

  if (auto put = put_file_base(pair, rel, entry, local_hash, facts); !put)
    return Outcome::failed(std::move(put).error());
  auto now = read_local_facts(pair, rel);
  if (!now || now->size != facts.size || now->mtime != facts.mtime ||
      (facts.file_id && now->file_id != facts.file_id))
    mark_pair(pair.id, Scope::file(std::string(rel)));
  return Outcome::done();
}

Outcome Engine::upload_conflict(const PairConfig& pair, std::string_view rel, std::string_view item_id,
                                const Gathered& view) {
  // The same checks as any upload: a file vanished, changed since the scan (the scan's hash would
  // not describe it) or still being written waits, or the server would keep a torn copy of it.
  auto meta = upload_check(pair, rel, view);
  if (!meta) return Outcome::not_ready(std::move(meta).error());
  const BaseItem* base = view.base(rel);
  std::optional<std::string> if_match =
      base && !base->etag.empty() ? base->etag : std::string(engine::kConflictIfMatch);
  std::optional<std::string> hash;
  if (const LocalItem* scanned = view.local(rel); scanned && scanned->hash) hash = scanned->hash;
  // The session holds this computer's version for the server; it is never completed here.
  auto sent = upload(pair, rel, *meta, "fail", std::move(if_match), std::move(hash));
  if (!sent) return std::move(sent).error();
  return report_conflict(rel, item_id, sent->upload_id, pair, view);
}

Outcome Engine::report_conflict(std::string_view rel, std::string_view item_id, std::string_view upload_id,
                                const PairConfig& pair, const Gathered& view) {
  std::optional<BaseItem> base;
  if (const BaseItem* gathered = view.base(rel)) {
    base = *gathered;
  } else {
    base = state.base_get(pair.id, rel);
  }
  const auto remote = state.remote_get(item_id);
  std::optional<std::string> base_etag;
  if (base && !base->etag.empty()) base_etag = base->etag;
  std::optional<std::string> remote_etag;
  if (remote) remote_etag = remote->etag;

  auto reported = api.report_conflict(item_id, upload_id, config.device_id, config.device_name, base_etag, remote_etag);
  if (!reported && reported.error().http_status() == 404) {
    // The item (or the session) is gone on the server: the stored session names it and could
    // only be refused again and again. The next pass sends the file afresh.
    if (auto del = state.upload_delete(pair.id, rel); !del) return Outcome::failed(std::move(del).error());
    mark_pair(pair.id, Scope::file(std::string(rel)));
    return Outcome::not_ready("deleted on the server meanwhile");
  }
  if (!reported) return Outcome::failed(std::move(reported).error());
  if (auto del = state.upload_delete(pair.id, rel); !del) return Outcome::failed(std::move(del).error());

  BaseItem row;
  if (base) {
    row = std::move(*base);
  } else {
    row.rel = std::string(rel);
    row.kind = ItemKind::File;
    row.file_id = localfs::file_id(pair.local_path, rel);
  }
  // An empty id would claim every other row without one: the row keeps its own then.
  if (!item_id.empty()) row.item_id = std::string(item_id);
  row.conflict_id = reported->id;
  if (auto put = state.base_put(pair.id, row); !put) return Outcome::failed(std::move(put).error());
  log(pair.id, rel, engine::kConflict, "Changed here and on the server: resolve it in Vesk");
  return Outcome::done();
}

void Engine::apply_resolution(std::string_view conflict_id, std::string_view resolution) {
  auto open = state.conflicts();
  if (!open) {
    VESK_LOG(Warn, kEngineLogTarget, "couldn't read the open conflicts: {}", open.error().display());
    return;
  }
  const OpenConflict* found = nullptr;
  for (const auto& c : *open)
    if (c.conflict_id == conflict_id) {
      found = &c;
      break;
    }
  if (!found) return;
  auto row = state.base_get(found->pair, found->rel);
  if (!row) return;
  const PairRt* rt = find_pair(found->pair);
  if (!rt) return;
  const PairConfig pair = rt->config;
  const std::string rel = found->rel;

  // A write that fails keeps the conflict open, and no "resolved" entry claims otherwise: the
  // resolution is applied again when it comes again.
  auto not_applied = [&](Error error) {
    error.context("applying the resolution of the conflict");
    log(pair.id, rel, engine::kError, error.display());
  };

  row->conflict_id.reset();
  if (resolution != "computer") {
    auto st = localfs::metadata(pair.local_path, rel);
    if (!st) {
      // The server may have moved the item while the conflict was open; passes left it alone
      // there, and with the row gone nothing would lead a pass to its new place.
      if (const auto now = state.remote_get(row->item_id))
        if (auto moved = model::rel_of(pair.remote_path, now->path); moved && !moved->empty() && *moved != rel)
          mark_pair(pair.id, now->kind == ItemKind::Dir ? Scope::tree(std::move(*moved)) : Scope::file(std::move(*moved)));
      if (auto del = state.base_delete_under(pair.id, rel); !del) return not_applied(std::move(del).error());
      mark_pair(pair.id, Scope::file(rel));
      return;
    }
    if (before_hash) before_hash(rel);
    auto hash = engine::hash_as_seen(pair.local_path, rel, *st);
    if (!hash && engine::changed_while_read(hash.error())) {
      // An edit landed while the file was read: recorded as synced beside the old size and time,
      // it could be replaced without a trace. The conflict stays open, and the resolution is
      // read again and applied once the file holds still.
      catch_up_due = true;
      mark_pair(pair.id, Scope::file(rel));
      return;
    }
    row->size = static_cast<std::int64_t>(st->st_size);
    row->mtime = localfs::mtime_ms(*st);
    row->hash = hash ? std::optional<std::string>(std::move(*hash)) : std::nullopt;
    row->etag.clear();
    row->local_only = true;
  }
  if (auto put = state.base_put(pair.id, *row); !put) return not_applied(std::move(put).error());
  log(pair.id, rel, engine::kInfo, resolved_text(resolution));
  wake = true;
  mark_pair(pair.id, Scope::file(rel));
}

}  // namespace vesk
