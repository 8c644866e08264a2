// The content stage of a content gather: which changed files need their hash, taken from the
// hash cache when the file's size and time still match, else read on the hashing pool with at
// most its worker count in flight. Files still being written or unreadable are put off.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.hpp"
#include "engine/gathered.hpp"
#include "engine/hash_stream.hpp"
#include "engine/hashing.hpp"
#include "engine/passes/pass_rules.hpp"
#include "engine/progress.hpp"
#include "localfs.hpp"
#include "util/log.hpp"

namespace vesk {

namespace {

// The hashes read are remembered in groups: a commit per file was most of a large first sync's
// bookkeeping here. Groups are large because hashes land all over the content index, so every
// commit rewrites most of its pages. Whatever ends the stage (a stop included) commits the open
// group, so the next pass still finds every hash that was read.
class HashGroup {
 public:
  explicit HashGroup(State& state) : state_(state) {}
  HashGroup(const HashGroup&) = delete;
  HashGroup& operator=(const HashGroup&) = delete;
  ~HashGroup() { commit(); }

  void put(std::string_view pair, std::string_view rel, std::int64_t size, std::int64_t mtime, std::string_view hash) {
    if (!batch_) {
      if (auto batch = state_.batch()) batch_.emplace(std::move(*batch));
    }
    if (auto put = state_.hash_put(pair, rel, size, mtime, hash); !put)
      VESK_LOG(Debug, kEngineLogTarget, "couldn't remember the hash of {}: {}", rel, put.error().display());
    if (++count_ >= kLimit) commit();
  }

  void commit() {
    if (!batch_) return;
    if (auto r = batch_->commit(); !r)
      VESK_LOG(Debug, kEngineLogTarget, "couldn't remember {} hashes: {}", count_, r.error().display());
    batch_.reset();
    count_ = 0;
  }

 private:
  static constexpr std::size_t kLimit = 2048;
  State& state_;
  std::optional<State::Batch> batch_;
  std::size_t count_ = 0;
};

bool unchanged(const BaseMap& base, const LocalItem& item) {
  const BaseItem* b = base.find(item.rel);
  if (b == nullptr) return false;
  return b->size >= 0 && static_cast<std::uint64_t>(b->size) == item.size && b->mtime == item.mtime;
}

// A held file is never one a download may copy from, so no copy source is missed.
static_assert(engine::HeldHashes::kMaxSize <= engine::kKnownContentMin);

}  // namespace

void Engine::write_held_hashes(std::string_view pair_id) {
  auto held = held_hashes.take(pair_id);
  if (held.empty()) return;
  HashGroup remembered(state);
  for (const auto& h : held) remembered.put(pair_id, h.rel, h.size, h.mtime, h.hash);
}

void Engine::forget_hash(std::string_view pair_id, std::string_view rel) {
  held_hashes.forget(pair_id, rel);
  (void)state.hash_delete(pair_id, rel);
}

Result<void> Engine::hash_changed(const PairConfig& pair, const BaseMap& base, LocalMap& local,
                                  std::vector<DeferredItem>& deferred) {
  const std::int64_t now = timings.wall_ms();
  const auto mono_now = timings.now();
  std::vector<engine::HashItem> to_hash;
  std::uint64_t bytes_total = 0;
  // A first sync has no stored hash: no file is looked up.
  const bool any_stored = held_hashes.any(pair.id) || state.hash_any(pair.id);

  for (auto& item : local) {
    const std::string& rel = item.rel;
    if (item.is_dir || unchanged(base, item)) continue;
    auto retry = retries.find(RetryKey{pair.id, rel});
    const bool waited_long = retry != retries.end() && mono_now - retry->second.since > timings.hash_anyway_after;
    if (auto wait = engine::busy_wait(now, item.mtime, waited_long, timings)) {
      deferred.push_back({rel, *wait, localfs::kStillBeingWritten});
      continue;
    }
    const auto size = static_cast<std::int64_t>(std::min<std::uint64_t>(item.size, INT64_MAX));
    auto cached = any_stored ? held_hashes.get(pair.id, rel, size, item.mtime) : std::nullopt;
    if (!cached && any_stored) cached = state.hash_get(pair.id, rel, size, item.mtime);
    if (cached) {
      item.hash = std::move(*cached);
      continue;
    }
    to_hash.push_back({rel, item.size, item.mtime});
    bytes_total = engine::saturating_add(bytes_total, item.size);
  }

  if (!to_hash.empty()) {
    Progress p;
    p.pair = pair.id;
    p.phase = ProgressPhase::Checking;
    p.total = to_hash.size();
    p.bytes_total = bytes_total;
    p.started_at = timings.wall_ms();
    set_progress(std::move(p));

    HashGroup remembered(state);
    // A raised interrupt starts no further file; the stage stops at the next result.
    HashStream stream(hashing_pool(), std::move(to_hash), pair.local_path, std::max(1u, hashing_pool().workers()),
                      interrupt);
    while (auto done = stream.next()) {
      if (done->kind == engine::HashResult::Kind::WorkerFailed) return fail(std::move(*done->error));
      if (done->kind == engine::HashResult::Kind::Hash) {
        const auto size = static_cast<std::int64_t>(std::min<std::uint64_t>(done->size, INT64_MAX));
        // A new file's row would only be deleted again by its synced row: held until the pass ends.
        if (base.find(done->rel) != nullptr || !held_hashes.hold(pair.id, done->rel, size, done->mtime, done->hash))
          remembered.put(pair.id, done->rel, size, done->mtime, done->hash);
        if (LocalItem* entry = local.find(done->rel)) entry->hash = std::move(done->hash);
      } else {
        deferred.push_back({std::move(done->rel), std::nullopt, engine::kCantReadNow});
      }
      engine::count_item_progress(progress_tx, pair.id, 1, done->size);
      if (interrupt->load()) return fail(Error::interrupted());
    }
    // Lanes stop early only for a raised interrupt.
    if (!stream.complete()) return fail(Error::interrupted());
  }

  if (!deferred.empty()) {
    TextSet put_off;
    for (const auto& d : deferred) put_off.insert(d.rel);
    local.erase_if([&](const LocalItem& entry) { return put_off.contains(entry.rel); });
  }
  return {};
}

}  // namespace vesk
