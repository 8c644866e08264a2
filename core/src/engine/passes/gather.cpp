// Gathering a pair's state: the sweeps over the pass's scopes with their identity hints, and the
// ignore filtering that follows them.
#include "engine/passes/gather.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/actions/execute.hpp"
#include "engine/engine.hpp"
#include "engine/passes/pass_rules.hpp"
#include "engine/scope_filters.hpp"
#include "localfs.hpp"
#include "model.hpp"
#include "util/dirwalk.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace vesk {

namespace {

// Each gathering widens its scopes at most this often, so it reads at most one sweep more.
constexpr int kMaxWidenings = 3;

// Whether a rel lies inside a list of scopes, without walking the list for each rel.
class Coverage {
 public:
  explicit Coverage(std::span<const Scope> scopes) {
    for (const Scope& s : scopes) (s.kind == Scope::Kind::Tree ? trees_ : files_).insert(s.rel);
  }

  bool covers(std::string_view rel) const {
    if (files_.contains(rel)) return true;
    for (std::string_view at = rel;;) {
      if (trees_.contains(at)) return true;
      if (at.empty()) return false;
      const auto slash = at.rfind('/');
      at = slash == std::string_view::npos ? std::string_view() : at.substr(0, slash);
    }
  }
  // Whether the whole pair lies inside.
  bool covers_all() const { return trees_.contains(std::string_view()); }

 private:
  TextSet trees_;
  TextSet files_;
};

// The server item ids of the synced rows read, as positions in the table that holds them.
class SyncedIds {
 public:
  explicit SyncedIds(const BaseMap& base) : rows_(base), index_(base.size()) {
    std::uint32_t i = 0;
    for (const BaseItem& b : base) {
      const std::string_view id = b.item_id;
      index_.put(hash(id), i, [&](std::uint32_t o) { return row(o).item_id == id; });
      ++i;
    }
  }
  bool contains(std::string_view id) const {
    return index_.find(hash(id), [&](std::uint32_t o) { return row(o).item_id == id; }).has_value();
  }

 private:
  static std::uint64_t hash(std::string_view s) { return std::hash<std::string_view>{}(s); }
  const BaseItem& row(std::uint32_t o) const { return *(rows_.begin() + o); }

