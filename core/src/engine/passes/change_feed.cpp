// The change feed: brings the remote table up to date page by page from the stored position,
// turns what it finds into scopes of the pairs, and lists every server folder again when the
// server's history was reset.
#include <algorithm>
#include <atomic>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "engine/activity.hpp"
#include "engine/commands.hpp"
#include "engine/engine.hpp"
#include "engine/passes/full_listing.hpp"
#include "util/crash_point.hpp"
#include "util/log.hpp"

namespace vesk {

namespace {

// Whether every item listed lies in the folder or in a folder listed with it, as far as the
// server names parents.
bool listing_of(const Entry& folder, std::span<const Entry> listed) {
  std::unordered_set<std::string_view> folders{folder.id};
  for (const Entry& e : listed)
    if (e.kind == ItemKind::Dir) folders.insert(e.id);
  return std::ranges::all_of(listed, [&](const Entry& e) { return !e.parent_id || folders.contains(*e.parent_id); });
}

// The listing of a folder new to the table, or none when the folder went meanwhile. A folder
// below it that goes during the walk fails the walk as well: while the folder itself is still
// there it is listed again, and its contents, which no page may ever name, are not dropped.
Result<std::optional<std::vector<Entry>>> list_new_folder(const Client& api, const Entry& folder) {
  constexpr int kTries = 3;
  for (int tries = 1;; ++tries) {
    auto listed = api.list_tree(folder.path);
    if (listed) return std::optional(std::move(*listed));
    if (listed.error().http_status() != 404) return fail(std::move(listed).error());
    VESK_ASSIGN(auto now, api.stat(folder.path));
    if (!now || now->id != folder.id) return std::optional<std::vector<Entry>>();
    // Still there but never listed whole: the page is read again later.
    if (tries == kTries) return fail(std::move(listed).error());
  }
}

// The listings of several new folders, each as list_new_folder gives it, in the folders' order;
// at most kListingLanes requests at once.
constexpr std::size_t kListingLanes = 8;

std::vector<Result<std::optional<std::vector<Entry>>>> list_new_folders(const Client& api,
                                                                        std::span<const Entry* const> folders) {
  std::vector<Result<std::optional<std::vector<Entry>>>> out(folders.size(), std::optional<std::vector<Entry>>());
  if (folders.size() == 1) {
    out[0] = list_new_folder(api, *folders[0]);
    return out;
  }
  std::atomic<std::size_t> next{0};
  // Each lane asks through its own copy of the client, as the pool's jobs do.
  auto lane = [&, client = api] {
    for (std::size_t i; (i = next.fetch_add(1)) < folders.size();) out[i] = list_new_folder(client, *folders[i]);
  };
  {
    std::vector<std::jthread> lanes;
    for (std::size_t n = 1; n < std::min(kListingLanes, folders.size()); ++n) {
      try {
        lanes.emplace_back(lane);
      } catch (const std::system_error&) {
        break;  // fewer lanes: this thread lists the rest
      }
    }
    lane();
  }
  return out;
}

}  // namespace

Result<void> Engine::read_changes() {
  const std::size_t count = pairs.size();
  for (std::size_t i = 0; i < count; ++i) {
    const PairConfig& pc = pairs[i].config;
    if (state.meta(engine::enumerated_key(pc.id)) != pc.remote_path) VESK_TRY(enumerate(i));
  }

  auto cursor = state.meta(engine::kCursorKey);
  if (!cursor) return {};
  for (;;) {
    auto page = api.changes(*cursor);
    if (!page) {
      if (page.error().http_status() != 410) return fail(std::move(page).error());
      VESK_TRY(reset_feed());
      break;
    }
    VESK_TRY(apply_page(*page));
    const bool moved_on = page->cursor != *cursor;
    cursor = std::move(page->cursor);
    if (!page->has_more) break;
    // The position of every page read is kept: a waiting command goes first, the rest is read later.
    if (interrupt->load()) return fail(Error::interrupted());
    // Reading on with the same position would never end.
    if (!moved_on) {
      VESK_LOG(Warn, kEngineLogTarget,
               "the change feed said more was to come without moving past {}; reading again later", *cursor);
      break;
    }
  }
  wake = false;
  online = true;
  return {};
}

Result<void> Engine::apply_page(const ChangesResponse& page) {
  VESK_ASSIGN(auto batch, state.batch());
  // Deletions go first. Rows are deleted by path: a folder moved onto the place of a deleted one
  // brings children to paths that the deleted folder's children still hold, and deleting those
  // afterwards would take the moved-in rows with them.
  for (const std::string& id : page.deleted) {
    VESK_ASSIGN(auto path, state.remote_delete(id));
    fed(id);
    if (path) mark_remote_path(*path, true);
  }
  std::vector<Entry> arrived;
  for (const Entry& e : page.changes) {
    const bool new_folder = e.kind == ItemKind::Dir && held_by_pair(e.path) && !state.remote_get(e.id);
    VESK_TRY(apply_change(e));
    if (new_folder) arrived.push_back(e);
  }
  VESK_TRY(list_arrived(std::move(arrived)));
  VESK_TRY(state.set_meta(engine::kCursorKey, page.cursor));
  crash::point("state.cursor");
  return batch.commit();
}

bool Engine::held_by_pair(std::string_view path) const {
  return std::ranges::any_of(
      pairs, [&](const PairRt& p) { return model::rel_of(p.config.remote_path, path).has_value(); });
}

// A folder new to the table may have come in from outside every pair with its contents, which
// the feed need not report item by item: what lies below the topmost of them is listed.
Result<void> Engine::list_arrived(std::vector<Entry> folders) {
  std::ranges::sort(folders, {}, &Entry::path);
  std::vector<const Entry*> tops;
  for (const Entry& f : folders) {
    if (std::ranges::any_of(tops, [&](const Entry* t) { return model::is_at_or_under(f.path, t->path); }))
      continue;
    tops.push_back(&f);
  }
  // A page read while this engine makes folders names many of them at once: they are listed side
  // by side, not one round trip after another, and taken in path order as before.
  auto listings = list_new_folders(api, tops);
  for (std::size_t i = 0; i < tops.size(); ++i) {
    const Entry& f = *tops[i];
    auto& got = listings[i];
    if (!got) return fail(std::move(got).error());
    std::optional<std::vector<Entry>>& listed = *got;
    // Gone again before it could be listed: a later page says so. Failing here would read this
    // page again and again.
    if (!listed) {
      VESK_LOG(Warn, kEngineLogTarget, "the folder {} went before its contents could be listed", f.path);
      continue;
    }
    // Another folder took its place meanwhile: the listing is that folder's, whose rows a later
    // page moves here. Stored under this one they would go when that page deletes it.
    if (!listing_of(f, *listed)) {
      VESK_LOG(Warn, kEngineLogTarget, "the folder {} was replaced before its contents could be listed", f.path);
      continue;
    }
    VESK_TRY(engine::replace_listed(state, f, *listed, {}, {}));
  }
  return {};
}

Result<void> Engine::reset_feed() {
  log({}, {}, engine::kInfo, "Re-reading the server folders (the change history was reset)");
  {
    VESK_ASSIGN(auto batch, state.batch());
    VESK_TRY(state.remote_clear());
    for (const PairRt& p : pairs) VESK_TRY(state.delete_meta(engine::enumerated_key(p.config.id)));
    VESK_TRY(state.delete_meta(engine::kCursorKey));
    VESK_TRY(batch.commit());
  }
  for (std::size_t i = 0; i < pairs.size(); ++i) VESK_TRY(enumerate(i));
  return {};
}

}  // namespace vesk