  const BaseMap& rows_;
  planner::detail::FlatIndex index_;
};

// Room for the rows of the last sweep and a few more.
PairRt::SweptRows with_room(PairRt::SweptRows last) {
  auto more = [](std::size_t n) { return n == 0 ? 0 : n + n / 32 + 64; };
  return {more(last.base), more(last.local), more(last.remote)};
}

Scope scope_for(std::string rel, bool is_dir) {
  return is_dir ? Scope::tree(std::move(rel)) : Scope::file(std::move(rel));
}

// A marker file on disk: a regular file, a link to one counting; no link is followed on the way
// to its folder, whose rel may come from a server path.
bool marker_on_disk(const std::filesystem::path& root, std::string_view parent, std::string_view marker) {
  auto dir = dirwalk::open_folder(root, parent);
  if (!dir) return false;
  struct ::stat st {};
  return ::fstatat(dir->get(), std::string(marker).c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
}

bool marker_exists(engine::GatherContext& ctx, std::string_view parent, std::string_view marker) {
  std::string candidate =
      parent.empty() ? std::string(marker) : std::string(parent) + "/" + std::string(marker);
  if (auto it = ctx.markers.find(candidate); it != ctx.markers.end()) return it->second;
  bool exists = marker_on_disk(ctx.local_path, parent, marker);
  if (!exists) {
    auto row = ctx.state.remote_at(model::remote_path(ctx.remote_path, candidate));
    exists = row && row->kind == ItemKind::File;
  }
  ctx.markers.emplace(std::move(candidate), exists);
  return exists;
}

// The build-tool markers for a folder name; only names as long as "build" or "target" are lowered.
std::span<const std::string_view> markers_for(std::string_view name) {
  if (name.size() != 5 && name.size() != 6) return {};
  return ignore::build_markers(unicode::to_lower(name));
}

}  // namespace

namespace engine {

namespace {

// Whether the last part of `rel` is ignored by default or, for a folder, is a build folder
// beside its marker; `parent` is the rel of the folder holding it.
bool name_ignored(std::string_view parent, std::string_view name, bool is_dir, GatherContext& ctx) {
  if (ignore::is_default_ignored(name)) return true;
  if (!is_dir) return false;
  for (auto m : markers_for(name))
    if (marker_exists(ctx, parent, m)) return true;
  return false;
}

// Whether a folder's path holds such a name, from the folder cache.
bool folder_ignored(std::string_view folder, GatherContext& ctx) {
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  if (folder.empty()) return false;
  if (auto it = ctx.folders.find(folder); it != ctx.folders.end()) return it->second;
  const auto slash = folder.rfind('/');
  const std::string_view parent = slash == std::string_view::npos ? std::string_view() : folder.substr(0, slash);
  const std::string_view name = slash == std::string_view::npos ? folder : folder.substr(slash + 1);
  const bool ignored = folder_ignored(parent, ctx) || (!name.empty() && name_ignored(parent, name, true, ctx));
  ctx.folders.emplace(std::string(folder), ignored);
  return ignored;
}

}  // namespace

bool gather_entry(const IgnoreRules& rules, std::string_view rel, bool is_dir, GatherContext& ctx) {
  if (dirwalk::components(rel).empty()) return false;
  std::string_view path = rel;
  while (path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  const std::string_view parent = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (folder_ignored(parent, ctx) || name_ignored(parent, name, is_dir, ctx)) return true;
  return rules.custom_ignored(rel, is_dir);
}

bool content_settled(const Swept& swept) {
  return std::ranges::all_of(swept.local, [&](const LocalItem& item) {
    if (item.is_dir) return true;
    const BaseItem* b = swept.base.find(item.rel);
    return b != nullptr && b->size >= 0 && static_cast<std::uint64_t>(b->size) == item.size && b->mtime == item.mtime;
  });
}

void leave_out_unread(BaseMap& base, LocalMap& local, RemoteMap& remote, std::span<const localfs::Unread> unread) {
  if (unread.empty()) return;
  TextSet places;
  for (const auto& u : unread) places.insert(u.rel);
  auto inside = [&](std::string_view rel) {
    for (std::string_view at = rel;;) {
      if (places.contains(at)) return true;
      if (at.empty()) return false;
      const auto slash = at.rfind('/');
      at = slash == std::string_view::npos ? std::string_view() : at.substr(0, slash);
    }
  };
  TextSet ids;
  for (const auto& b : base)
    if (!b.item_id.empty() && inside(b.rel)) ids.insert(b.item_id);
  for (const auto& r : remote)
    if (inside(r.rel)) ids.insert(r.id);
  if (!ids.empty()) {
    for (const auto& b : base)
      if (ids.contains(b.item_id)) places.insert(b.rel);
    for (const auto& r : remote)
      if (ids.contains(r.id)) places.insert(r.rel);
  }
  base.erase_if([&](const BaseItem& b) { return inside(b.rel); });
  remote.erase_if([&](const RemoteItem& r) { return inside(r.rel); });
  local.erase_if([&](const LocalItem& l) { return inside(l.rel); });
}

void retain_unlisted(BaseMap& base, std::span<const std::string> sorted) {
  base.erase_if([&](const BaseItem& row) { return std::ranges::binary_search(sorted, row.rel); });
}

}  // namespace engine

Result<Gathered> Engine::gather(const PairConfig& pair, const IgnoreRules& rules, std::vector<Scope>& scopes,
                                bool for_content) {
  VESK_ASSIGN(auto swept, sweep(pair, rules, scopes));
  return view_of(pair, std::move(swept), for_content);
}

Result<engine::Swept> Engine::sweep(const PairConfig& pair, const IgnoreRules& rules, std::vector<Scope>& scopes) {
  BaseMap base;
  LocalMap local;
  RemoteMap remote;
  std::vector<LeftOutName> left_out;
  // A rename cut short leaves its item under a name the scan ignores: put back first, or the
  // item would look deleted here. Those that can't go back stay problems of every gathering.
  TextMap<std::vector<std::string>> restored;
  std::vector<localfs::LeftOut> unsyncable;
  std::vector<localfs::Unread> unread;
  std::vector<localfs::FileKey> keys;
  PairRt* rt = find_pair(pair.id);
  for (int widened = 0;; ++widened) {
    base.clear();
    local.clear();
    remote.clear();
    unsyncable.clear();
    unread.clear();
    left_out.clear();
    for (const Scope& s : scopes) {
      if (s.kind == Scope::Kind::Tree) {
        auto kept = restored.find(s.rel);
        if (kept == restored.end()) kept = restored.emplace(s.rel, restore_renames(pair, s.rel)).first;
        for (const auto& rel : kept->second) left_out.push_back({rel, std::string(engine::kRenameLeftover)});
        PairRt::SweptRows expect;
        if (s.rel.empty() && rt != nullptr) expect = with_room(rt->swept_rows);
        VESK_ASSIGN(auto b, state.base_under(pair.id, s.rel, expect.base));
        keys.clear();
        VESK_ASSIGN(auto l, localfs::scan(pair.local_path, s.rel, rules, &unsyncable, expect.local, &unread, &keys));
        VESK_ASSIGN(auto r, state.remote_under(pair.remote_path, s.rel, expect.remote));
        if (s.rel.empty() && rt != nullptr) rt->swept_rows = {b.size(), l.size(), r.size()};
        engine::merge_base_rows(base, std::move(b));
        // A new entry's identity as the scan read it: no second look at the disk per entry.
        for (std::size_t i = 0; i < l.size() && i < keys.size(); ++i)
          if (keys[i].inode != 0 && !base.contains(l[i].rel))
            l[i].file_id = localfs::file_id_text(keys[i].device, keys[i].inode);
        engine::merge_local_entries(local, std::move(l));
        engine::merge_remote_rows(remote, std::move(r));
        continue;
      }
      if (auto b = state.base_get(pair.id, s.rel)) base.put(std::move(*b));
      if (auto l = localfs::look_up(pair.local_path, s.rel, rules); !l) {
        unread.push_back({s.rel, l.error().io_errno()});
      } else if (*l) {
        local.put(std::move(**l));
      }
      if (auto e = state.remote_at(model::remote_path(pair.remote_path, s.rel))) {
        remote.put(RemoteItem{.id = std::move(e->id),
                                                          .rel = s.rel,
                                                          .etag = std::move(e->etag),
                                                          .hash = std::move(e->hash),
                                                          .size = e->size,
                                                          .mtime = e->mtime,
                                                          .is_dir = e->kind == ItemKind::Dir});
      }
    }

    const Coverage coverage(scopes);
    // Scopes over the whole pair read every row a hint could name: none is looked for.
    const bool whole = coverage.covers_all();
    std::vector<Scope> extra;
    auto hint = [&](const std::string& rel, bool is_dir) {
      if (!coverage.covers(rel)) extra.push_back(scope_for(rel, is_dir));
    };
    // A new local entry whose identity a synced row carries came from that row's place. Nothing
    // is changed on disk meanwhile, so the folders opened for one entry serve its neighbours.
    dirwalk::Folders folders(pair.local_path);
    for (auto& item : local) {
      if (base.contains(item.rel)) {
        item.file_id.reset();
        continue;
      }
      if (!item.file_id) item.file_id = localfs::file_id(folders, item.rel);
      if (!item.file_id || whole) continue;
      if (auto b = state.base_by_file(pair.id, *item.file_id)) hint(b->rel, b->kind == ItemKind::Dir);
    }
    // A server row whose item a synced row outside the scopes carries was moved in on the server.
    if (!whole) {
      const SyncedIds synced_ids(base);
      for (const auto& r : remote) {
        if (synced_ids.contains(r.id)) continue;
        if (auto b = state.base_by_item(pair.id, r.id)) hint(b->rel, b->kind == ItemKind::Dir);
      }
      // A synced item whose server row lies elsewhere in the pair was moved out on the server. A
      // row read by a scope lies inside the scopes already.
      for (const auto& b : base) {
        if (remote.contains(b.item_id)) continue;
        auto row = state.remote_get(b.item_id);
        if (!row) continue;
        auto rel2 = model::rel_of(pair.remote_path, row->path);
        if (rel2 && *rel2 != b.rel && !rel2->empty()) hint(*rel2, row->kind == ItemKind::Dir);
      }
    }

    if (extra.empty() || widened == kMaxWidenings) break;
    scopes.insert(scopes.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
    scopes = engine::filter_by_scopes(std::move(scopes));
  }

  // Items ignored now stop being synced; their copies on both sides stay as they are.
  engine::GatherContext ctx{{}, pair.local_path, state, pair.remote_path, {}};
  auto ignored = [&](std::string_view rel, bool is_dir) {
    return engine::gather_entry(rules, rel, is_dir, ctx);
  };
  auto dropped = engine::collect_gathered(base, ignored);
  if (!dropped.empty()) {
    std::ranges::sort(dropped);
    VESK_TRY(forget_ignored(pair.id, dropped));
    VESK_LOG(Info, kEngineLogTarget, "ignored now: left alone on the server and no longer synced pair={} items={}",
             pair.id, dropped.size());
    engine::retain_unlisted(base, dropped);
  }
  remote.erase_if([&](const RemoteItem& row) { return ignored(row.rel, row.is_dir); });
  // The scan tests markers on disk only; a marker found on the server must hide the local
  // entries too, or they would be planned as new.
  local.erase_if([&](const LocalItem& entry) { return ignored(entry.rel, entry.is_dir); });

  engine::leave_out_unread(base, local, remote, unread);

  engine::Swept swept{std::move(base), std::move(local), std::move(remote), std::move(left_out), {}, std::move(unread)};
  for (auto& l : unsyncable) swept.unsyncable.push_back({std::move(l.folder), std::string(l.reason)});
  return swept;
}

Result<Gathered> Engine::view_of(const PairConfig& pair, engine::Swept swept, bool for_content) {
  // The content stage: hashes of new and changed files; files still being written or unreadable
  // are put off.
  std::vector<DeferredItem> deferred;
  if (for_content) VESK_TRY(hash_changed(pair, swept.base, swept.local, deferred));

  engine::drop_deferred(swept.base, swept.remote, deferred);
  auto& left_out = swept.left_out;
  for (auto& l : swept.unsyncable) left_out.push_back(std::move(l));
  std::vector<std::string> unread;
  for (const auto& u : swept.unread) {
    unread.push_back(u.rel);
    // A folder gone or replaced while it was read shows nothing to mend; the next look finds it.
    if (u.error != ENOENT && u.error != ENOTDIR && u.error != ELOOP)
      left_out.push_back({u.rel, engine::cant_read_text(u.error)});
  }
  std::ranges::sort(left_out, {}, [](const LeftOutName& l) { return std::tie(l.rel, l.reason); });
  left_out.erase(std::unique(left_out.begin(), left_out.end()), left_out.end());
  return Gathered::create(std::move(swept.base), std::move(swept.local), swept.remote.take(), std::move(deferred),
                          std::move(left_out), std::move(unread));
}

Result<void> Engine::forget_ignored(std::string_view pair_id, std::span<const std::string> sorted) {
  VESK_ASSIGN(auto batch, state.batch());
  const std::string* last = nullptr;
  for (const std::string& rel : sorted) {
    if (last != nullptr && model::is_at_or_under(rel, *last)) continue;
    VESK_TRY(state.base_delete_under(pair_id, rel));
    last = &rel;
  }
  return batch.commit();
}

}  // namespace vesk
